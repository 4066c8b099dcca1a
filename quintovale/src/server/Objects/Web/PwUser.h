#pragma once
// A login of a hosting contract's password-protected directories (one row
// of PWUSERS) and the contract's password file on its web server.
//
// Passwords are stored only as bcrypt hashes ("$2y$"), which Apache reads;
// whatever a request hands in is a password and is hashed, so nobody can
// place a hash of their own choosing. Older MD5-crypt rows ("$1$") keep
// working: they travel to the web server as stored until the next change.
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

class PwUser : public DbObject<PwUser> {
public:
    // Only the field rules, for the API document.
    explicit PwUser(DescribeRules);
    // The contract's user of that login; NotFoundException otherwise.
    PwUser(DB::Connection& db, const Account& account, const std::string& login, const std::string& language);
    PwUser(DB::Row* row, const std::string& language);
    // A new user of the contract from a request body; InputException.
    PwUser(const Account& account, const nlohmann::json& body, const std::string& language);
    ~PwUser() override = default;

    static std::list<PwUser> getList(DB::Connection& db, const Account& account, const std::string& language);

    // A change set: only "password" may change.
    void edit(const nlohmann::json& body);
    // Both send the contract's password file to its web server's agent
    // after the COMMIT of the transaction they join; a removal sends the
    // web server configuration after it (a directory may have lost its
    // last login).
    void save(DB::Connection& db, const UserInfo& user);
    void remove(DB::Connection& db, const UserInfo& user);
    operator nlohmann::json() const override;

    bool user(const std::string& v) { return set("user", {}, _user, v); }
    bool password(const std::string& v) { return set("password", {}, _password, v); }

    uint64_t getId() const { return _id; }
    const std::string& getLogin() const { return _user; }

    // Every user of the contract with its hash to the agent of the
    // contract's web server ("QV.web.updatePasswd"). Nothing is sent for a
    // deleted contract or one without a system group yet; NotFound or
    // NotAvailable when there is no web server or no agent.
    static void updatePasswordFile(DB::Connection& db, const Account& account, uint32_t taskId);

    // The stored form of a password: bcrypt with a fresh salt.
    static std::string hash(const std::string& password);

private:
    void declare();
    void store(DB::Connection& db, const UserInfo& user);
    void sendAfterCommit(DB::Transaction& tx, DB::Connection& db, bool directories) const;
    void load(DB::Row* row);

    uint64_t _id = 0;
    uint64_t _accountId = 0;
    // The contract's web server, when built with its contract.
    uint64_t _serverId = 0;
    std::string _user;
    std::string _password;
    std::string _changed; // PU_CHPASSWDTS as stored; empty when none
    bool _newPassword = false;
    std::vector<FormRules> _rules;
};

} // namespace Objects
