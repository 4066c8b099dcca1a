#include "libtessel/Util/Log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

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

std::string tempDir()
{
    char tmpl[] = "/tmp/qvlogtestXXXXXX";
    return mkdtemp(tmpl);
}

std::string readFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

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

TEST(Log, FileLineFormatWithAndWithoutPosition)
{
    std::string dir = tempDir();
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
    std::filesystem::remove_all(dir);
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
    std::string dir = tempDir();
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
    std::filesystem::remove_all(dir);
}

TEST(Log, RotationFailureKeepsOldFile)
{
    // Root ignores directory permissions, so the directory is moved away
    // instead of made read-only.
    std::string dir = tempDir();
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
    std::filesystem::remove_all(dir);
}

TEST(Log, LogFdModesAndRotation)
{
    std::string dir = tempDir();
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
    std::filesystem::remove_all(dir);
}
