/*
 * Exercises the helpers of common::Util against real system state: directories and links in a
 * TempDir, file modes, a gzip child process and the I/O priority of the test process itself. The
 * directory tests read their results back from the filesystem, because mkdirRec is called here
 * only for its effects and exceptions. The umask and the I/O priority belong to the whole process,
 * so the tests that change them put the old value back for whatever runs next. Several failures
 * are compared by exact message, so rewording one in Util breaks a test here.
 */
#include "common/Util.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using common::Util;
using testsupport::TempDir;

namespace {

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// but keeps setuid, setgid and sticky bits. A path that can't be read gives 0, which fails a
// comparison with any real mode expected here.
mode_t modeOf(const std::string& p)
{
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

struct VersionCase {
    const char* a;
    const char* b;
    int expected;
};

} // namespace

TEST(CommonUtil, CompareVersion)
{
    // Parts compare as numbers: "1.2" is below "1.10" because 2 < 10, though as text it would sort
    // after. Missing parts count as zero, so "2.0" equals "2". An empty part is skipped: read as
    // zero, "1..2" would be 1.0.2 and come out below "1.2". Text after leading digits is ignored,
    // as in "10rc1".
    const VersionCase cases[] = {
        {"1.2", "1.10", -1},  {"1.10", "1.2", 1},     {"2.0", "2", 0},       {"3", "2.9.9", 1},
        {"", "", 0},          {"10rc1", "10", 0},     {" 1 . 2 ", "1.2", 0}, {"1..2", "1.2", 0},
        {"1.2.3", "1.2.4", -1}, {"0.0.1", "", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::compareVersion(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // A part with no leading digit is an error, unlike the trailing letters of "10rc1" above.
    EXPECT_THROW(Util::compareVersion("1.x", "1.1"), std::invalid_argument);
    EXPECT_THROW(Util::compareVersion("99999999999", "1"), std::out_of_range);
}

TEST(CommonUtil, SortUnique)
{
    // The order is by byte, so "B" (0x42) precedes "a" (0x61) and stays distinct from "b". An
    // empty string is kept as an element and sorts first.
    std::vector<std::string> v{"b", "a", "b", "B", ""};
    Util::SortUnique(v);
    EXPECT_EQ(v, (std::vector<std::string>{"", "B", "a", "b"}));
}

TEST(CommonUtil, MkdirRecCreatesLevelsWithPermsAndLeavesAncestor)
{
    TempDir dir;
    const std::string base = dir / "base";
    ASSERT_EQ(::mkdir(base.c_str(), 0711), 0);
    // mkdir filters its mode through the umask, so chmod is needed to get exactly 0711 for the
    // later check that the base is left alone.
    ASSERT_EQ(::chmod(base.c_str(), 0711), 0);
    // Under this umask a plain mkdir with 0755 would yield 0700, so finding 0755 below shows that
    // mkdirRec sets the requested mode regardless of the umask.
    mode_t old = ::umask(077);
    Util::mkdirRec(base, base + "/a/b/c", fs::perms(0755));
    ::umask(old);
    for (const char* p : {"/a", "/a/b", "/a/b/c"})
        EXPECT_EQ(modeOf(base + p), 0755u) << p;
    EXPECT_EQ(modeOf(base), 0711u);

    // A mode without the owner's search bit still applies to every level.
    Util::mkdirRec(base, base + "/x/y", fs::perms(0600));
    EXPECT_EQ(modeOf(base + "/x"), 0600u);
    // Looking up y needs search permission on x, which 0600 withholds. The check therefore needs a
    // user such as root, who bypasses it; for others modeOf returns 0.
    EXPECT_EQ(modeOf(base + "/x/y"), 0600u);
}

TEST(CommonUtil, MkdirRecRefusals)
{
    TempDir dir;
    const std::string base = dir / "www";
    const std::string sibling = dir / "www2";
    ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(sibling.c_str(), 0755), 0);
    const std::string outside = dir / "outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (base + "/link").c_str()), 0);

    // Existing targets are accepted wherever they are: nothing is created.
    EXPECT_NO_THROW(Util::mkdirRec(base, outside, fs::perms(0700)));
    // The call asked for 0700, so an unchanged 0755 shows that an existing target isn't given new
    // permissions either.
    EXPECT_EQ(modeOf(outside), 0755u);

    EXPECT_EQ(testsupport::thrown([&] { Util::mkdirRec(base, dir / "outside/new", fs::perms(0755)); }),
              "Path not within prefix!");
    // A string prefix is not a path prefix.
    EXPECT_EQ(testsupport::thrown([&] { Util::mkdirRec(base, sibling + "/new", fs::perms(0755)); }),
              "Path not within prefix!");
    // A link inside the base that leads out of it.
    EXPECT_EQ(testsupport::thrown([&] { Util::mkdirRec(base, base + "/link/new/deeper", fs::perms(0755)); }),
              "Path not within prefix!");
    EXPECT_EQ(testsupport::thrown([&] { Util::mkdirRec(base, base + "/a/../../outside/x", fs::perms(0755)); }),
              "path contains ..");
    // Covers two refusals at once, since base/link/new also resolves to outside/new. The next
    // check shows that the path with ".." was refused before its first level, a, was made.
    EXPECT_FALSE(fs::exists(outside + "/new"));
    EXPECT_FALSE(fs::exists(base + "/a"));

    // A dangling link where a directory must be created is not followed.
    ASSERT_EQ(::symlink((outside + "/made").c_str(), (base + "/dangling").c_str()), 0);
    EXPECT_THROW(Util::mkdirRec(base, base + "/dangling/sub", fs::perms(0755)), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(outside + "/made"));

    // A base that does not exist.
    EXPECT_THROW(Util::mkdirRec(dir / "nope", dir / "nope/x", fs::perms(0755)), fs::filesystem_error);
}

// A user swaps a directory of the path for a link to elsewhere while root
// creates directories below it: whatever the timing, nothing may appear
// outside the base.
TEST(CommonUtil, MkdirRecNeverFollowsALinkSwappedInDuringTheWalk)
{
    TempDir dir;
    const std::string base = dir / "base";
    const std::string outside = dir / "outside";
    ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    const std::string d = base + "/d";
    const std::string real = base + "/real";
    const std::string link = base + "/lnk";
    ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    // From here d is a real directory and lnk a link to outside, which are the two entries the
    // thread exchanges. Because the exchange is atomic, d exists at every moment as one or the
    // other.
    ASSERT_EQ(::rename(real.c_str(), d.c_str()), 0);

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // Exchange base/d and base/lnk atomically, over and over.
        while (!stop.load())
            ::syscall(SYS_renameat2, AT_FDCWD, d.c_str(), AT_FDCWD, link.c_str(), 2 /* RENAME_EXCHANGE */);
    });
    int created = 0;
    for (int i = 0; i < 1500; ++i) {
        try {
            // A new name each round forces real creation; a repeated one could be accepted as an
            // existing target. An exception is a valid outcome, as d may be the link at that
            // moment.
            Util::mkdirRec(base, d + "/n" + std::to_string(i) + "/y", fs::perms(0755));
            ++created;
        } catch (const std::exception&) {
        }
        ASSERT_TRUE(fs::is_empty(outside)) << "created outside the base in round " << i;
    }
    stop = true;
    swapper.join();
    EXPECT_TRUE(fs::is_empty(outside));
    // Without this the test could pass with every call refused, since outside would then stay
    // empty too.
    EXPECT_GT(created, 0);
}

TEST(CommonUtil, Gunzip)
{
    TempDir dir;
    // Varied numbers, starting "0", "7919", "5831", give the compressor real work, and the known
    // text lets a partial result be compared as a prefix.
    std::string plain;
    for (int i = 0; i < 20000; ++i)
        plain += std::to_string(i * 7919 % 10007) + (i % 13 ? " " : "\n");
    {
        int fd = ::open((dir / "p").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, plain.data(), plain.size()), static_cast<ssize_t>(plain.size()));
        ::close(fd);
    }
    auto gz = testsupport::run({"gzip", "-c", dir / "p"});
    ASSERT_EQ(gz.status, 0);

    // O_TRUNC empties the file on each call, so no result contains leftovers of an earlier one.
    // The descriptor is closed here on both paths, and an error from gunzip is passed on for the
    // caller to inspect.
    auto unzipTo = [&](const std::string& data) {
        int fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            throw std::runtime_error("open");
        try {
            Util::gunzip(data, fd);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        return testsupport::readFile(dir / "out");
    };
    EXPECT_EQ(unzipTo(gz.out), plain);
    // Only the first member of a concatenation.
    EXPECT_EQ(unzipTo(gz.out + gz.out), plain);
    // Truncated input ends quietly with what could be decompressed.
    std::string part = unzipTo(gz.out.substr(0, gz.out.size() / 2));
    // Needed because an empty part would also pass the prefix comparison that follows.
    EXPECT_FALSE(part.empty());
    EXPECT_EQ(plain.compare(0, part.size(), part), 0);

    EXPECT_EQ(testsupport::thrown([&] { unzipTo("this is not gzip data at all"); }),
              "Error while decompressing file (-3)");

    // Every write to /dev/full fails with ENOSPC, which reaches the write error path without
    // filling a disk.
    int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    EXPECT_EQ(testsupport::thrown([&] { Util::gunzip(gz.out, full); }),
              "Failed to write to destination fd: No space left on device");
    ::close(full);
}

TEST(CommonUtil, Ionice)
{
    testsupport::CaptureChannel cap(Log::WARNING);
    const long before = ::syscall(SYS_ioprio_get, 1, ::getpid());
    EXPECT_TRUE(Util::ionice(7));
    // Linux keeps the scheduling class above bit 13: 2 << 13 is 0x4000, the best-effort class, and
    // the low bits hold level 7.
    EXPECT_EQ(::syscall(SYS_ioprio_get, 1, ::getpid()), 0x4007);
    EXPECT_TRUE(cap.got.empty());

    EXPECT_FALSE(Util::ionice(8));
    EXPECT_FALSE(Util::ionice(-1));
    // One warning for each rejected level, 8 and -1. It is an ASSERT because the entries are
    // indexed next.
    ASSERT_EQ(cap.got.size(), 2u);
    EXPECT_EQ(cap.got[0].first, Log::WARNING);
    EXPECT_EQ(cap.got[0].second, "Error while setting ioprio values: Invalid argument");
    ::syscall(SYS_ioprio_set, 1, ::getpid(), before);
}

TEST(CommonUtil, RandomBytes)
{
    std::vector<unsigned char> a(64), b(64);
    Util::fillRandom(a);
    Util::fillRandom(b);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    std::vector<unsigned char> none;
    Util::fillRandom(none);
    EXPECT_TRUE(none.empty());

    std::set<uint32_t> seen;
    for (int i = 0; i < 16; ++i)
        seen.insert(Util::getRandom());
    // Tolerates a single repeat: 15 distinct values out of 16 still pass.
    EXPECT_GT(seen.size(), 14u);
}
