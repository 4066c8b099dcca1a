#pragma once
// Customer databases as the temporary-login service of the message bus
// calls them. Least form until the database objects land here: the row is
// looked up by its key, and the jobs that would go to the agent of the
// database server are recorded instead of sent, since no agent link exists
// yet.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace DB {
class Connection;
class Row;
}

class QvcpRequest;
class UserInfo;

namespace Objects {

class Server;

class Database {
public:
    // The agents' answers about customer databases; no database row is
    // kept by this build, so each fails with "not part of this build".
    static void handleDbCreateStatus(QvcpRequest&, nlohmann::json&) { notInBuild("Database::handleDbCreateStatus"); }
    static void handleDbUpdateStatus(QvcpRequest&, nlohmann::json&) { notInBuild("Database::handleDbUpdateStatus"); }
    static void handleDbDeleteStatus(QvcpRequest&, nlohmann::json&) { notInBuild("Database::handleDbDeleteStatus"); }
    static void handleDbCreateUserStatus(QvcpRequest&, nlohmann::json&)
    {
        notInBuild("Database::handleDbCreateUserStatus");
    }
    static void handleDbDeleteUserStatus(QvcpRequest&, nlohmann::json&)
    {
        notInBuild("Database::handleDbDeleteUserStatus");
    }

    // basic_Object::NotFoundException for an id without a row.
    Database(DB::Connection& conn, uint64_t id, const std::string& language);
    // From a list row with the columns of DBS, DBSERVERS and the contract's
    // HC_NAME; std::runtime_error for a row without DBS_SERVERID.
    Database(DB::Connection& conn, DB::Row* row, const std::string& language);
    // What a list shows of the row: its names, comment, sign-on switch and
    // statistics. Never a password.
    operator nlohmann::json() const;

    uint64_t getId() const { return _id; }
    // The managed server of the database service; none yet.
    std::shared_ptr<Server> getServer() const { return nullptr; }

    // Sends the pending job of the login row to the server's agent, with the
    // task id on the packet.
    static void checkPendingOperations(const std::shared_ptr<Server>& server, DB::Connection& conn,
        const std::string& service, uint64_t rowId, uint32_t taskId);

    // What would have been sent, oldest first; taken out of the record.
    struct AgentJob {
        std::string cmd;
        uint64_t databaseId;
        std::string login;
        std::string password;
        uint32_t taskId;
    };
    static std::vector<AgentJob> takeAgentJobs();

    // The databases of a contract.
    static uint64_t countByAccount(DB::Connection& conn, uint64_t contractId);
    // Deletes them on their server; true when the contract had none.
    // Reaching the database server is not part of this build: while
    // databases exist it answers false and they stay.
    static bool deleteByAccount(DB::Connection& conn, uint64_t contractId);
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
    // End of single sign-on and internal logins

private:
    uint64_t _id;
    std::string _account;
    std::string _name;
    std::string _login;
    std::string _comment;
    bool _sso = false;
    bool _hasStats = false;
    uint64_t _tables = 0;
    uint64_t _size = 0;
};

} // namespace Objects
