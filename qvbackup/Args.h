#pragma once
// The command line of qvbackup: options, at most one command, and the texts
// that go with them (help, errors).

#include <string>

class Args {
public:
    enum Mode : int { Run = 0, Error = 1, Help = 2, SshPass = 3, Version = 4 };

    Args() = delete;

    static int parse(int argc, char* argv[]);
    static void printHelp();

    static const char* getProgramName() { return _progname; }
    static const std::string& getOriginalName() { return _orgname; }
    static bool isDebug() { return _debug; }
    static bool isForeground() { return _foreground; }
    static const char* getQvcpSocket() { return _socket; }
    static const char* getPidFile() { return _pidFile; }
    // The directory of the key and known-hosts files (and the working
    // directory of borg's and restic's init), and the log file: both
    // absolute, each daemon on a host its own.
    static const char* getRunDirectory() { return _runDir; }
    static const char* getLogFile() { return _logFile; }
    static int getOptInd() { return _optind; }

private:
    static int error(const std::string& message);

    static const char* _progname;
    static std::string _orgname;
    static bool _debug;
    static bool _foreground;
    static const char* _socket;
    static const char* _pidFile;
    static const char* _runDir;
    static const char* _logFile;
    static int _optind;
};

#define QVBACKUP_TEXT_DOMAIN "qvbackup"
const char* tr(const char* text);
