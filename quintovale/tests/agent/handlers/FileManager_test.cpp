// The agent's file manager as the panel drives it: the running agent gets
// the file commands from a stand-in panel and works on real files of web
// spaces that belong to real users made for the test. Every change must be
// made as the web space's user, stay inside its base path, and leave
// everything outside (another web space, files of root) as it was.

#include "agent/AgentPanel.h"
#include "ServiceFixture.h"
#include "TestUser.h"

#include "agent/handlers/FileApiHandler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/sysmacros.h>

namespace filemanager_test {

using namespace servicetest;
using agenttest::FakePanel;
using agenttest::Packet;
using nlohmann::json;

namespace {

void writeAs(const std::string& path, const std::string& content, uid_t uid, gid_t gid, mode_t mode)
{
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void mkdirAs(const std::string& path, uid_t uid, gid_t gid, mode_t mode)
{
    ::mkdir(path.c_str(), mode);
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

struct stat lstatOf(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        st.st_mode = 0;
    return st;
}

bool exists(const std::string& path)
{
    return lstatOf(path).st_mode != 0;
}

// Everything below dir, as text: names, types, owners, bits, contents and
// link targets. Equal texts mean nothing there changed.
std::string snapshot(const std::string& dir)
{
    std::string out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string p = e.path().string();
        struct stat st = lstatOf(p);
        out += p + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
               std::to_string(st.st_nlink);
        if (S_ISREG(st.st_mode))
            out += " " + readFile(p);
        if (S_ISLNK(st.st_mode))
            out += " -> " + std::filesystem::read_symlink(e.path()).string();
        out += "\n";
    }
    return out;
}

std::vector<std::string> names(const json& listing)
{
    std::vector<std::string> out;
    for (const auto& e : listing)
        out.push_back(e["name"]);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

class FileManager : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        journalScripts(QV_LUA_SCRIPT);
        ::chmod(tmp.path().c_str(), 0755);

        web = tmp / "web1";
        other = tmp / "web2";
        outside = tmp / "outside";
        user = std::make_unique<TestUser>("qvfm", web);
        neighbour = std::make_unique<TestUser>("qvfo", other);
        mkdirAs(web, user->uid, user->gid, 0755);
        mkdirAs(web + "/tmp", user->uid, user->gid, 0755);
        // The neighbour's web space and its secret; root's files beside.
        mkdirAs(other, neighbour->uid, neighbour->gid, 0751);
        writeAs(other + "/secret", "theirs", neighbour->uid, neighbour->gid, 0600);
        mkdirAs(outside, 0, 0, 0755);
        writeAs(outside + "/victim", "root's", 0, 0, 0644);

        panelSock = tmp / "panel.sock";
        panel = std::make_unique<FakePanel>(panelSock);
        auto r = qv({"-c", writeConfig("server = socket:" + panelSock + "\n")});
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(panel->waitForCmd("SYSINFO")) << readFile(tmp / "quintovale.log");
    }

    void TearDown() override
    {
        ServiceTest::TearDown();
        unsetenv("QV_LUA_PATH");
        unsetenv("QV_LUA_JOURNAL");
    }

    // The command with the web space's user and base path filled in; its
    // answer's data.
    json ask(const std::string& cmd, json data, double seconds = 60)
    {
        if (!data.contains("username"))
            data["username"] = user->name;
        if (!data.contains("basePath"))
            data["basePath"] = web;
        const uint32_t id = ++task;
        EXPECT_TRUE(panel->send(cmd, data, id));
        Packet answer;
        if (!panel->waitForAnswer(cmd + ".status", id, &answer, seconds)) {
            ADD_FAILURE() << cmd << " not answered: " << data.dump();
            return json();
        }
        return answer.data;
    }

    void file(const std::string& rel, const std::string& content = "x", mode_t mode = 0644)
    {
        writeAs(web + "/" + rel, content, user->uid, user->gid, mode);
    }
    void dir(const std::string& rel, mode_t mode = 0755) { mkdirAs(web + "/" + rel, user->uid, user->gid, mode); }

    static bool generic(const json& a) { return a.value("success", true) == false && !a.contains("httpStatus"); }

    std::unique_ptr<TestUser> user;
    std::unique_ptr<TestUser> neighbour;
    std::string web;
    std::string other;
    std::string outside;
    std::string panelSock;
    std::unique_ptr<FakePanel> panel;
    uint32_t task = 100;
};

TEST_F(FileManager, ListsADirectoryAndDescribesOneEntry)
{
    file("page.html", "<p>hi</p>", 0640);
    file("setuid", "#!", 04755);
    dir("sub");
    // Owners this host does not know, and a link that leads nowhere, come
    // with archives; they are shown, not a reason to fail the listing.
    writeAs(web + "/unpacked", "u", 54321, 54321, 0644);
    ASSERT_EQ(::symlink("nowhere", (web + "/dangling").c_str()), 0);
    ASSERT_EQ(::symlink("page.html", (web + "/alias").c_str()), 0);
    // A name from another code page (Latin-1 "caf\xe9").
    file("caf\xe9");

    for (const char* p : {"", ".", "/"}) {
        SCOPED_TRACE(std::string("path '") + p + "'");
        json a = ask("QV.files.get", {{"path", p}});
        ASSERT_EQ(a["success"], true) << a.dump();
        EXPECT_EQ(names(a["data"]), (std::vector<std::string>{".", "..", "alias", "caf\xef\xbf\xbd", "dangling",
                                        "page.html", "setuid", "sub", "tmp", "unpacked"}));
        for (const auto& e : a["data"]) {
            const std::string n = e["name"];
            if (n == ".") {
                EXPECT_FALSE(e.contains("readOnly")) << "the user may write the base path";
            }
            if (n == "page.html") {
                EXPECT_EQ(e["type"], "file");
                EXPECT_EQ(e["mode"], "0640");
                EXPECT_EQ(e["size"], 9);
                EXPECT_EQ(e["user"], user->name);
                EXPECT_EQ(e["group"], user->name);
                EXPECT_EQ(e["mtime"].get<std::string>().size(), 24u) << e;
                EXPECT_EQ(e["mtime"].get<std::string>().substr(19), "+0000");
            }
            if (n == "setuid") {
                EXPECT_EQ(e["mode"], "0755") << "special bits are never shown";
            }
            if (n == "sub" || n == "tmp") {
                EXPECT_EQ(e["type"], "dir");
            }
            if (n == "unpacked") {
                EXPECT_EQ(e["user"], "54321");
            }
            if (n == "alias") {
                EXPECT_EQ(e["size"], 9) << "a link inside is described by its target";
            }
        }
    }

    // One file: a single record.
    json one = ask("QV.files.get", {{"path", "/sub/../page.html"}});
    EXPECT_EQ(one["success"], false) << "a '..' step is refused even when it stays inside";
    one = ask("QV.files.get", {{"path", "page.html"}});
    ASSERT_EQ(one["success"], true) << one.dump();
    ASSERT_TRUE(one["data"].is_object());
    EXPECT_EQ(one["data"]["name"], "page.html");

    // Filters.
    struct Row {
        const char* what;
        json request;
        std::vector<std::string> names;
    } rows[] = {
        {"only directories", {{"show", "directories"}}, {".", "..", "sub", "tmp"}},
        {"only files", {{"show", json::array({"files"})}},
            {"alias", "caf\xef\xbf\xbd", "dangling", "page.html", "setuid", "unpacked"}},
        {"both", {{"show", json::array({"files", "directories"})}},
            {".", "..", "alias", "caf\xef\xbf\xbd", "dangling", "page.html", "setuid", "sub", "tmp", "unpacked"}},
        {"only names", {{"only", json::array({"sub", "page.html", "missing", "../web2", ""})}}, {"page.html", "sub"}},
        {"only names and directories", {{"only", json::array({"sub", "page.html"})}, {"show", "directories"}},
            {"sub"}},
        {"an empty show lists both", {{"show", ""}, {"only", json::array({"sub", "page.html"})}},
            {"page.html", "sub"}},
        {"an empty only lists everything", {{"only", json::array()}, {"show", "directories"}},
            {".", "..", "sub", "tmp"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        json req = row.request;
        req["path"] = "";
        json a = ask("QV.files.get", req);
        ASSERT_EQ(a["success"], true) << a.dump();
        EXPECT_EQ(names(a["data"]), row.names);
    }

    // A directory the user may not write is marked; one it may not read is
    // refused; one below a directory it may not search is not found.
    dir("locked", 0555);
    json a = ask("QV.files.get", {{"path", "locked"}, {"only", json::array({"."})}});
    ASSERT_EQ(a["success"], true) << a.dump();
    ASSERT_EQ(a["data"].size(), 1u);
    EXPECT_EQ(a["data"][0]["readOnly"], true);
    dir("closed", 0311);
    a = ask("QV.files.get", {{"path", "closed"}});
    EXPECT_EQ(a["httpStatus"], 403) << a.dump();
    EXPECT_EQ(a["detail"], "Access denied");
    dir("sealed", 0700);
    dir("sealed/in");
    ASSERT_EQ(::chown((web + "/sealed").c_str(), 0, 0), 0);
    a = ask("QV.files.get", {{"path", "sealed/in"}});
    EXPECT_EQ(a["httpStatus"], 404) << a.dump();
    EXPECT_EQ(a["detail"], "File or directory not found");

    // Requests the router refuses as a whole.
    EXPECT_TRUE(generic(ask("QV.files.get", {{"path", ""}, {"username", "qv-no-such-user"}})));
    EXPECT_TRUE(generic(ask("QV.files.get", {{"path", 5}})));
    EXPECT_TRUE(generic(ask("QV.files.get", {{"path", ""}, {"only", "sub"}})));
}

// Every way out of the web space a user can plant: each is refused (or, for
// remove and move, acts on the planted link itself), and nothing outside
// the base path changes.
TEST_F(FileManager, NothingLeadsOutOfTheWebSpace)
{
    file("page.html", "mine");
    ASSERT_EQ(::symlink("/etc/shadow", (web + "/shadow").c_str()), 0);
    ASSERT_EQ(::symlink((other + "/secret").c_str(), (web + "/theirs").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (web + "/out").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/victim").c_str(), (web + "/victimlink").c_str()), 0);
    ASSERT_EQ(::link((outside + "/victim").c_str(), (web + "/hard").c_str()), 0);
    ASSERT_EQ(::mkfifo((web + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mknod((web + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    // A neighbour whose name only extends this one's.
    const std::string web10 = web + "0";
    mkdirAs(web10, 0, 0, 0755);
    writeAs(web10 + "/x", "web10", 0, 0, 0644);
    ASSERT_EQ(::symlink(web10.c_str(), (web + "/ten").c_str()), 0);

    const std::string before = snapshot(outside) + snapshot(other) + snapshot(web10) + shadowFacts();
    const std::string escapes = "Given path escapes base path";
    const std::string notAFile = "trying to download something that is not a file";
    const std::string badName = "Given path contains a forbidden character";
    struct Row {
        const char* what;
        const char* cmd;
        json request;
        int status;
        std::string detail;
    } rows[] = {
        {"'..' to the neighbour", "QV.files.get", {{"path", "../web2"}}, 400, escapes},
        {"'..' hidden in the middle", "QV.files.get", {{"path", "tmp/../../web2"}}, 400, escapes},
        {"a link to /etc/shadow", "QV.files.get", {{"path", "shadow"}}, 400, escapes},
        {"a link into the neighbour", "QV.files.get", {{"path", "theirs"}}, 400, escapes},
        {"a link to a directory whose name extends the base", "QV.files.get", {{"path", "ten"}}, 400, escapes},
        {"a newline in a name", "QV.files.get", {{"path", "a\nb"}}, 400, badName},
        {"a NUL in a name", "QV.files.get", {{"path", std::string("page.html\0x", 11)}}, 400, badName},
        {"download through a link to /etc/shadow", "QV.files.download", {{"path", "shadow"}, {"random", 9}}, 400,
            escapes},
        {"download through a hard link to root's file", "QV.files.download", {{"path", "hard"}, {"random", 9}}, 400,
            escapes},
        {"download of a FIFO", "QV.files.download", {{"path", "fifo"}, {"random", 9}}, 400, notAFile},
        {"download of a device", "QV.files.download", {{"path", "null"}, {"random", 9}}, 400, notAFile},
        {"stream of the neighbour's file", "QV.files.stream", {{"path", "theirs"}, {"random", 9}, {"offset", 0}},
            400, escapes},
        {"chmod of a link", "QV.files.perm.change", {{"path", "victimlink"}, {"change", {{"mode", "0777"}}}}, 400,
            "Permissions of a symbolic link cannot be changed"},
        {"chmod of a hard link", "QV.files.perm.change", {{"path", "hard"}, {"change", {{"mode", "0777"}}}}, 400,
            escapes},
        {"chmod of a device", "QV.files.perm.change", {{"path", "null"}, {"change", {{"mode", "0600"}}}}, 400,
            "Permissions of a device cannot be changed"},
        {"chmod through a linked directory", "QV.files.perm.change",
            {{"path", "out/victim"}, {"change", {{"mode", "0777"}}}}, 400, escapes},
        {"mkdir through a linked directory", "QV.files.mkdir", {{"path", "out/new"}}, 400, escapes},
        {"mkdir with a newline", "QV.files.mkdir", {{"path", "new\ndir"}}, 400, badName},
        {"rm of the base path", "QV.files.rm", {{"path", "/"}, {"recursive", true}}, 400, "Given path was empty"},
        {"rm through a linked directory", "QV.files.rm", {{"path", "out/victim"}}, 400, escapes},
        {"rm of the neighbour", "QV.files.rm", {{"path", "../web2/secret"}}, 400, escapes},
        {"mv into a linked directory", "QV.files.mv", {{"from", "page.html"}, {"to", "out/page.html"}}, 400,
            escapes},
        {"mv out by '..'", "QV.files.mv", {{"from", "page.html"}, {"to", "../web2/page.html"}}, 400, escapes},
        {"mv from the neighbour", "QV.files.mv", {{"from", "../web2/secret"}, {"to", "got"}}, 400, escapes},
        {"cp of a hard link", "QV.files.cp", {{"from", "hard"}, {"to", "copy"}}, 400, escapes},
        {"cp of a FIFO", "QV.files.cp", {{"from", "fifo"}, {"to", "copy"}}, 400,
            "Only files, directories and links can be copied"},
        {"cp into a linked directory", "QV.files.cp", {{"from", "page.html"}, {"to", "out/copy"}}, 400, escapes},
        {"upload into a linked directory", "QV.files.upload",
            {{"path", "out/up"}, {"tmpPath", web + "/tmp"}, {"size", 0}, {"random", 9}}, 400, escapes},
        {"upload with its temporary file outside", "QV.files.upload",
            {{"path", "up"}, {"tmpPath", outside}, {"size", 10}, {"random", 9}}, 400, escapes},
        {"upload onto a FIFO", "QV.files.upload",
            {{"path", "fifo"}, {"tmpPath", web + "/tmp"}, {"size", 0}, {"random", 9}}, 400,
            "Upload target is not a regular file"},
        {"upload onto root's hard link", "QV.files.upload",
            {{"path", "hard"}, {"tmpPath", web + "/tmp"}, {"size", 0}, {"random", 9}}, 400, escapes},
        {"logs that are a link out", "QV.logfiles.list", json::object(), 400, escapes},
    };
    ASSERT_EQ(::symlink(outside.c_str(), (web + "/logs").c_str()), 0);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto start = std::chrono::steady_clock::now();
        json a = ask(row.cmd, row.request);
        EXPECT_EQ(a["success"], false) << a.dump();
        EXPECT_EQ(a["httpStatus"], row.status) << a.dump();
        EXPECT_EQ(a["detail"], row.detail) << a.dump();
        if (row.request.contains("random")) {
            EXPECT_EQ(a["random"], 9) << "the panel finds its waiting request by it";
        }
        // A FIFO must not hold a worker until someone writes to it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    EXPECT_EQ(snapshot(outside) + snapshot(other) + snapshot(web10) + shadowFacts(), before);

    // Remove and move act on the planted link, never on what it names.
    json a = ask("QV.files.mv", {{"from", "victimlink"}, {"to", "moved"}});
    EXPECT_EQ(a["success"], true) << a.dump();
    EXPECT_TRUE(S_ISLNK(lstatOf(web + "/moved").st_mode));
    a = ask("QV.files.cp", {{"from", "moved"}, {"to", "copied"}});
    EXPECT_EQ(a["success"], true) << a.dump();
    EXPECT_TRUE(S_ISLNK(lstatOf(web + "/copied").st_mode)) << "a link is copied as a link";
    for (const char* p : {"moved", "copied", "theirs", "hard"}) {
        a = ask("QV.files.rm", {{"path", p}});
        EXPECT_EQ(a["success"], true) << p << a.dump();
        EXPECT_FALSE(exists(web + "/" + p)) << p;
    }
    a = ask("QV.files.rm", {{"path", "out"}, {"recursive", true}});
    EXPECT_EQ(a["success"], true) << a.dump();
    EXPECT_FALSE(exists(web + "/out"));
    // Removing the hard link lowers the link count of root's file, and
    // changes nothing else.
    std::string after = before;
    after.replace(after.find(" 2 root's"), 9, " 1 root's");
    EXPECT_EQ(snapshot(outside) + snapshot(other) + snapshot(web10) + shadowFacts(), after);

    // Even with the neighbour's directory named as the base path, the work
    // is this user's: the file system refuses it, as it would not root.
    a = ask("QV.files.rm", {{"path", "secret"}, {"basePath", other}});
    EXPECT_EQ(a["httpStatus"], 500) << a.dump();
    EXPECT_EQ(a["detail"], "failed to remove path");
    EXPECT_TRUE(exists(other + "/secret"));
}

TEST_F(FileManager, ChangesAreMadeAsTheWebSpaceUser)
{
    file("f", "data", 0600);
    struct Mode {
        const char* text;
        mode_t bits;
    } modes[] = {{"0755", 0755}, {"750", 0750}, {" 755", 0755}, {"4755", 0755}, {"+0640", 0640}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.text);
        json a = ask("QV.files.perm.change", {{"path", "f"}, {"change", {{"mode", m.text}}}});
        EXPECT_EQ(a, json({{"success", true}}));
        EXPECT_EQ(lstatOf(web + "/f").st_mode & 07777, m.bits);
    }
    EXPECT_TRUE(generic(ask("QV.files.perm.change", {{"path", "f"}, {"change", {{"mode", "rwx"}}}})));
    writeAs(web + "/roots", "r", 0, 0, 0644);
    json a = ask("QV.files.perm.change", {{"path", "roots"}, {"change", {{"mode", "0777"}}}});
    EXPECT_EQ(a["httpStatus"], 500);
    EXPECT_EQ(a["detail"], "Failed to chmod the given file");
    EXPECT_EQ(lstatOf(web + "/roots").st_mode & 07777, 0644u) << "root's file is not the user's to change";

    // mkdir: exactly 0755 and the user's, whatever the agent's umask.
    a = ask("QV.files.mkdir", {{"path", "newdir/"}});
    EXPECT_EQ(a, json({{"success", true}}));
    struct stat st = lstatOf(web + "/newdir");
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, user->uid);
    EXPECT_EQ(st.st_gid, user->gid);
    EXPECT_EQ(ask("QV.files.mkdir", {{"path", "newdir"}})["success"], true) << "an existing directory is fine";
    a = ask("QV.files.mkdir", {{"path", "f"}});
    EXPECT_EQ(a["detail"], "failed to create directory");
    a = ask("QV.files.mkdir", {{"path", "a/b"}});
    EXPECT_EQ(a["httpStatus"], 404);
    a = ask("QV.files.mkdir", {{"path", "/"}});
    EXPECT_EQ(a["detail"], "Given path was empty");
    // Root's directory inside the web space is not the user's to write.
    mkdirAs(web + "/rootdir", 0, 0, 0755);
    a = ask("QV.files.mkdir", {{"path", "rootdir/x"}});
    EXPECT_EQ(a["detail"], "failed to create directory");
    EXPECT_FALSE(exists(web + "/rootdir/x"));

    // cp: contents and bits of the source, owned by the user.
    writeAs(web + "/shared", "readable", 0, 0, 0640);
    ASSERT_EQ(::chown((web + "/shared").c_str(), 0, user->gid), 0);
    a = ask("QV.files.cp", {{"from", "shared"}, {"to", "newdir/mine"}});
    EXPECT_EQ(a, json({{"success", true}}));
    st = lstatOf(web + "/newdir/mine");
    EXPECT_EQ(readFile(web + "/newdir/mine"), "readable");
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, user->uid);
    a = ask("QV.files.cp", {{"from", "shared"}, {"to", "newdir/mine"}});
    EXPECT_EQ(a["httpStatus"], 409);
    EXPECT_EQ(a["detail"], "Destination exists");
    a = ask("QV.files.cp", {{"from", "shared"}, {"to", "/"}});
    EXPECT_EQ(a["detail"], "Given 'to' path was empty");

    // A tree: copied whole only when asked, links as links; without the
    // ask it is refused, not answered as copied.
    dir("tree");
    dir("tree/deep", 0700);
    file("tree/deep/leaf", "leaf", 0604);
    ASSERT_EQ(::symlink("deep/leaf", (web + "/tree/link").c_str()), 0);
    a = ask("QV.files.cp", {{"from", "tree"}, {"to", "flat"}});
    EXPECT_EQ(a["httpStatus"], 400);
    EXPECT_EQ(a["detail"], "A directory is copied only with recursive=true");
    EXPECT_FALSE(exists(web + "/flat"));
    a = ask("QV.files.cp", {{"from", "tree"}, {"to", "tree2"}, {"recursive", true}});
    EXPECT_EQ(a, json({{"success", true}}));
    EXPECT_EQ(readFile(web + "/tree2/deep/leaf"), "leaf");
    EXPECT_EQ(lstatOf(web + "/tree2/deep").st_mode & 07777, 0700u);
    EXPECT_EQ(lstatOf(web + "/tree2/deep/leaf").st_uid, user->uid);
    EXPECT_EQ(std::filesystem::read_symlink(web + "/tree2/link"), "deep/leaf");
    a = ask("QV.files.cp", {{"from", "tree"}, {"to", "tree/deep/again"}, {"recursive", true}});
    EXPECT_EQ(a["detail"], "A directory cannot be copied into itself");
    EXPECT_FALSE(exists(web + "/tree/deep/again"));

    // mv: no replacing, a trailing slash names the entry.
    a = ask("QV.files.mv", {{"from", "f"}, {"to", "tree2"}});
    EXPECT_EQ(a["httpStatus"], 409);
    EXPECT_TRUE(exists(web + "/f"));
    a = ask("QV.files.mv", {{"from", "f"}, {"to", "newdir/g/"}});
    EXPECT_EQ(a, json({{"success", true}}));
    EXPECT_EQ(readFile(web + "/newdir/g"), "data");
    a = ask("QV.files.mv", {{"from", "missing"}, {"to", ""}});
    EXPECT_EQ(a["httpStatus"], 404) << "the source is checked first";

    // rm: a full directory only with recursive, then the whole tree.
    a = ask("QV.files.rm", {{"path", "tree2"}});
    EXPECT_EQ(a["detail"], "failed to remove path");
    EXPECT_TRUE(exists(web + "/tree2/deep/leaf"));
    a = ask("QV.files.rm", {{"path", "tree2"}, {"recursive", true}});
    EXPECT_EQ(a, json({{"success", true}}));
    EXPECT_FALSE(exists(web + "/tree2"));
    EXPECT_TRUE(generic(ask("QV.files.rm", {{"path", "tree"}, {"recursive", "yes"}})));
    EXPECT_TRUE(exists(web + "/tree"));
    a = ask("QV.files.rm", {{"path", "rootdir"}});
    EXPECT_EQ(a["success"], true) << "an empty directory in the user's own directory is the user's to remove";

    // An upload of nothing: created with 0644, or truncated in place.
    a = ask("QV.files.upload", {{"path", "up/new/empty"}, {"tmpPath", web + "/tmp"}, {"size", 0}, {"random", 5},
                                   {"dirPerms", 0750}});
    EXPECT_EQ(a, json({{"success", true}, {"random", 5}, {"httpStatus", 200}}));
    st = lstatOf(web + "/up/new/empty");
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, user->uid);
    EXPECT_EQ(lstatOf(web + "/up/new").st_mode & 07777, 0750u);
    EXPECT_EQ(lstatOf(web + "/up").st_uid, user->uid);
    file("full", "content", 0600);
    a = ask("QV.files.upload", {{"path", "full"}, {"tmpPath", web + "/tmp"}, {"size", 0}, {"random", 5}});
    EXPECT_EQ(a["success"], true) << a.dump();
    EXPECT_EQ(readFile(web + "/full"), "");
    EXPECT_EQ(lstatOf(web + "/full").st_mode & 07777, 0600u);
}

// Commands for two web spaces at once, on all workers: each entry is made
// by its own web space's user, none by the other or by root.
TEST_F(FileManager, ConcurrentCommandsKeepTheirUsers)
{
    mkdirAs(other + "/tmp", neighbour->uid, neighbour->gid, 0755);
    const int n = 60;
    for (int i = 0; i < n; ++i) {
        const bool mine = i % 2 == 0;
        json data = {{"username", mine ? user->name : neighbour->name}, {"basePath", mine ? web : other}};
        if (i % 3 == 0) {
            data["path"] = "d" + std::to_string(i);
            ASSERT_TRUE(panel->send("QV.files.mkdir", data, 1000 + i));
        } else {
            data["path"] = "f" + std::to_string(i);
            data["tmpPath"] = (mine ? web : other) + "/tmp";
            data["size"] = 0;
            data["random"] = i;
            ASSERT_TRUE(panel->send("QV.files.upload", data, 1000 + i));
        }
    }
    for (int i = 0; i < n; ++i) {
        const bool mine = i % 2 == 0;
        const char* cmd = i % 3 == 0 ? "QV.files.mkdir.status" : "QV.files.upload.status";
        Packet answer;
        ASSERT_TRUE(panel->waitForAnswer(cmd, 1000 + i, &answer)) << i;
        EXPECT_EQ(answer.data["success"], true) << answer.data.dump();
        const std::string made = (mine ? web : other) + (i % 3 == 0 ? "/d" : "/f") + std::to_string(i);
        struct stat st = lstatOf(made);
        EXPECT_EQ(st.st_uid, mine ? user->uid : neighbour->uid) << made;
        EXPECT_EQ(st.st_gid, mine ? user->gid : neighbour->gid) << made;
    }
}

// A tree deeper than any site needs (each level of a walk holds a
// descriptor): remove and copy refuse it with their failure answer, and the
// agent goes on serving.
TEST_F(FileManager, TooDeepATreeIsRefusedNotFollowedToTheEnd)
{
    dir("deep");
    int fd = ::open((web + "/deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
        ASSERT_EQ(::fchownat(fd, "d", user->uid, user->gid, AT_SYMLINK_NOFOLLOW), 0);
        int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    ::close(fd);
    json a = ask("QV.files.cp", {{"from", "deep"}, {"to", "copy"}, {"recursive", true}});
    EXPECT_EQ(a["httpStatus"], 500) << a.dump();
    EXPECT_EQ(a["detail"], "failed to copy path");
    a = ask("QV.files.rm", {{"path", "deep"}, {"recursive", true}});
    EXPECT_EQ(a["httpStatus"], 500) << a.dump();
    EXPECT_EQ(a["detail"], "failed to remove path");
    EXPECT_EQ(ask("QV.files.get", {{"path", "deep"}, {"only", json::array({"d"})}})["success"], true);
}

TEST_F(FileManager, TransferRequestsThatCannotStart)
{
    file("log", "line one\nline two\n");
    struct Row {
        const char* what;
        const char* cmd;
        json request;
        int status;
        std::string detail;
        bool random;
    } rows[] = {
        {"download without random", "QV.files.download", {{"path", "log"}}, 500, "Internal error", false},
        {"stream without offset", "QV.files.stream", {{"path", "log"}, {"random", 3}}, 500, "Internal error", false},
        {"a directory", "QV.files.download", {{"path", "tmp"}, {"random", 3}}, 400,
            "trying to download something that is not a file", true},
        {"nothing there", "QV.files.download", {{"path", "nope"}, {"random", 3}}, 404, "File or directory not found",
            true},
        {"upload without size", "QV.files.upload", {{"path", "x"}, {"tmpPath", web + "/tmp"}, {"random", 3}}, 500,
            "Malformed upload request: check that random, username, basePath, path, tmpPath and size are set in "
            "payload json",
            false},
        {"a relative temporary directory", "QV.files.upload",
            {{"path", "x"}, {"tmpPath", "tmp"}, {"size", 4}, {"random", 3}}, 404, "File or directory not found", true},
        {"upload out by '..'", "QV.files.upload",
            {{"path", "../x"}, {"tmpPath", web + "/tmp"}, {"size", 4}, {"random", 3}}, 400,
            "Given path escapes base path", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        json a = ask(row.cmd, row.request);
        EXPECT_EQ(a["success"], false);
        EXPECT_EQ(a["httpStatus"], row.status) << a.dump();
        EXPECT_EQ(a["detail"], row.detail);
        EXPECT_EQ(a.contains("random"), row.random) << a.dump();
    }
    EXPECT_FALSE(exists(tmp / "x"));
    EXPECT_TRUE(std::filesystem::is_empty(web + "/tmp"));
}

TEST_F(FileManager, LogFiles)
{
    EXPECT_EQ(ask("QV.logfiles.list", json::object()), json({{"success", true}, {"data", json::array()}}));
    dir("logs");
    dir("logs/2024");
    dir("logs/a");
    dir("logs/a/b");
    dir("logs/x.log");
    file("logs/error.log");
    file("logs/access.log");
    file("logs/.hidden.log");
    file("logs/notes.txt");
    file("logs/2024/error.log");
    file("logs/a/b/c.log");
    ASSERT_EQ(::symlink("/etc/shadow", (web + "/logs/shadow.log").c_str()), 0);
    ASSERT_EQ(::symlink("access.log", (web + "/logs/current.log").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (web + "/logs/root").c_str()), 0);
    writeAs(outside + "/root.log", "r", 0, 0, 0644);
    json a = ask("QV.logfiles.list", json::object());
    EXPECT_EQ(a, json({{"success", true}, {"data", {"access.log", "current.log", "error.log", "2024/error.log"}}}));
}

// A directory far larger than any listing should carry: the answer is cut
// at the bound and says so, and comes within seconds.
TEST_F(FileManager, AHugeDirectoryIsListedWithinItsBound)
{
    dir("many");
    const std::string many = web + "/many/";
    for (int i = 0; i < 100000; ++i) {
        int fd = ::open((many + "f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const auto start = std::chrono::steady_clock::now();
    json a = ask("QV.files.get", {{"path", "many"}});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(a["success"], true);
    EXPECT_EQ(a["data"].size(), FileApiHandler::kMaxEntries);
    EXPECT_EQ(a["truncated"], true);
    EXPECT_LT(took, std::chrono::seconds(20));
    // One name is looked up, not searched for.
    a = ask("QV.files.get", {{"path", "many"}, {"only", json::array({"f99999"})}});
    ASSERT_EQ(a["success"], true);
    EXPECT_EQ(names(a["data"]), std::vector<std::string>{"f99999"});
    EXPECT_FALSE(a.contains("truncated"));
}

} // namespace filemanager_test
