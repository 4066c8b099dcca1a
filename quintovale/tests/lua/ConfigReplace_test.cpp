// How the service modules replace a set of configuration files
// (qvconf.replace), run by qvlua as the agent's workers run it under a
// private root: a checker that takes the file checks the staged copy
// before anything is renamed, one that reads the live tree finds each old
// file kept by a hard link, a full file system leaves the old file, and an
// agent killed between the steps has its old files back at its next start.
// A file with a derived companion (a map and its hashed form) is replaced
// together with it; a directory a service's user could swap for a link is
// given neither mode nor owner through it.

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace configreplace_test {

namespace {

using namespace testsupport;

std::string luaText(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        if (c == '\\' || c == '\'')
            out += '\\';
        out += c;
    }
    return out + "'";
}

struct stat statOf(const std::string& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        st.st_mode = 0;
    return st;
}

bool exists(const std::string& path)
{
    return statOf(path).st_mode != 0;
}

class ConfigReplace : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = tmp.path();
        etc = root + "/etc/svc";
        std::filesystem::create_directories(etc);
    }

    // Runs `body` with qvconf as `conf` (or after the main script, as the
    // agent starts, when `mainScript`); the "RESULT" line the body printed,
    // and the whole run.
    RunResult lua(const std::string& body, bool mainScript = false)
    {
        const std::string script = root + "/test.lua";
        std::ofstream(script) << "QV.quintovale.root = " << luaText(root) << "\n"
                              << "package.path = QV.quintovale.lua_path .. '/?.lua;' .. package.path\n"
                              << (mainScript ? "dofile(QV.quintovale.lua_path .. '/quintovale.lua')\n" : "")
                              << "local conf = require('qvconf')\n"
                              << "local function answer(ok, msg) print('RESULT ' .. tostring(ok) .. ' ' .. "
                                 "tostring(msg):gsub('\\n', ' ')) end\n"
                              << body << "\n";
        return run({"/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "QV_LUA_PATH=" QV_LUA_SOURCE_DIR,
            QVLUA_BIN, script});
    }

    static std::string result(const RunResult& r)
    {
        auto at = r.out.rfind("RESULT ");
        if (at == std::string::npos)
            return "no result: " + r.out;
        return r.out.substr(at + 7, r.out.find('\n', at) - at - 7);
    }

    // What is left beside the files: names of staged copies, old links and
    // journals.
    std::vector<std::string> leftovers()
    {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
            const std::string name = e.path().filename().string();
            if (name.find(".qvnew") != std::string::npos || name.find(".qvold") != std::string::npos ||
                name.find(".replace") != std::string::npos)
                found.push_back(e.path().string());
        }
        return found;
    }

    TempDir tmp;
    std::string root, etc;
};

const char* kZoneHead = "$TTL 300\n@ IN SOA ns.site.test. admin.site.test. 1 3600 600 86400 300\n"
                        "@ IN NS ns.site.test.\nns IN A 192.0.2.1\n";

// named-checkzone takes the zone's file: it reads the staged copy, so a
// zone it refuses never takes the live file's place, not even for the
// checkers that read the live tree, and a good one passes even while the
// live file is broken.
TEST_F(ConfigReplace, AStagedCheckerReadsTheNewCopyBeforeAnythingIsRenamed)
{
    if (!exists("/usr/bin/named-checkzone"))
        GTEST_SKIP() << "named-checkzone is not installed";
    const std::string zone = etc + "/db.site.test", seen = root + "/seen-live";
    struct Case {
        const char* what;
        std::string live, next;
        bool accepted;
    } cases[] = {
        {"a record the checker refuses", std::string(kZoneHead) + "www IN A 192.0.2.80\n",
            std::string(kZoneHead) + "www IN A 999.0.2.80\n", false},
        {"a good zone over a broken live file", std::string(kZoneHead) + "www IN A 999.0.2.80\n",
            std::string(kZoneHead) + "www IN A 192.0.2.81\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(seen);
        std::ofstream(zone, std::ios::trunc) << c.live;
        const ino_t inode = statOf(zone).st_ino;
        // The live checker comes first in the list; it copies what the live
        // path holds when it runs.
        const auto r = lua("answer(conf.guard(conf.replace, { { path = " + luaText(zone) + ", content = " +
            luaText(c.next) + ", owner = 'root:daemon', mode = '0640' } }, {"
            "{ '/bin/sh', '-c', 'cat \"$1\" > \"$2\"', 'sh', " + luaText(zone) + ", " + luaText(seen) + " },"
            "{ '/usr/bin/named-checkzone', 'site.test', " + luaText(zone) + ", staged = true } }))");
        if (c.accepted) {
            EXPECT_EQ(result(r), "true nil") << r.out;
            EXPECT_EQ(readFile(zone), c.next);
            EXPECT_EQ(readFile(seen), c.next);
            EXPECT_EQ(statOf(zone).st_mode & 07777, 0640u);
        } else {
            EXPECT_EQ(result(r).rfind("false ", 0), 0u) << r.out;
            EXPECT_NE(result(r).find("999.0.2.80"), std::string::npos) << r.out;
            EXPECT_EQ(readFile(zone), c.live);
            EXPECT_EQ(statOf(zone).st_ino, inode);
            EXPECT_FALSE(exists(seen)) << "the refused zone was live for " << readFile(seen);
        }
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

// A checker of the live tree sees the new files in place and each old one
// under its ".qvold" link; when it refuses, every path holds its old file
// again (the same file, put back by a rename), a file that was new is gone
// and a removed one is back.
TEST_F(ConfigReplace, ALiveCheckerFindsTheOldFilesLinkedAndARefusalPutsThemBack)
{
    const std::string a = etc + "/a.conf", b = etc + "/b.conf", c = etc + "/c.conf";
    std::ofstream(a) << "old a\n";
    std::ofstream(c) << "old c\n";
    const ino_t inodeA = statOf(a).st_ino;
    auto replace = [&](const std::string& checker) {
        return result(lua("answer(conf.guard(conf.replace, { { path = " + luaText(a) +
            ", content = 'new a\\n' }, { path = " + luaText(b) + ", content = 'new b\\n', mode = '0600' }, { path = " +
            luaText(c) + " } }, { { '/bin/sh', '-c', " + luaText(checker) + ", 'sh', " + luaText(etc) + " } }))"));
    };
    EXPECT_EQ(replace("cd \"$1\" && printf '%s|%s|%s|%s' \"$(cat a.conf)\" \"$(cat a.conf.qvold)\" "
                      "\"$(cat b.conf)\" \"$(ls c.conf c.conf.qvold 2>/dev/null)\" >&2; exit 1"),
        "false new a|old a|new b|c.conf.qvold");
    EXPECT_EQ(readFile(a), "old a\n");
    EXPECT_EQ(statOf(a).st_ino, inodeA);
    EXPECT_FALSE(exists(b));
    EXPECT_EQ(readFile(c), "old c\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    EXPECT_EQ(replace("true"), "true nil");
    EXPECT_EQ(readFile(a), "new a\n");
    EXPECT_EQ(readFile(b), "new b\n");
    EXPECT_EQ(statOf(b).st_mode & 07777, 0600u);
    EXPECT_FALSE(exists(c));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A file system with no room for the new file: the replace fails with the
// system's text and the old file stays whole, with or without a checker.
TEST_F(ConfigReplace, AFullFileSystemLeavesTheOldFileAndSaysSo)
{
    const std::string file = etc + "/passwd";
    const std::string big(256 * 1024, 'x');
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"without a checker", "{}"},
        {"with a live checker", "{ { '/bin/true' } }"},
        {"with a staged checker", "{ { '/bin/true', " + luaText(file) + ", staged = true } }"},
    };
    auto report = inPrivateMounts([&](auto done) {
        if (::mount("tmpfs", etc.c_str(), "tmpfs", 0, "size=64k") != 0)
            done(std::string("SKIP mount: ") + ::strerror(errno));
        std::string failures;
        for (const auto& [what, checkers] : cases) {
            std::ofstream(file, std::ios::trunc) << "root:x:0:0::/root:/bin/sh\n";
            const std::string answer = result(lua("answer(conf.guard(conf.replace, { { path = " + luaText(file) +
                ", content = string.rep('x', " + std::to_string(big.size()) + "), mode = '0600' } }, " + checkers +
                "))"));
            if (answer.rfind("false cannot write " + file + ": " + ::strerror(ENOSPC), 0) != 0)
                failures += std::string(what) + ": answer " + answer + "\n";
            if (readFile(file) != "root:x:0:0::/root:/bin/sh\n")
                failures += std::string(what) + ": the file holds " + std::to_string(readFile(file).size()) +
                    " bytes\n";
            if (!leftovers().empty())
                failures += std::string(what) + ": left " + leftovers().front() + "\n";
        }
        ::umount(etc.c_str());
        done(failures);
    });
    if (report.text.rfind("SKIP ", 0) == 0)
        GTEST_SKIP() << report.text;
    EXPECT_EQ(report.text, "");
}

// The agent dies while a checker of the live tree runs: the new files are
// in place and the old ones under ".qvold". Its next start puts the old
// ones back and removes the new file that had none.
TEST_F(ConfigReplace, AnAgentKilledHalfWayHasItsOldFilesBackAtTheNextStart)
{
    const std::string a = etc + "/a.conf", b = etc + "/b.conf";
    std::ofstream(a) << "old a\n";
    const auto killed = lua("answer(conf.guard(conf.replace, { { path = " + luaText(a) +
        ", content = 'new a\\n' }, { path = " + luaText(b) +
        ", content = 'new b\\n' } }, { { '/bin/sh', '-c', 'kill -KILL $PPID' } }))");
    EXPECT_EQ(killed.out.find("RESULT"), std::string::npos) << killed.out;
    ASSERT_EQ(readFile(a), "new a\n") << "the agent did not die between the steps";
    ASSERT_EQ(readFile(a + ".qvold"), "old a\n");
    ASSERT_EQ(leftovers().size(), 2u);

    const auto next = lua("answer(true)", true);
    EXPECT_EQ(result(next), "true nil") << next.out;
    EXPECT_EQ(readFile(a), "old a\n");
    EXPECT_FALSE(exists(b));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Another process that starts while a replace is under way (another
// worker's script, a command-line run) leaves that replace alone.
TEST_F(ConfigReplace, AReplaceUnderWayIsNotUndoneByAnotherStart)
{
    const std::string a = etc + "/a.conf", gate = root + "/gate", marker = root + "/checking";
    std::ofstream(a) << "old a\n";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    std::thread first([&] {
        const auto r = lua("answer(conf.guard(conf.replace, { { path = " + luaText(a) +
            ", content = 'new a\\n' } }, { { '/bin/sh', '-c', ': > \"$1\"; cat \"$2\"', 'sh', " + luaText(marker) +
            ", " + luaText(gate) + " } }))");
        EXPECT_EQ(result(r), "true nil") << r.out;
    });
    const bool started = waitUntil([&] { return exists(marker); });
    if (started) {
        const auto other = lua("answer(conf.guard(conf.replace, { { path = " + luaText(etc + "/other.conf") +
            ", content = 'x' } }, { { '/bin/true' } }))", true);
        EXPECT_EQ(result(other), "true nil") << other.out;
        EXPECT_EQ(readFile(a), "new a\n");
        EXPECT_EQ(readFile(a + ".qvold"), "old a\n");
    }
    // Opening the gate for writing waits for the checker's reader; without
    // a started checker it must not wait at all.
    if (started) {
        std::ofstream(gate) << "go\n";
    } else if (int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) {
        (void)!::write(fd, "go\n", 3);
        ::close(fd);
    }
    first.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(readFile(a), "new a\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A map with its hashed form (Postfix's postmap ".db"): the companion is
// made from the staged text before anything is renamed, so the pair is
// only ever replaced whole. A command that fails (even after it wrote half
// a companion), one that makes nothing, or a live checker's refusal leaves
// the old text and the very same old companion, and nothing beside them.
TEST_F(ConfigReplace, AMapAndItsHashedFormAreReplacedTogetherOrNotAtAll)
{
    if (!exists("/usr/sbin/postmap"))
        GTEST_SKIP() << "postmap is not installed";
    const std::string map = etc + "/aliases";
    std::ofstream(etc + "/main.cf") << "";
    auto lookup = [&](const std::string& key) {
        auto r = run({"/usr/sbin/postmap", "-c", etc, "-q", key, "hash:" + map});
        return r.out.substr(0, r.out.find('\n'));
    };
    const std::string postmap = "function(staged) return { '/usr/sbin/postmap', '-c', " + luaText(etc) +
        ", 'hash:' .. staged } end";
    struct Case {
        const char* what;
        std::string command, checkers;
        const char* answer; // the whole answer, or the start of a refusal
    } cases[] = {
        {"postmap, no checker", postmap, "{}", "true nil"},
        {"postmap, a live checker that finds the new pair in place", postmap,
            "{ { '/bin/sh', '-c', '[ \"$(/usr/sbin/postmap -c \"$1\" -q b hash:\"$1\"/aliases)\" = new ]', 'sh', " +
                luaText(etc) + " } }",
            "true nil"},
        {"postmap, a live checker that refuses", postmap, "{ { '/bin/sh', '-c', 'echo refused >&2; exit 1' } }",
            "false refused"},
        {"a command that fails half-way",
            "function(staged) return { '/bin/sh', '-c', 'echo half > \"$1.db\"; echo broken >&2; exit 1', 'sh', "
            "staged } end",
            "{}", "false made no map: broken"},
        {"a command that makes nothing", "function() return { '/bin/true' } end", "{}",
            "false made no map: no .db file was made from " },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(map, std::ios::trunc) << "a old\n";
        ASSERT_EQ(run({"/usr/sbin/postmap", "-c", etc, "hash:" + map}).status, 0);
        const ino_t oldDb = statOf(map + ".db").st_ino;
        const auto r = lua("answer(conf.guard(conf.replace, { { path = " + luaText(map) +
            ", content = 'b new\\n', companion = { suffix = '.db', refusal = 'made no map', command = " + c.command +
            " } } }, " + c.checkers + "))");
        const std::string answer = result(r);
        EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer << "\n" << r.out;
        if (std::string(c.answer) == "true nil") {
            EXPECT_EQ(readFile(map), "b new\n");
            EXPECT_EQ(lookup("b"), "new");
            EXPECT_EQ(lookup("a"), "");
            EXPECT_NE(statOf(map + ".db").st_ino, oldDb);
        } else {
            EXPECT_EQ(readFile(map), "a old\n");
            EXPECT_EQ(statOf(map + ".db").st_ino, oldDb);
            EXPECT_EQ(lookup("a"), "old");
        }
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }

    // A map that goes takes its hashed form with it.
    const auto removed = lua("answer(conf.guard(conf.replace, { { path = " + luaText(map) +
        ", companion = { suffix = '.db', command = " + postmap + " } } }))");
    EXPECT_EQ(result(removed), "true nil") << removed.out;
    EXPECT_FALSE(exists(map));
    EXPECT_FALSE(exists(map + ".db"));
}

// Maps whose hashed forms share a batch are hashed by one postmap run for
// all of them, and are replaced together or not at all like a single one.
TEST_F(ConfigReplace, MapsOfOneBatchAreHashedByOneRunAndReplacedTogether)
{
    if (!exists("/usr/sbin/postmap"))
        GTEST_SKIP() << "postmap is not installed";
    std::ofstream(etc + "/main.cf") << "";
    const std::string a = etc + "/a", b = etc + "/b", runs = root + "/runs";
    auto lookup = [&](const std::string& map, const std::string& key) {
        auto r = run({"/usr/sbin/postmap", "-c", etc, "-q", key, "hash:" + map});
        return r.out.substr(0, r.out.find('\n'));
    };
    struct Case {
        const char* what;
        const char* tail; // the shell's end of the batch command
        bool replaced;
    } cases[] = {
        {"postmap over both", "exec /usr/sbin/postmap -c \"$0\" \"$@\"", true},
        {"a run that fails", "echo broken >&2; exit 1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& map : {a, b}) {
            std::ofstream(map, std::ios::trunc) << "k old\n";
            ASSERT_EQ(run({"/usr/sbin/postmap", "-c", etc, "hash:" + map}).status, 0);
        }
        std::filesystem::remove(runs);
        const std::string batch = "function(staged) local argv = { '/bin/sh', '-c', 'echo run >> " + runs + "; " +
            c.tail + "', " + luaText(etc) + " } for _, s in ipairs(staged) do argv[#argv + 1] = 'hash:' .. s end "
            "return argv end";
        const auto r = lua("local batch = " + batch + " local one = function() return { '/bin/false' } end "
            "answer(conf.guard(conf.replace, { { path = " + luaText(a) + ", content = 'k new-a\\n', companion = "
            "{ suffix = '.db', refusal = 'made no map', command = one, batch = batch } }, { path = " + luaText(b) +
            ", content = 'k new-b\\n', companion = { suffix = '.db', command = one, batch = batch } } }))");
        EXPECT_EQ(readFile(runs), "run\n") << r.out;
        if (c.replaced) {
            EXPECT_EQ(result(r), "true nil") << r.out;
            EXPECT_EQ(lookup(a, "k"), "new-a");
            EXPECT_EQ(lookup(b, "k"), "new-b");
        } else {
            EXPECT_EQ(result(r).rfind("false made no map: broken", 0), 0u) << r.out;
            EXPECT_EQ(lookup(a, "k"), "old");
            EXPECT_EQ(lookup(b, "k"), "old");
            EXPECT_EQ(readFile(a), "k old\n");
        }
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

// Debian's /var/lib/bind is the name server's to write: the user bind can
// put a link where the agent keeps its zones. The zone directory it hands
// to bind is then not followed to the link's target, and the change fails
// saying so, before any of named's files is written.
TEST_F(ConfigReplace, AZoneDirectorySwappedForALinkIsNotGivenAwayAndFailsTheChange)
{
    struct group* bind = ::getgrnam("bind");
    if (!bind || !::getpwnam("bind"))
        GTEST_SKIP() << "no user bind";
    const std::string lib = root + "/var/lib/bind", target = root + "/elsewhere";
    std::filesystem::create_directories(lib);
    ASSERT_EQ(::chown(lib.c_str(), 0, bind->gr_gid), 0);
    ::chmod(lib.c_str(), 0775);
    ::mkdir(target.c_str(), 0700);
    ASSERT_EQ(::symlink(target.c_str(), (lib + "/quintovale").c_str()), 0);
    std::filesystem::create_directories(root + "/etc/bind");
    std::ofstream(root + "/etc/bind/named.conf.options") << "options {\n\tdirectory \"/var/cache/bind\";\n};\n";
    const auto r = lua("answer(QV.dns.configure({ revision = 2, interfaces = { '127.0.0.1' } }))", true);
    EXPECT_EQ(result(r).rfind("false cannot give " + lib + "/quintovale to bind:bind: ", 0), 0u) << r.out;
    EXPECT_NE(result(r).find("is a symbolic link, not followed"), std::string::npos) << r.out;
    EXPECT_EQ(statOf(target).st_uid, 0u);
    EXPECT_EQ(statOf(target).st_gid, 0u);
    EXPECT_FALSE(exists(root + "/etc/bind/quintovale/options.conf"));
}

} // namespace

} // namespace configreplace_test
