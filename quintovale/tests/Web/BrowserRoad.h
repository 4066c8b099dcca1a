#pragma once
// What every browser road shares on top of its road fixture: whether this
// host can run Chromium under Selenium at all, the administrator's password
// set as an installation sets it, and the road's Python script under
// browser/ run with its settings. The script reads its settings from one
// JSON file (the panel's address, the login, where its screenshots go, the
// build's node_modules for axe-core, and what the road itself needs) and
// exits 0 when every step held, 1 otherwise, 77 when Chromium cannot be
// started.
//
// The test program must define QV_TEST_SOURCE_DIR, QV_ARTIFACT_DIR and
// QV_WEBAPP_NODE_MODULES, as the browser roads' CMake blocks do.

#include "TestSupport.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace browserroad {

// The exit status of a road script that found no browser to start.
inline constexpr int kNoBrowser = 77;

inline bool found(const std::string& program)
{
    return ::access(program.c_str(), X_OK) == 0;
}

// Why this host cannot run a browser road: Chromium, its driver, Selenium
// for /usr/bin/python3, and the road's own programs (`more`, checked first
// to last after the browser's). Empty when it can.
inline std::string missing(std::initializer_list<std::string> more = {})
{
    std::vector<std::string> programs{"/usr/bin/chromium", "/usr/bin/chromedriver"};
    programs.insert(programs.end(), more.begin(), more.end());
    for (const std::string& program : programs)
        if (!found(program))
            return program + " is not installed";
    if (testsupport::run({"/usr/bin/python3", "-c", "import selenium"}).status != 0)
        return "python3-selenium is not installed";
    return "";
}

// Holds a process for its lifetime (SIGSTOP: its connections stay, it
// answers nothing) and lets it go on (SIGCONT) however the scope is left,
// so that a failed step never leaves the agent stopped for the next one.
class Held {
public:
    explicit Held(int pid)
        : _pid(pid)
        , _held(::kill(pid, SIGSTOP) == 0)
    {
    }
    ~Held()
    {
        if (_held)
            ::kill(_pid, SIGCONT);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    bool held() const { return _held; }

private:
    int _pid;
    bool _held;
};

// A road script with its settings file; each call runs it once more (a
// fresh browser), with a phase where the script takes one.
struct Script {
    std::string script;
    std::string settingsFile;

    testsupport::RunResult operator()() const
    {
        return testsupport::run({"/usr/bin/python3", script, settingsFile});
    }

    testsupport::RunResult operator()(const std::string& phase) const
    {
        return testsupport::run({"/usr/bin/python3", script, settingsFile, phase});
    }
};

// The road fixture `Road` (a WebRoad or one built on it) with the browser's
// part.
template <class Road>
class BrowserRoad : public Road {
protected:
    // The administrator's password, set through QVINITPW and --pwreset as
    // an installation sets it.
    void setPassword(const std::string& password)
    {
        setenv("QVINITPW", password.c_str(), 1);
        auto r = this->qv({"-c", this->conf, "--pwreset"});
        unsetenv("QVINITPW");
        ASSERT_EQ(r.status, 0) << r.out;
    }

    // The panel's address as the browser opens it.
    std::string panelBase() const
    {
        return "http://localhost:" + std::to_string(this->httpPort) + "/quintovale";
    }

    // browser/<name> with `settings` written to the test's own directory.
    Script script(const std::string& name, const nlohmann::json& settings)
    {
        const std::string settingsFile = this->tmp / "road.json";
        std::ofstream(settingsFile) << settings.dump();
        return {std::string(QV_TEST_SOURCE_DIR "/browser/") + name, settingsFile};
    }
};

} // namespace browserroad
