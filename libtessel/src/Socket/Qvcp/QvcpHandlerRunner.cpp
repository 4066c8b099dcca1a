#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Util/StringUtil.h"

#include "Socket/Qvcp/QvcpDebug.h"
#include "libtessel/DB/DBException.h"
#include "libtessel/DB/OutageLog.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Util/ExceptionTracer.h"
#include "libtessel/Util/JsonInput.h"
#include "libtessel/Util/Log.h"

#include <stdexcept>

namespace {

// How one failure is reported: filled by the catch clause that matched.
struct Failure {
    enum Trace { NoTrace, LastTrace, DbTrace };
    std::string message;
    Qvcp::Status status = Qvcp::InternalError;
    Log::level_t level = Log::EMERG;
    Trace trace = NoTrace;
    // Alive while the catch clause that reports it runs.
    const DB::DBException* db = nullptr;
};

std::string textOf(const char* text)
{
    // Exception texts may quote the peer (an unknown command name): control
    // bytes in them would forge log lines.
    return text && *text ? StringUtil::hexEscapeNonPrintable(text) : std::string("(-null-)");
}

std::string commandPart(const QvcpRequest& request)
{
    // The peer's text: control bytes would forge log lines.
    std::string part = " (command: " + StringUtil::hexEscapeNonPrintable(request.getCmd());
    if (request.getTaskId() != 0)
        part += ", taskId: " + std::to_string(request.getTaskId());
    return part + ")";
}

void callExceptionHandler(
    const std::function<void(QvcpRequest&, const std::exception&, nlohmann::json&, bool&)>& exceptionHandler,
    QvcpRequest& request, const std::exception& e, nlohmann::json& extra, bool& sendError)
{
    if (!exceptionHandler)
        return;
    try {
        exceptionHandler(request, e, extra, sendError);
    } catch (const std::exception& inner) {
        // The original failure is still reported below.
        Log::logf(Log::ERR, 0, nullptr, 0, "Exception handler failed: %s%s",
                  StringUtil::hexEscapeNonPrintable(inner.what()).c_str(), commandPart(request).c_str());
    }
}

void report(QvcpRequest& request, const Failure& failure, const nlohmann::json& extra, bool sendError,
            const nlohmann::json* parsed)
{
    Log::log(failure.level, 0, nullptr, 0, failure.message);
    bool withTrace = failure.trace == Failure::LastTrace;
    // For database failures the causes say more than the stack of the
    // outermost throw; the stack is shown only when there is neither.
    if (failure.trace == Failure::DbTrace)
        withTrace = !ExceptionTracer::logNested(*failure.db) && !failure.db->sql();
    if (withTrace) {
        const std::string& trace = ExceptionTracer::getLastExceptionMsg();
        if (!trace.empty())
            Log::log(failure.level, 0, nullptr, 0, trace);
    }
    if (parsed) {
        nlohmann::json shown = *parsed;
        QvcpDebug::maskSecrets(shown);
        Log::log(Log::DEBUG, 0, nullptr, 0, shown.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    }

    const unsigned int taskId = request.getTaskId();
    QvcpTask* task = nullptr;
    if (taskId != 0 && QvcpTask::hasTask(taskId)) {
        try {
            task = QvcpTask::getTask(taskId);
        } catch (const Qvcp::exception&) {
            // Gone meanwhile (timed out): treated as if there had been none.
        }
    }
    if (task) {
        // The request answers a command of ours: its waiting task tells
        // whoever waits for it; the peer gets nothing, even when the task
        // fails at reporting (an answer to an answer is a command nobody
        // knows).
        task->abort(failure.status, failure.message);
        return;
    }
    if (taskId == 0 && extra.empty() && !sendError)
        return;
    try {
        request.answer(QvcpError(request, failure.message, extra));
    } catch (const nlohmann::json::exception& e) {
        // extra was neither null nor an object: the sender still learns
        // of the failure, without the extra members.
        Log::logf(Log::ERR, 0, nullptr, 0, "Unusable error details dropped: %s%s", e.what(), commandPart(request).c_str());
        request.answer(QvcpError(request, failure.message));
    }
}

} // namespace

void QvcpConnection::runHandler(
    QvcpRequest& request, const std::function<void(QvcpRequest&)>& binaryHandler,
    const std::function<void(QvcpRequest&, nlohmann::json&)>& jsonHandler,
    const std::function<void(QvcpRequest&, const std::exception&, nlohmann::json&, bool&)>& exceptionHandler)
{
    // Requests are made only by connections of this class: no cast to check.
    auto finishRequest = [&request] {
        if (!request._connection)
            throw std::runtime_error("No connection (invalid use?)");
        request.qvcpConnection()->finish(request);
    };
    Failure failure;
    nlohmann::json extra;
    bool sendError = false;
    const nlohmann::json* parsed = request.getFormat() == QvcpPacket::Json ? &request._json : nullptr;
    // Reporting runs inside the catch clause, where the exception still
    // lives. Whatever goes wrong while reporting, the request is finished:
    // otherwise a request handled on a worker would stay open for ever and
    // keep its connection from being cleaned up.
    auto reportSafely = [&] {
        try {
            report(request, failure, extra, sendError, parsed);
        } catch (const std::exception& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Error while answering a failed Qvcp request: %s%s", e.what(),
                      commandPart(request).c_str());
        }
    };
    auto malformedJson = [&](const std::exception& e) {
        callExceptionHandler(exceptionHandler, request, e, extra, sendError);
        failure.message = "QVCP exception (JSON): " + textOf(e.what()) + commandPart(request);
        failure.status = Qvcp::BadRequest;
        failure.level = Log::WARNING;
        failure.trace = qvcp_debug ? Failure::LastTrace : Failure::NoTrace;
        reportSafely();
    };
    try {
        if (request.getFormat() == QvcpPacket::Json) {
            if (!jsonHandler)
                throw std::runtime_error("Json formated packet received but no json handler set!");
            nlohmann::json copy = request.getDataJson();
            jsonHandler(request, copy);
        } else {
            if (!binaryHandler)
                throw std::runtime_error("Binary formated packet set but no handler set!");
            binaryHandler(request);
        }
        finishRequest();
        return;
    } catch (const nlohmann::json::exception& e) {
        malformedJson(e);
    } catch (const JsonInput::Error& e) {
        // The bounded reader's refusal (nesting, a NUL byte): malformed
        // data like any other, the peer's fault and not this process's.
        malformedJson(e);
    } catch (const DB::Outage& e) {
        // Every agent's login fails alike while the database is away: the
        // outage is told once, with its count, and the peer still learns
        // of its failure.
        callExceptionHandler(exceptionHandler, request, e, extra, sendError);
        DB::logOutage(e, "Qvcp request");
        failure.message = "Database exception: " + textOf(e.what());
        failure.status = Qvcp::InternalError;
        failure.level = Log::DEBUG;
        reportSafely();
    } catch (const DB::DBException& e) {
        callExceptionHandler(exceptionHandler, request, e, extra, sendError);
        failure.message = "Database exception: " + textOf(e.what());
        if (e.sql())
            failure.message += std::string("\nSQL: ") + e.sql();
        failure.status = Qvcp::InternalError;
        failure.level = Log::WARNING;
        failure.trace = Failure::DbTrace;
        failure.db = &e;
        reportSafely();
    } catch (const Qvcp::exception& e) {
        callExceptionHandler(exceptionHandler, request, e, extra, sendError);
        failure.message = "QVCP exception: " + textOf(e.what()) + commandPart(request);
        failure.status = e.status();
        failure.level = e.status() >= 500 ? Log::EMERG : Log::WARNING;
        reportSafely();
    } catch (const std::exception& e) {
        callExceptionHandler(exceptionHandler, request, e, extra, sendError);
        failure.message = "Uncaught exception: " + textOf(e.what()) + commandPart(request);
        failure.trace = Failure::LastTrace;
        reportSafely();
    } catch (...) {
        failure.message = "Unknown exception" + commandPart(request);
        failure.trace = Failure::LastTrace;
        reportSafely();
    }
    finishRequest();
}
