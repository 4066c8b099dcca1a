// The file manager's routes, the checks they share, and the listing,
// download, permission and file-operation commands with their answers. The
// upload and the log files are in WebspaceFilesTransfer.cpp.

#include "server/Rest/WebspaceFiles.h"

#include "server/Agents/QvcpHttpStorage.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Rest/RestApi1.h"
#include "server/Rest/WebspaceFilesCommon.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/HttpError.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/LogThrottle.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>

namespace RestApi1 {

namespace FilesDetail {

namespace {

// Texts from a peer go into the log cut to this length.
constexpr size_t kLogTextMax = 256;

std::atomic<uint64_t> g_uploadMaxSize{Files::defaultUploadMaxSize};

const char* const kNotFound = "Object not found or not authorised for it";

// An agent can send answers for tasks that are not there as fast as it
// likes: one line a second about them, with the number left out since.
void logRefusedAnswer(const std::string& text)
{
    static LogThrottle throttle;
    unsigned long unlogged = 0;
    if (throttle.admit(unlogged))
        Log::logf(Log::ERR, 0, nullptr, 0, "%s (%lu more since the last line)", text.c_str(), unlogged);
}

} // namespace

std::string logText(const std::string& text)
{
    return StringUtil::hexEscapeNonPrintable(text.size() > kLogTextMax ? text.substr(0, kLogTextMax) : text);
}

void checkPath(const HttpRequest& request, const std::string& name)
{
    const std::string& value = request[name];
    if (value.size() > Files::maxPathLength || value.find('\0') != std::string::npos)
        throw Http::exception(Http::BAD_REQUEST, "Invalid value for '" + name + "'");
}

void requirePath(const HttpRequest& request, const std::string& name)
{
    if (!request.hasParam(name))
        throw Http::exception(Http::BAD_REQUEST, "Missing parameter '" + name + "'");
    checkPath(request, name);
}

Webspace::Webspace(HttpRequest& request, AuthSession& session)
    : name(request.uriVar("account")), language(session.getLanguage())
{
    _conn.emplace(DbPool::getConnection());
    _account = std::make_unique<Objects::Account>(*_conn, session, name, "");
    if (!session.hasObjectPermission(*_conn, Rights::HOSTING_WEBSPACE, Permissions::OBJ_HOSTINGCONTRACT,
                                     static_cast<uint32_t>(_account->getId()))) {
        // The route's pattern bounds the name to 32 characters of its own
        // alphabet.
        Log::log(Log::INFO, 0, nullptr, 0, "Not permitted to access files (" + name + ")");
        throw Http::exception(Http::NOT_FOUND, I18n::gettext(session.getLanguage(), kNotFound));
    }
    user = _account->getSystemUserLogin();
    basePath = _account->getPath();
    if (user.empty())
        throw Http::exception(Http::INTERNAL_SERVER_ERROR, "No username configured for this account");
    if (basePath.empty())
        throw Http::exception(Http::INTERNAL_SERVER_ERROR, "No path configured for this account");
    htdocsDir = _account->htdocsDir();
    htdocsPath = _account->htdocsPath();
    appDir = _account->appDir();
    appPath = _account->appPath();
    tmpPath = _account->tmpPath();
}

Webspace::~Webspace() = default;

std::shared_ptr<Objects::Server> Webspace::webServer()
{
    std::shared_ptr<Objects::Server> server;
    try {
        server = _account->getWebServer(*_conn);
    } catch (const basic_Object::NotFoundException&) {
        // The framework's 404 would drop the reason.
        throw Http::exception(Http::NOT_FOUND, "No web server configured for this account");
    }
    // Released before the request is parked: a parked request holds no
    // connection of the pool.
    _conn.reset();
    return server;
}

nlohmann::json Webspace::payload() const
{
    return nlohmann::json{{"username", user}, {"basePath", basePath}};
}

QvcpHttpStorage& park(HttpRequest& request, const Objects::Server& server)
{
    auto& task = QvcpTask::newTask<QvcpHttpStorage>(request, 30.0);
    task.data = nlohmann::json{{"server", server.getId()}};
    return task;
}

void sendOrDrop(const Webspace& space, Objects::Server& server, const QvcpPacket& packet, uint32_t taskId)
{
    try {
        Objects::AgentOutbox::send(server, packet);
    } catch (const basic_Object::NotAvailableException&) {
        QvcpTask::removeTask(taskId);
        // The framework answers that exception with a bare 503, which the
        // file manager would show as "unavailable" with no reason; the
        // reason is the one a person can act on, in the reader's language.
        throw Http::exception(Http::SERVICE_UNAVAILABLE,
                              I18n::gettext(space.language, "Server not connected"));
    } catch (...) {
        QvcpTask::removeTask(taskId);
        throw;
    }
}

QvcpHttpStorage* taskFor(QvcpRequest& packet, const nlohmann::json& answer, RandomCheck check)
{
    const uint32_t id = packet.getTaskId();
    uint64_t sender = 0;
    try {
        sender = Objects::Server::get(packet)->getId();
    } catch (const std::exception&) {
        // Not an agent's connection: nobody's task.
    }
    // Looked at in the registry first: fetching a task stops its time-out,
    // and an answer that is not to be acted on must leave it running.
    const char* refusal = nullptr;
    {
        std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
        auto it = QvcpTask::_tasksList.find(id);
        auto* task = it == QvcpTask::_tasksList.end() ? nullptr : dynamic_cast<QvcpHttpStorage*>(it->second.get());
        if (!task) {
            refusal = "Answer for no parked request";
        } else if (!task->data.is_object() || !task->data.contains("server") ||
                   task->data["server"] != nlohmann::json(sender) || sender == 0) {
            refusal = "Answer from another server than the task's";
        } else if (check == RandomCheck::IfPresent && answer.is_object() && answer.contains("random")) {
            const auto& random = answer["random"];
            if (!random.is_number_unsigned() || random.get<uint64_t>() != task->getRandom()) {
                refusal = "Random did not match for task -> doing nothing!";
            }
        }
    }
    if (refusal) {
        logRefusedAnswer(StringUtil::sprintf("%s (task %u, %s)", refusal, id, logText(packet.getCmd()).c_str()));
        return nullptr;
    }
    try {
        return dynamic_cast<QvcpHttpStorage*>(QvcpTask::getTask(id));
    } catch (const Qvcp::exception&) {
        // Ended (time-out, client gone) since the look.
        return nullptr;
    }
}

Http::Status failureStatus(const nlohmann::json& answer)
{
    if (answer.is_object() && answer.contains("httpStatus") && answer["httpStatus"].is_number_integer()) {
        const int64_t code = answer["httpStatus"].get<int64_t>();
        if (code >= 400 && code <= 599) {
            const auto status = static_cast<Http::Status>(code);
            if (Http::statusTexts.count(status))
                return status;
        }
    }
    return Http::INTERNAL_SERVER_ERROR;
}

std::string failureDetail(const nlohmann::json& answer)
{
    if (answer.is_object() && answer.contains("detail") && answer["detail"].is_string())
        return answer["detail"].get<std::string>();
    return "";
}

void answerError(QvcpHttpStorage& task, Http::Status status, const std::string& text)
{
    HttpRequest* request = task.request;
    if (request && !request->isDone() && !request->isAborted()) {
        try {
            HttpError error(*request, status, text, nlohmann::json());
            request->answer(error);
        } catch (const std::exception& e) {
            Log::log(Log::ERR, 0, nullptr, 0, std::string("Could not answer a parked request: ") + e.what());
        }
    }
    task.complete();
}

} // namespace FilesDetail

using namespace FilesDetail;

void Files::setUploadMaxSize(uint64_t bytes)
{
    g_uploadMaxSize = bytes;
}

uint64_t Files::uploadMaxSize()
{
    return g_uploadMaxSize;
}

unsigned Files::addRoutes(HttpRouter& router, QvcpRouter& qvcpRouter)
{
    const std::string base = apiPrefix() + "/webspace/{account:" + Pattern::account + "}";
    router.get(base + "/files", true, HttpRouter::Handler(&Files::get));
    router.get(base + "/files/download", true, HttpRouter::Handler(&Files::download));
    // The body is the agent's: the preflight parks the request before any
    // of it is read, and the transfer connection takes it from there.
    router.post(base + "/files/upload", true, HttpRouter::Handler(), HttpRouter::Handler(&Files::uploadPreflight));
    router.get(base + "/files/upload/status", true, HttpRouter::Handler(&Files::uploadStatus));
    router.get(base + "/log/stream", true, HttpRouter::Handler(&Files::streamlogfile));
    router.get(base + "/log/files", true, HttpRouter::Handler(&Files::listLogfiles));
    router.patch(base + "/files/perms", true, HttpRouter::Handler(&Files::changeFilePermissions));
    router.post(base + "/files/mkdir", true, HttpRouter::Handler(&Files::mkdir));
    router.del(base + "/files/rm", true, HttpRouter::Handler(&Files::rm));
    router.patch(base + "/files/mv", true, HttpRouter::Handler(&Files::mv));
    router.patch(base + "/files/cp", true, HttpRouter::Handler(&Files::cp));

    // On the loop thread: they only pass the agent's answer on.
    const std::pair<const char*, void (*)(QvcpRequest&, nlohmann::json&)> answers[] = {
        {"QV.files.get.status", &Files::qvcpResponseGet},
        {"QV.files.download.status", &Files::qvcpDownloadResponse},
        {"QV.files.stream.status", &Files::qvcpDownloadResponse},
        {"QV.files.upload.status", &Files::qvcpUploadResponse},
        {"QV.files.perm.change.status", &Files::qvcpFilePermResponse},
        {"QV.logfiles.list.status", &Files::qvcpListLogfilesResponse},
        {"QV.files.mkdir.status", &Files::qvcpFsOpResponse},
        {"QV.files.rm.status", &Files::qvcpFsOpResponse},
        {"QV.files.mv.status", &Files::qvcpFsOpResponse},
        {"QV.files.cp.status", &Files::qvcpFsOpResponse},
    };
    for (const auto& [cmd, handler] : answers)
        qvcpRouter.addCmd(cmd, false, std::function<void(QvcpRequest&, nlohmann::json&)>(handler));
    return 11;
}

void Files::get(HttpRequest& request)
{
    sendQvcpPacket(request, "get");
}

void Files::download(HttpRequest& request)
{
    sendQvcpPacket(request, "download");
}

void Files::sendQvcpPacket(HttpRequest& request, const std::string& cmd)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_WEBSPACE);
    requirePath(request, "path");
    const bool stream = cmd == "stream";
    if (stream && !request.hasParam("offset"))
        throw Http::exception(Http::BAD_REQUEST, "Missing parameter 'offset'");
    Webspace space(request, *session);
    std::shared_ptr<Objects::Server> server = space.webServer();

    const std::string& path = request["path"];
    nlohmann::json payload = space.payload();
    payload["path"] = path;
    const std::string show = request.getParam("show", "^(httpdirs|files|directories)?$");
    if (cmd == "get" && show == "httpdirs") {
        // The web directories alone, each as a base of its own: the agent
        // confines the path below to the chosen one.
        const std::string htdocs = "/" + space.htdocsDir;
        const std::string app = "/" + space.appDir;
        if (path == "/") {
            payload["only"] = nlohmann::json::array({space.htdocsDir, space.appDir});
        } else if (path.compare(0, htdocs.size(), htdocs) == 0) {
            payload["basePath"] = space.htdocsPath;
            payload["path"] = path.size() == htdocs.size() ? "/" : path.substr(htdocs.size());
        } else if (path.compare(0, app.size(), app) == 0) {
            payload["basePath"] = space.appPath;
            payload["path"] = path.size() == app.size() ? "/" : path.substr(app.size());
        } else {
            throw Http::exception(Http::NOT_FOUND, I18n::gettext(session->getLanguage(), "Object not found or not authorised for it"));
        }
        payload["show"] = "directories";
    } else if (cmd == "get" && !show.empty()) {
        payload["show"] = show;
    }
    if (stream) {
        // Leading blanks, then digits up to the first other character.
        const std::string& text = request["offset"];
        size_t pos = text.find_first_not_of(" \t");
        uint64_t offset = 0;
        size_t digits = 0;
        bool overflow = false;
        for (; pos != std::string::npos && pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
            const uint64_t digit = static_cast<uint64_t>(text[pos] - '0');
            overflow = overflow || offset > (UINT64_MAX - digit) / 10;
            offset = offset * 10 + digit;
        }
        // The agent reads it as a signed 64-bit number.
        if (digits == 0 || overflow || offset > static_cast<uint64_t>(INT64_MAX))
            throw Http::exception(Http::BAD_REQUEST, "Invalid value for 'offset'");
        payload["offset"] = offset;
    }

    QvcpHttpStorage& task = park(request, *server);
    const uint32_t taskId = task.getId();
    const bool transfer = cmd == "download" || stream;
    if (transfer)
        payload["random"] = task.getRandom();
    QvcpPacket packet("QV.files." + cmd, payload, 1);
    packet.setTaskId(taskId);
    task.response.setCompressed(true);
    task.response.contentType("application/json");
    if (transfer) {
        task.response.contentType("application/octet-stream");
        const size_t slash = path.rfind('/');
        std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
        if (!file.empty()) {
            // A file may be named with any byte but "/" and NUL: a line
            // break in it would end the header line and start one of the
            // file's choosing.
            for (char& c : file)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    c = '_';
            // A backslash escapes the next character of a quoted string:
            // a name ending in one would otherwise swallow the closing quote.
            std::string quoted;
            for (char c : file) {
                if (c == '"' || c == '\\')
                    quoted += '\\';
                quoted += c;
            }
            task.response.addHeader("Content-Disposition", "attachment; filename=\"" + quoted + "\"");
        }
    }
    sendOrDrop(space, *server, packet, taskId);
}

void Files::fsOp(HttpRequest& request, AuthSession& session, const std::string& op, nlohmann::json payload)
{
    Webspace space(request, session);
    std::shared_ptr<Objects::Server> server = space.webServer();
    payload["username"] = space.user;
    payload["basePath"] = space.basePath;
    QvcpPacket packet("QV.files." + op, payload, 1);
    QvcpHttpStorage& task = park(request, *server);
    const uint32_t taskId = task.getId();
    packet.setTaskId(taskId);
    sendOrDrop(space, *server, packet, taskId);
}

// The caller and its right come first: a request without them learns
// nothing of what else it got wrong. The parameters follow, before the
// database or the agent is asked.
void Files::mkdir(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::HOSTING_WEBSPACE);
    requirePath(request, "path");
    fsOp(request, *session, "mkdir", nlohmann::json{{"path", request["path"]}});
}

void Files::rm(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_DELETE, Rights::HOSTING_WEBSPACE);
    requirePath(request, "path");
    nlohmann::json payload{{"path", request["path"]}};
    if (request["recursive"] == "true")
        payload["recursive"] = true;
    fsOp(request, *session, "rm", std::move(payload));
}

void Files::mv(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::HOSTING_WEBSPACE);
    requirePath(request, "from");
    requirePath(request, "to");
    fsOp(request, *session, "mv", nlohmann::json{{"from", request["from"]}, {"to", request["to"]}});
}

void Files::cp(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::HOSTING_WEBSPACE);
    requirePath(request, "from");
    requirePath(request, "to");
    nlohmann::json payload{{"from", request["from"]}, {"to", request["to"]}};
    if (request["recursive"] == "true")
        payload["recursive"] = true;
    fsOp(request, *session, "cp", std::move(payload));
}

void Files::changeFilePermissions(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::HOSTING_WEBSPACE);
    requirePath(request, "path");
    Webspace space(request, *session);
    if (request.getData().empty())
        throw Http::exception(Http::BAD_REQUEST, "Missing permission payload json");
    nlohmann::json change;
    try {
        change = request.getDataJson();
    } catch (const std::exception&) {
        change = nullptr;
    }
    // The agent reads the mode as octal digits of the nine permission bits
    // and the three above them; nothing else reaches it.
    const auto octal = [](const nlohmann::json& mode) {
        if (!mode.is_string())
            return false;
        const std::string& text = mode.get_ref<const std::string&>();
        return !text.empty() && text.size() <= 4 &&
               text.find_first_not_of("01234567") == std::string::npos;
    };
    if (!change.is_object() || !change.contains("mode") || !octal(change["mode"]))
        throw Http::exception(Http::BAD_REQUEST, "Malformed permission payload json");
    std::shared_ptr<Objects::Server> server = space.webServer();
    nlohmann::json payload = space.payload();
    payload["path"] = request["path"];
    payload["change"] = std::move(change);
    QvcpPacket packet("QV.files.perm.change", payload, 1);
    QvcpHttpStorage& task = park(request, *server);
    const uint32_t taskId = task.getId();
    packet.setTaskId(taskId);
    sendOrDrop(space, *server, packet, taskId);
}

void Files::qvcpResponseGet(QvcpRequest& packet, nlohmann::json& answer)
{
    const uint32_t id = packet.getTaskId();
    // Ends the task with a 500 when it is still there; once chunks have
    // gone out, the end of the chunked body is all that can be said.
    auto fail = [id](const char* text) {
        if (!QvcpTask::hasTask(id))
            return;
        try {
            if (auto* task = dynamic_cast<QvcpHttpStorage*>(QvcpTask::getTask(id))) {
                if (task->started)
                    task->complete();
                else
                    answerError(*task, Http::INTERNAL_SERVER_ERROR, text);
            }
        } catch (const Qvcp::exception&) {
        }
    };
    try {
        QvcpHttpStorage* task = taskFor(packet, answer, RandomCheck::None);
        if (!task)
            return;
        const bool success = answer.at("success").get<bool>();
        if (!success) {
            Log::log(Log::ERR, 0, nullptr, 0, "received error packet from client while downloading");
            if (!task->started) {
                // The agent's status and text as the other routes take them:
                // its generic error carries no status, and a refusal may
                // carry no text.
                answerError(*task, failureStatus(answer), failureDetail(answer));
            } else {
                // The chunks sent so far are all the client gets.
                task->complete();
            }
            return;
        }
        const bool final = packet.getFinal();
        if (!final && !task->started) {
            task->response.setChunked();
            task->started = true;
        }
        HttpRequest* request = task->request;
        if (answer.contains("data") && answer["data"].is_string()) {
            task->response.add(answer["data"].get<std::string>());
        } else {
            const bool nice = request && (*request)["nice"] == "1";
            task->response.add(answer.dump(nice ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::strict));
        }
        if (request)
            request->answer(task->response);
        if (final && task->started && request)
            request->answer(task->response);
        if (!final) {
            // Fetching the task stopped its time-out: the next packet is
            // waited for no longer than the first one was.
            task->enableTimeout(QvcpHttpStorage::timeout());
            return;
        }
        task->complete();
    } catch (const nlohmann::json::exception& e) {
        Log::log(Log::ERR, 0, nullptr, 0, "Json parsing error: " + logText(e.what()));
        fail("Error while parsing JSON response - see log for details.");
    } catch (const std::exception& e) {
        Log::log(Log::ERR, 0, nullptr, 0, logText(e.what()));
        fail("Internal error occurred - see log for details.");
    }
}

void Files::qvcpDownloadResponse(QvcpRequest& packet, nlohmann::json& answer)
{
    // A download's data, and with it its end, comes on its transfer
    // connection; the answer only reports failures.
    if (answer.is_object() && answer.contains("success") && answer["success"].is_boolean() &&
        answer["success"].get<bool>()) {
        Log::log(Log::ERR, 0, nullptr, 0, "Received a unexpected OK message for file download!");
        return;
    }
    QvcpHttpStorage* task = taskFor(packet, answer, RandomCheck::IfPresent);
    if (!task)
        return;
    // The agent's detail may name paths outside what the client sees; it
    // goes to the log only.
    Log::log(Log::INFO, 0, nullptr, 0, "File download failed: " + logText(failureDetail(answer)));
    answerError(*task, failureStatus(answer), "");
}

void Files::qvcpFilePermResponse(QvcpRequest& packet, nlohmann::json& answer)
{
    QvcpHttpStorage* task = taskFor(packet, answer, RandomCheck::None);
    if (!task)
        return;
    if (answer.is_object() && answer.contains("success") && answer["success"].is_boolean() &&
        answer["success"].get<bool>()) {
        if (task->request && !task->request->isDone()) {
            HttpResponse done(*task->request);
            done.setStatus(Http::NO_CONTENT);
            task->request->answer(done);
        }
        task->complete();
        return;
    }
    answerError(*task, failureStatus(answer), failureDetail(answer));
}

void Files::qvcpFsOpResponse(QvcpRequest& packet, nlohmann::json& answer)
{
    qvcpFilePermResponse(packet, answer);
}

} // namespace RestApi1
