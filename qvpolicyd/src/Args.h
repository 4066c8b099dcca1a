#pragma once
// The command line of qvpolicyd: options, at most one command word, and the
// texts that go with them (help, banner, errors).

#include <string>

class Args {
public:
    enum Command : int {
        None = 0,
        Error = 1,
        Help = 2,
        Start = 3,
        Status = 4,
        Stop = 5,
        Version = 6,
        Dump = 7,
    };

    Args() = delete;

    static int parse(int argc, char* argv[]);
    static void printHelp();
    static void printHeader();
    // The line after the help text.
    static void printFooter();

    static const std::string& getProgramName() { return _progname; }
    static bool isDebug() { return _debug; }
    static const std::string& getConfigFile() { return _configFile; }

private:
    static int error(const std::string& message);

    static std::string _progname;
    static bool _debug;
    static std::string _configFile;
};

#define QVPOLICYD_TEXT_DOMAIN "qvpolicyd"
// Translated through the daemon's own catalogue.
const char* tr(const char* text);
