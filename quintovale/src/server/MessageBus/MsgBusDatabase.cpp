#include "server/MessageBus/MsgBusDatabase.h"

#include "server/Objects/Db/Database.h"
#include "server/Objects/Servers/Server.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Object/basic_Object.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/Util.h"

#include <stdexcept>

namespace MsgBus {

// Z before Y in both cases, as the logins made so far were drawn from it.
const char* const Database::kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXZYabcdefghijklmnopqrstuvwxzy1234567890";

namespace {

constexpr int kLoginLength = 10;
constexpr int kPasswordLength = 30;

void refuseReserved(const std::string& login)
{
    // The database server's own administrators must never be handed out or
    // dropped through this service.
    if (login == "root" || login == "debian-sys-maint")
        throw basic_Object::InputException("Invalid database login");
}

[[noreturn]] void fail(const char* text)
{
    Log::log(Log::ERR, 0, nullptr, 0, text);
    throw std::runtime_error(text);
}

// The row work in one transaction; the task is removed again when anything
// fails, since no packet will ever carry its id.
template <typename Work>
void inTransaction(DB::Connection& conn, const unsigned& taskId, Work work)
{
    try {
        DB::Transaction tx(conn);
        work();
        tx.commit();
    } catch (...) {
        if (taskId != 0)
            QvcpTask::removeTask(taskId);
        throw;
    }
}

// The login's job to the agent. An agent that is not there answers nobody:
// the task goes, and the row stays pending for the agent's next
// connection, which drops every temporary login.
void pushLoginJob(const std::shared_ptr<Objects::Server>& server, DB::Connection& conn, uint64_t rowId, unsigned taskId)
{
    try {
        Objects::Database::checkPendingOperations(server, conn, "", rowId, taskId);
    } catch (...) {
        if (taskId != 0)
            QvcpTask::removeTask(taskId);
        throw;
    }
}

} // namespace

std::string Database::generateLogin()
{
    return StringUtil::createRandomString(kLoginLength, kAlphabet);
}

std::string Database::generatePassword()
{
    return StringUtil::createRandomString(kPasswordLength, kAlphabet);
}

void Database::addRoutes()
{
    msgBus.connect(MessageBusTypes::DbUserCreateRequest, UUIDv4(),
        [](nlohmann::json msg, QvMessageBus::status& st) { createUser(msg, st); });
    msgBus.connect(MessageBusTypes::DbUserDeleteRequest, UUIDv4(),
        [](nlohmann::json msg, QvMessageBus::status& st) { deleteUser(msg, st); });
}

void Database::createUser(const nlohmann::json& msg, QvMessageBus::status&)
{
    if (!Util::jsonContainsAll(msg, {"database", "requester"}))
        fail("missing database or requester in Messagebus create db user request");
    const uint64_t databaseId = msg["database"].get<uint64_t>();
    std::string login = msg.contains("username") ? msg["username"].get<std::string>() : std::string();
    std::string password = msg.contains("password") ? msg["password"].get<std::string>() : std::string();
    const UUID requester(msg["requester"].get<std::string>());
    refuseReserved(login);
    if (login.empty())
        login = generateLogin();
    if (password.empty())
        password = generatePassword();

    DB::Connection conn = DbPool::getConnection();
    const unsigned taskId = QvcpTask::newTask<QvcpMsgBusTask>(requester).getId();
    uint64_t rowId = 0;
    std::shared_ptr<Objects::Server> server;
    inTransaction(conn, taskId, [&] {
        Objects::Database database(conn, databaseId, "en");
        server = database.getServer();
        rowId = database.createInternalUser(conn, login, password);
    });
    pushLoginJob(server, conn, rowId, taskId);
}

void Database::deleteUser(const nlohmann::json& msg, QvMessageBus::status&)
{
    if (!Util::jsonContainsAll(msg, {"database", "username"}))
        fail("missing database or username in Messagebus delete db user request");
    const uint64_t databaseId = msg["database"].get<uint64_t>();
    const std::string login = msg["username"].get<std::string>();
    refuseReserved(login);

    // Parsed before anything is registered, so a bad requester leaves
    // nothing behind.
    bool answer = msg.contains("requester");
    UUID requester;
    if (answer)
        requester = UUID(msg["requester"].get<std::string>());

    DB::Connection conn = DbPool::getConnection();
    unsigned taskId = 0;
    uint64_t rowId = 0;
    std::shared_ptr<Objects::Server> server;
    inTransaction(conn, taskId, [&] {
        Objects::Database database(conn, databaseId, "en");
        server = database.getServer();
        if (answer)
            taskId = QvcpTask::newTask<QvcpMsgBusTask>(requester).getId();
        rowId = database.deleteInternalUser(conn, login);
    });
    pushLoginJob(server, conn, rowId, taskId);
}

} // namespace MsgBus
