// The logins of a web space as the system's Lua scripts make them, run by
// qvlua as the agent's workers run them: a real Linux user with its group,
// home under a private root, shell and password; the virtual FTP accounts
// in the FTP server's user file; and every hostile name refused before it
// reaches a command.

#include "RealService.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <crypt.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>
#include <unistd.h>

namespace accountscripts_test {

namespace {

using namespace testsupport;

// Whether the user's stored password hash is that of the password.
bool passwordIs(const std::string& user, const std::string& password)
{
    std::ifstream shadow("/etc/shadow");
    std::string line;
    while (std::getline(shadow, line)) {
        if (line.rfind(user + ":", 0) != 0)
            continue;
        const std::string hash = line.substr(user.size() + 1, line.find(':', user.size() + 1) - user.size() - 1);
        const char* again = ::crypt(password.c_str(), hash.c_str());
        return again && hash == again;
    }
    return false;
}

class AccountScripts : public ::testing::Test {
protected:
    void SetUp() override { ::chmod(root.path().c_str(), 0755); }

    void TearDown() override
    {
        for (const auto& name : made) {
            for (int i = 0; i < 100 && ::getpwnam(name.c_str()); ++i)
                run({"/usr/sbin/userdel", name});
            for (int i = 0; i < 100 && ::getgrnam(name.c_str()); ++i)
                run({"/usr/sbin/groupdel", name});
        }
    }

    std::string name(const std::string& stem)
    {
        std::string n = stem + std::to_string(::getpid() % 100000);
        made.push_back(n);
        return n;
    }

    // Runs `body` after the main script with the root set; the lines it
    // printed with "RESULT ".
    std::string lua(const std::string& body)
    {
        const std::string script = root / "test.lua";
        std::ofstream(script) << "QV.quintovale.root = " << luaText(root.path()) << "\n"
                              << "dofile(QV.quintovale.lua_path .. '/quintovale.lua')\n"
                              << "local function answer(...) local t = table.pack(...) local o = {} "
                                 "for i = 1, t.n do o[#o + 1] = tostring(t[i]):gsub('\\n', ' ') end "
                                 "print('RESULT ' .. table.concat(o, ' ')) end\n"
                              << body << "\n";
        auto r = run({"/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "QV_LUA_PATH=" QV_LUA_SOURCE_DIR,
            QVLUA_BIN, script});
        std::string out;
        std::istringstream lines(r.out);
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind("RESULT ", 0) == 0)
                out += line.substr(7) + "\n";
        return out.empty() ? "no result: " + r.out : out;
    }

    TempDir root{"qvaccounts"};
    std::vector<std::string> made;
};

TEST_F(AccountScripts, SystemUserIsMadeChangedAndRemoved)
{
    const std::string user = name("qvsa");
    const std::string home = root.path() + "/var/www/" + user;
    // The limit is set, or the answer says why the file system keeps none.
    const std::string added = lua("answer(QV.web.addAccount(" + luaText(user) + ", 10240, 'sh', 'First pass: 1', nil))");
    EXPECT_TRUE(added == "true " + home + " false\n" ||
                added.rfind("true " + home + " the size limit is not enforced on this server: ", 0) == 0)
        << added;
    passwd* pw = ::getpwnam(user.c_str());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(std::string(pw->pw_dir), home);
    EXPECT_EQ(std::string(pw->pw_shell), "/bin/bash");
    ASSERT_NE(::getgrnam(user.c_str()), nullptr);
    EXPECT_EQ(pw->pw_gid, ::getgrnam(user.c_str())->gr_gid);
    struct stat st {};
    ASSERT_EQ(::stat((home + "/htdocs").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    EXPECT_TRUE(passwordIs(user, "First pass: 1"));

    // A repeated creation (its answer was lost) finds its own user.
    EXPECT_EQ(lua("answer(QV.web.addAccount(" + luaText(user) + ", nil, 'nologin', nil, nil))"), "true " + home + "\n");
    EXPECT_EQ(std::string(::getpwnam(user.c_str())->pw_shell), "/usr/sbin/nologin");
    EXPECT_TRUE(passwordIs(user, "First pass: 1"));

    EXPECT_EQ(lua("answer(QV.web.updateAccount(" + luaText(user) + ", { name = " + luaText(user) +
                  ", shell = 'sh', password = 'Second pass' }))"),
              "true\n");
    EXPECT_EQ(std::string(::getpwnam(user.c_str())->pw_shell), "/bin/bash");
    EXPECT_TRUE(passwordIs(user, "Second pass"));

    EXPECT_EQ(lua("answer(QV.web.deleteAccount(" + luaText(user) + ", { name = " + luaText(user) + " }))"), "true\n");
    EXPECT_EQ(::getpwnam(user.c_str()), nullptr);
    EXPECT_EQ(::getgrnam(user.c_str()), nullptr);
    EXPECT_FALSE(std::filesystem::exists(home));
    // Gone already: done.
    EXPECT_EQ(lua("answer(QV.web.deleteAccount(" + luaText(user) + ", {}))"), "true\n");
}

// The web server's password files of a web space's protected folders go
// with the web space: a later one of the same name must not let the old
// logins in.
TEST_F(AccountScripts, RemovalTakesThePasswordFilesAndTheCrontabAlong)
{
    const std::string user = name("qvsp");
    const std::string dir = root.path() + "/etc/apache2/quintovale/passwd/" + user;
    const std::string other = root.path() + "/etc/apache2/quintovale/passwd/" + name("qvso");
    ASSERT_EQ(lua("answer(QV.web.addAccount(" + luaText(user) + ", nil, 'nologin', nil, nil))").rfind("true ", 0), 0u);
    const std::string hash = "'$2y$05$abcdefghijklmnopqrstuuVUrPmXVp3TOTGsBJxvYMnEqtxXeZSBy'";
    EXPECT_EQ(lua("answer(QV.web.updatePasswd({ account = 7, name = " + luaText(user) + ", users = { bob = " + hash +
                  " } }))"),
              "true\n");
    EXPECT_EQ(lua("answer(QV.web.updatePasswd({ account = " + luaText(user) + ", path = '/htdocs/private', users = { bob = " +
                  hash + " } }))"),
              "true\n");
    std::filesystem::create_directories(other);
    std::ofstream(other + "/users") << "ann:x\n";
    ASSERT_TRUE(std::filesystem::exists(dir + "/users"));
    ASSERT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 2);

    // Its crontab, beside another web space's.
    const std::string tab = root.path() + "/var/spool/cron/crontabs/" + user;
    const std::string otherTab = root.path() + "/var/spool/cron/crontabs/" + name("qvso");
    ASSERT_EQ(lua("answer(QV.cron.update(" + luaText(user) + ", nil, { { cmd = 'true', id = 1 } }, false))"),
              "true\n");
    ASSERT_TRUE(std::filesystem::exists(tab));
    std::ofstream(otherTab) << "* * * * * true\n";

    EXPECT_EQ(lua("answer(QV.web.deleteAccount(" + luaText(user) + ", {}))"), "true\n");
    EXPECT_FALSE(std::filesystem::exists(dir));
    // A later user of the same name would run the jobs left in the spool.
    EXPECT_FALSE(std::filesystem::exists(tab));
    // Another web space's logins and jobs stay.
    EXPECT_TRUE(std::filesystem::exists(other + "/users"));
    EXPECT_TRUE(std::filesystem::exists(otherTab));
}

// Owner, group and mode of a path, not following a link: "user:group 0750".
std::string ownership(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return "missing";
    passwd* pw = ::getpwuid(st.st_uid);
    group* gr = ::getgrgid(st.st_gid);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    return std::string(pw ? pw->pw_name : "?") + ":" + (gr ? gr->gr_name : "?") + " " + mode;
}

// The home and everything in it are the user's and its group's alone (the
// web server serves the web space's hosts as that user). A home left open
// by an earlier version (everything 0755) is closed again by the next
// repeated add and by an update.
TEST_F(AccountScripts, AWebSpaceIsClosedToOtherUsersAndClosedAgainWhenTouched)
{
    const std::string user = name("qvcl");
    const std::string home = root.path() + "/var/www/" + user;
    ASSERT_EQ(lua("answer(QV.web.addAccount(" + luaText(user) + ", nil, nil, nil, nil))"), "true " + home + "\n");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"", user + ":" + user + " 0750"},
        {"/htdocs", user + ":" + user + " 0750"},
        {"/logs", user + ":" + user + " 0750"},
        {"/tmp", user + ":" + user + " 0700"},
        {"/tmp/sessions", user + ":" + user + " 0700"},
    };
    auto check = [&](const char* when) {
        for (const auto& [rel, want] : expected)
            EXPECT_EQ(ownership(home + rel), want) << when << ": " << rel;
    };
    check("made");

    // Open to all, and to the web server's group as an earlier version
    // left it.
    auto open = [&] {
        for (const auto& [rel, want] : expected) {
            ASSERT_EQ(::chmod((home + rel).c_str(), 0755), 0);
            ASSERT_EQ(::chown((home + rel).c_str(), ::getpwnam(user.c_str())->pw_uid, ::getgrnam("www-data")->gr_gid),
                0);
        }
    };
    open();
    EXPECT_EQ(lua("answer(QV.web.addAccount(" + luaText(user) + ", nil, nil, nil, nil))"), "true " + home + "\n");
    check("added again");
    open();
    EXPECT_EQ(lua("answer(QV.web.updateAccount(" + luaText(user) + ", { name = " + luaText(user) + " }))"), "true\n");
    check("updated");
}

// The user owns its home and may swap any directory in it for a link
// before the panel repeats a command: root then neither gives away nor
// opens what the link names, and the command fails instead of reporting a
// web space it did not make.
TEST_F(AccountScripts, ALinkPlantedInTheHomeLeadsRootNowhere)
{
    const std::string user = name("qvln");
    const std::string home = root.path() + "/var/www/" + user;
    ASSERT_EQ(lua("answer(QV.web.addAccount(" + luaText(user) + ", nil, nil, nil, nil))"), "true " + home + "\n");
    const std::string outside = root.path() + "/outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    std::ofstream(outside + "/secret") << "root's";
    ASSERT_EQ(::chmod((outside + "/secret").c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string entry;
        std::string target;
    } cases[] = {
        {"the document root for a directory outside", "htdocs", outside},
        {"the logs for a root file", "logs", outside + "/secret"},
        {"tmp, so that sessions lie outside", "tmp", outside},
        {"the sessions for a directory outside", "tmp/sessions", outside},
        {"the document root for the home's parent", "htdocs", ".."},
    };
    const uid_t uid = ::getpwnam(user.c_str())->pw_uid;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string entry = home + "/" + c.entry, moved = entry + ".kept";
        ASSERT_EQ(::rename(entry.c_str(), moved.c_str()), 0);
        ASSERT_EQ(::symlink(c.target.c_str(), entry.c_str()), 0);
        ASSERT_EQ(::lchown(entry.c_str(), uid, static_cast<gid_t>(-1)), 0);
        for (const std::string& call : {"QV.web.addAccount(" + luaText(user) + ", nil, nil, nil, nil)",
                 "QV.web.updateAccount(" + luaText(user) + ", { name = " + luaText(user) + " })"}) {
            const std::string answer = lua("answer(" + call + ")");
            EXPECT_EQ(answer.rfind("false ", 0), 0u) << call << ": " << answer;
        }
        EXPECT_EQ(ownership(outside), "root:root 0700");
        EXPECT_EQ(ownership(outside + "/secret"), "root:root 0600");
        EXPECT_EQ(ownership(root.path() + "/var/www"), "root:root 0755");
        EXPECT_EQ(readFile(outside + "/secret"), "root's");
        ASSERT_EQ(::unlink(entry.c_str()), 0);
        ASSERT_EQ(::rename(moved.c_str(), entry.c_str()), 0);
    }
    // With its directories back the web space is made again.
    EXPECT_EQ(lua("answer(QV.web.addAccount(" + luaText(user) + ", nil, nil, nil, nil))"), "true " + home + "\n");
}

// No hostile name reaches useradd, and a user that is no web space of this
// host is neither taken over nor removed.
TEST_F(AccountScripts, HostileNamesAndForeignUsersAreRefused)
{
    const std::string stem = "qvh" + std::to_string(::getpid() % 100000);
    const std::vector<std::string> names = {"", "..", stem + "..x", stem + "/x", "../" + stem, stem + "\nroot",
        "-o" + stem, std::string(33, 'a'), "root", "wheel", "www-data", "Upper" + stem, stem + " x", stem + ":0"};
    for (const auto& n : names) {
        SCOPED_TRACE(n);
        const std::string out = lua("answer(QV.web.addAccount(" + luaText(n) + ", nil, 'sh', 'pw', nil))");
        EXPECT_EQ(out.rfind("false ", 0), 0u) << out;
        EXPECT_EQ(lua("answer(QV.web.deleteAccount(" + luaText(n) + ", {}))").rfind("false ", 0), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/var/www"));
    for (const auto& n : names) {
        if (!n.empty() && n != "root" && n != "wheel" && n != "www-data") {
            EXPECT_EQ(::getpwnam(n.c_str()), nullptr) << n;
        }
    }

    // A user of the host with its own home.
    const std::string foreign = name("qvf");
    ASSERT_EQ(run({"/usr/sbin/useradd", "-M", "-U", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", foreign}).status,
              0);
    EXPECT_EQ(lua("answer(QV.web.addAccount(" + luaText(foreign) + ", nil, 'sh', 'pw', nil))").rfind("false ", 0), 0u);
    EXPECT_EQ(lua("answer(QV.web.deleteAccount(" + luaText(foreign) + ", {}))").rfind("false ", 0), 0u);
    EXPECT_EQ(lua("answer(QV.web.updateAccount(" + luaText(foreign) + ", { shell = 'sh' }))").rfind("false ", 0), 0u);
    ASSERT_NE(::getpwnam(foreign.c_str()), nullptr);
    EXPECT_EQ(std::string(::getpwnam(foreign.c_str())->pw_shell), "/usr/sbin/nologin");
}

// Virtual FTP accounts live in the FTP server's user file with the web
// space's user and group and a home inside the web space.
TEST_F(AccountScripts, VirtualFtpAccountsStayInsideTheirWebSpace)
{
    const std::string user = name("qvfa");
    const std::string home = root.path() + "/var/www/" + user;
    ASSERT_EQ(lua("answer(QV.web.addAccount(" + luaText(user) + ", nil, nil, nil, nil))"), "true " + home + "\n");
    const std::string file = root.path() + "/etc/quintovale/ftpd.passwd";
    auto req = [&](const std::string& login, const std::string& path, const std::string& extra,
                   const std::string& cmd = "create") {
        return "{ cmd = '" + cmd + "', name = " + luaText(login) + ", user = " + luaText(user) + ", group = " +
               luaText(user) + ", path = " + luaText(path) + extra + " }";
    };
    const std::string login = user + "up";
    EXPECT_EQ(lua("answer(QV.ftp.add(" + req(login, home + "/htdocs/upload", ", password = 'Ftp pass'") + "))"),
              "true\n");
    std::string text = readFile(file);
    passwd* pw = ::getpwnam(user.c_str());
    ASSERT_NE(pw, nullptr);
    const std::string prefix = login + ":";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    const std::string hash = text.substr(prefix.size(), text.find(':', prefix.size()) - prefix.size());
    EXPECT_EQ(std::string(::crypt("Ftp pass", hash.c_str())), hash);
    EXPECT_NE(text.find(":" + std::to_string(pw->pw_uid) + ":" + std::to_string(pw->pw_gid) + "::" + home +
                        "/htdocs/upload:"),
              std::string::npos)
        << text;
    EXPECT_TRUE(std::filesystem::is_directory(home + "/htdocs/upload"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Homes outside the web space, hostile logins and users that are no web
    // space change nothing.
    const std::vector<std::string> refused = {
        req(login + "b", home + "/../other", ", password = 'x'"),
        req(login + "c", "/etc", ", password = 'x'"),
        req(login + "\nroot", home, ", password = 'x'"),
        req("root", home, ", password = 'x'"),
        req(login + "d", home + "/a:b", ", password = 'x'"),
        req(login + "e", home, ", password = 'line\\nbreak'"),
        "{ name = " + luaText(login + "f") + ", user = 'root', group = 'root', path = '/root', password = 'x' }",
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r);
        EXPECT_EQ(lua("answer(QV.ftp.add(" + r + "))").rfind("false ", 0), 0u);
    }
    EXPECT_EQ(readFile(file), text);

    // A creation's document is not read as a change.
    EXPECT_EQ(lua("answer(QV.ftp.update(" + req(login, home + "/logs", ", password = 'New pass'") + "))"),
              "false not a request to update: cmd create\n");
    EXPECT_EQ(lua("answer(QV.ftp.update(" + req(login, home + "/logs", ", password = 'New pass'", "update") + "))"),
              "true\n");
    text = readFile(file);
    const std::string newHash = text.substr(prefix.size(), text.find(':', prefix.size()) - prefix.size());
    EXPECT_EQ(std::string(::crypt("New pass", newHash.c_str())), newHash);
    EXPECT_NE(text.find("::" + home + "/logs:"), std::string::npos) << text;

    EXPECT_EQ(lua("answer(QV.ftp.del({ cmd = 'delete', name = " + luaText(login) + " }))"), "true\n");
    EXPECT_EQ(readFile(file), "");
    EXPECT_EQ(lua("answer(QV.web.deleteAccount(" + luaText(user) + ", {}))"), "true\n");
}

} // namespace

} // namespace accountscripts_test
