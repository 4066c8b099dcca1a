#include "QVDBBackup.h"

#include "Args.h"
#include "Text.h"

#include "common/MySqlOptionFile.h"
#include "common/qvbackup/Process.h"

#include "libtessel/DB/DbHosts.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/StringUtil.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using qvdbbackup::tr;

namespace {

std::string trs(const char* msgid)
{
    return tr(msgid);
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string optionValue(const char* setting, const std::string& value)
{
    return common::mysqlOptionValue(setting, value);
}

// Whether a server takes a TCP connection within a few seconds: how the
// dump finds the first of the setting's servers that answers, as the
// panel's own connection does.
bool answers(const std::string& host, unsigned port)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    bool ok = false;
    for (addrinfo* a = found; a && !ok; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::poll(&p, 1, 3000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return ok;
}

volatile sig_atomic_t g_interrupted = 0;

void onInterrupt(int signo)
{
    g_interrupted = signo;
}

// While a copy is written, an operator's INT, TERM or HUP ends it through
// the normal failure path, so that the partial copy is removed rather than
// left looking like a backup.
class InterruptGuard {
public:
    InterruptGuard()
    {
        g_interrupted = 0;
        struct sigaction sa {};
        sa.sa_handler = onInterrupt;
        sigemptyset(&sa.sa_mask);
        for (int i = 0; i < 3; ++i)
            sigaction(kSignals[i], &sa, &_old[i]);
    }
    ~InterruptGuard()
    {
        for (int i = 0; i < 3; ++i)
            sigaction(kSignals[i], &_old[i], nullptr);
    }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction _old[3];
};

// Opens a read transaction on the source that the backup's steps then share:
// they all copy one snapshot, so that a writer's commits between two steps no
// longer make the copy start over. In WAL mode the writer goes on meanwhile;
// with a rollback journal its commits wait until the copy is done, as they
// would for any reader. Only a busy source is worth trying again; any other
// failure is left to the backup step, which reports it.
int beginSnapshot(sqlite3* db)
{
    int rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &st, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(st) == SQLITE_ROW ? SQLITE_OK : sqlite3_errcode(db);
    sqlite3_finalize(st);
    if (rc != SQLITE_OK)
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return rc;
}

struct SqliteDb {
    sqlite3* db = nullptr;
    ~SqliteDb() { close(); }
    void close()
    {
        if (db)
            sqlite3_close_v2(db);
        db = nullptr;
    }
};

} // namespace

QVDBBackup::QVDBBackup()
{
    const std::list<Configuration::cfgItems> items = {
        {"db_driver", "sqlite", 1, false},
        {"db_name", "/var/lib/quintovale/quintovale.db", 1, false},
        {"db_host", "localhost", 1, false},
        {"db_user", "", 1, false},
        {"db_password", "", 1, false},
        {"db_options", "", 1, false},
    };
    if (!Configuration::load(Args::getQVConfigPath(), items, true))
        throw std::runtime_error(trs("Error while loading configuration:") + " " + Configuration::getLastError() + "\n");
    _driver = (*cfg)["db_driver"];
    _dbName = (*cfg)["db_name"];
    _dbHost = (*cfg)["db_host"];
    _dbUser = (*cfg)["db_user"];
    _dbPassword = (*cfg)["db_password"];
    _dbOptions = (*cfg)["db_options"];
}

QVDBBackup::~QVDBBackup()
{
    if (!_iniPath.empty())
        ::unlink(_iniPath.c_str());
    if (_dumpFd >= 0)
        ::close(_dumpFd);
    _dumpFd = -1;
    if (_incomplete && _created) {
        std::fprintf(stderr, "Removing incomplete database backup\n");
        ::unlink(_dumpPath.c_str());
        ::unlink((_dumpPath + "-journal").c_str());
    }
    _process.reset();
    _loop.reset();
}

void QVDBBackup::generateName(int n)
{
    _dumpPath = Args::getBackupPath();
    if (n > 0) {
        _dumpPath += '.';
        _dumpPath += std::to_string(n);
    }
    if (_driver == "sqlite")
        _dumpPath += ".db";
    else if (_driver == "mysql")
        _dumpPath += "_" + _dbName + ".sql";
    else
        throw std::runtime_error(tr("Unknown database driver"));
}

void QVDBBackup::prepare()
{
    const char* suffix = Args::getCompression() == Args::Gzip ? ".gz" : Args::getCompression() == Args::Xz ? ".xz" : "";
    for (int n = 0;; ++n) {
        generateName(n);
        // The plain name too: the copy is written there before the
        // compressor renames it.
        if (!exists(_dumpPath) && !exists(_dumpPath + suffix))
            return;
    }
}

void QVDBBackup::runBackup()
{
    if (_driver == "sqlite")
        createSqliteBackup();
    else if (_driver == "mysql")
        createMySQLBackup();
    else
        throw std::runtime_error(tr("Unknown database driver"));
}

void QVDBBackup::createSqliteBackup()
{
    ::umask(077);
    InterruptGuard interrupts;
    bool readWrite = Args::isSqliteOpenRw();
    bool retried = false;
    SqliteDb source, target;

    for (;;) {
        int rc = sqlite3_open_v2(_dbName.c_str(), &source.db, readWrite ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY,
                                 nullptr);
        if (rc != SQLITE_OK) {
            std::string msg = source.db ? sqlite3_errmsg(source.db) : sqlite3_errstr(rc);
            _incomplete = true;
            throw std::runtime_error(trs("Error while opening database file:") + " " + msg);
        }
        if (!target.db) {
            // Made here, exclusively, so that an existing file is never
            // opened and overwritten (another run may have taken the name).
            int fd = ::open(_dumpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                std::string msg = strerror(errno);
                source.close();
                throw std::runtime_error(trs("Error while opening target database file:") + " " + msg);
            }
            ::close(fd);
            _created = true;
            rc = sqlite3_open_v2(_dumpPath.c_str(), &target.db, SQLITE_OPEN_READWRITE, nullptr);
            if (rc != SQLITE_OK) {
                std::string msg = target.db ? sqlite3_errmsg(target.db) : sqlite3_errstr(rc);
                source.close();
                _incomplete = true;
                throw std::runtime_error(trs("Error while opening target database file:") + " " + msg);
            }
        }

        sqlite3_backup* backup = sqlite3_backup_init(target.db, "main", source.db, "main");
        if (!backup) {
            std::string msg = sqlite3_errmsg(target.db);
            _incomplete = true;
            throw std::runtime_error(trs("Backup init failed:") + " " + msg);
        }
        int pages = 10;
        bool snapshot = false;
        // Grows whenever the copy had to start over all the same, so that
        // it finishes in ever fewer steps.
        int growth = 1;
        int lastRemaining = -1;
        do {
            if (!snapshot)
                snapshot = beginSnapshot(source.db) == SQLITE_OK;
            rc = sqlite3_backup_step(backup, pages);
            const int total = sqlite3_backup_pagecount(backup);
            const int remaining = sqlite3_backup_remaining(backup);
            if (lastRemaining >= 0 && remaining > lastRemaining && growth < (1 << 20))
                growth *= 2;
            lastRemaining = remaining;
            // Nothing is known of a source that could not be read yet.
            const float done = total > 0 ? 100.f - static_cast<float>(remaining) / static_cast<float>(total) * 100.f
                                         : (rc == SQLITE_DONE ? 100.f : 0.f);
            std::printf("\r  %s  ", StringUtil::sprintf(tr("%.1f%% done"), static_cast<double>(done)).c_str());
            std::fflush(stdout);
            pages = total / 1000;
            if (pages < 10)
                pages = 10;
            if (total > 250999)
                pages = 250;
            if (growth > 1)
                pages = growth >= total ? -1 : static_cast<int>(std::min<long long>(total, 1LL * pages * growth));
            if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
                sqlite3_sleep(250);
        } while ((rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && !g_interrupted);
        std::printf("\r%30s\r", "");
        std::fflush(stdout);

        if (g_interrupted && rc != SQLITE_DONE) {
            sqlite3_backup_finish(backup);
            _incomplete = true;
            throw std::runtime_error(StringUtil::sprintf("Interrupted by signal %d", static_cast<int>(g_interrupted)));
        }

        if (rc == SQLITE_READONLY_ROLLBACK && !readWrite && !retried) {
            // The source has a hot journal that only a writer can roll back.
            sqlite3_backup_finish(backup);
            source.close();
            readWrite = true;
            retried = true;
            continue;
        }
        if (snapshot && !sqlite3_get_autocommit(source.db))
            sqlite3_exec(source.db, "ROLLBACK", nullptr, nullptr, nullptr);
        if (rc == SQLITE_DONE) {
            rc = sqlite3_backup_finish(backup);
            if (rc != SQLITE_OK) {
                _incomplete = true;
                throw std::runtime_error(trs("Backup failed:") + " " + sqlite3_errstr(rc) + " (" + std::to_string(rc) + ")");
            }
            // Closing the target writes its last pages: a failure here is a
            // failed backup too.
            rc = sqlite3_close(target.db);
            target.db = nullptr;
            source.close();
            if (rc != SQLITE_OK) {
                _incomplete = true;
                throw std::runtime_error(trs("Backup failed:") + " " + sqlite3_errstr(rc) + " (" + std::to_string(rc) + ")");
            }
            return;
        }
        sqlite3_backup_finish(backup);
        _incomplete = true;
        throw std::runtime_error(trs("Backup failed:") + " " + sqlite3_errstr(rc) + " (" + std::to_string(rc) + ")");
    }
}

std::string QVDBBackup::optionFileText() const
{
    std::string text = "[mysqldump]\nuser=" + optionValue("db_user", _dbUser) +
                       "\npassword=" + optionValue("db_password", _dbPassword) + "\n";
    // Where the panel's own connection goes (db_options socket= and port=)
    // is where the dump must come from.
    std::string socket, port;
    for (const std::string& item : StringUtil::split<std::vector<std::string>>(_dbOptions, ",", true, false)) {
        if (StringUtil::startsWith(item, "socket=") && item.size() > 7)
            socket = optionValue("db_options", item.substr(7));
        else if (StringUtil::startsWith(item, "port=") && item.size() > 5)
            port = optionValue("db_options", item.substr(5));
    }
    // db_host as the panel reads it: one server or a list, of which the
    // first that answers is the one the dump asks (a list handed on whole
    // would be one odd host name to the dump's client).
    std::vector<DB::HostPort> hosts;
    std::string error;
    if (!DB::parseHostList(_dbHost.c_str(), hosts, error))
        throw std::runtime_error(error);
    if (!hosts.empty()) {
        const DB::HostPort* chosen = &hosts.front();
        if (hosts.size() > 1) {
            const unsigned fallback = port.empty() ? 3306u : static_cast<unsigned>(std::strtoul(port.c_str(), nullptr, 10));
            for (const DB::HostPort& h : hosts)
                if (answers(h.host, h.port ? h.port : fallback)) {
                    chosen = &h;
                    break;
                }
        }
        text += "host=" + optionValue("db_host", chosen->host) + "\n";
        if (chosen->port != 0)
            port = std::to_string(chosen->port);
    }
    if (!socket.empty())
        text += "socket=" + socket + "\n";
    if (!port.empty())
        text += "port=" + port + "\n";
    return text;
}

void QVDBBackup::createMySQLBackup()
{
    _loop = std::make_unique<EventLoop>();
    const std::string iniPath = _dumpPath + _dbName + "-dump.ini";
    // Checked before any file exists: a refused value leaves nothing behind.
    const std::string ini = optionFileText();

    _dumpFd = ::open(_dumpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (_dumpFd < 0)
        throw std::runtime_error(
            StringUtil::sprintf("Failed to create sql-dump file (%s): %s", _dumpPath.c_str(), strerror(errno)));
    _created = true;

    int iniFd = ::open(iniPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (iniFd < 0) {
        _incomplete = true;
        throw std::runtime_error(
            StringUtil::sprintf("Failed to create ini-file for dump (%s): %s", iniPath.c_str(), strerror(errno)));
    }
    _iniPath = iniPath;
    ssize_t w = ::write(iniFd, ini.data(), ini.size());
    int werr = errno;
    ::close(iniFd);
    if (w < 0) {
        _incomplete = true;
        throw std::runtime_error(
            StringUtil::sprintf("Failed to write to ini-file for dump (%s): %s", iniPath.c_str(), strerror(werr)));
    }
    if (static_cast<size_t>(w) != ini.size()) {
        _incomplete = true;
        throw std::runtime_error(StringUtil::sprintf("Failed to write all data to ini-file (%s)", iniPath.c_str()));
    }

    bool ended = false;
    _process = std::make_unique<qvbackup::Process>(*_loop);
    _process->setProcessExitCb([this, &ended](int exitCode, int sig) {
        ::unlink(_iniPath.c_str());
        _iniPath.clear();
        if (_dumpFd >= 0)
            ::close(_dumpFd);
        _dumpFd = -1;
        if (_error.empty()) {
            if (sig != 0) {
                _incomplete = true;
                _error = StringUtil::sprintf("mysqldump process received signal %d and exited", sig);
            } else if (exitCode != 0) {
                _error = StringUtil::sprintf("mysqldump process returned with status code %d", exitCode);
                if (!_process->getStderr().empty())
                    _error += "\n" + _process->getStderr();
            }
        }
        ended = true;
        _loop->Break();
    });
    _process->setProcessTimeoutCb([this] {
        _incomplete = true;
        _error = "Process timed out";
    });

    // Interrupted by the operator: the child goes, and so do the option
    // file with the password and the partial dump.
    std::vector<std::unique_ptr<EventWatcherSignal>> signalWatchers;
    for (int signo : {SIGINT, SIGTERM, SIGHUP})
        signalWatchers.emplace_back(_loop->watchSignal(signo, [this, signo](int) {
            if (_error.empty())
                _error = StringUtil::sprintf("Interrupted by signal %d", signo);
            _incomplete = true;
            _process->signal(SIGKILL);
        }));

    _process->exec("mysqldump",
                   {"--defaults-extra-file=" + _iniPath, "--result-file=/proc/self/fd/" + std::to_string(_dumpFd), _dbName},
                   300.0, {"LC_ALL=C"}, "mysqldump qvdbbackup", {_dumpFd}, std::nullopt, std::nullopt);
    _process->startWatchers();
    while (!ended)
        _loop->run();
    signalWatchers.clear();

    if (_error.empty())
        return;
    _incomplete = true;
    throw std::runtime_error(_error);
}

int QVDBBackup::compress()
{
    if (Args::getCompression() == Args::None)
        return 0;
    const char* compressor = Args::getCompression() == Args::Gzip ? "gzip" : "xz";
    std::fflush(stdout);
    std::fflush(stderr);

    if (Args::isBackground()) {
        pid_t pid = ::fork();
        if (pid < 0)
            throw std::runtime_error(std::string("fork() failed: ") + strerror(errno));
        if (pid > 0) {
            int st;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            return 0;
        }
        ::setsid();
        pid_t second = ::fork();
        if (second < 0)
            throw std::runtime_error(std::string("fork() #2 failed: ") + strerror(errno));
        if (second > 0)
            _exit(0);
        // Detached for good: nothing of the caller stays open here (a caller
        // that reads our output, cron for one, would otherwise wait for the
        // compression to end).
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            for (int fd = 0; fd < 3; ++fd)
                ::dup2(null, fd);
            if (null > 2)
                ::close(null);
        }
    }

    if (Args::isNice()) {
        errno = 0;
        if (::nice(19) == -1 && errno != 0)
            std::fprintf(stderr, "Can't adjust nice value: %s\n", strerror(errno));
    }
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork() failed: ") + strerror(errno));
    if (pid == 0) {
        const char* argv[] = {compressor, _dumpPath.c_str(), nullptr};
        ::execvp(compressor, const_cast<char* const*>(argv));
        std::fprintf(stderr, "%s: %s\n", compressor, strerror(errno));
        _exit(127);
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    int result = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (Args::isBackground())
        _exit(result);
    return result;
}
