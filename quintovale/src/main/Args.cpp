#include "main/Args.h"

#include <climits>
#include <cstdio>
#include <getopt.h>
#include <libintl.h>
#include <unistd.h>

std::string Args::_programName;
std::string Args::_configFile = "/etc/quintovale/quintovale.conf";
bool Args::_foreground = false;
bool Args::_debug = false;
bool Args::_hasIp = false;
std::string Args::_ip;
std::list<std::string> Args::_additional;

namespace {

enum LongOnly : int {
    OPT_DB_CHECK = 256,
    OPT_DB_REPAIR,
    OPT_DIAG,
    OPT_INIT,
    OPT_IP_BLOCKED,
    OPT_IP_UNBLOCK,
    OPT_PWRESET,
    OPT_WELCOME,
};

const option kLongOptions[] = {
    {"config", required_argument, nullptr, 'c'},
    {"db-check", no_argument, nullptr, OPT_DB_CHECK},
    {"db-repair", no_argument, nullptr, OPT_DB_REPAIR},
    {"diag", no_argument, nullptr, OPT_DIAG},
    {"foreground", no_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, 'h'},
    {"init", no_argument, nullptr, OPT_INIT},
    {"ip-blocked", no_argument, nullptr, OPT_IP_BLOCKED},
    {"ip-unblock", required_argument, nullptr, OPT_IP_UNBLOCK},
    {"pwreset", no_argument, nullptr, OPT_PWRESET},
    {"status", no_argument, nullptr, 's'},
    {"version", no_argument, nullptr, 'v'},
    {"welcome", no_argument, nullptr, OPT_WELCOME},
    {nullptr, 0, nullptr, 0},
};

// The message is translated first and the placeholder then replaced as
// plain text, so a "%" in an option the user typed is printed as it is.
unsigned fail(const std::string& program, const char* message, const std::string& placeholder = "")
{
    std::string text = gettext(message);
    const auto at = text.find("%s");
    if (at != std::string::npos)
        text.replace(at, 2, placeholder);
    const bool tty = isatty(STDERR_FILENO);
    std::string line = tty ? "\33[31m[" : "[";
    line += gettext("ERROR");
    line += tty ? "]\33[0m " : "] ";
    line += program + ": " + text + "\n";
    fputs(line.c_str(), stderr);
    return Args::CMD_ERROR;
}

std::string optionChar(int c)
{
    if (c > 32 && c < 127)
        return std::string(1, static_cast<char>(c));
    char buf[8];
    snprintf(buf, sizeof(buf), "\\x%02x", static_cast<unsigned>(c) & 0xff);
    return buf;
}

void row(const std::string& column, const char* text)
{
    std::string padded = column;
    if (padded.size() < 24)
        padded.resize(24, ' ');
    printf("%s%s\n", padded.c_str(), gettext(text));
}

} // namespace

unsigned Args::parse(int argc, char* const* argv)
{
    _programName = argc > 0 && argv[0] ? argv[0] : "";
    _configFile = "/etc/quintovale/quintovale.conf";
    _foreground = _debug = _hasIp = false;
    _ip.clear();
    _additional.clear();
    opterr = 0;
    optind = 0; // a full re-initialisation of getopt, so that parse may run again
    unsigned command = CMD_START_SERVICE;
    bool chosen = false;
    auto choose = [&](unsigned c) -> bool {
        if (chosen)
            return false;
        command = c;
        chosen = true;
        return true;
    };
    const char* multiple = "called with multiple commands (use '-h' for help)";

    while (true) {
        const int c = getopt_long(argc, argv, ":c:dfhk:sv", kLongOptions, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'c':
            // The detached service works in "/": a relative name would
            // no longer find the file when HUP reloads it.
            _configFile = optarg;
            if (!_configFile.empty() && _configFile[0] != '/') {
                char cwd[PATH_MAX];
                if (getcwd(cwd, sizeof cwd))
                    _configFile = std::string(cwd) + "/" + _configFile;
            }
            break;
        case 'd':
            _debug = true;
            break;
        case 'f':
            _foreground = true;
            break;
        case 'h':
            return CMD_HELP;
        case 'v':
            if (chosen)
                return fail(_programName, multiple);
            return CMD_VERSION;
        case OPT_IP_UNBLOCK:
            if (!choose(CMD_IP_UNBLOCK))
                return fail(_programName, multiple);
            _ip = optarg;
            _hasIp = true;
            break;
        case 'k': {
            const std::string word = optarg;
            unsigned k;
            if (word == "start")
                k = CMD_START;
            else if (word == "stop")
                k = CMD_STOP;
            else if (word == "reload")
                k = CMD_RELOAD;
            else
                return fail(_programName, "unknown command '%s'", word);
            if (!choose(k))
                return fail(_programName, multiple);
            break;
        }
        case 's':
        case OPT_DB_CHECK:
        case OPT_DB_REPAIR:
        case OPT_DIAG:
        case OPT_INIT:
        case OPT_IP_BLOCKED:
        case OPT_PWRESET:
        case OPT_WELCOME: {
            static const std::pair<int, unsigned> commands[] = {{'s', CMD_STATUS}, {OPT_DB_CHECK, CMD_DB_CHECK},
                {OPT_DB_REPAIR, CMD_DB_REPAIR}, {OPT_DIAG, CMD_DIAG}, {OPT_INIT, CMD_INIT},
                {OPT_IP_BLOCKED, CMD_IP_BLOCKED}, {OPT_PWRESET, CMD_PWRESET}, {OPT_WELCOME, CMD_WELCOME}};
            for (const auto& [option, number] : commands)
                if (option == c && !choose(number))
                    return fail(_programName, multiple);
            break;
        }
        case ':': {
            // A missing argument: "c" or "k", or the long name behind its
            // first dash.
            const std::string name = optopt == OPT_IP_UNBLOCK ? "-ip-unblock" : optionChar(optopt);
            return fail(_programName, "option '-%s' requires an argument.", name);
        }
        default: {
            if (optopt != 0)
                return fail(_programName, "unknown option '-%s'", optionChar(optopt));
            // getopt has stepped past the unknown long option already.
            const char* word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
            std::string shown = word[0] == '-' ? word + 1 : word;
            const auto eq = shown.find('=');
            if (eq != std::string::npos)
                shown.resize(eq);
            return fail(_programName, "unknown option '-%s'", shown);
        }
        }
    }

    if (optind >= argc)
        return command;
    if (command == CMD_DB_CHECK || command == CMD_DB_REPAIR) {
        for (int i = optind; i < argc; ++i)
            _additional.emplace_back(argv[i]);
        return command;
    }
    return fail(_programName, "too many arguments");
}

void Args::printHelp()
{
    printf("%s %s [%s] [%s]\n\n", gettext("Usage:"), _programName.c_str(), gettext("options"), gettext("command"));
    printf("%s\n", gettext("Options:"));
    row(std::string("  -c, --config=") + gettext("FILE"), "use configuration file FILE");
    printf("%24s%s %s\n", "", gettext("default:"), "/etc/quintovale/quintovale.conf");
    row("  -f, --foreground      ", "run in foreground");
    printf("\n%s\n", gettext("Commands:"));
    row("      --db-check        ", "check database integrity");
    row("      --diag            ", "run diagnostics for Quintovale");
    row("  -h, --help            ", "show this help");
    row("      --init            ", "enter confirmation code for initialization");
    row("      --ip-blocked      ", "show list of blocked IP addresses due to too many login attempts");
    row("      --ip-unblock <IP> ", "unblock IP address <IP> immediately");
    row(std::string("  -k <") + gettext("command") + ">", "control server process; commands:");
    row("                          start  - ", "start Quintovale service");
    row("                          stop   - ", "stop Quintovale service");
    row("                          reload - ", "reload configuration");
    row("      --pwreset         ", "reset password for 'admin' account");
    row("  -s, --status          ", "show status of Quintovale service");
    row("  -v, --version         ", "show program version");
}
