#include "libtessel/Util/CrashReport.h"

#include "libtessel/Socket/Http/HttpClient.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

std::string CrashReport::_backtraceSubmitUrl;
nlohmann::json CrashReport::_additionalBacktracePayload;
std::string CrashReport::_crashReportEnabledFile;
std::list<nlohmann::json> CrashReport::_crashDumps;
std::unique_ptr<HttpClient> CrashReport::_httpClient;
bool CrashReport::_httpClientInUse = false;
std::mutex CrashReport::_clientUsageMtx;
pid_t CrashReport::_ownerPid = 0;

namespace {

void logResult(const HttpResult& result)
{
    if (result.getStatus() >= 200 && result.getStatus() <= 299) {
        Log::log(Log::INFO, 0, nullptr, 0, "Crash report successfully submitted.");
        return;
    }
    Log::logf(Log::ERR, 0, nullptr, 0, "Failed to submit crash report got %d: %s", result.getStatus(),
              result.getStatusTxt().c_str());
    Log::logf(Log::DEBUG, 0, nullptr, 0, "Bod: %s", result.getBody().c_str());
}

void logTransferError(const char* text)
{
    Log::logf(Log::ERR, 0, nullptr, 0, "Curl error while submitting crash report: %s", text ? text : "");
}

void prepareClient(HttpClient& client, const std::string& url, const std::string& body)
{
    client.setUrl(url, Http::POST);
    client.setContentType("application/json");
    client.setData(body, true);
    // OCSP answers are often unreachable from hosting servers; the
    // certificate itself is still verified.
    client.sslVerifyStatus(false);
}

} // namespace

void CrashReport::init(const std::string& url, const nlohmann::json& additional, const std::string& markerFile)
{
    _backtraceSubmitUrl = url;
    _additionalBacktracePayload = additional;
    _crashReportEnabledFile = markerFile;
}

bool CrashReport::isEnabled()
{
    struct stat st {};
    return !_crashReportEnabledFile.empty() && stat(_crashReportEnabledFile.c_str(), &st) == 0;
}

void CrashReport::setEnabled(bool on)
{
    if (_crashReportEnabledFile.empty())
        return;
    const bool enabled = isEnabled();
    if (on && !enabled) {
        int fd = open(_crashReportEnabledFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::runtime_error(
                StringUtil::sprintf("Failed to create crash report enabled file: %s", strerror(errno)));
        close(fd);
    } else if (!on && enabled) {
        unlink(_crashReportEnabledFile.c_str());
    }
}

void CrashReport::dropInheritedState()
{
    if (_ownerPid == getpid())
        return;
    // Reports queued in the parent are the parent's to send, and the
    // client's transfer belongs to the parent's libcurl state: destroying it
    // here could close connections the parent still uses, so it is let go.
    _crashDumps.clear();
    (void)_httpClient.release();
    _httpClientInUse = false;
    _ownerPid = getpid();
}

std::string CrashReport::prepare(nlohmann::json& report)
{
    if (!_additionalBacktracePayload.empty())
        report["additional"] = _additionalBacktracePayload;
    return report.dump();
}

void CrashReport::submit(nlohmann::json&& report)
{
    if (!isEnabled())
        return;
    std::lock_guard<std::mutex> lk(_clientUsageMtx);
    dropInheritedState();
    _crashDumps.push_back(std::move(report));
    Log::log(Log::DEBUG, 0, nullptr, 0, "Submitting crash report!");
    if (!_httpClientInUse) {
        _httpClientInUse = true;
        startSubmission();
    }
}

void CrashReport::startSubmission()
{
    while (!_crashDumps.empty()) {
        nlohmann::json report = std::move(_crashDumps.front());
        _crashDumps.pop_front();
        try {
            const std::string body = prepare(report);
            if (!_httpClient)
                _httpClient = std::make_unique<HttpClient>();
            else
                _httpClient->reset();
            prepareClient(*_httpClient, _backtraceSubmitUrl, body);
            _httpClient->execute(
                [](const HttpResult& result) {
                    logResult(result);
                    finished();
                },
                [](CURLcode, const char* text) {
                    logTransferError(text);
                    finished();
                });
            return;
        } catch (const std::exception& e) {
            // A report that cannot even be started is dropped like one that
            // failed; the queue goes on, so the sender never stays busy.
            Log::logf(Log::ERR, 0, nullptr, 0, "Failed to start crash report submission: %s", e.what());
        }
    }
    _httpClientInUse = false;
}

void CrashReport::finished()
{
    std::lock_guard<std::mutex> lk(_clientUsageMtx);
    startSubmission();
}

void CrashReport::submitSync(nlohmann::json&& report)
{
    if (!isEnabled())
        return;
    Log::log(Log::DEBUG, 0, nullptr, 0, "Submitting crash report!");
    try {
        const std::string body = prepare(report);
        HttpClient client;
        prepareClient(client, _backtraceSubmitUrl, body);
        // The caller is a process on its way out, and its respawn waits for
        // it: a service that does not answer must not hold it up.
        client.setTimeout(kSyncTimeoutSeconds);
        HttpResult result;
        client.execute(&result);
        logResult(result);
    } catch (const std::exception& e) {
        logTransferError(e.what());
    }
}
