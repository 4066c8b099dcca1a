#include "server/Rest/SshKeys.h"

#include "server/Agents/QvcpHttpStorage.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Users/SshKeyRequest.h"
#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace RestApi1 {

namespace {

using nlohmann::json;

const char* const kKeyIdent = "^(?=.{1,6}$)[a-zA-Z0-9-_]+$";

struct SshKeyTarget {
    std::shared_ptr<Objects::Server> server;
    json data;
    std::string language;
};

// The rights, the contract within the caller's scope, and what the agent
// needs to find the key file; throws the HTTP answer when one is missing.
SshKeyTarget sshKeyTargetOf(HttpRequest& request, uint8_t crud)
{
    AuthSession* session = AuthSession::checkPerm(request, crud, Rights::HOSTING_WEBSPACE);
    const std::string& lang = session->getLanguage();
    const std::string& name = request.uriVar("account");
    SshKeyTarget t;
    t.language = lang;
    {
        DB::Connection conn = DbPool::getConnection();
        const Objects::Account account(conn, *session, name, "");
        // A caller held off this contract sees it as one he cannot see; a
        // contract without shell access has no keys to give.
        const bool permitted = session->hasObjectPermission(
            conn, Rights::HOSTING_WEBSPACE, Permissions::OBJ_HOSTINGCONTRACT, static_cast<uint32_t>(account.getId()));
        if (!permitted || account.getShell() == "no") {
            Log::log(Log::INFO, 0, nullptr, 0, "Not permitted to access ssh keys (" + name.substr(0, 32) + ")");
            throw Http::exception(permitted ? Http::FORBIDDEN : Http::NOT_FOUND,
                I18n::gettext(lang, "Object not found or not authorised for it"));
        }
        if (account.getSystemUserLogin().empty())
            throw Http::exception(Http::INTERNAL_SERVER_ERROR, "No username configured for this account");
        if (account.getPath().empty())
            throw Http::exception(Http::INTERNAL_SERVER_ERROR, "No path configured for this account");
        t.server = account.getWebServer(conn);
        t.data = {{"account", account.getName()}, {"path", account.getPath()}, {"user", account.getSystemUserLogin()}};
    }
    Objects::AgentOutbox::require(*t.server, lang);
    return t;
}

// The entry as the agent writes it; its checks answer 400.
json sshKeyEntryOf(const SshKeyTarget& target, const json& body)
{
    return static_cast<json>(Objects::SshKeyRequest(body, target.language));
}

void parkKeyCommand(HttpRequest& request, SshKeyTarget& target, const std::string& command)
{
    auto& task = QvcpTask::newTask<QvcpHttpStorage>(request, 30.0);
    const unsigned taskId = task.getId();
    task.response.contentType("application/json");
    task.data = {{"server", target.server->getId()}};
    QvcpPacket packet(command, std::move(target.data), 1);
    packet.setTaskId(taskId);
    try {
        Objects::AgentOutbox::send(*target.server, packet);
    } catch (...) {
        QvcpTask::removeTask(taskId);
        throw;
    }
}

// Whether the parked task of that id waits for the server whose agent
// sent this answer. Read under the registry's lock without taking the task,
// which would stop its time-out.
bool keyAnswerAwaitedFrom(unsigned taskId, const QvcpRequest& request)
{
    Objects::Server::Ptr sender = Objects::Server::get(request);
    std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
    auto it = QvcpTask::_tasksList.find(taskId);
    if (it == QvcpTask::_tasksList.end())
        return false;
    auto* parked = dynamic_cast<QvcpHttpStorage*>(it->second.get());
    return parked && sender && parked->data.is_object() && parked->data.contains("server") &&
        parked->data["server"] == sender->getId();
}

} // namespace

unsigned SshKeys::addRoutes(HttpRouter& router, QvcpRouter& qvcpRouter)
{
    const std::string base = apiPrefix() + "/webspace/{account:" + Pattern::account + "}/ssh";
    const std::string one = base + "/{keyident:" + kKeyIdent + "}";
    router.get(base, true, HttpRouter::Handler(&SshKeys::list));
    router.post(base, true, HttpRouter::JsonHandler(&SshKeys::post));
    router.patch(one, true, HttpRouter::JsonHandler(&SshKeys::patch));
    router.del(one, true, HttpRouter::Handler(&SshKeys::del));
    for (const char* cmd : {"QV.ssh.key.list.status", "QV.ssh.key.get.status", "QV.ssh.key.add.status",
             "QV.ssh.key.edit.status", "QV.ssh.key.del.status"})
        qvcpRouter.addCmd(cmd, false, std::function<void(QvcpRequest&, json&)>(&SshKeys::handleQvcpResponse));
    return 4;
}

void SshKeys::list(HttpRequest& request)
{
    SshKeyTarget t = sshKeyTargetOf(request, UserInfo::CRUD_READ);
    parkKeyCommand(request, t, "QV.ssh.key.list");
}

void SshKeys::post(HttpRequest& request, json& body)
{
    SshKeyTarget t = sshKeyTargetOf(request, UserInfo::CRUD_CREATE);
    t.data["new"] = sshKeyEntryOf(t, body);
    parkKeyCommand(request, t, "QV.ssh.key.add");
}

void SshKeys::patch(HttpRequest& request, json& body)
{
    SshKeyTarget t = sshKeyTargetOf(request, UserInfo::CRUD_UPDATE);
    t.data["ident"] = request.uriVar("keyident");
    t.data["new"] = sshKeyEntryOf(t, body);
    parkKeyCommand(request, t, "QV.ssh.key.edit");
}

void SshKeys::del(HttpRequest& request)
{
    SshKeyTarget t = sshKeyTargetOf(request, UserInfo::CRUD_DELETE);
    t.data["ident"] = request.uriVar("keyident");
    parkKeyCommand(request, t, "QV.ssh.key.del");
}

void SshKeys::handleQvcpResponse(QvcpRequest& request, json& body)
{
    const std::string shownCmd = StringUtil::hexEscapeNonPrintable(request.getCmd().substr(0, 64));
    QvcpHttpStorage* parked = nullptr;
    try {
        if (!keyAnswerAwaitedFrom(request.getTaskId(), request))
            throw std::runtime_error("no task of this server");
        // Taking the task stops its time-out: from here this answer must end
        // the request, or nothing would.
        parked = dynamic_cast<QvcpHttpStorage*>(QvcpTask::getTask(request.getTaskId()));
    } catch (const std::exception&) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Task not found for qvcp answer: %s", shownCmd.c_str());
        return;
    }
    if (!parked)
        return;
    try {
        auto& response = parked->response;
        response.setStatus(Http::OK);
        const bool success = body.at("success").get<bool>();
        auto filled = [&](const char* key) {
            return body.contains(key) && !body[key].is_null() && !body[key].empty();
        };
        std::string text;
        if (success) {
            if (filled("data"))
                text = json{{"success", true}, {"data", body["data"]}}.dump(-1, ' ', false, json::error_handler_t::replace);
            else
                response.setStatus(Http::NO_CONTENT);
        } else if (filled("detail"))
            text = json{{"success", false}, {"detail", body["detail"]}}.dump(-1, ' ', false,
                json::error_handler_t::replace);
        if (body.contains("httpStatus")) {
            const json& status = body["httpStatus"];
            if (!status.is_number_integer() || status.get<int64_t>() < 200 || status.get<int64_t>() > 599)
                throw std::runtime_error("httpStatus not a status");
            response.setStatus(static_cast<Http::Status>(status.get<int>()));
        }
        if (!text.empty())
            response.add(text);
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Malformed qvcp answer %s: %s", shownCmd.c_str(), e.what());
        parked->abort(Qvcp::InternalError, "Error while handling request");
        return;
    }
    if (parked->request)
        parked->request->answer(parked->response);
    parked->complete();
}

} // namespace RestApi1
