/*
 * Dumps or imports a list of MySQL databases, one child process at a time, through files in a
 * temporary directory. prepare makes that directory and must run before startProcess. startNext
 * then opens the files for one database and starts mysqldump or mysql; exitHandling tidies up and
 * calls startNext again until the list is done. The callback gets one outcome for the whole list,
 * and the flag reported keeps exit and timeout from giving a second one.
 */
#include "Resources/MySQLDump.h"

#include "ClientChild.h"
#include "QvcpExceptionGuard.h"
#include "Util.h"

#include "common/MySqlOptionFile.h"
#include "agent/platform/UidSwitchGuard.h"
#include "common/qvbackup/Process.h"

#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/Util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace Resources {

namespace {
// Seconds, given to each child process anew: every database gets its own four hours.
constexpr double kTimeout = 14400;
// getRestoreElements returns a reference, so the empty list has to outlive the call.
const std::list<std::string> kNoElements;
} // namespace

MySQLDump::MySQLDump(const nlohmann::json& target, unsigned long jobId, std::string commandName, directions dir)
    : Resource(jobId, std::move(commandName), dir)
{
    if (!target.is_object() || !target.contains("databases") || !target["databases"].is_array())
        throw std::runtime_error("Config is missing 'databases' or 'databases' is not an array");
    using ptr = nlohmann::json::json_pointer;
    size_t n = 0;
    for (const auto& entry : target["databases"]) {
        // Counted before the checks so that messages start at one: the first bad entry reads
        // "Entry 1 of databases is invalid".
        ++n;
        try {
            qvbackup::Util::validateJson(entry, {ptr("/database"), ptr("/password"), ptr("/user")});
            const std::string& db = entry["database"].get_ref<const std::string&>();
            // The name becomes both a file name in the temporary directory and a bare command line
            // argument. A slash would lead out of the directory, and a leading dash would be read
            // as an option.
            if (db.empty() || db.find('/') != std::string::npos || db[0] == '-' || db == "." || db == "..")
                throw std::runtime_error("invalid database name " + qvbackup::Util::quoteForLog(db));
            // Refused here, before anything is made: a value that would end
            // its line in an option file.
            common::mysqlOptionValue("user", entry["user"].get<std::string>());
            common::mysqlOptionValue("password", entry["password"].get<std::string>());
            if (entry.contains("host"))
                common::mysqlOptionValue("host", entry["host"].get<std::string>());
            if (entry.contains("target-database"))
                common::mysqlOptionValue("target-database", entry["target-database"].get<std::string>());
            if (entry.contains("port") && !entry["port"].is_number_unsigned())
                throw std::runtime_error("port must be a number");
        } catch (const std::exception& e) {
            throw std::runtime_error(StringUtil::sprintf("Entry %zu of databases is invalid: %s", n, e.what()));
        }
    }
    databases = target["databases"];
    // These ids own the temporary directory and are the ones given to UidSwitchGuard in startNext.
    auto [u, g] = ::Util::getpwnam("quintovale");
    uid = u;
    gid = g;
}

MySQLDump::~MySQLDump()
{
    // The process goes before the files it works with. The option file holds a password, so it is
    // removed even when the job ends early.
    process.reset();
    if (!iniFile.empty())
        ::unlink(iniFile.c_str());
    if (dumpFd >= 0)
        ::close(dumpFd);
    if (!tmpDir.empty()) {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(tmpDir, ec);
    }
}

const std::string& MySQLDump::prepare()
{
    std::string dir = qvbackup::Util::getTmpDir();
    if (::chown(dir.c_str(), uid, gid) != 0) {
        // Saved first, because rmdir may overwrite errno. The directory is removed here since
        // tmpDir is not set yet, and neither cleanup nor the destructor would find it.
        int e = errno;
        ::rmdir(dir.c_str());
        throw std::runtime_error(
            StringUtil::sprintf("Failed to chown temporary backup dir '%s': %s", dir.c_str(), strerror(e)));
    }
    tmpDir = dir;
    return tmpDir;
}

void MySQLDump::startProcess(std::function<void(bool, const std::list<std::string>&)> cb)
{
    callback = std::move(cb);
    if (direction == BACKUP) {
        Log::log(Log::INFO, 0, nullptr, 0, "Starting MySQLdump");
        // An exception from the first database reaches the caller; for the later ones exitHandling
        // catches it. With an empty list the callback runs inside this call.
        startNextDump();
    } else if (direction == RESTORE) {
        Log::log(Log::INFO, 0, nullptr, 0, "Starting MySQL import");
        startNextImport();
    } else {
        throw std::runtime_error("Invalid direction selected");
    }
}

void MySQLDump::cleanup()
{
    if (tmpDir.empty())
        return;
    // May throw, and then tmpDir is still set, so the destructor tries again. Once it is cleared,
    // a second call does nothing.
    std::filesystem::remove_all(tmpDir);
    tmpDir.clear();
}

const std::list<std::string>& MySQLDump::getRestoreElements()
{
    return kNoElements;
}

void MySQLDump::startNextDump()
{
    startNext(false);
}

void MySQLDump::startNextImport()
{
    startNext(true);
}

void MySQLDump::startNext(bool import)
{
    // With two databases the calls see index 0, 1 and 2, and the third reports success with the
    // names of both dump files.
    if (dbIndex >= databases.size()) {
        reported = true;
        callback(true, dumpFiles);
        return;
    }
    UidSwitchGuard guard(uid, gid);
    const nlohmann::json& entry = databases[dbIndex];
    const std::string db = entry["database"].get<std::string>();
    std::string targetDb;
    // The constructor accepts an entry without "target-database", as a dump does not need it; for
    // an import at() throws here.
    if (import)
        targetDb = entry.at("target-database").get<std::string>();
    Log::logf(Log::INFO, 0, nullptr, 0, import ? "Importing database %s" : "Dumping database %s", db.c_str());
    std::string dir = tmpDir.empty() || tmpDir.back() != '/' ? tmpDir + "/" : tmpDir;
    std::string dumpName = db + ".sql";
    std::string dumpPath = dir + dumpName;
    std::string ini = dir + db + (import ? "-import.ini" : "-dump.ini");

    guard.lock();
    // An import reads the file that the channel has extracted, so it must exist. A dump must
    // create its own: O_EXCL makes a database listed twice fail on the second round instead of
    // overwriting the first dump.
    if (import)
        dumpFd = ::open(dumpPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    else
        dumpFd = ::open(dumpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (dumpFd < 0)
        throw std::runtime_error(
            StringUtil::sprintf("Failed to create sql-dump file (%s): %s", dumpPath.c_str(), strerror(errno)));
    // The password goes into a file that only its owner can read, not onto the command line, where
    // other users could see it in the process list.
    int iniFd = ::open(ini.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (iniFd < 0)
        throw std::runtime_error(
            StringUtil::sprintf("Failed to create ini-file for dump (%s): %s", ini.c_str(), strerror(errno)));
    // Remembered as soon as the file exists, so that the destructor removes it if a later step
    // throws.
    iniFile = ini;
    guard.unlock();
    // Only the name, such as "shop.sql": the list is relative to the temporary directory.
    dumpFiles.push_back(dumpName);

    std::string host = entry.contains("host") ? entry["host"].get<std::string>() : std::string("localhost");
    // The group must be one that the tool reads: mysql takes [client], mysqldump takes
    // [mysqldump].
    std::string text = std::string(import ? "[client]" : "[mysqldump]") +
                       "\nuser=" + common::mysqlOptionValue("user", entry["user"].get<std::string>()) +
                       "\npassword=" + common::mysqlOptionValue("password", entry["password"].get<std::string>()) +
                       "\nhost=" + common::mysqlOptionValue("host", host) + "\n";
    // A server on another port than the standard one.
    if (entry.contains("port"))
        text += "port=" + std::to_string(entry["port"].get<unsigned>()) + "\n";
    if (import)
        text += "database=" + common::mysqlOptionValue("target-database", targetDb) + "\n";
    ssize_t w = ::write(iniFd, text.data(), text.size());
    // Kept because close may change errno before the message is built.
    int werr = errno;
    ::close(iniFd);
    if (w < 0)
        throw std::runtime_error(
            StringUtil::sprintf("Failed to write to ini-file for dump (%s): %s", ini.c_str(), strerror(werr)));
    // A short write could cut off an option, for example the host, and the tool would run without
    // it.
    if (static_cast<size_t>(w) != text.size())
        throw std::runtime_error(StringUtil::sprintf("Failed to write all data to ini-file (%s)", ini.c_str()));

    process = std::make_unique<qvbackup::Process>(*ClientChild::loop);
    process->setProcessExitCb(QvcpExceptionGuard(static_cast<unsigned>(id), name,
        std::function<void(int, int)>([this, import](int c, int s) { exitHandling(c, s, import); }), ".status"));
    process->setProcessTimeoutCb(
        QvcpExceptionGuard(static_cast<unsigned>(id), name, std::function<void()>([this] { timeout(); }), ".status"));
    // The MySQL tools accept this option only as the first argument.
    std::vector<std::string> args = {"--defaults-extra-file=" + iniFile};
    std::vector<int> keep;
    if (!import) {
        // With descriptor 7 mysqldump writes to "/proc/self/fd/7", the file opened above, and need
        // not find it by name. The descriptor is close-on-exec, so it is listed in keep to be
        // there in the child.
        args.push_back("--result-file=/proc/self/fd/" + std::to_string(dumpFd));
        if (!entry.contains("create-db") || !entry["create-db"].get<bool>())
            args.push_back("--no_create_db");
        keep.push_back(dumpFd);
    }
    // The import goes into the target database: a database named on mysql's
    // command line would win over the option file's "database=" and load
    // the dump into the source database instead.
    args.push_back(import ? targetDb : db);

    guard.lock();
    if (::chdir(tmpDir.c_str()) != 0)
        throw std::runtime_error(
            StringUtil::sprintf("Failed to change to dumpdirectory (%s): %s", tmpDir.c_str(), strerror(errno)));
    // Moved on before the child starts, so that the next call from exitHandling takes the
    // following database.
    ++dbIndex;
    if (import) {
        // The process layer takes the descriptor over and closes it.
        process->setAlternateStdInFd(dumpFd);
        // Forgotten here so that exitHandling and the destructor do not close a number that may
        // belong to another file by then.
        dumpFd = -1;
    }
    process->exec(import ? "mysql" : "mysqldump", args, kTimeout, {"LC_ALL=C"},
                  StringUtil::sprintf(import ? "mysql %lu" : "mysqldump %lu", (unsigned long)id), keep, std::nullopt,
                  std::nullopt);
    process->startWatchers();
    guard.unlock();
}

void MySQLDump::exitHandling(int code, int signal, bool import)
{
    // A timeout is reported by timeout(), so the exit that belongs to it must neither start the
    // next database nor call back.
    if (reported || process->timedOut())
        return;
    if (!iniFile.empty()) {
        ::unlink(iniFile.c_str());
        iniFile.clear();
    }
    // Only a dump still has it open here; the next round stores its own descriptor in the same
    // member.
    if (dumpFd >= 0) {
        ::close(dumpFd);
        dumpFd = -1;
    }
    const char* tool = import ? "mysql" : "mysqldump";
    if (code == 0) {
        // Left to the exception guard, a throw would be logged and sent, but the callback would
        // not run and the job would stay unfinished.
        try {
            startNext(import);
        } catch (const std::exception& e) {
            error = e.what();
            reported = true;
            callback(false, {});
        }
        return;
    }
    // A negative code means death by signal, so the message names the signal. A code of 2 gives
    // "mysqldump process returned with status code 2", followed by what the tool wrote to stderr.
    // The first failure ends the whole list.
    if (code < 0) {
        error = StringUtil::sprintf("%s process received signal %d and exited (jobId: %lu)", tool, signal,
                                    (unsigned long)id);
    } else {
        error = StringUtil::sprintf("%s process returned with status code %d (jobId: %lu)", tool, code,
                                    (unsigned long)id);
        if (!process->getStderr().empty())
            error += "\n" + process->getStderr();
    }
    Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] %s", (unsigned long)id, error.c_str());
    reported = true;
    callback(false, {});
}

void MySQLDump::timeout()
{
    if (reported)
        return;
    // The password file goes at once; an open dump descriptor stays until the destructor closes
    // it.
    if (!iniFile.empty()) {
        ::unlink(iniFile.c_str());
        iniFile.clear();
    }
    error = "Process timed out";
    reported = true;
    callback(false, {});
}

} // namespace Resources
