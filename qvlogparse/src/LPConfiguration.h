#pragma once
// The configuration file of the log parser: status and PID file paths and one
// block per log source (a log file or a journal unit) with its statistics
// file and its rules. Read once at start-up; the constructor throws on the
// first error, so a half-read configuration never exists.
#include <list>
#include <memory>
#include <string>

class RegEx;

class LPConfiguration {
public:
    // What a capture group of a rule carries.
    enum CaptureType : int {
        CAP_END = 0,
        CAP_SKIP = 1,      // '-'
        CAP_SESSION = 2,   // 'I'
        CAP_FROM = 3,      // 'f' 'F'
        CAP_TO = 4,        // 't' 'T'
        CAP_SIZE = 5,      // 'S'
        CAP_INBOUND = 6,   // 'E'
        CAP_OUTBOUND = 7,  // 'O'
        CAP_EXCLUDE = 8,   // 'X'
        CAP_R = 9,         // 'R', accepted and without effect
        CAP_U = 10,        // 'U', accepted and without effect
    };
    static constexpr int kMaxCaptures = 10;

    struct Logfile {
        enum Type : int { FILE = 0, JOURNAL = 1 };
        struct Action {
            enum Type : int { NEW = 0, UPDATE = 1, DONE = 2 };
            int captures[kMaxCaptures] = {};
            int type = NEW;
            std::shared_ptr<RegEx> regex;
            std::string pattern;
            // The RegEx flags regex was compiled with.
            unsigned int regexFlags = 0;
        };
        int type = FILE;
        std::string name;
        std::string outputFile;
        std::list<Action> actions;
    };

    explicit LPConfiguration(const std::string& path);

    const std::list<Logfile>& getLogfiles() const { return logfiles; }
    const std::string& getStatusFile() const { return statusFile; }
    const std::string& getPidFile() const { return pidFile; }

private:
    std::list<Logfile> logfiles;
    std::string statusFile;
    std::string pidFile;
};
