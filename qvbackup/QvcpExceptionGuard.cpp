/*
 * Runs callbacks inside one try block and turns whatever they throw into a log line and, for a job
 * with a task id, a failure packet to the panel. The guard object stores a callback together with
 * its command, suffix and task id; its call operators pass through invoke to guarded, where the
 * handling lies. invokeSize does the same for callbacks that return a size.
 */
#include "QvcpExceptionGuard.h"

#include "ClientChild.h"

#include "libtessel/Socket/ProtocolClient.h"
#include "libtessel/Socket/Qvcp/QvcpException.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Util/JsonInput.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

namespace {

// Reports what fn threw; true when it threw.
bool guarded(unsigned taskId, const std::string& command, const std::string& suffix, const std::function<void()>& fn)
{
    // Task id 7 and command "backup.init" give the tail " (command: backup.init, taskId: 7)"; with
    // id 0 the task part is left out.
    std::string task = taskId ? ", taskId: " + std::to_string(taskId) : std::string();
    std::string tail = " (command: " + command + task + ")";
    std::string message;
    Log::level_t level = Log::EMERG;
    try {
        // Handlers are tried in order, so the JSON exception, which derives from std::exception,
        // must be caught before it to get its own text and level.
        fn();
        return false;
    } catch (const nlohmann::json::exception& e) {
        message = "QVCP exception (JSON): " + std::string(e.what()) + tail;
        level = Log::WARNING;
    } catch (const JsonInput::Error& e) {
        // A packet the bounded reader refused: malformed, as above.
        message = "QVCP exception (JSON): " + std::string(e.what()) + tail;
        level = Log::WARNING;
    } catch (const Qvcp::exception& e) {
        message = "QVCP exception: " + std::string(e.what()) + tail;
        // A status of 500 or more is logged as EMERG, like the unknown exceptions below; 404, for
        // example, is only a WARNING.
        level = static_cast<int>(e.status()) > 499 ? Log::EMERG : Log::WARNING;
    } catch (const std::exception& e) {
        message = "Uncaught exception: " + std::string(e.what()) + tail;
    } catch (...) {
        message = "Unknown exception (command: " + command + task + ")";
    }
    Log::log(level, 0, nullptr, 0, message);
    // Id 0 stands for no task, so there is no job to report on, and without a client there is
    // nobody to send to. The log line above is written in both cases.
    if (taskId != 0 && ClientChild::client) {
        // Command "backup.init" with suffix ".status" is sent as "backup.init.status".
        QvcpPacket packet(command + suffix, nlohmann::json{{"success", false}, {"detail", message}});
        packet.setFormat(QvcpPacket::Json);
        packet.setTaskId(taskId);
        ClientChild::client->send(packet, true);
    }
    return true;
}

} // namespace

void invoke(unsigned taskId, const std::string& command, const std::string& suffix, const std::function<void()>& fn)
{
    guarded(taskId, command, suffix, fn);
}

size_t invokeSize(unsigned taskId, const std::string& command, const std::string& suffix,
                  const std::function<size_t()>& fn)
{
    size_t result = 0;
    // A callback that threw counts as 0, whatever it had done before; the caller cannot tell this
    // from a real result of 0.
    if (guarded(taskId, command, suffix, [&] { result = fn(); }))
        return 0;
    return result;
}

// Each constructor fills one of the four functions, and the call operator with the same parameters
// uses that one. Calling with another signature would meet an empty std::function, whose
// std::bad_function_call is reported like any other exception. The explicit std::function at the
// call sites selects the overload.
QvcpExceptionGuard::QvcpExceptionGuard(unsigned taskId, std::string command, std::function<void(int, int)> fn,
                                       std::string suffix)
    : _taskId(taskId), _command(std::move(command)), _suffix(std::move(suffix)), _exit(std::move(fn))
{
}

QvcpExceptionGuard::QvcpExceptionGuard(unsigned taskId, std::string command, std::function<void(int)> fn,
                                       std::string suffix)
    : _taskId(taskId), _command(std::move(command)), _suffix(std::move(suffix)), _io(std::move(fn))
{
}

QvcpExceptionGuard::QvcpExceptionGuard(unsigned taskId, std::string command, std::function<void()> fn,
                                       std::string suffix)
    : _taskId(taskId), _command(std::move(command)), _suffix(std::move(suffix)), _plain(std::move(fn))
{
}

QvcpExceptionGuard::QvcpExceptionGuard(unsigned taskId, std::string command,
                                       std::function<void(qvbackup::Process*)> fn, std::string suffix)
    : _taskId(taskId), _command(std::move(command)), _suffix(std::move(suffix)), _process(std::move(fn))
{
}

void QvcpExceptionGuard::operator()(int a, int b) const
{
    invoke(_taskId, _command, _suffix, [&] { _exit(a, b); });
}

void QvcpExceptionGuard::operator()(int a) const
{
    invoke(_taskId, _command, _suffix, [&] { _io(a); });
}

void QvcpExceptionGuard::operator()() const
{
    invoke(_taskId, _command, _suffix, [&] { _plain(); });
}

void QvcpExceptionGuard::operator()(qvbackup::Process* p) const
{
    invoke(_taskId, _command, _suffix, [&] { _process(p); });
}
