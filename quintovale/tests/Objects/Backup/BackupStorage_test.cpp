// Backup storages on SQLite and on the suite's MariaDB: input rules, saving
// with every secret encrypted (an old row with a plain repository password
// still works and is encrypted at its next save), the "backup.init" command
// the agent receives over a real control-protocol connection, and the
// answers, which settle only storages of the server that answered and carry
// the remote host's SSH key: learned unconfirmed, confirmed by the
// administrator, and a changed key fails the initialisation.

#include "server/Objects/Backup/BackupStorage.h"

#include "libtessel/DB/Transaction.h"

#include "ServiceObjectFixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace backupstorage_test {

using nlohmann::json;
using Objects::BackupStorage;
using serviceobjecttest::arrivedOn;
using serviceobjecttest::refusalOf;

namespace {

const char kKey1[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPmFZrnNsR5ClgK1Q9fizzLBaYwhBFNUMHpsXSlDSIIP";
const char kKey2[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIErJNCtmKFG2pAPWs8pisGJF73r0JGTLhgICvFMunj8w";

// A caller of another customer, permitted on no server.
struct Stranger : UserInfo {
    Stranger()
    {
        _customerId = 9;
        _userId = 9;
        _userLanguage = "en";
    }
};

// Servers 2 "bk1" and 3 "bk2" with their agents logged in; the
// administrator's customer holds the server right on bk1 only.
class StorageDb : public serviceobjecttest::TwoAgentsDb {
protected:
    void seed() override
    {
        for (const char* sql : {
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (2, 'bk1', 1)",
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (3, 'bk2', 1)",
                 "INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID, CP_NEG) VALUES (1, 3, 3, 2, 2, 0)",
             })
            exec(sql);
    }

    // A new storage saved in the context of server (and its packets read).
    uint64_t create(const json& input, unsigned long server = 2)
    {
        BackupStorage storage(input, "en");
        storage.save(*conn, admin, server);
        return storage.getId();
    }

    void answer(qvcptest::LiveConnection& link, uint64_t storage, const json& body)
    {
        json data = body;
        BackupStorage::handleInitStatus(
            arrivedOn(link, "backup.init.status", body.dump(), static_cast<uint32_t>(storage)), data);
    }

    std::string status(uint64_t id)
    {
        return text("SELECT BST_STATUS, COALESCE(BST_MESSAGE, '-') FROM BACKUPSTORAGE WHERE BST_ID=" +
                    std::to_string(id));
    }

    std::vector<json> inits(qvcptest::LiveConnection& link) { return sent(link, "backup.init"); }
};

TEST_P(StorageDb, ALocalTarStorageIsStoredAndInitialisedOnItsServer)
{
    const uint64_t id = create({{"type", "tar"}, {"path", "/var/backup"}, {"description", "local disk"}});
    EXPECT_EQ(text("SELECT BST_SERVERID, BST_TYPE, BST_PROTOCOL, BST_AUTH, COALESCE(BST_AUTH_DATA, '-'), "
                   "COALESCE(BST_CONNECTIONS, -1), BST_STATUS, BST_PATH FROM BACKUPSTORAGE"),
              "2:0:0:0:-:-1:0:/var/backup");
    const std::vector<json> sent = inits(link1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (json{{"storage", {{"type", "tar"}, {"protocol", "local"}, {"path", "/var/backup"}}},
                             {"cacheBaseDir", "/var/cache/qvbackup/init"}}));
    EXPECT_TRUE(inits(link2).empty());
    const json shown = BackupStorage(*conn, id, "en");
    EXPECT_EQ(shown, (json{{"id", id}, {"type", "tar"}, {"description", "local disk"}, {"global", false},
                           {"protocol", "local"}, {"path", "/var/backup"}, {"connections", 1}, {"status", "init"}}));
}

TEST_P(StorageDb, SecretsAreStoredEncryptedAndReachTheServiceIntact)
{
    // Quotes, a newline and shell syntax are a password like any other.
    const std::string repo = "it's \"q\"\n$(touch /tmp/x) `id`;";
    const uint64_t id = create({{"type", "borg"}, {"host", "store.example.org"}, {"port", 2222},
                                {"path", "/srv/borg"}, {"password", repo},
                                {"auth", {{"user", "bk"}, {"password", "login\"pw"}, {"key", "KEY"}}}});
    // Neither column holds a password in the clear.
    const std::string row = text("SELECT COALESCE(BST_PASSWORD, '-'), BST_AUTH, BST_AUTH_DATA FROM BACKUPSTORAGE");
    EXPECT_EQ(row.substr(0, 4), "-:1:");
    EXPECT_EQ(Crypt::decrypt(row.substr(4)), "login\"pw");
    const std::string stored = text("SELECT BSK_PASSWORD FROM BACKUPSTORAGEKEYS");
    EXPECT_NE(stored, repo);
    EXPECT_EQ(Crypt::decrypt(stored), repo);

    const std::vector<json> sent = inits(link1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["storage"]["password"], repo);
    EXPECT_EQ(sent[0]["storage"]["auth"], (json{{"user", "bk"}, {"password", "login\"pw"}}));
    EXPECT_EQ(sent[0]["storage"]["protocol"], "ssh/sftp");
    EXPECT_EQ(sent[0]["storage"]["port"], 2222);

    const BackupStorage loaded(*conn, id, "en");
    const json job = loaded.getQvcpJson("web-1", "", 10, 7);
    EXPECT_EQ(job["password"], repo);
    EXPECT_EQ(job["auth"], (json{{"user", "bk"}, {"password", "login\"pw"}}));
    EXPECT_EQ(job["compress"], true);
    EXPECT_EQ(job["nice"], 10);
    EXPECT_EQ(job["ionice"], 7);
    // No view shows a secret.
    const std::string view = static_cast<json>(loaded).dump();
    for (const char* secret : {"login\\\"pw", "touch", "KEY\""})
        EXPECT_EQ(view.find(secret), std::string::npos) << view;
    EXPECT_EQ(static_cast<json>(loaded)["auth"], (json{{"user", "bk"}, {"method", "password"},
                                                       {"modified", static_cast<json>(loaded)["auth"]["modified"]}}));
}

TEST_P(StorageDb, AnOldPlainPasswordWorksAndIsEncryptedAtTheNextSave)
{
    exec("INSERT INTO BACKUPSTORAGE (BST_ID, BST_SERVERID, BST_TYPE, BST_PROTOCOL, BST_HOST, BST_PATH, BST_PASSWORD, "
         "BST_AUTH, BST_STATUS) VALUES (7, 2, 2, 1, 'r.example.org', '/srv/restic', 'old plain', 0, 2)");
    {
        const BackupStorage old(*conn, 7, "en");
        EXPECT_EQ(old.getQvcpJson("x", "", 0, 4)["password"], "old plain");
    }
    BackupStorage old(*conn, 7, "en");
    old.edit({{"description", "renamed"}});
    old.save(*conn, admin, 2);
    EXPECT_EQ(text("SELECT COALESCE(BST_PASSWORD, '-') FROM BACKUPSTORAGE"), "-");
    EXPECT_EQ(Crypt::decrypt(text("SELECT BSK_PASSWORD FROM BACKUPSTORAGEKEYS WHERE BSK_STORAGEID=7")), "old plain");
    EXPECT_EQ(BackupStorage(*conn, 7, "en").getQvcpJson("x", "", 0, 4)["password"], "old plain");
    // An ok storage is not initialised again.
    EXPECT_TRUE(inits(link1).empty());
}

TEST_P(StorageDb, InputTable)
{
    const json invalid = "Invalid input";
    struct Case {
        const char* what;
        json input;
        json refusal;
    };
    const json base = {{"type", "tar"}, {"path", "/b"}, {"host", "ftp.example.org"}};
    auto with = [&](const json& more) {
        json j = base;
        j.update(more);
        return j;
    };
    const std::vector<Case> cases = {
        {"port 0", with({{"port", 0}}), {{"port", invalid}}},
        {"port 65536", with({{"port", 65536}}), {{"port", invalid}}},
        {"connections 0", with({{"connections", 0}}), {{"connections", invalid}}},
        {"connections 101", with({{"connections", 101}}), {{"connections", invalid}}},
        {"a path of 256", with({{"path", std::string(256, 'p')}}), {{"path", invalid}}},
        {"a host with an underscore", with({{"host", "my_host"}}), {{"host", invalid}}},
        {"a host with a newline", with({{"host", "a.org\nb"}}), {{"host", invalid}}},
        {"the derived protocol", with({{"protocol", "ftps"}}), {{"protocol", "Unexpected input"}}},
        {"no path", {{"type", "tar"}}, {{"path", "Missing input"}}},
        {"a type of its own", with({{"type", "zip"}}), {{"type", invalid}}},
        {"a host key that is no key", with({{"hostKey", "ssh-ed25519 AAAAnotakey"}}), {{"hostKey", invalid}}},
        {"a login name with a newline", with({{"auth", {{"user", "a\nb"}}}}), {{"auth", {{"user", invalid}}}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(refusalOf([&] { BackupStorage s(c.input, "en"); }), c.refusal) << c.what;

    // Refused by save, together, and nothing is written.
    EXPECT_EQ(refusalOf([&] { create({{"type", "restic"}, {"path", "/r"}}); }),
              (json{{"type", "selected backup type can't be used for local backups"}, {"password", "Missing input"}}));
    EXPECT_EQ(text("SELECT COUNT(*) FROM BACKUPSTORAGE"), "0");
    EXPECT_TRUE(inits(link1).empty());
    // A borg storage needs no repository password; its limit is 1.
    create({{"type", "borg"}, {"host", "b.example.org"}, {"path", "/b"}, {"connections", 9},
            {"auth", {{"key", "K"}}}});
    // FTPS tar keeps its limit.
    const uint64_t ftps = create(with({{"connections", 4}, {"auth", {{"password", "p"}}}}));
    EXPECT_EQ(text("SELECT BST_PROTOCOL, BST_CONNECTIONS FROM BACKUPSTORAGE ORDER BY BST_ID"), "1:1;2:4");

    // An edit may not change the type, not even to itself, nor make a
    // remote storage local.
    BackupStorage stored(*conn, ftps, "en");
    EXPECT_EQ(refusalOf([&] { stored.edit({{"type", "tar"}}); }), (json{{"type", "Modification not allowed"}}));
    BackupStorage again(*conn, ftps, "en");
    EXPECT_EQ(refusalOf([&] { again.edit({{"host", ""}}); }), (json{{"host", invalid}}));
}

TEST_P(StorageDb, LoginChangesAreDatedAndTheGlobalFlagMovesTheStorage)
{
    const uint64_t id = create({{"type", "tar"}, {"path", "/b"}, {"host", "f.example.org"},
                                {"auth", {{"user", "u"}, {"password", "p1"}}}});
    exec("UPDATE BACKUPSTORAGE SET BST_AUTH_LASTMOD=NULL");
    const auto editing = [&](const json& change, unsigned long server = 2) {
        BackupStorage s(*conn, id, "en");
        s.edit(change);
        s.save(*conn, admin, server);
    };
    editing({{"description", "d"}});
    EXPECT_EQ(text("SELECT COALESCE(BST_AUTH_LASTMOD, '-') FROM BACKUPSTORAGE"), "-");
    // The unchanged login password writes no login data.
    editing({{"auth", {{"password", "p1"}}}});
    EXPECT_EQ(text("SELECT COALESCE(BST_AUTH_LASTMOD, '-') FROM BACKUPSTORAGE"), "-");
    editing({{"auth", {{"key", "KEY"}}}});
    EXPECT_EQ(text("SELECT BST_AUTH FROM BACKUPSTORAGE"), "2");
    EXPECT_NE(text("SELECT COALESCE(BST_AUTH_LASTMOD, '-') FROM BACKUPSTORAGE"), "-");
    EXPECT_EQ(Crypt::decrypt(text("SELECT BST_AUTH_DATA FROM BACKUPSTORAGE")), "KEY");

    editing({{"global", true}});
    EXPECT_EQ(text("SELECT COALESCE(BST_SERVERID, -1) FROM BACKUPSTORAGE"), "-1");
    editing({{"global", false}}, 3);
    EXPECT_EQ(text("SELECT BST_SERVERID FROM BACKUPSTORAGE"), "3");
}

// Two storages of one directory would write and delete each other's
// archives: a second one of the same disk or of the same remote directory
// is refused, by creation and by a change, and nothing is written or sent.
TEST_P(StorageDb, TwoStoragesOfOneDirectoryAreRefused)
{
    const json taken = {{"path", "Path already used by another backup storage"}};
    create({{"type", "tar"}, {"path", "/srv/backup"}});
    create({{"type", "borg"}, {"host", "store.example.org"}, {"path", "/srv/borg"}, {"auth", {{"key", "K"}}}});
    ASSERT_EQ(inits(link1).size(), 2u);
    struct Case {
        const char* what;
        json input;
        unsigned long server;
    };
    const std::vector<Case> refused = {
        {"the same directory", {{"type", "tar"}, {"path", "/srv/backup"}}, 2},
        {"written another way", {{"type", "tar"}, {"path", "//srv/./backup/"}}, 2},
        {"a global one over it", {{"type", "tar"}, {"path", "/srv/backup"}, {"global", true}}, 3},
        {"the same remote directory", {{"type", "borg"}, {"host", "STORE.example.org"}, {"path", "/srv/borg/"},
                                       {"auth", {{"key", "K"}}}}, 3},
    };
    for (const Case& c : refused)
        EXPECT_EQ(refusalOf([&] { create(c.input, c.server); }), taken) << c.what;
    EXPECT_EQ(text("SELECT COUNT(*) FROM BACKUPSTORAGE"), "2");
    EXPECT_TRUE(inits(link1).empty());
    EXPECT_TRUE(inits(link2).empty());

    // Other places are other storages: another server's disk, another
    // host or port, a directory below.
    create({{"type", "tar"}, {"path", "/srv/backup"}}, 3);
    create({{"type", "borg"}, {"host", "store.example.org"}, {"port", 2222}, {"path", "/srv/borg"},
            {"auth", {{"key", "K"}}}});
    create({{"type", "borg"}, {"host", "other.example.org"}, {"path", "/srv/borg"}, {"auth", {{"key", "K"}}}});
    const uint64_t below = create({{"type", "tar"}, {"path", "/srv/backup/web"}});
    EXPECT_EQ(text("SELECT COUNT(*) FROM BACKUPSTORAGE"), "6");

    // A change onto a taken directory is refused; saving itself again is not.
    BackupStorage moved(*conn, below, "en");
    moved.edit({{"path", "/srv/backup/"}});
    EXPECT_EQ(refusalOf([&] { moved.save(*conn, admin, 2); }), taken);
    BackupStorage same(*conn, below, "en");
    same.edit({{"description", "web"}, {"path", "/srv/backup/web"}});
    EXPECT_NO_THROW(same.save(*conn, admin, 2));
    EXPECT_EQ(text("SELECT BST_PATH FROM BACKUPSTORAGE WHERE BST_ID=" + std::to_string(below)), "/srv/backup/web");
}

TEST_P(StorageDb, AnswersSettleOnlyStoragesOfTheAnsweringServer)
{
    exec("INSERT INTO BACKUPSVC (BS_SERVERID, BS_MANAGED) VALUES (2, 1)");
    const uint64_t a = create({{"type", "tar"}, {"path", "/a"}});
    const uint64_t b = create({{"type", "tar"}, {"path", "/b"}});
    const uint64_t global = create({{"type", "tar"}, {"path", "/g"}, {"global", true}});
    inits(link1);

    // Interim answers change nothing; a forged answer from the other server
    // changes nothing either.
    answer(link1, a, {{"running", true}, {"success", false}, {"detail", "x"}});
    answer(link2, a, {{"success", true}});
    answer(link2, global, {{"success", true}});
    EXPECT_EQ(status(a), "0:-");
    EXPECT_EQ(status(global), "0:-");

    answer(link1, a, {{"success", false}, {"detail", "mkdir: Permission denied"}});
    EXPECT_EQ(status(a), "1:mkdir: Permission denied");
    EXPECT_EQ(text("SELECT COALESCE(BS_STORAGEID, -1) FROM BACKUPSVC"), "-1");
    answer(link1, a, {{"success", true}});
    EXPECT_EQ(status(a), "2:");
    // The first storage that works becomes the default; the next does not.
    EXPECT_EQ(text("SELECT BS_STORAGEID FROM BACKUPSVC"), std::to_string(a));
    answer(link1, b, {{"success", true}, {"detail", std::string(400, 'd')}});
    EXPECT_EQ(text("SELECT BS_STORAGEID FROM BACKUPSVC"), std::to_string(a));
    EXPECT_EQ(status(b), "2:" + std::string(255, 'd'));
    // The global storage was sent to bk1: bk1's answer settles it.
    answer(link1, global, {{"success", true}});
    EXPECT_EQ(status(global), "2:");

    // Malformed answers write nothing.
    for (const json& bad : {json{{"detail", "no verdict"}}, json{{"success", "yes"}},
                            json{{"success", true}, {"running", "no"}}, json{{"success", true}, {"detail", 5}}})
        EXPECT_THROW(answer(link1, b, bad), json::exception) << bad.dump();
    // An answer for a storage that is gone is only logged.
    answer(link1, 99, {{"success", true}});
    EXPECT_EQ(text("SELECT COUNT(*) FROM BACKUPSTORAGE WHERE BST_STATUS=2"), "3");
}

// The save's transaction is still open when the forged answer arrives: the
// answer waits for the commit and is then checked against the saved row.
// MariaDB's process list shows when it waits; SQLite has no such view.
TEST_P(StorageDb, AnAnswerBeforeTheSaveCommitsIsCheckedAgainstTheSavedRow)
{
    if (GetParam() != "MariaDB")
        GTEST_SKIP() << "needs the server's process list";
    DB::Transaction tx(*conn);
    const uint64_t id = create({{"type", "tar"}, {"path", "/a"}});
    json body = {{"success", true}};
    QvcpRequest& request = arrivedOn(link2, "backup.init.status", body.dump(), static_cast<uint32_t>(id));
    std::thread forged([&] { BackupStorage::handleInitStatus(request, body); });
    // The server is the suite's: other tests' databases run the same
    // statement at the same time.
    const std::string waiting = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB='" +
                                std::string(backend->database()) + "' AND INFO LIKE 'UPDATE BACKUPSTORAGE SET%'";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string seen;
    while ((seen = text(waiting)) == "0" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(seen, "1");
    tx.commit();
    forged.join();
    EXPECT_EQ(status(id), "0:-");
}

TEST_P(StorageDb, TheHostKeyIsLearnedConfirmedAndAChangedKeyFails)
{
    const uint64_t id = create({{"type", "borg"}, {"host", "store.example.org"}, {"path", "/srv/borg"},
                                {"auth", {{"user", "bk"}, {"key", "PRIVATE"}}}});
    std::vector<json> sent = inits(link1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0]["storage"].contains("hostkey"));

    // What is no key is not learned.
    for (const json& bad : {json("ssh-ed25519 AAAAgarbage"), json(std::string(20000, 'A')), json(7)}) {
        answer(link1, id, {{"success", true}, {"hostkey", bad}});
        EXPECT_EQ(text("SELECT COUNT(*) FROM BACKUPSTORAGEKEYS WHERE BSK_HOSTKEY IS NOT NULL"), "0");
        EXPECT_EQ(text("SELECT BST_STATUS FROM BACKUPSTORAGE"), "1");
    }
    // The service reports the key it was offered: stored, not trusted.
    answer(link1, id, {{"success", true}, {"hostkey", std::string(kKey1) + " root@store"}});
    EXPECT_EQ(text("SELECT BST_STATUS FROM BACKUPSTORAGE"), "1");
    json shown = BackupStorage(*conn, id, "en");
    EXPECT_EQ(shown["hostKey"], kKey1);
    EXPECT_EQ(shown["hostKeyConfirmed"], false);
    EXPECT_EQ(shown["hostKeyFingerprint"], "SHA256:lC+dmSVPFX+OQzSG3YvvV5ekDMZbLKuDK1dn2s6mVeg");
    EXPECT_NE(shown["statusMsg"].get<std::string>().find("not confirmed"), std::string::npos) << shown;
    EXPECT_FALSE(BackupStorage(*conn, id, "en").getQvcpJson("n", "", 0, 4).contains("hostkey"));

    // The administrator confirms it; the storage is initialised again with
    // the key, and every job carries it.
    {
        BackupStorage s(*conn, id, "en");
        s.edit({{"hostKey", kKey1}});
        s.save(*conn, admin, 2);
    }
    sent = inits(link1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["storage"]["hostkey"], kKey1);
    answer(link1, id, {{"success", true}, {"hostkey", kKey1}});
    EXPECT_EQ(status(id), "2:");
    EXPECT_EQ(BackupStorage(*conn, id, "en").getQvcpJson("n", "", 0, 4)["hostkey"], kKey1);

    // Another key at the next initialisation fails, whatever the service
    // says, and the stored key stays.
    exec("UPDATE BACKUPSTORAGE SET BST_STATUS=1");
    answer(link1, id, {{"success", true}, {"hostkey", kKey2}});
    const std::string failed = status(id);
    EXPECT_EQ(failed.substr(0, 2), "1:");
    EXPECT_NE(failed.find("host key of store.example.org has changed"), std::string::npos) << failed;
    EXPECT_EQ(text("SELECT BSK_HOSTKEY, BSK_HOSTKEY_CONFIRMED FROM BACKUPSTORAGEKEYS"), std::string(kKey1) + ":1");

    // A new host is a new key: the old one is forgotten.
    {
        BackupStorage s(*conn, id, "en");
        s.edit({{"host", "other.example.org"}});
        s.save(*conn, admin, 2);
    }
    EXPECT_FALSE(inits(link1).at(0)["storage"].contains("hostkey"));
    EXPECT_EQ(text("SELECT COUNT(*) FROM BACKUPSTORAGEKEYS WHERE BSK_HOSTKEY IS NOT NULL"), "0");
}

TEST_P(StorageDb, CallersSeeTheirServersStoragesAndTheGlobalOnes)
{
    const uint64_t own = create({{"type", "tar"}, {"path", "/own"}});
    const uint64_t other = create({{"type", "tar"}, {"path", "/other"}}, 3);
    const uint64_t global = create({{"type", "tar"}, {"path", "/g"}, {"global", true}});
    EXPECT_EQ(BackupStorage(*conn, admin, own).getId(), own);
    EXPECT_EQ(BackupStorage(*conn, admin, global).getId(), global);
    EXPECT_THROW(BackupStorage(*conn, admin, other), basic_Object::NotFoundException);
    const Stranger stranger;
    EXPECT_THROW(BackupStorage(*conn, stranger, global), basic_Object::NotFoundException);
    EXPECT_THROW(BackupStorage(*conn, 99, "en"), basic_Object::NotFoundException);

    std::vector<uint64_t> listed;
    for (const BackupStorage& s : BackupStorage::getList(*conn, *agent2, "en"))
        listed.push_back(s.getId());
    EXPECT_EQ(listed, (std::vector<uint64_t>{other, global}));
}

TEST_P(StorageDb, RunningJobsAreCountedAndRemovalTakesTheKeysAlong)
{
    const uint64_t id = create({{"type", "borg"}, {"host", "b.example.org"}, {"path", "/b"}, {"password", "r"},
                                {"auth", {{"key", "K"}}}});
    const std::string sid = std::to_string(id);
    for (int state : {1, 5, 3, 6})
        exec("INSERT INTO BACKUPJOBS (BJ_TYPE, BJ_STORAGEID, BJ_STATUS, BJ_DATASIZE, BJ_FINISHED) VALUES (1, " + sid +
             ", " + std::to_string(state) + ", 100, '2026-12-01 10:00:00')");
    exec("INSERT INTO RESTOREJOBS (RJ_BACKUPJOBID, RJ_TYPE, RJ_CREATED, RJ_STATUS) SELECT MIN(BJ_ID), 1, "
         "'2026-12-01 11:00:00', 4 FROM BACKUPJOBS");
    exec("INSERT INTO RESTOREJOBS (RJ_BACKUPJOBID, RJ_TYPE, RJ_CREATED, RJ_STATUS) SELECT MIN(BJ_ID), 1, "
         "'2026-12-01 11:00:00', 1 FROM BACKUPJOBS");
    EXPECT_EQ(BackupStorage::currentRunningJobsById(*conn, id), 3);
    const json usage = static_cast<json>(BackupStorage(*conn, id, "en"))["usage"];
    EXPECT_EQ(usage, (json{{"backups", 4}, {"dataSize", 400}, {"latestBackup", "2026-12-01T10:00:00Z"}}));

    exec("DELETE FROM RESTOREJOBS");
    exec("DELETE FROM BACKUPJOBS");
    exec("INSERT INTO BACKUPSVC (BS_SERVERID, BS_MANAGED, BS_STORAGEID) VALUES (2, 1, " + sid + ")");
    BackupStorage(*conn, id, "en").remove(*conn, admin);
    EXPECT_EQ(text("SELECT COUNT(*) FROM BACKUPSTORAGE"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM BACKUPSTORAGEKEYS"), "0");
    EXPECT_EQ(text("SELECT COALESCE(BS_STORAGEID, -1) FROM BACKUPSVC"), "-1");
}

QV_ON_BOTH_BACKENDS(StorageDb);

} // namespace

} // namespace backupstorage_test
