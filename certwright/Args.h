#pragma once
// The parsed command line of one run.

class Args {
public:
    Args() = delete;
    // 0 run the command, 1 usage error (already printed), 2 help, 3 version.
    static int parse(int argc, char* const* argv);
    static void printHelp();
    static bool isDebug() { return _debug; }
    static bool getDumpLog() { return _dumpLog; }
    static bool getNiceOutput() { return _niceOutput; }
    static const char* getCommand() { return _command; }

    static const char* _progname;
    static bool _debug;
    static bool _dumpLog;
    static bool _niceOutput;
    static const char* _command;

private:
    static void usageError(const char* message);
};
