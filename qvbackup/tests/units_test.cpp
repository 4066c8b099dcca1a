// The daemon's small pieces on their own: version numbers, the request
// check, borg's error text, restore path checks and the exception guard.

#include "Channels/Borg.h"
#include "QvcpExceptionGuard.h"
#include "Resources/Files.h"
#include "Util.h"
#include "Version.h"

#include "TestSupport.h"

#include "libtessel/Socket/Qvcp/QvcpException.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

using nlohmann::json;

TEST(QvbackupUnits, VersionNumbers)
{
    EXPECT_LT(Version("0.9.5"), Version("0.10.0"));
    EXPECT_LT(Version("0.9.4"), Version("0.9.5"));
    EXPECT_GT(Version("0.16.4"), Version("0.9.5"));
    EXPECT_EQ(Version("0.9.5"), Version("0.9.5 "));
    EXPECT_EQ(Version("1..2").value(), 102);
    EXPECT_EQ(Version("").value(), 0);
    EXPECT_EQ(Version("5-beta").value(), 5);
    EXPECT_THROW(Version("beta"), std::invalid_argument);
}

TEST(QvbackupUnits, MissingMembersAreNamedAllAtOnce)
{
    using ptr = json::json_pointer;
    json data = {{"target", {{"databases", json::array()}}}, {"a/b", 1}};
    EXPECT_NO_THROW(qvbackup::Util::validateJson(data, {ptr("/target"), ptr("/a~1b")}));
    EXPECT_EQ(testsupport::thrown([&] {
                  qvbackup::Util::validateJson(data, {ptr("/storage"), ptr("/storage/type"), ptr("/target/databases/0"),
                                                      ptr("/x~1y")});
              }),
              "Invalid JSON missing: '/storage', '/storage/type', '/target/databases/0', '/x~1y'");
}

TEST(QvbackupUnits, BorgUsageIsDropped)
{
    auto lines = Channels::Borg::removeUsage("usage: borg create [-h]\n   [--more]\n\tand more\nborg: error: bad\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.front(), "borg: error: bad");
    EXPECT_TRUE(Channels::Borg::removeUsage("").empty());
    EXPECT_EQ(Channels::Borg::removeUsage("a\n\nb\n").size(), 2u);
}

TEST(QvbackupUnits, RestorePathsStayBelowTheBase)
{
    testsupport::TempDir base{"qvbunits"};
    ::mkdir(base.file("www").c_str(), 0755);
    (void)!::symlink("/etc", base.file("www/up").c_str());
    struct Case {
        const char* path;
        bool restore;
        const char* error;
    } cases[] = {
        {"www/new/dir", true, nullptr},
        {"", true, nullptr},
        {"./www", true, nullptr},
        {"www/..", true, "it leaves the base directory"},
        {"/etc", false, "absolute paths are not allowed"},
        {"www/up/passwd", true, "a symbolic link stands in the target"},
        // A backup reads through a link the way the tool does: only a
        // restore writes through it.
        {"www/up", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string e = testsupport::errorOf([&] { Resources::Files::checkPath(base.path(), c.path, c.restore); });
        if (!c.error)
            EXPECT_EQ(e, "(no exception)");
        else
            EXPECT_NE(e.find(c.error), std::string::npos) << e;
    }
}

TEST(QvbackupUnits, GuardKeepsExceptionsFromTheLoop)
{
    testsupport::CaptureChannel log;
    QvcpExceptionGuard exitGuard(0, "backup.backup",
                                 std::function<void(int, int)>([](int, int) { throw std::runtime_error("boom"); }),
                                 ".status");
    EXPECT_NO_THROW(exitGuard(0, 0));
    QvcpExceptionGuard plain(9, "backup.restore", std::function<void()>([] { throw 42; }), ".status");
    EXPECT_NO_THROW(plain());
    QvcpExceptionGuard qvcp(5, "backup.init",
                            std::function<void()>([] { throw Qvcp::exception(Qvcp::Status(400), "bad"); }), ".status");
    qvcp();
    // Called through a shape it was not built for.
    exitGuard();
    EXPECT_EQ(invokeSize(3, "backup.backup", ".status", [] { return size_t(17); }), 17u);
    EXPECT_EQ(invokeSize(3, "backup.backup", ".status", []() -> size_t { throw std::runtime_error("x"); }), 0u);
    std::vector<std::pair<Log::level_t, std::string>> expected = {
        {Log::EMERG, "Uncaught exception: boom (command: backup.backup)"},
        {Log::EMERG, "Unknown exception (command: backup.restore, taskId: 9)"},
        {Log::WARNING, "QVCP exception: bad (command: backup.init, taskId: 5)"},
        {Log::EMERG, "Uncaught exception: bad_function_call (command: backup.backup)"},
        {Log::EMERG, "Uncaught exception: x (command: backup.backup, taskId: 3)"},
    };
    EXPECT_EQ(log.got, expected);
}
