#include "Args.h"

#include "libtessel/Util/I18n.h"
#include "libtessel/Util/StringUtil.h"

#include <cctype>
#include <cstdio>
#include <getopt.h>
#include <unistd.h>

const char* Args::_progname = "qvlogparse";
const char* Args::_configFile = "/etc/quintovale/qvlogparse.conf";
bool Args::_debug = false;

namespace {
std::string& language()
{
    static std::string lang;
    return lang;
}
}

void setTranslationLanguage(const std::string& lang)
{
    language() = lang;
}

const char* tr(const char* msgid)
{
    if (language().empty())
        return msgid;
    return I18n::gettext(language(), msgid);
}

void Args::printError(const std::string& message)
{
    std::string tag = std::string("[") + tr("ERROR") + "]";
    if (isatty(STDERR_FILENO))
        tag = "\033[31m" + tag + "\033[0m";
    std::string line = tag + " " + _progname + ": " + message + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}

int Args::parse(int argc, char* argv[])
{
    static const struct option longOptions[] = {
        {"config", required_argument, nullptr, 'c'},
        {"debug", no_argument, nullptr, 'd'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    if (argc > 0 && argv[0])
        _progname = argv[0];
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, "c:dhv", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'c': _configFile = optarg; break;
        case 'd': _debug = true; break;
        case 'h': return 2;
        case 'v': return 3;
        default: {
            std::string message;
            if (optopt == 'c') {
                message = tr("option '-%s' requires an argument.");
                StringUtil::replaceAll("%s", "c", message);
            } else if (optopt == 0) {
                // A long option: shown as typed, with both its dashes.
                message = tr("unknown option '-%s'");
                const char* word = argv[optind - 1];
                StringUtil::replaceAll("%s", std::string(word[0] ? word + 1 : word), message);
            } else {
                message = tr("unknown option '-%s'");
                std::string opt = std::isprint(optopt) ? std::string(1, static_cast<char>(optopt))
                                                       : StringUtil::hexEscape(static_cast<unsigned char>(optopt), "\\x");
                StringUtil::replaceAll("%s", opt, message);
            }
            printError(message);
            return 1;
        }
        }
    }
    if (optind < argc) {
        printError(tr("too many arguments"));
        return 1;
    }
    return 0;
}

void Args::printHelp()
{
    std::string out;
    out += std::string(tr("Usage:")) + " " + _progname + " [" + tr("options") + "]\n";
    out += "\n";
    std::string opt = std::string("-c, --config=") + tr("FILE");
    if (opt.size() < 21)
        opt.append(21 - opt.size(), ' ');
    out += "  " + opt + tr("use configuration file FILE") + "\n";
    out += std::string(23, ' ') + tr("default:") + " /etc/quintovale/qvlogparse.conf\n";
    out += std::string("  -d                   ") + tr("run in foreground for debugging") + "\n";
    out += std::string("  -h, --help           ") + tr("show this help") + "\n";
    out += std::string("  -v, --version        ") + tr("show program version") + "\n";
    fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
}
