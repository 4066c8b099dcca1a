/*
 * Distributes log lines to registered channels: console, file and syslog. Log::log() walks the
 * channel list under one mutex and passes the text to each channel whose level and categories
 * accept it; the channel formats and writes it. A channel must therefore never call Log::log()
 * from its own log(), since the mutex is not recursive. Channels register at the end of
 * construction and unregister at the start of destruction, so no line reaches a half-built object.
 * Log files are rotated under an unchanged descriptor number, a mechanism shared with LogFd, which
 * is a plain file outside the channel list.
 */
#include "libtessel/Util/Log.h"

#include "libtessel/Util/Date.h"
#include "libtessel/Util/DateTimeZone.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

std::map<std::string, Log::level_t> Log::logLevelNames = {
    {"emerg", Log::EMERG}, {"alert", Log::ALERT},   {"crit", Log::CRIT}, {"err", Log::ERR},
    {"warning", Log::WARNING}, {"notice", Log::NOTICE}, {"info", Log::INFO}, {"debug", Log::DEBUG},
};
std::map<unsigned char, std::string> Log::_categories = {
    {0, "default"}, {1, "socket"}, {2, "db"}, {3, "util"},
};
// Guarded by channelMutex, as are the entries in it. Channels are called in the order of
// registration; the list holds plain pointers and does not own them.
std::list<Log::channelList_t> Log::channels;
std::mutex Log::channelMutex;

namespace {

// Indexed by the numeric level, so the order must follow level_t: 0 is the most severe, 7 the
// least.
const char* const kLevelNames[8] = {"EMERG", "ALERT", "CRIT", "ERR", "WARNING", "NOTICE", "INFO", "DEBUG"};

// A smaller number is more severe. A channel at WARNING (4) takes ERR (3) but not INFO (6). An
// empty category list means every category.
bool accepts(const Log::channelList_t& e, Log::level_t level, unsigned char category)
{
    if (e.level < level)
        return false;
    if (e.categories.empty())
        return true;
    for (unsigned char c : e.categories)
        if (c == category)
            return true;
    return false;
}

void appendLogNumber(std::string& s, unsigned long n)
{
    // The largest 64-bit number has 20 digits, so 24 bytes also hold the terminating null.
    char buf[24];
    int len = snprintf(buf, sizeof(buf), "%lu", n);
    s.append(buf, static_cast<size_t>(len));
}

// "[pid] [timestamp] ": the pid is read per line so that a forked child
// shows its own.
void appendPidAndTime(std::string& s)
{
    s += '[';
    appendLogNumber(s, static_cast<unsigned long>(getpid()));
    s += "] ";
    // The time brings its own brackets and trailing space.
    s += LogFormat::timestamp();
}

void appendPosition(std::string& s, const char* file, unsigned int line)
{
    s += '[';
    s += file;
    s += ':';
    appendLogNumber(s, line);
    s += "] ";
}

void appendLevelAndText(std::string& s, Log::level_t level, const std::string& text)
{
    s += '[';
    s += Log::levelName(level);
    s += "] ";
    s += text;
}

int openLogFile(const std::string& path, mode_t mode)
{
    // O_APPEND puts every write at the current end, even when several processes share the file.
    // The mode counts only when the file is created, and the umask still reduces it.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
}

[[noreturn]] void throwOpenError(const std::string& path, int err)
{
    // The error number comes in as an argument because building the message may itself change
    // errno.
    throw std::runtime_error("Can't open log file '" + path + "' for writing: " + strerror(err));
}

// 0 when the whole line was written, else the errno of the failure (ENOSPC
// for a short write: the file system took only part of it); `written`
// counts the bytes that went out.
int writeAll(int fd, const std::string& line, size_t* written = nullptr)
{
    size_t off = 0;
    int err = 0;
    while (off < line.size()) {
        // A short write is not an error yet: the loop tries the rest, and only that attempt shows
        // the cause. If 60 of 100 bytes go out and the next call fails with ENOSPC, the result is
        // ENOSPC with written at 60.
        ssize_t r = ::write(fd, line.data() + off, line.size() - off);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            err = r < 0 ? errno : ENOSPC;
            break;
        }
        off += static_cast<size_t>(r);
    }
    if (written)
        *written = off;
    return err;
}

// Shared rotation: open anew, swap onto the old descriptor number so that the
// number known to the program and its children stays valid.
bool rotate(int& fd, const std::string& path, mode_t mode, const std::string& closingText,
    const std::string& openedText, const std::list<std::function<void(int)>>& callbacks)
{
    // The new file is opened before the old one is touched, so a failure leaves logging as it was.
    int nfd = openLogFile(path, mode);
    if (nfd < 0) {
        // Saved at once, since the calls that follow can overwrite errno. Log::log() takes
        // channelMutex, so a rotation must not be started while that is held.
        int err = errno;
        Log::log(Log::ERR, 0, nullptr, 0, "Re-opening log file '" + path + "' failed: " + strerror(err));
        return false;
    }
    // Has to come before the swap: for a file channel the descriptor still leads to the old file,
    // so this is its last line, and the message after the swap opens the new one.
    Log::log(Log::INFO, 0, nullptr, 0, closingText);
    if (fd >= 0) {
        // dup2 would drop close-on-exec and leak the log into every
        // program the process runs after a rotation.
        ::dup3(nfd, fd, O_CLOEXEC);
        ::close(nfd);
    } else {
        fd = nfd;
    }
    Log::log(Log::INFO, 0, nullptr, 0, openedText);
    // The callbacks run only after a successful rotation, in the order they were added.
    for (const auto& cb : callbacks)
        cb(fd);
    return true;
}

} // namespace

void Log::registerChannel(LogChannel* channel, level_t level, const std::list<unsigned char>& categories)
{
    std::lock_guard lk(channelMutex);
    // Duplicates are not filtered. A channel registered twice gets each line twice, and updating
    // or unregistering it affects only the first entry.
    channels.push_back({channel, level, categories});
}

void Log::updateChannel(LogChannel* channel, level_t level)
{
    std::lock_guard lk(channelMutex);
    for (auto& e : channels)
        if (e.channel == channel) {
            e.level = level;
            return;
        }
}

void Log::unregisterChannel(LogChannel* channel)
{
    // Log::log() holds the same mutex while channels write, so once this returns no thread is
    // inside the channel and its resources can be released. An unknown channel is ignored.
    std::lock_guard lk(channelMutex);
    for (auto it = channels.begin(); it != channels.end(); ++it)
        if (it->channel == channel) {
            channels.erase(it);
            return;
        }
}

void Log::log(level_t level, unsigned char category, const char* file, unsigned int line, const char* text)
{
    // Held during all channel calls, which keeps the lines of different threads apart and the
    // channels alive, but lets a slow channel delay every logging thread.
    std::lock_guard lk(channelMutex);
    std::string str;
    bool made = false;
    for (auto& e : channels) {
        if (!accepts(e, level, category))
            continue;
        // The string is built once, for the first channel that accepts the line, so a line nobody
        // wants costs no allocation.
        if (!made) {
            if (!text)
                throw std::logic_error("Log::log called with a null text");
            str = text;
            made = true;
        }
        e.channel->log(level, file, line, str);
    }
}

void Log::log(level_t level, unsigned char category, const char* file, unsigned int line, const std::string& text)
{
    // Goes through a C string, so the text ends at the first null byte in it.
    log(level, category, file, line, text.c_str());
}

void Log::logf(level_t level, unsigned char category, const char* file, unsigned int line, const char* format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    // Longer messages are cut to 1023 characters. The formatting happens before any channel is
    // asked; wants() can spare it.
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    log(level, category, file, line, buf);
}

const char* Log::levelName(level_t level)
{
    if (level < 0 || level > 7)
        return "";
    return kLevelNames[level];
}

const std::string& Log::categoryName(unsigned char category)
{
    return _categories[category];
}

bool Log::wants(level_t level, unsigned char category)
{
    // Applies the same test as log(), but the answer may be outdated as soon as the mutex is
    // released.
    std::lock_guard lk(channelMutex);
    for (auto& e : channels)
        if (accepts(e, level, category))
            return true;
    return false;
}

namespace {

// Seconds east of UTC of the process's zone at that second. The C library's
// local time would read the system's zone files (/etc/localtime); the
// built-in table is asked instead, once per second and thread.
long localOffset(time_t second)
{
    thread_local time_t cachedSecond = -1;
    thread_local long cachedOffset = 0;
    // The cache is per thread and so needs no lock. A failed lookup is cached as 0 as well and not
    // repeated within the same second.
    if (second != cachedSecond) {
        long offset = 0;
        try {
            short minutes = 0, save = 0;
            std::string format, letter;
            DateTimeZone::local().getConversionVars(Date(second), &minutes, format, &save, letter);
            // Both values are in minutes: a zone 60 minutes east with 60 minutes of summer time
            // gives (60 + 60) * 60 = 7200 seconds.
            offset = (static_cast<long>(minutes) + save) * 60;
        } catch (const std::exception&) {
            // A time beyond the table: the stamp stays in UTC.
        }
        cachedSecond = second;
        cachedOffset = offset;
    }
    return cachedOffset;
}

} // namespace

std::string LogFormat::timestamp()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The offset is added first and the sum split as if it were UTC, which keeps the C library's
    // own zone handling out of it.
    const time_t local = tv.tv_sec + localOffset(tv.tv_sec);
    struct tm tm;
    gmtime_r(&local, &tm);
    char buf[30];
    // Always 29 characters for a four-digit year: 1 + 10 + 1 + 8 + 1 + 6 + 2. A longer year is cut
    // off by the buffer, and the closing bracket and space are then put back over the last digits.
    int n = snprintf(buf, sizeof(buf), "[%04i-%02i-%02i %02i:%02i:%02i.%06lu] ", tm.tm_year + 1900, tm.tm_mon + 1,
        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned long>(tv.tv_usec));
    if (n != 29) {
        buf[27] = ']';
        buf[28] = ' ';
        buf[29] = '\0';
    }
    return std::string(buf, 29);
}

// ---- LogChannel ----

LogChannel::LogChannel(Log::level_t level, const std::list<unsigned char>& categories)
{
    Log::registerChannel(this, level, categories);
}

LogChannel::~LogChannel()
{
    Log::unregisterChannel(this);
}

void LogChannel::setLevel(Log::level_t level)
{
    Log::updateChannel(this, level);
}

// ---- console ----

LogChannelConsole::LogChannelConsole(Log::level_t level, const std::list<unsigned char>& categories)
    : LogChannel(DeferRegistration{})
{
    // Registered here and not by the base constructor: another thread may log at once, and the
    // virtual log() must then find a complete object.
    Log::registerChannel(this, level, categories);
}

LogChannelConsole::~LogChannelConsole()
{
    // Unregistered while the object is still complete. The base destructor does it again and finds
    // nothing.
    Log::unregisterChannel(this);
}

void LogChannelConsole::log(Log::level_t level, const char* file, unsigned int line, const std::string& text)
{
    const bool outTty = isatty(STDOUT_FILENO);
    const bool errTty = isatty(STDERR_FILENO);
    // ERR and everything more severe goes to stderr, the rest to stdout.
    FILE* out = level <= Log::ERR ? stderr : stdout;

    std::string s;
    appendPidAndTime(s);
    if (file) {
        if (outTty)
            s += "\033[35m";
        appendPosition(s, file, line);
        if (outTty)
            s += "\033[0m";
    }
    if (errTty) {
        if (level <= Log::ERR)
            s += "\033[31m";
        else if (level == Log::WARNING)
            s += "\033[33m";
    }
    appendLevelAndText(s, level, text);
    if (errTty && level <= Log::WARNING)
        s += "\033[0m";
    s += "\n";
    // The whole line goes out in one call and is flushed, so it is visible even if the process
    // ends abruptly afterwards.
    fwrite(s.data(), 1, s.size(), out);
    fflush(out);
}

// ---- file ----

LogChannelFile::LogChannelFile(const std::string& path, Log::level_t level, const std::list<unsigned char>& categories)
    : LogChannel(DeferRegistration{}), _path(path)
{
    // Opened before registration, so a channel whose file cannot be opened never receives a line.
    _fd = openLogFile(path, 0600);
    if (_fd < 0)
        throwOpenError(path, errno);
    Log::registerChannel(this, level, categories);
}

LogChannelFile::~LogChannelFile()
{
    // Must precede close(): otherwise another thread could still write to the number, which might
    // by then belong to a different file.
    Log::unregisterChannel(this);
    if (_fd >= 0)
        ::close(_fd);
}

void LogChannelFile::log(Log::level_t level, const char* file, unsigned int line, const std::string& text)
{
    std::string s;
    s.reserve(64 + text.size());
    appendPidAndTime(s);
    if (file)
        appendPosition(s, file, line);
    appendLevelAndText(s, level, text);
    s += '\n';
    std::lock_guard lk(_mtx);
    // Earlier lines were diverted, so the file first gets a note with their count. Suppose three
    // lines failed: once the note is written the counter returns to 0 and the current line follows
    // it. If the note fails too, the current line is diverted as the fourth.
    if (_unwritten > 0) {
        // A line cut short by the full disk is ended first.
        std::string note = _midLine ? "\n" : "";
        appendPidAndTime(note);
        appendLevelAndText(note, Log::WARNING,
                           std::to_string(_unwritten) +
                               " line(s) went to the system log while this file could not be written");
        note += '\n';
        if (writeAll(_fd, note) == 0) {
            _unwritten = 0;
            _midLine = false;
        }
    }
    size_t written = 0;
    // While the note cannot be written, the line is not tried either, so the file never continues
    // after a gap without saying so.
    const int err = _unwritten > 0 ? ENOSPC : writeAll(_fd, s, &written);
    if (err == 0)
        return;
    // Remembers that a fragment without line end stands in the file, until a later note has closed
    // it.
    _midLine = _midLine || written > 0;
    // A full disk (or a failing one) must not silence the log: the line goes
    // to the system log, which the journal keeps elsewhere.
    if (_unwritten++ == 0)
        syslog(Log::ERR, "Log file '%s' cannot be written (%s): its lines go to the system log", _path.c_str(),
               strerror(err));
    // No pid or time here, since the system log stamps its entries itself. Log::log() is not an
    // option at this point because its mutex is already held.
    std::string entry;
    if (file)
        appendPosition(entry, file, line);
    appendLevelAndText(entry, level, text);
    syslog(level, "%s", entry.c_str());
}

bool LogChannelFile::reOpen()
{
    return rotate(_fd, _path, 0600, "Closing log file for rotation", "Opened new log file after rotation", _reopenCbs);
}

void LogChannelFile::reOpenCallback(std::function<void(int)> cb)
{
    _reopenCbs.push_back(std::move(cb));
}

// ---- syslog ----

LogChannelSyslog::LogChannelSyslog(const std::string& ident, Log::level_t level, const std::list<unsigned char>& categories)
    : LogChannel(DeferRegistration{}), _ident(ident)
{
    // openlog() keeps the pointer it is given and does not copy the text, so the name must live in
    // a member as long as the channel does.
    openlog(_ident.c_str(), LOG_PID | LOG_NDELAY, LOG_SYSLOG);
    Log::registerChannel(this, level, categories);
}

LogChannelSyslog::~LogChannelSyslog()
{
    Log::unregisterChannel(this);
    closelog();
}

void LogChannelSyslog::log(Log::level_t level, const char* file, unsigned int line, const std::string& text)
{
    std::string s;
    if (file)
        appendPosition(s, file, line);
    appendLevelAndText(s, level, text);
    s += '\n';
    // The text is passed as an argument and not as the format, so percent signs in it stay
    // harmless.
    syslog(level, "%s", s.c_str());
}

// ---- LogFd ----

LogFd::LogFd(const std::string& path) : _path(path)
{
    _fd = openLogFile(path, 0644);
    if (_fd < 0)
        throwOpenError(path, errno);
}

LogFd::~LogFd()
{
    if (_fd >= 0)
        ::close(_fd);
}

void LogFd::lock()
{
    // With lock() and unlock() the object itself can be given to std::lock_guard.
    _mtx.lock();
}

void LogFd::unlock()
{
    _mtx.unlock();
}

bool LogFd::reopen()
{
    // The two messages go to the registered log channels and not to this file.
    return rotate(_fd, _path, 0600, "Closing log file (" + _path + ") for rotation",
        "Opened new log file (" + _path + ") after rotation", _reopenCbs);
}

void LogFd::reOpenCallback(std::function<void(int)> cb)
{
    _reopenCbs.push_back(std::move(cb));
}
