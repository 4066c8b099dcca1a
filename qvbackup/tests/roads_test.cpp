// Backups for real: borg and restic from Debian, repositories on the local
// disk and over SSH to a private sshd, driven through the agent's service
// connection as the panel drives them.

#include "BackupTest.h"

#include <filesystem>
#include <iostream>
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
            const std::string runDir = daemon->runDir;
            daemon.reset();
            auto left = runDirSecrets(runDir);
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
        // A part the backup names and the tree lacks is skipped, and no
        // reason to warn: a web space's backup names parts few have.
        EXPECT_NE(daemon->consoleLine("Backup target dir not found: " + src + "/missing").find("] [INFO] "),
                  std::string::npos) << daemon->console();
        ASSERT_TRUE(b.contains("name")) << b.dump();
        std::string name = b["name"];
        ASSERT_FALSE(name.empty());
        EXPECT_TRUE(b.contains("dataSize")) << b.dump();
        // The first backup into a fresh repository adds something, whichever the tool.
        EXPECT_GT(b.value("archiveSize", uint64_t(0)), 0u) << b.dump();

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
    // The panel's form: the confirmed key alone, of another host.
    json otherConfirmedKey = sshStorage(sshd, sshd.home + "/r", true, "x");
    otherConfirmedKey.erase("knownHosts");
    otherConfirmedKey["hostkey"] = otherHostKey["knownHosts"].get<std::string>().substr(
        otherHostKey["knownHosts"].get<std::string>().find(' ') + 1);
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
        {"another confirmed host key", otherConfirmedKey, {"Host key verification failed", "Remote: @@@@"}},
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
        EXPECT_TRUE(runDirSecrets(daemon->runDir).empty());
    }
}

// A storage over SSH whose host key the panel does not know: the init reads
// the key the host offers and reports it instead of trusting it, creates
// nothing there, and works once the reported key comes back as known hosts.
TEST_P(Road, InitReportsAnUnknownHostKeyForConfirmation)
{
    Sshd sshd;
    std::string repo = sshd.home + "/confirm";
    json unknown = sshStorage(sshd, repo, true);
    unknown.erase("knownHosts");
    auto a = agent->runJob("backup.init", request(unknown), 60);
    ASSERT_TRUE(a) << daemon->console();
    EXPECT_EQ((*a)["success"], false) << a->dump();
    EXPECT_EQ((*a)["permanentError"], true) << a->dump();
    EXPECT_NE((*a)["detail"].get<std::string>().find("is not confirmed yet"), std::string::npos) << a->dump();
    ASSERT_TRUE(a->contains("hostkey")) << a->dump();
    // The key alone, as the panel keeps it: without the host and the line end.
    EXPECT_EQ((*a)["hostkey"], sshd.knownHosts.substr(sshd.knownHosts.find(' ') + 1,
                                                      sshd.knownHosts.size() - sshd.knownHosts.find(' ') - 2));
    EXPECT_FALSE(std::filesystem::exists(repo)) << "initialised on an unconfirmed host key";
    // Not learned for later: the next job without known hosts is still
    // refused by ssh.
    json later = unknown;
    later["name"] = "x";
    auto b = agent->runJob("backup.backup", request(later, src, {"tree"}), 60);
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)["success"], false) << b->dump();

    // Confirmed, it comes back as the storage's host key.
    json confirmed = unknown;
    confirmed["hostkey"] = (*a)["hostkey"];
    runOk("backup.init", request(confirmed));
    EXPECT_TRUE(std::filesystem::exists(repo));

    // A host that cannot be reached says so, with no key.
    json refused = unknown;
    refused["port"] = testsupport::freePort();
    auto c = agent->runJob("backup.init", request(refused), 60);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)["success"], false) << c->dump();
    EXPECT_FALSE(c->contains("hostkey")) << c->dump();
    EXPECT_NE((*c)["detail"].get<std::string>().find("Could not read the host key of [127.0.0.1]:"),
              std::string::npos) << c->dump();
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

// The worker's child that runs the job's backup (its command line holds
// the text; not restic's unlock or version check, nor a child that has not
// started its program yet). -1 when none came.
pid_t toolOf(pid_t worker, const std::string& text, double seconds = kWait)
{
    auto end = deadline(seconds);
    const std::string parent = std::to_string(worker);
    while (msLeft(end) > 0) {
        DIR* d = ::opendir("/proc");
        pid_t found = -1;
        while (dirent* e = ::readdir(d)) {
            std::string st = testsupport::readFile(std::string("/proc/") + e->d_name + "/stat");
            size_t close = st.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream in(st.substr(close + 2));
            std::string state, ppid;
            in >> state >> ppid;
            if (ppid != parent)
                continue;
            std::string cmd = testsupport::readFile(std::string("/proc/") + e->d_name + "/cmdline");
            std::replace(cmd.begin(), cmd.end(), '\0', ' ');
            if (cmd.find(text) != std::string::npos)
                found = static_cast<pid_t>(atoi(e->d_name));
        }
        ::closedir(d);
        if (found > 0)
            return found;
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 10);
    }
    return -1;
}

bool gone(pid_t pid, double seconds)
{
    auto end = deadline(seconds);
    while (msLeft(end) > 0) {
        std::string st = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
        size_t close = st.rfind(')');
        // A zombie has ended too: its parent may be gone itself.
        if (close == std::string::npos || st.compare(close + 2, 1, "Z") == 0)
            return true;
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 20);
    }
    return false;
}

// The tool killed in the middle of a backup: the job fails saying so, and
// the lock the tool left does not stop the next delete, nor the tool's own
// check of the repository.
TEST_P(Road, KilledMidRun)
{
    std::string big = dir.file("big");
    ::mkdir(big.c_str(), 0755);
    makeUserTree(big + "/tree", 96u << 20);
    std::string repo = dir.file("repo");
    runOk("backup.init", request(storage(repo)));
    json first = runOk("backup.backup", request(storage(repo, "first"), src, {"tree"}));
    unsigned id = agent->nextTask();
    agent->send("backup.backup", request(storage(repo, "killed"), big, {"tree"}), id);
    pid_t victim = toolOf(auth["pid"].get<pid_t>(), borg() ? "--log-json create" : " --json backup");
    ASSERT_GT(victim, 0) << daemon->console();
    // Killed once it holds the repository's lock: for restic a lock file
    // that is whole (restic ignores one it cannot read), which its local
    // storage marks by making it read-only.
    auto end = deadline(kWait);
    auto locked = [&] {
        if (borg())
            return std::filesystem::exists(repo + "/lock.exclusive");
        for (const auto& e : std::filesystem::directory_iterator(repo + "/locks")) {
            struct stat st{};
            if (::stat(e.path().c_str(), &st) == 0 && st.st_size > 0 && (st.st_mode & 0200) == 0)
                return true;
        }
        return false;
    };
    while (!locked() && msLeft(end) > 0) {
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 10);
    }
    ASSERT_TRUE(locked()) << daemon->console();
    ::kill(victim, SIGKILL);
    auto a = agent->finalOf("backup.backup", id);
    ASSERT_TRUE(a) << daemon->console();
    EXPECT_EQ((*a)["success"], false);
    EXPECT_NE((*a)["detail"].get<std::string>().find("received signal 9"), std::string::npos) << a->dump();

    runOk("backup.delete", request(storage(repo, first.value("name", ""))));
    ::setenv("BORG_PASSPHRASE", kRepoPassword, 1);
    ::setenv("RESTIC_PASSWORD", kRepoPassword, 1);
    int status = -1;
    std::string out = sh(borg() ? "borg check " + repo + " 2>&1"
                                : "restic -r " + repo + " --cache-dir " + dir.file("check-cache") + " check 2>&1",
                         &status);
    EXPECT_EQ(status, 0) << out;
}

// A worker killed with -9 takes its tool with it: the tool neither finishes
// an archive the panel never hears of nor holds the repository against the
// next worker's jobs.
TEST_P(Road, KilledWorkerEndsItsTool)
{
    std::string big = dir.file("big");
    ::mkdir(big.c_str(), 0755);
    makeUserTree(big + "/tree", 96u << 20);
    std::string repo = dir.file("repo");
    runOk("backup.init", request(storage(repo)));
    agent->send("backup.backup", request(storage(repo, "orphan"), big, {"tree"}), agent->nextTask());
    pid_t tool = toolOf(auth["pid"].get<pid_t>(), borg() ? "--log-json create" : " --json backup");
    ASSERT_GT(tool, 0) << daemon->console();
    ::kill(auth["pid"].get<pid_t>(), SIGKILL);
    ASSERT_TRUE(gone(tool, 120)) << "the tool outlived its worker";
    ASSERT_TRUE(agent->expectAuth()) << daemon->console();

    ::setenv("BORG_PASSPHRASE", kRepoPassword, 1);
    ::setenv("RESTIC_PASSWORD", kRepoPassword, 1);
    int status = -1;
    std::string list = sh(borg() ? "borg list --short " + repo + " 2>&1"
                                 : "restic -r " + repo + " --no-cache snapshots --json 2>&1",
                          &status);
    EXPECT_EQ(status, 0) << list;
    EXPECT_EQ(list.find(borg() ? "orphan" : "\"orphan\""), std::string::npos) << list;
    runOk("backup.backup", request(storage(repo, "next"), src, {"tree"}));
}

// A repository another borg holds for a moment (another job on it, or the
// storage's server of a connection that was cut and has not yet heard of
// it) is waited for: borg alone gives up after a second.
TEST_P(Road, ARepositoryHeldForAMomentIsWaitedFor)
{
    if (!borg())
        GTEST_SKIP() << "restic of this release cannot wait for a lock";
    std::string repo = dir.file("repo");
    runOk("backup.init", request(storage(repo)));
    const std::string held = dir.file("held"), release = dir.file("release");
    pid_t holder = ::fork();
    if (holder == 0) {
        ::setenv("BORG_BASE_DIR", dir.file("holder-base").c_str(), 1);
        const std::string script = "touch '" + held + "'; while [ ! -e '" + release + "' ]; do sleep 0.05; done";
        ::execlp("borg", "borg", "with-lock", repo.c_str(), "/bin/sh", "-c", script.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto end = deadline(kWait);
    while (!std::filesystem::exists(held) && msLeft(end) > 0 && ::waitpid(holder, nullptr, WNOHANG) == 0) {
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 10);
    }
    ASSERT_TRUE(std::filesystem::exists(held)) << "the holder never took the lock";
    unsigned id = agent->nextTask();
    agent->send("backup.backup", request(storage(repo, "waited"), src, {"tree"}), id);
    // Three times borg's own wait: a backup that gave up has said so.
    auto early = agent->finalOf("backup.backup", id, 3);
    std::ofstream(release).close();
    int status = -1;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_FALSE(early) << "ended while the lock was held: " << early->dump();
    auto a = agent->finalOf("backup.backup", id);
    ASSERT_TRUE(a) << daemon->console();
    EXPECT_EQ((*a)["success"], true) << a->dump() << "\n" << daemon->console();
    EXPECT_FALSE(std::filesystem::exists(repo + "/lock.exclusive"));
}

// A check killed while it held the repository's exclusive lock leaves that
// lock behind, and a backup cannot take its own shared lock beside it: the
// next backup still succeeds, and no lock is left in the repository.
TEST_P(Road, AStaleExclusiveLockDoesNotFailTheNextBackup)
{
    if (borg())
        GTEST_SKIP() << "borg itself breaks the lock of a process gone from this host";
    std::string big = dir.file("big");
    ::mkdir(big.c_str(), 0755);
    makeUserTree(big + "/tree", 96u << 20);
    std::string repo = dir.file("repo");
    runOk("backup.init", request(storage(repo)));
    runOk("backup.backup", request(storage(repo, "first"), big, {"tree"}));

    // A whole lock file: restic's local storage makes it read-only once written.
    auto locks = [&] {
        int whole = 0;
        for (const auto& e : std::filesystem::directory_iterator(repo + "/locks")) {
            struct stat st{};
            if (::stat(e.path().c_str(), &st) == 0 && st.st_size > 0 && (st.st_mode & 0200) == 0)
                ++whole;
        }
        return whole;
    };
    ::setenv("RESTIC_PASSWORD", kRepoPassword, 1);
    const std::string cache = dir.file("check-cache");
    ::mkdir(cache.c_str(), 0700);
    pid_t check = ::fork();
    if (check == 0) {
        ::execlp("restic", "restic", "-r", repo.c_str(), "--cache-dir", cache.c_str(), "check", "--read-data",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::unsetenv("RESTIC_PASSWORD");
    auto end = deadline(kWait);
    while (locks() == 0 && msLeft(end) > 0 && ::waitpid(check, nullptr, WNOHANG) == 0) {
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 5);
    }
    ::kill(check, SIGKILL);
    ::waitpid(check, nullptr, 0);
    ASSERT_EQ(locks(), 1) << "the check ended before it was killed";

    json b = runOk("backup.backup", request(storage(repo, "second"), src, {"tree"}));
    EXPECT_TRUE(b.contains("name")) << b.dump();
    EXPECT_EQ(locks(), 0);
}

// A host that accepts the connection and never says a word: ssh gives up
// (the service's setting shortens its wait) and the job ends with a status.
TEST_P(Road, SilentSshHostEndsTheJob)
{
    daemon.reset();
    ::setenv("QV_BACKUP_SSH_TIMEOUT", "2", 1);
    daemon = std::make_unique<Daemon>(dir);
    daemon->startWith(*agent);
    ::unsetenv("QV_BACKUP_SSH_TIMEOUT");

    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> held;
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        while (!stop) {
            pollfd p{silent, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) {
                int c = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    held.push_back(c);
            }
        }
    });
    json s = {{"type", GetParam()}, {"protocol", "ssh/sftp"}, {"host", "127.0.0.1"}, {"port", ntohs(a.sin_port)},
              {"path", "/r"}, {"user", "root"}, {"password", kRepoPassword}, {"name", "silent"},
              {"knownHosts", "[127.0.0.1]:1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n"},
              {"auth", {{"user", "u"}, {"password", "p"}}}};
    auto r = agent->runJob("backup.backup", request(s, src, {"tree"}), 90);
    stop = true;
    acceptor.join();
    EXPECT_FALSE(held.empty()) << "the host was never reached";
    for (int c : held)
        ::close(c);
    ::close(silent);
    ASSERT_TRUE(r) << "no final status\n" << daemon->console();
    EXPECT_EQ((*r)["success"], false) << r->dump();
    EXPECT_NE((*r)["detail"].get<std::string>().find("timed out"), std::string::npos) << r->dump();
}

// A backup host that floods standard error (borg passes on every line of
// it as a warning): what the worker keeps, and the status detail, stay
// small.
TEST_P(Road, HostFloodingStandardErrorIsCut)
{
    Sshd sshd;
    // Every login runs the flood instead of the repository server: 24 MB of
    // lines, then a moment for the tool to read them before the end.
    std::string pub = testsupport::readFile(sshd.dir.file("client_key.pub"));
    writeFile(sshd.dir.file("authorized_keys"),
              "command=\"yes 'Remote flood line that goes on and on and on and on and on and on and on and on and on "
              "and on and on and on and on' | head -c 24000000 >&2; sleep 1\" " + pub, 0644);
    auto vm = [](pid_t pid, const char* key) {
        std::string status = testsupport::readFile("/proc/" + std::to_string(pid) + "/status");
        size_t at = status.find(key);
        return at == std::string::npos ? -1L : atol(status.c_str() + at + strlen(key) + 1);
    };
    pid_t worker = auth["pid"].get<pid_t>();
    long before = vm(worker, "VmRSS:");
    ASSERT_GT(before, 0);
    auto r = agent->runJob("backup.backup", request(sshStorage(sshd, sshd.home + "/flood", true, "f"), src, {"tree"}),
                           180);
    long peak = vm(worker, "VmHWM:");
    ASSERT_TRUE(r) << daemon->console();
    EXPECT_EQ((*r)["success"], false) << r->dump().substr(0, 2000);
    std::string detail = (*r)["detail"];
    EXPECT_LE(detail.size(), 16u * 1024 + 256) << detail.substr(0, 2000);
    // restic keeps what ssh says to itself; borg passes on every line.
    if (borg()) {
        EXPECT_NE(detail.find("bytes left out"), std::string::npos) << detail.substr(0, 2000);
    }
    // Before the bound, 24 MB of it cost the worker some 200 MB. A
    // sanitized worker keeps what it freed in quarantine (hundreds of MB
    // of the flood's lines), so its resident size says nothing there.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peak - before, 24 * 1024) << "kB: " << before << " -> " << peak;
#endif
    std::cout << "worker kB: " << before << " -> peak " << peak << ", detail " << detail.size() << " bytes\n";
}

// The tool's ssh below it: its child whose command line holds the text.
pid_t sshOf(pid_t tool)
{
    return toolOf(tool, "ssh -o StrictHostKeyChecking=yes");
}

// A storage host that floods standard error and then stalls behind a live
// connection (ssh's keep-alives are answered): the job ends once the tool
// has written nothing for the inactivity limit (the service's setting
// shortens it), and the tool's ssh ends with it.
TEST_P(Road, StalledHostEndsTheJobAfterTheInactivityLimit)
{
    daemon.reset();
    ::setenv("QV_BACKUP_INACTIVITY_TIMEOUT", "3", 1);
    daemon = std::make_unique<Daemon>(dir);
    auth = daemon->startWith(*agent);
    ::unsetenv("QV_BACKUP_INACTIVITY_TIMEOUT");
    Sshd sshd;
    std::string pub = testsupport::readFile(sshd.dir.file("client_key.pub"));
    writeFile(sshd.dir.file("authorized_keys"),
              "command=\"yes 'Remote flood line' | head -c 2000000 >&2; exec sleep 60\" " + pub, 0644);
    unsigned id = agent->nextTask();
    agent->send("backup.backup", request(sshStorage(sshd, sshd.home + "/stall", true, "s"), src, {"tree"}), id);
    pid_t tool = toolOf(auth["pid"].get<pid_t>(), borg() ? "--log-json create" : " --json backup");
    ASSERT_GT(tool, 0) << daemon->console();
    pid_t ssh = sshOf(tool);
    ASSERT_GT(ssh, 0) << daemon->console();
    auto r = agent->finalOf("backup.backup", id, 90);
    ASSERT_TRUE(r) << "no final status\n" << daemon->console();
    EXPECT_EQ((*r)["success"], false) << r->dump().substr(0, 2000);
    EXPECT_NE((*r)["detail"].get<std::string>().find("wrote nothing for 3 seconds"), std::string::npos)
        << r->dump().substr(0, 2000);
    EXPECT_TRUE(gone(ssh, kWait)) << "the tool's ssh outlived the job";
}

// The service stopped during a job over ssh whose host holds the session
// open: the tool's ssh ends with the tool, closing its session there.
TEST_P(Road, StoppedServiceEndsTheToolsSsh)
{
    Sshd sshd;
    std::string pub = testsupport::readFile(sshd.dir.file("client_key.pub"));
    writeFile(sshd.dir.file("authorized_keys"), "command=\"exec sleep 60\" " + pub, 0644);
    agent->send("backup.backup", request(sshStorage(sshd, sshd.home + "/held", true, "h"), src, {"tree"}),
                agent->nextTask());
    pid_t tool = toolOf(auth["pid"].get<pid_t>(), borg() ? "--log-json create" : " --json backup");
    ASSERT_GT(tool, 0) << daemon->console();
    pid_t ssh = sshOf(tool);
    ASSERT_GT(ssh, 0) << daemon->console();
    daemon.reset();
    EXPECT_TRUE(gone(tool, kWait)) << "the tool outlived the service";
    EXPECT_TRUE(gone(ssh, kWait)) << "the tool's ssh outlived the service";
    ::kill(ssh, SIGKILL);
}

// A link planted in the restore's target (here to a file only root may
// read and write) is replaced, never written through; a link that is
// already there where the backup has one is no reason to fail.
TEST_P(Road, RestoreReplacesLinksPlantedInTheTarget)
{
    std::string repo = dir.file("repo");
    runOk("backup.init", request(storage(repo)));
    json b = runOk("backup.backup", request(storage(repo, "links"), src, {"tree"}));
    std::string secret = dir.file("root-only");
    writeFile(secret, "root's own\n", 0600);
    std::string dst = dir.file("live");
    sh("mkdir -p '" + dst + "/tree/www' && chmod -R 755 '" + dst + "'");
    ASSERT_EQ(::symlink(secret.c_str(), (dst + "/tree/www/index.html").c_str()), 0);
    ASSERT_EQ(::symlink("elsewhere", (dst + "/tree/link-to-index").c_str()), 0);
    writeFile(dst + "/tree/kept.txt", "not in the backup\n");

    runOk("backup.restore", request(storage(repo, b.value("name", "")), dst, {"tree"}));
    EXPECT_EQ(testsupport::readFile(secret), "root's own\n");
    struct stat st{};
    ASSERT_EQ(::lstat((dst + "/tree/www/index.html").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(testsupport::readFile(dst + "/tree/www/index.html"), "<h1>hello</h1>\n");
    char target[256] = {};
    ASSERT_GT(::readlink((dst + "/tree/link-to-index").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "www/index.html");
    EXPECT_EQ(testsupport::readFile(dst + "/tree/kept.txt"), "not in the backup\n");
    std::string left = sh("ls -A '" + dst + "'");
    EXPECT_EQ(left, "tree\n") << "a staging directory was left";
}

// A restore of one path's contents ("contents"): the backed-up directory
// comes back as the target directory itself, as a maildir restored into
// another mailbox's, and a staging directory or a folder of the path's
// name is left in it.
TEST_P(Road, OnePathsContentsRestoreIntoTheTargetItself)
{
    std::string repo = dir.file("repo");
    runOk("backup.init", request(storage(repo)));
    json b = runOk("backup.backup", request(storage(repo, "contents"), src, {"tree"}));
    std::string dst = dir.file("other-maildir");
    ::mkdir(dst.c_str(), 0755);
    writeFile(dst + "/kept.txt", "the target's own\n");
    json r = request(storage(repo, b.value("name", "")), dst, {"tree"});
    r["target"]["contents"] = true;
    runOk("backup.restore", r);
    std::string diff = sh("diff -r --no-dereference --exclude=kept.txt '" + src + "/tree' '" + dst + "'");
    EXPECT_EQ(diff, "");
    EXPECT_EQ(testsupport::readFile(dst + "/kept.txt"), "the target's own\n");
    EXPECT_FALSE(std::filesystem::exists(dst + "/tree")) << sh("ls -A '" + dst + "'");
    EXPECT_EQ(sh("ls -A '" + dst + "' | grep -c qvbackup-restore"), "0\n");
}

// An archive whose restored path is a link (a storage's archive is no
// more trusted than its host): its contents are never read through it, and
// nothing reaches the place it names.
TEST_P(Road, ContentsOfAPathThatIsALinkAreNotFollowed)
{
    std::string repo = dir.file("repo");
    std::string elsewhere = dir.file("elsewhere");
    ::mkdir(elsewhere.c_str(), 0755);
    writeFile(elsewhere + "/planted", "outside the path\n");
    std::string linked = dir.file("linked");
    ::mkdir(linked.c_str(), 0755);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (linked + "/tree").c_str()), 0);
    runOk("backup.init", request(storage(repo)));
    json b = runOk("backup.backup", request(storage(repo, "link"), linked, {"tree"}));
    std::string dst = dir.file("maildir");
    ::mkdir(dst.c_str(), 0755);
    json r = request(storage(repo, b.value("name", "")), dst, {"tree"});
    r["target"]["contents"] = true;
    auto a = agent->runJob("backup.restore", r);
    ASSERT_TRUE(a) << daemon->console();
    EXPECT_FALSE(std::filesystem::exists(dst + "/planted")) << a->dump();
    EXPECT_EQ(sh("ls -A '" + dst + "'"), "") << a->dump();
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
    // The user's cache, where the user may write.
    struct stat st{};
    std::string cache = dir.file("cache/" + GetParam() + "/" + std::to_string(pw->pw_uid));
    ASSERT_EQ(::stat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    if (!borg()) {
        EXPECT_NE(sh("ls -A '" + cache + "'"), "") << "restic kept nothing in its cache";
    }
}

// A directory that stands in the target keeps its owner and group: the
// tool runs as the web space's user, who cannot give a restored directory
// the web server's group, so what the tool made is no record of the
// backup's. The group, in the backup and in place, is one the user is no
// member of, as the web server's is.
TEST_P(Road, AnExistingDirectoryKeepsItsOwnerAndGroup)
{
    struct passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    const gid_t other = 0;
    ::chmod(dir.path().c_str(), 0755);
    std::string mine = dir.file("nobody");
    sh("mkdir -p '" + mine + "/src/htdocs/sub' && echo page > '" + mine + "/src/htdocs/index.html' && chown -R nobody '" +
       mine + "' && chown nobody:" + std::to_string(other) + " '" + mine + "/src/htdocs' && chmod 750 '" + mine +
       "/src/htdocs'");
    json s = storage(mine + "/repo");
    s["user"] = "nobody";
    runOk("backup.init", request(s));
    s["name"] = "g1";
    json b = runOk("backup.backup", request(s, mine + "/src", {"htdocs"}));
    s["name"] = b.value("name", "");

    // The live web root: the user's, the other group's, nothing in it.
    std::string dst = mine + "/live";
    sh("mkdir -p '" + dst + "/htdocs' && chown nobody '" + dst + "' && chown nobody:" + std::to_string(other) + " '" +
       dst + "/htdocs' && chmod 750 '" + dst + "/htdocs'");
    runOk("backup.restore", request(s, dst, {"htdocs"}));
    EXPECT_EQ(testsupport::readFile(dst + "/htdocs/index.html"), "page\n");
    struct stat st{};
    ASSERT_EQ(::stat((dst + "/htdocs").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    EXPECT_EQ(st.st_gid, other) << "the directory took the restoring user's group";
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat((dst + "/htdocs/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
}

// The cache below a web space, whose user may have put a link where the
// cache goes (here to a directory of root's): nothing of root's is made or
// handed to the user through it; a plain directory of the user's serves.
TEST_P(Road, LinkPlantedWhereTheCacheGoesGetsNothingChowned)
{
    struct passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    ::chmod(dir.path().c_str(), 0755);
    const std::string roots = dir.file("roots");
    sh("mkdir -m 0755 '" + roots + "' && echo secret > '" + roots + "/file'");
    auto contents = [&] { return sh("cd '" + roots + "' && find . -printf '%p %u %m\\n' | sort"); };
    const std::string before = contents();

    for (bool planted : {true, false}) {
        SCOPED_TRACE(planted ? "a link to root's directory" : "the user's own directory");
        const std::string home = dir.file(planted ? "home-planted" : "home-plain");
        sh("mkdir -p '" + home + "/src/tree' && echo data > '" + home + "/src/tree/file' && chown -R nobody '" +
           home + "'");
        if (planted)
            sh("su -s /bin/sh nobody -c \"ln -s '" + roots + "' '" + home + "/.cache'\"");
        json s = storage(home + "/repo");
        s["user"] = "nobody";
        json init = {{"cacheBaseDir", home + "/.cache"}, {"storage", s}};
        auto a = agent->runJob("backup.init", init);
        ASSERT_TRUE(a) << daemon->console();
        if (planted) {
            EXPECT_EQ((*a)["success"], false) << a->dump();
            EXPECT_NE(a->value("detail", "").find("Failed to create cache directory"), std::string::npos)
                << a->dump();
        } else {
            EXPECT_EQ((*a)["success"], true) << a->dump() << daemon->console();
            s["name"] = "b1";
            json b = init;
            b["storage"] = s;
            b["target"] = {{"type", "files"}, {"basepath", home + "/src"}, {"paths", {"tree"}}};
            auto r = agent->runJob("backup.backup", b);
            ASSERT_TRUE(r) << daemon->console();
            EXPECT_EQ((*r)["success"], true) << r->dump();
            struct stat st{};
            ASSERT_EQ(::lstat((home + "/.cache/" + GetParam() + "/" + std::to_string(pw->pw_uid)).c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, pw->pw_uid);
        }
        EXPECT_EQ(contents(), before) << "root's directory was changed through the link";
    }
}

// A worker killed while a job holds a key file: the next worker removes it,
// from its own run directory only; the key files of another daemon of the
// host (in the default directory) stay, and the log is the daemon's own.
TEST(QvbackupWorker, KilledWorkerLeavesNoKeyFile)
{
    if (::geteuid() != 0 || !privateMounts())
        GTEST_SKIP() << "needs root and a mount namespace";
    const std::string foreign = "/var/run/qvbackup/.other-repo_AbC123";
    writeFile(foreign, "another daemon's key\n", 0600);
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
                    {"path", "/r"}, {"user", "root"}, {"auth", {{"user", "u"}, {"key", sshd.clientKey}}},
                    // A known host: the job goes to borg (without one it
                    // would only read the host's key, holding no key file).
                    {"knownHosts", "[127.0.0.1]:" + std::to_string(ntohs(a.sin_port)) +
                                       sshd.knownHosts.substr(sshd.knownHosts.find(' '))}};
    agent.send("backup.init", {{"cacheBaseDir", dir.file("cache")}, {"storage", storage}}, 5);
    auto running = agent.expect([](const json& e) { return e["event"] == "packet" && e["taskId"] == 5; });
    ASSERT_TRUE(running) << daemon.console();
    EXPECT_EQ((*running)["data"]["running"], true);
    EXPECT_FALSE(runDirSecrets(daemon.runDir).empty());
    ::kill(auth["pid"].get<pid_t>(), SIGKILL);
    auto again = agent.expectAuth();
    ASSERT_TRUE(again) << daemon.console();
    // The new worker has swept before it connected.
    EXPECT_TRUE(runDirSecrets(daemon.runDir).empty());
    ::close(silent);
    EXPECT_EQ(runDirSecrets("/var/run/qvbackup"), std::set<std::string>{".other-repo_AbC123"});
    EXPECT_NE(testsupport::readFile(daemon.logFile).find("Removing stale temporary file " + daemon.runDir + "/."),
              std::string::npos)
        << testsupport::readFile(daemon.logFile);
}
