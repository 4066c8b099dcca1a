#pragma once
// A news item of a feed (a row of NEWS) with its title and text per
// language (NewsContent). The feed import builds one from each entry of a
// feed document and saves it under the feed's id, adding new keys and
// updating known ones; users never make items. The news list of a caller
// reads the items meant for it.
//
// Who sees an item: the feed must be enabled, the item's display window
// must hold now, a confirmable item leaves a user's list once that user
// confirmed it, its user-group bits must select the caller, and the
// caller's customer must be within the feed's reach: the feed's own
// customer and its direct customers always, every customer below the feed's
// customer when the item is inherited. A reseller's feed so never reaches
// another reseller's customers. NewsConfirmation applies the same reach.
//
// Titles and texts are plain text. An object lives for one request or one
// feed entry on one thread; save() opens no transaction.

#include "server/Objects/News/NewsContent.h"

#include "libtessel/Util/Date.h"
#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

class UserInfo;
namespace DB {
class Connection;
class Row;
} // namespace DB

namespace Objects {

class News : public DbObject<News> {
public:
    // The user-group bits of N_USERFILTER.
    enum UserGroup : uint32_t {
        GROUP_ADMINS = 1,
        GROUP_SERVER_ADMINS = 2,
        GROUP_END_CUSTOMERS = 4,
        GROUP_RESELLERS = 8,
    };

    // One feed entry, validated; InputException with the item's errors (or
    // a content's own).
    News(const nlohmann::json& entry, const std::string& language);
    // A NEWS row with its contents in language (falling back to "*"; an
    // empty language loads all).
    News(DB::Connection& conn, DB::Row* row, const std::string& language);
    News(const News&) = delete;
    News& operator=(const News&) = delete;
    ~News() override = default;

    void load(DB::Connection& conn, DB::Row* row);
    void loadContent(DB::Connection& conn, const std::string& contentLanguage);
    void parseContent(const nlohmann::json& content);
    void edit(const nlohmann::json& input);
    // Inserts or updates the item (by its key within the feed) and its
    // contents.
    void save(DB::Connection& conn, uint64_t feedId);
    void save(DB::Connection&, const UserInfo&) {}
    void remove(DB::Connection&, const UserInfo&) {}

    // Deletes every item whose expiry has passed, with its contents and
    // confirmations.
    static void cleanupExpired(DB::Connection& conn);
    // The caller's current news in the caller's language; items without a
    // content for it (or "*") are left out.
    static std::list<News> getNews(DB::Connection& conn, const UserInfo& user);

    // One item of a caller's list: the numeric id, "ts" (the display
    // start's day), type, severity, confirmable, expire when set, and the
    // title and text of its first content.
    nlohmann::json toUserJson() const;
    operator nlohmann::json() const override;

    bool id(const std::string& v) { return set("id", {}, _key, v); }
    bool type(const std::string& v) { return set("type", {}, _type, v); }
    bool severity(const std::string& v) { return set("severity", {}, _severity, v); }
    bool displayStart(const Date& v) { return set("displayStart", {}, _start, v); }
    bool displayEnd(const Date& v) { return set("displayEnd", {}, _end, v); }
    bool expire(const Date& v) { return set("expire", {}, _expire, v); }
    bool confirmable(bool v) { return set("confirmable", {}, _confirmable, v); }
    bool inherit(bool v) { return set("inherit", {}, _inherit, v); }
    bool userFilter_admins(bool v) { return set("userFilter_admins", {"userFilter", "admins"}, _admins, v); }
    bool userFilter_serverAdmins(bool v)
    {
        return set("userFilter_serverAdmins", {"userFilter", "serverAdmins"}, _serverAdmins, v);
    }
    bool userFilter_endCustomers(bool v)
    {
        return set("userFilter_endCustomers", {"userFilter", "endCustomers"}, _endCustomers, v);
    }
    bool userFilter_resellers(bool v) { return set("userFilter_resellers", {"userFilter", "resellers"}, _resellers, v); }

    uint64_t getId() const { return _id; }
    const std::string& getKey() const { return _key; }
    uint32_t userFilterBits() const;
    const std::map<std::string, NewsContent>& getContents() const { return _contents; }

    static const std::map<std::string, uint32_t> _str2types;
    static const std::map<uint32_t, std::string> _types2str;
    static const std::map<std::string, uint32_t> _str2severity;
    static const std::map<uint32_t, std::string> _severity2str;

private:
    void makeRules();

    uint64_t _id = 0;
    std::string _key;
    Date _start;
    Date _end{static_cast<time_t*>(nullptr)};
    Date _expire{static_cast<time_t*>(nullptr)};
    std::string _type;
    std::string _severity;
    bool _confirmable = false;
    bool _inherit = false;
    bool _admins = false;
    bool _serverAdmins = false;
    bool _endCustomers = false;
    bool _resellers = false;
    std::map<std::string, NewsContent> _contents;
    std::vector<FormRules> _rules;
};

// The condition under which an item of a feed reaches the caller's customer,
// over the aliases FC (the feed's customer) and UC (the caller's), both
// rows of CUSTOMERS, and the item's N_INHERIT.
extern const char* const kNewsReachCondition;

} // namespace Objects
