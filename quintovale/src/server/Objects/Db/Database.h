#pragma once
// Customer databases as the temporary-login service of the message bus
// calls them. Least form until the database objects land here: the row is
// looked up by its key (the only column so far), internal logins are kept in
// this process instead of a table, and the jobs that would go to the agent
// of the database server are recorded instead of sent, since no agent link
// exists yet.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace DB {
class Connection;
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

    uint64_t getId() const { return _id; }
    // The managed server of the database service; none yet.
    std::shared_ptr<Server> getServer() const { return nullptr; }

    // The id of the new internal login of this database.
    uint64_t createInternalUser(DB::Connection& conn, const std::string& login, const std::string& password);
    // Marks the internal login of that name for deletion and returns its id;
    // std::runtime_error when this database has none of that name.
    uint64_t deleteInternalUser(DB::Connection& conn, const std::string& login);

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
    // The marker at offset n + 1 of every single sign-on token of the
    // installation; the sign-on endpoint refuses a token without it.
    static constexpr unsigned char kSsoMarker[10] = {'q', 'v', 'D', 'b', 'S', 's', 'O', 0x5a, 0xa5, 0x17};
    // Seconds after its issue during which a sign-on token is taken.
    static constexpr int kSsoLifetime = 30;
    // A one-time token for the database-admin tool's sign-on into this
    // database for the caller: the caller's earlier tokens go, only the
    // token's digest is stored. basic_Object::InputException "No password
    // available for single sign-on" when the database has no password.
    std::string createSsoToken(DB::Connection& conn, const UserInfo& caller);

private:
    uint64_t _id;
};

} // namespace Objects
