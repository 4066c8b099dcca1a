// The agent's authorized_keys files as text: the locked rewrite through a
// hidden temporary file and the entry-by-entry rewrite of a key file, on
// real files in a temporary directory.

#include "agent/handlers/support/AtomicFileChange.h"
#include "agent/handlers/SshKeyHandler.h"
#include "common/AuthorizedKeysLine.h"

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
