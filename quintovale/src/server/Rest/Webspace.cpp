// The routes of a contract's web space that need its web server's agent:
// its processes, a command run as its system user, and its traffic.

#include "server/Agents/QvcpHttpStorage.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Rest/Accounts.h"
#include "server/Rest/Processes.h"
#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"
#include "server/Stats/Rrd.h"
#include "libtessel/Util/Date.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <nlohmann/json.hpp>

namespace RestApi1 {

namespace {

// A contract the caller sees but may not act on reads as one it cannot
// see; the log says which.
void requireWebspaceRight(DB::Connection& conn, const AuthSession& session, const Objects::Account& account,
                        Permissions::Pair right, const char* logText, const std::string& name)
{
    if (session.hasObjectPermission(conn, right, Permissions::OBJ_HOSTINGCONTRACT,
                                    static_cast<uint32_t>(account.getId())))
        return;
    Log::log(Log::INFO, 0, nullptr, 0, std::string(logText) + name.substr(0, 32) + ")");
    throw Http::exception(Http::NOT_FOUND, I18n::gettext(session.getLanguage(), "Object not found or not authorised for it"));
}

enum class AgentAnswer { Json, Stream };

// Parks the request for the agent's answer and sends the command with the
// task's id. A streamed answer comes over a transfer connection, which
// shows the task's random (under "random") to prove it.
void parkForAgent(HttpRequest& request, Objects::Server& server, const std::string& command, nlohmann::json data,
          AgentAnswer answer)
{
    auto& task = QvcpTask::newTask<QvcpHttpStorage>(request, 30.0);
    const unsigned taskId = task.getId();
    if (answer == AgentAnswer::Json)
        task.response.contentType("application/json");
    else
        data["random"] = task.getRandom();
    QvcpPacket packet(command, std::move(data), 1);
    packet.setTaskId(taskId);
    try {
        Objects::AgentOutbox::send(server, packet);
    } catch (...) {
        // Not sent: the error answer is the request's only one.
        QvcpTask::removeTask(taskId);
        throw;
    }
}

} // namespace

unsigned Processes::addRoutes(HttpRouter& router, QvcpRouter& qvcpRouter)
{
    router.get(apiPrefix() + "/webspace/{account:" + Pattern::account + "}/processes", true,
               HttpRouter::Handler(&Processes::getProcesses));
    qvcpRouter.addCmd("proclist.user.get.status", false, &qvcp2Http);
    return 1;
}

void Processes::getProcesses(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_WEBSPACE);
    const std::string& name = request.uriVar("account");
    std::shared_ptr<Objects::Server> server;
    std::string user;
    {
        DB::Connection conn = DbPool::getConnection();
        const Objects::Account account(conn, *session, name, "");
        requireWebspaceRight(conn, *session, account, Rights::HOSTING_WEBSPACE, "Not permitted to access webspace (",
                             name);
        server = account.getWebServer(conn);
        user = account.getSystemUserLogin();
    }
    // The system user, never the contract's name: the two may differ.
    parkForAgent(request, *server, "proclist.user.get", nlohmann::json{{"username", user}}, AgentAnswer::Json);
}

void Accounts::webspaceTraffic(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_CONTRACT);
    const std::string range = request.hasParam("range") ? request.getParam("range", "^(hour|day|week)$") : "hour";
    DB::Connection conn = DbPool::getConnection();
    const Objects::Account account(conn, *session, request.uriVar("account"), "");
    Date to;
    Date from = to;
    if (range == "hour")
        from.subtractHMS(1, 0, 0);
    else if (range == "day")
        from.subtractYMD(0, 0, 1);
    else
        from.subtractYMD(0, 0, 7);
    answerData(request, Rrd::Traffic().getData(conn, from, to, account.getId()));
}

void Accounts::webspaceExec(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::HOSTING_FTP);
    const std::string& lang = session->getLanguage();
    const std::pair<const char*, bool (nlohmann::json::*)() const noexcept> shape[] = {
        {"cmd", &nlohmann::json::is_string}, {"args", &nlohmann::json::is_array}, {"cwd", &nlohmann::json::is_string}};
    for (const auto& [key, is] : shape)
        if (!body.is_object() || !body.contains(key) || !(body[key].*is)())
            throw basic_Object::InputException(nlohmann::json{{key, I18n::gettext(lang, "Missing or invalid input")}});
    const std::string& name = request.uriVar("account");
    std::shared_ptr<Objects::Server> server;
    std::string user;
    {
        DB::Connection conn = DbPool::getConnection();
        const Objects::Account account(conn, *session, name, "");
        requireWebspaceRight(conn, *session, account, Rights::HOSTING_FTP, "Not permitted to execute in webspace (",
                             name);
        if (account.getSystemUserLogin().empty())
            throw Http::exception(Http::INTERNAL_SERVER_ERROR, "No username configured for this account");
        if (account.getPath().empty())
            throw Http::exception(Http::INTERNAL_SERVER_ERROR, "No path configured for this account");
        server = account.getWebServer(conn);
        user = account.getSystemUserLogin();
    }
    Objects::AgentOutbox::require(*server, lang);
    // The panel's values win over whatever the body says.
    nlohmann::json payload = body;
    payload["username"] = user;
    payload["rhost"] = request.getPeerAddr();
    payload["ruser"] = session->getUserName();
    parkForAgent(request, *server, "QV.webspace.exec", std::move(payload), AgentAnswer::Stream);
}

} // namespace RestApi1
