// The dump of one customer database as a download. The request is parked
// while two things happen that the panel cannot do itself: the message bus
// has the database server's agent make a temporary login of the database
// (only that database's rights, never the server's administrative login),
// and the agent runs mysqldump with it and streams the gzip output over a
// transfer connection straight into the answer. The login is dropped again
// when the request ends, however it ends.
//
// A ".status" packet names only a task id, which any agent could send: a
// dump's failure answer is taken only from the agent of the database's own
// server, and nothing about a waiting dump is touched before that is
// checked (fetching a task stops its time-out).
//
// Threads: the route runs on a job-queue worker; the bus reply and the
// agent's answer run on workers as well, the clean-up where the request is
// destroyed. A parked request is used from outside its own handler only
// under HttpConnection::_cleanupMtx, which its destruction takes.

#include "server/Rest/Databases.h"

#include "server/Agents/QvcpHttpStorage.h"
#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Db/Database.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Session/AuthSession.h"

#include "common/GenericSessionCleanup.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/HttpConnection.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/DateTimeZone.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Object/basic_Object.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/UUID.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <mutex>

namespace RestApi1 {

namespace dbdump {

using nlohmann::json;

// An agent's or the bus's text reaches a log line and an answer cut to this.
constexpr size_t kMessageLength = 200;
// Seconds (whole, from the clock's second) a finished dump stream waits for
// the agent's failure answer: at least one.
constexpr long kEndGrace = 2;
const char* const kCleanupKey = "mysqlusercleanup";

// The parked download, with the server whose agent is to stream it.
class DumpTask : public QvcpHttpStorage {
public:
    DumpTask(HttpRequest& request, uint64_t server) : QvcpHttpStorage(request, 30.0), serverId(server)
    {
        // The agent tells a dump that failed after it began streaming only
        // on its server connection, which may be read after the stream's
        // end: the last chunk waits that long for it.
        endGrace = kEndGrace;
    }
    const uint64_t serverId;
};

std::string shown(const json& data, const char* key)
{
    if (!data.is_object() || !data.contains(key) || !data[key].is_string())
        return "";
    return StringUtil::hexEscapeNonPrintable(data[key].get<std::string>().substr(0, kMessageLength));
}

bool isTrue(const json& data, const char* key)
{
    return data.is_object() && data.contains(key) && data[key].is_boolean() && data[key].get<bool>();
}

// The waiting dump of that id and random, looked at without touching its
// time-out; null when it is gone (or the id now names another task). A
// caller that uses the task's request holds HttpConnection::_cleanupMtx
// for as long as it does.
DumpTask* waitingDump(uint32_t taskId, uint32_t random)
{
    std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
    auto it = QvcpTask::_tasksList.find(taskId);
    if (it == QvcpTask::_tasksList.end())
        return nullptr;
    auto* task = dynamic_cast<DumpTask*>(it->second.get());
    return task && task->getRandom() == random ? task : nullptr;
}

// Ends a waiting dump with an error answer; nothing when it is gone.
void failDump(uint32_t taskId, uint32_t random, Qvcp::Status status, const std::string& text)
{
    {
        std::lock_guard<std::mutex> cleanup(HttpConnection::_cleanupMtx);
        if (!waitingDump(taskId, random))
            return;
    }
    QvcpTask* task;
    try {
        task = QvcpTask::getTask(taskId);
    } catch (const Qvcp::exception&) {
        return; // timed out meanwhile: that answer stands
    }
    task->abort(status, text);
}

// The temporary login goes (topic 8); the bus's handler has the agent drop
// it.
void dropLogin(const json& login)
{
    msgBus.send(MessageBusTypes::DbUserDeleteRequest, UUID(), login);
}

// The bus's answer to the request for a temporary login.
void loginReady(uint32_t taskId, uint32_t random, uint64_t serverId, uint64_t databaseId, const json& reply)
{
    if (!isTrue(reply, "status")) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to dump database: %s", shown(reply, "msg").c_str());
        failDump(taskId, random, Qvcp::InternalError, "Unable to dump database. Please try again later!");
        return;
    }
    json login;
    json payload;
    Objects::Server::Ptr server;
    try {
        login = {{"username", reply.at("username").get<std::string>()}, {"host", reply.at("host").get<std::string>()},
            {"database", databaseId}};
        DB::Connection conn = DbPool::getConnection();
        const Objects::Database database(conn, databaseId, "en");
        server = Objects::Server::get(conn, static_cast<unsigned long>(serverId), "en");
        // "server" names the database service on the agent, whose own
        // connection (socket or port) the dump then uses.
        payload = {{"username", login["username"]}, {"host", login["host"]}, {"database", database.getName()},
            {"password", reply.at("password").get<std::string>()}, {"random", random}, {"compress", true},
            {"server", database.getService().code}};
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to dump database: %.200s", e.what());
        if (!login.is_null())
            dropLogin(login);
        failDump(taskId, random, Qvcp::InternalError, "Unable to dump database. Please try again later!");
        return;
    }
    {
        std::lock_guard<std::mutex> cleanup(HttpConnection::_cleanupMtx);
        DumpTask* task = waitingDump(taskId, random);
        HttpRequest* request = task ? task->request : nullptr;
        if (request) {
            std::lock_guard<std::mutex> lock(request->storageMtx);
            if (!request->storage.count(kCleanupKey)) {
                request->storage[kCleanupKey] = std::make_shared<GenericSessionCleanup>([login] { dropLogin(login); });
                login = nullptr;
            }
        }
    }
    if (!login.is_null()) {
        // The request ended while the login was being made (or holds one
        // already): nobody will use this one.
        dropLogin(login);
        return;
    }
    QvcpPacket packet("QV.db.dump", payload, 1);
    packet.setTaskId(taskId);
    try {
        Objects::AgentOutbox::send(*server, packet);
    } catch (const std::exception& e) {
        // The login goes with the request.
        failDump(taskId, random, Qvcp::ServiceUnavailable, e.what());
    }
}

} // namespace dbdump

void Databases::dump(HttpRequest& request)
{
    using namespace dbdump;
    const UUIDv4 subscriber;
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_DATABASES);
    uint64_t databaseId = 0;
    std::string name;
    Objects::Server::Ptr server;
    {
        DB::Connection conn = DbPool::getConnection();
        // A text that is no id decrypts to 0, which no database has.
        const Objects::Database database(conn, *session, static_cast<uint64_t>(session->decryptId(request.uriVar("id"))));
        database.getAccount(conn);
        databaseId = database.getId();
        name = database.getName();
        server = database.getServer();
    }
    if (!server)
        throw Http::exception(Http::SERVICE_UNAVAILABLE, I18n::gettext(session->getLanguage(), "Server not connected"));
    Objects::AgentOutbox::require(*server, session->getLanguage());

    auto& task = QvcpTask::newTask<DumpTask>(request, server->getId());
    const uint32_t taskId = task.getId();
    const uint32_t random = task.getRandom();
    const std::string& zone = session->getTimeZone();
    const std::string stamp = DateTimeZone::isValidTzIdent(zone) ? Date().format("%Y%m%d-%H%M%S", DateTimeZone(zone))
                                                                 : Date().format("%Y%m%d-%H%M%S");
    task.response.contentType("application/octet-stream");
    // gzip already: the HTTP server must not compress it once more.
    task.response.setCompressed(true);
    task.response.addHeader("Cache-Control", "no-store");
    // The database rules allow letters, digits, "_" and "-" only; a row
    // made otherwise still puts no quote or line break into the header.
    std::string file = name;
    for (char& c : file)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
            c = '_';
    task.response.addHeader("Content-Disposition", "attachment; filename=\"" + file + "." + stamp + ".sql.gz\"");
    task.mode = QvcpHttpStorage::Download;

    const uint64_t serverId = server->getId();
    // Subscribed before the request goes out, so that the reply cannot be
    // missed. The subscription ends with the reply, also when the request
    // has ended before: that reply's login is dropped at once.
    msgBus.connect(MessageBusTypes::DbUserCreated, subscriber,
        [taskId, random, serverId, databaseId](const json& reply, QvMessageBus::status& st) {
            st = QvMessageBus::DONE;
            loginReady(taskId, random, serverId, databaseId, reply);
        });
    msgBus.send(MessageBusTypes::DbUserCreateRequest, UUID(),
        json{{"requester", std::string(subscriber)}, {"database", databaseId}});
}

void Databases::qvcpDumpStatus(QvcpRequest& request, nlohmann::json& data)
{
    using namespace dbdump;
    // The agent sends this answer only when a dump failed.
    if (isTrue(data, "status") || isTrue(data, "success")) {
        Log::log(Log::ERR, 0, nullptr, 0, "status true on QV.db.dump.status!");
        return;
    }
    // The agent's own failures say why under "detail".
    std::string msg = shown(data, "msg");
    if (msg.empty())
        msg = shown(data, "detail");
    const uint32_t taskId = request.getTaskId();
    const uint64_t from = Objects::Server::get(request)->getId();
    // A dump that fails after its stream began is cut short when the stream
    // ends: the agent tells it here before it closes the stream.
    const bool mine = QvcpHttpStorage::failStream(taskId, Qvcp::InternalError, "Unable to dump database. " + msg,
        [from](QvcpHttpStorage& task) {
            auto* dump = dynamic_cast<DumpTask*>(&task);
            return dump && dump->serverId == from;
        });
    if (!mine)
        Log::logf(Log::WARNING, 0, nullptr, 0, "QV.db.dump.status of server %lu ignored for task %u",
            static_cast<unsigned long>(from), taskId);
}

} // namespace RestApi1
