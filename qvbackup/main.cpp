// qvbackup: the backup daemon. A supervisor that owns the PID file and the
// shared status record, and one worker process (ClientChild) that serves the
// agent's backup requests.

#include "Args.h"
#include "Channels/RepoChannelBase.h"
#include "ClientChild.h"
#include "Util.h"
#include "sshpass.h"

#include "libtessel/Socket/ChildManager.h"
#include "libtessel/Socket/Daemon.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Http/cURLpp.h"
#include "libtessel/Socket/Pid.h"
#include "libtessel/Socket/SharedMemory.h"
#include "libtessel/Util/ExceptionTracer.h"
#include "libtessel/Util/Log.h"

#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <libintl.h>
#include <memory>
#include <unistd.h>

namespace {

constexpr unsigned kShmProjectId = 0x1236;
constexpr unsigned long kShmSize = 280;
constexpr const char* kVersion = "3.3.0";

void printBanner(bool withHelp)
{
    bool tty = isatty(1);
    std::cout << (tty ? "\033[31m" : "") << "                   _                _\n"
              << "   __ ___   _| |__   __ _  ___| | ___   _ _ __\n"
              << "  / _` \\ \\ / / '_ \\ / _` |/ __| |/ / | | | '_ \\\n"
              << " | (_| |\\ V /| |_) | (_| | (__|   <| |_| | |_) |\n"
              << "  \\__, | \\_/ |_.__/ \\__,_|\\___|_|\\_\\\\__,_| .__/\n"
              << "     |_|                                  |_|\n"
              << (tty ? "\033[0m" : "") << std::endl;
    if (withHelp)
        Args::printHelp();
    std::cout << (tty ? "\033[31m" : "") << std::string(78, '_') << "\n"
              << "qvbackup: the backup daemon of quintovale" << (tty ? "\033[0m" : "") << "\n"
              << std::endl;
}

} // namespace

int main(int argc, char* argv[])
{
    auto* console = new LogChannelConsole(Log::INFO, {});
    ExceptionTracer::enable();
    ExceptionTracer::ignore("basic_Object::");
    ExceptionTracer::ignore("Http::");
    ExceptionTracer::ignore("Qvcp::");
    setlocale(LC_ALL, "");
    bindtextdomain(QVBACKUP_TEXT_DOMAIN, "/usr/share/locale");
    textdomain(QVBACKUP_TEXT_DOMAIN);
    Daemon::cleanEnv({"PATH", "LANG", "TZ", "QV_SSHPASS", "QVCP_DEBUG", "LIBTESSEL_NORESTART", "QV_BACKUP_SSH_TIMEOUT",
                       "QV_BACKUP_INACTIVITY_TIMEOUT"});
    DeferCall envCleanup([] { Daemon::cleanup(); });
    DeferCall consoleCleanup([&console] { delete console; });
    Proctitle::init(argc, argv);

    switch (Args::parse(argc, argv)) {
    case Args::Error:
        printBanner(true);
        return 64;
    case Args::Help:
        printBanner(true);
        return 0;
    case Args::Version:
        std::cout << "qvbackup version " << kVersion << std::endl;
        return 0;
    case Args::SshPass:
        return sshpass::run(argc - Args::getOptInd(), argv + Args::getOptInd());
    default:
        break;
    }

    if (::geteuid() != 0) {
        std::cerr << Args::getProgramName() << ": " << tr("only root may run this program") << std::endl;
        return 64;
    }
    cURLpp::init(nullptr, 3);
    DeferCall curlCleanup([] { cURLpp::cleanup(); });
    if (!Daemon::safeInit()) {
        std::cerr << Args::getProgramName() << ": " << Daemon::getError() << std::endl;
        return 71;
    }

    int status = 0;
    try {
        Channels::RepoChannelBase::setRunDirectory(Args::getRunDirectory());
        Channels::RepoChannelBase::ensureRunDirectory();
        auto pid = std::make_unique<Pid>(Args::getPidFile());
        DeferCall pidCleanup([&pid] {
            if (Daemon::isParent())
                pid->remove();
        });
        Log::log(Log::DEBUG, 0, nullptr, 0, "PID file created");
        auto shm = std::make_unique<SharedMemory>(Args::getPidFile(), kShmProjectId, kShmSize, true);
        DeferCall shmCleanup([&shm] {
            if (Daemon::isParent())
                shm->remove();
        });
        auto* area = static_cast<unsigned char*>(shm->attach());
        auto fileLog = std::make_unique<LogChannelFile>(Args::getLogFile(), Log::INFO, std::list<unsigned char>{});
        Log::logf(Log::INFO, 0, nullptr, 0, "Quintovale backup daemon  %s (build 17991) starting...", kVersion);

        if (!Args::isForeground() && !Daemon::detach(*pid))
            return 0;
        if (Args::isDebug())
            console->setLevel(Log::logLevelNames["debug"]);
        uint32_t self = static_cast<uint32_t>(getpid());
        std::memcpy(area, &self, sizeof(self));
        if (!Args::isForeground()) {
            Daemon::detachDone(*pid);
            delete console;
            console = nullptr;
            Log::log(Log::DEBUG, 0, nullptr, 0, "forked into background");
        }

        auto loop = std::make_unique<EventLoop>();
        auto manager = std::make_unique<ChildManager>(*loop, reinterpret_cast<ChildManager::backtrace_st*>(area + 8));
        ChildManager* mgr = manager.get();
        fileLog->reOpenCallback([mgr](int fd) { mgr->reOpenLogCallback(fd); });

        int shutdown = 0;
        EventLoop* l = loop.get();
        loop->watchSignal(SIGINT, [l, &shutdown](int) {
            if (shutdown > 0)
                return;
            Log::log(Log::INFO, 0, nullptr, 0, "Got INT signal, shutting down gracefully");
            shutdown = 1;
            l->Break();
        });
        loop->watchSignal(SIGTERM, [l, &shutdown](int) {
            Log::log(Log::INFO, 0, nullptr, 0, "Got TERM signal, shutting down immediately");
            shutdown = 2;
            l->Break();
        });
        LogChannelFile* fl = fileLog.get();
        loop->watchSignal(SIGUSR1, [fl](int) {
            Log::log(Log::INFO, 0, nullptr, 0, "Got USR1 signal, re-opening log files");
            fl->reOpen();
        });
        Daemon::ignoreSignals({SIGQUIT, SIGPIPE, SIGUSR2});

        auto* child = new ClientChild(std::string("socket:") + Args::getQvcpSocket());
        manager->add(child);
        int lastSeen = 0;
        for (;;) {
            if (!manager->run()) {
                Log::log(Log::DEBUG, 0, nullptr, 0, "returning from child, cleaning up...");
                status = manager->exitCode();
                manager.reset();
                loop.reset();
                return status;
            }
            loop->run();
            Log::log(Log::DEBUG, 0, nullptr, 0, "loop.run() returned...");
            if (shutdown != lastSeen) {
                if (shutdown == 1)
                    manager->shutdown(false);
                else if (shutdown == 2)
                    manager->shutdown(true);
            }
            if (manager->empty()) {
                // The supervisor's definition of the worker is its own to
                // free (a forked worker's is freed by the manager).
                delete child;
                status = 0;
                break;
            }
            lastSeen = shutdown;
        }
    } catch (const std::exception& e) {
        Log::log(Log::EMERG, 0, nullptr, 0, e.what());
        return 74;
    }
    return status;
}
