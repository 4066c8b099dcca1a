#include "libtessel/Util/Log.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/DateTimeZone.h"
#include "TestSupport.h"
#include "StdRegex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace log_test {

namespace {

// A zone the C library understands without any file and the built-in table
// does not know: set before main, before the first log line fixes the zone.
constexpr const char* kProgramTz = "JST-9";
[[maybe_unused]] const bool g_programTzSet = setenv("TZ", kProgramTz, 1) == 0;

struct Captured {
    Log::level_t level;
    std::string text;
};

class CaptureChannel : public LogChannel {
public:
    CaptureChannel(Log::level_t level, const std::list<unsigned char>& cats) : LogChannel(level, cats) {}
    void log(Log::level_t level, const char*, unsigned int, const std::string& text) override
    {
        got.push_back({level, text});
    }
    std::vector<Captured> got;
};

using testsupport::readFile;

} // namespace

TEST(Log, NoChannelDropsSilently)
{
    EXPECT_NO_THROW(Log::logf(Log::ERR, 0, nullptr, 0, "%s", "nobody listens"));
    EXPECT_NO_THROW(Log::log(Log::ERR, 0, nullptr, 0, static_cast<const char*>(nullptr)));
}

TEST(Log, LevelFilterAndSetLevel)
{
    CaptureChannel ch(Log::WARNING, {});
    for (int l = 0; l <= 7; ++l)
        Log::log(static_cast<Log::level_t>(l), 0, nullptr, 0, "m");
    ASSERT_EQ(ch.got.size(), 5u);
    ch.got.clear();
    ch.setLevel(Log::DEBUG);
    Log::log(Log::DEBUG, 0, nullptr, 0, "d");
    EXPECT_EQ(ch.got.size(), 1u);
}

TEST(Log, CategoryFilter)
{
    CaptureChannel only1(Log::DEBUG, {1});
    CaptureChannel all(Log::DEBUG, {});
    for (unsigned char c : {0, 1, 4, 5})
        Log::log(Log::INFO, c, nullptr, 0, "x");
    EXPECT_EQ(only1.got.size(), 1u);
    EXPECT_EQ(all.got.size(), 4u);
}

TEST(Log, LogfCutsAt1023AndStringStopsAtNul)
{
    CaptureChannel ch(Log::DEBUG, {});
    std::string big(2000, 'a');
    Log::logf(Log::INFO, 0, nullptr, 0, "%s", big.c_str());
    ASSERT_EQ(ch.got.size(), 1u);
    EXPECT_EQ(ch.got[0].text.size(), 1023u);
    Log::log(Log::INFO, 0, nullptr, 0, std::string("abc\0def", 7));
    EXPECT_EQ(ch.got[1].text, "abc");
}

TEST(Log, NullTextThrowsOnlyWhenAccepted)
{
    CaptureChannel ch(Log::WARNING, {});
    EXPECT_NO_THROW(Log::log(Log::INFO, 0, nullptr, 0, static_cast<const char*>(nullptr)));
    EXPECT_THROW(Log::log(Log::ERR, 0, nullptr, 0, static_cast<const char*>(nullptr)), std::logic_error);
}

TEST(Log, NamesAndCategories)
{
    EXPECT_STREQ(Log::levelName(Log::EMERG), "EMERG");
    EXPECT_STREQ(Log::levelName(Log::DEBUG), "DEBUG");
    EXPECT_EQ(Log::logLevelNames.at("warning"), Log::WARNING);
    EXPECT_EQ(Log::categoryName(1), "socket");
    EXPECT_EQ(Log::categoryName(9), "");
}

TEST(Log, TimestampIs29Chars)
{
    std::string ts = LogFormat::timestamp();
    EXPECT_EQ(ts.size(), 29u);
    EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] )")));
}

// Seconds east of UTC of a zone at a time.
long offsetOf(const DateTimeZone& zone, time_t at)
{
    short minutes = 0, save = 0;
    std::string format, letter;
    zone.getConversionVars(Date(at), &minutes, format, &save, letter);
    return (static_cast<long>(minutes) + save) * 60;
}

// The zone of the stamps is TZ's when the built-in table has it, else UTC;
// what the C library would make of TZ (a zone file, a POSIX rule) counts
// for nothing, and no zone file of the system is read.
TEST(Log, TimestampZoneComesFromTheBuiltInTable)
{
    struct Row {
        const char* tz;
        long offset; // seconds east of UTC
    };
    const Row rows[] = {
        {nullptr, 0},
        {"", 0},
        {"Asia/Kolkata", 19800},
        {":Asia/Kathmandu", 20700},
        {"Etc/GMT+5", -18000},
        {"No/Such_Zone", 0},
        {"/usr/share/zoneinfo/Asia/Tokyo", 0},
        {"JST-9", 0},
    };
    const time_t now = time(nullptr);
    for (const auto& row : rows)
        EXPECT_EQ(offsetOf(DateTimeZone::fromTzVariable(row.tz), now), row.offset) << (row.tz ? row.tz : "(null)");

    // This program runs with TZ=JST-9 (set before main): the C library's
    // local time would be nine hours ahead; the stamps are in UTC.
    ASSERT_STREQ(getenv("TZ"), kProgramTz);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const time_t before = time(nullptr);
        const std::string ts = LogFormat::timestamp();
        struct tm t;
        gmtime_r(&before, &t);
        char want[64];
        snprintf(want, sizeof want, "[%04d-%02d-%02d %02d:%02d:", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
            t.tm_min);
        if (ts.compare(0, strlen(want), want) == 0)
            return;
        // A minute that turned between the two readings is read again.
        if (time(nullptr) / 60 == before / 60) {
            ADD_FAILURE() << "got " << ts << ", want " << want;
            return;
        }
    }
    ADD_FAILURE() << "the minute kept turning";
}

TEST(Log, FileLineFormatWithAndWithoutPosition)
{
    testsupport::TempDir tmp("qvlogtest");
    const std::string& dir = tmp.path();
    std::string path = dir + "/a.log";
    {
        LogChannelFile ch(path, Log::DEBUG, {});
        Log::log(Log::NOTICE, 0, nullptr, 0, "plain");
        Log::log(Log::ERR, 0, "x.cpp", 12, "placed");
    }
    std::string content = readFile(path);
    std::string pid = std::to_string(getpid());
    std::regex plain("\\[" + pid + R"(\] \[[^\]]{26}\] \[NOTICE\] plain\n)");
    std::regex placed("\\[" + pid + R"(\] \[[^\]]{26}\] \[x\.cpp:12\] \[ERR\] placed\n)");
    EXPECT_TRUE(std::regex_search(content, plain)) << content;
    EXPECT_TRUE(std::regex_search(content, placed)) << content;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Log, FileOpenFailureText)
{
    try {
        LogChannelFile ch("/nonexistent-dir/x.log", Log::DEBUG, {});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
            "Can't open log file '/nonexistent-dir/x.log' for writing: No such file or directory");
    }
}

TEST(Log, RotationKeepsDescriptorNumber)
{
    testsupport::TempDir tmp("qvlogtest");
    const std::string& dir = tmp.path();
    std::string path = dir + "/r.log";
    LogChannelFile ch(path, Log::DEBUG, {});
    int before = ch.fd();
    std::vector<int> seen;
    ch.reOpenCallback([&](int fd) { seen.push_back(fd); });
    Log::log(Log::INFO, 0, nullptr, 0, "first");
    std::filesystem::rename(path, path + ".1");
    ASSERT_TRUE(ch.reOpen());
    Log::log(Log::INFO, 0, nullptr, 0, "second");
    EXPECT_EQ(ch.fd(), before);
    EXPECT_TRUE(fcntl(ch.fd(), F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], before);
    std::string oldContent = readFile(path + ".1");
    std::string newContent = readFile(path);
    EXPECT_NE(oldContent.find("first"), std::string::npos);
    EXPECT_NE(oldContent.find("Closing log file for rotation"), std::string::npos);
    EXPECT_NE(newContent.find("Opened new log file after rotation"), std::string::npos);
    EXPECT_NE(newContent.find("second"), std::string::npos);
    EXPECT_EQ(newContent.find("first"), std::string::npos);
}

TEST(Log, RotationFailureKeepsOldFile)
{
    // Root ignores directory permissions, so the directory is moved away
    // instead of made read-only.
    testsupport::TempDir tmp("qvlogtest");
    const std::string& dir = tmp.path();
    std::string path = dir + "/sub/r.log";
    std::filesystem::create_directory(dir + "/sub");
    CaptureChannel cap(Log::DEBUG, {});
    LogChannelFile ch(path, Log::DEBUG, {});
    bool called = false;
    ch.reOpenCallback([&](int) { called = true; });
    std::filesystem::rename(dir + "/sub", dir + "/moved");
    EXPECT_FALSE(ch.reOpen());
    EXPECT_FALSE(called);
    ASSERT_FALSE(cap.got.empty());
    EXPECT_EQ(cap.got.back().text.rfind("Re-opening log file '" + path + "' failed: ", 0), 0u);
    Log::log(Log::INFO, 0, nullptr, 0, "still here");
    EXPECT_NE(readFile(dir + "/moved/r.log").find("still here"), std::string::npos);
}

TEST(Log, LogFdModesAndRotation)
{
    testsupport::TempDir tmp("qvlogtest");
    const std::string& dir = tmp.path();
    std::string path = dir + "/access.log";
    mode_t old = umask(022);
    LogFd lf(path);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    int before = lf.fd();
    std::filesystem::rename(path, path + ".1");
    ASSERT_TRUE(lf.reopen());
    EXPECT_EQ(lf.fd(), before);
    EXPECT_TRUE(fcntl(lf.fd(), F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    lf.lock();
    ASSERT_EQ(write(lf.fd(), "line\n", 5), 5);
    lf.unlock();
    EXPECT_EQ(readFile(path), "line\n");
}

namespace {

// What a standard descriptor points at during a console test: a plain file,
// or the terminal side of a pseudo-terminal whose other side the test reads.
class Sink {
public:
    explicit Sink(bool terminal)
    {
        if (terminal) {
            _master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (_master < 0 || grantpt(_master) != 0 || unlockpt(_master) != 0)
                return;
            _fd = ::open(ptsname(_master), O_RDWR | O_NOCTTY | O_CLOEXEC);
            // Raw: the line discipline would turn "\n" into "\r\n".
            termios t;
            if (_fd >= 0 && tcgetattr(_fd, &t) == 0) {
                cfmakeraw(&t);
                tcsetattr(_fd, TCSANOW, &t);
            }
        } else {
            char tmpl[] = "/tmp/qvlogsinkXXXXXX";
            _fd = mkstemp(tmpl);
            unlink(tmpl);
        }
    }
    ~Sink()
    {
        if (_fd >= 0)
            close(_fd);
        if (_master >= 0)
            close(_master);
    }
    bool ok() const { return _fd >= 0; }
    int fd() const { return _fd; }

    // Everything written so far. A terminal hands bytes over in order, so a
    // marker written after the line tells when all of it has arrived.
    std::string contents() const
    {
        std::string out;
        char buf[512];
        if (_master < 0) {
            ssize_t n;
            off_t at = 0;
            while ((n = pread(_fd, buf, sizeof buf, at)) > 0) {
                out.append(buf, static_cast<size_t>(n));
                at += n;
            }
            return out;
        }
        static const std::string kMarker = "\x01<end>";
        if (write(_fd, kMarker.data(), kMarker.size()) != static_cast<ssize_t>(kMarker.size()))
            return "<marker not written>";
        while (out.size() < kMarker.size() || out.compare(out.size() - kMarker.size(), kMarker.size(), kMarker) != 0) {
            pollfd p{_master, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(testsupport::kWaitSeconds * 1000)) != 1)
                return out + "<timeout>";
            ssize_t n = read(_master, buf, sizeof buf);
            if (n <= 0)
                return out + "<read failed>";
            out.append(buf, static_cast<size_t>(n));
        }
        out.resize(out.size() - kMarker.size());
        return out;
    }

private:
    int _fd = -1;
    int _master = -1;
};

// Points a standard descriptor at another one for the life of the object.
class Redirect {
public:
    Redirect(int fd, int target) : _fd(fd), _saved(dup(fd))
    {
        fflush(stdout);
        fflush(stderr);
        dup2(target, fd);
    }
    ~Redirect()
    {
        fflush(stdout);
        fflush(stderr);
        dup2(_saved, _fd);
        close(_saved);
    }

private:
    int _fd;
    int _saved;
};

} // namespace

TEST(Log, ConsoleStreamsAndColours)
{
    const std::string red = "\033[31m", yellow = "\033[33m", magenta = "\033[35m", reset = "\033[0m";
    struct Case {
        const char* what;
        Log::level_t level;
        const char* file;
        bool outTty, errTty;
        bool toStderr;
        std::string tail; // the line after "[pid] [timestamp] "
    } cases[] = {
        {"error without a terminal", Log::ERR, nullptr, false, false, true, "[ERR] text\n"},
        {"warning without a terminal", Log::WARNING, nullptr, false, false, false, "[WARNING] text\n"},
        {"source position without a terminal", Log::INFO, "x.cpp", false, false, false, "[x.cpp:7] [INFO] text\n"},
        {"emergency on a terminal", Log::EMERG, nullptr, false, true, true, red + "[EMERG] text" + reset + "\n"},
        // The level colour follows standard error even for a stdout line.
        {"warning in a file, stderr a terminal", Log::WARNING, nullptr, false, true, false,
            yellow + "[WARNING] text" + reset + "\n"},
        {"notice has no colour", Log::NOTICE, nullptr, true, true, false, "[NOTICE] text\n"},
        {"source on a terminal", Log::DEBUG, "x.cpp", true, false, false,
            magenta + "[x.cpp:7] " + reset + "[DEBUG] text\n"},
        // The source colour follows standard output even for a stderr line.
        {"source of an error, stdout a terminal", Log::CRIT, "x.cpp", true, false, true,
            magenta + "[x.cpp:7] " + reset + "[CRIT] text\n"},
        {"both terminals", Log::ERR, "x.cpp", true, true, true,
            magenta + "[x.cpp:7] " + reset + red + "[ERR] text" + reset + "\n"},
    };
    const std::string pidPart = "[" + std::to_string(getpid()) + "] ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sink out(c.outTty), err(c.errTty);
        ASSERT_TRUE(out.ok() && err.ok());
        std::string outText, errText;
        {
            Redirect r1(STDOUT_FILENO, out.fd());
            Redirect r2(STDERR_FILENO, err.fd());
            LogChannelConsole ch(Log::DEBUG, {});
            Log::log(c.level, 0, c.file, 7, "text");
            outText = out.contents();
            errText = err.contents();
        }
        const std::string& line = c.toStderr ? errText : outText;
        EXPECT_EQ(c.toStderr ? outText : errText, "");
        ASSERT_EQ(line.size(), pidPart.size() + 29 + c.tail.size()) << line;
        EXPECT_EQ(line.substr(0, pidPart.size()), pidPart);
        EXPECT_TRUE(std::regex_match(line.substr(pidPart.size(), 29),
            std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] )")))
            << line;
        EXPECT_EQ(line.substr(pidPart.size() + 29), c.tail);
    }
}

// The system log of a child in a private mount namespace: a tmpfs over /dev
// holds the datagram socket that the C library sends to, so the host's log
// never sees the test.
TEST(Log, SyslogGetsTheTextAsData)
{
    auto [pid, got] = testsupport::inPrivateMounts([](const auto& report) {
        if (mount("qvlogtest", "/dev", "tmpfs", 0, nullptr) != 0)
            report(std::string("SKIP tmpfs: ") + strerror(errno));
        int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            report(std::string("SKIP log socket: ") + strerror(errno));
        {
            LogChannelSyslog ch("qvsyslogtest", Log::WARNING, {});
            Log::log(Log::ERR, 0, nullptr, 0, "100%s done %n%x");
            Log::log(Log::INFO, 0, nullptr, 0, "below the channel's level");
            Log::log(Log::WARNING, 0, "x.cpp", 7, "placed");
        }
        // Local datagrams are queued by the send itself: all are here.
        std::string out;
        char buf[1024];
        ssize_t n;
        while ((n = recv(sock, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            out.append(buf, static_cast<size_t>(n)).append("|");
        report(out);
    });
    if (got.rfind("SKIP ", 0) == 0)
        GTEST_SKIP() << got.substr(5);

    // Facility LOG_SYSLOG (5 * 8) plus the level; the identifier with the
    // process id; no timestamp or pid of our own inside the text.
    const std::string ident = R"(qvsyslogtest\[)" + std::to_string(pid) + R"(\]: )";
    std::regex expected("<43>[^|]*" + ident + R"(\[ERR\] 100%s done %n%x\n?\|)"
        + "<44>[^|]*" + ident + R"(\[x\.cpp:7\] \[WARNING\] placed\n?\|)");
    EXPECT_TRUE(std::regex_match(got, expected)) << got;
}

} // namespace log_test

namespace log_test {

// A log file on a full file system: its lines go to the system log (a
// socket of the test's own over /dev/log, in a child with mounts of its
// own), and once space is free again the file takes lines again and says
// how many it missed.
TEST(Log, AFileThatCannotBeWrittenHandsItsLinesToTheSystemLog)
{
    testsupport::TempDir dir("qvlogfull");
    const std::string small = dir.path() + "/small";
    auto [pid, got] = testsupport::inPrivateMounts([&](const auto& report) {
        if (mount("qvlogtest", "/dev", "tmpfs", 0, nullptr) != 0)
            report(std::string("SKIP tmpfs: ") + strerror(errno));
        ::mkdir(small.c_str(), 0700);
        if (mount("qvlogfull", small.c_str(), "tmpfs", 0, "size=64k") != 0)
            report(std::string("SKIP small tmpfs: ") + strerror(errno));
        int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            report(std::string("SKIP log socket: ") + strerror(errno));
        const std::string path = small + "/panel.log";
        std::string out;
        {
            LogChannelFile ch(path, Log::INFO, {});
            Log::log(Log::INFO, 0, nullptr, 0, "before");
            {
                std::string block(4096, 'x');
                FILE* f = std::fopen((small + "/ballast").c_str(), "w");
                while (f && std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
                }
                if (f)
                    std::fclose(f);
            }
            // Longer than a page: tmpfs still takes a line into the page
            // the file has begun.
            const std::string pad(5000, 'w');
            Log::log(Log::ERR, 0, nullptr, 0, "while full " + pad);
            Log::log(Log::WARNING, 0, "x.cpp", 7, "still full " + pad);
            ::unlink((small + "/ballast").c_str());
            Log::log(Log::INFO, 0, nullptr, 0, "after");
        }
        char buf[16384];
        ssize_t n;
        while ((n = recv(sock, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            out.append(buf, static_cast<size_t>(n)).append("|");
        out += "\nFILE\n";
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line))
            out += line.substr(line.find("] [", line.find("] ") + 2) + 2) + "\n";
        report(out);
    });
    if (got.rfind("SKIP ", 0) == 0)
        GTEST_SKIP() << got.substr(5);
    // The pads told apart by length only, and kept out of the pattern.
    std::string seen;
    for (size_t i = 0; i < got.size();) {
        size_t run = 0;
        while (i + run < got.size() && got[i + run] == 'w')
            ++run;
        if (run >= 100) {
            seen += run == 5000 ? "<pad>" : "<part>";
            i += run;
        } else {
            seen += got[i++];
        }
    }
    // No identifier was opened: the C library's own (the program's name).
    const std::string tag = R"([^|]*: )";
    std::regex expected("<11>" + tag + R"(Log file '[^']*/panel\.log' cannot be written \(No space left on device\): its lines go to the system log\|)"
                        "<11>" + tag + R"(\[ERR\] while full <pad>\|)"
                        "<12>" + tag + R"(\[x\.cpp:7\] \[WARNING\] still full <pad>\|)"
                        "\nFILE\n"
                        R"(\[INFO\] before\n)"
                        R"((\[ERR\] while full( <part>)?\n)?)"
                        R"(\[WARNING\] 2 line\(s\) went to the system log while this file could not be written\n)"
                        R"(\[INFO\] after\n)");
    EXPECT_TRUE(std::regex_match(seen, expected)) << seen;
}

} // namespace log_test

namespace log_test {

// The tests' capturing channel is read, and goes out of scope, while the
// library's threads (an event loop's mail callbacks) still log into it.
// Each round reads the lines while they grow and drops the channel in the
// middle of another thread's stream of lines.
TEST(Log, ACaptureChannelIsReadAndDroppedWhileAnotherThreadLogs)
{
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load())
            Log::log(Log::INFO, 0, nullptr, 0, "from the other thread");
    });
    for (int round = 0; round < 200; ++round) {
        testsupport::CaptureChannel log(Log::INFO);
        size_t seen = 0;
        while (seen < 64) {
            seen = 0;
            for (const auto& [level, text] : log.lines())
                seen += level == Log::INFO && text == "from the other thread";
        }
    }
    stop = true;
    writer.join();
}

} // namespace log_test
