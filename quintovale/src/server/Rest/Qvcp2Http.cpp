#include "server/Rest/RestApi1.h"

#include "server/Agents/QvcpHttpStorage.h"
#include "server/Objects/Core/AgentTexts.h"
#include "server/Rest/WebspaceFilesCommon.h"
#include "server/Session/AuthSession.h"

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

// The language of the caller who waits; English when the request is gone
// or holds no session (the answer then reaches nobody who reads it).
std::string callerLanguage(QvcpHttpStorage& parked)
{
    if (!parked.request)
        return "en";
    try {
        if (AuthSession* session = AuthSession::check(*parked.request))
            return session->getLanguage();
    } catch (const std::exception&) {
    }
    return "en";
}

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
        const std::string language = callerLanguage(parked);
        // The agent's host cannot do this at all (no journal, no init
        // script): the caller learns why, and nothing failed.
        if (data.contains("httpStatus") && data["httpStatus"] == Http::CONFLICT) {
            Log::log(Log::INFO, 0, nullptr, 0, "The agent cannot handle the request: " + detail);
            FilesDetail::answerError(parked, Http::CONFLICT, AgentTexts::translate(language, detail));
            return;
        }
        std::string text = "Error while handling request";
        if (!detail.empty())
            text += ": " + detail;
        Log::log(Log::ERR, 0, nullptr, 0, text);
        // The agent refused or failed: its fault, not the panel's. A text
        // the agent is known to say reaches the caller in the caller's
        // language; any other may name what only the server's operator
        // should read (paths, a program's output) and stays in the log.
        FilesDetail::answerError(parked, Http::BAD_GATEWAY,
                                 AgentTexts::isKnown(detail) ? AgentTexts::translate(language, detail)
                                                             : "Error while handling request");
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
