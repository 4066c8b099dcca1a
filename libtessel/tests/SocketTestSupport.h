#pragma once
// Shared helpers of the loop, socket and connection tests: drive a loop until
// a condition holds, capture log lines, make temporary directories.

#include "TestSupport.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Util/Log.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qvtest {

// Runs the loop until pred() holds or the time is up. A ticking timer bounds
// every wait, so a missing event fails the test instead of hanging it.
inline bool runUntil(EventLoop& loop, const std::function<bool()>& pred, double seconds = testsupport::kWaitSeconds)
{
    EventWatcherTimer* tick = loop.watchTimer(0.01, [](int) {}, true, true);
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred() && std::chrono::steady_clock::now() < end)
        loop.run();
    delete tick;
    return pred();
}

// Runs the loop for the given time: for checks that something does not happen.
inline void runFor(EventLoop& loop, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    runUntil(loop, [&] { return std::chrono::steady_clock::now() >= end; }, seconds + 1.0);
}

struct LogLine {
    Log::level_t level;
    std::string text;
};

class CaptureLog : public LogChannel {
public:
    explicit CaptureLog(Log::level_t level = Log::DEBUG)
        : LogChannel(level, {})
    {
    }
    void log(Log::level_t level, const char*, unsigned int, const std::string& text) override
    {
        std::lock_guard<std::mutex> lk(_mtx);
        _lines.push_back({level, text});
    }
    std::vector<LogLine> lines() const
    {
        std::lock_guard<std::mutex> lk(_mtx);
        return _lines;
    }
    bool has(const std::string& text) const
    {
        for (const auto& l : lines())
            if (l.text == text)
                return true;
        return false;
    }
    size_t count(const std::string& text) const
    {
        size_t n = 0;
        for (const auto& l : lines())
            n += l.text == text;
        return n;
    }
    bool contains(const std::string& part) const
    {
        for (const auto& l : lines())
            if (l.text.find(part) != std::string::npos)
                return true;
        return false;
    }

private:
    mutable std::mutex _mtx;
    std::vector<LogLine> _lines;
};

class TempDir {
public:
    TempDir()
    {
        const char* base = std::getenv("TEST_TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qvsockXXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            throw std::runtime_error("mkdtemp failed");
        _path = buf.data();
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return _path; }
    std::string file(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

} // namespace qvtest
