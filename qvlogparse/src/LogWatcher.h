#pragma once
// Log sources. A watcher reads one source and hands every complete line to
// the parsers of all configuration blocks that name the source. All calls run
// on the daemon's loop thread.
#include "LPConfiguration.h"
#include "Parser.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

class EventLoop;
class EventWatcherStat;
class EventWatcherTimer;

class LogWatcher {
public:
    explicit LogWatcher(const LPConfiguration::Logfile& block);
    virtual ~LogWatcher();
    virtual nlohmann::json getStatus() = 0;
    virtual void start() = 0;
    // Called every few seconds: a source that could not be read is tried
    // again rather than dropped.
    virtual void retry() {}

    void addConsumer(const LPConfiguration::Logfile& block);
    void newLogLine(const char* line, size_t length)
    {
        for (auto& p : parsers)
            p.parse(line, length, lineTime);
    }
    void dumpStats();
    size_t expireSessions(time_t now);
    const std::list<Parser>& getParsers() const { return parsers; }

protected:
    std::list<Parser> parsers;
    // Monotonic seconds, taken once per batch of lines.
    time_t lineTime = 0;
};

// Splits a byte stream into lines. A line longer than kMaxLine is skipped
// with one warning per such line instead of being buffered without bound.
class LineSplitter {
public:
    static constexpr size_t kMaxLine = 64 * 1024;
    static constexpr size_t kChunk = 64 * 1024;

    // Room for the next read, after the bytes held back.
    char* space()
    {
        if (buf.size() < held + kChunk)
            buf.resize(held + kChunk);
        return buf.data() + held;
    }
    // Takes n bytes written at space(); calls line(start, length) per line.
    // Returns how many too long lines began being skipped.
    template <class F>
    size_t feed(size_t n, F&& line);

    size_t heldBytes() const { return held; }
    // Where in the last fed buffer the line being skipped began.
    size_t skipStartIndex() const { return skipStart; }
    bool isSkipping() const { return skipping; }
    // The unfinished line, for a file that ends without a line feed.
    template <class F>
    void flush(F&& line)
    {
        if (held > 0 && !skipping)
            line(buf.data(), held);
        clear();
    }
    void clear()
    {
        held = 0;
        skipping = false;
    }

private:
    std::vector<char> buf;
    size_t held = 0;
    bool skipping = false;
    size_t skipStart = 0;
};

template <class F>
size_t LineSplitter::feed(size_t n, F&& line)
{
    size_t warnings = 0;
    const size_t total = held + n;
    char* data = buf.data();
    size_t start = 0;
    if (skipping) {
        const char* nl = static_cast<const char*>(memchr(data + held, '\n', n));
        if (!nl) {
            held = 0;
            return 0;
        }
        start = static_cast<size_t>(nl - data) + 1;
        skipping = false;
    }
    for (;;) {
        const char* nl = static_cast<const char*>(memchr(data + start, '\n', total - start));
        if (!nl)
            break;
        size_t len = static_cast<size_t>(nl - (data + start));
        if (len > kMaxLine)
            ++warnings;
        else
            line(data + start, len);
        start += len + 1;
    }
    size_t rest = total - start;
    if (rest > kMaxLine) {
        ++warnings;
        skipping = true;
        skipStart = start;
        held = 0;
    } else {
        if (start > 0 && rest > 0)
            memmove(data, data + start, rest);
        held = rest;
    }
    return warnings;
}

class LogWatcherFile : public LogWatcher {
public:
    LogWatcherFile(EventLoop* loop, const LPConfiguration::Logfile& block, nlohmann::json saved);
    ~LogWatcherFile() override;

    void start() override;
    nlohmann::json getStatus() override;
    void retry() override;

    static bool fileExists(const std::string& path);

    // How long a file moved away from the path is still read: a writer
    // appends to it until it reopens the path (after the rotation's signal),
    // and those lines count as much as the ones before.
    static constexpr double movedFileGraceSeconds = 60.0;
    static constexpr double movedFilePollSeconds = 0.5;

private:
    void openLogfile(bool seekToEnd);
    void closeLogfile();
    void read(bool tryOpen);
    void drain();
    void statCallback(const struct stat& current, const struct stat& previous);
    void openFailed(const std::string& message);
    // The open file left the path (moved away, removed, or replaced by a
    // new file): it goes on being read beside the new one for the grace
    // period.
    void keepMovedFile();
    void drainMovedFile();
    void finishMovedFile();

    std::string path;
    EventLoop* loop;
    nlohmann::json saved;
    std::unique_ptr<EventWatcherStat> statWatcher;
    int fd = -1;
    uint64_t inode = UINT64_MAX;
    dev_t device = 0;
    LineSplitter splitter;
    bool closeAtEof = false;
    bool pathCreated = false;
    // Offset of the next byte read from fd.
    int64_t readPos = 0;
    // Offset of the first byte not yet handed on: where a restart resumes.
    int64_t linePos = 0;
    // The file closed after a read error, to resume there when it opens
    // again rather than count it twice.
    uint64_t resumeInode = UINT64_MAX;
    int64_t resumePos = 0;
    // The last open failure reported, so that retries do not repeat it.
    std::string lastOpenError;
    // The file that was at the path before, while it is still read.
    int movedFd = -1;
    LineSplitter movedSplitter;
    time_t movedUntil = 0;
    std::unique_ptr<EventWatcherTimer> movedTimer;
};
