// The agent's authorized_keys files as text: entries read from their lines
// and written back, the gate before a line is written, the locked rewrite
// through a hidden temporary file, and the entry-by-entry rewrite of a key
// file, on real files in a temporary directory.

#include "agent/handlers/AtomicFileChange.h"
#include "agent/handlers/AuthorizedKeysLine.h"
#include "agent/handlers/SshKeyHandler.h"

#include "libtessel/Util/StringUtil.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sshkeyfiles_test {

using nlohmann::json;

const std::string kEd = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

void write(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// Names in the directory other than "." and "..".
std::vector<std::string> names(const std::string& dir)
{
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            out.push_back(e->d_name);
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

std::string thrown(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<none>";
}

TEST(AuthorizedKeysLine, ReadAndWrittenBack)
{
    struct Case {
        const char* what;
        std::string line;
        std::string comment;
        json options; // null: none
        std::string key;
        std::string written; // the line form; empty: the line itself
    } cases[] = {
        {"plain key with its own comment", kEd + " me@laptop", "", nullptr, kEd + " me@laptop", ""},
        {"flags and a quoted command", "no-pty,command=\"/usr/bin/true\" ssh-rsa AAAA x", "",
         {{"command", "/usr/bin/true"}, {"no-pty", true}}, "ssh-rsa AAAA x", "command=\"/usr/bin/true\",no-pty ssh-rsa AAAA x"},
        {"two environments in order", "environment=\"A=1\",environment=\"B=2\" " + kEd, "",
         {{"environment", {"A=1", "B=2"}}}, kEd, ""},
        {"from patterns", "from=\"10.0.0.0/8,192.168.1.1\" " + kEd, "", {{"from", {"10.0.0.0/8", "192.168.1.1"}}}, kEd, ""},
        {"unquoted value", "command=true " + kEd, "", {{"command", "true"}}, kEd, "command=\"true\" " + kEd},
        {"comma and blank inside quotes", "command=\"a, b\",no-pty " + kEd, "", {{"command", "a, b"}, {"no-pty", true}}, kEd,
         ""},
        {"blank in single quotes ends the options", "command='a b' " + kEd, "", {{"command", "'a"}}, "b' " + kEd,
         "command=\"'a\" b' " + kEd},
        {"unknown word before a key", "foo AAAA", "", {{"foo", true}}, "AAAA", ""},
        {"marker text", kEd, "1234", nullptr, kEd, "#!QV 1234\n" + kEd},
        {"surrounding blanks", "  " + kEd + " \n", " c ", nullptr, kEd, "#!QV c\n" + kEd},
        {"empty option names write nothing", "no-pty,,restrict, " + kEd, "", {{"", true}, {"no-pty", true}, {"restrict", true}},
         kEd, "no-pty,restrict " + kEd},
        {"a quote inside a value comes back", R"(command="echo \"hi\"" )" + kEd, "", {{"command", "echo \"hi\""}}, kEd, ""},
        // sshd escapes nothing but a quote: other backslashes are themselves,
        // also before an escaped quote.
        {"backslashes before an escaped quote", R"(command="a\\\"b\c\\d" )" + kEd, "", {{"command", R"(a\\"b\c\\d)"}}, kEd,
         ""},
        {"a value ending in an escaped quote", R"(environment="A=x\\\"" )" + kEd, "", {{"environment", {R"(A=x\\")"}}}, kEd,
         ""},
        {"a tab ends the options", "no-pty\t" + kEd, "", {{"no-pty", true}}, kEd, "no-pty " + kEd},
        {"from patterns split at every comma", R"(from="a\",b" )" + kEd, "", {{"from", {"a\"", "b"}}}, kEd, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AuthorizedKeysLine e(c.line, c.comment);
        EXPECT_EQ(e.key(), c.key);
        EXPECT_EQ(e.options(), c.options.is_null() ? json() : c.options);
        const std::string line = c.written.empty() ? StringUtil::ctrim(c.line, " \n") : c.written;
        EXPECT_EQ(static_cast<std::string>(e), line);
        // What is written reads back as the same entry.
        auto lines = StringUtil::split<std::vector<std::string>>(line, "\n", false, false);
        AuthorizedKeysLine again(lines.back(), lines.size() > 1 ? lines[0].substr(5) : "");
        EXPECT_EQ(again.getHash(), e.getHash());
    }
}

// A line sshd reads other than it looks: a value whose last backslash
// takes the closing quote, patterns that go on as an option, and a quote in
// the first key's comment. sshd admits the second key, with the command the
// first key's comment began; the entry is read as just that.
TEST(AuthorizedKeysLine, ReadWhereSshdFindsTheKeyAndItsOptions)
{
    const std::string other = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEgiavNoxL4PHAQtY09c+u32UJZF4zv48xxD8091JC4k";
    const std::string line =
        R"(environment="A=x\\",from=",command=" )" + kEd + " laptop;id\" " + other + " smuggled";
    AuthorizedKeysLine e(line, "");
    EXPECT_EQ(e.key(), other + " smuggled");
    EXPECT_EQ(e.options(), (json{{"environment", {"A=x\\\",from="}}, {"command", " " + kEd + " laptop;id"}}));
    // Written again, it says the same to sshd and to the reader.
    EXPECT_NO_THROW(e.checkWritable());
    AuthorizedKeysLine again(static_cast<std::string>(e), "");
    EXPECT_EQ(again.key(), e.key());
    EXPECT_EQ(again.options(), e.options());
}

TEST(AuthorizedKeysLine, IdentifiersAndJson)
{
    AuthorizedKeysLine bare(kEd, "");
    EXPECT_EQ(bare.toJson(), json({{"key", kEd}, {"identifier", bare.getHash()}}));
    AuthorizedKeysLine marked(kEd, "office");
    EXPECT_NE(marked.getHash(), bare.getHash());
    EXPECT_EQ(marked.toJson()["comment"], "office");
    for (const auto& e : {bare, marked}) {
        const std::string id = e.getHash();
        ASSERT_EQ(id.size(), 6u);
        EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
    }
    // Option order and quoting do not change the identifier.
    EXPECT_EQ(AuthorizedKeysLine("no-pty,command=x " + kEd, "").getHash(),
        AuthorizedKeysLine("command=\"x\",no-pty " + kEd, "").getHash());
    // The panel's form: false flags write nothing, and no blank before the key.
    AuthorizedKeysLine fromPanel(json{{"key", kEd}, {"options", {{"no-pty", false}, {"restrict", false}}}});
    EXPECT_EQ(static_cast<std::string>(fromPanel), kEd);
}

TEST(AuthorizedKeysLine, RefusedLines)
{
    EXPECT_EQ(thrown([] { AuthorizedKeysLine("foo", ""); }), "options separator not found: foo");
    EXPECT_EQ(thrown([] { AuthorizedKeysLine("environment=A=1 " + kEd, ""); }), "options entry formated invalid");
    EXPECT_EQ(thrown([] { AuthorizedKeysLine(json{{"comment", "x"}}); }), "'key' not found in authorized_keys json");
    EXPECT_EQ(thrown([] { AuthorizedKeysLine(json::array()); }), "'key' not found in authorized_keys json");
    // A flag, then a value of a list option: the JSON library's type error.
    EXPECT_THROW(AuthorizedKeysLine("environment,environment=\"A=1\" " + kEd, ""), nlohmann::json::type_error);
}

// The gate before a line is written: only a real key, and nothing that
// leaves its line or its quotes.
TEST(AuthorizedKeysLine, OnlySafeEntriesAreWritable)
{
    struct Case {
        const char* what;
        json entry;
        bool writable;
    } cases[] = {
        {"a key", {{"key", kEd}}, true},
        {"a key with a comment of blanks", {{"key", kEd + " Jo's old laptop"}, {"comment", "ci"}}, true},
        {"options of every kind", {{"key", kEd}, {"options", {{"command", "uptime"}, {"from", {"10.0.0.0/8"}},
              {"environment", {"A=1"}}, {"no-pty", true}, {"pty", false}}}}, true},
        {"text before the key", {{"key", "command=\"sh\" " + kEd}}, false},
        {"second line in the key", {{"key", kEd + "\nssh-ed25519 AAAA"}}, false},
        {"CR in the key", {{"key", kEd + "\r"}}, false},
        {"NUL in the key", {{"key", kEd + std::string(1, '\0') + "x"}}, false},
        {"base64 that does not decode", {{"key", "ssh-ed25519 AAAA$$$$"}}, false},
        {"key data of another type", {{"key", "ssh-rsa" + kEd.substr(11)}}, false},
        {"a type only", {{"key", "ssh-ed25519"}}, false},
        {"newline in the marker", {{"key", kEd}, {"comment", "a\ncommand=\"x\" ssh-rsa"}}, false},
        {"newline in an environment", {{"key", kEd}, {"options", {{"environment", {"A=1\nB"}}}}}, false},
        {"final backslash eats the quote", {{"key", kEd}, {"options", {{"command", "x\\"}, {"environment", {"A=\",restrict"}}}}},
         false},
        // Whatever stands before it, a final backslash and the closing quote
        // read as a quote.
        {"two final backslashes eat the quote as well", {{"key", kEd}, {"options", {{"command", "x\\\\"}}}}, false},
        {"a final backslash in a from pattern", {{"key", kEd}, {"options", {{"from", {"10.0.0.1\\", "x"}}}}}, false},
        {"backslashes and quotes inside a value", {{"key", kEd}, {"options", {{"command", "a\\\"b\\c\\\\d\""}}}}, true},
        {"a quote in the key's own comment", {{"key", kEd + " Jo\"s laptop"}}, false},
        {"option name with a comma", {{"key", kEd}, {"options", {{"no-pty,command=\"sh\"", true}}}}, false},
        {"comma in a from pattern", {{"key", kEd}, {"options", {{"from", {"a,b"}}}}}, false},
        {"number as a value", {{"key", kEd}, {"options", {{"command", 1}}}}, false},
        {"options not an object", {{"key", kEd}, {"options", "no-pty"}}, false},
    };
    for (const auto& c : cases) {
        AuthorizedKeysLine e(c.entry);
        if (c.writable)
            EXPECT_NO_THROW(e.checkWritable()) << c.what;
        else
            EXPECT_THROW(e.checkWritable(), std::invalid_argument) << c.what;
    }
}

class AtomicChange : public ::testing::Test {
protected:
    testsupport::TempDir dir{"qvafc"};
    std::string target = dir.file("authorized_keys");
};

TEST_F(AtomicChange, CopiedAndSavedKeepsModeAndLeavesNothingBehind)
{
    write(target, "one\ntwo\nlast", 0644);
    {
        AtomicFileChange f(target);
        std::string line;
        std::vector<std::string> got;
        while (f.getline(line) > 0) {
            got.push_back(line);
            f.writeAll(line);
        }
        EXPECT_EQ(got, (std::vector<std::string>{"one\n", "two\n", "last"}));
        EXPECT_EQ(f.getline(line), 0);
        f.save();
        EXPECT_EQ(thrown([&] { f.getline(line); }), "file already saved no read possible!");
        EXPECT_EQ(thrown([&] { f.write("x"); }), "file already saved no write possible!");
        EXPECT_NE(thrown([&] { f.save(); }).find("Failed to copy upload file permissions: "), std::string::npos);
    }
    EXPECT_EQ(testsupport::readFile(target), "one\ntwo\nlast");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"authorized_keys"});
}

TEST_F(AtomicChange, DroppedChangeLeavesTheFileAsItWas)
{
    write(target, "keep\n");
    struct stat before {};
    ::stat(target.c_str(), &before);
    {
        AtomicFileChange f(target);
        EXPECT_EQ(names(dir.path()).size(), 2u) << "the hidden temporary file";
        f.writeAll("other\n");
        // The source of a move gives nothing up when it goes.
        AtomicFileChange moved(std::move(f));
    }
    EXPECT_EQ(testsupport::readFile(target), "keep\n");
    struct stat after {};
    ::stat(target.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"authorized_keys"});

    EXPECT_EQ(thrown([&] { AtomicFileChange(dir.file("missing")); }),
        "Failed to open file (" + dir.file("missing") + "): No such file or directory");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"authorized_keys"});
}

TEST_F(AtomicChange, FailedRenameKeepsWhatStandsThere)
{
    write(target, "old\n");
    AtomicFileChange f(target);
    f.writeAll("new\n");
    // The target's name is taken by a directory meanwhile.
    ::unlink(target.c_str());
    ::mkdir(target.c_str(), 0755);
    write(target + "/inside", "x");
    const std::string text = thrown([&] { f.save(); });
    EXPECT_EQ(text.rfind("Failed to move tmp file (" + dir.path() + "/.authorized_keys_", 0), 0u) << text;
    EXPECT_EQ(testsupport::readFile(target + "/inside"), "x");
}

// A link or a FIFO at the target's name is refused at once: the owner of
// the directory could point the agent anywhere, or hold it in open().
TEST_F(AtomicChange, LinksAndFifosAreRefused)
{
    write(dir.file("elsewhere"), "secret\n", 0600);
    ::symlink(dir.file("elsewhere").c_str(), target.c_str());
    EXPECT_EQ(thrown([&] { AtomicFileChange f(target); }).rfind("Failed to open file (" + target + "): ", 0), 0u);
    ::unlink(target.c_str());
    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    EXPECT_EQ(thrown([&] { AtomicFileChange f(target); }), "Failed to open file (" + target + "): not a regular file");
    EXPECT_EQ(testsupport::readFile(dir.file("elsewhere")), "secret\n");
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"authorized_keys", "elsewhere"}));
}

// The owner of the home renames `.ssh` away while a change runs and puts a
// link to another directory in its place, holding a file of the temporary
// file's name: the change removes or renames only in the directory it read.
TEST_F(AtomicChange, ADirectorySwappedMeanwhileIsNotWhereTheChangeActs)
{
    for (bool saved : {false, true}) {
        SCOPED_TRACE(saved ? "saved" : "dropped");
        const std::string base = dir.file(saved ? "saved" : "dropped");
        const std::string ssh = base + "/.ssh", moved = base + "/moved", victim = base + "/victim";
        for (const auto& d : {base, ssh, victim})
            ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
        write(ssh + "/authorized_keys", "old\n");
        write(victim + "/authorized_keys", "victim\n");
        {
            AtomicFileChange f(ssh + "/authorized_keys");
            auto staged = names(ssh);
            ASSERT_EQ(staged.size(), 2u);
            const std::string tmp = staged[0] == "authorized_keys" ? staged[1] : staged[0];
            ASSERT_EQ(::rename(ssh.c_str(), moved.c_str()), 0);
            ASSERT_EQ(::symlink(victim.c_str(), ssh.c_str()), 0);
            write(victim + "/" + tmp, "victim's own\n");
            f.writeAll("new\n");
            if (saved)
                f.save();
            // Gone (or in place) in the directory the change read.
            EXPECT_EQ(testsupport::readFile(victim + "/" + tmp), "victim's own\n");
        }
        EXPECT_EQ(testsupport::readFile(victim + "/authorized_keys"), "victim\n");
        EXPECT_EQ(names(victim).size(), 2u);
        EXPECT_EQ(names(moved), std::vector<std::string>{"authorized_keys"});
        EXPECT_EQ(testsupport::readFile(moved + "/authorized_keys"), saved ? "new\n" : "old\n");
    }
}

// Whoever holds the file's exclusive lock makes the change give up after
// its wait, not wait for ever.
TEST_F(AtomicChange, AHeldLockIsWaitedForBoundedly)
{
    write(target, "x\n");
    int holder = ::open(target.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(thrown([&] { AtomicFileChange f(target, std::chrono::milliseconds(300)); }),
        "Failed to lock file (" + target + "): Resource temporarily unavailable");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"authorized_keys"});
    // Released, it is taken.
    ::close(holder);
    EXPECT_NO_THROW(AtomicFileChange f(target, std::chrono::milliseconds(300)));
}

class Rewrite : public AtomicChange {
protected:
    // The file after the rewrite (saved only when an entry matched), and
    // whether one did.
    std::pair<std::string, bool> rewrite(const std::string& content, const std::string& ident, const std::string& repl)
    {
        write(target, content);
        AtomicFileChange f(target);
        bool matched = searchReplace(f, ident, repl);
        if (matched)
            f.save();
        return {testsupport::readFile(target), matched};
    }
};

TEST_F(Rewrite, EntriesGoWithTheirMarkersAndEverythingElseStays)
{
    const std::string foreign = "no-pty ssh-rsa AAAAforeign user@host\n";
    const std::string marked = AuthorizedKeysLine(kEd, "office").getHash();
    const std::string content = "# the user's own note\n" + foreign + "\n#!QV office\n" + kEd + "\n# end\n";

    auto [removed, hit] = rewrite(content, marked, "");
    EXPECT_TRUE(hit);
    EXPECT_EQ(removed, "# the user's own note\n" + foreign + "\n# end\n");

    auto [replaced, hit2] = rewrite(content, marked, kEd + " new");
    EXPECT_TRUE(hit2);
    EXPECT_EQ(replaced, "# the user's own note\n" + foreign + "\n" + kEd + " new\n# end\n");

    // An identifier no entry has changes nothing.
    auto [same, hit3] = rewrite(content, "zzzzzz", "");
    EXPECT_FALSE(hit3);
    EXPECT_EQ(same, content);

    // The same line twice: both go.
    const std::string bare = AuthorizedKeysLine(kEd, "").getHash();
    auto [twice, hit4] = rewrite(kEd + "\n" + foreign + kEd + "\n", bare, "");
    EXPECT_TRUE(hit4);
    EXPECT_EQ(twice, foreign);
}

TEST_F(Rewrite, MarkersMoveToTheirEntryOrGo)
{
    const std::string foreign = "ssh-rsa AAAAforeign\n";
    const std::string fid = AuthorizedKeysLine(foreign, "").getHash();
    // A marker above a comment line stands directly above its entry after
    // the rewrite; a marker that no entry follows goes.
    auto [moved, hit] = rewrite("#!QV office\n# note\n" + kEd + "\n" + foreign + "#!QV dangling\n", fid, "");
    EXPECT_TRUE(hit);
    EXPECT_EQ(moved, "# note\n#!QV office\n" + kEd + "\n");
    // Unreadable lines stay where they are, with their marker.
    auto [kept, hit2] = rewrite("#!QV x\nfoo\n" + foreign, fid, "");
    EXPECT_TRUE(hit2);
    EXPECT_EQ(kept, "#!QV x\nfoo\n");
}

TEST_F(Rewrite, AFileBeyondTheLimitIsNotRewritten)
{
    std::string big;
    while (big.size() <= static_cast<size_t>(SshKeyHandler::kMaxKeyFileSize))
        big += "# " + std::string(1000, 'x') + "\n";
    write(target, big);
    AtomicFileChange f(target);
    EXPECT_THROW(searchReplace(f, "abcdef", ""), std::runtime_error);
}

} // namespace sshkeyfiles_test
