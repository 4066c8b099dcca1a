// quintovale: the panel and agent program.

#include "main/Args.h"
#include "main/Banner.h"

#include "libtessel/Socket/Daemon.h"
#include "libtessel/Util/ExceptionTracer.h"
#include "libtessel/Util/Log.h"

#include <clocale>
#include <cstdio>
#include <libintl.h>
#include <unistd.h>

namespace {

constexpr const char* kVersion = "3.3.0";
constexpr const char* kBuild = "17991";

} // namespace

int main(int argc, char** argv)
{
    LogChannelConsole console(Log::INFO, {});
    ExceptionTracer::enable();
    ExceptionTracer::ignore("basic_Object::");
    ExceptionTracer::ignore("Http::");
    ExceptionTracer::ignore("Qvcp::");

    setlocale(LC_ALL, "");
    bindtextdomain("quintovale", "/usr/share/locale");
    textdomain("quintovale");

    if (geteuid() != 0) {
        fprintf(stderr, "%s: %s\n", argv[0], gettext("only root may run this program"));
        return 64;
    }
    Daemon::cleanEnv({"PATH", "LANG", "TZ", "QVINITPW", "QVCP_DEBUG", "LIBTESSEL_NORESTART"});

    switch (Args::parse(argc, argv)) {
    case Args::CMD_ERROR:
        return 64;
    case Args::CMD_HELP:
        printHeader();
        Args::printHelp();
        printFooter();
        fputs("\n", stdout);
        return 0;
    case Args::CMD_RELOAD:
        fputs("RELOAD: Not implemented...\n", stderr);
        return 64;
    case Args::CMD_VERSION:
        printf("Quintovale version %s (build %s)\n", kVersion, kBuild);
        return 0;
    default:
        // The service and the other one-shot commands come with the
        // supervisor and the panel server process.
        fprintf(stderr, "%s: %s\n", argv[0], gettext("this command is not available in this build"));
        return 64;
    }
}
