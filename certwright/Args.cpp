/*
 * Reads the command line into static fields and prints usage errors and the help text. A run calls
 * parse() first and acts on its result; the flags and the command are read from the fields
 * afterwards. Errors go to stderr and help to stdout, with the texts passed through gettext.
 */
#include "Args.h"

#include "libtessel/Util/StringUtil.h"

#include <cctype>
#include <cstdio>
#include <getopt.h>
#include <libintl.h>
#include <string>
#include <unistd.h>

const char* Args::_progname = "";
bool Args::_debug = false;
bool Args::_dumpLog = false;
bool Args::_niceOutput = false;
// Stays null until parse() has found a command, so it is set only where parse() returns 0.
const char* Args::_command = nullptr;

namespace {
const char* tr(const char* text)
{
    return gettext(text);
}
} // namespace

int Args::parse(int argc, char* const* argv)
{
    _progname = argc > 0 ? argv[0] : "";
    static const option longOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    // Silences getopt's own messages, as the default case prints a translated one. Setting optind
    // to 1 starts the scan at the first argument.
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, "dhvnl", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'd':
            _debug = true;
            break;
        case 'l':
            _dumpLog = true;
            break;
        case 'n':
            _niceOutput = true;
            break;
        // Help and version end the scan at once, so they need no command and later options are not
        // looked at.
        case 'h':
            return 2;
        case 'v':
            return 3;
        default: {
            std::string message = tr("unknown option '-%s'");
            std::string shown;
            // getopt leaves the unknown letter in optopt, and 0 for an unknown long option. "-x"
            // thus shows as '-x'; for "--foo" the text "-foo" is inserted after the dash of the
            // template, which gives '--foo'.
            if (optopt != 0) {
                if (isprint(static_cast<unsigned char>(optopt)))
                    shown = std::string(1, static_cast<char>(optopt));
                else
                    shown = StringUtil::hexEscape(static_cast<char>(optopt), "\\x");
            } else {
                // A long option: show it with both dashes.
                const char* arg = argv[optind - 1];
                shown = arg[0] ? arg + 1 : arg;
            }
            StringUtil::replaceAll("%s", shown, message);
            usageError(message.c_str());
            return 1;
        }
        }
    }
    if (optind >= argc) {
        usageError(tr("Command missing"));
        return 1;
    }
    // The name is not compared with the known commands here, and further operands are ignored. The
    // pointer refers into argv.
    _command = argv[optind];
    return 0;
}

void Args::usageError(const char* message)
{
    // Colour codes are written only when stderr is a terminal, so that redirected output stays
    // plain text.
    const bool colour = isatty(2);
    fprintf(stderr, "[%s%s%s] %s: %s\n", colour ? "\033[31m" : "", tr("ERROR"), colour ? "\033[0m" : "", _progname,
            message);
}

void Args::printHelp()
{
    // Shows the name stored by parse(), which therefore has to run first.
    printf("%s %s [%s] [%s]\n\n", tr("Usage:"), _progname, tr("options"), tr("command"));
    printf("%s\n", tr("Options:"));
    const char* const options[][2] = {
        {"  -d                   ", "debug mode"},
        {"  -h, --help           ", "show this help"},
        {"  -l                   ", "dump log messages"},
        {"  -n                   ", "nice output"},
        {"  -v, --version        ", "show program version"},
    };
    for (const auto& o : options)
        printf("%s%s\n", o[0], tr(o[1]));
    printf("%s\n", tr("Commands:"));
    const char* const commands[][2] = {
        {"  register             ", "register module"},
        {"  createAccount        ", "register new account"},
        {"  loadAccount          ", "load existing account"},
        {"  editAccount          ", "edit account details"},
        {"  requestCertificate   ", "request new certificate"},
        {"  checkValidation      ", "trigger domain validation"},
        {"  fetchCertificate     ", "fetch TLS certificate"},
    };
    for (const auto& c : commands)
        printf("%s%s\n", c[0], tr(c[1]));
}
