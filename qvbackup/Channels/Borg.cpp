#include "Channels/Borg.h"

#include "Channels/CacheDir.h"
#include "Channels/StagedRestore.h"

#include "ClientChild.h"
#include "QvcpExceptionGuard.h"
#include "Util.h"

#include "agent/platform/UidSwitchGuard.h"
#include "common/qvbackup/Process.h"

#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/Util.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace Channels {

namespace {
constexpr double kTimeout = 14400;
constexpr unsigned kLockWaitSeconds = 120;

// The exception a traceback ends with ("BrokenPipeError: [Errno 32] Broken
// pipe"), or the text itself when it is none.
std::string exceptionLine(const std::string& message)
{
    if (!StringUtil::startsWith(message, "Traceback (most recent call last):"))
        return message;
    std::string tb = message.substr(0, message.find("\nPlatform: "));
    tb = StringUtil::trim(tb, " \t\r\n");
    const size_t nl = tb.rfind('\n');
    return nl == std::string::npos ? tb : tb.substr(nl + 1);
}
} // namespace

Borg::Borg(std::string cacheBaseDirectory, unsigned long id, std::string commandName, Finished done)
    : Channel(id, std::move(commandName), std::move(done)), cacheBaseDir(std::move(cacheBaseDirectory))
{
}

Borg::~Borg()
{
    process.reset();
    removeTmpFiles();
    if (!stagingDir.empty()) {
        try {
            UidSwitchGuard guard(static_cast<unsigned>(localUid), static_cast<unsigned>(localGid));
            guard.lock();
            StagedRestore::remove(stagingDir);
        } catch (const std::exception& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] Failed to remove %s: %s", jobId, stagingDir.c_str(), e.what());
        }
    }
}

void Borg::prepare(const nlohmann::json& storage)
{
    parseConfig(storage);
    auto [uid, gid] = ::Util::getpwnam(localUser);
    localUid = static_cast<int>(uid);
    localGid = static_cast<int>(gid);
    process = std::make_unique<qvbackup::Process>(*ClientChild::loop);
}

void Borg::prepareInit(const nlohmann::json& storage)
{
    prepare(storage);
}

void Borg::prepareDelete(const nlohmann::json& storage)
{
    prepare(storage);
}

void Borg::prepareBackup(const nlohmann::json& storage)
{
    using ptr = nlohmann::json::json_pointer;
    qvbackup::Util::validateJson(storage, {ptr("/protocol"), ptr("/name"), ptr("/path")});
    prepare(storage);
    backup = true;
}

void Borg::prepareRestore(const nlohmann::json& storage)
{
    using ptr = nlohmann::json::json_pointer;
    qvbackup::Util::validateJson(storage, {ptr("/protocol"), ptr("/name"), ptr("/path")});
    prepare(storage);
}

void Borg::startInit()
{
    RepoChannelBase::ensureRunDirectory();
    execBorg("init", runDirectory(), {});
}

void Borg::startBackup(const std::string& directory, const std::list<std::string>& paths)
{
    execBorg("create", directory, paths);
}

void Borg::startRestore(const std::string& directory, const std::list<std::string>& paths)
{
    // borg, run as the restoring user, gives a directory it extracts over
    // an existing one that user's own group: the live web root would lose
    // the web server's. It extracts into an empty directory instead, whose
    // tree is then merged into place keeping what stands.
    {
        UidSwitchGuard guard(static_cast<unsigned>(localUid), static_cast<unsigned>(localGid));
        guard.lock();
        stagingDir = StagedRestore::create(directory);
    }
    restoreTarget = directory;
    execBorg("extract", stagingDir, paths);
}

bool Borg::finishRestore()
{
    std::string failures;
    {
        UidSwitchGuard guard(static_cast<unsigned>(localUid), static_cast<unsigned>(localGid));
        guard.lock();
        failures = StagedRestore::moveIntoPlace(stagingDir, restoreTarget);
        StagedRestore::remove(stagingDir);
    }
    stagingDir.clear();
    if (failures.empty())
        return true;
    error = qvbackup::boundText(failures, qvbackup::kDetailBytes);
    Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] %s", jobId, error.c_str());
    return false;
}

void Borg::startDelete()
{
    RepoChannelBase::ensureRunDirectory();
    execBorg("delete", runDirectory(), {});
}

void Borg::execBorg(const std::string& command, const std::string& directory, const std::list<std::string>& paths)
{
    std::vector<std::string> env = {"LC_ALL=C"};
    borgBaseDir = CacheDir::forUser(cacheBaseDir, "borg", static_cast<uid_t>(localUid), static_cast<gid_t>(localGid));
    env.push_back("BORG_BASE_DIR=" + borgBaseDir);
    if (!repoPassword.empty())
        env.push_back("BORG_PASSPHRASE=" + repoPassword);
    else
        env.push_back("BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes");

    std::string location;
    if (protocol == "ssh/sftp") {
        std::vector<std::string> sshEnv;
        std::string rsh = sshCommand(jobId, localUid, localGid, sshEnv);
        env.insert(env.end(), sshEnv.begin(), sshEnv.end());
        env.push_back("BORG_RSH=" + rsh);
        location = "ssh://" + remoteUser + "@" + host;
        if (port != 0)
            location += ":" + std::to_string(port) + "/";
        location += path;
    } else {
        location = path;
    }
    if (!repoName.empty())
        location += "::" + repoName;

    // A traceback's report of the host (platform, versions, arguments)
    // only pushes the exception's own line out of the bounded detail.
    env.push_back("BORG_SHOW_SYSINFO=no");

    // borg's default gives up on a held lock after a second. A repository
    // is held by another job on it, or by the storage's `borg serve` of a
    // connection that was cut: that server hears of the cut only once a
    // retransmission of its own meets our host's reset, at most TCP's two
    // minutes apart once the hosts reach each other again. borg looks
    // again every tenth of the wait, so a longer one would also cost more
    // after the lock is free.
    std::vector<std::string> args = {"--log-json", command, "--lock-wait", std::to_string(kLockWaitSeconds)};
    // The progress report keeps a healthy run from looking stalled.
    if (command == "create" || command == "extract" || command == "delete")
        args.push_back("--progress");
    if (command == "create") {
        args.push_back("--json");
        args.push_back("--stats");
    } else if (command == "init") {
        args.push_back("-e");
        args.push_back(repoPassword.empty() ? "none" : "repokey");
    } else if (command == "extract" && strip > 0) {
        args.push_back("--strip-components");
        args.push_back(std::to_string(strip));
    }
    args.push_back(location);
    if (command == "create") {
        const auto present = qvbackup::Util::presentElements(directory, paths, jobId);
        args.insert(args.end(), present.begin(), present.end());
        if (present.empty()) {
            error = "No Data to backup found";
            Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] %s", jobId, error.c_str());
            throw std::runtime_error(error);
        }
    } else if (command == "extract") {
        for (const auto& p : paths)
            args.push_back(p);
    }

    process->setProcessExitCb(
        QvcpExceptionGuard(static_cast<unsigned>(jobId), name,
                           std::function<void(int, int)>([this](int c, int s) { processExit(c, s); }), ".status"));
    process->setProcessTimeoutCb(QvcpExceptionGuard(static_cast<unsigned>(jobId), name,
                                                    std::function<void()>([this] { processTimeout(); }), ".status"));
    process->setStdErrCb([this](qvbackup::Process* p) { readErrors(*p); });
    process->ownProcessGroup(true);
    process->setInactivityLimit(inactivityLimit());
    // A borg that outlived a killed worker would finish an archive nobody
    // hears of and hold the repository's lock against the next job; on
    // TERM it gives the lock back.
    process->endWithParent(SIGTERM);

    UidSwitchGuard guard(static_cast<unsigned>(localUid), static_cast<unsigned>(localGid));
    guard.lock();
    if (::chdir(directory.c_str()) != 0)
        throw std::runtime_error(StringUtil::sprintf("Failed to change to backupdirectory (%s): %s",
                                                     directory.c_str(), strerror(errno)));
    process->exec("borg", args, kTimeout, env, StringUtil::sprintf("borg backup %lu", jobId), {}, nice, ionice);
    process->startWatchers();
    guard.unlock();
}

void Borg::processExit(int exitCode, int signal)
{
    if (reported)
        return;
    reported = true;
    std::string ssh = sshLog();
    // Nothing secret outlives the run, whatever the job does next.
    removeTmpFiles();
    if (exitCode == 0 || exitCode == 1) {
        parseOutput();
        if (!stagingDir.empty() && !finishRestore()) {
            finished(false, false);
            return;
        }
        finished(true, std::nullopt);
        return;
    }
    if (exitCode < 0)
        error = StringUtil::sprintf("Borg process received signal %d and exited (jobId: %lu)", signal, jobId);
    else
        error = StringUtil::sprintf("Borg process returned with status code %d (jobId: %lu)", exitCode, jobId);
    // The whole of it, tracebacks included, for whoever debugs the host.
    if (Log::wants(Log::DEBUG, 0))
        Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] borg said: %s", jobId, errors.text().c_str());
    const std::string said = reportedErrors(errors.text(), protocol == "ssh/sftp");
    if (!said.empty())
        error += "\n" + said;
    if (!ssh.empty() && error.find(ssh) == std::string::npos)
        error += "\n" + ssh;
    error = qvbackup::boundText(error, qvbackup::kDetailBytes);
    Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] %s", jobId, error.c_str());
    finished(false, false);
}

void Borg::processTimeout()
{
    if (reported)
        return;
    reported = true;
    removeTmpFiles();
    error = process->inactive()
                ? StringUtil::sprintf("Borg process wrote nothing for %u seconds and was ended (jobId: %lu)",
                                      inactivityLimit(), jobId)
                : StringUtil::sprintf("Borg process timed out (%lu)", jobId);
    Log::log(Log::ERR, 0, nullptr, 0, error);
    finished(false, false);
}

void Borg::parseOutput()
{
    if (!backup)
        return;
    try {
        nlohmann::json doc = nlohmann::json::parse(process->getStdout());
        nlohmann::json::json_pointer original("/archive/stats/original_size");
        nlohmann::json::json_pointer compressed("/archive/stats/compressed_size");
        if (doc.contains(original))
            dataSize = doc[original].get<uint64_t>();
        if (doc.contains(compressed))
            archiveSize = doc[compressed].get<uint64_t>();
    } catch (const nlohmann::json::parse_error& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to parse borg output (jobId: %lu): %s", jobId, e.what());
    }
}

bool Borg::isProgressLine(std::string_view line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.empty() || line.front() != '{' || line.size() > 64 * 1024)
        return false;
    const nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
    if (!doc.is_object())
        return false;
    const auto type = doc.find("type");
    return type != doc.end() && type->is_string() &&
           (*type == "archive_progress" || *type == "progress_percent" || *type == "progress_message");
}

void Borg::readErrors(qvbackup::Process& p)
{
    char buf[65536];
    // A bounded amount per call, as the other readers.
    for (int i = 0; i < 16; ++i) {
        ssize_t n = p.readStdErr(buf, sizeof buf);
        if (n == 0 && !partialLine.empty()) {
            errors.append(partialLine.data(), partialLine.size());
            partialLine.clear();
        }
        if (n <= 0)
            return;
        partialLine.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = partialLine.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string_view line(partialLine.data() + start, nl + 1 - start);
            if (!isProgressLine(line))
                errors.append(line.data(), line.size());
        }
        partialLine.erase(0, start);
        // A line without end goes as it is.
        if (partialLine.size() > 64 * 1024) {
            errors.append(partialLine.data(), partialLine.size());
            partialLine.clear();
        }
    }
}

std::string Borg::reportedErrors(const std::string& err, bool remoteRepository)
{
    std::string out;
    auto add = [&out](const std::string& line) {
        if (!out.empty())
            out += "\n";
        out += line;
    };
    std::list<std::string> lines = removeUsage(err);
    if (lines.empty())
        return out;
    if (lines.front().compare(0, 1, "{") != 0) {
        for (const auto& line : lines)
            add(line);
        return out;
    }
    std::vector<std::string> messages;
    for (const auto& line : lines) {
        nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
        if (doc.is_discarded())
            doc = {{"type", "log_message"}, {"levelname", "ERROR"}, {"message", line}};
        if (!doc.is_object() || !doc.contains("levelname") || !doc["levelname"].is_string() ||
            !doc.contains("message") || !doc["message"].is_string())
            continue;
        const std::string& level = doc["levelname"].get_ref<const std::string&>();
        const std::string& message = doc["message"].get_ref<const std::string&>();
        // What ssh or the remote borg said comes as a warning "Remote: ...";
        // without it a refused connection or host key would read only
        // "Connection closed by remote host".
        if (level == "ERROR" || (level == "WARNING" && StringUtil::startsWith(message, "Remote: ")))
            messages.push_back(message);
    }
    for (size_t i = 0; i < messages.size(); ++i) {
        // borg's report of an exception it did not expect is two messages:
        // "Local Exception", then the traceback, whose last line says what
        // it was.
        if (messages[i] != "Local Exception" || i + 1 == messages.size() ||
            !StringUtil::startsWith(messages[i + 1], "Traceback ")) {
            add(exceptionLine(messages[i]));
            continue;
        }
        const std::string what = exceptionLine(messages[++i]);
        // ssh has ended (the host went silent, or dropped us) while borg
        // was writing to it: what borg says when it reads that end first.
        if (remoteRepository && StringUtil::startsWith(what, "BrokenPipeError"))
            add("Connection closed by remote host (Local Exception: " + what + ")");
        else
            add("Local Exception: " + what);
    }
    return out;
}

std::list<std::string> Borg::removeUsage(const std::string& text)
{
    auto lines = StringUtil::split<std::list<std::string>>(text, "\n", false, false);
    if (StringUtil::startsWith(text, "usage") && !lines.empty()) {
        lines.pop_front();
        while (!lines.empty() && !lines.front().empty() && isspace(static_cast<unsigned char>(lines.front()[0])))
            lines.pop_front();
    }
    return lines;
}

} // namespace Channels
