/*
 * Turns argv into one Args::Command value plus two settings, the debug flag and the config path,
 * and prints the texts of the command line. parse() walks the options first and then looks at the
 * first plain word left over; the settings land in static members, while the command is the return
 * value. Input that parse() rejects goes through error(), which writes to stderr and yields Error.
 * parse() has to run before printHelp(), because the usage line shows the program name that it
 * stores.
 */
#include "Args.h"

#include "libtessel/Util/StringUtil.h"

#include <getopt.h>
#include <iomanip>
#include <iostream>
#include <libintl.h>
#include <unistd.h>

std::string Args::_progname;
bool Args::_debug = false;
std::string Args::_configFile = "/etc/quintovale/qvpolicyd.conf";

const char* tr(const char* text)
{
    // Without a translation dgettext hands back the text it was given, so the English wording is
    // the fallback.
    return dgettext(QVPOLICYD_TEXT_DOMAIN, text);
}

namespace {

std::string letter(int c)
{
    // The range test comes first because isprint is defined only for unsigned char values and EOF,
    // while optopt can be negative where char is signed. The mask below undoes the sign: a byte
    // held as -61 becomes 0xc3 and is shown as \xc3.
    if (c > 0 && c < 256 && isprint(c))
        return std::string(1, static_cast<char>(c));
    return StringUtil::sprintf("\\x%x", static_cast<unsigned>(c & 0xff));
}

} // namespace

int Args::error(const std::string& message)
{
    // Colour is for terminals only, so a redirected stderr gets no escape sequences.
    bool tty = isatty(2);
    std::cerr << (tty ? "\33[31m" : "") << "[" << tr("ERROR") << "]" << (tty ? "\33[0m" : "") << " " << _progname
              << ": " << message << std::endl;
    return Error;
}

int Args::parse(int argc, char* argv[])
{
    _progname = argc > 0 && argv[0] ? argv[0] : "qvpolicyd";
    static const struct option longOptions[] = {
        {"debug", no_argument, nullptr, 'd'},
        {"file", required_argument, nullptr, 'f'},
        {"help", no_argument, nullptr, 'h'},
        {"status", no_argument, nullptr, 's'},
        {"version", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    // Scanning starts at the first argument even if getopt ran before; _debug and _configFile,
    // however, keep what an earlier call set.
    optind = 1;
    int command = None;
    int c;
    // The leading colon makes a missing argument come back as ':' instead of '?'. GNU getopt by
    // default moves plain words behind the options, so "dump -d" is read like "-d dump".
    while ((c = getopt_long(argc, argv, ":df:hk:sv", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'd':
            _debug = true;
            break;
        case 'f':
            _configFile = optarg;
            break;
        case 'h':
            // Help wins over a command given before it, and nothing after it is looked at.
            return Help;
        case 'v':
            if (command != None)
                return error(tr("called with multiple commands (use '-h' for help)"));
            return Version;
        case 'k': {
            if (command != None)
                return error(tr("called with multiple commands (use '-h' for help)"));
            std::string word = optarg;
            if (word == "start")
                command = Start;
            else if (word == "stop")
                command = Stop;
            else
                return error(StringUtil::sprintf(tr("unknown command '%s'"), word.c_str()));
            break;
        }
        case 's':
            if (command != None)
                return error(tr("called with multiple commands (use '-h' for help)"));
            command = Status;
            break;
        case ':':
            // For a long option optopt holds its short letter, so "--file" without a path is
            // reported as '-f'.
            return error(StringUtil::sprintf(tr("option '-%s' requires an argument."), letter(optopt).c_str()));
        default:
            if (optopt == 0) {
                // A long option: shown as written, less its first dash.
                const char* written = argv[optind - 1];
                // The format supplies one dash and the pointer skips one: "--foo" is passed as
                // "-foo" and printed as '--foo'.
                return error(StringUtil::sprintf(tr("unknown option '-%s'"), written + 1));
            }
            return error(StringUtil::sprintf(tr("unknown option '-%s'"), letter(optopt).c_str()));
        }
    }
    if (optind >= argc)
        return command;
    // A plain word is itself a command, so "-s dump" would be two.
    if (command != None)
        return error(tr("too many arguments"));
    if (std::string(argv[optind]) == "dump")
        return Dump;
    return error(StringUtil::sprintf(tr("unknown command '%s'"), argv[optind]));
}

void Args::printHelp()
{
    std::ostream& o = std::cout;
    o << tr("Usage:") << " " << _progname << " [" << tr("options") << "|" << tr("command") << "|"
      << tr("cli-command") << "]" << std::endl;
    o << std::endl;
    o << tr("Options:") << std::left << std::endl;
    o << "  -d, --debug          " << tr("run in debug mode") << " (" << tr("foreground and print to cli") << ")"
      << std::endl;
    o << "  -f, --file           " << tr("set qvpolicy config file") << std::endl;
    o << "                       " << tr("default:") << " " << _configFile << std::endl;
    o << std::endl;
    o << tr("Commands:") << std::endl;
    o << "  -h, --help           " << tr("show this help") << std::endl;
    // The width is computed because the translated word varies in length: 2 blanks plus 21 reach
    // column 23, where the other descriptions start. The std::left set above puts the padding
    // behind the text.
    o << "  " << std::setw(21) << (std::string("-k <") + tr("command") + ">") << tr("control qvpolicyd process; commands:")
      << std::endl;
    o << "                         start  - " << tr("start qvpolicyd service") << std::endl;
    o << "                         stop   - " << tr("stop qvpolicyd service") << std::endl;
    o << "  -s, --status         " << tr("show status of qvpolicyd service") << std::endl;
    o << "  -v, --version        " << tr("show program version") << std::endl;
    o << std::endl;
    o << tr("CLI interface:") << std::endl;
    o << "  dump                 " << tr("dump all users and statistics") << std::endl;
}

void Args::printFooter()
{
    bool tty = isatty(1);
    std::cout << (tty ? "\33[31m" : "") << std::string(78, '_') << "\n"
              << "qvpolicyd: sending limits for Postfix, part of quintovale" << (tty ? "\33[0m" : "") << "\n"
              << std::endl;
}

void Args::printHeader()
{
    bool tty = isatty(1);
    std::cout << (tty ? "\33[31m" : "") << "              _           _             _\n"
              << "   __ ___   _| |__   ___ | (_) ___ _   _  __| |\n"
              << "  / _` \\ \\ / / '_ \\ / _ \\| | |/ __| | | |/ _` |\n"
              << " | (_| |\\ V /| |_) | (_) | | | (__| |_| | (_| |\n"
              << "  \\__, | \\_/ | .__/ \\___/|_|_|\\___|\\__, |\\__,_|\n"
              << "     |_|     |_|                   |___/\n"
              << (tty ? "\33[0m" : "") << std::endl;
}
