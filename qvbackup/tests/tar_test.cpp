// tar storages in a local directory: GNU tar and gzip for real, archives and
// file lists made as the system user, restores that stay in their target.

#include "BackupTest.h"

namespace tar_test {

using namespace bktest;

namespace {

uid_t kSystemUid = 0;
gid_t kSystemGid = 0;

class TarLocal : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0 || !privateMounts())
            GTEST_SKIP() << "needs root and a mount namespace";
        ::chmod(dir.path().c_str(), 0755);
        accounts = std::make_unique<ExtraAccounts>();
        std::tie(kSystemUid, kSystemGid) = systemUser(*accounts, 61752);
        storageParent = dir.file("backups");
        ::mkdir(storageParent.c_str(), 0755);
        ::chown(storageParent.c_str(), kSystemUid, kSystemGid);
        store = storageParent + "/tar";
        agent = std::make_unique<Agent>(dir.file("agent.sock"));
        daemon = std::make_unique<Daemon>(dir);
        daemon->startWith(*agent);
        src = dir.file("src");
        ::mkdir(src.c_str(), 0755);
        makeUserTree(src + "/tree", 1u << 20);
    }
    json storage(const std::string& name = "", std::optional<bool> compress = std::nullopt)
    {
        json s = {{"type", "tar"}, {"protocol", "local"}, {"path", store}, {"user", "root"}};
        if (!name.empty())
            s["name"] = name;
        if (compress)
            s["compress"] = *compress;
        return s;
    }
    json request(const json& storage, const std::string& basepath = "", const json& paths = json::array())
    {
        json r = {{"cacheBaseDir", dir.file("cache")}, {"storage", storage}};
        if (!basepath.empty())
            r["target"] = {{"type", "files"}, {"basepath", basepath}, {"paths", paths}};
        return r;
    }
    json run(const std::string& cmd, const json& data)
    {
        auto a = agent->runJob(cmd, data);
        if (!a) {
            ADD_FAILURE() << cmd << ": no final status\n" << daemon->console();
            return json();
        }
        return *a;
    }

    testsupport::TempDir dir{"qvbtar"};
    std::unique_ptr<ExtraAccounts> accounts;
    std::unique_ptr<Agent> agent;
    std::unique_ptr<Daemon> daemon;
    std::string storageParent, store, src;
};

} // namespace

TEST_F(TarLocal, InitBackupRestoreDelete)
{
    json init = run("backup.init", request(storage()));
    EXPECT_EQ(init, json({{"success", true}, {"running", false}, {"detail", "OK"}})) << daemon->console();
    struct stat st{};
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kSystemUid);

    // A file whose name reads like an option of tar's.
    writeFile(src + "/tree/--checkpoint-action=exec=touch pwned", "not an option\n");
    json b = run("backup.backup", request(storage("daily", true), src, {"tree", "missing"}));
    ASSERT_EQ(b["success"], true) << b.dump() << daemon->console();
    EXPECT_EQ(b["name"], "daily.tar.gz");
    // A part the backup names and the tree lacks is skipped, and no
    // reason to warn: a web space's backup names parts few have.
    EXPECT_NE(daemon->consoleLine("Backup target dir not found: " + src + "/missing").find("] [INFO] "),
              std::string::npos) << daemon->console();
    std::string archive = store + "/daily.tar.gz";
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    EXPECT_EQ(b["archiveSize"], st.st_size);
    EXPECT_TRUE(b.contains("dataSize")) << b.dump();
    EXPECT_EQ(st.st_uid, kSystemUid);
    // 0640 less the daemon's file-creation mask: never readable by others.
    EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u);
    EXPECT_NE(st.st_mode & 0400, 0u);
    std::string list = testsupport::readFile(archive + ".filelist");
    EXPECT_NE(list.find("tree/www/index.html"), std::string::npos) << list;
    EXPECT_FALSE(std::filesystem::exists(src + "/pwned"));
    EXPECT_FALSE(std::filesystem::exists(src + "/tree/pwned"));
    int status = -1;
    std::string gz = sh("gzip -t '" + archive + "'", &status);
    EXPECT_EQ(status, 0) << gz;

    std::string dst = dir.file("dst");
    ::mkdir(dst.c_str(), 0755);
    // A part the backup does not hold is passed over, the others come back.
    json r = run("backup.restore", request(storage("daily.tar.gz", true), dst, {"tree", "notbackedup"}));
    ASSERT_EQ(r["success"], true) << r.dump() << daemon->console();
    EXPECT_FALSE(std::filesystem::exists(dst + "/notbackedup"));
    EXPECT_EQ(describeTree(dst + "/tree"), describeTree(src + "/tree"));
    std::string diff = sh("diff -r --no-dereference '" + src + "/tree' '" + dst + "/tree'", &status);
    EXPECT_EQ(status, 0) << diff;

    // The same name again: the archive there is kept as it is.
    std::string before = testsupport::readFile(archive);
    json again = run("backup.backup", request(storage("daily", true), src, {"tree"}));
    EXPECT_EQ(again["success"], false);
    EXPECT_NE(again["detail"].get<std::string>().find("Failed to open backup destination file (" + archive + "): File exists"),
              std::string::npos)
        << again.dump();
    EXPECT_EQ(testsupport::readFile(archive), before);

    json del = run("backup.delete", request(storage("daily.tar.gz")));
    EXPECT_EQ(del["success"], true) << del.dump();
    EXPECT_FALSE(std::filesystem::exists(archive));
    EXPECT_FALSE(std::filesystem::exists(archive + ".filelist"));
}

TEST_F(TarLocal, UncompressedAndRefusals)
{
    json init = run("backup.init", request(storage()));
    ASSERT_EQ(init["success"], true) << init.dump() << daemon->console();
    json b = run("backup.backup", request(storage("plain", false), src, {"tree"}));
    ASSERT_EQ(b["success"], true) << b.dump();
    EXPECT_EQ(b["name"], "plain.tar");
    EXPECT_TRUE(std::filesystem::exists(store + "/plain.tar.filelist"));
    int status = -1;
    sh("gzip -t '" + store + "/plain.tar'", &status);
    EXPECT_NE(status, 0) << "an uncompressed archive is not gzip";

    struct Case {
        const char* what;
        const char* cmd;
        json storage;
        const char* detail;
    } cases[] = {
        {"protocol sftp", "backup.init", [&] { json s = storage(); s["protocol"] = "sftp"; return s; }(),
         "Unknown storage protocol for tar supplied"},
        {"backup without compress", "backup.backup", storage("x"), "Invalid JSON missing: '/compress'"},
        {"name with a slash", "backup.backup", storage("../../etc/x", false), "Invalid backup name"},
        {"restore of a missing archive", "backup.restore", storage("nothere.tar", false),
         "Failed to open backup source file"},
        {"ftps without host", "backup.init", [&] { json s = storage(); s["protocol"] = "ftps"; s["auth"] = json::object(); return s; }(),
         "Invalid JSON missing: '/host'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json a = run(c.cmd, request(c.storage, src, {"tree"}));
        EXPECT_EQ(a["success"], false) << a.dump();
        EXPECT_NE(a.value("detail", "").find(c.detail), std::string::npos) << a.dump();
    }
}

// An archive made elsewhere with members that lead out of the target: tar
// keeps every one of them inside.
TEST_F(TarLocal, RestoreStaysInTheTarget)
{
    ASSERT_EQ(run("backup.init", request(storage()))["success"], true);
    std::string outside = dir.file("outside");
    ::mkdir(outside.c_str(), 0755);
    std::string script = "import tarfile, io\n"
                         "t = tarfile.open('" + store + "/evil.tar', 'w')\n"
                         "def add(name, data=b'x', **kw):\n"
                         "    i = tarfile.TarInfo(name); i.size = len(data)\n"
                         "    for k, v in kw.items(): setattr(i, k, v)\n"
                         "    t.addfile(i, io.BytesIO(data) if i.type == tarfile.REGTYPE else None)\n"
                         "add('../escaped')\n"
                         "add('" + outside + "/absolute')\n"
                         "add('link', type=tarfile.SYMTYPE, linkname='" + outside + "', size=0)\n"
                         "add('link/through')\n"
                         "add('ok/inside')\n"
                         "t.close()\n";
    writeFile(dir.file("evil.py"), script);
    int status = -1;
    std::string out = sh("python3 " + dir.file("evil.py"), &status);
    ASSERT_EQ(status, 0) << out;
    ::chown((store + "/evil.tar").c_str(), kSystemUid, kSystemGid);
    std::string dst = dir.file("dst");
    ::mkdir(dst.c_str(), 0755);
    json r = run("backup.restore", request(storage("evil.tar", false), dst, json::array()));
    EXPECT_FALSE(std::filesystem::exists(dir.file("escaped"))) << r.dump();
    EXPECT_FALSE(std::filesystem::exists(outside + "/absolute")) << r.dump();
    EXPECT_FALSE(std::filesystem::exists(outside + "/through")) << r.dump();
    EXPECT_TRUE(std::filesystem::exists(dst + "/ok/inside")) << r.dump() << daemon->console();
}

// One path's contents restored into the target itself ("contents"): the
// backed-up directory's members land in the target, not in a directory of
// the path's name inside it.
TEST_F(TarLocal, OnePathsContentsRestoreIntoTheTargetItself)
{
    ASSERT_EQ(run("backup.init", request(storage()))["success"], true);
    json b = run("backup.backup", request(storage("contents", true), src, {"tree"}));
    ASSERT_EQ(b["success"], true) << b.dump() << daemon->console();
    std::string dst = dir.file("other");
    ::mkdir(dst.c_str(), 0755);
    json r = request(storage("contents.tar.gz", true), dst, {"tree"});
    r["target"]["contents"] = true;
    json restored = run("backup.restore", r);
    ASSERT_EQ(restored["success"], true) << restored.dump() << daemon->console();
    EXPECT_FALSE(std::filesystem::exists(dst + "/tree"));
    EXPECT_EQ(describeTree(dst), describeTree(src + "/tree"));
}

// tar says only that it "Wrote only" part of a record when the storage's
// file system fills up: the status says the disk is full.
// The check of a storage writes as a backup will: a directory that exists
// but that the system user cannot write, or one it cannot create, fails the
// check with the reason and the user's name, not the first backup; a
// usable one is left as it was found.
TEST_F(TarLocal, TheCheckWritesAsTheBackupWill)
{
    const std::string rootOwned = dir.file("rootowned");
    ASSERT_EQ(::mkdir(rootOwned.c_str(), 0755), 0);
    struct Case {
        const char* what;
        std::string path;
        const char* detail;
    };
    const std::vector<Case> refused = {
        {"a directory of root", rootOwned, "No write access to backup destination"},
        {"a directory below one of root", rootOwned + "/tar", "Failed to create backup directory"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        json s = storage();
        s["path"] = c.path;
        json a = run("backup.init", request(s));
        EXPECT_EQ(a["success"], false) << a.dump();
        const std::string detail = a.value("detail", "");
        EXPECT_NE(detail.find(c.detail), std::string::npos) << a.dump();
        EXPECT_NE(detail.find("system user quintovale"), std::string::npos) << a.dump();
    }
    EXPECT_TRUE(std::filesystem::is_empty(rootOwned));

    json ok = run("backup.init", request(storage()));
    ASSERT_EQ(ok["success"], true) << ok.dump() << daemon->console();
    EXPECT_TRUE(std::filesystem::is_empty(store));
    struct stat st{};
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kSystemUid);
}

TEST_F(TarLocal, FullStorageSaysTheDiskIsFull)
{
    std::string small = dir.file("small");
    ::mkdir(small.c_str(), 0755);
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k"), 0) << strerror(errno);
    ::chown(small.c_str(), kSystemUid, kSystemGid);
    json s = storage("full", false);
    s["path"] = small + "/tar";
    ASSERT_EQ(run("backup.init", request(s))["success"], true) << daemon->console();
    json b = run("backup.backup", request(s, src, {"tree"}));
    EXPECT_EQ(b["success"], false) << b.dump();
    EXPECT_NE(b.value("detail", "").find("No space left on device"), std::string::npos) << b.dump();
    ::umount2(small.c_str(), MNT_DETACH);
}

} // namespace tar_test
