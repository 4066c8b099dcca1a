#pragma once
// The FTP accounts of the contracts the caller may see (right 2, 5 on the
// contract): all of them, or those of the contract a route names. Internal
// and deleted accounts never appear.

#include "server/Lists/List.h"

#include <map>

namespace Lists {

class FtpAccounts : public List {
public:
    // uriVariables: "account" names the contract (within the caller's
    // rights; NotFoundException otherwise).
    FtpAccounts(DB::Connection& connection, const AuthSession* session, const TableQuery& query,
                std::map<std::string, std::string> uriVariables);
    ~FtpAccounts() override = default;

    uint32_t count(DB::Connection& connection);
    nlohmann::json query(DB::Connection& connection) override;

    static const std::vector<std::string> showOptions;
    static const std::vector<std::string> sortOptions;
    static const std::map<std::string, const char*> filterOptions;

private:
    // The conditions behind the scope, in placeholder order: account,
    // search.
    std::string conditions(Binds& binds) const;

    uint64_t accountId = 0;
};

} // namespace Lists
