#pragma once
// Hosting accounts: those the caller may see through its object rights, or
// those of one direct sub-customer named by its customer number. Each row
// is the account object as it shows itself, with the ids encrypted.

#include "server/Lists/List.h"

#include <map>

namespace Lists {

class Accounts : public List {
public:
    Accounts(DB::Connection& connection, const AuthSession* session, const TableQuery& query,
             std::string customerNumber = std::string());
    // Every account the caller may see, in the list's own order (the
    // navigation's list).
    explicit Accounts(const AuthSession* session) : List(session) {}
    ~Accounts() override = default;

    // The page's rows carry the number of all matching rows: after query,
    // count runs a statement of its own only for a page past the end.
    static constexpr bool kTotalFromPage = true;
    uint32_t count(DB::Connection& connection);
    nlohmann::json query(DB::Connection& connection) override;
    // Whether the page's statement also counts every matching row (column
    // PAGE_TOTAL on each row).
    enum class PageTotal : uint8_t {
        Included,
        Omitted,
    };
    // The page's statement, executed and ready to fetch: the one statement
    // query runs, for callers that want the rows themselves.
    std::unique_ptr<DB::Statement> pageStatement(DB::Connection& connection,
                                                 PageTotal total = PageTotal::Included) const;

    static const std::vector<std::string> showOptions;
    static const std::vector<std::string> sortOptions;
    static const std::map<std::string, const char*> filterOptions;

    // An account's JSON as the REST answers give it to this caller: ids
    // encrypted, the plan and reseller account only for its owner.
    static void toCallersView(const AuthSession& session, nlohmann::json& account, bool editable);
    // Whether a change of the contract still waits for an agent: its web
    // server's configuration (the update counter), a status change not yet
    // confirmed (the status word's pending bits), or a system user or FTP
    // account with a job not yet done. A change made while the server's
    // agent is away is stored and answered; the contract's views say that
    // it has not reached the host yet.
    static bool pending(DB::Connection& conn, uint64_t contractId);
    // What an agent said when it refused the contract's web configuration
    // or one of its system users or FTP accounts; empty while none is
    // refused. Set as "error" beside "pending" where it is not empty, in
    // the reader's language where the agent's text is a known one.
    static std::string failure(DB::Connection& conn, uint64_t contractId);
    static void addState(DB::Connection& conn, uint64_t contractId, nlohmann::json& account,
                         const std::string& language);

private:
    // The rows' FROM and WHERE. With namedScope, the caller's rights set is
    // the query named PERM by the statement's WITH, whose text goes there
    // (left empty for the scopes that need no rights set).
    std::string fromWhere(Binds& binds, std::string* namedScope = nullptr) const;

    std::string customerNumber;
    bool shortForm = false;
};

} // namespace Lists
