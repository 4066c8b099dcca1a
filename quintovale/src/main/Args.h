#pragma once
// The command line of quintovale: a few options shape a service start, every
// other option is a one-shot command. parse() runs once at start; the getters
// are read afterwards from any thread without locking.

#include <list>
#include <string>

class Args {
public:
    enum Command : unsigned {
        CMD_START_SERVICE = 0,
        CMD_DB_CHECK = 2,
        CMD_DB_REPAIR = 3,
        CMD_DIAG = 4,
        CMD_ERROR = 5,
        CMD_HELP = 6,
        CMD_INIT = 7,
        CMD_IP_BLOCKED = 8,
        CMD_IP_UNBLOCK = 9,
        CMD_PWRESET = 10,
        CMD_RELOAD = 11,
        CMD_START = 12,
        CMD_STATUS = 13,
        CMD_STOP = 14,
        CMD_VERSION = 15,
        CMD_WELCOME = 16,
    };

    Args() = delete;

    // The command number; errors are printed here and give CMD_ERROR.
    static unsigned parse(int argc, char* const* argv);
    static void printHelp();

    static const char* getConfigFile() { return _configFile.c_str(); }
    static const char* getIp() { return _hasIp ? _ip.c_str() : nullptr; }
    static const char* getProgramName() { return _programName.c_str(); }
    static bool isDebug() { return _debug; }
    static bool isForeground() { return _foreground; }
    static std::list<std::string>& additionalArgs() { return _additional; }

private:
    static std::string _programName;
    static std::string _configFile;
    static bool _foreground;
    static bool _debug;
    static bool _hasIp;
    static std::string _ip;
    static std::list<std::string> _additional;
};
