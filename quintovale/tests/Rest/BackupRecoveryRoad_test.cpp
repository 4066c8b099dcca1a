// Backups through the real programs where the road is rough: the service as
// root with the panel host's own agent, the backup daemon of this tree
// logged in to it, and Debian's daemons as storage hosts (vsftpd over
// FTPS, sshd for borg and restic). A tar storage on an FTPS host carries a
// web space there and back; a host the daemon cannot trust, or one that
// would take the login in the clear, fails the backup with the reason. A
// daemon killed in the middle of a backup takes its transfer with it and
// leaves the job failed with a reason, the repository whole and nothing to
// restore from; a daemon that comes back changes only the jobs of its own
// server, whatever it claims.

#include "BackupRoadFixture.h"

#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace backuprecoveryroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

class BackupRecovery : public BackupRoadFixture {
protected:
    // A storage made through REST; its path below /servers/.
    std::string makeStorage(const json& input)
    {
        json made = api("POST", "/servers/localhost/backup/storage", input);
        EXPECT_EQ(made["status"], 201) << made.dump() << log();
        if (made["status"] != 201)
            return "";
        const std::string location = made["location"];
        return location.substr(location.find("/servers/"));
    }
    // The storage once its initialisation was answered.
    json settledStorage(const std::string& storagePath)
    {
        json seen;
        EXPECT_TRUE(waitFor([&] {
            seen = api("GET", storagePath)["body"]["data"];
            return seen.value("status", "") == "ok" || seen.value("status", "") == "error";
        }, 90)) << seen.dump() << daemonLog();
        return seen;
    }
    void useAsDefault(const std::string& storagePath)
    {
        json service = api("PATCH", "/servers/localhost/backup",
                           {{"managed", true}, {"defaultStorage", storagePath.substr(storagePath.rfind('/') + 1)}});
        ASSERT_EQ(service["status"], 204) << service.dump() << log();
    }

    // A web space with files of its user, modes and a link; its document
    // root.
    std::string makeWebSpace(const std::string& name)
    {
        json w = makeOwnWebContract(name, {{"backup", {{"count", 10}, {"wait", 0}}}});
        EXPECT_EQ(w["status"], 201) << w.dump();
        EXPECT_TRUE(systemAccountMade(name)) << log();
        return fillSite(name, 300000);
    }

    std::string jobState(const std::string& name)
    {
        return one("SELECT BJ_STATUS FROM BACKUPJOBS WHERE BJ_OBJECTNAME='" + name + "' ORDER BY BJ_ID DESC LIMIT 1");
    }
    std::string jobsSeen() { return query("SELECT BJ_ID, BJ_STATUS, COALESCE(BJ_MESSAGE, '') FROM BACKUPJOBS"); }
};

// A login password with what a URL or a quoted word would take apart.
const std::string kFtpPassword = "ftp \"pass\" 'it' \\ with:@/?#%20;$(x)";

json ftpsStorage(int port, const std::string& user, const std::string& path)
{
    return {{"type", "tar"}, {"description", "ftps"}, {"host", "127.0.0.1"}, {"port", port}, {"path", path},
            {"auth", {{"user", user}, {"password", kFtpPassword}}}};
}

// A web space backed up with tar onto an FTPS host and restored from there:
// the archive lies in the FTP login's directory, the job shows its size,
// and the files, links, owners and modes come back as they were. The
// login's password is never shown nor logged.
TEST_F(BackupRecovery, ATarStorageOnAnFtpsHostCarriesAWebSpaceThereAndBack)
{
    startPanel();
    const RealService::Ftps ftps = svc.startFtps();
    const std::string ftpUser = makeStorageUser("bkf", kFtpPassword);
    RealService::trustFtpsInThisThread(ftps);
    startDaemon();

    const std::string storagePath = makeStorage(ftpsStorage(ftps.port, ftpUser, "backups/tar"));
    ASSERT_FALSE(storagePath.empty());
    json storage = settledStorage(storagePath);
    ASSERT_EQ(storage["status"], "ok") << storage.dump() << daemonLog() << testsupport::readFile(ftps.logFile);
    const std::string remoteDir = homeOf(ftpUser) + "/backups/tar";
    useAsDefault(storagePath);

    const std::string name = uniqueName("bkf");
    const std::string site = makeWebSpace(name);
    ASSERT_FALSE(HasFailure());
    const std::string copy = tmp / "site-copy";
    ASSERT_EQ(testsupport::run({"/bin/cp", "-a", site, copy}).status, 0);
    const std::string before = described(site);

    json job = api("POST", "/backup/web/" + name, json::object());
    ASSERT_EQ(job["status"], 201) << job.dump() << log();
    const std::string jobLocation = job["location"];
    const std::string jobPath = jobLocation.substr(jobLocation.find("/backup/jobs/"));
    ASSERT_TRUE(waitFor([&] { return jobState(name) == "6"; }, 180))
        << jobsSeen() << daemonLog() << testsupport::readFile(ftps.logFile);
    json details = api("GET", jobPath);
    ASSERT_EQ(details["status"], 200) << details.dump();
    EXPECT_EQ(details["body"]["data"]["status"], "finished") << details.dump();

    // The archive went over the wire to the FTP login, and is what it says.
    const std::string archive = one("SELECT BJ_ARCHIVENAME FROM BACKUPJOBS WHERE BJ_OBJECTNAME='" + name + "'");
    ASSERT_FALSE(archive.empty());
    struct stat st {};
    ASSERT_EQ(::stat((remoteDir + "/" + archive).c_str(), &st), 0) << archive;
    EXPECT_EQ(st.st_uid, ::getpwnam(ftpUser.c_str())->pw_uid);
    EXPECT_EQ(details["body"]["data"].value("archiveSize", 0LL), static_cast<long long>(st.st_size))
        << details.dump();
    auto listed = testsupport::run({"/usr/bin/tar", "-tf", remoteDir + "/" + archive});
    ASSERT_EQ(listed.status, 0) << listed.out;
    EXPECT_NE(listed.out.find("private/secret.txt"), std::string::npos) << listed.out;

    // Damaged, then restored from the FTPS host.
    std::filesystem::remove_all(site + "/private");
    std::ofstream(site + "/index.html") << "defaced\n";
    std::filesystem::remove(site + "/blob.bin");
    json restore = api("POST", jobPath, json::object());
    ASSERT_EQ(restore["status"], 204) << restore.dump() << log();
    ASSERT_TRUE(waitFor([&] { return one("SELECT RJ_STATUS FROM RESTOREJOBS") == "6"; }, 180))
        << one("SELECT RJ_STATUS || ' ' || COALESCE(RJ_MESSAGE, '') FROM RESTOREJOBS") << daemonLog();
    auto diff = testsupport::run({"/usr/bin/diff", "-r", "--no-dereference", copy, site});
    EXPECT_EQ(diff.status, 0) << diff.out;
    EXPECT_EQ(described(site), before);

    for (const std::string& text : {api("GET", storagePath)["text"].get<std::string>(), daemonLog(), log()})
        EXPECT_EQ(text.find(kFtpPassword), std::string::npos) << "the FTP login's password is input only";
}

// The backup daemon killed while it uploads a tar archive to an FTPS host:
// the upload stops with it, the job ends failed with a reason once a
// daemon is back, and the next backup of the web space goes to the host.
TEST_F(BackupRecovery, AKilledDaemonStopsItsFtpsUploadAndTheJobFails)
{
    startPanel();
    const RealService::Ftps ftps = svc.startFtps();
    const std::string ftpUser = makeStorageUser("bkd", kFtpPassword);
    RealService::trustFtpsInThisThread(ftps);
    startDaemon();
    const std::string storagePath = makeStorage(ftpsStorage(ftps.port, ftpUser, "backups"));
    ASSERT_FALSE(storagePath.empty());
    ASSERT_EQ(settledStorage(storagePath).value("status", ""), "ok");
    useAsDefault(storagePath);
    const std::string name = uniqueName("bkd");
    const std::string site = makeWebSpace(name);
    ASSERT_FALSE(HasFailure());
    auto fill = testsupport::run({"/bin/sh", "-c", "head -c 1200000000 /dev/urandom > '" + site + "/big.bin'"});
    ASSERT_EQ(fill.status, 0) << fill.out;
    const std::string remoteDir = homeOf(ftpUser) + "/backups";
    auto uploaded = [&] {
        uintmax_t total = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(remoteDir, ec))
            total += e.is_regular_file(ec) ? e.file_size(ec) : 0;
        return total;
    };
    // vsftpd's sessions: the processes its listener forked.
    auto sessions = [&] {
        std::string out;
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            const std::string pid = e.path().filename();
            if (pid.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const std::string stat = testsupport::readFile("/proc/" + pid + "/stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream fields(stat.substr(close + 2));
            std::string state;
            pid_t parent = 0;
            fields >> state >> parent;
            if (parent == ftps.pid)
                out += pid + " ";
        }
        return out;
    };
    json job = api("POST", "/backup/web/" + name, json::object());
    ASSERT_EQ(job["status"], 201) << job.dump();
    const std::string jobLocation = job["location"];
    const std::string killedJob = jobLocation.substr(jobLocation.find("/backup/jobs/"));
    ASSERT_TRUE(waitFor([&] { return jobState(name) == "5" && uploaded() > (32u << 20); }, 120))
        << jobsSeen() << daemonLog();
    ASSERT_FALSE(sessions().empty());
    killDaemon();
    // The daemon's FTP session ends with it, and the archive stays cut
    // short.
    ASSERT_TRUE(waitFor([&] { return sessions().empty(); }, 60)) << sessions();
    const uintmax_t last = uploaded();
    EXPECT_LT(last, 1200000000u);

    startDaemon();
    ASSERT_TRUE(waitFor([&] { return jobState(name) != "5"; }, 90)) << daemonLog() << log();
    EXPECT_EQ(jobState(name), "10");
    EXPECT_FALSE(one("SELECT COALESCE(BJ_MESSAGE, '') FROM BACKUPJOBS WHERE BJ_OBJECTNAME='" + name + "'").empty());

    // What the killed job left on the host is no backup: a restore of it
    // is refused, and the web space stays as it is.
    std::ofstream(site + "/index.html") << "changed since\n";
    const std::string now = described(site);
    json restore = api("POST", killedJob, json::object());
    // Refused as a deleted backup is.
    EXPECT_EQ(restore["status"], 503) << restore.dump();
    EXPECT_EQ(one("SELECT COUNT(*) FROM RESTOREJOBS"), "0");
    EXPECT_EQ(testsupport::readFile(site + "/index.html"), "changed since\n");
    EXPECT_EQ(described(site), now);

    std::filesystem::remove(site + "/big.bin");
    ASSERT_EQ(api("POST", "/backup/web/" + name, json::object())["status"], 201);
    ASSERT_TRUE(waitFor([&] { return jobState(name) == "6"; }, 120)) << jobsSeen() << daemonLog();
    const std::string archive =
        one("SELECT BJ_ARCHIVENAME FROM BACKUPJOBS WHERE BJ_OBJECTNAME='" + name + "' AND BJ_STATUS=6");
    auto listed = testsupport::run({"/usr/bin/tar", "-tf", remoteDir + "/" + archive});
    EXPECT_EQ(listed.status, 0) << listed.out;
}

// FTPS hosts the daemon must not use: one whose certificate comes from a
// root it does not trust, and one that speaks plain FTP alone, which would
// see the login in the clear. A storage there fails its check, which
// uploads as a backup would, with the reason, and cannot take backups:
// nothing is written there, and the login never crosses the wire
// unencrypted. "insecure" waives the certificate check, never TLS itself.
TEST_F(BackupRecovery, AnFtpsHostItMustNotUseFailsTheCheckWithTheReason)
{
    startPanel();
    // Only the root of the first server is trusted.
    const RealService::Ftps trusted = svc.startFtps();
    const RealService::Ftps foreign = svc.startFtps();
    const RealService::Ftps plain = svc.startFtps(false);
    const std::string ftpUser = makeStorageUser("bkn", kFtpPassword);
    RealService::trustFtpsInThisThread(trusted);
    startDaemon();
    const std::string home = homeOf(ftpUser);
    const std::string name = uniqueName("bkn");
    makeWebSpace(name);
    ASSERT_FALSE(HasFailure());

    struct Case {
        const char* what;
        const RealService::Ftps* server;
        bool insecure;
        const char* reason; // empty: the backup goes through
    } cases[] = {
        {"certificate of a root it does not trust", &foreign, false, "SSL certificate problem"},
        {"plain FTP only", &plain, false, "Requested SSL level failed"},
        {"plain FTP only, certificate check waived", &plain, true, "Requested SSL level failed"},
        {"untrusted certificate, check waived", &foreign, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = std::string("store-") + (c.server == &plain ? "plain" : "foreign") +
                                (c.insecure ? "-insecure" : "");
        json input = ftpsStorage(c.server->port, ftpUser, dir);
        if (c.insecure)
            input["insecure"] = true;
        const std::string storagePath = makeStorage(input);
        ASSERT_FALSE(storagePath.empty());
        // The check meets what the backup would, and says so first.
        const json checked = settledStorage(storagePath);
        if (!*c.reason) {
            ASSERT_EQ(checked.value("status", ""), "ok") << checked.dump();
        } else {
            EXPECT_EQ(checked.value("status", ""), "error") << checked.dump();
            EXPECT_NE(checked.value("statusMsg", "").find(c.reason), std::string::npos) << checked.dump();
            EXPECT_EQ(checked.dump().find(kFtpPassword), std::string::npos);
            // Nor do backups go there.
            json refused = api("PATCH", "/servers/localhost/backup",
                               {{"managed", true}, {"defaultStorage", storagePath.substr(storagePath.rfind('/') + 1)}});
            EXPECT_EQ(refused["status"], 400) << refused.dump();
            EXPECT_FALSE(std::filesystem::exists(home + "/" + dir));
            continue;
        }
        useAsDefault(storagePath);
        const std::string last = one("SELECT COALESCE(MAX(BJ_ID), 0) FROM BACKUPJOBS");
        json made = api("POST", "/backup/web/" + name, json::object());
        ASSERT_EQ(made["status"], 201) << made.dump() << jobsSeen();
        const std::string job = "SELECT BJ_STATUS || '|' || COALESCE(BJ_MESSAGE, '') FROM BACKUPJOBS WHERE BJ_ID > " +
                                last;
        std::string outcome;
        ASSERT_TRUE(waitFor([&] {
            outcome = one(job);
            return outcome.rfind("6|", 0) == 0 || outcome.rfind("8|", 0) == 0;
        }, 120)) << outcome << daemonLog();
        EXPECT_EQ(outcome.substr(0, 2), "6|") << outcome;
        EXPECT_TRUE(std::filesystem::is_directory(home + "/" + dir));
    }
    // The plain server never saw the login.
    const std::string plainLog = testsupport::readFile(plain.logFile);
    EXPECT_EQ(plainLog.find("USER " + ftpUser), std::string::npos) << plainLog;
    EXPECT_EQ(plainLog.find("pass"), std::string::npos) << plainLog;
}

// The same road with a borg or restic repository over SSH.
class BackupRecoveryRepo : public BackupRecovery, public ::testing::WithParamInterface<std::string> {
protected:
    // sshd on loopback as the storage host, a login that lets the panel's
    // key in, and a storage of the tool there, its host key confirmed and
    // its repository made. The storage's path below /servers/.
    std::string readyRepository(const std::string& tool)
    {
        const StorageHost host = startStorageHost("bkr");
        _remote = host.user;
        _repo = host.home + "/repo";
        const std::string storagePath = makeStorage(sshStorage(tool, "repository", host, _repo, kRepoPassword));
        if (storagePath.empty())
            return "";
        confirmHostKey(storagePath);
        return storagePath;
    }

    // The tool itself, run by the storage's login with the repository's
    // password, on the repository.
    testsupport::RunResult tool(const std::string& name, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {"/usr/bin/env",
                                         (name == "borg" ? "BORG_PASSPHRASE=" : "RESTIC_PASSWORD=") + kRepoPassword,
                                         "/usr/sbin/runuser", "-u", _remote, "--", "/usr/bin/" + name};
        if (name == "restic")
            argv.insert(argv.end(), {"-r", _repo});
        argv.insert(argv.end(), args.begin(), args.end());
        if (name == "borg")
            argv.push_back(_repo);
        return testsupport::run(argv);
    }

    // What of the repository's data is on the disk, in bytes.
    uintmax_t repositoryBytes()
    {
        uintmax_t total = 0;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(_repo, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file(ec))
                total += it->file_size(ec);
        return total;
    }

    // The processes whose command line holds the text.
    static std::string processesOn(const std::string& what)
    {
        std::string out;
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            const std::string pid = e.path().filename();
            if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid()))
                continue;
            std::string cmd = testsupport::readFile("/proc/" + pid + "/cmdline");
            std::replace(cmd.begin(), cmd.end(), '\0', ' ');
            if (cmd.find(what) != std::string::npos)
                out += pid + " " + cmd + "\n";
        }
        return out;
    }

    static inline const std::string kRepoPassword = "kill's \"pass\"\n$(word)";
    std::string _remote;
    std::string _repo;
};

INSTANTIATE_TEST_SUITE_P(Tools, BackupRecoveryRepo, ::testing::Values("borg", "restic"), backupToolName);

// The backup daemon killed while its tool writes into the repository: the
// tool goes with it, the job ends failed with a reason once a daemon is
// back, the repository passes the tool's own check, and the next backup of
// the same web space goes into it.
TEST_P(BackupRecoveryRepo, AKilledDaemonLeavesTheJobFailedAndTheRepositoryWhole)
{
    const std::string name = GetParam();
    startPanel();
    startDaemon();
    const std::string storagePath = readyRepository(name);
    ASSERT_FALSE(storagePath.empty());
    ASSERT_FALSE(HasFailure());
    useAsDefault(storagePath);
    const std::string space = uniqueName("bkk");
    const std::string site = makeWebSpace(space);
    ASSERT_FALSE(HasFailure());
    // Enough data that the backup is still writing when the daemon dies.
    auto fill = testsupport::run({"/bin/sh", "-c", "head -c 1200000000 /dev/urandom > '" + site + "/big.bin'"});
    ASSERT_EQ(fill.status, 0) << fill.out;
    const uintmax_t empty = repositoryBytes();

    ASSERT_EQ(api("POST", "/backup/web/" + space, json::object())["status"], 201);
    ASSERT_TRUE(waitFor([&] { return jobState(space) == "5" && repositoryBytes() > empty + (32u << 20); }, 120))
        << jobsSeen() << daemonLog();
    // The tool and its connection end with the daemon, not later: no
    // process left that reaches the storage's login.
    const std::string login = _remote + "@127.0.0.1";
    ASSERT_FALSE(processesOn(login).empty());
    killDaemon();
    EXPECT_TRUE(waitFor([&] { return processesOn(login).empty(); }, 30)) << processesOn(login);
    ASSERT_EQ(jobState(space), "5");

    startDaemon();
    ASSERT_TRUE(waitFor([&] { return jobState(space) != "5"; }, 90)) << daemonLog() << log();
    EXPECT_EQ(jobState(space), "10");
    EXPECT_FALSE(one("SELECT COALESCE(BJ_MESSAGE, '') FROM BACKUPJOBS WHERE BJ_OBJECTNAME='" + space + "'").empty());

    // restic refuses to check a repository that holds any lock; its unlock
    // removes only the locks of processes gone from this host, so what it
    // leaves would be a restic of the killed job still at work.
    if (name == "restic") {
        auto unlocked = tool(name, {"unlock"});
        EXPECT_EQ(unlocked.status, 0) << unlocked.out;
    }
    auto check = tool(name, {"check"});
    EXPECT_EQ(check.status, 0) << check.out;

    // The repository takes the next backup.
    std::filesystem::remove(site + "/big.bin");
    ASSERT_EQ(api("POST", "/backup/web/" + space, json::object())["status"], 201);
    ASSERT_TRUE(waitFor([&] { return jobState(space) == "6"; }, 180)) << jobsSeen() << daemonLog();
    const std::string archive = one("SELECT BJ_ARCHIVENAME FROM BACKUPJOBS WHERE BJ_OBJECTNAME='" + space +
                                    "' AND BJ_STATUS=6");
    auto listed = name == "borg" ? tool(name, {"list", "--short"}) : tool(name, {"snapshots", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.out;
    EXPECT_NE(listed.out.find(archive), std::string::npos) << archive << "\n" << listed.out;
    check = tool(name, {"check"});
    EXPECT_EQ(check.status, 0) << check.out;
}

// On a host as installed: a storage in a directory of root fails its check
// with what a backup would meet there, named for the system user the
// daemon writes as; moved to a place that user may make, its check makes
// the directory and passes; a second storage of that directory is refused.
// A backup that fails there then does not make its user wait for the next.
TEST_F(BackupRecovery, TheStoragesCheckMeetsWhatABackupWouldAndAFailureCostsNoWait)
{
    startPanel();
    startDaemon();
    const std::string rootsDir = sharedDir() + "/of-root";
    ASSERT_EQ(::mkdir(rootsDir.c_str(), 0755), 0) << strerror(errno);
    const std::string storagePath = makeStorage({{"type", "tar"}, {"path", rootsDir}});
    ASSERT_FALSE(storagePath.empty());
    json refused = settledStorage(storagePath);
    ASSERT_EQ(refused.value("status", ""), "error") << refused.dump() << daemonLog();
    const std::string why = refused.value("statusMsg", "");
    EXPECT_NE(why.find("No write access to backup destination (" + rootsDir + ")"), std::string::npos) << why;
    EXPECT_NE(why.find("system user quintovale"), std::string::npos) << why;
    EXPECT_TRUE(std::filesystem::is_empty(rootsDir));

    const std::string store = diskStore();
    json moved = api("PATCH", storagePath, {{"path", store}});
    ASSERT_EQ(moved["status"], 204) << moved.dump() << log();
    json checked;
    ASSERT_TRUE(waitFor([&] {
        checked = api("GET", storagePath)["body"]["data"];
        return checked.value("status", "") == "ok";
    }, 90)) << checked.dump() << daemonLog();
    struct stat st {};
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getpwnam("quintovale")->pw_uid);
    json twice = api("POST", "/servers/localhost/backup/storage", {{"type", "tar"}, {"path", store + "/"}});
    EXPECT_EQ(twice["status"], 400) << twice.dump();
    EXPECT_NE(twice.dump().find("Path already used by another backup storage"), std::string::npos) << twice.dump();
    EXPECT_EQ(one("SELECT COUNT(*) FROM BACKUPSTORAGE"), "1");
    useAsDefault(storagePath);

    // A contract that waits an hour between manual backups; its first one
    // meets a storage it can no longer write to.
    const std::string name = uniqueName("bkw");
    json w = makeOwnWebContract(name, {{"backup", {{"count", 10}, {"wait", 60}}}});
    ASSERT_EQ(w["status"], 201) << w.dump();
    ASSERT_TRUE(systemAccountMade(name)) << log();
    fillSite(name, 0);
    ASSERT_EQ(::chmod(store.c_str(), 0500), 0);
    ASSERT_EQ(api("POST", "/backup/web/" + name, json::object())["status"], 201) << log();
    ASSERT_TRUE(waitFor([&] { const std::string s = jobState(name); return s == "8" || s == "10" || s == "6"; }, 120))
        << jobsSeen() << daemonLog();
    ASSERT_EQ(jobState(name), "8") << jobsSeen();
    ::chmod(store.c_str(), 0755);
    json again = api("POST", "/backup/web/" + name, json::object());
    ASSERT_EQ(again["status"], 201) << again.dump() << jobsSeen();
    ASSERT_TRUE(waitFor([&] { return jobState(name) == "6"; }, 120)) << jobsSeen() << daemonLog();
    // A backup made starts the wait.
    json third = api("POST", "/backup/web/" + name, json::object());
    EXPECT_EQ(third["status"], 503) << third.dump();
}

// A backup daemon that comes back lists its jobs; the panel ends the jobs
// of its own server that it no longer holds, and leaves alone those of
// another server of the same panel, which that server's daemon may be
// running now. Nor does a daemon that names another server's jobs, in its
// list or in a report, change them.
TEST_F(BackupRecovery, ARestartedDaemonChangesOnlyTheJobsOfItsOwnServer)
{
    startPanel();
    startDaemon();
    const std::string store = diskStore();
    const std::string storagePath = makeStorage({{"type", "tar"}, {"path", store}});
    ASSERT_FALSE(storagePath.empty());
    ASSERT_EQ(settledStorage(storagePath).value("status", ""), "ok");
    const std::string storageId = one("SELECT BST_ID FROM BACKUPSTORAGE WHERE BST_PATH='" + store + "'");
    const std::string own = uniqueName("bko");
    ASSERT_EQ(makeOwnWebContract(own, {{"backup", {{"count", 5}}}})["status"], 201);
    ASSERT_TRUE(systemAccountMade(own)) << log();

    // A second server of the panel with a contract, a running job and a
    // submitted one; and a running job of this server's that no daemon
    // holds any more.
    sql("INSERT INTO SERVERS (SRV_HOSTID) VALUES ('second.example')");
    const std::string second = one("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='second.example'");
    sql("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_SERVERID) SELECT HC_CUSTOMERID, 'other', " + second +
        " FROM HOSTINGCONTRACTS WHERE HC_NAME='" + own + "'");
    auto addJob = [&](const std::string& contract, const std::string& object, int status) {
        sql("INSERT INTO BACKUPJOBS (BJ_CONTRACTID, BJ_TYPE, BJ_OBJECTNAME, BJ_STORAGEID, BJ_STATUS, BJ_STARTED, "
            "BJ_CREATED) SELECT HC_ID, 1, '" + object + "', " + storageId + ", " + std::to_string(status) +
            ", '2026-12-28 08:00:00', '2026-12-28 08:00:00' FROM HOSTINGCONTRACTS WHERE HC_NAME='" + contract + "'");
        return one("SELECT BJ_ID FROM BACKUPJOBS WHERE BJ_OBJECTNAME='" + object + "'");
    };
    const std::string ownRunning = addJob(own, "own-running", 5);
    const std::string otherRunning = addJob("other", "other-running", 5);
    const std::string otherSubmitted = addJob("other", "other-submitted", 1);
    ASSERT_FALSE(HasFailure());
    const std::string row = "SELECT BJ_STATUS || '|' || COALESCE(BJ_MESSAGE, '') || '|' || COALESCE(BJ_FINISHED, '') "
                            "|| '|' || COALESCE(BJ_ARCHIVENAME, '') FROM BACKUPJOBS WHERE BJ_ID=";
    const std::string otherRunningBefore = one(row + otherRunning);
    const std::string otherSubmittedBefore = one(row + otherSubmitted);

    killDaemon();
    startDaemon();
    ASSERT_TRUE(waitFor([&] { return one("SELECT BJ_STATUS FROM BACKUPJOBS WHERE BJ_ID=" + ownRunning) != "5"; }, 60))
        << jobsSeen() << log();
    EXPECT_EQ(one("SELECT BJ_STATUS FROM BACKUPJOBS WHERE BJ_ID=" + ownRunning), "10");
    EXPECT_FALSE(one("SELECT COALESCE(BJ_MESSAGE, '') FROM BACKUPJOBS WHERE BJ_ID=" + ownRunning).empty());
    EXPECT_EQ(one(row + otherRunning), otherRunningBefore);
    EXPECT_EQ(one(row + otherSubmitted), otherSubmittedBefore);

    // A daemon of this server that claims the other server's jobs: in the
    // list it sends at its login and in a report of its own.
    stopDaemon();
    auto taskOf = [](const std::string& id) { return std::to_string((1u << 30) | std::stoul(id)); };
    const size_t ignored = count(log(), "which does not hold it: ignored");
    const std::string sock = tmp / "run/quintovale.sock";
    const std::vector<std::string> peerArgs = {
        AGENT_PEER, "socket:" + sock, "localhost", "--service", "backup", "--hold", "--timeout", "60",
        "--send", "backup.status=[{\"id\": " + taskOf(otherRunning) +
                      ", \"success\": true, \"name\": \"forged\", \"archiveSize\": 1}]",
        "--send", "backup.backup.status={\"success\": false, \"detail\": \"forged\"} task=" + taskOf(otherSubmitted)};
    pid_t peer = fork();
    if (peer == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int fd = ::open((tmp / "peer.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> argv;
        for (const auto& a : peerArgs)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    const bool seen = waitFor([&] { return count(log(), "which does not hold it: ignored") >= ignored + 2; }, 60);
    ::kill(peer, SIGTERM);
    waitpid(peer, nullptr, 0);
    ASSERT_TRUE(seen) << testsupport::readFile(tmp / "peer.out") << log();
    EXPECT_EQ(one(row + otherRunning), otherRunningBefore);
    EXPECT_EQ(one(row + otherSubmitted), otherSubmittedBefore);
}

} // namespace

} // namespace backuprecoveryroad_test
