#include "libtessel/Util/FileUtil.h"

#include "libtessel/Util/Date.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <stdexcept>
#include <sys/time.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A fresh tree per test; its root is resolved, since /tmp itself may be a link.
class FileUtilTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = fs::canonical(tmp.path()).string();
        fs::create_directories(root + "/home/web1/a");
        fs::create_directories(root + "/home/web1/b");
        fs::create_directories(root + "/home/web10");
        fs::create_directories(root + "/etc/quintovale");
        std::ofstream(root + "/home/web10/x") << "x";
        std::ofstream(root + "/home/secret") << "s";
        fs::create_symlink(root + "/home/secret", root + "/home/web1/escape");
        fs::create_symlink(root + "/home/web10", root + "/home/web1/dirlink");
        fs::create_symlink("b", root + "/home/web1/inner");
        fs::create_symlink(root + "/home/web1", root + "/web1link");
    }
    testsupport::TempDir tmp{"qvfileutil"};
    std::string root;
};

std::string errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

} // namespace

TEST_F(FileUtilTest, CheckPathPrefix)
{
    const std::string web1 = root + "/home/web1";
    struct Row {
        const char* what;
        std::string prefix;
        std::string path;
        bool inside;
        std::string resolved;
    } rows[] = {
        {"the prefix itself", web1, web1, true, web1},
        {"dot-dot inside", web1, web1 + "/a/../b", true, web1 + "/b"},
        {"trailing slash on the prefix", web1 + "/", web1 + "/a", true, web1 + "/a"},
        {"same leading characters", web1, root + "/home/web10/x", false, ""},
        {"dot-dot out", web1, web1 + "/../secret", false, ""},
        {"link to a file outside", web1, web1 + "/escape", false, ""},
        {"link to a directory outside", web1, web1 + "/dirlink/x", false, ""},
        {"link that stays inside", web1, web1 + "/inner", true, web1 + "/b"},
        {"prefix given through a link", root + "/web1link", web1 + "/a", true, web1 + "/a"},
        {"parent is not inside the child", web1 + "/a", web1, false, ""},
        {"root holds everything", "/", web1 + "/a", true, web1 + "/a"},
        {"root holds itself", "/", "/", true, "/"},
    };
    for (const auto& r : rows) {
        std::string resolved = "untouched";
        EXPECT_EQ(FileUtil::checkPathPrefix(r.prefix, r.path, &resolved), r.inside) << r.what;
        EXPECT_EQ(resolved, r.inside ? r.resolved : "untouched") << r.what;
        EXPECT_EQ(FileUtil::checkPathPrefix(r.prefix, r.path, nullptr), r.inside) << r.what;
    }
}

TEST_F(FileUtilTest, CheckPathPrefixThrowsForMissingPaths)
{
    std::string resolved = "untouched";
    EXPECT_EQ(errorOf([&] { FileUtil::checkPathPrefix(root + "/home/web1", root + "/home/web1/nope", &resolved); }),
              "No such file or directory");
    EXPECT_EQ(errorOf([&] { FileUtil::checkPathPrefix(root + "/nope", root + "/home/web1", &resolved); }),
              "No such file or directory");
    EXPECT_EQ(resolved, "untouched");
}

TEST_F(FileUtilTest, Realpath)
{
    EXPECT_EQ(FileUtil::realpath(root + "/home/./web1/a/../b/"), root + "/home/web1/b");
    EXPECT_EQ(FileUtil::realpath(root + "/web1link"), root + "/home/web1");
    EXPECT_EQ(errorOf([&] { FileUtil::realpath(root + "/home/web10/x/y"); }), "Not a directory");
}

TEST_F(FileUtilTest, AbsName)
{
    EXPECT_EQ(FileUtil::absName("/etc", ""), "//etc");
    EXPECT_EQ(FileUtil::absName("x.conf", root + "/etc/quintovale"), root + "/etc/quintovale/x.conf");
    EXPECT_EQ(FileUtil::absName("x.conf", root + "/web1link/a/.."), root + "/home/web1/x.conf");
    // An absolute name ignores the base; the last component is kept as given.
    EXPECT_EQ(FileUtil::absName(root + "/web1link/escape", "/nonexistent"), root + "/home/web1/escape");

    std::string cwd = fs::current_path();
    fs::current_path(root + "/home");
    EXPECT_EQ(FileUtil::absName("web1/new.pid", ""), root + "/home/web1/new.pid");
    fs::current_path(cwd);

    std::string missing = root + "/nodir/x.conf";
    EXPECT_EQ(errorOf([&] { FileUtil::absName(missing, ""); }),
              missing + ": realpath() failed: No such file or directory");
    EXPECT_EQ(errorOf([&] { FileUtil::absName("sub/x.conf", root + "/etc"); }),
              "sub/x.conf: realpath() failed: No such file or directory");
}

TEST_F(FileUtilTest, Modified)
{
    std::string file = root + "/home/web10/x";
    struct timeval tv[2] = {{1700000000, 0}, {1234567890, 0}};
    ASSERT_EQ(utimes(file.c_str(), tv), 0);
    EXPECT_EQ(FileUtil::modified(file.c_str()).toEpoch(), 1234567890);
    // Through a link, the target's time counts.
    ASSERT_EQ(utimes((root + "/home/secret").c_str(), tv), 0);
    EXPECT_EQ(FileUtil::modified((root + "/home/web1/escape").c_str()).toEpoch(), 1234567890);

    EXPECT_EQ(errorOf([&] { FileUtil::modified((root + "/missing").c_str()); }),
              "stat() failed: No such file or directory");
}
