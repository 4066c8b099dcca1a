#pragma once
// A password-protected directory of a hosting contract's web space (one
// row of PWPATHS) with the contract's logins that may enter it
// (PWPATHUSERS). The directories reach the web server in the contract's
// web server configuration; this class sends nothing itself.
//
// A path names a directory below the web space as the web server
// configuration reads it: no ".." segment, no control character (a final
// line feed included) and no quote or backslash, which no configuration
// line could carry. Paths are otherwise stored as given, and unique per
// contract, renames included.
//
// An object lives for one request; it opens no transaction.

#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

class UserInfo;
namespace DB {
class Connection;
class Transaction;
class Row;
}

namespace Objects {

class Account;

class PwDirectory : public DbObject<PwDirectory> {
public:
    // Only the field rules, for the API document.
    explicit PwDirectory(DescribeRules);
    // The contract's directory of that path; NotFoundException otherwise.
    PwDirectory(DB::Connection& db, const Account& account, const std::string& path, const std::string& language);
    PwDirectory(DB::Connection& db, DB::Row* row, const std::string& language);
    // A new directory of the contract from a request body; InputException.
    PwDirectory(const Account& account, const nlohmann::json& body, const std::string& language);
    ~PwDirectory() override = default;

    static std::list<PwDirectory> getList(DB::Connection& db, const Account& account, const std::string& language);

    void edit(const nlohmann::json& body);
    // Both send the contract's web server configuration to its agent
    // after the COMMIT of the transaction they join.
    void save(DB::Connection& db, const UserInfo& user);
    void remove(DB::Connection& db, const UserInfo& user);
    operator nlohmann::json() const override;

    bool newPath(const std::string& v) { return set("newPath", {}, _newPath, v); }
    bool path(const std::string& v) { return set("path", {}, _path, v); }
    bool title(const std::string& v) { return set("title", {}, _title, v); }
    bool users(const std::vector<std::string>& v) { return set("users", {}, _users, v); }

    uint64_t getId() const { return _id; }
    const std::vector<std::string>& getUsers() const { return _users; }

    // Whether a path is one this class stores (the rule of "path").
    static bool validPath(const std::string& path);

private:
    void declare();
    void store(DB::Connection& db, const UserInfo& user);
    void sendAfterCommit(DB::Transaction& tx, DB::Connection& db) const;
    void load(DB::Row* row);
    void readLinks(DB::Connection& db);

    uint64_t _id = 0;
    uint64_t _accountId = 0;
    // The contract's web server, when built with its contract.
    uint64_t _serverId = 0;
    std::string _newPath;
    std::string _path;
    std::string _title;
    std::vector<std::string> _users;
    std::vector<FormRules> _rules;
};

} // namespace Objects
