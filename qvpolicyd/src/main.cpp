// qvpolicyd: the mail policy daemon. A supervisor that owns the PID file, the
// shared status record, the policy database set-up and the Postfix listening
// sockets, and one worker process (ClientChild) that does the work.

#include "Args.h"
#include "ClientChild.h"
#include "QVPolicyD.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/ChildManager.h"
#include "libtessel/Socket/Daemon.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Pid.h"
#include "libtessel/Socket/SharedMemory.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/ExceptionTracer.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Util.h"

#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <libintl.h>
#include <list>
#include <sys/stat.h>

#ifndef QVPOLICYD_VERSION
// Used only when the build does not define the version itself.
#define QVPOLICYD_VERSION "3.3.0"
#endif

namespace {

// The status and stop commands find the daemon's record through this number together with the
// pid_file path, so creating and opening must use the same pair.
constexpr unsigned kShmProjectId = 4663;
// Bytes 0 to 3 hold the supervisor's PID and the ChildManager's record begins at byte 8, which
// leaves it 272 of the 280 bytes.
constexpr unsigned long kShmSize = 280;

// Util::getgrnam reports failure by throwing; whatever the reason, the group then counts as
// absent.
bool groupExists(const char* name)
{
    try {
        Util::getgrnam(name);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::list<Configuration::cfgItems> configItems()
{
    // The default group depends on the system: nogroup wins when both exist, nobody comes next,
    // and with neither the default is empty.
    std::string group = groupExists("nogroup") ? "nogroup" : (groupExists("nobody") ? "nobody" : "");
    return {
        {"base_path", "", 1, false},
        {"pid_file", "/var/run/qvpolicyd.pid", 1, false},
        {"log_file", "/var/log/quintovale/qvpolicyd.log", 1, false},
        {"log_level", "info", 1, false},
        {"user", "quintovale", 1, false},
        {"group", group, 1, false},
        {"library_path", "/usr/lib/quintovale", 1, false},
        {"db_driver", "sqlite", 1, false},
        {"db_name", "/var/lib/quintovale/qvpolicyd.db", 1, false},
        {"db_host", "localhost", 1, false},
        {"db_user", "", 1, false},
        {"db_password", "", 1, false},
        {"db_options", "", 1, false},
        {"cleanup_interval", "60", 1, false},
        {"qvcp_local", "socket:/var/run/quintovale/quintovale.sock", 1, true},
        {"sock_addr", "socket:/var/spool/postfix/private/qvpolicyd", 1, false},
        {"sock_owner", "postfix", 1, false},
        {"sock_group", "postfix", 1, false},
        {"sock_mode", "0666", 1, false},
        {"sock_port", "8385", 1, false},
        {"lookup_sock_addr", "socket:/var/run/qvpolicyd-lookup.sock", 1, false},
        {"lookup_sock_port", "8885", 1, false},
        {"lookup_sock_owner", "postfix", 1, false},
        {"lookup_sock_group", "postdrop", 1, false},
        // Readable by the owner and group only: any local user could
        // otherwise probe every account's limits and use up its allowance.
        {"lookup_sock_mode", "0660", 1, false},
    };
}

// 0 while running, 1 for a graceful stop, 2 for an immediate one. The signal callbacks set it and
// break the loop; main acts on it once loop->run() has returned.
volatile int g_shutdown = 0;

} // namespace

int main(int argc, char* argv[])
{
    Proctitle::init(argc, argv);
    ExceptionTracer::enable();
    // Starts at INFO because the configured level is known only after the load, whose own errors
    // already need a channel.
    LogChannelConsole* console = new LogChannelConsole(Log::INFO, {});
    // The empty name takes the locale from the environment, so this comes before cleanEnv.
    setlocale(LC_ALL, "");
    bindtextdomain(QVPOLICYD_TEXT_DOMAIN, "/usr/share/locale");
    Daemon::cleanEnv({"LANG", "TZ"});

    int command = Args::parse(argc, argv);
    // Help and version return before the configuration is read, so they work with a broken one.
    // Returns up to the try block skip the common tail and must delete the console themselves.
    switch (command) {
    case Args::Error:
        delete console;
        return 64;
    case Args::Help:
        Args::printHeader();
        Args::printHelp();
        Args::printFooter();
        delete console;
        return 0;
    case Args::Version:
        std::cout << "qvpolicyd version " << QVPOLICYD_VERSION << std::endl;
        delete console;
        return 0;
    case Args::Status:
        Args::printHeader();
        break;
    default:
        break;
    }

    if (!Daemon::safeInit()) {
        std::cerr << Args::getProgramName() << ": " << Daemon::getError() << std::endl;
        delete console;
        return 71;
    }
    if (!Configuration::load(Args::getConfigFile(), configItems(), false)) {
        Log::logf(Log::EMERG, 0, nullptr, 0, tr("Error while loading configuration from '%s': %s"),
            Args::getConfigFile().c_str(), Configuration::getLastError().c_str());
        delete console;
        return 64;
    }
    // An unknown level name ends the program with 64 instead of falling back to a default.
    auto level = Log::logLevelNames.find((*cfg)["log_level"]);
    if (level == Log::logLevelNames.end()) {
        Log::logf(Log::EMERG, 0, nullptr, 0, tr("Invalid log_level: %s"), (*cfg)["log_level"].c_str());
        delete console;
        return 64;
    }
    console->setLevel(level->second);

    int status = 0;
    // No command means start. The tail needs this to tell a record created here from one that
    // status or stop merely opened.
    bool startPath = command == Args::None || command == Args::Start;
    // Declared outside the try block and null at first, so that the tail can release whatever was
    // created, also after an exception.
    LogChannelFile* fileLog = nullptr;
    QVPolicyD* policyd = nullptr;
    Pid* pid = nullptr;
    SharedMemory* shm = nullptr;
    try {
        if (command == Args::Dump) {
            const std::string& dbName = (*cfg)["db_name"];
            struct stat st;
            // A dump must not leave an empty database file behind (owned by
            // root, where the daemon could never write to it later).
            if (strcasecmp((*cfg)["db_driver"].c_str(), "sqlite") == 0 && ::stat(dbName.c_str(), &st) != 0) {
                Log::log(Log::DEBUG, 0, nullptr, 0, "Database not initialized");
                status = 64;
            } else {
                // Only the pool is opened: initDb would also bring the schema to the current
                // version, which a dump should not do.
                QVPolicyD::initPool();
                QVPolicyD dumper;
                // Local to this block, so the connection is given back before the tail calls
                // DbPool::cleanup().
                DB::Connection conn = DbPool::getConnection();
                status = dumper.dumpDb(conn);
            }
        } else if (command == Args::Status || command == Args::Stop) {
            try {
                // The last argument is false: the record of a running daemon is opened, none is
                // created. Without one this throws, and the command ends with 71.
                shm = new SharedMemory((*cfg)["pid_file"], kShmProjectId, kShmSize, false);
            } catch (const std::exception& e) {
                std::cerr << e.what() << std::endl << tr("Service not running?") << std::endl;
                status = 71;
            }
            if (shm) {
                auto* area = static_cast<unsigned char*>(shm->attach());
                uint32_t running;
                std::memcpy(&running, area, sizeof(running));
                if (command == Args::Status) {
                    std::cout << "      Process ID: " << running << std::endl << std::endl;
                } else {
                    std::cout << "Stopping process with PID " << running << "... " << std::flush;
                    if (Daemon::shutdown(static_cast<int>(running), true)) {
                        std::cout << "ok." << std::endl;
                    } else {
                        std::cout << "failed." << std::endl;
                        status = 71;
                    }
                }
            }
        } else {
            // The log, the PID file and the shared record are created before changeUser, with the
            // rights of the starting user.
            fileLog = new LogChannelFile((*cfg)["log_file"], level->second, {});
            Log::log(Log::INFO, 0, nullptr, 0, "Quintovale policy daemon starting...");
            policyd = new QVPolicyD();
            pid = new Pid((*cfg)["pid_file"]);
            Log::log(Log::DEBUG, 0, nullptr, 0, "Created PID file");
            shm = new SharedMemory((*cfg)["pid_file"], kShmProjectId, kShmSize, true);
            auto* area = static_cast<unsigned char*>(shm->attach());

            if (!Daemon::changeUser(false, (*cfg)["user"], (*cfg)["group"])) {
                status = 71;
            } else {
                try {
                    // Runs as the configured user, so that a database file created here belongs to
                    // that user and not to root.
                    policyd->initDb();
                } catch (...) {
                    // The outer handler leads to the tail, which removes the PID file and the
                    // record; both were created as the starting user, so that user must be back
                    // first.
                    Daemon::restoreUser();
                    throw;
                }
                Daemon::restoreUser();
                // The worker opens its own connections as its own user:
                // database handles must not be shared across the fork, and
                // a restarted worker must not inherit what an ended one
                // closed.
                DbPool::cleanup();

                // Built before detach, so after the fork both processes hold a copy and each
                // disposes of its own.
                ClientChild* child = new ClientChild(policyd);
                // In debug mode nothing is forked: this process becomes the supervisor itself and
                // keeps its console.
                bool daemon = true;
                if (!Args::isDebug())
                    daemon = Daemon::detach(*pid);
                if (!daemon) {
                    // The starting process: the service runs on without us.
                    child->forked = true;
                    delete child;
                } else {
                    // Taken after detach, because the fork gave the supervisor a new PID; the stop
                    // command signals the number stored here.
                    uint32_t self = static_cast<uint32_t>(getpid());
                    std::memcpy(area, &self, sizeof(self));
                    if (!Args::isDebug()) {
                        Daemon::detachDone(*pid);
                        delete console;
                        // The tail deletes the console again, so the pointer must be null by then.
                        console = nullptr;
                        Log::log(Log::DEBUG, 0, nullptr, 0, "forked into background");
                    }

                    auto* loop = new EventLoop();
                    auto* manager = new ChildManager(*loop, reinterpret_cast<ChildManager::backtrace_st*>(area + 8));
                    // The callback keeps a plain pointer to the manager, while fileLog lives
                    // longer: nothing may reopen the log once the manager is deleted.
                    fileLog->reOpenCallback([manager](int fd) { manager->reOpenLogCallback(fd); });

                    Daemon::ignoreSignals({SIGHUP, SIGPIPE, SIGQUIT, SIGUSR2});
                    // Ignored once a stop has begun, so a later INT cannot turn an immediate stop
                    // back into a graceful one.
                    loop->watchSignal(SIGINT, [loop](int) {
                        if (g_shutdown > 0)
                            return;
                        Log::log(Log::INFO, 0, nullptr, 0, "Got INT signal, shutting down gracefully");
                        g_shutdown = 1;
                        loop->Break();
                    });
                    // Has no such guard: a TERM after an INT raises 1 to 2 and hastens a graceful
                    // stop.
                    loop->watchSignal(SIGTERM, [loop](int) {
                        Log::log(Log::INFO, 0, nullptr, 0, "Got TERM signal, shutting down immediately");
                        g_shutdown = 2;
                        loop->Break();
                    });
                    // Does not break the loop, since main has nothing to do for it.
                    loop->watchSignal(SIGUSR1, [fileLog](int) {
                        Log::log(Log::INFO, 0, nullptr, 0, "Got USR1 signal, re-opening log files");
                        fileLog->reOpen();
                    });

                    manager->add(child);
                    // The value last acted on, so each request reaches the manager once. INT and
                    // then TERM gives 0, 1, 2 and two shutdown calls; if both arrive before the
                    // loop returns, only the 2 is seen. Other returns of the loop leave the value
                    // equal and call nothing.
                    int lastSeen = 0;
                    // Cleared only where the supervisor finds its manager empty. Leaving the loop
                    // because manager->run() returned false therefore means this is the worker.
                    bool inChild = true;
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
                            // Only the supervisor's copy is deleted here; doing it on the worker's
                            // path would delete the object twice.
                            delete child;
                            Log::log(Log::INFO, 0, nullptr, 0, "qvpolicyd is stopping...");
                            inChild = false;
                            break;
                        }
                        lastSeen = g_shutdown;
                    }
                    if (inChild) {
                        // The worker's run() has returned; the manager has
                        // already deleted the worker object here.
                        Log::log(Log::DEBUG, 0, nullptr, 0, "returning from child, cleaning up...");
                        // The worker exits with its own code, while the supervisor keeps status 0.
                        status = manager->exitCode();
                    }
                    // The manager was built on a reference to the loop, so it goes first.
                    delete manager;
                    delete loop;
                }
            }
        }
    } catch (const std::exception& e) {
        // Failures from every branch of the try block end here with 74, and the clean-up below
        // still runs.
        Log::log(Log::EMERG, 0, nullptr, 0, e.what());
        status = 74;
    }

    if (pid) {
        // The worker and the starting process pass here too; without this check they would remove
        // the PID file of a service still running.
        if (Daemon::isParent())
            pid->remove();
        delete pid;
    }
    if (shm) {
        // Status and stop opened a record that belongs to the daemon, so they only let go of it.
        if (startPath && Daemon::isParent())
            shm->remove();
        delete shm;
    }
    // Closes what this process opened itself, such as the dump's pool; the supervisor emptied its
    // own before the fork.
    DbPool::cleanup();
    delete policyd;
    Daemon::cleanup();
    // The log channels go last, so that the steps before can still write to them.
    delete fileLog;
    delete console;
    return status;
}
