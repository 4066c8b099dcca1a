// Backups for real: borg and restic from Debian, repositories on the local
// disk and over SSH to a private sshd, driven through the agent's service
// connection as the panel drives them.

#include "BackupTest.h"

#include <sstream>
#include <thread>

using namespace bktest;

namespace {

const char* kRepoPassword = "repo pass \"with\" quotes \\ and $dollar";

class Road : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0 || !privateMounts())
            GTEST_SKIP() << "needs root and a mount namespace";
        agent = std::make_unique<Agent>(dir.file("agent.sock"));
        daemon = std::make_unique<Daemon>(dir);
        auth = daemon->startWith(*agent);
        src = dir.file("src");
        ::mkdir(src.c_str(), 0755);
        makeUserTree(src + "/tree");
    }
    void TearDown() override
    {
        if (daemon) {
            // A job's files go when its program has exited, which may be
            // just after its final status reached the agent: judged once the
            // daemon has stopped.
            daemon.reset();
            auto left = runDirSecrets();
            EXPECT_TRUE(left.empty()) << "temporary key files left behind: " << *left.begin();
        }
    }
    bool borg() const { return GetParam() == "borg"; }

    json storage(const std::string& path, const std::string& name = "")
    {
        json s = {{"type", GetParam()}, {"protocol", "local"}, {"path", path}, {"user", "root"},
                  {"password", kRepoPassword}};
        if (!name.empty())
            s["name"] = name;
        return s;
    }
    json sshStorage(Sshd& sshd, const std::string& path, bool withKey, const std::string& name = "")
    {
        json s = {{"type", GetParam()},
                  {"protocol", "ssh/sftp"},
                  {"host", "127.0.0.1"},
                  {"port", sshd.port},
                  {"path", path},
                  {"user", "root"},
                  {"password", kRepoPassword},
                  {"knownHosts", sshd.knownHosts},
                  {"auth", withKey ? json{{"user", sshd.user}, {"key", sshd.clientKey}}
                                   : json{{"user", sshd.user}, {"password", sshd.password}}}};
        if (!name.empty())
            s["name"] = name;
        return s;
    }
    json request(const json& storage, const std::string& basepath = "", const json& paths = json::array())
    {
        json r = {{"cacheBaseDir", dir.file("cache")}, {"storage", storage}};
        if (!basepath.empty())
            r["target"] = {{"type", "files"}, {"basepath", basepath}, {"paths", paths}};
        return r;
    }
    json runOk(const std::string& cmd, const json& data)
    {
        auto a = agent->runJob(cmd, data);
        if (!a)
            ADD_FAILURE() << cmd << ": no final status\n" << daemon->console();
        else
            EXPECT_EQ((*a)["success"], true) << cmd << ": " << a->dump() << "\n" << daemon->console();
        return a ? *a : json();
    }
    // init, backup (with a missing path), restore elsewhere and compare, delete.
    void fullRoad(const std::function<json(const std::string&)>& storageNamed, const std::string& tag)
    {
        runOk("backup.init", request(storageNamed("")));
        json b = runOk("backup.backup", request(storageNamed(tag), src, {"tree", "missing"}));
        EXPECT_NE(daemon->console().find("Backup target dir not found: " + src + "/missing"), std::string::npos);
        ASSERT_TRUE(b.contains("name")) << b.dump();
        std::string name = b["name"];
        ASSERT_FALSE(name.empty());
        EXPECT_TRUE(b.contains("dataSize")) << b.dump();
        EXPECT_EQ(b.contains("archiveSize"), borg()) << b.dump();

        std::string dst = dir.file("dst-" + tag);
        ::mkdir(dst.c_str(), 0755);
        runOk("backup.restore", request(storageNamed(name), dst, {"tree"}));
        EXPECT_EQ(describeTree(dst + "/tree"), describeTree(src + "/tree"));
        int status = -1;
        std::string diff = sh("diff -r --no-dereference '" + src + "/tree' '" + dst + "/tree'", &status);
        EXPECT_EQ(status, 0) << diff;

        runOk("backup.delete", request(storageNamed(name)));
    }

    testsupport::TempDir dir{"qvbackup"};
    std::unique_ptr<Agent> agent;
    std::unique_ptr<Daemon> daemon;
    json auth;
    std::string src;
};

std::string toolName(const ::testing::TestParamInfo<std::string>& info)
{
    return info.param;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Qvbackup, Road, ::testing::Values("borg", "restic"), toolName);

TEST_P(Road, LocalRepository)
{
    std::string repo = dir.file("repo");
    fullRoad([&](const std::string& n) { return storage(repo, n); }, "daily");
    // The backup is gone from the repository.
    ::setenv("BORG_PASSPHRASE", kRepoPassword, 1);
    ::setenv("RESTIC_PASSWORD", kRepoPassword, 1);
    int status = -1;
    std::string out = sh(borg() ? "borg list --short " + repo : "restic -r " + repo + " snapshots --json", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find(borg() ? "daily" : "snapshot"), std::string::npos) << out;
    // restic's version is checked by the first job only.
    std::string console = daemon->console();
    size_t first = console.find("Checking the restic version");
    EXPECT_EQ(first == std::string::npos, borg());
    if (!borg()) {
        EXPECT_EQ(console.find("Checking the restic version", first + 1), std::string::npos);
    }
}

TEST_P(Road, OverSshWithKeyAndWithPassword)
{
    Sshd sshd;
    for (bool withKey : {true, false}) {
        SCOPED_TRACE(withKey ? "key" : "password");
        std::string repo = sshd.home + (withKey ? "/repo-key" : "/repo-pw");
        std::vector<std::string> seen;
        std::atomic<bool> stop{false};
        // Every command line while the jobs run: no secret may show.
        std::thread watcher([&] {
            while (!stop) {
                for (auto& c : allCommandLines())
                    seen.push_back(std::move(c));
                std::this_thread::yield();
            }
        });
        fullRoad([&](const std::string& n) { return sshStorage(sshd, repo, withKey, n); }, withKey ? "k" : "p");
        stop = true;
        watcher.join();
        bool sawTool = false;
        for (const auto& c : seen) {
            // borg is a script: its interpreter shows instead of the name.
            sawTool = sawTool || c.find(borg() ? "--log-json create" : "restic backup ") != std::string::npos;
            EXPECT_EQ(c.find(sshd.password), std::string::npos) << c;
            EXPECT_EQ(c.find(kRepoPassword), std::string::npos) << c;
            EXPECT_EQ(c.find("PRIVATE KEY"), std::string::npos) << c;
        }
        EXPECT_TRUE(sawTool) << "the watcher never saw the job's process";
        // Nor does the log show one (the debug log shows each request).
        std::string console = daemon->console();
        EXPECT_NE(console.find("~~REDACTED~~"), std::string::npos);
        EXPECT_EQ(console.find(sshd.password), std::string::npos);
        EXPECT_EQ(console.find(kRepoPassword), std::string::npos);
        EXPECT_EQ(console.find("PRIVATE KEY"), std::string::npos);
    }
}

TEST_P(Road, FailuresSayWhy)
{
    Sshd sshd;
    std::string repo = dir.file("repo");
    runOk("backup.init", request(storage(repo)));
    json wrongPassword = storage(repo, "x");
    wrongPassword["password"] = "not the password";
    json refused = sshStorage(sshd, sshd.home + "/r", true, "x");
    refused["port"] = testsupport::freePort();
    refused["knownHosts"] = "[127.0.0.1]:" + std::to_string(refused["port"].get<int>()) +
                            sshd.knownHosts.substr(sshd.knownHosts.find(' '));
    json unknownHost = sshStorage(sshd, sshd.home + "/r", true, "x");
    unknownHost["knownHosts"] = "";
    json otherHostKey = sshStorage(sshd, sshd.home + "/r", true, "x");
    otherHostKey["knownHosts"] = "[127.0.0.1]:" + std::to_string(sshd.port) + " " +
                                 [&] {
                                     std::string pub = testsupport::readFile(sshd.dir.file("other_key.pub"));
                                     return pub.substr(0, pub.find(' ', pub.find(' ') + 1)) + "\n";
                                 }();
    json wrongLogin = sshStorage(sshd, sshd.home + "/r", false, "x");
    wrongLogin["auth"]["password"] = "wrong";
    json wrongKey = sshStorage(sshd, sshd.home + "/r", true, "x");
    wrongKey["auth"]["key"] = sshd.otherKey;
    struct Case {
        const char* what;
        json storage;
        // Any of these: the tools pass on what ssh said in their own way
        // (borg may end before the last of ssh's lines arrive).
        std::vector<const char*> details;
    } cases[] = {
        {"wrong repository password", wrongPassword,
         {borg() ? "passphrase supplied in BORG_PASSPHRASE" : "wrong password"}},
        {"ssh host unreachable", refused, {"Connection refused"}},
        {"unknown host key", unknownHost, {"Host key verification failed"}},
        {"another host key", otherHostKey, {"Host key verification failed", "Remote: @@@@"}},
        {"wrong ssh password", wrongLogin, {"status code"}},
        {"key refused", wrongKey, {"Permission denied"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = agent->runJob("backup.backup", request(c.storage, src, {"tree"}), 120);
        ASSERT_TRUE(a) << daemon->console();
        EXPECT_EQ((*a)["success"], false) << a->dump();
        EXPECT_EQ((*a)["permanentError"], false) << a->dump();
        bool said = false;
        for (const char* d : c.details)
            said = said || (*a)["detail"].get<std::string>().find(d) != std::string::npos;
        EXPECT_TRUE(said) << a->dump();
        EXPECT_TRUE(runDirSecrets().empty());
    }
}

TEST_P(Road, FullDisk)
{
    std::string small = dir.file("small");
    ::mkdir(small.c_str(), 0755);
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=6m"), 0) << strerror(errno);
    std::string repo = small + "/repo";
    runOk("backup.init", request(storage(repo)));
    auto a = agent->runJob("backup.backup", request(storage(repo, "full"), src, {"tree"}), 120);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["success"], false) << a->dump();
    std::string detail = (*a)["detail"];
    std::transform(detail.begin(), detail.end(), detail.begin(), ::tolower);
    EXPECT_NE(detail.find("no space left on device"), std::string::npos) << a->dump();
    ::umount2(small.c_str(), MNT_DETACH);
}

TEST_P(Road, KilledMidRun)
{
    std::string big = dir.file("big");
    ::mkdir(big.c_str(), 0755);
    makeUserTree(big + "/tree", 96u << 20);
    std::string repo = dir.file("repo");
    runOk("backup.init", request(storage(repo)));
    unsigned id = agent->nextTask();
    agent->send("backup.backup", request(storage(repo, "killed"), big, {"tree"}), id);
    // The job's process is the worker's child.
    std::string worker = std::to_string(auth["pid"].get<pid_t>());
    pid_t victim = -1;
    auto end = deadline(kWait);
    while (victim < 0 && msLeft(end) > 0) {
        DIR* d = ::opendir("/proc");
        while (dirent* e = ::readdir(d)) {
            std::string st = testsupport::readFile(std::string("/proc/") + e->d_name + "/stat");
            size_t close = st.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream in(st.substr(close + 2));
            std::string state, ppid;
            in >> state >> ppid;
            if (ppid == worker)
                victim = static_cast<pid_t>(atoi(e->d_name));
        }
        ::closedir(d);
    }
    ASSERT_GT(victim, 0) << daemon->console();
    ::kill(victim, SIGKILL);
    auto a = agent->finalOf("backup.backup", id);
    ASSERT_TRUE(a) << daemon->console();
    EXPECT_EQ((*a)["success"], false);
    EXPECT_NE((*a)["detail"].get<std::string>().find("received signal 9"), std::string::npos) << a->dump();
}

TEST_P(Road, TwoJobsOnOneRepositoryRunOneAfterTheOther)
{
    std::string repo = dir.file("repo");
    runOk("backup.init", request(storage(repo)));
    unsigned first = agent->nextTask(), second = agent->nextTask();
    agent->send("backup.backup", request(storage(repo, "one"), src, {"tree"}), first);
    agent->send("backup.backup", request(storage(repo, "two"), src, {"tree"}), second);
    auto a = agent->finalOf("backup.backup", first);
    auto b = agent->finalOf("backup.backup", second);
    ASSERT_TRUE(a && b) << daemon->console();
    EXPECT_EQ((*a)["success"], true) << a->dump();
    EXPECT_EQ((*b)["success"], true) << b->dump();
    EXPECT_NE(daemon->console().find("[" + std::to_string(second) + "] Repository busy with another job, waiting"),
              std::string::npos);
}

// The programs run as the storage's local user, not as root: the key file,
// the cache and the working directory must all be that user's to use.
TEST_P(Road, RunsAsTheStorageUser)
{
    Sshd sshd;
    struct passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    ::chmod(dir.path().c_str(), 0755);
    std::string mine = dir.file("nobody");
    sh("mkdir -p '" + mine + "/src/tree/sub' && echo data > '" + mine + "/src/tree/sub/file' && chown -R nobody '" +
       mine + "'");
    for (bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "over ssh" : "local");
        json s = remote ? sshStorage(sshd, sshd.home + "/nobody-repo", true) : storage(mine + "/repo");
        s["user"] = "nobody";
        runOk("backup.init", request(s));
        s["name"] = "n1";
        json b = runOk("backup.backup", request(s, mine + "/src", {"tree"}));
        s["name"] = b.value("name", "");
        std::string dst = mine + (remote ? "/dst-remote" : "/dst-local");
        sh("mkdir '" + dst + "' && chown nobody '" + dst + "'");
        runOk("backup.restore", request(s, dst, {"tree"}));
        EXPECT_EQ(testsupport::readFile(dst + "/tree/sub/file"), "data\n");
        struct stat st{};
        ASSERT_EQ(::stat((dst + "/tree/sub/file").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, pw->pw_uid);
    }
    if (borg()) {
        struct stat st{};
        ASSERT_EQ(::stat(dir.file("cache/borg").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, pw->pw_uid);
    }
}

// A worker killed while a job holds a key file: the next worker removes it.
TEST(QvbackupWorker, KilledWorkerLeavesNoKeyFile)
{
    if (::geteuid() != 0 || !privateMounts())
        GTEST_SKIP() << "needs root and a mount namespace";
    testsupport::TempDir dir{"qvbackup"};
    Sshd sshd;
    Agent agent(dir.file("agent.sock"));
    Daemon daemon(dir);
    json auth = daemon.startWith(agent);
    // A known-hosts file is written, then ssh waits for a host that never
    // answers: a listening socket nobody accepts on.
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(silent, 1);
    socklen_t len = sizeof a;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    json storage = {{"type", "borg"}, {"protocol", "ssh/sftp"}, {"host", "127.0.0.1"}, {"port", ntohs(a.sin_port)},
                    {"path", "/r"}, {"user", "root"}, {"auth", {{"user", "u"}, {"key", sshd.clientKey}}}};
    agent.send("backup.init", {{"cacheBaseDir", dir.file("cache")}, {"storage", storage}}, 5);
    auto running = agent.expect([](const json& e) { return e["event"] == "packet" && e["taskId"] == 5; });
    ASSERT_TRUE(running) << daemon.console();
    EXPECT_EQ((*running)["data"]["running"], true);
    EXPECT_FALSE(runDirSecrets().empty());
    ::kill(auth["pid"].get<pid_t>(), SIGKILL);
    auto again = agent.expectAuth();
    ASSERT_TRUE(again) << daemon.console();
    // The new worker has swept before it connected.
    EXPECT_TRUE(runDirSecrets().empty());
    ::close(silent);
}
