#pragma once
// Crash reports of failed processes, sent to the maker's service over HTTPS
// as one JSON document each, while the host's marker file exists.
//
// submit() queues a report and sends the queue one report after another over
// one reused HttpClient on the event loop; it may be called from any thread,
// the completions run on the loop thread. submitSync() sends at once on the
// calling thread, for a process whose loop will not run again (a managed
// child that is about to exit).
//
// Forks: a child inherits the queue and the client of its parent; those stay
// the parent's business. The child's first submit() drops its copies.

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>

class HttpClient;

class CrashReport {
public:
    CrashReport() = delete;

    // Call once at start: the service's URL, the document sent along as
    // "additional", and the marker file whose existence switches reporting
    // on.
    static void init(const std::string& url, const nlohmann::json& additional, const std::string& markerFile);
    static bool isEnabled();
    // Creates (mode 0600) or removes the marker file; nothing without a
    // marker path.
    static void setEnabled(bool on);

    // Queued and sent on the event loop; dropped while reporting is off.
    static void submit(nlohmann::json&& report);
    // Blocks until the service has answered or the transfer failed, at most
    // kSyncTimeoutSeconds in all; logs the outcome and never throws.
    static void submitSync(nlohmann::json&& report);
    static constexpr long kSyncTimeoutSeconds = 3;

private:
    // With _clientUsageMtx held and the in-use flag set: starts the oldest
    // queued report, or clears the flag when none can be started.
    static void startSubmission();
    static std::string prepare(nlohmann::json& report);
    static void finished();
    static void dropInheritedState();

    static std::string _backtraceSubmitUrl;
    static nlohmann::json _additionalBacktracePayload;
    static std::string _crashReportEnabledFile;
    static std::list<nlohmann::json> _crashDumps;
    static std::unique_ptr<HttpClient> _httpClient;
    static bool _httpClientInUse;
    static std::mutex _clientUsageMtx;
    // The process the queue and the client belong to.
    static pid_t _ownerPid;
};
