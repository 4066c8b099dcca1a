#include "server/Rest/WebApps.h"

#include "server/Agents/QvcpHttpStorage.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Web/WebApp.h"
#include "server/Objects/Web/WebAppInstallation.h"
#include "server/Objects/Web/WebServerDocument.h"
#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <mutex>

namespace RestApi1 {

namespace appsrest {

using nlohmann::json;

const char* const kInstallationName = "(?is)^[a-z][\\w\\-]{1,11}$";

json entryView(const AuthSession& session, const Objects::WebApp& app)
{
    json j = app;
    j["id"] = session.encryptId(static_cast<uint32_t>(app.getId()));
    return j;
}

json installationView(const AuthSession& session, const Objects::WebAppInstallation& inst)
{
    json j = inst;
    j["appId"] = session.encryptId(static_cast<uint32_t>(inst.getAppId()));
    return j;
}

// The contract of the path is within the caller's reach; the right must
// hold on the contract itself too.
void requireAppsRight(DB::Connection& conn, const AuthSession& session, const Objects::Account& account)
{
    if (!session.hasObjectPermission(conn, Rights::HOSTING_APPS, Permissions::OBJ_HOSTINGCONTRACT,
                                     static_cast<uint32_t>(account.getId())))
        throw Http::exception(Http::NOT_FOUND,
                              I18n::gettext(session.getLanguage(), "Object not found or not authorised for it"));
}

// Whether the parked task of that id waits for the server whose agent
// sent the answer; read under the registry's lock without taking the
// task, which would stop its time-out.
bool awaitedFrom(unsigned taskId, const QvcpRequest& request)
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

void answerJson(QvcpHttpStorage& parked, Http::Status status, const json& body)
{
    parked.response.setStatus(status);
    parked.response.contentType("application/json");
    parked.response.add(body.dump(-1, ' ', false, json::error_handler_t::replace));
}

} // namespace appsrest
using namespace appsrest;

unsigned WebApps::addRoutes(HttpRouter& router, QvcpRouter& qvcpRouter)
{
    const std::string base = apiPrefix() + "/apps";
    const std::string one = base + "/{id:" + Pattern::id + "}";
    const std::string install = one + "/install/{account:" + Pattern::account + "}";
    router.get(base, true, HttpRouter::Handler(&WebApps::listCatalog));
    router.get(one, true, HttpRouter::Handler(&WebApps::getDetails));
    router.get(install, true, HttpRouter::Handler(&WebApps::getVars));
    router.post(install, true, HttpRouter::JsonHandler(&WebApps::install));
    qvcpRouter.addCmd("wai.getvars.response", true,
                      std::function<void(QvcpRequest&, json&)>(&WebApps::handleGetVarsResponse));
    return 4;
}

void WebApps::listCatalog(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_APPS);
    DB::Connection conn = DbPool::getConnection();
    json data = json::array();
    for (const Objects::WebApp& app : Objects::WebApp::getList(conn, *session))
        data.push_back(entryView(*session, app));
    answerData(request, std::move(data));
}

void WebApps::getDetails(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_APPS);
    DB::Connection conn = DbPool::getConnection();
    const Objects::WebApp app(conn, session->decryptId(request.uriVar("id")), session->getLanguage());
    answerData(request, entryView(*session, app));
}

void WebApps::getVars(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_APPS);
    const std::string& lang = session->getLanguage();
    std::shared_ptr<Objects::Server> server;
    json data;
    {
        DB::Connection conn = DbPool::getConnection();
        const Objects::Account account(conn, *session, request.uriVar("account"), "");
        requireAppsRight(conn, *session, account);
        const Objects::WebApp app(conn, session->decryptId(request.uriVar("id")), lang);
        server = account.getWebServer(conn);
        data = {{"repo", Objects::WebApp::repoDirectory(app.getSourceUrl())},
                {"name", app.getInstallerName()},
                {"sha1", app.getInstallerSha1()},
                {"lang", lang},
                {"user", account.getSystemUserLogin()}};
    }
    Objects::AgentOutbox::require(*server, lang);
    auto& task = QvcpTask::newTask<QvcpHttpStorage>(request, 30.0);
    const unsigned taskId = task.getId();
    // The answer may fill the cache only for the installer asked for: an
    // agent's own name could replace another installer's definitions.
    task.data = {{"server", server->getId()}, {"name", data["name"]}};
    data["reqid"] = taskId;
    QvcpPacket packet("wai.getvars.request", data, 1);
    packet.setTaskId(taskId);
    try {
        Objects::AgentOutbox::send(*server, packet);
    } catch (...) {
        QvcpTask::removeTask(taskId);
        throw;
    }
}

void WebApps::handleGetVarsResponse(QvcpRequest& request, json& data)
{
    QvcpHttpStorage* parked = nullptr;
    try {
        if (!awaitedFrom(request.getTaskId(), request))
            throw std::runtime_error("no task of this server");
        parked = dynamic_cast<QvcpHttpStorage*>(QvcpTask::getTask(request.getTaskId()));
    } catch (const std::exception&) {
        Log::log(Log::ERR, 0, nullptr, 0, "Task not found for qvcp answer: wai.getvars.response");
        return;
    }
    if (!parked)
        return;
    try {
        const bool delivered = data.is_object() && data.contains("status") && data.contains("data") &&
                               data["status"].is_boolean() && data["status"].get<bool>() &&
                               data["data"].is_object() && data["data"].contains("vars") &&
                               data["data"].contains("name") && data["data"]["name"] == parked->data["name"];
        if (delivered) {
            std::lock_guard<std::mutex> lock(Objects::WebAppInstallation::getvarsResultMtx);
            Objects::WebAppInstallation::getvarsResult[data["data"]["name"].get<std::string>()] =
                data["data"]["vars"];
            answerJson(*parked, Http::OK, json{{"success", true}, {"data", data["data"]["vars"]}});
        } else {
            const std::string detail = data.at("detail").get<std::string>();
            Log::logf(Log::ERR, 0, nullptr, 0, "Appinstaller getvars failed: %s",
                      StringUtil::hexEscapeNonPrintable(detail.substr(0, 300)).c_str());
            answerJson(*parked, Http::INTERNAL_SERVER_ERROR,
                       json{{"status", false}, {"detail", "failed to load vars from backend"}});
        }
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Malformed qvcp answer wai.getvars.response: %s",
                  StringUtil::hexEscapeNonPrintable(std::string(e.what()).substr(0, 200)).c_str());
        parked->abort(Qvcp::BadRequest, "Error while handling request");
        return;
    }
    if (parked->request)
        parked->request->answer(parked->response);
    parked->complete();
}

void WebApps::install(HttpRequest& request, json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_APPS);
    const std::string& lang = session->getLanguage();
    DB::Connection conn = DbPool::getConnection();
    const Objects::Account account(conn, *session, request.uriVar("account"), "");
    requireAppsRight(conn, *session, account);
    const Objects::WebApp app(conn, session->decryptId(request.uriVar("id")), lang);
    DB::Transaction tx(conn);
    Objects::WebAppInstallation inst(account, app, body, lang);
    if (body.is_object() && body.contains("vars"))
        inst.setVars(conn, body["vars"]);
    inst.save(conn, *session);
    tx.commit();
    HttpResponse response(request);
    response.setStatus(Http::NO_CONTENT);
    response.addHeader("Location", apiPrefix() + "/accounts/" + account.getName() + "/apps/" + inst.getName());
    request.answer(response);
    // The answer does not wait for the agent: an agent away now gets the
    // first step when the installation is pushed again.
    try {
        Objects::WebAppInstallation::checkPendingOperations(conn, static_cast<unsigned long>(inst.getId()));
    } catch (const std::exception& e) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "Application installation %lu waits: %s",
                  static_cast<unsigned long>(inst.getId()), e.what());
    }
    try {
        Objects::WebServerDocument::send(account.getServerId(), conn, account.getId(), 0);
    } catch (const std::exception& e) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "Web server configuration of %s waits: %s", account.getName().c_str(),
                  e.what());
    }
}

unsigned AccountApps::addRoutes(HttpRouter& router)
{
    const std::string base = apiPrefix() + "/accounts/{account:" + Pattern::account + "}/apps";
    const std::string one = base + "/{name:" + kInstallationName + "}";
    router.get(base, true, HttpRouter::Handler(&AccountApps::webAppInstallationList));
    router.get(one, true, HttpRouter::Handler(&AccountApps::webAppInstallationDetails));
    router.del(one, true, HttpRouter::Handler(&AccountApps::webAppInstallationDelete));
    return 3;
}

void AccountApps::webAppInstallationList(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_APPS);
    DB::Connection conn = DbPool::getConnection();
    const Objects::Account account(conn, *session, request.uriVar("account"), "");
    json data = json::array();
    for (const auto& inst : Objects::WebAppInstallation::getList(conn, *session, account))
        data.push_back(installationView(*session, inst));
    answerData(request, std::move(data));
}

void AccountApps::webAppInstallationDetails(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_APPS);
    DB::Connection conn = DbPool::getConnection();
    const Objects::Account account(conn, *session, request.uriVar("account"), "");
    const Objects::WebAppInstallation inst(conn, request.uriVar("name"), *session);
    // The name is looked up among every contract the caller sees; the one
    // of the path must be its own.
    if (inst.getContractId() != account.getId())
        throw Http::exception(Http::NOT_FOUND,
                              I18n::gettext(session->getLanguage(), "Object not found or not authorised for it"));
    answerData(request, installationView(*session, inst));
}

void AccountApps::webAppInstallationDelete(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_DELETE, Rights::HOSTING_APPS);
    DB::Connection conn = DbPool::getConnection();
    const Objects::Account account(conn, *session, request.uriVar("account"), "");
    uint64_t id = 0;
    {
        DB::Transaction tx(conn);
        Objects::WebAppInstallation inst(conn, request.uriVar("name"), *session);
        if (inst.getContractId() != account.getId())
            throw Http::exception(Http::NOT_FOUND, I18n::gettext(session->getLanguage(),
                                                                 "Object not found or not authorised for it"));
        inst.remove(conn, *session);
        tx.commit();
        id = inst.getId();
    }
    answerNoContent(request);
    try {
        Objects::WebAppInstallation::checkPendingOperations(conn, static_cast<unsigned long>(id));
    } catch (const std::exception& e) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "Removal of application installation %lu waits: %s",
                  static_cast<unsigned long>(id), e.what());
    }
}

} // namespace RestApi1
