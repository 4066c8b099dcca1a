#pragma once
// A user's confirmation of a confirmable news item (a row of
// NEWSCONFIRMATION). The constructor is the lookup: the item must be one of
// an enabled feed that reaches the caller's customer (as the news list
// decides it, see News.h), it must ask for confirmation, and the caller's
// user must not have confirmed it yet. The table has no unique key, so the
// lookup and save() belong in one transaction of the caller's.

#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

class UserInfo;
namespace DB {
class Connection;
}

namespace Objects {

class NewsConfirmation : public DbObject<NewsConfirmation> {
public:
    // NotFoundException when the caller may not see the item;
    // NotAvailableException "News item not confirmable" or "News item
    // already confirmed".
    NewsConfirmation(DB::Connection& conn, uint64_t newsId, const UserInfo& user);
    ~NewsConfirmation() override = default;

    void save(DB::Connection& conn, UserInfo& user);

    uint64_t getNewsId() const { return _newsId; }

private:
    uint64_t _newsId = 0;
    std::vector<FormRules> _rules;
};

} // namespace Objects
