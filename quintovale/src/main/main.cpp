// quintovale: the panel and agent program. One invocation either runs a
// one-shot command and exits, or starts the service and becomes the
// supervisor of the panel server process and the local agent process.

#include "agent/ClientChild.h"
#include "common/OS.h"
#include "main/Args.h"
#include "main/Banner.h"
#include "main/ConfigItems.h"
#include "main/DatabaseDirectory.h"
#include "main/Init.h"
#include "common/Version.h"
#include "main/Welcome.h"
#include "common/Crypt.h"
#include "server/Session/AuthSession.h"
#include "server/Process/AutoDeploy.h"
#include "server/Maintenance/DbCheck.h"
#include "server/Maintenance/DbRepair.h"
#include "server/Maintenance/DbSchema.h"
#include "server/Maintenance/Diag.h"
#include "server/WebApp/PwReset.h"
#include "server/Process/SchemaRepairs.h"
#include "server/Process/ServerChild.h"
#include "server/Maintenance/UpgradeDb.h"
#include "server/Certwright.h"
#include "server/Dns/DnsLookup.h"
#include "server/Objects/Tls/TlsAccount.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Socket/ChildManager.h"
#include "libtessel/Socket/Daemon.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Http/cURLpp.h"
#include "libtessel/Socket/Pid.h"
#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/SharedMemory.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/CrashReport.h"
#include "libtessel/Util/ExceptionTracer.h"
#include "libtessel/Util/FileUtil.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/RegEx.h"
#include "libtessel/Util/StringUtil.h"

#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <idn2.h>
#include <iostream>
#include <libintl.h>
#include <map>
#include <memory>
#include <string>
#include <unbound.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

constexpr const char* kVersion = Version::kRelease;
constexpr const char* kBuild = Version::kBuild;
// Sending is switched on only by the marker file; the host is the maker's
// report service.
constexpr const char* kCrashReportUrl = "https://crashreports.quintovale.invalid/api/v1/backtrace";
constexpr const char* kCrashReportMarker = "/etc/quintovale/.sendCrashReports";
constexpr unsigned kShmProjectId = 4660;
constexpr unsigned long kShmSize = 280;

// Written by the supervisor's signal handlers on its loop thread.
int g_shutdown = 0;

const char* tr(const char* text)
{
    return gettext(text);
}

// Status (-s) and stop (-k stop): only attach to a running service's segment.
int statusOrStop(bool stop)
{
    std::unique_ptr<SharedMemory> shm;
    try {
        shm = std::make_unique<SharedMemory>((*cfg)["pid_file"], kShmProjectId, kShmSize, false);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl << tr("Service not running?") << std::endl;
        return 71;
    }
    auto* area = static_cast<unsigned char*>(shm->attach());
    uint32_t running;
    std::memcpy(&running, area, sizeof(running));
    if (!stop) {
        std::cout << "Process ID: " << running << std::endl;
        printFooter();
        std::cout << std::endl;
        return 0;
    }
    std::cout << "Stopping process with PID " << running << "... " << std::flush;
    if (Daemon::shutdown(static_cast<int>(running), true)) {
        std::cout << "ok." << std::endl;
        return 0;
    }
    std::cout << "failed." << std::endl;
    return 71;
}

// The one-shot commands that open the database do so as the service does:
// on a database that is a file, as its user, in the directory made for that
// user (a database or journal file made as root would lock the service
// out); on the panel's tables made when the database has none yet, so that
// a command may come before the service's first start. A database with
// tables is left as it is: the upgrade is the start's.
int asServiceUser(const std::function<int()>& command)
{
    const Configuration& c = *cfg;
    const bool file = !DatabaseDirectory::directory(c["db_driver"], c["db_name"]).empty();
    DatabaseDirectory::prepare(c["db_driver"], c["db_name"], c["user"], c["group"]);
    if (file && !Daemon::changeUser(false, c["user"], c["group"]))
        return 71;
    int status;
    try {
        DatabaseDirectory::checkWritable(c["db_driver"], c["db_name"], c["user"]);
        {
            DB::Driver driver(c["db_driver"].c_str(), c["library_path"].c_str());
            std::unique_ptr<DB::Connection> conn(driver.connect(c["db_host"].c_str(), c["db_name"].c_str(),
                c["db_user"].c_str(), c["db_password"].c_str(), c["db_options"].c_str()));
            if (DbSchema::tables(driver, *conn).empty())
                UpgradeDb::upgrade(driver, *conn, schemaRepairs());
        }
        status = command();
    } catch (...) {
        if (file)
            Daemon::restoreUser();
        throw;
    }
    if (file)
        Daemon::restoreUser();
    return status;
}

Maintenance::CommandArgs databaseCommandArgs()
{
    const auto& words = Args::additionalArgs();
    return Maintenance::CommandArgs{std::vector<std::string>(words.begin(), words.end())};
}

// The block list commands work on the configured database directly: they
// need no running service.
int ipCommand(unsigned command)
{
    DB::Driver driver((*cfg)["db_driver"].c_str(), (*cfg)["library_path"].c_str());
    std::unique_ptr<DB::Connection> conn(driver.connect((*cfg)["db_host"].c_str(), (*cfg)["db_name"].c_str(),
        (*cfg)["db_user"].c_str(), (*cfg)["db_password"].c_str(), (*cfg)["db_options"].c_str(),
        DB::Driver::Wait::ForServer));
    if (command == Args::CMD_IP_BLOCKED)
        return AuthSession::cliIpBlocked(*conn);
    return AuthSession::cliIpUnblock(*conn, Args::getIp());
}

int diag()
{
    printHeader();
    std::map<std::string, std::string> extra;
    extra[StringUtil::sprintf("libidn2 %s", IDN2_VERSION)] =
        StringUtil::sprintf("(runtime: %s)", idn2_check_version(nullptr));
    extra[StringUtil::sprintf("unbound %d.%d.%d", UNBOUND_VERSION_MAJOR, UNBOUND_VERSION_MINOR,
        UNBOUND_VERSION_MICRO)] = StringUtil::sprintf("(runtime: %s)", DnsLookup::libraryVersion().c_str());
    bool passed = Diag::run(extra);
    printFooter();
    fputs("\n", stdout);
    return passed ? 0 : 75;
}

// The database work of a start, run as the service user. Its status is the
// provider loading's: non-zero ends the start.
int prepareDatabase(EventLoop& loop)
{
    DB::Driver driver((*cfg)["db_driver"].c_str(), (*cfg)["library_path"].c_str());
    Log::logf(Log::INFO, 0, nullptr, 0, "Database driver loaded: %s (%s)", driver.getSoftware(), driver.getVersion());
    std::unique_ptr<DB::Connection> conn(driver.connect((*cfg)["db_host"].c_str(), (*cfg)["db_name"].c_str(),
        (*cfg)["db_user"].c_str(), (*cfg)["db_password"].c_str(), (*cfg)["db_options"].c_str(),
        DB::Driver::Wait::ForServer));
    // The schema goes first: the key lives in a table that an empty
    // database does not have yet, and a database of another version must be
    // refused before anything is written to it.
    UpgradeDb::upgrade(driver, *conn, schemaRepairs());
    // Loaded (or made) here so that both children inherit the key.
    Crypt::init(*conn);
    UpgradeDb::migrateSiteProConfig(driver, *conn);
    Objects::TlsAccount::migrateOld(*conn);
    int status = Certwright::loadProviders(*conn, loop, "/etc/quintovale");
    AutoDeploy::load(*conn);
    return status;
}

struct StartState {
    Pid* pid = nullptr;
    SharedMemory* shm = nullptr;
    bool createdShm = false;
};

int startService(Log::level_t level, LogChannelConsole*& console, LogChannelFile*& fileLog, StartState& st)
{
    fileLog = new LogChannelFile((*cfg)["log_file"], level, {});
    Log::logf(Log::INFO, 0, nullptr, 0, "Quintovale %s (build %s) starting...", kVersion, kBuild);
    Log::log(Log::DEBUG, 0, nullptr, 0, std::string("Git commit: ") + Version::kCommit);

    st.pid = new Pid((*cfg)["pid_file"]);
    Log::log(Log::DEBUG, 0, nullptr, 0, "Created PID file");
    st.shm = new SharedMemory((*cfg)["pid_file"], kShmProjectId, kShmSize, true);
    st.createdShm = true;
    auto* area = static_cast<unsigned char*>(st.shm->attach());

    DatabaseDirectory::prepare((*cfg)["db_driver"], (*cfg)["db_name"], (*cfg)["user"], (*cfg)["group"]);
    if (!Daemon::changeUser(false, (*cfg)["user"], (*cfg)["group"]))
        return 71;
    auto loop = std::make_unique<EventLoop>();
    cURLpp::init(loop.get(), 3);
    int status;
    try {
        DatabaseDirectory::checkWritable((*cfg)["db_driver"], (*cfg)["db_name"], (*cfg)["user"]);
        status = prepareDatabase(*loop);
    } catch (...) {
        Daemon::restoreUser();
        throw;
    }
    Daemon::restoreUser();
    if (status != 0)
        return status;

    const bool foreground = Args::isForeground();
    if (!foreground) {
        if (!Daemon::detach(*st.pid)) {
            // The launching or the intermediate process. A daemon that ended
            // before it reported a finished start has failed: the caller
            // must not be told that the service runs.
            if (Daemon::parentPid() == 0) {
                Log::log(Log::EMERG, 0, nullptr, 0, tr("Service failed to start - see the log file"));
                return 74;
            }
            return 0;
        }
        Log::log(Log::DEBUG, 0, nullptr, 0, "fork() successful...");
        // The daemon is a new process: libev and the HTTP client's shared
        // handle rebuild their state for it.
        loop->hasForked();
        cURLpp::init(loop.get(), 3);
    }
    uint32_t self = static_cast<uint32_t>(getpid());
    std::memcpy(area, &self, sizeof(self));

    auto accessLog = std::make_unique<LogFd>(FileUtil::absName((*cfg)["http_access_log"], (*cfg)["base_path"]));
    auto* server = new ServerChild(accessLog.get());
    auto* client = new ClientChild();

    auto manager = std::make_unique<ChildManager>(*loop, reinterpret_cast<ChildManager::backtrace_st*>(area + 8));
    ChildManager* mgr = manager.get();
    fileLog->reOpenCallback([mgr](int fd) { mgr->reOpenLogCallback(fd); });
    accessLog->reOpenCallback([mgr](int fd) { mgr->reOpenLogCallback(fd); });

    EventLoop* lp = loop.get();
    loop->watchSignal(SIGINT, [lp](int) {
        if (g_shutdown > 0)
            return;
        Log::log(Log::INFO, 0, nullptr, 0, "Got INT signal, shutting down gracefully");
        g_shutdown = 1;
        lp->Break();
    });
    loop->watchSignal(SIGTERM, [lp](int) {
        Log::log(Log::INFO, 0, nullptr, 0, "Got TERM signal, shutting down immediately");
        g_shutdown = 2;
        lp->Break();
    });
    loop->watchSignal(SIGHUP, [](int) {
        Log::log(Log::INFO, 0, nullptr, 0, "Got HUP signal");
        Log::log(Log::INFO, 0, nullptr, 0, "- reloading configuration...");
        std::string error;
        bool ok = false;
        try {
            ok = Configuration::reload();
            if (!ok)
                error = Configuration::getLastError();
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!ok)
            Log::logf(Log::EMERG, 0, nullptr, 0, tr("Error while reloading configuration from '%s': %s"),
                Args::getConfigFile(), error.c_str());
    });
    LogFd* al = accessLog.get();
    loop->watchSignal(SIGUSR1, [fileLog, al](int) {
        Log::log(Log::INFO, 0, nullptr, 0, "Got USR1 signal, re-opening log files");
        fileLog->reOpen();
        al->reopen();
    });
    Daemon::ignoreSignals({SIGPIPE, SIGQUIT, SIGUSR2});

    // The start is reported only once every signal has its handler: the
    // launcher's caller may send HUP (a log rotation, a reload) the moment
    // it returns, and a HUP before its handler would end the service.
    if (!foreground) {
        Daemon::detachDone(*st.pid);
        delete console;
        console = nullptr;
        Log::log(Log::DEBUG, 0, nullptr, 0, "forked into background");
    }

    manager->add(server);
    manager->add(client);
    if (const char* dbg = getenv("QVCP_DEBUG"); dbg && strcmp(dbg, "on") == 0)
        QvcpConnection::qvcp_debug = true;

    int lastSeen = 0;
    while (manager->run()) {
        loop->run();
        Log::log(Log::DEBUG, 0, nullptr, 0, "loop.run() returned...");
        if (g_shutdown != lastSeen) {
            if (g_shutdown == 1)
                manager->shutdown(false);
            else if (g_shutdown == 2)
                manager->shutdown(true);
        }
        if (manager->empty()) {
            status = manager->exitCode() > 0 ? manager->exitCode() : 0;
            delete server;
            delete client;
            Log::logf(Log::INFO, 0, nullptr, 0, "Quintovale %s (build %s) stopping...", kVersion, kBuild);
            manager.reset();
            accessLog.reset();
            loop.reset();
            return status;
        }
        lastSeen = g_shutdown;
    }
    // A forked child whose work is over; the manager has deleted its
    // definitions here.
    Log::log(Log::DEBUG, 0, nullptr, 0, "returning from child, cleaning up...");
    status = ServerChild::processExitStatus != 0 ? ServerChild::processExitStatus : manager->exitCode();
    manager.reset();
    accessLog.reset();
    loop.reset();
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    LogChannelConsole* console = new LogChannelConsole(Log::INFO, {});
    ExceptionTracer::enable();
    ExceptionTracer::ignore("basic_Object::");
    ExceptionTracer::ignore("Http::");
    ExceptionTracer::ignore("Qvcp::");

    setlocale(LC_ALL, "");
    bindtextdomain("quintovale", "/usr/share/locale");
    textdomain("quintovale");

    if (geteuid() != 0) {
        fprintf(stderr, "%s: %s\n", argv[0], tr("only root may run this program"));
        delete console;
        return 64;
    }
    Daemon::cleanEnv({"PATH", "LANG", "TZ", "QVINITPW", "QVCP_DEBUG", "LIBTESSEL_NORESTART", "QV_LUA_PATH",
        "QV_LUA_JOURNAL", "QV_LUA_ROOT", "QV_LUA_PORTS", "QV_STATS_INTERVAL", "QV_LOGIN_TIMEOUT",
        "DBUS_SYSTEM_BUS_ADDRESS"});
    Proctitle::init(argc, argv);
    // Once per process; the service binds it to its loop when it has one.
    cURLpp::init(nullptr, 3);

    const unsigned command = Args::parse(argc, argv);
    switch (command) {
    case Args::CMD_DIAG: {
        int status = diag();
        delete console;
        return status;
    }
    case Args::CMD_ERROR:
        delete console;
        return 64;
    case Args::CMD_HELP:
        printHeader();
        Args::printHelp();
        printFooter();
        fputs("\n", stdout);
        delete console;
        return 0;
    case Args::CMD_RELOAD:
        fputs("RELOAD: Not implemented...\n", stderr);
        delete console;
        return 64;
    case Args::CMD_VERSION:
        printf("Quintovale version %s (build %s)\n", kVersion, kBuild);
        delete console;
        return 0;
    case Args::CMD_WELCOME:
        Welcome::print();
        delete console;
        return 0;
    case Args::CMD_STATUS:
        printHeader();
        fputs("\n", stdout);
        break;
    default:
        break;
    }

    if (!Daemon::safeInit()) {
        fprintf(stderr, "%s: %s\n", Args::getProgramName(), Daemon::getError().c_str());
        delete console;
        return 71;
    }

    int status = 0;
    LogChannelFile* fileLog = nullptr;
    StartState st;
    try {
        if (!Configuration::load(Args::getConfigFile(), ConfigItems::mainProgram(), false)) {
            Log::logf(Log::EMERG, 0, nullptr, 0, tr("Error while loading configuration from '%s': %s"),
                Args::getConfigFile(), Configuration::getLastError().c_str());
            status = 64;
        } else if (auto level = Log::logLevelNames.find((*cfg)["log_level"]); level == Log::logLevelNames.end()) {
            Log::logf(Log::EMERG, 0, nullptr, 0, tr("Invalid log_level: %s"), (*cfg)["log_level"].c_str());
            status = 64;
        } else {
            console->setLevel(level->second);
            if (command == Args::CMD_INIT) {
                if (!isatty(STDIN_FILENO)) {
                    Log::log(Log::EMERG, 0, nullptr, 0, tr("Not running in an interactive shell - aborting..."));
                    status = 64;
                } else {
                    printHeader();
                    status = Init::cliInitDialog();
                }
            } else if (command == Args::CMD_PWRESET) {
                if (isatty(STDIN_FILENO))
                    printHeader();
                status = asServiceUser([] { return PwReset::cliPwResetDialog(); });
            } else if (command == Args::CMD_DB_CHECK) {
                status = asServiceUser([] { return DbCheck::check(databaseCommandArgs()); });
            } else if (command == Args::CMD_DB_REPAIR) {
                status = asServiceUser([] { return DbRepair::repair(databaseCommandArgs()); });
            } else if (command == Args::CMD_IP_BLOCKED || command == Args::CMD_IP_UNBLOCK) {
                status = asServiceUser([command] { return ipCommand(command); });
            } else {
                CrashReport::init(kCrashReportUrl, Diag::libVersions("server"), kCrashReportMarker);
                if (command == Args::CMD_STATUS || command == Args::CMD_STOP)
                    status = statusOrStop(command == Args::CMD_STOP);
                else
                    status = startService(level->second, console, fileLog, st);
            }
        }
    } catch (const std::exception& e) {
        Log::log(Log::EMERG, 0, nullptr, 0, e.what());
        status = 74;
    }

    if (st.pid) {
        if (Daemon::isParent())
            st.pid->remove();
        delete st.pid;
    }
    if (st.shm) {
        if (st.createdShm && Daemon::isParent())
            st.shm->remove();
        delete st.shm;
    }
    delete fileLog;
    delete console;
    cURLpp::cleanup();
    RegEx::cleanup();
    Daemon::cleanup();
    OS::cleanup();
    return status;
}
