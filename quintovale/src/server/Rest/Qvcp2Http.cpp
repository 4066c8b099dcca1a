#include "server/Rest/RestApi1.h"

#include "server/Agents/QvcpHttpStorage.h"
#include "server/Rest/WebspaceFilesCommon.h"

#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

namespace RestApi1 {

namespace {

// The agent's detail is its own text, possibly large: the log gets a
// bounded, printable part of it.
constexpr size_t kDetailLogLength = 1024;

} // namespace

void qvcp2Http(QvcpRequest& answer, nlohmann::json& data)
{
    // Finding the task stops its time-out; an unknown id throws, and the
    // router answers the agent with the error.
    QvcpTask* task = QvcpTask::getTask(answer.getTaskId());
    auto& parked = dynamic_cast<QvcpHttpStorage&>(*task);
    // From here a failure aborts the parked request with the router's
    // status (a JSON type error: 400).
    const bool success = data.at("success").get<bool>();
    if (!success) {
        std::string detail;
        if (data.is_object() && data.contains("detail") && data["detail"].is_string())
            detail = StringUtil::hexEscapeNonPrintable(data["detail"].get<std::string>().substr(0, kDetailLogLength));
        // The agent's host cannot do this at all (no journal, no init
        // script): the caller learns why, and nothing failed.
        if (data.contains("httpStatus") && data["httpStatus"] == Http::CONFLICT) {
            Log::log(Log::INFO, 0, nullptr, 0, "The agent cannot handle the request: " + detail);
            FilesDetail::answerError(parked, Http::CONFLICT, detail);
            return;
        }
        std::string text = "Error while handling request";
        if (!detail.empty())
            text += ": " + detail;
        Log::log(Log::ERR, 0, nullptr, 0, text);
        // abort() answers 500 with the text, removes the task and finishes
        // the request once.
        parked.abort(Qvcp::InternalError, "Error while handling request");
        return;
    }
    HttpRequest* request = parked.request;
    const bool nice = request && (*request)["nice"] == "1";
    parked.response.add(data.dump(nice ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (request)
        request->answer(parked.response);
    parked.complete();
}

} // namespace RestApi1
