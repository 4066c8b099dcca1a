#include "Args.h"

#include "Text.h"

#include "libtessel/Util/StringUtil.h"

#include <cctype>
#include <cstdio>
#include <getopt.h>
#include <unistd.h>

using qvdbbackup::tr;

std::string Args::_programName;
std::string Args::_backupPath;
std::string Args::_configPath = Args::kDefaultConfig;
bool Args::_background = false;
bool Args::_nice = false;
bool Args::_sqliteRw = false;
int Args::_compression = Args::None;

int Args::fail(const std::string& message)
{
    const bool tty = ::isatty(2);
    std::fprintf(stderr, "%s[%s]%s %s: %s\n", tty ? "\033[31m" : "", tr("ERROR"), tty ? "\033[0m" : "",
                 _programName.c_str(), message.c_str());
    return Error;
}

int Args::parse(int argc, char* const* argv)
{
    _programName = argc > 0 && argv[0] ? argv[0] : "qvdbbackup";
    static const struct option longOptions[] = {
        {"file", required_argument, nullptr, 'f'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, "bf:hJnvwz", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'b':
            _background = true;
            break;
        case 'f':
            _configPath = optarg;
            break;
        case 'h':
            return Help;
        case 'v':
            return Version;
        case 'n':
            _nice = true;
            break;
        case 'w':
            _sqliteRw = true;
            break;
        case 'z':
        case 'J':
            if (_compression != None)
                return fail(tr("called with multiple commands (use '-h' for help)"));
            _compression = c == 'z' ? Gzip : Xz;
            break;
        default: {
            std::string shown;
            if (optopt == 0) {
                // An unknown long option: its own text names it best.
                shown = optind > 0 && optind <= argc ? argv[optind - 1] + 1 : "?";
            } else if (std::isprint(optopt)) {
                shown = std::string(1, static_cast<char>(optopt));
            } else {
                shown = StringUtil::hexEscape(static_cast<char>(optopt), "\\x");
            }
            return fail(StringUtil::sprintf(tr("unknown option '-%s'"), shown.c_str()));
        }
        }
    }
    if (argc - optind > 1)
        return fail(tr("too many arguments"));
    if (argc - optind < 1)
        return fail(tr("Missing backup file name"));
    _backupPath = argv[optind];
    return Run;
}

void Args::printHelp()
{
    std::printf("%s %s [%s] <%s>\n\n", tr("Usage:"), _programName.c_str(), tr("options"), tr("/path/to/backup.file"));
    std::printf("%s\n", tr("Parameters:"));
    std::printf("  %-24s%s\n", tr("/path/to/backup.file"), tr("database backup destination file"));
    std::printf("%26s%s\n", "", tr("(extension \".sql\" or \".db\" is added automatically)"));
    std::printf("%s\n", tr("Options:"));
    struct Line {
        const char* column;
        const char* text;
    };
    const Line lines[] = {
        {"  -b                      ", "run compression in background"},
        {"  -f, --file              ", "set Quintovale config file"},
        {"  -h, --help              ", "show this help"},
        {"  -J                      ", "compress backup using xz"},
        {"  -n                      ", "enable 'nice' mode (less I/O and CPU priority)"},
        {"  -v, --version           ", "show program version"},
        {"  -w                      ", "open input database for read/write"},
        {"  -z                      ", "compress backup using gzip"},
    };
    for (const Line& l : lines) {
        std::printf("%s%s\n", l.column, tr(l.text));
        if (l.column[3] == 'f')
            std::printf("%26s%s %s\n", "", tr("default:"), kDefaultConfig);
    }
}
