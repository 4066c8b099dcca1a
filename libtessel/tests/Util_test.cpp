#include "libtessel/Util/Util.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

using testsupport::thrown;

} // namespace

TEST(UtilAccounts, RootAccount)
{
    EXPECT_EQ(Util::getpwnam("root"), std::make_tuple(uid_t(0), gid_t(0)));
    EXPECT_EQ(Util::getpwuid(0), "root");
    struct group* g = ::getgrgid(0);
    ASSERT_NE(g, nullptr);
    std::string group0 = g->gr_name;
    EXPECT_EQ(Util::getgrgid(0), group0);
    EXPECT_EQ(Util::getgrnam(group0), 0u);
}

TEST(UtilAccounts, NotFound)
{
    struct Case {
        const char* description;
        std::function<void()> lookup;
        const char* text;
    };
    const Case cases[] = {
        {"user name", [] { Util::getpwnam("qv-no-such-user"); }, "user not found"},
        {"user id", [] { Util::getpwuid(3999999999u); }, "user not found"},
        {"group name", [] { Util::getgrnam("qv-no-such-group"); }, "group not found"},
        {"group id", [] { Util::getgrgid(3999999999u); }, "group not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(thrown(c.lookup), c.text);
    }
}

// Entries larger than the buffer size the system recommends, served from
// account files bind-mounted over /etc in a private mount namespace of a
// child process, so the machine's own files are never touched.
TEST(UtilAccounts, EntriesLargerThanTheRecommendedBuffer)
{
    testsupport::TempDir tmp("qvutiltest");
    std::filesystem::path dir(tmp.path());

    std::string gecos(3 * 4096, 'G');
    std::string members;
    for (int i = 0; i < 600; ++i)
        members += (i ? "," : "") + std::string("member") + std::to_string(i);
    {
        std::ofstream pw(dir / "passwd");
        pw << "root:x:0:0:root:/root:/bin/sh\n"
           << "qvbig:x:4242:4343:" << gecos << ":/home/qvbig:/bin/sh\n";
        std::ofstream gr(dir / "group");
        gr << "root:x:0:\n"
           << "qvbiggrp:x:4343:" << members << "\n";
    }

    std::string got = testsupport::inPrivateMounts([&](const auto& report) {
        if (mount((dir / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0
            || mount((dir / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
            report(std::string("SKIP bind mount: ") + strerror(errno));

        // The fixture must really exceed the first buffer.
        std::vector<char> small(sysconf(_SC_GETPW_R_SIZE_MAX) > 0 ? sysconf(_SC_GETPW_R_SIZE_MAX) : 1024);
        struct passwd pe;
        struct passwd* pr = nullptr;
        if (getpwnam_r("qvbig", &pe, small.data(), small.size(), &pr) != ERANGE)
            report("fixture fits the recommended buffer");

        std::string out;
        try {
            auto [uid, gid] = Util::getpwnam("qvbig");
            out += std::to_string(uid) + "/" + std::to_string(gid) + " ";
            out += Util::getpwuid(4242) + " ";
            out += std::to_string(Util::getgrnam("qvbiggrp")) + " ";
            out += Util::getgrgid(4343);
        } catch (const std::exception& e) {
            out += std::string("threw: ") + e.what();
        }
        report(out);
    }).text;
    if (got.rfind("SKIP ", 0) == 0)
        GTEST_SKIP() << got.substr(5);
    EXPECT_EQ(got, "4242/4343 qvbig 4343 qvbiggrp");
}

TEST(UtilJson, ContainsAll)
{
    struct Case {
        const char* description;
        nlohmann::json value;
        std::list<const char*> keys;
        bool expected;
    };
    const Case cases[] = {
        {"all present", {{"a", 1}, {"b", 2}}, {"a", "b"}, true},
        {"one missing", {{"a", 1}, {"b", 2}}, {"a", "c"}, false},
        {"null member counts", {{"a", nullptr}}, {"a"}, true},
        {"names are case-sensitive", {{"a", 1}}, {"A"}, false},
        {"no keys, array", nlohmann::json::array({1, 2}), {}, true},
        {"no keys, null", nullptr, {}, true},
        {"keys on an array", nlohmann::json::array({"a"}), {"a"}, false},
        {"keys on a string", "a", {"a"}, false},
        {"nested members do not count", {{"o", {{"a", 1}}}}, {"a"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(Util::jsonContainsAll(c.value, c.keys), c.expected);
    }
}
