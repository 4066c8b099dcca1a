#pragma once
// The command line of the log parser.
#include <string>

class Args {
public:
    // 0 run, 1 error (already printed), 2 help, 3 version.
    static int parse(int argc, char* argv[]);
    static const char* getConfigFile() { return _configFile; }
    static const char* getProgramName() { return _progname; }
    static bool isDebug() { return _debug; }
    static void printHelp();
    static void printError(const std::string& message);

    static const char* _progname;
    static const char* _configFile;
    static bool _debug;
};

// Translation through the "qvlogparse" catalogue in the language of LANG.
const char* tr(const char* msgid);
