#include "Channels/Restic.h"

#include "Channels/CacheDir.h"
#include "Channels/StagedRestore.h"
#include "ClientChild.h"
#include "QvcpExceptionGuard.h"
#include "Version.h"

#include "agent/platform/UidSwitchGuard.h"
#include "common/qvbackup/Process.h"

#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/Util.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Channels {

std::optional<bool> Restic::_versionOk;
std::string Restic::_version;

namespace {
constexpr const char* kMinVersion = "0.9.5";
constexpr double kResticTimeout = 14400;
} // namespace

Restic::Restic(std::string cacheBaseDirectory, unsigned long id, std::string commandName, Finished done)
    : Channel(id, std::move(commandName), std::move(done)), cacheBaseDir(std::move(cacheBaseDirectory))
{
}

Restic::~Restic()
{
    process.reset();
    spentProcess.reset();
    unlockProcess.reset();
    versionProcess.reset();
    removeTmpFiles();
    if (!stagingDir.empty()) {
        try {
            UidSwitchGuard guard(uid, gid);
            guard.lock();
            StagedRestore::remove(stagingDir);
        } catch (const std::exception& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] Failed to remove %s: %s", jobId, stagingDir.c_str(), e.what());
        }
    }
}

void Restic::prepare(const nlohmann::json& storage)
{
    parseConfig(storage);
    if (repoPassword.empty())
        throw std::runtime_error("Empty password not allowed for RESTIC");
    auto [u, g] = ::Util::getpwnam(localUser);
    uid = u;
    gid = g;
    process = std::make_unique<qvbackup::Process>(*ClientChild::loop);
}

std::string Restic::exitText(int code, int signal, const std::string& stderrText) const
{
    std::string text = code < 0
        ? StringUtil::sprintf("Restic process received signal %d and exited (jobId: %lu)", signal, jobId)
        : StringUtil::sprintf("Restic process returned with status code %d (jobId: %lu)", code, jobId);
    if (!stderrText.empty()) {
        if (!text.empty())
            text += "\n";
        text += stderrText;
    }
    return qvbackup::boundText(text, qvbackup::kDetailBytes);
}

void Restic::checkVersion(const std::function<void(bool)>& done)
{
    std::string minText = std::string(") min version required: ") + kMinVersion;
    if (_versionOk) {
        if (!*_versionOk) {
            error = "Unsupported Version found (" + _version + minText;
            Log::logf(Log::ERR, 0, nullptr, 0, "%s (restart required to recheck)", error.c_str());
        }
        done(*_versionOk);
        return;
    }
    Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] Checking the restic version", jobId);
    versionProcess = std::make_unique<qvbackup::Process>(*ClientChild::loop);
    versionProcess->setProcessTimeoutCb(QvcpExceptionGuard(static_cast<unsigned>(jobId), name,
        std::function<void()>([this, done] {
            error = "Restic timed out for version check!";
            Log::log(Log::ERR, 0, nullptr, 0, error);
            done(false);
        }),
        ".status"));
    versionProcess->setProcessExitCb(QvcpExceptionGuard(static_cast<unsigned>(jobId), name,
        std::function<void(int, int)>([this, done, minText](int code, int signal) {
            if (versionProcess->timedOut())
                return;
            if (code != 0) {
                error = exitText(code, signal, versionProcess->getStderr());
                Log::log(Log::ERR, 0, nullptr, 0, error);
                done(false);
                return;
            }
            const std::string& out = versionProcess->getStdout();
            auto words = StringUtil::split<std::vector<std::string>>(out, " ", true, false);
            if (words.size() < 2) {
                error = StringUtil::sprintf("Invalid/Unexpected output from restic for version check: %s", out.c_str());
                Log::log(Log::ERR, 0, nullptr, 0, error);
                done(false);
                return;
            }
            _version = words[1];
            if (Version(_version) < Version(kMinVersion)) {
                error = "Unsupported Version found (" + _version + minText;
                Log::log(Log::ERR, 0, nullptr, 0, error);
                _versionOk = false;
                done(false);
                return;
            }
            _versionOk = true;
            done(true);
        }),
        ".status"));
    versionProcess->exec("restic", {"version"}, 10, {}, "restic version check", {}, std::nullopt, std::nullopt);
    versionProcess->startWatchers();
}

void Restic::startWith(const std::string& command, const std::string& dir, const std::list<std::string>& args)
{
    checkVersion([this, command, dir, args](bool ok) {
        if (!ok) {
            finished(false, true);
            return;
        }
        execRestic(command, dir, args);
    });
}

void Restic::startInit()
{
    RepoChannelBase::ensureRunDirectory();
    startWith("init", runDirectory(), {});
}

void Restic::startBackup(const std::string& dir, const std::list<std::string>& paths)
{
    startWith("backup", dir, paths);
}

void Restic::startRestore(const std::string& dir, const std::list<std::string>& paths)
{
    strippedPath = strip > 0 && !paths.empty() ? paths.front() : std::string();
    startWith("restore", dir, paths);
}

void Restic::startDelete()
{
    RepoChannelBase::ensureRunDirectory();
    startWith("forget", runDirectory(), {repoName});
}

std::string Restic::userCacheDir()
{
    // restic runs as the storage's user and keeps its cache between runs,
    // each user in a directory of its own.
    return CacheDir::forUser(cacheBaseDir, "restic", uid, gid) + "/";
}

void Restic::execRestic(const std::string& command, const std::string& dir, const std::list<std::string>& paths)
{
    const char* daemonPath = ::getenv("PATH");
    env = {StringUtil::sprintf("PATH=%s", daemonPath ? daemonPath : ""), "LC_ALL=C",
           "RESTIC_CACHE_DIR=" + userCacheDir(), "RESTIC_PASSWORD=" + repoPassword};
    std::vector<std::string> args;
    std::string location;
    if (protocol == "ssh/sftp") {
        std::string ssh = sshCommand(jobId, static_cast<int>(uid), static_cast<int>(gid), env);
        ssh += " " + remoteUser + "@" + host;
        if (port != 0)
            ssh += " -p " + std::to_string(port);
        ssh += " -s sftp";
        args.push_back("--option=sftp.command=" + ssh);
        location = "sftp://" + remoteUser + "@" + host + ":" + (port != 0 ? std::to_string(port) : std::string()) +
                   "/" + path;
    } else {
        location = "/" + path;
    }
    env.push_back("RESTIC_REPOSITORY=" + location);
    // A restic killed in the middle of a run (or with its worker) leaves
    // its lock in the repository, and the next forget or check would find
    // it locked: stale locks are removed before every job that reads or
    // changes the repository (a backup: once it finds the repository
    // locked). restic removes only locks whose process is gone from this
    // host, or that nobody has renewed for half an hour.
    unlockArgs.clear();
    if (command != "init") {
        unlockArgs = args;
        unlockArgs.push_back("unlock");
    }
    if (command == "backup" && !repoName.empty())
        args.push_back("--tag=" + repoName);
    if (command == "backup")
        args.push_back("--json");
    if (command == "init")
        args.push_back("--quiet");
    args.push_back(command);
    if (command == "backup") {
        const auto present = qvbackup::Util::presentElements(dir, paths, jobId);
        args.insert(args.end(), present.begin(), present.end());
        if (present.empty()) {
            error = "No Data to backup found";
            Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] %s", jobId, error.c_str());
            throw std::runtime_error(error);
        }
    } else if (command == "restore") {
        args.push_back(repoName);
        for (const auto& p : paths)
            if (!p.empty())
                args.push_back("--include=" + p);
        args.push_back("--target=./");
    } else if (command == "forget") {
        for (const auto& p : paths)
            args.push_back(p);
    }
    commandArgs = std::move(args);
    if (command == "backup") {
        backupDir = dir;
        backupPaths = paths;
    }

    std::string workDir = dir;
    if (command == "restore") {
        // restic writes into an existing tree through the links it finds
        // there (as root, over any file of the system): it restores into an
        // empty directory of the restoring user's instead, and the result is
        // moved into place when restic has ended.
        UidSwitchGuard guard(uid, gid);
        guard.lock();
        stagingDir = StagedRestore::create(dir);
        restoreTarget = dir;
        workDir = stagingDir;
    }

    // A backup takes a shared lock, which only an exclusive one (of a
    // forget or check) stands against: it runs at once, and removes stale
    // locks first only when it found the repository locked. The unlock is a
    // login and a key derivation of its own, most of a second per backup.
    if (unlockArgs.empty() || (command == "backup" && !lockRetried)) {
        runCommand(workDir);
        return;
    }
    unlockProcess = std::make_unique<qvbackup::Process>(*ClientChild::loop);
    unlockProcess->setProcessExitCb(QvcpExceptionGuard(static_cast<unsigned>(jobId), name,
        std::function<void(int, int)>([this, workDir](int code, int signal) {
            if (code != 0) {
                // The job itself says what is wrong when it matters.
                std::string why = qvbackup::boundText(StringUtil::ctrim(unlockErrors.text(), " \t\r\n"), 1024);
                Log::logf(Log::WARNING, 0, nullptr, 0, "[%lu] restic unlock ended with %s %d: %s", jobId,
                          code < 0 ? "signal" : "status", code < 0 ? signal : code, why.c_str());
            }
            runCommand(workDir);
        }),
        ".status"));
    unlockProcess->setStdErrCb([this](qvbackup::Process* p) { unlockErrors.drainStdErr(*p); });
    startProcess(*unlockProcess, unlockArgs, workDir);
}

void Restic::runCommand(const std::string& dir)
{
    process->setProcessExitCb(
        QvcpExceptionGuard(static_cast<unsigned>(jobId), name,
                           std::function<void(int, int)>([this](int c, int s) { processExit(c, s); }), ".status"));
    process->setProcessTimeoutCb(QvcpExceptionGuard(static_cast<unsigned>(jobId), name,
                                                    std::function<void()>([this] { processTimeout(); }), ".status"));
    process->setStdOutCb([this](qvbackup::Process* p) { output.drainStdOut(*p); });
    process->setStdErrCb([this](qvbackup::Process* p) { errors.drainStdErr(*p); });
    startProcess(*process, commandArgs, dir);
}

void Restic::startProcess(qvbackup::Process& p, const std::vector<std::string>& args, const std::string& dir)
{
    // restic ends with the worker that supervises it: on TERM it gives
    // back its lock; left running it would hold it unseen.
    p.endWithParent(SIGTERM);
    // Its ssh ends with it.
    p.ownProcessGroup(true);
    // This restic says nothing while it restores: only the time limit
    // holds there.
    if (restoreTarget.empty())
        p.setInactivityLimit(inactivityLimit());
    UidSwitchGuard guard(uid, gid);
    guard.lock();
    if (::chdir(dir.c_str()) != 0)
        throw std::runtime_error(
            StringUtil::sprintf("Failed to change to backupdirectory (%s): %s", dir.c_str(), strerror(errno)));
    p.exec("restic", args, kResticTimeout, env, StringUtil::sprintf("restic backup %lu", jobId), {}, nice, ionice);
    p.startWatchers();
    guard.unlock();
}

bool Restic::finishRestore()
{
    std::string failures;
    {
        UidSwitchGuard guard(uid, gid);
        guard.lock();
        failures = StagedRestore::moveIntoPlace(
            strippedPath.empty() ? stagingDir : stagingDir + "/" + strippedPath, restoreTarget);
        StagedRestore::remove(stagingDir);
    }
    stagingDir.clear();
    if (failures.empty())
        return true;
    error = qvbackup::boundText(failures, qvbackup::kDetailBytes);
    Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] %s", jobId, error.c_str());
    return false;
}

bool Restic::retryAfterUnlock(int code)
{
    if (code != 1 || lockRetried || backupDir.empty() ||
        errors.text().find("unable to create lock") == std::string::npos)
        return false;
    lockRetried = true;
    removeTmpFiles();
    Log::logf(Log::INFO, 0, nullptr, 0, "[%lu] The repository is locked: removing stale locks and trying again",
              jobId);
    // The ended process is inside its own exit callback: it is kept until
    // the channel goes.
    spentProcess = std::move(process);
    process = std::make_unique<qvbackup::Process>(*ClientChild::loop);
    errors = qvbackup::BoundedOutput{qvbackup::kToolErrorHead, qvbackup::kToolErrorTail};
    output = qvbackup::BoundedOutput{64 * 1024, 1024 * 1024};
    execRestic("backup", backupDir, backupPaths);
    return true;
}

void Restic::processExit(int code, int signal)
{
    if (reported || retryAfterUnlock(code))
        return;
    reported = true;
    std::string ssh = sshLog();
    // Nothing secret outlives the run, whatever the job does next.
    removeTmpFiles();
    if (code == 0 || code == 3) {
        parseOutput();
        if (!stagingDir.empty() && !finishRestore()) {
            finished(false, false);
            return;
        }
        finished(true, std::nullopt);
        return;
    }
    error = exitText(code, signal, errors.text());
    if (!ssh.empty() && error.find(ssh) == std::string::npos)
        error = qvbackup::boundText(error + "\n" + ssh, qvbackup::kDetailBytes);
    Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] %s", jobId, error.c_str());
    finished(false, false);
}

void Restic::processTimeout()
{
    if (reported)
        return;
    reported = true;
    removeTmpFiles();
    error = process->inactive()
                ? StringUtil::sprintf("Restic process wrote nothing for %u seconds and was ended (jobId: %lu)",
                                      inactivityLimit(), jobId)
                : StringUtil::sprintf("Restic process timed out (jobId: %lu)", jobId);
    Log::log(Log::ERR, 0, nullptr, 0, error);
    finished(false, false);
}

void Restic::parseOutput()
{
    for (const auto& line : StringUtil::split<std::list<std::string>>(output.text(), "\n", true, false)) {
        if (!nlohmann::json::accept(line))
            continue;
        nlohmann::json doc = nlohmann::json::parse(line);
        if (doc.at("message_type") != "summary")
            continue;
        dataSize = doc.at("total_bytes_processed").get<uint64_t>();
        // What this snapshot put into the repository: packed where this
        // restic says so, as added otherwise (older versions).
        if (doc.contains("data_added_packed") && doc["data_added_packed"].is_number_unsigned())
            archiveSize = doc["data_added_packed"].get<uint64_t>();
        else if (doc.contains("data_added") && doc["data_added"].is_number_unsigned())
            archiveSize = doc["data_added"].get<uint64_t>();
        repoName = doc.at("snapshot_id").get<std::string>();
    }
}

} // namespace Channels
