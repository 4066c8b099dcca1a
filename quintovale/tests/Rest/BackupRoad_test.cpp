// Backups through the real programs: the service as root with the panel
// host's own agent, the backup daemon of this tree logged in to that agent,
// Debian's sshd on loopback as the storage host, and an API key of the
// administrator. A borg or restic storage over SSH is made through REST:
// the host key it meets is reported and trusted only once confirmed, a
// wrong one is refused by ssh, and the repository is made with the
// password as given (quotes, a line break), which the answers never show.
// A web space backed up into it is listed by the tool itself and restored
// with its owners and modes.

#include "BackupRoadFixture.h"

#include <pwd.h>
#include <sys/stat.h>

namespace backuproad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

class BackupRoad : public BackupRoadFixture, public ::testing::WithParamInterface<std::string> {
protected:
    // The panel and the storage host. Returns the remote user's home.
    std::string startPanelAndStorageHost()
    {
        startPanel();
        return startStorage();
    }

    // The storage host beside a panel that runs already. Returns the
    // remote user's home.
    std::string startStorage()
    {
        _host = startStorageHost("bkr");
        _remote = _host.user;
        return _host.home;
    }

    // A borg or restic storage on the storage host made through REST.
    json makeSshStorage(const std::string& tool, const std::string& repo, const std::string& repoPassword)
    {
        return api("POST", "/servers/localhost/backup/storage", sshStorage(tool, "road", _host, repo, repoPassword));
    }

    StorageHost _host;
    std::string _remote;
};

// The same road without a tool parameter.
class BackupRoadTar : public BackupRoad {};

INSTANTIATE_TEST_SUITE_P(Tools, BackupRoad, ::testing::Values("borg", "restic"), backupToolName);

TEST_P(BackupRoad, AStorageOverSshIsInitialisedOnceItsHostKeyIsConfirmed)
{
    const std::string tool = GetParam();
    const std::string remoteHome = startPanelAndStorageHost();
    ASSERT_FALSE(HasFailure()) << log();
    auto keygen =
        testsupport::run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", tmp / "other_host_key"});
    ASSERT_EQ(keygen.status, 0) << keygen.out;
    startDaemon();

    const std::string repo = remoteHome + "/repo";
    const std::string repoPassword = "it's \"quoted\"\nand $(two) lines";
    json made = makeSshStorage(tool, repo, repoPassword);
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    const std::string location = made["location"];
    const std::string storagePath = location.substr(location.find("/servers/"));
    auto storage = [&] { return api("GET", storagePath)["body"]["data"]; };
    auto settled = [&](const char* status, json& out) {
        return waitFor([&] {
            out = storage();
            return out.value("status", "") == status;
        }, 90);
    };

    // The host's key is reported, not trusted: nothing is made there.
    json seen;
    ASSERT_TRUE(waitFor([&] {
        seen = storage();
        return seen.contains("hostKey");
    }, 60)) << seen.dump() << daemonLog();
    EXPECT_NE(seen["status"], "ok") << seen.dump();
    EXPECT_EQ(seen["hostKeyConfirmed"], false) << seen.dump();
    EXPECT_FALSE(std::filesystem::exists(repo));
    const std::string hostPub = testsupport::readFile(svc.path("/etc/ssh-test/host_key.pub"));
    EXPECT_EQ(hostPub.rfind(seen["hostKey"].get<std::string>(), 0), 0u) << seen.dump();

    // Another key given as the host's: ssh refuses the host.
    const std::string otherPub = testsupport::readFile(tmp / "other_host_key.pub");
    json wrong = api("PATCH", storagePath, {{"hostKey", otherPub.substr(0, otherPub.find(' ', otherPub.find(' ') + 1))}});
    ASSERT_EQ(wrong["status"], 204) << wrong.dump();
    json refused;
    ASSERT_TRUE(waitFor([&] {
        refused = storage();
        // ssh's warning, as far as the stored message keeps it.
        const std::string msg = refused.value("statusMsg", "");
        return refused.value("status", "") == "error" &&
               (msg.find("Host key verification failed") != std::string::npos ||
                msg.find("IDENTIFICATION HAS CHANGED") != std::string::npos || msg.find("@@@@@@@@") != std::string::npos);
    }, 90)) << refused.dump() << daemonLog();
    EXPECT_FALSE(std::filesystem::exists(repo + "/config"));

    // Confirmed, the storage is initialised.
    json confirm = api("PATCH", storagePath, {{"hostKey", seen["hostKey"]}});
    ASSERT_EQ(confirm["status"], 204) << confirm.dump();
    json ok;
    ASSERT_TRUE(settled("ok", ok)) << ok.dump() << daemonLog();
    EXPECT_TRUE(std::filesystem::exists(repo + "/config"));
    EXPECT_EQ(api("GET", storagePath)["text"].get<std::string>().find("it's"), std::string::npos)
        << "the repository password is input only";

    // The repository opens with the password as it was given.
    ::setenv(tool == "borg" ? "BORG_PASSPHRASE" : "RESTIC_PASSWORD", repoPassword.c_str(), 1);
    ::setenv("BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "no", 1);
    auto opened = tool == "borg" ? testsupport::run({"/usr/bin/borg", "info", repo})
                                 : testsupport::run({"/usr/bin/restic", "-r", repo, "cat", "config"});
    ::unsetenv("BORG_PASSPHRASE");
    ::unsetenv("RESTIC_PASSWORD");
    ::unsetenv("BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK");
    EXPECT_EQ(opened.status, 0) << opened.out;
    ::setenv(tool == "borg" ? "BORG_PASSPHRASE" : "RESTIC_PASSWORD", "it's \"quoted\"", 1);
    auto wrongPassword = tool == "borg" ? testsupport::run({"/usr/bin/borg", "info", repo})
                                        : testsupport::run({"/usr/bin/restic", "-r", repo, "cat", "config"});
    ::unsetenv("BORG_PASSPHRASE");
    ::unsetenv("RESTIC_PASSWORD");
    EXPECT_NE(wrongPassword.status, 0) << "the password was cut at its line break";
}

// A web space backed up into a borg or restic repository over SSH: the
// archive is there when the tool itself is asked, the job shows its sizes,
// and the web space emptied and restored from it is as it was, owners,
// modes and links kept.
TEST_P(BackupRoad, AWebSpaceRoundTripsThroughTheRepository)
{
    const std::string tool = GetParam();
    const std::string remoteHome = startPanelAndStorageHost();
    ASSERT_FALSE(HasFailure()) << log();
    startDaemon();
    const std::string repo = remoteHome + "/repo";
    const std::string repoPassword = "road's \"pass\"\n$(word)";
    json made = makeSshStorage(tool, repo, repoPassword);
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    const std::string location = made["location"];
    const std::string storagePath = location.substr(location.find("/servers/"));
    confirmHostKey(storagePath);
    json service = api("PATCH", "/servers/localhost/backup",
                       {{"managed", true}, {"defaultStorage", storagePath.substr(storagePath.rfind('/') + 1)}});
    ASSERT_EQ(service["status"], 204) << service.dump() << log();

    const std::string name = uniqueName("bkr");
    json w = makeOwnWebContract(name, {{"backup", {{"count", 5}}}});
    ASSERT_EQ(w["status"], 201) << w.dump();
    ASSERT_TRUE(systemAccountMade(name)) << log();
    const std::string site = fillSite(name, 200000);
    const std::string copy = tmp / "site-copy";
    ASSERT_EQ(testsupport::run({"/bin/cp", "-a", site, copy}).status, 0);
    const std::string before = described(site);

    json job = api("POST", "/backup/web/" + name, json::object());
    ASSERT_EQ(job["status"], 201) << job.dump() << log();
    const std::string jobLocation = job["location"];
    const std::string jobPath = jobLocation.substr(jobLocation.find("/backup/jobs/"));
    const std::string state = "SELECT BJ_STATUS FROM BACKUPJOBS WHERE BJ_OBJECTNAME='" + name + "'";
    ASSERT_TRUE(waitFor([&] { return one(state) == "6"; }, 180))
        << one("SELECT BJ_STATUS || ' ' || COALESCE(BJ_MESSAGE, '') FROM BACKUPJOBS") << daemonLog() << log();
    json details = api("GET", jobPath);
    ASSERT_EQ(details["status"], 200) << details.dump();
    const json& data = details["body"]["data"];
    EXPECT_EQ(data["status"], "finished") << details.dump();
    EXPECT_GE(data.value("size", 0LL), 200000) << details.dump();
    EXPECT_GT(data.value("archiveSize", 0LL), 0) << details.dump();

    // The tool itself, run by the storage's user, knows the archive.
    const std::string archive =
        one("SELECT COALESCE(BJ_ARCHIVENAME, '') FROM BACKUPJOBS WHERE BJ_OBJECTNAME='" + name + "'");
    ASSERT_FALSE(archive.empty());
    const char* var = tool == "borg" ? "BORG_PASSPHRASE" : "RESTIC_PASSWORD";
    ::setenv(var, repoPassword.c_str(), 1);
    auto listed = tool == "borg"
                      ? testsupport::run({"/usr/sbin/runuser", "-u", _remote, "--", "/usr/bin/borg", "list", "--short", repo})
                      : testsupport::run({"/usr/sbin/runuser", "-u", _remote, "--", "/usr/bin/restic", "-r", repo,
                                          "snapshots", "--json"});
    ::unsetenv(var);
    ASSERT_EQ(listed.status, 0) << listed.out;
    EXPECT_NE(listed.out.find(archive), std::string::npos) << archive << "\n" << listed.out;

    // Emptied, then restored.
    for (const auto& entry : std::filesystem::directory_iterator(site))
        std::filesystem::remove_all(entry.path());
    json restore = api("POST", jobPath, json::object());
    ASSERT_EQ(restore["status"], 204) << restore.dump() << log();
    ASSERT_TRUE(waitFor([&] { return one("SELECT RJ_STATUS FROM RESTOREJOBS") == "6"; }, 180))
        << one("SELECT RJ_STATUS || ' ' || COALESCE(RJ_MESSAGE, '') FROM RESTOREJOBS") << daemonLog() << log();
    auto diff = testsupport::run({"/usr/bin/diff", "-r", "--no-dereference", copy, site});
    EXPECT_EQ(diff.status, 0) << diff.out;
    EXPECT_EQ(described(site), before);
}

// A web space backed up with tar into a storage of the server's own disk
// and restored: its files, links, owners and modes come back as they were.
TEST_F(BackupRoadTar, AWebSpaceComesBackWithItsOwnersAndModes)
{
    startPanel();
    startDaemon();
    const std::string store = diskStore(0700);
    json made = api("POST", "/servers/localhost/backup/storage", {{"type", "tar"}, {"description", "disk"},
                                                                 {"path", store}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    const std::string location = made["location"];
    const std::string storagePath = location.substr(location.find("/servers/"));
    json ok;
    ASSERT_TRUE(waitFor([&] {
        ok = api("GET", storagePath)["body"]["data"];
        return ok.value("status", "") == "ok";
    }, 60)) << ok.dump() << daemonLog();
    const std::string storageId = storagePath.substr(storagePath.rfind('/') + 1);
    json service = api("PATCH", "/servers/localhost/backup", {{"managed", true}, {"defaultStorage", storageId}});
    ASSERT_EQ(service["status"], 204) << service.dump() << log();

    // A web space with files of its user, modes and a link.
    const std::string name = uniqueName("bkw");
    json w = makeOwnWebContract(name, {{"backup", {{"count", 5}}}});
    ASSERT_EQ(w["status"], 201) << w.dump();
    ASSERT_TRUE(systemAccountMade(name)) << log();
    // The web space's document root and its private directory are what a
    // web space's backup holds.
    const std::string site = fillSite(name, 0);
    const std::string copy = tmp / "site-copy";
    ASSERT_EQ(testsupport::run({"/bin/cp", "-a", site, copy}).status, 0);
    const std::string before = described(site);

    json job = api("POST", "/backup/web/" + name, json::object());
    ASSERT_EQ(job["status"], 201) << job.dump() << log();
    const std::string jobLocation = job["location"];
    const std::string jobPath = jobLocation.substr(jobLocation.find("/backup/jobs/"));
    ASSERT_TRUE(waitFor([&] { return one("SELECT BJ_STATUS FROM BACKUPJOBS WHERE BJ_OBJECTNAME='" + name + "'") ==
                                     "6"; }, 120))
        << one("SELECT BJ_STATUS || ' ' || COALESCE(BJ_MESSAGE, '') FROM BACKUPJOBS") << daemonLog() << log();
    json details = api("GET", jobPath);
    ASSERT_EQ(details["status"], 200) << details.dump();
    EXPECT_EQ(details["body"]["data"]["status"], "finished") << details.dump();

    // Damaged, then restored.
    std::filesystem::remove_all(site + "/private");
    std::ofstream(site + "/index.html") << "defaced\n";
    json restore = api("POST", jobPath, json::object());
    ASSERT_EQ(restore["status"], 204) << restore.dump() << log();
    ASSERT_TRUE(waitFor([&] { return one("SELECT RJ_STATUS FROM RESTOREJOBS") == "6"; }, 120))
        << one("SELECT RJ_STATUS FROM RESTOREJOBS") << daemonLog() << log();
    auto diff = testsupport::run({"/usr/bin/diff", "-r", "--no-dereference", copy, site});
    EXPECT_EQ(diff.status, 0) << diff.out;
    EXPECT_EQ(described(site), before);
}

// Every kind of storage, the server's own disk (tar) included.
class BackupRoadServed : public BackupRoad {};

INSTANTIATE_TEST_SUITE_P(Tools, BackupRoadServed, ::testing::Values("tar", "borg", "restic"), backupToolName);

// A site served by Debian's Apache, backed up, damaged and restored: it is
// served again, its document root as the agent made it (the tools run as
// the web space's user, who cannot give a restored directory the web
// server's group), and a file made after the backup is still there: a
// restore puts back what the backup holds and removes nothing.
TEST_P(BackupRoadServed, ARestoredSiteIsServedAgain)
{
    const std::string tool = GetParam();
    stockWebServer();
    startPanel();
    webServerOfThePanelHost();
    std::string storagePath;
    const std::string remoteHome = tool == "tar" ? std::string() : startStorage();
    startDaemon();
    if (tool == "tar") {
        json made = api("POST", "/servers/localhost/backup/storage", {{"type", "tar"}, {"path", diskStore(0700)}});
        ASSERT_EQ(made["status"], 201) << made.dump() << log();
        storagePath = made["location"].get<std::string>().substr(made["location"].get<std::string>().find("/servers/"));
        json seen;
        ASSERT_TRUE(waitFor([&] {
            seen = api("GET", storagePath)["body"]["data"];
            return seen.value("status", "") == "ok";
        }, 60)) << seen.dump() << daemonLog();
    } else {
        json made = makeSshStorage(tool, remoteHome + "/repo", "served");
        ASSERT_EQ(made["status"], 201) << made.dump() << log();
        storagePath = made["location"].get<std::string>().substr(made["location"].get<std::string>().find("/servers/"));
        confirmHostKey(storagePath);
    }
    json service = api("PATCH", "/servers/localhost/backup",
                       {{"managed", true}, {"defaultStorage", storagePath.substr(storagePath.rfind('/') + 1)}});
    ASSERT_EQ(service["status"], 204) << service.dump() << log();

    const std::string name = uniqueName("bks");
    json w = makeOwnWebContract(name, {{"backup", {{"count", 5}}}});
    ASSERT_EQ(w["status"], 201) << w.dump();
    ASSERT_TRUE(systemAccountMade(name)) << log();
    const std::string site = fillSite(name, 0);
    const std::string host = "restore-" + tool + ".test";
    json zone = api("POST", "/domains", {{"account", name}, {"domain", host},
                                         {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}}}});
    ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
    const auto page = std::make_pair(std::string("200"), std::string("<h1>road</h1>\n"));
    ASSERT_TRUE(RealService::eventually([&] { return fetch(host) == page; })) << fetch(host).first << log();
    const std::string before = described(site);

    json job = api("POST", "/backup/web/" + name, json::object());
    ASSERT_EQ(job["status"], 201) << job.dump() << log();
    const std::string jobLocation = job["location"];
    const std::string jobPath = jobLocation.substr(jobLocation.find("/backup/jobs/"));
    ASSERT_TRUE(waitFor([&] { return one("SELECT BJ_STATUS FROM BACKUPJOBS WHERE BJ_OBJECTNAME='" + name + "'") ==
                                     "6"; }, 180))
        << one("SELECT BJ_STATUS || ' ' || COALESCE(BJ_MESSAGE, '') FROM BACKUPJOBS") << daemonLog() << log();

    // Damaged, and a page added after the backup.
    std::filesystem::remove(site + "/index.html");
    std::filesystem::remove_all(site + "/private");
    std::ofstream(site + "/later.html") << "after the backup\n";
    const passwd* pw = ::getpwnam(name.c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::chown((site + "/later.html").c_str(), pw->pw_uid, pw->pw_gid), 0);
    ASSERT_NE(fetch(host), page);

    json restore = api("POST", jobPath, json::object());
    ASSERT_EQ(restore["status"], 204) << restore.dump() << log();
    ASSERT_TRUE(waitFor([&] { return one("SELECT RJ_STATUS FROM RESTOREJOBS") == "6"; }, 180))
        << one("SELECT RJ_STATUS || ' ' || COALESCE(RJ_MESSAGE, '') FROM RESTOREJOBS") << daemonLog() << log();
    EXPECT_EQ(fetch(host), page) << described(site);
    EXPECT_EQ(fetch(host, "/later.html"), std::make_pair(std::string("200"), std::string("after the backup\n")));
    std::filesystem::remove(site + "/later.html");
    EXPECT_EQ(described(site), before);
}

// The backup daemon killed while a backup runs: the job ends as failed, with
// a reason, once the daemon is back; nothing waits for it for ever.
TEST_F(BackupRoadTar, AKilledDaemonLeavesTheJobFailedWithAReason)
{
    startPanel();
    startDaemon();
    const std::string store = diskStore();
    json made = api("POST", "/servers/localhost/backup/storage", {{"type", "tar"}, {"path", store}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    const std::string storagePath = made["location"].get<std::string>().substr(
        made["location"].get<std::string>().find("/servers/"));
    ASSERT_TRUE(waitFor([&] { return api("GET", storagePath)["body"]["data"].value("status", "") == "ok"; }, 60));
    json service = api("PATCH", "/servers/localhost/backup",
                       {{"managed", true}, {"defaultStorage", storagePath.substr(storagePath.rfind('/') + 1)}});
    ASSERT_EQ(service["status"], 204) << service.dump();
    const std::string name = uniqueName("bkk");
    ASSERT_EQ(makeOwnWebContract(name, {{"backup", {{"count", 5}}}})["status"], 201);
    ASSERT_TRUE(systemAccountMade(name)) << log();
    // Enough data that the backup is still running when the daemon dies.
    const std::string big = webPath(name) + "/htdocs/big.bin";
    std::filesystem::create_directories(webPath(name) + "/htdocs");
    auto fill = testsupport::run({"/bin/sh", "-c", "head -c 1500000000 /dev/urandom > '" + big + "'"});
    ASSERT_EQ(fill.status, 0) << fill.out;

    ASSERT_EQ(api("POST", "/backup/web/" + name, json::object())["status"], 201);
    const std::string state = "SELECT BJ_STATUS FROM BACKUPJOBS WHERE BJ_OBJECTNAME='" + name + "'";
    ASSERT_TRUE(waitFor([&] { return one(state) == "5"; }, 60)) << one(state) << daemonLog();
    killDaemon();
    // Its worker went with it; a new daemon logs in and reports no job.
    startDaemon();
    ASSERT_TRUE(waitFor([&] { return one(state) != "5"; }, 90)) << daemonLog() << log();
    EXPECT_EQ(one(state), "10");
    EXPECT_FALSE(one("SELECT COALESCE(BJ_MESSAGE, '') FROM BACKUPJOBS WHERE BJ_OBJECTNAME='" + name + "'").empty());
}

} // namespace

} // namespace backuproad_test
