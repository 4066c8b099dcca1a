// The logins of a web space as the system's Lua scripts make them, run by
// qvlua as the agent's workers run them: a real Linux user with its group,
// home under a private root, shell and password; the virtual FTP accounts
// in the FTP server's user file; and every hostile name refused before it
// reaches a command.

#include "RealService.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <crypt.h>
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
    // Reading this file needs root; if it can't be opened the loop never runs and the answer is
    // false.
    std::ifstream shadow("/etc/shadow");
    std::string line;
    while (std::getline(shadow, line)) {
        // The colon is part of the match so that a longer name with the same beginning doesn't
        // count: looking for qvsa12 skips the line of qvsa123.
        if (line.rfind(user + ":", 0) != 0)
            continue;
        // The hash is the second field. For user "ab" and the line "ab:HASH:1" it starts at 3, the
        // next colon is at 7, and 7 - 2 - 1 gives its 4 characters.
        const std::string hash = line.substr(user.size() + 1, line.find(':', user.size() + 1) - user.size() - 1);
        // The stored hash serves as the setting: crypt takes method and salt from its front, so
        // the same password yields the same string. A null result counts as no match.
        const char* again = ::crypt(password.c_str(), hash.c_str());
        return again && hash == again;
    }
    return false;
}

// The files go below a private root, but users and groups land in the system's real account
// database, so the tests need root rights and have to remove the accounts again.
class AccountScripts : public ::testing::Test {
protected:
    // The users made in the tests don't own this directory; without search permission for others
    // they couldn't reach their homes below it.
    void SetUp() override { ::chmod(root.path().c_str(), 0755); }

    void TearDown() override
    {
        // The user goes before the group, because groupdel refuses a group that is still some
        // user's primary one. Both loops stop once the name is gone, so an account the test
        // already deleted costs nothing, and a removal that keeps failing ends after 100 tries.
        for (const auto& name : made) {
            for (int i = 0; i < 100 && ::getpwnam(name.c_str()); ++i)
                run({"/usr/sbin/userdel", name});
            for (int i = 0; i < 100 && ::getgrnam(name.c_str()); ++i)
                run({"/usr/sbin/groupdel", name});
        }
    }

    std::string name(const std::string& stem)
    {
        // The process id keeps parallel runs apart, and the modulo keeps the name short: stem qvsa
        // in process 1234567 gives qvsa34567.
        std::string n = stem + std::to_string(::getpid() % 100000);
        // Noted before the account exists, so TearDown also cleans up after a test that stops
        // halfway.
        made.push_back(n);
        return n;
    }

    // Runs `body` after the main script with the root set; the lines it
    // printed with "RESULT ".
    std::string lua(const std::string& body)
    {
        const std::string script = root / "test.lua";
        // The temporary stream closes at the end of this statement, so the script is complete
        // before qvlua reads it. The answer function counts with t.n to keep nil values, and turns
        // line breaks into blanks so that one call prints one line: answer(false, nil) gives
        // "RESULT false nil".
        std::ofstream(script) << "QV.quintovale.root = " << luaText(root.path()) << "\n"
                              << "dofile(QV.quintovale.lua_path .. '/quintovale.lua')\n"
                              << "local function answer(...) local t = table.pack(...) local o = {} "
                                 "for i = 1, t.n do o[#o + 1] = tostring(t[i]):gsub('\\n', ' ') end "
                                 "print('RESULT ' .. table.concat(o, ' ')) end\n"
                              << body << "\n";
        // The emptied environment keeps the caller's variables from influencing the scripts; only
        // the path and the Lua source directory are passed.
        auto r = run({"/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "QV_LUA_PATH=" QV_LUA_SOURCE_DIR,
            QVLUA_BIN, script});
        std::string out;
        std::istringstream lines(r.out);
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind("RESULT ", 0) == 0)
                out += line.substr(7) + "\n";
        // A script that died before answering returns its whole output, which matches neither
        // "true" nor "false " and so shows up in the failed expectation.
        return out.empty() ? "no result: " + r.out : out;
    }

    TempDir root{"qvaccounts"};
    std::vector<std::string> made;
};

TEST_F(AccountScripts, SystemUserIsMadeChangedAndRemoved)
{
    const std::string user = name("qvsa");
    const std::string home = root.path() + "/var/www/" + user;
    // The password holds blanks and a colon, the separator in the account files, so splitting it
    // on the way would store a different one.
    EXPECT_EQ(lua("answer(QV.web.addAccount(" + luaText(user) + ", 10240, 'sh', 'First pass: 1', nil))"),
              "true " + home + "\n");
    // The result points to storage that a later getpwnam may overwrite, so it is used up here and
    // looked up anew after the next change.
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
    // The repeat applied the new shell, while the nil password left the old one in place.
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

// No hostile name reaches useradd, and a user that is no web space of this
// host is neither taken over nor removed.
TEST_F(AccountScripts, HostileNamesAndForeignUsersAreRefused)
{
    // Not taken from name(), since none of these accounts may ever come into being.
    const std::string stem = "qvh" + std::to_string(::getpid() % 100000);
    // Besides path parts and separators: a leading hyphen that a command would read as an option,
    // 33 characters where Linux allows 32, and names of system accounts.
    const std::vector<std::string> names = {"", "..", stem + "..x", stem + "/x", "../" + stem, stem + "\nroot",
        "-o" + stem, std::string(33, 'a'), "root", "wheel", "www-data", "Upper" + stem, stem + " x", stem + ":0"};
    for (const auto& n : names) {
        SCOPED_TRACE(n);
        const std::string out = lua("answer(QV.web.addAccount(" + luaText(n) + ", nil, 'sh', 'pw', nil))");
        EXPECT_EQ(out.rfind("false ", 0), 0u) << out;
        EXPECT_EQ(lua("answer(QV.web.deleteAccount(" + luaText(n) + ", {}))").rfind("false ", 0), 0u);
    }
    // Checked before anything valid is created: a single accepted name would have made this
    // directory.
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/var/www"));
    for (const auto& n : names) {
        // The system names may exist on the host anyway, so finding them proves nothing.
        if (!n.empty() && n != "root" && n != "wheel" && n != "www-data") {
            EXPECT_EQ(::getpwnam(n.c_str()), nullptr) << n;
        }
    }

    // A user of the host with its own home.
    const std::string foreign = name("qvf");
    // The home lies outside the private root's var/www, which marks this user as foreign. Without
    // the assertion, the refusals below might only concern a user that doesn't exist.
    ASSERT_EQ(run({"/usr/sbin/useradd", "-M", "-U", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", foreign}).status,
              0);
    EXPECT_EQ(lua("answer(QV.web.addAccount(" + luaText(foreign) + ", nil, 'sh', 'pw', nil))").rfind("false ", 0), 0u);
    EXPECT_EQ(lua("answer(QV.web.deleteAccount(" + luaText(foreign) + ", {}))").rfind("false ", 0), 0u);
    EXPECT_EQ(lua("answer(QV.web.updateAccount(" + luaText(foreign) + ", { shell = 'sh' }))").rfind("false ", 0), 0u);
    ASSERT_NE(::getpwnam(foreign.c_str()), nullptr);
    // An accepted 'sh' would have changed this to /bin/bash.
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
    // The extra text is pasted in as Lua source and must bring its own leading comma; the other
    // values are quoted by luaText.
    auto req = [&](const std::string& login, const std::string& path, const std::string& extra) {
        return "{ cmd = 'create', name = " + luaText(login) + ", user = " + luaText(user) + ", group = " +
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
    // With uid and gid 1001 this looks for ":1001:1001::" followed by the home; the closing colon
    // makes sure the path ends there.
    EXPECT_NE(text.find(":" + std::to_string(pw->pw_uid) + ":" + std::to_string(pw->pw_gid) + "::" + home +
                        "/htdocs/upload:"),
              std::string::npos)
        << text;
    EXPECT_TRUE(std::filesystem::is_directory(home + "/htdocs/upload"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits. The file holds password hashes, so only its owner may
    // read it.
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
    // A colon or line break that got through would add a field or a whole record to the user file.
    // The doubled backslash in the password reaches Lua as an escape and becomes a real line break
    // there.
    for (const auto& r : refused) {
        SCOPED_TRACE(r);
        EXPECT_EQ(lua("answer(QV.ftp.add(" + r + "))").rfind("false ", 0), 0u);
    }
    EXPECT_EQ(readFile(file), text);

    EXPECT_EQ(lua("answer(QV.ftp.update(" + req(login, home + "/logs", ", password = 'New pass'") + "))"), "true\n");
    text = readFile(file);
    // The login is unchanged, so its record still starts the file and the same prefix length
    // applies.
    const std::string newHash = text.substr(prefix.size(), text.find(':', prefix.size()) - prefix.size());
    EXPECT_EQ(std::string(::crypt("New pass", newHash.c_str())), newHash);
    EXPECT_NE(text.find("::" + home + "/logs:"), std::string::npos) << text;

    EXPECT_EQ(lua("answer(QV.ftp.del({ cmd = 'delete', name = " + luaText(login) + " }))"), "true\n");
    EXPECT_EQ(readFile(file), "");
    EXPECT_EQ(lua("answer(QV.web.deleteAccount(" + luaText(user) + ", {}))"), "true\n");
}

} // namespace

} // namespace accountscripts_test
