#include "server/Rest/Servers.h"

#include "server/Agents/QvcpHttpStorage.h"
#include "server/Lists/Servers.h"
#include "server/Objects/Servers/ContractSends.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Rest/GenericList.h"
#include "server/Dns/DnsLog.h"

#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Object/basic_Object.h"

namespace RestApi1 {

namespace {

constexpr unsigned char kLogCategory = 0;

// The server the request names, when the caller holds the server right on
// it; otherwise the very answer a missing server gets, and the refusal in
// the log.
std::shared_ptr<Objects::Server> checkedServer(DB::Connection& conn, HttpRequest& request, AuthSession& session,
                                               const char* refusal)
{
    const std::string& hostId = request.uriVar("id");
    auto server = Objects::Server::get(conn, hostId, session.getLanguage());
    if (!session.hasObjectPermission(conn, Rights::SERVER_USE, Permissions::OBJ_SERVER,
                                     static_cast<uint32_t>(server->getId()))) {
        Log::log(Log::INFO, kLogCategory, nullptr, 0, std::string(refusal) + hostId + ")");
        throw basic_Object::NotFoundException(session.getLanguage(), "Server", hostId);
    }
    return server;
}

} // namespace

std::shared_ptr<Objects::Server> Servers::checkedServer(DB::Connection& conn, HttpRequest& request,
    AuthSession& session, const char* refusal)
{
    return RestApi1::checkedServer(conn, request, session, refusal);
}

// Parks the request and sends the agent the command with the task's id;
// the agent's "<command>.status" answer ends the request (qvcp2Http), or
// the task's time-out does. An agent that is not there gets no task: the
// request is answered 503 at once, and nothing is left to time out later.
void Servers::askAgent(HttpRequest& request, Objects::Server& server, const std::string& language,
                       const std::string& command, nlohmann::json data)
{
    Objects::AgentOutbox::require(server, language);
    QvcpPacket packet(command, std::move(data), 1);
    auto& task = QvcpTask::newTask<QvcpHttpStorage>(request, 30.0);
    const unsigned taskId = task.getId();
    packet.setTaskId(taskId);
    task.response.contentType("application/json");
    try {
        Objects::AgentOutbox::send(server, packet);
    } catch (...) {
        // The agent went away in between: the error answer is the request's
        // only one.
        QvcpTask::removeTask(taskId);
        throw;
    }
}

unsigned Servers::addRoutes(HttpRouter& router, QvcpRouter& qvcpRouter)
{
    const std::string base = apiPrefix() + "/servers";
    const std::string one = base + "/{id:" + Pattern::serverId + "}";
    router.get(base, true, HttpRouter::Handler(&Servers::get));
    router.post(base, true, HttpRouter::JsonHandler(&Servers::add));
    router.patch(one, true, HttpRouter::JsonHandler(&Servers::patch));
    router.get(one, true, HttpRouter::Handler(&Servers::getDetails));
    router.del(one, true, HttpRouter::Handler(&Servers::del));
    router.get(one + "/processes", true, HttpRouter::Handler(&Servers::getProcesses));
    // The agents' answers, on the loop thread.
    for (const char* answer : {"proclist.get.status", "systemd.unit.status.request.status", "systemd.unit.log.get.status",
                               "systemd.unit.control.status"})
        qvcpRouter.addCmd(answer, false, &qvcp2Http);
    return 6 + addServiceRoutes(router, one) + addWebRoutes(router, one) + addDbRoutes(router, one) +
           addStatsRoutes(router, one) +
           addUnitRoutes(router, one);
}

void Servers::get(HttpRequest& request)
{
    GenericList::get<Lists::Servers>(request, Rights::SERVER_SERVERS);
}

void Servers::add(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::SERVER_TERMINAL);
    Objects::Server server(body, session->getLanguage());
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    server.save(conn, *session);
    tx.commit();
    answerCreated(request, "servers/" + server.getHostId());
}

void Servers::patch(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to request server details (");
    DB::Transaction tx(conn);
    server->edit(body);
    server->save(conn, *session);
    tx.commit();
    HttpResponse response(request);
    response.setStatus(Http::NO_CONTENT);
    response.addHeader("Location", apiPrefix() + "/servers/" + server->getHostId());
    request.answer(response);
}

void Servers::getDetails(HttpRequest& request)
{
    TableQuery query(request, {"stats"}, {}, {});
    const bool stats = query.show("stats");
    AuthSession* session =
        AuthSession::checkPerm(request, UserInfo::CRUD_READ, stats ? Rights::SERVER_USE : Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to request server details (");
    nlohmann::json data;
    if (stats) {
        data = nlohmann::json::object();
        nlohmann::json memory = server->getMemoryStats(conn);
        if (!memory.is_null() && !memory.empty())
            data["memory"] = std::move(memory);
    } else {
        server->refreshCounts(conn);
        data = server->getDetails(conn);
    }
    answerData(request, data);
}

void Servers::del(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_DELETE, Rights::SERVER_SERVERS);
    const bool force = request.getParam("force", "^(true|false)?$") == "true";
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    auto server = checkedServer(conn, request, *session, "Not permitted to delete server (");
    if (force)
        Log::log(Log::WARNING, kLogCategory, nullptr, 0,
                 "Removing server '" + server->getHostId() + "' with force-option from database");
    bool removed = false;
    server->remove(conn, *session, force, removed);
    // The templates that let go of the server journalled their zones' name
    // server records: pushed once the removal is committed, or the zones
    // would keep naming the removed server until some other DNS change.
    if (removed)
        DnsLog::updateAfterCommit(Objects::ContractSends::of(tx, conn), 0);
    tx.commit();
    answerSuccess(request);
}

void Servers::getProcesses(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::SERVER_SERVERS);
    std::shared_ptr<Objects::Server> server;
    {
        DB::Connection conn = DbPool::getConnection();
        server = checkedServer(conn, request, *session, "Not permitted to request server process list (");
    }
    askAgent(request, *server, session->getLanguage(), "proclist.get", nlohmann::json::object());
}

} // namespace RestApi1
