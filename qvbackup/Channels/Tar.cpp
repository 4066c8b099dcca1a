/*
 * Runs tar for a backup or restore job and joins it to a transport that carries the data. A
 * prepare call checks the storage settings and builds the transport; the matching start call hands
 * over callbacks that drive the rest. The transport's start launches tar, tar's exit stops the
 * transport, and the transport's stop callback reports the result. A failure to start tar, or of
 * tar itself, goes through the transport's errorCleanup to that same callback, with status,
 * permanentError and error holding the outcome meanwhile. Init and Delete run no tar and need only
 * the transport.
 */
#include "Channels/Tar.h"

#include "Channels/TarTransports/Ftp.h"
#include "Channels/TarTransports/Local.h"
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
#include <sys/statvfs.h>
#include <unistd.h>

namespace Channels {

// The extension goes into the name of a new archive, the option onto tar's command line. An empty
// option is left out there, since tar would take an empty argument for a file name.
const Tar::compression Tar::_gzip{".gz", "-z"};
const Tar::compression Tar::_none{"", ""};

namespace {
constexpr double kTarTimeout = 14400;
}

Tar::Tar(unsigned long id, std::string commandName, Finished done) : Channel(id, std::move(commandName), std::move(done))
{
}

Tar::~Tar()
{
    // The process goes first, as its callbacks use the transport. Both go here and not with the
    // other members, because errors and the strings are declared after them and would be destroyed
    // before them, while the callbacks still refer to them.
    process.reset();
    transport.reset();
}

// Must run before the start call of the same kind, which uses the transport without a check.
// Throws on settings it can't use.
void Tar::prepare(const nlohmann::json& storage, Kind kind)
{
    using ptr = nlohmann::json::json_pointer;
    std::list<ptr> required = {ptr("/protocol"), ptr("/path")};
    if (kind != Init)
        required.push_back(ptr("/name"));
    if (kind == Backup || kind == Restore)
        required.push_back(ptr("/compress"));
    // Runs before the validation, so it has to cope with anything: value() throws on JSON that is
    // no object, and the default stands in for a missing protocol, which validateJson is then left
    // to deal with.
    if (storage.is_object() && storage.value("protocol", nlohmann::json()) == "ftps") {
        required.push_back(ptr("/auth"));
        required.push_back(ptr("/host"));
    }
    qvbackup::Util::validateJson(storage, required);
    const std::string& protocol = storage["protocol"].get_ref<const std::string&>();
    const std::string& path = storage["path"].get_ref<const std::string&>();
    if (storage.contains("user"))
        user = storage["user"].get_ref<const std::string&>();
    // Only these two kinds run tar, so only they read its settings. A restore doesn't look at the
    // archive's extension: "compress" has to match how the archive was made.
    if (kind == Backup || kind == Restore) {
        if (storage["compress"].get<bool>())
            compressionSetting = &_gzip;
        if (storage.contains("nice"))
            nice = storage["nice"].get<int>();
        if (storage.contains("ionice"))
            ionice = storage["ionice"].get<int>();
    }
    if (kind != Init) {
        std::string base = storage["name"].get<std::string>();
        // The name becomes a file name in the storage directory.
        if (base.empty() || base == "." || base == ".." || base.find('/') != std::string::npos ||
            base.find('\0') != std::string::npos)
            throw std::runtime_error("Invalid backup name " + qvbackup::Util::quoteForLog(base));
        // Depends on compressionSetting from above. A backup's name is the bare one: "web1" with
        // gzip gives "web1.tar.gz" and "web1.tar.gz.filelist". Restore and Delete are given the
        // full archive name, "web1.tar.gz", and add no extension; a restore needs no file list, so
        // that name stays empty.
        if (kind == Backup) {
            archiveName = base + ".tar" + compressionSetting->extension;
            fileListName = archiveName + ".filelist";
        } else if (kind == Restore) {
            archiveName = base;
        } else {
            archiveName = base;
            fileListName = base + ".filelist";
        }
    }
    restoring = kind == Restore;
    // Init and Delete count as download; neither moves an archive.
    auto direction = kind == Backup ? TarTransports::TarTransport::upload : TarTransports::TarTransport::download;
    std::function<void(const std::string&)> onError;
    if (kind == Init || kind == Delete) {
        onError = [this](const std::string& message) {
            if (!error.empty())
                error += "\n";
            error += message;
            finished(false, false);
        };
    } else {
        // With a tar process in play an error has to be weighed against tar's own status, which
        // transportError does.
        onError = [this](const std::string& message) { transportError(message); };
    }
    if (protocol == "local") {
        transport = std::make_unique<TarTransports::Local>(path, archiveName, fileListName, jobId, name, direction,
                                                           onError);
    } else if (protocol == "ftps") {
        nlohmann::json ftp = {{"auth", storage.at("auth")}, {"host", storage.at("host")},
                              {"insecure", storage.contains("insecure") ? storage["insecure"].get<bool>() : false}};
        // Optional settings are passed on only when present, so that the transport's own defaults
        // hold otherwise.
        if (storage.contains("port"))
            ftp["port"] = storage["port"];
        if (storage.contains("inactivityTimeout"))
            ftp["inactivityTimeout"] = storage["inactivityTimeout"];
        transport = std::make_unique<TarTransports::Ftp>(ftp, path, archiveName, fileListName, jobId, name, direction,
                                                         onError);
    } else {
        throw std::runtime_error("Unknown storage protocol for tar supplied");
    }
    auto [u, g] = ::Util::getpwnam(user);
    uid = u;
    gid = g;
    // Stays null for Init and Delete, hence the null checks in transportError and
    // transportStopFinished.
    if (kind == Backup || kind == Restore)
        process = std::make_unique<qvbackup::Process>(*ClientChild::loop);
}

void Tar::prepareInit(const nlohmann::json& storage)
{
    prepare(storage, Init);
}

void Tar::prepareBackup(const nlohmann::json& storage)
{
    prepare(storage, Backup);
}

void Tar::prepareRestore(const nlohmann::json& storage)
{
    prepare(storage, Restore);
}

void Tar::prepareDelete(const nlohmann::json& storage)
{
    prepare(storage, Delete);
}

std::optional<uint64_t> Tar::getArchiveSize() const
{
    return transport ? transport->getArchiveSize() : std::nullopt;
}

// The first outcome stands. More than one path can end here: transportError reports at once after
// killing tar, and the exit of that tar may come round again through errorCleanup and the stop
// callback.
void Tar::report(bool ok, std::optional<bool> permanent)
{
    if (reported)
        return;
    reported = true;
    // Bounded before finished is called, because error may have grown by all the lines that
    // parseStdErr added.
    error = qvbackup::boundText(error, qvbackup::kDetailBytes);
    finished(ok, permanent);
}

void Tar::startInit()
{
    Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] Starting mkdir", jobId);
    transport->startMkdir([this](bool ok, std::optional<bool> permanent) {
        Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] Transport states mkdir %s", jobId, ok ? "successful" : "failed");
        if (!ok)
            error = transport->getErr();
        report(ok, permanent);
    });
}

void Tar::startDelete()
{
    Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] Starting deleting: %lu!", jobId, jobId);
    transport->startDelete([this](bool ok, std::optional<bool> permanent) {
        Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] Transport states delete %s", jobId, ok ? "successful" : "failed");
        if (!ok)
            error = transport->getErr();
        report(ok, permanent);
    });
}

void Tar::startBackup(const std::string& directory, const std::list<std::string>& elements)
{
    Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] Starting backup: %lu!", jobId, jobId);
    // Kept as copies, since tar is launched later, from the transport's start callback, when the
    // caller's arguments may be gone.
    dir = directory;
    paths = elements;
    transport->start([this](bool ok, std::optional<bool> p) { backupTransportStartFinished(ok, p); },
                     [this](bool ok, std::optional<bool> p) { transportStopFinished(ok, p); });
}

void Tar::startRestore(const std::string& directory, const std::list<std::string>& elements)
{
    Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] Starting restore: %lu!", jobId, jobId);
    dir = directory;
    paths = elements;
    transport->start([this](bool ok, std::optional<bool> p) { restoreTransportStartFinished(ok, p); },
                     [this](bool ok, std::optional<bool> p) { transportStopFinished(ok, p); });
}

void Tar::startFailed(const std::string& text, std::optional<bool> permanent)
{
    error = text;
    Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] %s", jobId, error.c_str());
    // The outcome has to be recorded before errorCleanup: a transport with nothing open may call
    // the stop callback from within that call, and transportStopFinished reads status and
    // permanentError.
    status = false;
    permanentError = permanent;
    transport->errorCleanup();
}

void Tar::backupTransportStartFinished(bool ok, std::optional<bool> permanent)
{
    if (!ok) {
        startFailed(transport->getErr(), permanent);
        return;
    }
    Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] Transport start successfully finished -> starting tar", jobId);
    int fd = transport->getDataFd();
    // tar opens the archive by this path in its own process, so the descriptor is also handed to
    // exec below and must keep its number there.
    fdPath = "/proc/self/fd/" + std::to_string(fd);
    struct stat st;
    if (::stat(fdPath.c_str(), &st) != 0) {
        startFailed(StringUtil::sprintf("Error while stat on file '%s': %s", fdPath.c_str(), strerror(errno)), permanent);
        return;
    }
    // The owner is remembered so that processExit can give the file or pipe back. The chown is
    // needed because opening a /proc/self/fd path checks permissions again, and tar runs as
    // another user than the one that opened it.
    savedUid = st.st_uid;
    savedGid = st.st_gid;
    if (::chown(fdPath.c_str(), uid, gid) != 0) {
        startFailed(StringUtil::sprintf("Failed to chown destination filedescriptorpath '%s': %s", fdPath.c_str(),
                                        strerror(errno)),
                    permanent);
        return;
    }
    // With the archive going to a named path, the -vv listing goes to standard output, which is
    // connected to the file list below. P keeps leading slashes in member names. The line from
    // --totals is where parseStdErr finds the data size.
    std::vector<std::string> args = {"-cvvPf", fdPath};
    if (!compressionSetting->tarOption.empty())
        args.push_back(compressionSetting->tarOption);
    args.push_back("--totals");
    // A name is never read as an option ("--to-command=..." is a file name
    // here).
    args.push_back("--");
    if (paths.empty()) {
        args.push_back(".");
    } else {
        const auto present = qvbackup::Util::presentElements(dir, paths, jobId);
        args.insert(args.end(), present.begin(), present.end());
        // Checked here because tar refuses to create an archive when it is given no names.
        if (present.empty()) {
            startFailed("No Data to backup found", permanent);
            return;
        }
    }
    // A duplicate, so that the number given to the process doesn't depend on the one the transport
    // keeps and closes itself.
    int listFd = ::dup(transport->getFileListFd());
    process->setAlternateStdOutFd(listFd);
    process->setProcessExitCb(QvcpExceptionGuard(static_cast<unsigned>(jobId), name,
        std::function<void(int, int)>([this](int c, int s) { processExit(c, s); }), ".status"));
    process->setProcessTimeoutCb(QvcpExceptionGuard(static_cast<unsigned>(jobId), name,
        std::function<void()>([this] { processTimeout(); }), ".status"));
    process->setStdErrCb([this](qvbackup::Process* p) { errors.drainStdErr(*p); });
    process->endWithParent(SIGTERM);
    try {
        // The change of directory and the start of tar happen with the user's ids, so a directory
        // that user can't enter fails here. The guard ends with the try block, before the handler
        // runs, so the cleanup in startFailed is done with the former ids.
        UidSwitchGuard guard(uid, gid);
        guard.lock();
        if (::chdir(dir.c_str()) != 0)
            throw std::runtime_error(
                StringUtil::sprintf("Failed to change to backupdirectory (%s): %s", dir.c_str(), strerror(errno)));
        // LC_ALL=C keeps tar's messages in English; parseStdErr, onlyMissingMembers and
        // archiveDiskFull search them for fixed phrases.
        process->exec("tar", args, kTarTimeout, {"LC_ALL=C"}, StringUtil::sprintf("tar Backup %lu", jobId), {fd}, nice,
                      ionice);
        process->startWatchers();
    } catch (const std::exception& e) {
        startFailed(e.what(), permanent);
    }
}

void Tar::restoreTransportStartFinished(bool ok, std::optional<bool> permanent)
{
    if (!ok) {
        startFailed(transport->getErr(), permanent);
        return;
    }
    Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] Transport start finished -> starting tar", jobId);
    int fd = transport->getDataFd();
    // tar inherits an open descriptor here and opens no path, so no chown is needed. fdPath stays
    // empty, and processExit skips giving the owner back.
    process->setAlternateStdInFd(::dup(fd));
    // tar keeps the stored modes only for root by itself; the account's user
    // would get them cut by its umask.
    std::vector<std::string> args = {"-x", "--totals", "--preserve-permissions"};
    if (!compressionSetting->tarOption.empty())
        args.push_back(compressionSetting->tarOption);
    if (strip > 0)
        args.push_back("--strip-components=" + std::to_string(strip));
    args.push_back("--");
    // Empty names are dropped. When none is left, as with a list holding only "", tar gets no
    // member names and extracts the whole archive.
    for (const auto& p : paths)
        if (!p.empty())
            args.push_back(p);
    process->setProcessExitCb(QvcpExceptionGuard(static_cast<unsigned>(jobId), name,
        std::function<void(int, int)>([this](int c, int s) { processExit(c, s); }), ".status"));
    process->setProcessTimeoutCb(QvcpExceptionGuard(static_cast<unsigned>(jobId), name,
        std::function<void()>([this] { processTimeout(); }), ".status"));
    process->setStdErrCb([this](qvbackup::Process* p) { errors.drainStdErr(*p); });
    process->endWithParent(SIGTERM);
    try {
        UidSwitchGuard guard(uid, gid);
        guard.lock();
        if (::chdir(dir.c_str()) != 0)
            throw std::runtime_error(
                StringUtil::sprintf("Failed to change to backupdirectory (%s): %s", dir.c_str(), strerror(errno)));
        process->exec("tar", args, kTarTimeout, {"LC_ALL=C"}, StringUtil::sprintf("tar Backup %lu", jobId), {}, nice,
                      ionice);
        process->startWatchers();
    } catch (const std::exception& e) {
        startFailed(e.what(), permanent);
    }
}

namespace {

// tar's complaints of a restore that named members the backup does not
// hold, and nothing worse: a web space's backup holds only the parts it had
// (a web space without "priv" has none in its archive), while its restore
// names them all.
bool onlyMissingMembers(const std::string& errors)
{
    // For example "tar: priv: Not found in archive" followed by "tar: Exiting with failure status
    // due to previous errors" counts one missing member and gives true. A single line of another
    // kind gives false, and so does an output without a missing member: the exit status then has
    // some other cause.
    size_t missing = 0;
    for (const auto& line : StringUtil::split<std::vector<std::string>>(errors, "\n", false, false)) {
        if (line.find(": Not found in archive") != std::string::npos)
            ++missing;
        else if (line.find("Exiting with failure status due to previous errors") == std::string::npos &&
                 !StringUtil::startsWith(line, "Total bytes read") && !line.empty())
            return false;
    }
    return missing > 0;
}

} // namespace

void Tar::processExit(int code, int signal)
{
    // processTimeout handles this case and has its own message; going on would replace it.
    if (process->timedOut())
        return;
    if (restoring && code == 2 && onlyMissingMembers(errors.text())) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "[%lu] Restore of the parts the backup holds; not in it: %s", jobId,
                  qvbackup::boundText(errors.text(), 1024).c_str());
        code = 0;
    }
    // GNU tar exits with 1 when some files differ or changed while they were read. The archive is
    // still complete enough to keep, so this counts as success.
    if (code == 0 || code == 1) {
        status = true;
        if (transport && !fdPath.empty() && transport->getDataFd() >= 0) {
            if (::chown(fdPath.c_str(), savedUid, savedGid) != 0) {
                error = StringUtil::sprintf("Failed to chown destination filedescriptorpath (restore) '%s': %s",
                                            fdPath.c_str(), strerror(errno));
                Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] %s", jobId, error.c_str());
                status = false;
                report(false, false);
                return;
            }
        }
        // Nothing is reported yet: the transport may still have data to send, and its stop
        // callback brings the result to transportStopFinished.
        transport->stop();
        return;
    }
    error = code < 0 ? StringUtil::sprintf("Tar Process received signal %d and exited", signal)
                     : StringUtil::sprintf("Tar Process returned with status code %d", code);
    // Has to be asked before errorCleanup, which may close the descriptor whose file system is
    // examined.
    if (!restoring && archiveDiskFull())
        error += "\nNo space left on device: the file system of the backup storage is full";
    Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] %s", jobId, error.c_str());
    status = false;
    permanentError = false;
    transport->errorCleanup();
}

void Tar::processTimeout()
{
    error = StringUtil::sprintf("Tar Process timed out (%lu)", jobId);
    Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] %s", jobId, error.c_str());
    status = false;
    permanentError = false;
    transport->errorCleanup();
}

void Tar::transportStopFinished(bool ok, std::optional<bool> permanent)
{
    // Tests whether a status has been recorded, not whether it is true. A failed tar therefore
    // comes this way too, and parseStdErr adds tar's own messages to the error. Only a stop that
    // fails before any outcome is known goes on below.
    if (ok || status) {
        if (process)
            parseStdErr();
        // No outcome from tar was recorded, so the transport's result stands for the whole job.
        if (!status) {
            status = ok;
            permanentError = permanent;
        }
        report(*status, permanentError);
        return;
    }
    status = false;
    permanentError = permanent;
    error = transport->getErr();
    Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] %s", jobId, error.c_str());
    transport->errorCleanup();
    report(false, permanentError);
}

void Tar::transportError(const std::string& message)
{
    // tar would otherwise wait on a pipe that nobody serves any more.
    if (process && process->isRunning())
        process->signal(SIGKILL);
    // A restore whose tar has taken all it needs is done, whatever the rest
    // of the download does; a backup whose archive or file list did not
    // reach the storage has failed, however well tar ended.
    if (status && (restoring || !*status)) {
        // A restore with status true is reported as a success here, and a job that had already
        // failed keeps its first error text. A backup with status true falls through and becomes a
        // failure.
        report(*status, false);
        return;
    }
    if (!error.empty())
        error += "\n";
    error += message;
    status = false;
    report(false, false);
}

bool Tar::archiveDiskFull() const
{
    // A short write leaves tar's record (10240 bytes) unwritten; a regular
    // file whose file system has less than that free is full. A pipe (the
    // FTP transport) or a quota says nothing here.
    const int fd = transport ? transport->getDataFd() : -1;
    struct stat st;
    struct statvfs fs;
    // Without a descriptor or its file system data there is no evidence, and tar's plain error
    // stands.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fstatvfs(fd, &fs) != 0)
        return false;
    const std::string text = errors.text();
    if (text.find("Wrote only") == std::string::npos && text.find("No space left on device") == std::string::npos)
        return false;
    // With blocks of 4096 bytes, 2 free ones make 8192 and count as full, while 3 make 12288 and
    // don't. The cast makes the product 64 bits wide.
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < 10240;
}

// Splits tar's messages: the totals line becomes dataSize, other lines are added to error. That
// happens after a success as well, so error can then hold warnings.
void Tar::parseStdErr()
{
    std::string text = errors.text();
    for (const auto& line : StringUtil::split<std::list<std::string>>(text, "\n", true, false)) {
        if (StringUtil::startsWith(line, "Total bytes written")) {
            size_t colon = line.find(':');
            if (colon == std::string::npos) {
                Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] Unable to parse totals line. invalid format!? '%s'", jobId,
                          line.c_str());
                continue;
            }
            // "Total bytes written: 10240 (10KiB, 5MiB/s)" gives 10240: p is the first character
            // after the blanks, e the first after it that is no digit.
            size_t p = line.find_first_not_of(" \t", colon + 1);
            size_t e = line.find_first_not_of("0123456789", p);
            dataSize = static_cast<uint64_t>(std::stoll(line.substr(p, e - p)));
            continue;
        }
        if (!error.empty())
            error += "\n";
        error += line;
    }
}

} // namespace Channels
