#pragma once
// Process-wide logging front end. Any thread may log; channels are called one
// message at a time under Log::channelMutex, which is not recursive: nothing a
// channel does may log through Log.

#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>

class LogChannel;

class Log {
public:
    enum level_t : int {
        EMERG = 0,
        ALERT = 1,
        CRIT = 2,
        ERR = 3,
        WARNING = 4,
        NOTICE = 5,
        INFO = 6,
        DEBUG = 7,
    };

    struct channelList_t {
        LogChannel* channel;
        level_t level;
        std::list<unsigned char> categories;
    };

    static std::map<std::string, level_t> logLevelNames;
    static std::map<unsigned char, std::string> _categories;
    static std::list<channelList_t> channels;
    static std::mutex channelMutex;

    static void registerChannel(LogChannel* channel, level_t level, const std::list<unsigned char>& categories);
    static void updateChannel(LogChannel* channel, level_t level);
    static void unregisterChannel(LogChannel* channel);

    static void log(level_t level, unsigned char category, const char* file, unsigned int line, const char* text);
    static void log(level_t level, unsigned char category, const char* file, unsigned int line, const std::string& text);
    static void logf(level_t level, unsigned char category, const char* file, unsigned int line, const char* format, ...)
        __attribute__((format(printf, 5, 6)));

    static const char* levelName(level_t level);
    static const std::string& categoryName(unsigned char category);

    // Whether any channel would take a message of this level and category;
    // lets callers skip building costly texts (debug dumps).
    static bool wants(level_t level, unsigned char category);
};

class LogChannel {
public:
    LogChannel(Log::level_t level, const std::list<unsigned char>& categories);
    virtual ~LogChannel();
    LogChannel(const LogChannel&) = delete;
    LogChannel& operator=(const LogChannel&) = delete;

    virtual void setLevel(Log::level_t level);
    virtual void log(Log::level_t level, const char* file, unsigned int line, const std::string& text) = 0;

protected:
    // Channels that must finish building before they take messages register
    // themselves at the end of their own constructor.
    struct DeferRegistration {};
    explicit LogChannel(DeferRegistration) {}
};

class LogChannelConsole : public LogChannel {
public:
    LogChannelConsole(Log::level_t level, const std::list<unsigned char>& categories);
    ~LogChannelConsole() override;
    void log(Log::level_t level, const char* file, unsigned int line, const std::string& text) override;
};

// A line the file cannot take (a full disk) goes to the system log instead.
class LogChannelFile : public LogChannel {
public:
    LogChannelFile(const std::string& path, Log::level_t level, const std::list<unsigned char>& categories);
    ~LogChannelFile() override;
    void log(Log::level_t level, const char* file, unsigned int line, const std::string& text) override;

    bool reOpen();
    void reOpenCallback(std::function<void(int)> cb);
    int fd() const { return _fd; }

private:
    int _fd = -1;
    std::mutex _mtx;
    std::string _path;
    std::list<std::function<void(int)>> _reopenCbs;
    // Lines that went to the system log since the file last took one (a
    // full disk); the file says how many once it takes lines again.
    unsigned long _unwritten = 0;
    // The last write took only part of its line.
    bool _midLine = false;
};

class LogChannelSyslog : public LogChannel {
public:
    LogChannelSyslog(const std::string& ident, Log::level_t level, const std::list<unsigned char>& categories);
    ~LogChannelSyslog() override;
    void log(Log::level_t level, const char* file, unsigned int line, const std::string& text) override;

private:
    std::string _ident;
};

// A shared append-only descriptor for callers that write whole lines
// themselves (the HTTP access log). It is no channel and never sees Log
// messages.
class LogFd {
public:
    explicit LogFd(const std::string& path);
    ~LogFd();
    LogFd(const LogFd&) = delete;
    LogFd& operator=(const LogFd&) = delete;

    int fd() const { return _fd; }
    void lock();
    void unlock();
    bool reopen();
    void reOpenCallback(std::function<void(int)> cb);

private:
    std::mutex _mtx;
    int _fd = -1;
    std::string _path;
    std::list<std::function<void(int)>> _reopenCbs;
};

namespace LogFormat {
// "[YYYY-MM-DD hh:mm:ss.uuuuuu] " in local time: always 29 characters.
std::string timestamp();
}
