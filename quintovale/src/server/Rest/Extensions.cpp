#include "server/Rest/Extensions.h"

#include "server/Agents/QvcpHttpStorage.h"
#include "server/Objects/Extensions/Extension.h"
#include "server/Objects/Extensions/ExtensionRun.h"
#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/RegEx.h"

#include <nlohmann/json.hpp>

namespace RestApi1 {

namespace {

const char* const kExtensionName = "^[a-zA-Z0-9\\.\\-_]{1,200}$";

// The parked request of a program run, or null when its time limit came
// first (it was answered 408 then) or its client went away: the result is
// dropped.
QvcpHttpStorage* parkedRequest(unsigned taskId)
{
    try {
        return dynamic_cast<QvcpHttpStorage*>(QvcpTask::getTask(taskId));
    } catch (const std::exception&) {
        Log::logf(Log::INFO, 0, nullptr, 0, "Extension answer for a request that is gone (task %u)", taskId);
        return nullptr;
    }
}

void answerParked(QvcpHttpStorage& parked, Http::Status status, const nlohmann::json* body,
                  const std::string& location = std::string())
{
    parked.response.setStatus(status);
    if (body) {
        parked.response.contentType("application/json");
        parked.response.add(body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    if (!location.empty())
        parked.response.addHeader("Location", location);
    if (parked.request)
        parked.request->answer(parked.response);
    parked.complete();
}

std::string encryptedDocument(const nlohmann::json& document)
{
    return Crypt::encrypt(document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The database's side of an accepted change, after the program said yes:
// a failure there is the panel's, logged and answered as such, and the
// parked request is ended either way. True when written.
template <class Write>
bool written(QvcpHttpStorage& parked, const char* what, Write&& write)
{
    try {
        write();
        return true;
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Extension configuration not %s: %s", what, e.what());
        parked.abort(Qvcp::InternalError, "Error while handling request");
        return false;
    }
}

void keepStorage(nlohmann::json& document, const nlohmann::json& result)
{
    if (result.is_object() && result.contains("storage"))
        document["storage"] = result["storage"];
}

// Parks the request and starts the program; a start that fails (no such
// program, no pipes) takes the parking back and leaves to the caller.
template <class Start>
void parkAndStart(HttpRequest& request, Start start)
{
    const unsigned taskId = QvcpTask::newTask<QvcpHttpStorage>(request, 30.0).getId();
    try {
        start(taskId);
    } catch (...) {
        QvcpTask::removeTask(taskId);
        throw;
    }
    request.handOver();
}

void refuseWithoutRunner(const EventLoop* loop, const QvServerJobQueue* queue)
{
    if (!loop || !queue)
        throw Http::exception(Http::SERVICE_UNAVAILABLE, "Extension programs are not run here");
}

} // namespace

unsigned Extensions::addRoutes(EventLoop* loop, QvServerJobQueue* queue, HttpRouter& router)
{
    const std::string base = apiPrefix() + "/panel/extensions";
    const std::string one = base + "/{name:" + kExtensionName + "}";
    const std::string config = one + "/{cfg:" + kExtensionName + "}";
    router.get(base, true, HttpRouter::Handler(&Extensions::list));
    router.get(one, true, HttpRouter::Handler(&Extensions::get));
    router.post(one, true, HttpRouter::JsonHandler([loop, queue](HttpRequest& r, nlohmann::json& body) {
        addConfig(loop, queue, r, body);
    }));
    router.get(config, true, HttpRouter::Handler(&Extensions::getConfig));
    router.patch(config, true, HttpRouter::JsonHandler([loop, queue](HttpRequest& r, nlohmann::json& body) {
        updateConfig(loop, queue, r, body);
    }));
    router.del(config, true, HttpRouter::Handler([loop, queue](HttpRequest& r) {
        deleteConfig(loop, queue, r);
    }));
    return 6;
}

void Extensions::list(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::PANEL_ADMIN);
    const std::string type = request.getParam("type", "^(sitebuilder)?$");
    DB::Connection conn = DbPool::getConnection();
    nlohmann::json data = nlohmann::json::array();
    for (const Objects::Extension& e : Objects::Extension::getList(conn, *session, type))
        data.push_back(nlohmann::json(e));
    answerData(request, std::move(data));
}

void Extensions::get(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::PANEL_ADMIN);
    DB::Connection conn = DbPool::getConnection();
    const Objects::Extension extension(conn, request.uriVar("name"), *session);
    answerData(request, nlohmann::json(extension));
}

void Extensions::getConfig(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::PANEL_ADMIN);
    DB::Connection conn = DbPool::getConnection();
    const Objects::Extension extension(conn, request.uriVar("name"), *session);
    answerData(request, extension.maskedGlobal(extension.getConfigUser(conn, request.uriVar("cfg"))));
}

bool Extensions::executionSuccessful(QvcpHttpStorage& parked, const std::string& language, bool ok,
                                     const nlohmann::json& result)
{
    using Objects::ExtensionProcess;
    if (ok) {
        const auto success = result.is_object() ? result.find("success") : result.end();
        if (result.is_object() && success != result.end() && success->is_boolean()) {
            if (*success == true)
                return true;
            const auto detail = result.find("detail");
            if (detail != result.end() && detail->is_string()) {
                Log::logf(Log::ERR, 0, nullptr, 0, "Error while executing extension: %s",
                          ExtensionProcess::logText(detail->get<std::string>()).c_str());
                if (const auto body = result.find("body"); body != result.end())
                    Log::logf(Log::DEBUG, 0, nullptr, 0, "%s",
                              ExtensionProcess::logText(body->is_string() ? body->get<std::string>()
                                                                          : body->dump(-1, ' ', false,
                                                                                       nlohmann::json::error_handler_t::replace))
                                  .c_str());
                const nlohmann::json answer = {{"success", false}, {"detail", *detail}};
                answerParked(parked, Http::OK, &answer);
                return false;
            }
        }
        // An answer outside the protocol: nothing is stored.
        Log::logf(Log::ERR, 0, nullptr, 0, "Extension answer without a boolean \"success\" (or its \"detail\"): %s",
                  ExtensionProcess::logText(result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)).c_str());
    } else {
        Log::logf(Log::ERR, 0, nullptr, 0, "%s", ExtensionProcess::logText(result.value("detail", "")).c_str());
        for (const char* stream : {"stdout", "stderr"}) {
            const auto text = result.find(stream);
            if (text != result.end() && text->is_string())
                Log::logf(Log::DEBUG, 0, nullptr, 0, "%s: %s", stream == std::string("stdout") ? "STDOUT" : "STDERR",
                          ExtensionProcess::logText(text->get<std::string>()).c_str());
        }
    }
    const nlohmann::json answer = {
        {"success", false}, {"detail", I18n::gettext(language, "Failed to execute extension. See log for details.")}};
    answerParked(parked, Http::OK, &answer);
    return false;
}

void Extensions::addConfig(EventLoop* loop, QvServerJobQueue* queue, HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::PANEL_ADMIN);
    if (!body.is_object() || !body.contains("name") || !body.contains("config"))
        throw basic_Object::InputException("Malformed json received");
    if (!body["name"].is_string() || !RegEx(kExtensionName).match(body["name"].get<std::string>()))
        throw basic_Object::InputException("name invalid input");
    const std::string configName = body["name"].get<std::string>();
    const std::string language = session->getLanguage();
    DB::Connection conn = DbPool::getConnection();
    Objects::Extension extension(conn, request.uriVar("name"), *session);
    if (!extension.isMultiCfg() && extension.configCount() > 0)
        throw basic_Object::ObjectExistsException(
            I18n::gettext(language, "Configuration already exists for this extension!"));
    if (extension.configExists(conn, configName))
        throw basic_Object::ObjectExistsException(
            I18n::gettext(language, "Configuration with this name already exists for this extension!"));
    extension.validateGlobalConfig(conn, body["config"], *session, false);
    nlohmann::json document = {{"global", body["config"]}};
    const uint64_t extensionId = extension.getId();
    const std::string extensionName = extension.getName();
    // Checked once the request is known good, so that a bad one is told
    // what is wrong with it wherever it comes.
    refuseWithoutRunner(loop, queue);
    parkAndStart(request, [&](unsigned taskId) {
        Objects::Extension::addGlobalConfig(
            *queue, *loop, conn, extensionName, document,
            [taskId, extensionId, extensionName, configName, language, document](DB::Connection& db, bool ok,
                                                                                 const nlohmann::json& result) mutable {
                QvcpHttpStorage* parked = parkedRequest(taskId);
                if (!parked || !executionSuccessful(*parked, language, ok, result))
                    return;
                keepStorage(document, result);
                const std::string stored = encryptedDocument(document);
                if (!written(*parked, "stored", [&] {
                        auto s = db.prepare(
                            "INSERT INTO EXTENSIONCONFIGS (EC_EXTENSIONID, EC_NAME, EC_CONFIG) VALUES (:1, :2, :3)");
                        s->bindUInt64(&extensionId);
                        s->bindString(configName.c_str());
                        s->bindString(stored.c_str());
                        s->execute();
                    }))
                    return;
                const nlohmann::json answer = {{"success", true}};
                answerParked(*parked, Http::CREATED, &answer,
                             apiPrefix() + "/panel/extensions/" + extensionName + "/" + configName);
            },
            language);
    });
}

void Extensions::updateConfig(EventLoop* loop, QvServerJobQueue* queue, HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::PANEL_ADMIN);
    const std::string language = session->getLanguage();
    const std::string configName = request.uriVar("cfg");
    DB::Connection conn = DbPool::getConnection();
    Objects::Extension extension(conn, request.uriVar("name"), *session);
    nlohmann::json document = extension.getConfig(conn, configName);
    if (!document.is_object() || !document["global"].is_object())
        document["global"] = nlohmann::json::object();
    const nlohmann::json values = extension.keepPasswords(body, document["global"]);
    extension.validateGlobalConfig(conn, values, *session, true);
    for (const auto& [key, value] : values.items())
        document["global"][key] = value;
    const uint64_t extensionId = extension.getId();
    const std::string extensionName = extension.getName();
    // Checked once the request is known good, so that a bad one is told
    // what is wrong with it wherever it comes.
    refuseWithoutRunner(loop, queue);
    parkAndStart(request, [&](unsigned taskId) {
        Objects::Extension::updateGlobalConfig(
            *queue, *loop, conn, extensionName, document,
            [taskId, extensionId, configName, language, document](DB::Connection& db, bool ok,
                                                                  const nlohmann::json& result) mutable {
                QvcpHttpStorage* parked = parkedRequest(taskId);
                if (!parked || !executionSuccessful(*parked, language, ok, result))
                    return;
                keepStorage(document, result);
                const std::string stored = encryptedDocument(document);
                if (!written(*parked, "stored", [&] {
                        auto s =
                            db.prepare("UPDATE EXTENSIONCONFIGS SET EC_CONFIG=:1 WHERE EC_NAME=:2 AND EC_EXTENSIONID=:3");
                        s->bindString(stored.c_str());
                        s->bindString(configName.c_str());
                        s->bindUInt64(&extensionId);
                        s->execute();
                    }))
                    return;
                answerParked(*parked, Http::NO_CONTENT, nullptr);
            },
            language);
    });
}

void Extensions::deleteConfig(EventLoop* loop, QvServerJobQueue* queue, HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_DELETE, Rights::PANEL_ADMIN);
    const std::string language = session->getLanguage();
    const std::string configName = request.uriVar("cfg");
    DB::Connection conn = DbPool::getConnection();
    Objects::Extension extension(conn, request.uriVar("name"), *session);
    const nlohmann::json document = extension.getConfig(conn, configName);
    const uint64_t extensionId = extension.getId();
    const std::string extensionName = extension.getName();
    // Checked once the request is known good, so that a bad one is told
    // what is wrong with it wherever it comes.
    refuseWithoutRunner(loop, queue);
    parkAndStart(request, [&](unsigned taskId) {
        Objects::Extension::deleteGlobalConfig(
            *queue, *loop, conn, extensionName, document,
            [taskId, extensionId, configName, language](DB::Connection& db, bool ok, const nlohmann::json& result) {
                QvcpHttpStorage* parked = parkedRequest(taskId);
                if (!parked || !executionSuccessful(*parked, language, ok, result))
                    return;
                if (!written(*parked, "deleted", [&] {
                        auto s = db.prepare("DELETE FROM EXTENSIONCONFIGS WHERE EC_NAME=:1 AND EC_EXTENSIONID=:2");
                        s->bindString(configName.c_str());
                        s->bindUInt64(&extensionId);
                        s->execute();
                    }))
                    return;
                answerParked(*parked, Http::NO_CONTENT, nullptr);
            },
            language);
    });
}

} // namespace RestApi1
