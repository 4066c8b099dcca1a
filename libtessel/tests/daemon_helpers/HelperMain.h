#pragma once
// The scenario programs' common frame: log lines as facts, wait statuses as
// text, and a main that picks the scenario by name.
//
//   <helper> <scenario> <dir> [args]

#include "HelperFacts.h"

#include "libtessel/Util/Log.h"

#include <exception>
#include <functional>
#include <map>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace helper {

using Args = std::vector<std::string>;
using Scenario = std::function<int(const std::string& dir, const Args& args)>;

// Log lines become facts, so tests can check exact texts.
class FactChannel : public LogChannel {
public:
    FactChannel() : LogChannel(Log::DEBUG, {}) {}
    void log(Log::level_t level, const char*, unsigned int, const std::string& text) override
    {
        fact(std::string("log.") + Log::levelName(level), text);
    }
};

inline std::string statusText(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "other " + std::to_string(status);
}

// Runs the scenario argv[1] in the directory argv[2]. prepare runs before
// the log channel exists, for what every process of the scenario must share.
inline int runScenario(int argc, char** argv, const std::map<std::string, Scenario>& scenarios,
                       const std::function<void()>& prepare = {})
{
    if (argc < 3)
        return 98;
    std::string name = argv[1];
    std::string dir = argv[2];
    Args args(argv + 3, argv + argc);
    initFacts(dir);
    // A hung scenario must not hang the test run.
    ::alarm(90);
    if (prepare)
        prepare();
    FactChannel channel;
    auto it = scenarios.find(name);
    if (it == scenarios.end()) {
        fact("helper.failure", "unknown scenario " + name);
        return 98;
    }
    try {
        return it->second(dir, args);
    } catch (const std::exception& e) {
        fact("helper.exception", e.what());
        return 97;
    }
}

} // namespace helper
