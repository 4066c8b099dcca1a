/*
 * Starts an extension program, gathers its output and turns its end into one job for the handler.
 * run() enters the object in _running and starts it; collect() then fills _out and _err as the
 * pipes deliver, and onTimeout() or onExit() queues the outcome. _reported lets the first outcome
 * win. After the exit cleanup() moves the run to _finished, where it waits for a later run() or
 * endAll() to destroy it, because an object cannot be deleted from within its own callback.
 */
#include "server/Objects/Extensions/ExtensionRun.h"

#include "server/Process/QvServerJobQueue.h"

#include "libtessel/Util/JsonInput.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <utility>

namespace Objects {

std::mutex ExtensionProcess::_listsMtx;
// A list, because the callbacks hold the run's address: splicing between lists moves no object and
// keeps iterators valid.
std::list<ExtensionProcess> ExtensionProcess::_running;
std::list<ExtensionProcess> ExtensionProcess::_finished;

std::string ExtensionProcess::logText(const std::string& text)
{
    // The cut comes before the escaping, so the escaped result can be longer than this.
    constexpr size_t kMax = 2000;
    return StringUtil::hexEscapeNonPrintable(text.size() > kMax ? text.substr(0, kMax) + "..." : text);
}

ExtensionProcess::ExtensionProcess(EventLoop& loop, QvServerJobQueue& queue) : qvbackup::Process(loop), _queue(queue)
{
}

ExtensionProcess::~ExtensionProcess() = default;

size_t ExtensionProcess::running()
{
    std::lock_guard<std::mutex> lk(_listsMtx);
    return _running.size();
}

void ExtensionProcess::endAll()
{
    // Declared outside the locked block so that the runs are destroyed with the mutex free. A run
    // that exits meanwhile no longer finds itself in _running, and its cleanup() does nothing.
    std::list<ExtensionProcess> gone;
    {
        std::lock_guard<std::mutex> lk(_listsMtx);
        gone.splice(gone.end(), _finished);
        gone.splice(gone.end(), _running);
    }
    gone.clear();
}

void ExtensionProcess::run(QvServerJobQueue& queue, EventLoop& loop, const std::string& program,
                           const std::string& command, const nlohmann::json& request, Extension::Result handler)
{
    std::list<ExtensionProcess> gone;
    {
        std::unique_lock<std::mutex> lk(_listsMtx);
        gone.splice(gone.end(), _finished);
        // Listed before it starts, and with the mutex held throughout: a program that ends at once
        // has its cleanup() wait here, then find the run in the list.
        ExtensionProcess& p = _running.emplace_back(loop, queue);
        p._self = std::prev(_running.end());
        try {
            p.exec(program, command, request, std::move(handler));
        } catch (...) {
            // Never started: nothing of it will call back.
            gone.splice(gone.end(), _running, p._self);
            lk.unlock();
            gone.clear();
            throw;
        }
    }
    // Outside the lock (see the header).
    gone.clear();
}

void ExtensionProcess::exec(const std::string& program, const std::string& command, const nlohmann::json& request,
                            Extension::Result handler)
{
    _handler = std::move(handler);
    setProcessExitCb([this](int status, int sig) { onExit(status, sig); });
    setProcessTimeoutCb([this] { onTimeout(); });
    setStdOutCb([this](qvbackup::Process*) { collect(true); });
    setStdErrCb([this](qvbackup::Process*) { collect(false); });
    ownProcessGroup(true);
    Process::exec(program, {command}, kTimeLimitSeconds, {}, std::string(), {}, std::nullopt, std::nullopt);
    // Invalid UTF-8 in the request is replaced; by default dump() would throw, here with the child
    // already started.
    writeStdin(request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    startWatchers();
}

void ExtensionProcess::collect(bool stdoutPipe)
{
    std::string& text = stdoutPipe ? _out : _err;
    const size_t bound = stdoutPipe ? kMaxStdout : kMaxStderr;
    char buffer[65536];
    // A bounded amount per wake-up, so that a flooding program cannot hold
    // the loop thread; the watcher calls again while data is there.
    for (int i = 0; i < 16; ++i) {
        // At most 16 reads of 64 KiB, so 1 MiB per wake-up: an answer at the 16 MiB bound takes at
        // least 16 of them.
        const ssize_t r = stdoutPipe ? readStdOut(buffer, sizeof buffer) : readStdErr(buffer, sizeof buffer);
        if (r <= 0)
            return;
        if (!_overflow.empty())
            continue; // the group is being ended: drained to its end of file, dropped
        // Exactly the bound is still accepted: 65536 bytes of standard error pass, one more ends
        // the run. The piece that would cross it is not stored.
        if (text.size() + static_cast<size_t>(r) > bound) {
            _overflow = stdoutPipe ? "standard output" : "standard error";
            signal(SIGKILL);
            continue;
        }
        text.append(buffer, static_cast<size_t>(r));
    }
}

void ExtensionProcess::report(bool success, nlohmann::json answer)
{
    if (_reported)
        return;
    _reported = true;
    if (!_handler)
        return;
    // The handler is moved into the job: this run may be gone when it runs.
    DbJob job = [h = std::move(_handler), success, a = std::move(answer)](DB::Connection& conn) { h(conn, success, a); };
    _queue.push(std::move(job));
}

// The run stays in _running. onExit() still follows for the killed program, finds _reported set,
// and only logs and cleans up.
void ExtensionProcess::onTimeout()
{
    // Killed by the process layer (the whole group); reaped later.
    report(false, {{"detail", "Extension process timed out"}});
}

void ExtensionProcess::onExit(int exitStatus, int sig)
{
    // Tested before the status, since the kill from collect() would otherwise be reported as a
    // plain signal. The text compared below must stay the same as the one set there.
    if (!_overflow.empty()) {
        const size_t bound = _overflow == "standard output" ? kMaxStdout : kMaxStderr;
        const std::string detail =
            StringUtil::sprintf("Extension process wrote more than %zu bytes to its %s", bound, _overflow.c_str());
        Log::logf(Log::ERR, 0, nullptr, 0, "%s", detail.c_str());
        report(false, {{"detail", detail}});
    } else if (exitStatus != 0) {
        // A negative status means ended by a signal, whose number is in sig; a positive one is the
        // program's own exit code.
        const std::string detail =
            exitStatus < 0 ? StringUtil::sprintf("Extension process received signal %d and exited", sig)
                           : StringUtil::sprintf("Extension process returned with status code %d", exitStatus);
        Log::logf(Log::ERR, 0, nullptr, 0, "%s", detail.c_str());
        if (!_reported) {
            nlohmann::json failure = {{"detail", detail}};
            if (!_out.empty())
                failure["stdout"] = _out;
            if (!_err.empty())
                failure["stderr"] = _err;
            report(false, std::move(failure));
        }
    } else if (_handler && !_reported) {
        // Parsed on the worker: a large answer must not hold the loop.
        _reported = true;
        // Takes the handler and output along by move, so it needs nothing of this run, which may
        // be destroyed before the job is worked. An answer that does not parse is a failure
        // despite exit status 0.
        DbJob job = [h = std::move(_handler), out = std::move(_out)](DB::Connection& conn) {
            nlohmann::json answer;
            try {
                answer = JsonInput::parse(out);
            } catch (const JsonInput::Error& e) {
                h(conn, false, {{"detail", e.what()}});
                return;
            }
            h(conn, true, answer);
        };
        _queue.push(std::move(job));
    }
    if (!_err.empty())
        Log::logf(Log::DEBUG, 0, nullptr, 0, "Extension process standard error: %s", logText(_err).c_str());
    // Nothing of this object may be touched after cleanup.
    cleanup();
}

void ExtensionProcess::cleanup()
{
    std::lock_guard<std::mutex> lk(_listsMtx);
    // Searched for by address, as endAll() may have taken the run out already; then there is
    // nothing to move.
    for (auto it = _running.begin(); it != _running.end(); ++it) {
        if (&*it == this) {
            _finished.splice(_finished.end(), _running, it);
            return;
        }
    }
}

} // namespace Objects
