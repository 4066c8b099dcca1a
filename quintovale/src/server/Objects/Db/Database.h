#pragma once
// Customer databases of hosting contracts: one MySQL or MariaDB database
// with its login, a DBS row on the database service of a managed server.
//
// An object belongs to the one request or job that made it and works on
// that caller's connection, joining the caller's transaction (or running in
// one of its own without one). Saving and removing mark the row
// (DB_STATUS) and leave the pending job (checkPendingOperations) for after
// the outermost COMMIT (AgentOutbox::offer), so that no transaction waits
// for an agent. The agent's answers clear or
// mark the status, each acting only on rows of the server that sent it.
//
// The password is kept encrypted only while the agent still needs it (the
// creation or change is not confirmed) or while single sign-on is on; it
// is never logged and never part of the JSON view.

#include "libtessel/Util/Date.h"
#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace DB {
class Connection;
class Row;
class Transaction;
class Statement;
}

class QvcpRequest;
class UserInfo;

namespace Objects {

class Account;
class Server;

class Database : public DbObject<Database> {
public:
    // Only the field rules, for the API document.
    explicit Database(DescribeRules);
    // DB_STATUS: 0 not yet created; bits for the work and its outcome.
    static constexpr int32_t kStatusOk = 1;
    static constexpr int32_t kStatusError = 2;
    static constexpr int32_t kStatusDeleting = 4;
    static constexpr int32_t kStatusUpdating = 8;

    // The database service (a DBSERVERS row) the database lives on, as far
    // as a customer database needs it.
    struct Service {
        uint64_t id = 0;
        uint64_t serverId = 0;
        std::string code;
        std::string hostname;
        std::string adminUrl;
        std::string host;
        bool sso = false;
        bool extAccess = false;
    };

    // A new record from REST or installation input, with the contract's
    // database prefix in front of name and login; InputException with every
    // field error, NotFoundException for a contract the caller may not see
    // or one without a database server or "mysql" service.
    Database(DB::Connection& conn, const UserInfo& user, const nlohmann::json& input);
    // From a row holding the columns of DBS and DBSERVERS and the
    // contract's HC_ID, HC_NAME and HC_SERVERID.
    Database(DB::Connection& conn, DB::Row* row, const std::string& language);
    // The customer database with that id, without permission check;
    // NotFoundException when there is none.
    Database(DB::Connection& conn, uint64_t id, const std::string& language);
    // The customer database of that contract with that name, without
    // permission check.
    Database(DB::Connection& conn, const Account& contract, const std::string& name, const std::string& language);
    // The customer database with that id when the caller may use its
    // contract (right 2, 6 on the hosting contract); else NotFoundException.
    Database(DB::Connection& conn, const UserInfo& user, uint64_t id);
    ~Database() override;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    void load(DB::Connection& conn, DB::Row* row);

    uint64_t getId() const { return _id; }
    uint64_t getContractId() const { return _contractId; }
    const std::string& getName() const { return _name; }
    const std::string& getLogin() const { return _login; }
    // The contract, loaded on first need and kept; "Account name missing"
    // when none is named.
    const Account& getAccount(DB::Connection& conn, const UserInfo& user) const;
    const Account& getAccount(DB::Connection& conn) const;
    const Service& getService() const { return _service; }
    // The managed server of the database service: the agent jobs go there.
    std::shared_ptr<Server> getServer() const { return _server; }
    // "localhost" when the contract's web and database servers are one,
    // else the service's host name (possibly empty).
    std::string getHostname(DB::Connection& conn) const;
    // The stored (encrypted) password, loaded only while sso is on.
    const std::string& ssoPassword() const { return _storedPassword; }

    // A PATCH body: absent keys keep their values; account, name and login
    // are refused with "Modification not allowed".
    void edit(DB::Connection& conn, const UserInfo& user, const nlohmann::json& input);
    // Validates and inserts (status 0) or updates (status 8) the row.
    // InputException, or ObjectExistsException for a name or login already
    // used on the service.
    void save(DB::Connection& conn, UserInfo& user);
    // Marks the database for deletion (status 4); user may be null.
    // Both send the pending job to the database server's agent after the
    // COMMIT of the transaction they join.
    void remove(DB::Connection& conn, UserInfo* user);

    operator nlohmann::json() const override;

    // Rows of the contract, internal logins included.
    static uint64_t countByAccount(DB::Connection& conn, uint64_t contractId);
    // The names of the contract's rows that exist on the server (status
    // neither 0, 2 nor 4), for the scheduled backups.
    static std::vector<std::string> getActiveNamesByAccountId(DB::Connection& conn, uint64_t contractId);
    // The service's list of external-access addresses changed: every row
    // of it gets bit 8, so that the agent updates the logins.
    static void externalIpsChanged(DB::Connection& conn, uint64_t serviceId);

    // ---- agent jobs (DatabaseJobs.cpp)
    // Sends the pending jobs: with dbId 0 every pending row of the managed
    // service with that code on that server (its internal logins are
    // marked for deletion first), otherwise the one row with that id, on
    // whichever server holds it. Task 0 = none. Writes no status: the
    // answers do. AgentOutbox::send's NotAvailableException (agent gone) reaches
    // the caller; the rows not yet sent stay pending.
    static void checkPendingOperations(Server& server, DB::Connection& conn, const std::string& serviceCode,
        uint64_t dbId, uint32_t taskId);
    // Marks every row of the contract for deletion and sends the deletions;
    // true when the contract has no row left at all. Stops (false) at the
    // first row whose server's agent is not connected.
    static bool deleteByAccount(DB::Connection& conn, uint64_t contractId);
    // The agents' answers, on job-queue workers with a pooled connection
    // each; every answer acts only on rows of the server that sent it.
    static void handleDbCreateStatus(QvcpRequest& request, nlohmann::json& data);
    static void handleDbUpdateStatus(QvcpRequest& request, nlohmann::json& data);
    static void handleDbDeleteStatus(QvcpRequest& request, nlohmann::json& data);
    static void handleDbCreateUserStatus(QvcpRequest& request, nlohmann::json& data);
    static void handleDbDeleteUserStatus(QvcpRequest& request, nlohmann::json& data);

    // The field rules' setters.
    bool account(const std::string& value);
    bool name(const std::string& value);
    bool login(const std::string& value);
    bool password(const std::string& value);
    bool comment(const std::string& value);
    bool ext(bool value);
    bool extSsl(bool value);
    bool sso(bool value);

    // Single sign-on and internal logins
    //
    // A sign-on token is 32 random bytes as 64 lower-case hexadecimal
    // digits. It exists in the clear only in the issuer's answer; SSO_TOKEN
    // holds its digest. The sign-on endpoint takes it for one exchange
    // within kSsoLifetime seconds of its issue.
    static constexpr size_t kSsoTokenBytes = 32;
    static constexpr int kSsoLifetime = 30;
    // A one-time token for the database-admin tool's sign-on into this
    // database for the caller; the caller's earlier tokens go.
    // basic_Object::NotFoundException for a record without a row,
    // basic_Object::NotAvailableException when sso is off or no password
    // is stored.
    std::string createSsoToken(DB::Connection& conn, const UserInfo& caller);
    // The stored form of a sign-on token (Base64 of its SHA-256 digest).
    static std::string ssoDigest(const std::string& token);
    // Whether a presented token has the issuer's form; anything else is
    // refused before it is hashed or looked up.
    static bool ssoTokenWellFormed(const std::string& token);
    // Both digests equal, compared in constant time.
    static bool ssoDigestMatches(const std::string& stored, const std::string& computed);

    // A second, temporary login of this database for backups, restores
    // and dumps; its row waits for the agent (status 0). The login is 1 to
    // 32 letters, digits, "_" or "-", not starting with "-", and neither
    // "root" nor "debian-sys-maint"; the password is not empty and holds no
    // control character. basic_Object::InputException for either,
    // basic_Object::ObjectExistsException when the service has that login.
    // Returns the id of the new row.
    uint64_t createInternalUser(DB::Connection& conn, const std::string& login, const std::string& password);
    // Marks the internal login of that name of this database for deletion
    // and returns its row's id; basic_Object::NotFoundException when this
    // database has none of that name.
    uint64_t deleteInternalUser(DB::Connection& conn, const std::string& login);
    // The login rule above.
    static bool validInternalLogin(const std::string& login);
    // Sends the pending job of an internal login row to the server's agent,
    // with the task id on the packet; AgentOutbox::send's NotAvailableException
    // (also for a database without a managed server) reaches the caller.
    static void checkPendingOperations(const std::shared_ptr<Server>& server, DB::Connection& conn,
        const std::string& service, uint64_t rowId, uint32_t taskId);
    // End of single sign-on and internal logins

private:
    void store(DB::Connection& conn, UserInfo& user);
    void sendAfterCommit(DB::Transaction& tx, DB::Connection& conn) const;
    explicit Database(const std::string& language);
    void declare();
    bool flag(const char* key, bool& member, bool value);
    // The one loading query with the given condition; NotFoundException
    // naming key when no row comes back.
    void loadWhere(DB::Connection& conn, const std::string& condition, const std::string& key,
        const std::function<void(DB::Statement&)>& bind);

    std::vector<FormRules> _rules;
    uint64_t _id = 0;
    uint64_t _contractId = 0;
    std::string _account;
    std::string _name;
    std::string _login;
    std::string _password;
    std::string _storedPassword;
    std::string _comment;
    std::string _type = "mysql";
    bool _ext = false;
    bool _extSsl = false;
    bool _sso = false;
    int32_t _status = 0;
    std::string _statusMsg;
    Date _statusTs{static_cast<time_t*>(nullptr)};
    bool _hasStats = false;
    uint64_t _tables = 0;
    uint64_t _size = 0;
    Date _statsTs{static_cast<time_t*>(nullptr)};
    bool _local = false;
    // Loaded on first need by the const getters.
    mutable std::unique_ptr<Account> _contract;
    Service _service;
    std::shared_ptr<Server> _server;
};

} // namespace Objects
