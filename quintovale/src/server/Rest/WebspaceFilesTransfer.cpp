// The file manager's upload (a POST whose body the agent receives over its
// transfer connection), the session's list of running uploads, and the web
// space's log files (their list, and one followed from an offset).

#include "server/Rest/WebspaceFiles.h"

#include "server/Agents/HttpUploadStorage.h"
#include "server/Agents/QvcpHttpStorage.h"
#include "server/Objects/Servers/Server.h"
#include "server/Rest/WebspaceFilesCommon.h"
#include "server/Session/AuthSession.h"
#include "server/Session/WebSession.h"

#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace RestApi1 {

using namespace FilesDetail;

namespace FilesDetail {

namespace {

const char* const kKeyPattern = "(?s)^(?=.{1,25}$)[[:print:]]*$";

// Content-Length as the upload's size: decimal digits only, and within the
// panel's bound.
uint64_t uploadSize(const std::string& text, const std::string& language)
{
    const bool digits = !text.empty() && text.size() <= 19 && text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits)
        throw Http::exception(Http::BAD_REQUEST, "Request malformed. Content-Length header missing");
    const uint64_t size = std::stoull(text);
    if (size > Files::uploadMaxSize())
        throw Http::exception(Http::BAD_REQUEST,
                              StringUtil::sprintf(I18n::gettext(language, "Upload larger than %llu bytes"),
                                                  static_cast<unsigned long long>(Files::uploadMaxSize())));
    return size;
}

bool succeeded(const nlohmann::json& answer)
{
    return answer.is_object() && answer.contains("success") && answer["success"].is_boolean() &&
           answer["success"].get<bool>();
}

} // namespace

} // namespace FilesDetail

void Files::uploadPreflight(HttpRequest& request)
{
    // The body is never read on this request's connection: whatever the
    // answer, the connection ends with it unless the agent takes the body.
    // The caller first: a request without the right learns nothing of its
    // other faults.
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::HOSTING_WEBSPACE);
    const std::string& length = request.getHeader("content-length");
    if (length.empty())
        throw Http::exception(Http::BAD_REQUEST, "Request malformed. Content-Length header missing");
    const std::string& language = session->getLanguage();
    if (!request.hasParam("path"))
        throw Http::exception(Http::BAD_REQUEST,
                              StringUtil::sprintf(I18n::gettext(language, "Missing parameter '%s'"), "path"));
    checkPath(request, "path");
    const uint64_t size = uploadSize(length, language);
    // Checked before anything is registered: a refused key leaves no task.
    std::string key;
    if (request.hasParam("key"))
        key = request.getParam("key", kKeyPattern);
    Webspace space(request, *session);
    const std::string path = request["path"];

    // Only a browser's session outlives its request: an API key's session is
    // made for each request, and a table kept under its number would stay
    // in the panel's memory for good.
    std::shared_ptr<HttpUploadStorage> uploads;
    if (dynamic_cast<const WebSession*>(session))
        uploads = HttpUploadStorage::ensure(request);
    if (uploads && uploads->uploadExists(path)) {
        request.closeAfterAnswer();
        throw Http::exception(Http::CONFLICT, I18n::gettext(language, "upload to given path already exists"));
    }
    std::shared_ptr<Objects::Server> server = space.webServer();

    nlohmann::json payload = space.payload();
    payload["path"] = path;
    payload["tmpPath"] = space.tmpPath;
    payload["size"] = static_cast<int64_t>(size);
    QvcpHttpStorage& task = park(request, *server);
    const uint32_t taskId = task.getId();
    payload["random"] = task.getRandom();
    QvcpPacket packet("QV.files.upload", payload, 1);
    packet.setTaskId(taskId);
    task.response.contentType("application/json");
    task.mode = QvcpHttpStorage::Upload;
    task.data["path"] = path;
    if (!key.empty())
        task.data["key"] = key;
    if (uploads) {
        uploads->cleanup(false);
        Log::log(Log::INFO, 0, nullptr, 0, "Storing Update progress in session storage");
        uploads->addUpload(taskId, path, size, key);
    }
    sendOrDrop(space, *server, packet, taskId);
}

void Files::uploadStatus(HttpRequest& request)
{
    AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::HOSTING_WEBSPACE);
    nlohmann::json data = nlohmann::json::array();
    if (std::shared_ptr<HttpUploadStorage> uploads = HttpUploadStorage::of(request)) {
        uploads->lock();
        try {
            for (const auto& [id, upload] : uploads->getUploads()) {
                if (upload.status == HttpUploadStorage::Requested)
                    continue;
                nlohmann::json entry = HttpUploadStorage::toJson(upload);
                if (!entry.contains("key"))
                    entry["key"] = "";
                data.push_back(std::move(entry));
            }
        } catch (...) {
            uploads->unlock();
            throw;
        }
        uploads->unlock();
    }
    request.answer(HttpResponseJson(request, nlohmann::json{{"success", true}, {"data", data}}, Http::OK));
}

void Files::qvcpUploadResponse(QvcpRequest& packet, nlohmann::json& answer)
{
    // The random is looked at first: an answer that does not carry the
    // task's is nobody's, whatever it says.
    QvcpHttpStorage* task = taskFor(packet, answer, RandomCheck::IfPresent);
    if (!task)
        return;
    if (succeeded(answer)) {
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

void Files::streamlogfile(HttpRequest& request)
{
    sendQvcpPacket(request, "stream");
}

void Files::listLogfiles(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_WEBSPACE);
    Webspace space(request, *session);
    std::shared_ptr<Objects::Server> server = space.webServer();
    QvcpPacket packet("QV.logfiles.list", space.payload(), 1);
    QvcpHttpStorage& task = park(request, *server);
    const uint32_t taskId = task.getId();
    packet.setTaskId(taskId);
    sendOrDrop(space, *server, packet, taskId);
}

void Files::qvcpListLogfilesResponse(QvcpRequest& packet, nlohmann::json& answer)
{
    QvcpHttpStorage* task = taskFor(packet, answer, RandomCheck::None);
    if (!task)
        return;
    if (!succeeded(answer)) {
        answerError(*task, failureStatus(answer), failureDetail(answer));
        return;
    }
    // A list of names, nothing else, is passed on: a malformed one ends the
    // request now rather than leaving it without its time-out.
    const bool names = answer.contains("data") && answer["data"].is_array() &&
                       std::all_of(answer["data"].begin(), answer["data"].end(),
                                   [](const nlohmann::json& v) { return v.is_string(); });
    if (!names) {
        Log::log(Log::ERR, 0, nullptr, 0, "Malformed log file list from the agent");
        answerError(*task, Http::INTERNAL_SERVER_ERROR, "Error while parsing JSON response - see log for details.");
        return;
    }
    if (task->request && !task->request->isDone()) {
        try {
            task->request->answer(HttpResponseJson(*task->request,
                                                   nlohmann::json{{"success", true}, {"data", answer["data"]}}, Http::OK));
        } catch (const nlohmann::json::exception& e) {
            // Names that are no UTF-8.
            Log::log(Log::ERR, 0, nullptr, 0, "Json parsing error: " + logText(e.what()));
            answerError(*task, Http::INTERNAL_SERVER_ERROR, "Error while parsing JSON response - see log for details.");
            return;
        }
    }
    task->complete();
}

} // namespace RestApi1
