/*
 * Runs the two jobs that need nothing but a channel: init and delete. Each constructor validates
 * the request, makes the channel and prepares it; start sets the work going, and the outcome comes
 * later through a callback that fills in the status fields and ends with JobManagement::done. An
 * init of a borg or restic storage over ssh/sftp without known hosts takes another path:
 * ssh-keyscan runs in place of the channel's init, and the job ends as a failure either way, with
 * the best key found or with the reason why none was read.
 */
#include "Jobs/InitJob.h"

#include "BoundedOutput.h"
#include "Channels/Channel.h"
#include "Channels/RepoChannelBase.h"
#include "ClientChild.h"
#include "JobManagement.h"
#include "QvcpExceptionGuard.h"
#include "Util.h"

#include "common/qvbackup/Process.h"

#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <cctype>

namespace Jobs {

namespace {

// Both constructors call this before anything else, because they and makeChannel index these
// members of a const object, where nlohmann's operator[] has undefined behaviour for a missing
// key.
void validateRequest(const nlohmann::json& request)
{
    qvbackup::Util::validateJson(request, {nlohmann::json::json_pointer("/cacheBaseDir"),
                                           nlohmann::json::json_pointer("/storage"),
                                           nlohmann::json::json_pointer("/storage/type")});
}

// One line of ssh-keyscan: "<host> <type> <base64>", the host written as we
// asked for it. Anything else (a hostile server may put what it likes into
// its banner, which ssh-keyscan prints as a comment) is dropped. The key
// ("<type> <base64>") when the line is one, empty otherwise.
std::string keyOfLine(const std::string& line, const std::string& hostSpec)
{
    auto fields = StringUtil::split<std::vector<std::string>>(line, " ", false, false);
    // With a hostSpec of "h", the line "h ssh-rsa AAAA" gives "ssh-rsa AAAA". A comment such as "#
    // h:22 x" also has three fields, but its first one does not match.
    if (fields.size() != 3 || fields[0] != hostSpec || fields[1].empty() || fields[2].empty() ||
        fields[1].size() > 64 || fields[2].size() > 8192)
        return std::string();
    // Neither a blank nor a control character gets into the reported key this way. The cast is
    // needed because isalnum is undefined for negative char values.
    for (char c : fields[1])
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '@' && c != '.')
            return std::string();
    for (char c : fields[2])
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=')
            return std::string();
    return fields[1] + " " + fields[2];
}

// Which of the offered keys is reported: the strongest kind first, as ssh
// itself prefers it once it knows a key of that kind.
int keyRank(const std::string& key)
{
    // A lower number wins. The blank after the name makes the whole type match, while "ecdsa-" is
    // only a prefix, since those names go on with the curve, as in ecdsa-sha2-nistp256.
    if (StringUtil::startsWith(key, "ssh-ed25519 "))
        return 0;
    if (StringUtil::startsWith(key, "ecdsa-"))
        return 1;
    if (StringUtil::startsWith(key, "ssh-rsa "))
        return 2;
    return 3;
}

std::string trimmed(std::string text, const char* set)
{
    return StringUtil::trim(text, set);
}


} // namespace

InitJob::InitJob(unsigned int id, const nlohmann::json& request) : Job(id, "init")
{
    validateRequest(request);
    Log::logf(Log::INFO, 0, nullptr, 0, "[%lu] New InitJob registered with id: %lu", (unsigned long)jobId,
              (unsigned long)jobId);
    channel = makeChannel(request, [this](bool ok, std::optional<bool> p) { finished(ok, p); });
    const nlohmann::json& storage = request["storage"];
    channel->prepareInit(storage);
    // The repository channels have checked host and port by now.
    const std::string type = storage["type"].get<std::string>();
    auto known = storage.find("knownHosts");
    if (known == storage.end())
        known = storage.find("hostkey");
    // A missing member, a null and a string of nothing but blanks all count as no known hosts.
    bool noKnownHosts = known == storage.end() || known->is_null() ||
                        (known->is_string() && trimmed(known->get<std::string>(), " \t\r\n").empty());
    // A non-empty scanHost is what makes start choose the scan. A missing port or port 0 leaves
    // scanPort at 22, while 2222 replaces it.
    if ((type == "borg" || type == "restic") && storage.value("protocol", "") == "ssh/sftp" && noKnownHosts) {
        scanHost = storage["host"].get<std::string>();
        if (storage.contains("port") && storage["port"].get<double>() != 0)
            scanPort = static_cast<uint16_t>(storage["port"].get<double>());
    }
}

InitJob::~InitJob() = default;

// True means only that the work was begun. With a scan the channel stays prepared, but its init is
// not started by this job.
bool InitJob::start()
{
    if (!scanHost.empty())
        startKeyScan();
    else
        channel->startInit();
    return true;
}

InitJob::operator nlohmann::json() const
{
    nlohmann::json record = Job::operator nlohmann::json();
    // Only a scan that found a key fills hostKey, so the record carries it beside a "success" of
    // false.
    if (!hostKey.empty())
        record["hostkey"] = hostKey;
    return record;
}

void InitJob::startKeyScan()
{
    Log::logf(Log::INFO, 0, nullptr, 0, "[%lu] No known host key for %s: reading the keys it offers",
              (unsigned long)jobId, Channels::RepoChannelBase::hostSpec(scanHost, static_cast<uint16_t>(scanPort)).c_str());
    // The limit is used twice: as the tool's own -T and, with five seconds added, for the whole
    // process. With 10, ssh-keyscan can give up by itself after 10 seconds, before the process
    // limit of 15 is reached.
    const unsigned wait = Channels::RepoChannelBase::sshTimeout();
    scan = std::make_unique<qvbackup::Process>(*ClientChild::loop);
    const std::string name = "backup." + qvcpType;
    scan->setProcessExitCb(QvcpExceptionGuard(static_cast<unsigned>(jobId), name,
        std::function<void(int, int)>([this](int code, int signal) { keyScanExit(code, signal); }), ".status"));
    scan->setProcessTimeoutCb(QvcpExceptionGuard(static_cast<unsigned>(jobId), name,
        std::function<void()>([this] { keyScanExit(-1, 0); }), ".status"));
    // The host was checked not to look like an option; "--" keeps it so.
    scan->exec("ssh-keyscan", {"-T", std::to_string(wait), "-p", std::to_string(scanPort), "--", scanHost},
               wait + 5.0, {"LC_ALL=C"}, StringUtil::sprintf("ssh-keyscan %lu", (unsigned long)jobId));
    scan->startWatchers();
}

void InitJob::keyScanExit(int exitCode, int signal)
{
    // Exit and timeout both lead here, and the one that comes second must not report the job
    // again. The name is qualified because the method finished of this class hides the flag of the
    // base.
    if (Job::finished)
        return;
    const std::string spec = Channels::RepoChannelBase::hostSpec(scanHost, static_cast<uint16_t>(scanPort));
    std::string best;
    // The keys decide, not the exit code: a scan that printed a usable key before it failed still
    // reports it. Of two keys with the same rank the first stays; ssh-rsa (2) followed by
    // ssh-ed25519 (0) gives the second.
    for (const auto& raw : StringUtil::split<std::vector<std::string>>(scan->getStdout(), "\n", false, false)) {
        std::string key = keyOfLine(trimmed(raw, " \t\r"), spec);
        if (!key.empty() && (best.empty() || keyRank(key) < keyRank(best)))
            best = key;
    }
    success = false;
    Job::finished = true;
    if (!best.empty()) {
        hostKey = best;
        // Nothing the daemon can retry: the key waits for a person.
        permanentError = true;
        statusMsg = "The host key of " + spec + " is not confirmed yet: confirm the key reported to use this storage";
    } else {
        permanentError = false;
        std::string why = trimmed(scan->getStderr(), " \t\r\n");
        // The timeout callback passes -1 and 0, which reads "timed out"; a negative code with
        // signal 9 reads "ssh-keyscan ended by signal 9". Otherwise the reason is what the tool
        // wrote to stderr, if anything.
        if (scan->timedOut() || exitCode < 0)
            why = signal ? StringUtil::sprintf("ssh-keyscan ended by signal %d", signal) : "timed out";
        // The text is cut here and not only in the status record, because it is also logged below.
        statusMsg = qvbackup::boundText("Could not read the host key of " + spec + (why.empty() ? "" : ": " + why),
                                        qvbackup::kDetailBytes);
    }
    Log::logf(Log::INFO, 0, nullptr, 0, "[%lu] %s", (unsigned long)jobId, statusMsg.c_str());
    JobManagement::done(this);
}

// Receives the channel's outcome. On success permanentError stays unset and so is left out of the
// record; on failure the channel's error text is copied before the job is handed to done.
void InitJob::finished(bool ok, std::optional<bool> permanent)
{
    Log::logf(Log::INFO, 0, nullptr, 0, "[%lu] Init finished", (unsigned long)jobId);
    if (ok) {
        success = true;
        Job::finished = true;
        statusMsg = "OK";
    } else {
        success = false;
        Job::finished = true;
        statusMsg = channel->getError();
        permanentError = permanent;
    }
    JobManagement::done(this);
}

// Takes the same steps as an init, but without a look at known hosts: a delete goes to the channel
// whatever the storage is.
DeleteJob::DeleteJob(unsigned int id, const nlohmann::json& request) : Job(id, "delete")
{
    validateRequest(request);
    Log::logf(Log::INFO, 0, nullptr, 0, "[%lu] New DeleteJob registered with id: %lu", (unsigned long)jobId,
              (unsigned long)jobId);
    channel = makeChannel(request, [this](bool ok, std::optional<bool> p) { finished(ok, p); });
    channel->prepareDelete(request["storage"]);
}

DeleteJob::~DeleteJob() = default;

bool DeleteJob::start()
{
    channel->startDelete();
    return true;
}

// Mirrors InitJob::finished: the status fields are complete before done is called, and nothing of
// the job is touched after it.
void DeleteJob::finished(bool ok, std::optional<bool> permanent)
{
    Log::logf(Log::INFO, 0, nullptr, 0, "[%lu] Delete finished", (unsigned long)jobId);
    if (ok) {
        success = true;
        Job::finished = true;
        statusMsg = "OK";
    } else {
        success = false;
        Job::finished = true;
        statusMsg = channel->getError();
        permanentError = permanent;
    }
    JobManagement::done(this);
}

} // namespace Jobs
