// qvlogparse: counts mail traffic per account from log files or the systemd
// journal and writes the statistics files that the agent reads.
#include "Args.h"
#include "LPConfiguration.h"
#include "Logparse.h"
#include "LpLog.h"

#include "libtessel/Socket/Daemon.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Pid.h"
#include "libtessel/Util/ExceptionTracer.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/RegEx.h"

#include <cctype>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

void setTranslationLanguage(const std::string& lang);

namespace {

// Given for a bad command line and also for a configuration that can't be loaded.
constexpr int kExitUsage = 64;
constexpr int kExitStartup = 71;

const char* const kVersion = "2.0.0";
const char* const kBuild = "17991";

void useLanguageOfEnvironment()
{
    const char* env = std::getenv("LANG");
    if (!env)
        return;
    std::string lang = env;
    // Cuts off codeset and modifier: de_DE.UTF-8 becomes de_DE, and C.UTF-8 becomes C, which the
    // next test then skips like a plain C.
    size_t cut = lang.find_first_of(".@");
    if (cut != std::string::npos)
        lang.resize(cut);
    if (lang.empty() || lang == "C" || lang == "POSIX")
        return;
    // The code becomes part of the catalogue's path.
    for (char c : lang)
        if (!std::isalpha(static_cast<unsigned char>(c)) && c != '_')
            return;
    I18n::addLanguage(lang);
    setTranslationLanguage(lang);
}

// The rules' compiled patterns stay in the library's cache after the
// configuration is gone; released on every way out of main, so that a leak
// checker sees nothing lost.
struct PatternCacheRelease {
    PatternCacheRelease() = default;
    PatternCacheRelease(const PatternCacheRelease&) = delete;
    PatternCacheRelease& operator=(const PatternCacheRelease&) = delete;
    ~PatternCacheRelease() { RegEx::cleanup(); }
};

} // namespace

int main(int argc, char* argv[])
{
    // Declared first, so that it runs after every object of main is gone.
    PatternCacheRelease patternCache;
    // Made before the arguments are parsed, so that early messages have somewhere to go. It begins
    // at INFO and is raised to DEBUG once the options are known.
    std::unique_ptr<LogChannelConsole> console = std::make_unique<LogChannelConsole>(Log::INFO, std::list<unsigned char>{});
    ExceptionTracer::enable();

    std::setlocale(LC_ALL, "");
    I18n::bindTextDomain("qvlogparse", "/usr/share/locale");
    // Has to come before cleanEnv, which works on the environment that LANG is read from here.
    useLanguageOfEnvironment();
    Daemon::cleanEnv({"LANG", "TZ"});
    Proctitle::init(argc, argv);

    switch (Args::parse(argc, argv)) {
    case 1:
        return kExitUsage;
    case 2:
        std::printf("Quintovale log parser daemon %s\n\n", kVersion);
        Args::printHelp();
        return 0;
    case 3:
        std::printf("qvlogparse version %s (build %s)\n", kVersion, kBuild);
        return 0;
    default:
        break;
    }
    if (Args::isDebug())
        Log::updateChannel(console.get(), Log::DEBUG);

    if (!Daemon::safeInit()) {
        std::fprintf(stderr, "%s: %s\n", Args::getProgramName(), Daemon::getError().c_str());
        return kExitStartup;
    }
    LP_LOG(INFO, "Quintovale log parser daemon starting...");

    std::unique_ptr<LPConfiguration> config;
    try {
        // Loaded before the PID file is made and before the fork, so that a broken configuration
        // reaches the caller as message and exit status, and no PID file is left behind.
        config = std::make_unique<LPConfiguration>(Args::getConfigFile());
    } catch (const std::exception& e) {
        LP_LOG(ERR, "%s", e.what());
        Args::printError(e.what());
        return kExitUsage;
    }

    // Declared outside the try, so that the handler can see how far the start got: pid is still
    // null if making the PID file was what failed.
    std::unique_ptr<Pid> pid;
    std::unique_ptr<EventLoop> loop;
    std::unique_ptr<Logparse> daemon;
    try {
        pid = std::make_unique<Pid>(config->getPidFile());
        LP_LOG(DEBUG, "Created PID file");
        if (!Args::isDebug()) {
            // False is the answer in the process that was started from the shell: it ends here
            // with 0, and the rest of main runs in the detached daemon.
            if (!Daemon::detach(*pid))
                return 0;
            LP_LOG(DEBUG, "fork() successful...");
            Daemon::detachDone(*pid);
            console.reset();
            LP_LOG(DEBUG, "forked into background");
        }
        // Made after the detach, so that loop and watchers are created in the process that runs
        // them. The loop comes first, because Logparse is given a pointer to it.
        loop = std::make_unique<EventLoop>();
        daemon = std::make_unique<Logparse>(loop.get(), *config);
    } catch (const std::exception& e) {
        LP_LOG(ERR, "%s", e.what());
        // Null once the daemon has detached; the reason then goes to the log alone.
        if (console)
            Args::printError(e.what());
        if (pid && Daemon::isParent())
            pid->remove();
        return kExitStartup;
    }

    Logparse* lp = daemon.get();
    EventLoop* lpLoop = loop.get();
    std::unique_ptr<EventWatcherSignal> sigInt(loop->watchSignal(SIGINT, [lp, lpLoop](int) {
        LP_LOG(INFO, "Got INT signal, shutting down gracefully");
        lp->stop(false);
        lpLoop->wakeup();
    }));
    // INT passes false to stop and only wakes the loop, while TERM passes true and breaks out of
    // it. After both, run returns and the teardown below follows with status 0.
    std::unique_ptr<EventWatcherSignal> sigTerm(loop->watchSignal(SIGTERM, [lp, lpLoop](int) {
        LP_LOG(INFO, "Got TERM signal, shutting down immediately");
        lp->stop(true);
        lpLoop->Break();
    }));
    // The default action of each of these ends the process, which would skip the final write and
    // leave the PID file.
    Daemon::ignoreSignals({SIGQUIT, SIGPIPE, SIGUSR2});
    std::unique_ptr<EventWatcherSignal> sigUsr1(loop->watchSignal(SIGUSR1, [lp](int) {
        LP_LOG(INFO, "Got USR1 signal, dumping stats");
        lp->dumpStats();
    }));

    int status = 0;
    try {
        daemon->run();
    } catch (const std::exception& e) {
        // A callback that throws must not end the daemon without its final
        // write and the removal of the PID file.
        LP_LOG(ERR, "Uncaught exception: %s", e.what());
        // A second failure, in the write itself, is swallowed so that the PID file is still
        // removed below.
        try {
            daemon->dumpStats();
        } catch (...) {
        }
        status = kExitStartup;
    }

    // The order matters: the signal callbacks hold plain pointers to the daemon and the loop, so
    // they go first, and the daemon goes before the loop it was given. The configuration it was
    // built from outlives both.
    sigInt.reset();
    sigTerm.reset();
    sigUsr1.reset();
    pid->remove();
    daemon.reset();
    loop.reset();
    pid.reset();
    config.reset();
    console.reset();
    Daemon::cleanup();
    return status;
}
