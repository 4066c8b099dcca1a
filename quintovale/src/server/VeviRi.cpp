/*
 * Runs the certificate module's "checkAri" command as a child process and passes its JSON answer
 * to a callback. run() builds the input, creates a Process in the manager's group, then executes
 * it, writes stdin and starts the watchers, in that order. When the child ends, exitHandler() has
 * handleAnswer() read the output and then closes the process. The certificate belongs to the
 * Process in between, and moves on to the callback only after a successful answer.
 */
#include "server/VeviRi.h"

#include "server/Certwright.h"
#include "server/Objects/Tls/TlsCert.h"

#include "common/ProcessManager.h"

#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/TlsCert.h"

#include <stdexcept>

namespace {

// What of the module's output reaches the log: cut, and without the
// members that carry account data or keys.
constexpr size_t kLoggedOutput = 2048;

// The whole text is parsed, not the cut one, because a document cut at 2048 bytes would no longer
// parse and its members could not be removed. The cut is made again after the removal.
std::string loggable(const std::string& text)
{
    std::string out = text.substr(0, kLoggedOutput);
    try {
        nlohmann::json doc = nlohmann::json::parse(text);
        if (doc.is_object()) {
            for (const char* secret : {"account", "key", "privateKey", "eab-hmac"})
                doc.erase(secret);
            if (doc.contains("result") && doc["result"].is_object())
                for (const char* secret : {"account", "key", "privateKey", "eab-hmac"})
                    doc["result"].erase(secret);
            out = doc.dump().substr(0, kLoggedOutput);
        }
    } catch (const std::exception&) {
        // Not JSON: only its first bytes, which the module's own messages
        // fill, are shown.
    }
    // Line breaks and other control bytes become spaces, so the output stays on one log line. The
    // cast matters where char is signed: the UTF-8 byte 0xC3 would be -61 there and count as below
    // 0x20.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return out;
}

} // namespace

std::string VeviRi::programPath(const std::string& module)
{
    return Certwright::modulePath(module);
}

void VeviRi::run(const std::string& module, const nlohmann::json& configuration,
                 std::unique_ptr<Objects::TlsCert> cert, Callback callback)
{
    // Must be built before newProcess(), since cert is moved away there and is null afterwards.
    const std::string input =
        nlohmann::json{{"cert", cert->getCertObj().pem()},
                       {"configuration", Certwright::budgeted(configuration, kTimeoutSeconds)}}
            .dump();
    const std::string path = programPath(module);
    std::vector<std::string> args;
    if (cfg && (*cfg)["log_level"] == "debug")
        args.emplace_back("-d");
    args.emplace_back("checkAri");

    ProcessManager::setLimit(kGroup, kLimit);
    Process* process = nullptr;
    try {
        process = &ProcessManager::newProcess<Process>(true, kGroup, std::move(cert), std::move(callback));
    } catch (const std::length_error& e) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "Error while starting ARI request: %s", e.what());
        return;
    }
    try {
        process->exec(path, args, kTimeoutSeconds, {});
        process->writeStdin(input);
        process->startWatchers();
    } catch (const std::exception& e) {
        // Out of its group again, or the group would fill with runs that
        // never started.
        const std::string reason = e.what();
        // The manager destroys the process here, so the pointer must not be used after this line.
        ProcessManager::close(*process);
        throw std::runtime_error("Error while starting ARI request: " + reason);
    }
}

VeviRi::Process::Process(EventLoop& loop, bool blocking, std::string group, std::unique_ptr<Objects::TlsCert> cert,
                         Callback callback)
    : ::Process(loop, blocking, std::move(group)), _cert(std::move(cert)), _callback(std::move(callback))
{
}

// After a successful answer _cert has been moved to the callback and is null, which reset()
// accepts.
VeviRi::Process::~Process()
{
    _callback = nullptr;
    _cert.reset();
}

// The base class handles the exit first, then the answer is read. A std::exception from either, or
// from the callback, is logged here so that the close below is still reached.
void VeviRi::Process::exitHandler(int pid, int status)
{
    try {
        ::Process::exitHandler(pid, status);
        handleAnswer();
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Error in CertWright (checkAri): %s", e.what());
    }
    // Must stay the last statement, because it destroys this object.
    ProcessManager::close(*this);
}

void VeviRi::Process::handleAnswer()
{
    if (exitCode() != 0) {
        Log::logf(Log::ERR, 0, nullptr, 0, "CertWright tool (checkAri) returned with exit code %i", exitCode());
        if (!getStdout().empty())
            Log::log(Log::ERR, 0, nullptr, 0, "- output: " + loggable(getStdout()));
        if (!getStderr().empty())
            Log::log(Log::ERR, 0, nullptr, 0, "- error: " + loggable(getStderr()));
        return;
    }
    if (Log::wants(Log::DEBUG, 0))
        Log::log(Log::DEBUG, 0, nullptr, 0, "CertWright (checkAri) output: " + loggable(getStdout()));
    // Empty or malformed output throws here, and exitHandler() logs it.
    const nlohmann::json answer = nlohmann::json::parse(getStdout());
    // A missing "success" counts as a failure; one that is not a boolean throws.
    const bool success = answer.contains("success") && answer["success"].get<bool>();
    if (answer.contains("duration") && answer["duration"].is_number())
        Log::logf(Log::INFO, 0, nullptr, 0, "CertWright (checkAri) duration: %ld", answer["duration"].get<long>());
    if (success) {
        // answer is a local variable, so the callback must copy what it wants to keep of the
        // result. A success without "result" makes at() throw.
        if (_callback)
            _callback(std::move(_cert), answer.at("result"));
        return;
    }
    const std::string detail =
        answer.contains("detail") && answer["detail"].is_string() ? answer["detail"].get<std::string>() : "";
    Log::log(Log::ERR, 0, nullptr, 0, "CertWright (checkAri) error: " + loggable(detail));
    if (Log::wants(Log::DEBUG, 0))
        Log::log(Log::DEBUG, 0, nullptr, 0, "CertWright (checkAri) (full output): " + loggable(getStdout()));
}
