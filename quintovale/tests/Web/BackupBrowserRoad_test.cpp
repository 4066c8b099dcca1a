// A web space backed up, damaged and restored in Chromium alone, against the
// real programs: the service as root with the panel host's own agent, the
// backup daemon of this tree logged in to it, Debian's sshd on loopback as
// the host of a borg repository. The test makes the contract and fills its
// site; the browser script then switches the server's backup service on,
// makes the storage over SSH (its passwords and key never shown back, the
// host key trusted once its fingerprint is confirmed), starts a backup of
// the web space and follows it until done, deletes a page in the file
// manager, restores the backup and follows the restore, adds a schedule,
// and removes the storage after the confirmation that names what goes with
// it. Here the repository is asked with borg itself, the page is seen gone
// and then back with its bytes, owner and mode, and the stored rows are
// read.

#include "Web/BrowserRoad.h"
#include "BackupRoadFixture.h"

#include <sys/stat.h>
#include <unistd.h>

namespace backupbrowserroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

class BackupBrowserRoad : public browserroad::BrowserRoad<BackupRoadFixture> {
protected:
    // The administrator's password.
    static inline const std::string kPassword = "Road!Backup42";
};

TEST_F(BackupBrowserRoad, AFileIsBackedUpDeletedAndRestoredInTheBrowser)
{
    if (const std::string why = browserroad::missing({"/usr/bin/borg", "/usr/sbin/sshd"}); !why.empty())
        GTEST_SKIP() << why;

    extraConfig += "resource_path = " QV_RES_DIR "\n";
    startPanel();
    setPassword(kPassword);
    ASSERT_FALSE(HasFailure());
    const StorageHost host = startStorageHost("bbr");
    startDaemon();

    const std::string name = uniqueName("bb");
    // FTP accounts give the administrator the file manager on its own
    // contract; the backups are the contract's feature.
    json made = makeOwnWebContract(name, {{"backup", {{"count", 5}}}, {"ftpAccounts", 5}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    const std::string site = fillSite(name, 300000);
    const std::string copy = tmp / "site-copy";
    ASSERT_EQ(testsupport::run({"/bin/cp", "-a", site, copy}).status, 0);
    const std::string before = described(site);

    // The fingerprint a person compares with the one the storage host's
    // administrator gives them.
    auto print = testsupport::run({"/usr/bin/ssh-keygen", "-lf", svc.path("/etc/ssh-test/host_key.pub")});
    ASSERT_EQ(print.status, 0) << print.out;
    const std::string fingerprint = print.out.substr(print.out.find(' ') + 1,
                                                     print.out.find(' ', print.out.find(' ') + 1) -
                                                         print.out.find(' ') - 1);
    const std::string repo = host.home + "/repo";
    const std::string repoPassword = "road's \"browser\" $(pass)";
    const std::string schedule = uniqueName("nightly");
    const std::string out = std::string(QV_ARTIFACT_DIR) + "/backup-road";
    const json settings{{"base", panelBase()},
                        {"login", "admin"},
                        {"password", kPassword},
                        {"account", name},
                        {"file", "index.html"},
                        {"storage",
                         {{"host", "127.0.0.1"},
                          {"port", host.sshPort},
                          {"user", host.user},
                          {"key", clientKey()},
                          {"path", repo},
                          {"password", repoPassword}}},
                        {"fingerprint", fingerprint},
                        {"schedule", schedule},
                        {"out", out},
                        {"node_modules", QV_WEBAPP_NODE_MODULES}};
    const auto browser = script("backup_road.py", settings);

    auto road = browser("backup");
    if (road.status == browserroad::kNoBrowser)
        GTEST_SKIP() << road.out;
    ASSERT_EQ(road.status, 0) << road.out << "\n" << daemonLog() << log();

    // The archive the browser saw done is in the repository, as borg run
    // by the storage's own login lists it; the page the file manager
    // deleted is gone from the disk.
    const std::string archive = one("SELECT COALESCE(BJ_ARCHIVENAME, '') FROM BACKUPJOBS WHERE BJ_OBJECTNAME='" +
                                    name + "' AND BJ_STATUS=6");
    ASSERT_FALSE(archive.empty()) << query("SELECT BJ_STATUS, BJ_MESSAGE FROM BACKUPJOBS");
    ::setenv("BORG_PASSPHRASE", repoPassword.c_str(), 1);
    auto listed = testsupport::run(
        {"/usr/sbin/runuser", "-u", host.user, "--", "/usr/bin/borg", "list", "--short", repo});
    ::unsetenv("BORG_PASSPHRASE");
    ASSERT_EQ(listed.status, 0) << listed.out;
    EXPECT_NE(listed.out.find(archive), std::string::npos) << archive << "\n" << listed.out;
    struct stat st {};
    ASSERT_NE(::lstat((site + "/index.html").c_str(), &st), 0) << "the page the browser deleted";
    ASSERT_NE(testsupport::run({"/usr/bin/diff", "-r", "--no-dereference", copy, site}).status, 0);

    road = browser("restore");
    ASSERT_EQ(road.status, 0) << road.out << "\n" << daemonLog() << log();

    // The page is back as it was, with its bytes, owner and mode; so is
    // the rest of the site.
    auto diff = testsupport::run({"/usr/bin/diff", "-r", "--no-dereference", copy, site});
    EXPECT_EQ(diff.status, 0) << diff.out;
    EXPECT_EQ(described(site), before);
    ASSERT_EQ(::lstat((site + "/index.html").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getpwnam(name.c_str())->pw_uid);
    // The schedule the browser added; the storage it removed, whose
    // backup went with it.
    EXPECT_EQ(one("SELECT COUNT(*) FROM BACKUPPLANS WHERE BP_NAME='" + schedule + "'"), "1");
    EXPECT_EQ(one("SELECT COUNT(*) FROM BACKUPSTORAGE"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM BACKUPJOBS WHERE BJ_DELETE=0"), "0");
    for (const char* shot : {"road-backup-storage-new.png", "road-backup-hostkey.png", "road-backup-storage-ok.png",
                             "road-backup-done.png", "road-backup-deleted.png", "road-backup-restore-done.png",
                             "road-backup-schedule.png", "road-backup-storage-remove.png"})
        EXPECT_TRUE(std::filesystem::exists(out + "/" + shot)) << shot;
}

} // namespace

} // namespace backupbrowserroad_test
