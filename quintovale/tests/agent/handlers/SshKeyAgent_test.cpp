// The agent's SSH key commands as the running agent takes them from a
// stand-in panel, on the home of a real Linux user made by the test, with
// Debian's sshd on loopback deciding who logs in: what the panel adds,
// changes and removes is what ssh lets through. Hostile homes (links to
// /etc/shadow or to another user's directory, a FIFO, a held lock) and
// hostile entries are refused with nothing outside the home changed.

#include "agent/AgentPanel.h"
#include "RealService.h"
#include "ServiceFixture.h"
#include "TestUser.h"

#include "common/AuthorizedKeysLine.h"

#include "libtessel/Util/StringUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace sshkeyagent_test {

using namespace servicetest;
using agenttest::FakePanel;
using agenttest::Packet;
using nlohmann::json;

class SshKeyAgent : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        const std::string lua = tmp / "lua";
        ::mkdir(lua.c_str(), 0755);
        std::ofstream(lua + "/quintovale.lua") << "dofile(" << luaText(QV_LUA_SCRIPT) << ")\n";
        setenv("QV_LUA_PATH", lua.c_str(), 1);
        setenv("QV_LUA_JOURNAL", (tmp / "lua/journal").c_str(), 1);
        panel = std::make_unique<FakePanel>(tmp / "panel.sock");
        auto r = run({QUINTOVALE_BIN, "-c", writeConfig("server = socket:" + tmp / "panel.sock" + "\n")});
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(panel->waitForCmd("SYSINFO", nullptr, 60)) << readFile(tmp / "quintovale.log");

        home = svc.path("/home/qvsk" + std::to_string(::getpid() % 100000));
        user = std::make_unique<TestUser>("qvsk", home, "/bin/sh");
        ::mkdir(home.c_str(), 0755);
        ASSERT_EQ(::chown(home.c_str(), user->uid, user->gid), 0);
        key = tmp / "client_key";
        ASSERT_EQ(run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "ci@example.net", "-f", key}).status, 0);
        pub = readFile(key + ".pub");
        pub.erase(pub.find_last_not_of("\n") + 1);
    }

    void TearDown() override
    {
        ServiceTest::TearDown();
        unsetenv("QV_LUA_PATH");
        unsetenv("QV_LUA_JOURNAL");
    }

    json ask(const std::string& cmd, json data)
    {
        data["account"] = "web1";
        if (!data.contains("path"))
            data["path"] = home;
        if (!data.contains("user"))
            data["user"] = user->name;
        const uint32_t task = ++lastTask;
        Packet answer;
        EXPECT_TRUE(panel->send(cmd, data, task));
        EXPECT_TRUE(panel->waitForAnswer(cmd + ".status", task, &answer, 60)) << readFile(tmp / "quintovale.log");
        return answer.data;
    }

    testsupport::RunResult ssh(const std::string& command = "id -un", const std::string& identity = "")
    {
        return run({"/usr/bin/ssh", "-F", "/dev/null", "-i", identity.empty() ? key : identity, "-p", std::to_string(svc.sshdPort()), "-o",
            "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o",
            "IdentitiesOnly=yes", "-o", "ConnectTimeout=30", "-o", "LogLevel=ERROR", user->name + "@127.0.0.1",
            command});
    }

    struct stat statOf(const std::string& path)
    {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st;
    }

    RealService svc;
    std::unique_ptr<FakePanel> panel;
    std::unique_ptr<TestUser> user;
    std::string home, key, pub;
    uint32_t lastTask = 100;
};

TEST_F(SshKeyAgent, WhatThePanelAddsChangesAndRemovesIsWhoLogsIn)
{
    svc.startSshd(user->name);
    const std::string keys = home + "/.ssh/authorized_keys";

    // No .ssh yet.
    EXPECT_EQ(ask("QV.ssh.key.list", json::object()), (json{{"success", true}, {"data", json::array()}}));
    EXPECT_EQ(ask("QV.ssh.key.del", {{"ident", "abcdef"}}), (json{{"success", true}}));
    EXPECT_EQ(ask("QV.ssh.key.edit", {{"ident", "abcdef"}, {"new", {{"key", pub}}}}),
        (json{{"success", false}, {"detail", "authorized_keys file not found"}, {"httpStatus", 404}}));
    EXPECT_NE(ssh().status, 0);

    // The panel's form of an entry: every flag it knows, false.
    json added = ask("QV.ssh.key.add",
        {{"new", {{"key", pub}, {"comment", "laptop"}, {"options", {{"no-pty", false}, {"restrict", false}}}}}});
    EXPECT_EQ(added, (json{{"success", true}}));
    struct stat dir = statOf(home + "/.ssh");
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
    EXPECT_EQ(dir.st_uid, user->uid);
    EXPECT_EQ(dir.st_gid, user->gid);
    struct stat file = statOf(keys);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(file.st_uid, user->uid);
    EXPECT_EQ(readFile(keys), "#!QV laptop\n" + pub + "\n");

    auto in = ssh();
    EXPECT_EQ(in.status, 0) << in.out << svc.sshdLog();
    EXPECT_EQ(in.out, user->name + "\n");

    json listed = ask("QV.ssh.key.list", json::object());
    ASSERT_EQ(listed["data"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["data"][0]["comment"], "laptop");
    EXPECT_EQ(listed["data"][0]["key"], pub);
    const std::string ident = listed["data"][0]["identifier"];

    // A forced command the customer chose is what the login runs now.
    EXPECT_EQ(ask("QV.ssh.key.edit",
                  {{"ident", ident}, {"new", {{"key", pub}, {"comment", "laptop"},
                                              {"options", {{"command", "/bin/echo restricted"}}}}}}),
        (json{{"success", true}}));
    EXPECT_EQ(readFile(keys), "#!QV laptop\ncommand=\"/bin/echo restricted\" " + pub + "\n");
    EXPECT_EQ(statOf(keys).st_uid, user->uid) << "rewritten as the user";
    EXPECT_EQ(statOf(keys).st_mode & 07777, 0600u);
    in = ssh();
    EXPECT_EQ(in.status, 0) << in.out << svc.sshdLog();
    EXPECT_EQ(in.out, "restricted\n");

    listed = ask("QV.ssh.key.list", json::object());
    ASSERT_EQ(listed["data"].size(), 1u) << listed.dump();
    const std::string edited = listed["data"][0]["identifier"];
    EXPECT_NE(edited, ident);
    EXPECT_EQ(ask("QV.ssh.key.del", {{"ident", ident}}),
        (json{{"success", false}, {"detail", "Key not found in authorized_keys file"}, {"httpStatus", 404}}));

    // A key the user put there himself stays when the panel's goes.
    const std::string own = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl own";
    std::ofstream(keys, std::ios::app) << "# mine\n" << own << "\n";
    EXPECT_EQ(ask("QV.ssh.key.del", {{"ident", edited}}), (json{{"success", true}}));
    EXPECT_EQ(readFile(keys), "# mine\n" + own + "\n");
    in = ssh();
    EXPECT_NE(in.status, 0) << in.out;
    EXPECT_NE(in.out.find("Permission denied"), std::string::npos) << in.out;
}

TEST_F(SshKeyAgent, LinksFifosAndLocksInTheHomeAreRefusedAndNothingOutsideChanges)
{
    const std::string ssh = home + "/.ssh";
    const std::string keys = ssh + "/authorized_keys";
    const std::string shadow = shadowFacts();
    ::mkdir(ssh.c_str(), 0700);
    ASSERT_EQ(::chown(ssh.c_str(), user->uid, user->gid), 0);
    const json failedList = {{"success", false}, {"detail", "Failed to open authorized_keys file."}};
    const json addFailed = {{"success", false},
        {"detail", "Failed to add key in authorized_keys file. see log for details"}, {"httpStatus", 500}};

    // authorized_keys a link to /etc/shadow.
    ASSERT_EQ(::symlink("/etc/shadow", keys.c_str()), 0);
    EXPECT_EQ(ask("QV.ssh.key.list", json::object()), failedList);
    EXPECT_EQ(ask("QV.ssh.key.add", {{"new", {{"key", pub}}}}), addFailed);
    EXPECT_EQ(ask("QV.ssh.key.del", {{"ident", "abcdef"}})["httpStatus"], 500);
    EXPECT_EQ(ask("QV.ssh.key.edit", {{"ident", "abcdef"}, {"new", {{"key", pub}}}})["httpStatus"], 500);
    EXPECT_TRUE(S_ISLNK(statOf(keys).st_mode));
    EXPECT_EQ(shadowFacts(), shadow);
    EXPECT_EQ(readFile("/etc/shadow").find("ssh-"), std::string::npos) << "a key landed in /etc/shadow";
    ::unlink(keys.c_str());

    // .ssh a link to a directory of another user (root here).
    const std::string victim = tmp / "victim";
    ::mkdir(victim.c_str(), 0755);
    std::ofstream(victim + "/authorized_keys") << "victim\n";
    ::rmdir(ssh.c_str());
    ASSERT_EQ(::symlink(victim.c_str(), ssh.c_str()), 0);
    EXPECT_EQ(ask("QV.ssh.key.add", {{"new", {{"key", pub}}}}), addFailed);
    EXPECT_EQ(ask("QV.ssh.key.list", json::object())["success"], false);
    EXPECT_EQ(ask("QV.ssh.key.del", {{"ident", "abcdef"}})["httpStatus"], 500);
    EXPECT_EQ(readFile(victim + "/authorized_keys"), "victim\n");
    EXPECT_FALSE(std::filesystem::exists(victim + "/.authorized_keys_")) << "nothing written there";
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(victim))
        entries += e.path().filename() == "authorized_keys" ? 0 : 1;
    EXPECT_EQ(entries, 0u);
    ::unlink(ssh.c_str());
    ::mkdir(ssh.c_str(), 0700);
    ASSERT_EQ(::chown(ssh.c_str(), user->uid, user->gid), 0);

    // A FIFO holds nobody in open().
    ASSERT_EQ(::mkfifo(keys.c_str(), 0600), 0);
    ASSERT_EQ(::chown(keys.c_str(), user->uid, user->gid), 0);
    EXPECT_EQ(ask("QV.ssh.key.list", json::object()), failedList);
    EXPECT_EQ(ask("QV.ssh.key.add", {{"new", {{"key", pub}}}}), addFailed);
    ::unlink(keys.c_str());

    // The user's exclusive lock on his file: the change gives up after a
    // few seconds, and the agent goes on serving.
    ASSERT_EQ(ask("QV.ssh.key.add", {{"new", {{"key", pub}, {"comment", "a"}}}}), (json{{"success", true}}));
    const std::string before = readFile(keys);
    const std::string ident = ask("QV.ssh.key.list", json::object())["data"][0]["identifier"];
    int holder = ::open(keys.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("QV.ssh.key.del", {{"ident", ident}}),
        (json{{"success", false}, {"detail", "Failed to remove key from authorized_keys file. see log for details"},
            {"httpStatus", 500}}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_NE(readFile(tmp / "quintovale.log").find("Failed to lock file (" + keys + ")"), std::string::npos);
    EXPECT_EQ(ask("QV.ssh.key.list", json::object())["data"].size(), 1u);
    ::close(holder);
    EXPECT_EQ(readFile(keys), before);
}

TEST_F(SshKeyAgent, EntriesThatWouldWriteMoreThanTheyShowAreRefused)
{
    ASSERT_EQ(ask("QV.ssh.key.add", {{"new", {{"key", pub}}}}), (json{{"success", true}}));
    const std::string keys = home + "/.ssh/authorized_keys";
    const std::string before = readFile(keys);
    const std::string ident = ask("QV.ssh.key.list", json::object())["data"][0]["identifier"];
    const json refused = {{"success", false}, {"detail", "Invalid key entry"}, {"httpStatus", 400}};
    const std::vector<json> hostile = {
        {{"key", pub + "\nssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"}},
        {{"key", "command=\"/bin/sh\" " + pub}},
        {{"key", pub}, {"comment", "x\nno-pty " + pub}},
        {{"key", pub}, {"options", {{"command", "x\\"}, {"environment", {",permitopen=\"*:*\""}}}}},
        {{"key", pub}, {"options", {{"no-pty,command=\"/bin/sh\"", true}}}},
        {{"key", "ssh-ed25519 bm90IGEga2V5"}},
    };
    for (const json& entry : hostile) {
        EXPECT_EQ(ask("QV.ssh.key.add", {{"new", entry}}), refused) << entry.dump();
        EXPECT_EQ(ask("QV.ssh.key.edit", {{"ident", ident}, {"new", entry}}), refused) << entry.dump();
    }
    EXPECT_EQ(readFile(keys), before);

    // Root's keys are not the panel's to change, and a path must name a home.
    const std::string rootKeys = readFile("/root/.ssh/authorized_keys");
    EXPECT_EQ(ask("QV.ssh.key.add", {{"user", "root"}, {"path", "/root"}, {"new", {{"key", pub}}}})["success"], false);
    EXPECT_EQ(readFile("/root/.ssh/authorized_keys"), rootKeys);
    EXPECT_EQ(ask("QV.ssh.key.list", {{"path", home + "/../.."}})["success"], false);
    EXPECT_EQ(ask("QV.ssh.key.list", {{"path", "relative"}})["success"], false);
}

// "SHA256:..." of each key ssh-keygen finds in a public key or
// authorized_keys file, in file order.
std::vector<std::string> fingerprintsIn(const std::string& path)
{
    auto r = run({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", path});
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> out;
    for (const auto& line : StringUtil::split<std::vector<std::string>>(r.out, "\n", false, false)) {
        auto fields = StringUtil::split<std::vector<std::string>>(line, " ", true, false);
        out.push_back(fields.size() > 1 ? fields[1] : line);
    }
    return out;
}

// Each entry the agent writes is read by sshd as given: ssh-keygen finds
// the given key in the file, and a login with it gets the given options
// (the command as given, the environment values byte for byte, the from
// patterns deciding), while the panel lists those same options.
TEST_F(SshKeyAgent, SshdReadsEachWrittenEntryAsItWasGiven)
{
    svc.startSshd(user->name, "PermitUserEnvironment yes\n");
    const std::string keys = home + "/.ssh/authorized_keys";
    const std::vector<std::string> given = fingerprintsIn(key + ".pub");
    struct Case {
        const char* what;
        json options;
        bool logsIn;
        std::string out;
    } cases[] = {
        {"quotes and backslashes in the command and the environment",
         {{"command", R"(printf '[%s]' "$A" "$B" "$C" 'q\"r' "$SSH_ORIGINAL_COMMAND")"},
          {"environment", {R"(A=x\"y)", R"(B=a\\b\c")", R"(C=\\"\")"}}},
         true, R"([x\"y][a\\b\c"][\\"\"][q\"r][id -un])"},
        {"an escaped quote at the end of a value", {{"command", R"(printf '%s\n' "\\\\\"")"}}, true, "\\\\\"\n"},
        {"from patterns that let the loopback in", {{"from", {"10.9.8.7", "127.0.0.1"}}, {"command", "echo in"}}, true,
         "in\n"},
        {"from patterns that keep it out", {{"from", {"10.9.8.7", "!127.0.0.1", "*"}}}, false, ""},
        {"flags beside a command", {{"restrict", true}, {"command", "echo \"restricted, but in\""}}, true,
         "restricted, but in\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(ask("QV.ssh.key.add", {{"new", {{"key", pub}, {"comment", "case"}, {"options", c.options}}}}),
            (json{{"success", true}}));
        EXPECT_EQ(fingerprintsIn(keys), given) << readFile(keys);
        auto in = ssh();
        if (c.logsIn) {
            EXPECT_EQ(in.status, 0) << in.out << readFile(keys) << svc.sshdLog();
            EXPECT_EQ(in.out, c.out) << readFile(keys);
        } else
            EXPECT_NE(in.status, 0) << in.out << readFile(keys);
        json listed = ask("QV.ssh.key.list", json::object());
        ASSERT_EQ(listed["data"].size(), 1u) << listed.dump();
        EXPECT_EQ(listed["data"][0]["key"], pub);
        EXPECT_EQ(listed["data"][0]["options"], c.options) << readFile(keys);
        EXPECT_EQ(ask("QV.ssh.key.del", {{"ident", listed["data"][0]["identifier"]}}), (json{{"success", true}}));
        EXPECT_EQ(readFile(keys), "");
    }
}

// An entry that would make sshd admit another key than the one it lists:
// a value whose last backslash takes the closing quote, patterns that go
// on as a command, and a quote in the listed key's own comment. The agent
// refuses it; and where the user wrote such a line himself, the panel
// lists the key and command sshd admits, and removes it.
TEST_F(SshKeyAgent, AKeySmuggledBehindAnotherIsNeitherWrittenNorHidden)
{
    svc.startSshd(user->name);
    const std::string keys = home + "/.ssh/authorized_keys";
    const std::string second = tmp / "second_key";
    ASSERT_EQ(run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "other", "-f", second}).status, 0);
    std::string secondPub = readFile(second + ".pub");
    secondPub.erase(secondPub.find_last_not_of("\n") + 1);
    const json smuggling = {{"key", pub + " laptop;echo smuggled\" " + secondPub},
        {"options", {{"environment", {"A=x\\\\"}}, {"from", {"", "command="}}}}};
    const json refused = {{"success", false}, {"detail", "Invalid key entry"}, {"httpStatus", 400}};
    EXPECT_EQ(ask("QV.ssh.key.add", {{"new", smuggling}}), refused);
    // Either half alone is refused as well.
    json values = smuggling;
    values["key"] = pub;
    EXPECT_EQ(ask("QV.ssh.key.add", {{"new", values}}), refused);
    EXPECT_EQ(ask("QV.ssh.key.add", {{"new", {{"key", smuggling["key"]}}}}), refused);
    EXPECT_FALSE(std::filesystem::exists(keys) && readFile(keys).find("ssh-") != std::string::npos) << readFile(keys);
    EXPECT_NE(ssh("id -un", second).status, 0);

    // The same line as the writer of old put it there.
    ASSERT_EQ(ask("QV.ssh.key.add", {{"new", {{"key", pub}, {"comment", "kept"}}}}), (json{{"success", true}}));
    std::ofstream(keys, std::ios::app) << "environment=\"A=x\\\\\",from=\",command=\" " << smuggling["key"].get<std::string>()
                                       << "\n";
    auto in = ssh("id -un", second);
    ASSERT_EQ(in.status, 0) << in.out << svc.sshdLog();
    // The command began in the first key's comment (the shell does not find
    // the key's type as a program, then runs the echo).
    EXPECT_NE(in.out.find("smuggled\n"), std::string::npos) << in.out;
    json listed = ask("QV.ssh.key.list", json::object());
    ASSERT_EQ(listed["data"].size(), 2u) << listed.dump();
    const json& shown = listed["data"][1];
    EXPECT_EQ(shown["key"], secondPub) << shown.dump();
    EXPECT_EQ(shown["options"]["command"], " " + pub + " laptop;echo smuggled") << shown.dump();
    EXPECT_EQ(ask("QV.ssh.key.del", {{"ident", shown["identifier"]}}), (json{{"success", true}}));
    EXPECT_NE(ssh("id -un", second).status, 0);
    EXPECT_EQ(readFile(keys), "#!QV kept\n" + pub + "\n");
}

// A line the user wrote in another encoding does not take the list down:
// it is shown with U+FFFD for its bytes, and its identifier still names it.
TEST_F(SshKeyAgent, ALineThatIsNotUtf8IsListedAndRemovable)
{
    ASSERT_EQ(ask("QV.ssh.key.add", {{"new", {{"key", pub}, {"comment", "panel"}}}}), (json{{"success", true}}));
    const std::string keys = home + "/.ssh/authorized_keys";
    const std::string own = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
    std::ofstream(keys, std::ios::app) << "#!QV caf\xe9\n" << own << " J\xfcrgen\n";
    json listed = ask("QV.ssh.key.list", json::object());
    ASSERT_EQ(listed["success"], true) << listed.dump(-1, ' ', false, json::error_handler_t::replace);
    ASSERT_EQ(listed["data"].size(), 2u) << listed.dump();
    EXPECT_EQ(listed["data"][1]["key"], own + " J\xef\xbf\xbdrgen");
    EXPECT_EQ(listed["data"][1]["comment"], "caf\xef\xbf\xbd");
    EXPECT_EQ(ask("QV.ssh.key.del", {{"ident", listed["data"][1]["identifier"]}}), (json{{"success", true}}));
    EXPECT_EQ(readFile(keys), "#!QV panel\n" + pub + "\n");
}

// Lines of the user's own that sshd refuses and the entry's JSON form
// cannot hold (a list option also written as a bare flag, either way
// round) leave the rest of the list whole, and stay in the file through a
// change of another entry.
TEST_F(SshKeyAgent, AUsersLineWithAListOptionAsAFlagLeavesTheListWhole)
{
    ASSERT_EQ(ask("QV.ssh.key.add", {{"new", {{"key", pub}, {"comment", "panel"}}}}), (json{{"success", true}}));
    const std::string keys = home + "/.ssh/authorized_keys";
    const std::string own = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
    const std::string odd = "environment,environment=\"A=x\" " + own + "\nfrom=\"127.0.0.1\",from " + own + "\n";
    std::ofstream(keys, std::ios::app) << odd;
    json listed = ask("QV.ssh.key.list", json::object());
    ASSERT_EQ(listed["success"], true) << listed.dump();
    ASSERT_EQ(listed["data"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["data"][0]["key"], pub);
    ASSERT_EQ(ask("QV.ssh.key.edit", {{"ident", listed["data"][0]["identifier"]}, {"new", {{"key", pub}}}}),
        (json{{"success", true}}));
    EXPECT_EQ(readFile(keys), pub + "\n" + odd);
}

// sshd decides which "from" patterns it reads: one it cannot read keeps the
// key out whatever the others say. For each pattern, beside the loopback's
// address, the agent writes the entry exactly when sshd, given the same
// line by the user, lets the loopback in. A marker comment is a line sshd
// skips whole, so one ending in a backslash is written and changes nothing.
TEST_F(SshKeyAgent, FromPatternsAreWrittenExactlyWhereSshdReadsThem)
{
    svc.startSshd(user->name);
    const std::string keys = home + "/.ssh/authorized_keys";
    ASSERT_EQ(ask("QV.ssh.key.add", {{"new", {{"key", pub}, {"comment", "ends in \\"}}}}), (json{{"success", true}}));
    EXPECT_EQ(readFile(keys), "#!QV ends in \\\n" + pub + "\n");
    auto first = ssh();
    EXPECT_EQ(first.status, 0) << first.out << svc.sshdLog();
    json listed = ask("QV.ssh.key.list", json::object());
    ASSERT_EQ(listed["data"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["data"][0]["comment"], "ends in \\");
    ASSERT_EQ(ask("QV.ssh.key.del", {{"ident", listed["data"][0]["identifier"]}}), (json{{"success", true}}));

    struct Case {
        const char* pattern;
        bool read;
    } cases[] = {
        {"10.0.0.0/8", true},
        {"!10.0.0.0/8", true},
        {"*.example.org", true},
        {"", false},
        {"!", false},
        {"10.0.0.1/8", false},
        {"!10.0.0.1/8", false},
        {"10.0.0.0/33", false},
        {"10.0.0.0/128", false},
        // Past 128 the mask makes no network: a name pattern, never matched.
        {"10.0.0.1/129", true},
        {"10.0.0.1/008", false},
        {"10.0.0.1/8x", true},
        {"10.0.0.1/", true},
        {"host.example/8", true},
        // The C library's forms of an address count: "1" is 0.0.0.1, "010"
        // octal, "0x0a" hexadecimal; "08" is no number and no address.
        {"1/8", false},
        {"010.0.0.1/8", false},
        {"0x0a.0.0.1/8", false},
        {"08.0.0.1/8", true},
        {"fd00::/64", true},
        {"fd00::1/64", false},
        {"::ffff:10.0.0.1/96", false},
        {"::ffff:10.0.0.0/104", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("pattern \"") + c.pattern + "\"");
        EXPECT_EQ(AuthorizedKeysLine::fromPatternProblem(c.pattern).empty(), c.read);
        const json added = ask("QV.ssh.key.add", {{"new", {{"key", pub}, {"options", {{"from", {c.pattern, "127.0.0.1"}}}}}}});
        if (c.read) {
            EXPECT_EQ(added, (json{{"success", true}}));
            EXPECT_EQ(readFile(keys), "from=\"" + std::string(c.pattern) + ",127.0.0.1\" " + pub + "\n");
        } else {
            EXPECT_EQ(added, (json{{"success", false}, {"detail", "Invalid key entry"}, {"httpStatus", 400}}));
            EXPECT_EQ(readFile(keys), "");
        }
        // The same line as the user would write it.
        std::ofstream(keys, std::ios::trunc) << "from=\"" << c.pattern << ",127.0.0.1\" " << pub << "\n";
        auto in = ssh();
        EXPECT_EQ(in.status == 0, c.read) << in.out << svc.sshdLog().substr(0, 2000);
        std::ofstream(keys, std::ios::trunc);
    }
}

// `.ssh` is made with the rights of whoever owns the home: by the user in
// a home of his, by root (and given to the user) only in a home of root's
// that nobody else may change, and not at all in anyone else's.
TEST_F(SshKeyAgent, TheKeyDirectoryIsMadeWithTheRightsOfTheHomesOwner)
{
    TestUser other("qvso", "", "/bin/sh");
    struct Case {
        const char* what;
        uid_t owner;
        gid_t group;
        mode_t mode;
        bool made;
    } cases[] = {
        {"the user's home", user->uid, user->gid, 0755, true},
        {"the user's home he may not write", user->uid, user->gid, 0555, false},
        {"root's home", 0, 0, 0755, true},
        {"root's home the user's group may write", 0, user->gid, 0775, false},
        {"another user's home", other.uid, other.gid, 0755, false},
    };
    const std::string ssh = home + "/.ssh";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(ssh);
        ASSERT_EQ(::chown(home.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(home.c_str(), c.mode), 0);
        json added = ask("QV.ssh.key.add", {{"new", {{"key", pub}}}});
        if (!c.made) {
            EXPECT_EQ(added["success"], false) << added.dump();
            EXPECT_FALSE(std::filesystem::exists(ssh));
            continue;
        }
        EXPECT_EQ(added, (json{{"success", true}}));
        struct stat st = statOf(ssh);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, user->uid);
        EXPECT_EQ(st.st_gid, user->gid);
        EXPECT_EQ(readFile(ssh + "/authorized_keys"), pub + "\n");
    }
    ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
}

// The agent's workers change one file at the same time: no change is lost
// to another's rewrite.
TEST_F(SshKeyAgent, ChangesAtTheSameTimeLoseNoneOfOneAnother)
{
    const size_t n = 9;
    auto all = [&](const std::string& cmd, const std::function<json(size_t)>& data) {
        const uint32_t first = lastTask + 1;
        for (size_t i = 0; i < n; ++i) {
            json d = data(i);
            d["account"] = "web1";
            d["path"] = home;
            d["user"] = user->name;
            ASSERT_TRUE(panel->send(cmd, d, ++lastTask));
        }
        for (uint32_t t = first; t <= lastTask; ++t) {
            Packet answer;
            ASSERT_TRUE(panel->waitForAnswer(cmd + ".status", t, &answer, 60)) << readFile(tmp / "quintovale.log");
            EXPECT_EQ(answer.data, (json{{"success", true}})) << t;
        }
    };
    all("QV.ssh.key.add", [&](size_t i) { return json{{"new", {{"key", pub}, {"comment", "k" + std::to_string(i)}}}}; });
    json listed = ask("QV.ssh.key.list", json::object());
    ASSERT_EQ(listed["data"].size(), n) << listed.dump();
    std::vector<std::string> idents;
    for (const auto& e : listed["data"])
        idents.push_back(e["identifier"]);
    all("QV.ssh.key.del", [&](size_t i) { return json{{"ident", idents[i]}}; });
    EXPECT_EQ(ask("QV.ssh.key.list", json::object())["data"], json::array());
    EXPECT_EQ(readFile(home + "/.ssh/authorized_keys"), "");
}

// A user who holds his own key file's lock delays the changes of that file
// only: another web space's key is added while the first change waits.
TEST_F(SshKeyAgent, AHeldLockDelaysOnlyItsOwnFile)
{
    const std::string otherHome = svc.path("/home/qvsl" + std::to_string(::getpid() % 100000));
    TestUser other("qvsl", otherHome, "/bin/sh");
    ::mkdir(otherHome.c_str(), 0755);
    ASSERT_EQ(::chown(otherHome.c_str(), other.uid, other.gid), 0);
    ASSERT_EQ(ask("QV.ssh.key.add", {{"new", {{"key", pub}}}}), (json{{"success", true}}));
    const std::string ident = ask("QV.ssh.key.list", json::object())["data"][0]["identifier"];
    int holder = ::open((home + "/.ssh/authorized_keys").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    const uint32_t held = ++lastTask, free = ++lastTask;
    ASSERT_TRUE(panel->send("QV.ssh.key.del", {{"account", "web1"}, {"path", home}, {"user", user->name}, {"ident", ident}},
        held));
    ASSERT_TRUE(panel->send("QV.ssh.key.add", {{"account", "web2"}, {"path", otherHome}, {"user", other.name},
        {"new", {{"key", pub}}}}, free));
    Packet answer;
    ASSERT_TRUE(panel->waitForAnswer("QV.ssh.key.add.status", free, &answer, 60));
    EXPECT_EQ(answer.data, (json{{"success", true}}));
    bool heldAnswered = false;
    for (const auto& p : panel->packets())
        heldAnswered = heldAnswered || (p.cmd == "QV.ssh.key.del.status" && p.taskId == held);
    EXPECT_FALSE(heldAnswered) << "the other file waited for the held one";
    ASSERT_TRUE(panel->waitForAnswer("QV.ssh.key.del.status", held, &answer, 60));
    EXPECT_EQ(answer.data["httpStatus"], 500);
    ::close(holder);
    EXPECT_EQ(readFile(otherHome + "/.ssh/authorized_keys"), pub + "\n");
}

} // namespace sshkeyagent_test
