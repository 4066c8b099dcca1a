#pragma once
// A login of a hosting contract on its web server (one row of ACCOUNTS):
// the contract's system user, which owns the web space (type 0), or a
// virtual FTP account inside the web space (type 1). The work for the web
// server's agent is recorded in AC_STATUS bits and sent by
// checkPendingOperations, which a save or removal leaves for after the
// COMMIT of the transaction it joins; the agent's answers come back
// through the two status handlers, and an answer clears only the work its
// own send carried (a change saved after the send stays pending). An
// object lives for one request or job.

#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

class QvcpRequest;
namespace DB {
class Connection;
class Row;
class Transaction;
}
class UserInfo;

namespace Objects {

class Server;
class Account;

class FtpAccount : public DbObject<FtpAccount> {
public:
    // Only the field rules, for the API document.
    explicit FtpAccount(DescribeRules);
    enum shellType : uint8_t { SHELL_NONE = 0, SHELL_SCPONLY = 1, SHELL_SHELL = 2 };
    enum accountType : uint8_t { TYPE_SYSTEM = 0, TYPE_FTP = 1 };
    enum internalTypes : uint8_t { INTERNAL_NONE = 0, INTERNAL_DEPLOY = 1 };

    // AC_STATUS bits.
    static constexpr uint32_t kStatusFailed = 1;
    static constexpr uint32_t kStatusCreate = 2;
    static constexpr uint32_t kStatusPassword = 4;
    static constexpr uint32_t kStatusShell = 8;
    static constexpr uint32_t kStatusBaseDir = 16;
    static constexpr uint32_t kStatusDelete = 32;
    static constexpr uint32_t kStatusUpdate = 64; // the web space's size (quota) changed

    // An account of the contract the session may see, by id or by login;
    // internal and deleted ones are not found.
    FtpAccount(DB::Connection& db, const UserInfo& session, const Account& contract, uint64_t id);
    FtpAccount(DB::Connection& db, const UserInfo& session, const Account& contract, const std::string& login);
    // Without a permission check, internal and deleted rows included.
    FtpAccount(DB::Connection& db, unsigned long id, const std::string& language);
    // From a list row with the ACCOUNTS columns (under prefix) and HC_PATH.
    FtpAccount(DB::Row* row, const std::string& prefix, const std::string& language);
    // A new system user of the contract on that server.
    FtpAccount(DB::Connection& db, const Server& server, const Account& contract, std::string login,
               const std::string& language);
    // A new virtual account from input; its login gets the contract's FTP
    // prefix.
    FtpAccount(DB::Connection& db, const nlohmann::json& input, const Account& contract, const std::string& language,
               internalTypes internal);
    ~FtpAccount() override = default;

    void edit(const nlohmann::json& input);
    bool login(const std::string& v) { return set("login", {}, _login, v); }
    bool password(const std::string& v) { return set("password", {}, _password, v); }
    bool baseDir(const std::string& v) { return set("baseDir", {}, _baseDir, v); }
    bool shell(shellType type);

    // Writes the row with its pending work and, after the COMMIT of the
    // transaction it joins, sends that work to the web server's agent.
    void save(DB::Connection& db, const UserInfo& user);
    // The row alone, for the contract's save: the contract's own pending
    // work carries its system user to the agent.
    void store(DB::Connection& db, const UserInfo& user);
    // Marks the login for deletion; sent as save sends.
    void remove(DB::Connection& db, const UserInfo& user);
    void removeInt(DB::Connection& db);
    bool loginExists(DB::Connection& db) const;
    void load(DB::Row* row, const std::string& prefix);
    operator nlohmann::json() const override;

    uint64_t getId() const { return _id; }
    uint64_t getServerId() const { return _serverId; }
    uint64_t getContractId() const { return _contractId; }
    accountType getType() const { return _type; }
    shellType getShell() const { return _shell; }
    const std::string& getLogin() const { return _login; }
    const std::string& getBaseDir() const { return _baseDir; }

    static uint64_t countByAccount(DB::Connection& db, uint64_t contractId, accountType type);

    // Sends the pending work of one account (any status), or of every
    // pending row of the server (accountId 0), to that server's agent.
    // Throws NotAvailableException when the agent is not connected.
    static void checkPendingOperations(Server& server, DB::Connection& db, uint64_t accountId, uint32_t taskId);
    // Marks the contract's accounts of the type deleted and sends their
    // deletion; true only when the contract has none left.
    static bool deleteByAccount(DB::Connection& db, uint64_t contractId, accountType type);
    // The agents' answers to the add and update commands, and to the
    // deletion of a virtual account; each acts only on rows of the server
    // whose agent answered.
    static void handleAccountStatus(QvcpRequest& request, nlohmann::json& data);
    static void handleAccountDeleteStatus(QvcpRequest& request, nlohmann::json& data);
    // The same on a given connection, for the server of that id.
    static void accountStatus(DB::Connection& db, uint64_t serverId, const std::string& command,
                              const nlohmann::json& data);
    static void accountDeleteStatus(DB::Connection& db, uint64_t serverId, const nlohmann::json& data);

private:
    void declare();
    void sendAfterCommit(DB::Transaction& tx, DB::Connection& db) const;
    void loadWhere(DB::Connection& db, const UserInfo& session, const Account& contract, const char* condition,
                   const std::string& key, uint64_t id);
    void cutPath(const std::string& root);

    uint64_t _id = 0;
    uint64_t _serverId = 0;
    uint64_t _contractId = 0;
    shellType _shell = SHELL_NONE;
    uint32_t _changes = 0;
    accountType _type = TYPE_SYSTEM;
    std::string _lastPasswordChange;
    internalTypes _internal = INTERNAL_NONE;
    std::string _login;
    std::string _password;
    std::string _baseDir;
    std::vector<FormRules> _rules;
};

} // namespace Objects
