#include "main/Banner.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

void framed(const std::string& text)
{
    const bool tty = isatty(STDOUT_FILENO);
    if (tty)
        fputs("\33[31m", stdout);
    fputs(text.c_str(), stdout);
    if (tty)
        fputs("\33[0m", stdout);
}

} // namespace

void printHeader()
{
    framed("  ___        _       _                    _      (R)\n"
           " / _ \\ _   _(_)_ __ | |_ _____   ____ _| | ___\n"
           "| | | | | | | | '_ \\| __/ _ \\ \\ / / _` | |/ _ \\\n"
           "| |_| | |_| | | | | | || (_) \\ V / (_| | |  __/\n"
           " \\__\\_\\\\__,_|_|_| |_|\\__\\___/ \\_/ \\__,_|_|\\___|\n");
}

void printFooter()
{
    // Appended, not a chain of temporaries: GCC 12 at -O2 takes the chain for
    // an overflow (-Warray-bounds).
    std::string text(78, '_');
    text += "\nQuintovale\xc2\xae - control panel for Linux hosting servers\n";
    framed(text);
}
