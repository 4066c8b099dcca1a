#include "Args.h"

#include "libtessel/Util/StringUtil.h"

#include <getopt.h>
#include <iostream>
#include <libintl.h>
#include <unistd.h>

const char* Args::_progname = "qvbackup";
std::string Args::_orgname;
bool Args::_debug = false;
bool Args::_foreground = false;
const char* Args::_socket = "/var/run/quintovale/quintovale.sock";
const char* Args::_pidFile = "/var/run/qvbackup/qvbackup.pid";
const char* Args::_runDir = "/var/run/qvbackup";
const char* Args::_logFile = "/var/log/qvbackup.log";
int Args::_optind = 0;

const char* tr(const char* text)
{
    return dgettext(QVBACKUP_TEXT_DOMAIN, text);
}

namespace {

std::string letter(int c)
{
    if (c > 0 && c < 256 && isprint(c))
        return std::string(1, static_cast<char>(c));
    return StringUtil::sprintf("\\x%02x", static_cast<unsigned>(c & 0xff));
}

} // namespace

int Args::error(const std::string& message)
{
    bool tty = isatty(2);
    std::cerr << (tty ? "\033[31m" : "") << "[" << tr("ERROR") << "]" << (tty ? "\033[0m" : "") << " " << _progname
              << ": " << message << std::endl;
    return Error;
}

int Args::parse(int argc, char* argv[])
{
    if (argc > 0 && argv[0]) {
        _progname = argv[0];
        _orgname = argv[0];
    }
    static const struct option longOptions[] = {
        {"debug", no_argument, nullptr, 'd'},
        {"foreground", no_argument, nullptr, 'f'},
        {"socket", required_argument, nullptr, 'l'},
        {"qvcp", required_argument, nullptr, 'l'},
        {"pid", required_argument, nullptr, 'p'},
        {"run-dir", required_argument, nullptr, 'r'},
        {"log", required_argument, nullptr, 'L'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {"sshpass", no_argument, nullptr, 'S'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    optind = 1;
    int mode = Run;
    int c;
    // "+": the first word that is no option ends the options (the feeder's
    // command follows).
    while ((c = getopt_long(argc, argv, "+:dfl:p:r:L:hv", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'd':
            _debug = true;
            break;
        case 'f':
            _foreground = true;
            break;
        case 'l':
            _socket = optarg;
            break;
        case 'p':
            _pidFile = optarg;
            break;
        case 'r':
        case 'L':
            // The daemon leaves its working directory when it detaches.
            if (optarg[0] != '/')
                return error(StringUtil::sprintf(tr("option '-%c' needs an absolute path."), c));
            (c == 'r' ? _runDir : _logFile) = optarg;
            break;
        case 'h':
            _optind = optind;
            return Help;
        case 'v':
            if (mode != Run)
                return error(tr("called with multiple incompatible commands (use '-h' for help)"));
            _optind = optind;
            return Version;
        case 'S':
            if (mode != Run)
                return error(tr("called with multiple incompatible commands (use '-h' for help)"));
            mode = SshPass;
            break;
        case ':':
            if (optopt == 0) {
                const char* written = argv[optind - 1];
                return error(StringUtil::sprintf(tr("option '-%s' requires an argument."), written + 1));
            }
            return error(StringUtil::sprintf(tr("option '-%s' requires an argument."), letter(optopt).c_str()));
        default:
            if (optopt == 0) {
                const char* written = argv[optind - 1];
                return error(StringUtil::sprintf(tr("unknown option '-%s'"), written + 1));
            }
            return error(StringUtil::sprintf(tr("unknown option '-%s'"), letter(optopt).c_str()));
        }
    }
    _optind = optind;
    if (optind < argc && mode != SshPass)
        return error(tr("too many arguments"));
    return mode;
}

void Args::printHelp()
{
    std::ostream& o = std::cout;
    o << tr("Usage:") << " " << _progname << " [" << tr("options") << "] [" << tr("command") << "]" << std::endl;
    o << std::endl;
    o << tr("Options:") << std::endl;
    o << "  -d                   " << tr("run in debug mode") << " (" << tr("more verbose output") << ")" << std::endl;
    o << "  -f, --foreground     " << tr("run in foreground") << std::endl;
    o << "  -l, --socket         " << tr("local Quintovale socket to connect to") << std::endl;
    o << "                       " << tr("default:") << " " << _socket << std::endl;
    o << "  -p, --pid            " << tr("set pid file") << std::endl;
    o << "                       " << tr("default:") << " " << _pidFile << std::endl;
    o << "  -r, --run-dir        " << tr("directory of the jobs' key files") << std::endl;
    o << "                       " << tr("default:") << " " << _runDir << std::endl;
    o << "  -L, --log            " << tr("log file") << std::endl;
    o << "                       " << tr("default:") << " " << _logFile << std::endl;
    o << std::endl;
    o << tr("Commands:") << std::endl;
    o << "  -h, --help           " << tr("show this help") << std::endl;
    o << "  -v, --version        " << tr("show program version") << std::endl;
}
