// Backup and restore jobs on SQLite and on the suite's MariaDB: creation with
// its checks, the dispatch to the backup daemons of two managed servers
// whose agents are logged in over real control-protocol connections, the
// daemons' answers (and forged ones), and the temporary database logins
// that travel over the panel's message bus.

#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Backup/Backup.h"
#include "server/Objects/Backup/BackupRestore.h"
#include "server/Objects/Backup/BackupTaskId.h"
#include "server/Objects/Core/QvDefaults.h"

#include "ServiceObjectFixture.h"
#include "TestSupport.h"

#include "common/Crypt.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace backup_test {

using nlohmann::json;
using Objects::Backup;
using Objects::BackupRestore;
using serviceobjecttest::refusalOf;
namespace TaskId = Objects::BackupTaskId;

namespace {

uint32_t jobTask(uint64_t id)
{
    return *TaskId::make(TaskId::Kind::BackupJob, id);
}
uint32_t restoreTask(uint64_t id)
{
    return *TaskId::make(TaskId::Kind::Restore, id);
}

// Contract 10 "acme" on server 2 (web, mail and database), contract 11
// "beta" on server 3. Storage 1 is global, storage 2 belongs to server 3.
// Server 2's daemon takes two jobs at a time.
class Jobs : public serviceobjecttest::TwoAgentsDb {
protected:
    void seed() override
    {
        for (const char* sql : {
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (2, 'host2', 1)",
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (3, 'host3', 1)",
                 "INSERT INTO BACKUPSTORAGE (BST_ID, BST_TYPE, BST_PROTOCOL, BST_PATH, BST_AUTH, BST_STATUS) VALUES "
                 "(1, 1, 0, '/srv/backup', 0, 2)",
                 "INSERT INTO BACKUPSTORAGE (BST_ID, BST_SERVERID, BST_TYPE, BST_PROTOCOL, BST_PATH, BST_AUTH, "
                 "BST_STATUS) VALUES (2, 3, 1, 0, '/srv/b3', 0, 2)",
                 "INSERT INTO BACKUPSVC (BS_SERVERID, BS_MANAGED, BS_PARALLEL, BS_NICE, BS_IO_NICE, BS_STORAGEID) "
                 "VALUES (2, 1, 2, 5, 3, 1)",
                 "INSERT INTO BACKUPSVC (BS_SERVERID, BS_MANAGED, BS_PARALLEL, BS_NICE, BS_IO_NICE, BS_STORAGEID) "
                 "VALUES (3, 1, 5, 10, 7, 2)",
                 "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_MAILSERVERID, "
                 "HC_DBSERVERID, HC_PATH) VALUES (10, 1, 'acme', 2, 2, 2, '/var/www/acme')",
                 "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_MAILSERVERID, "
                 "HC_DBSERVERID, HC_PATH) VALUES (11, 1, 'beta', 3, 3, 3, '/var/www/beta')",
                 "INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE) VALUES (10, 'acme', 0)",
                 "INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE) VALUES (11, 'beta', 0)",
                 "INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID) VALUES (1, 2)",
                 "INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID) VALUES (2, 3)",
                 "INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_FOLDER, "
                 "MB_STATUS) VALUES (20, 1, 10, 'info', 'acme.test', '1', 1)",
                 "INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_FOLDER, "
                 "MB_STATUS) VALUES (21, 2, 11, 'post', 'beta.test', '7', 1)",
                 "INSERT INTO DBSERVERS (DBS_ID, DBS_SERVERID, DBS_MANAGED, DBS_FOUND, DBS_CODE, DBS_STATUS) VALUES "
                 "(30, 2, 1, 1, 'mysql', 3)",
                 "INSERT INTO DBS (DB_ID, DB_SERVERID, DB_CONTRACTID, DB_NAME, DB_LOGIN, DB_STATUS) VALUES "
                 "(40, 30, 10, 'acme_shop', 'acme_shop', 1)",
                 "INSERT INTO DBS (DB_ID, DB_SERVERID, DB_CONTRACTID, DB_NAME, DB_LOGIN, DB_STATUS) VALUES "
                 "(41, 30, 10, 'acme_copy', 'acme_copy', 1)",
             })
            exec(sql);
        for (int permission : {3, 6, 7, 15})
            exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID, CP_NEG) VALUES (1, 2, " + std::to_string(permission) + ", 1, 10, 0)");
    }

    void SetUp() override
    {
        TwoAgentsDb::SetUp();
        // Deliveries run on the test's thread when it drains the bus.
        msgBus.init(&loop, [](std::function<void()>) {});
        for (auto topic : {MessageBusTypes::DbUserCreateRequest, MessageBusTypes::DbUserDeleteRequest,
                           MessageBusTypes::BackupDeleted})
            msgBus.connect(topic, UUIDv4(), [this, topic](const json& m, QvMessageBus::status&) {
                requests.push_back({{"topic", static_cast<int>(topic)}, {"message", m}});
            });
        agent1->qvServiceConnected("backup", true);
        agent2->qvServiceConnected("backup", true);
    }
    void TearDown() override
    {
        msgBus.shutdown();
        QvDefaults::_defaults.erase("backup.restore.dbUserTimeout");
        QvDefaults::_defaults.erase("backup.noAnswerTimeout");
        TwoAgentsDb::TearDown();
    }

    // What the bus carried since the last call, delivered now.
    std::vector<json> drainBus()
    {
        msgBus.eventAvailable();
        std::vector<json> out;
        out.swap(requests);
        return out;
    }
    void answerOnBus(MessageBusTypes topic, const std::string& requester, const json& answer)
    {
        msgBus.send(topic, UUID(requester), answer);
        msgBus.eventAvailable();
    }

    // A job row as the table holds it, with its id.
    uint64_t job(int type, int contract, int object, const char* name, int state, const std::string& extra = "",
                 const std::string& extraValues = "")
    {
        exec(std::string("INSERT INTO BACKUPJOBS (BJ_TYPE, BJ_CONTRACTID, BJ_OBJECTID, BJ_OBJECTNAME, BJ_STORAGEID, "
                         "BJ_STATUS, BJ_CREATED") + extra + ") VALUES (" + std::to_string(type) + ", " +
             std::to_string(contract) + ", " + std::to_string(object) + ", '" + name + "', " +
             (contract == 11 ? "2" : "1") + ", " + std::to_string(state) + ", '2026-12-01 10:00:00'" + extraValues +
             ")");
        return std::stoull(text("SELECT MAX(BJ_ID) FROM BACKUPJOBS"));
    }
    std::string jobRow(uint64_t id, const char* columns = "BJ_STATUS")
    {
        return text(std::string("SELECT ") + columns + " FROM BACKUPJOBS WHERE BJ_ID=" + std::to_string(id));
    }

    void backupStatus(qvcptest::LiveConnection& link, uint32_t task, json body)
    {
        Backup::handleBackupStatus(serviceobjecttest::arrivedOn(link, "backup.backup.status", body.dump(), task),
                                   body);
    }
    void deleteStatus(qvcptest::LiveConnection& link, uint32_t task, json body)
    {
        Backup::handleDeleteStatus(serviceobjecttest::arrivedOn(link, "backup.delete.status", body.dump(), task),
                                   body);
    }
    void restoreStatus(qvcptest::LiveConnection& link, uint32_t task, json body)
    {
        BackupRestore::handleRestoreStatus(
            serviceobjecttest::arrivedOn(link, "backup.restore.status", body.dump(), task), body);
    }
    std::vector<serviceobjecttest::Sent> sentTo(qvcptest::LiveConnection& link)
    {
        return serviceobjecttest::packetsSent(link);
    }

    EventLoop loop;
    std::vector<json> requests;
    // The administrator with the key of the ids shown to users.
    struct Admin : serviceobjecttest::ServiceAdmin {
        Admin() { _cryptosalt = "backupsalt"; }
    } admin;
};

} // namespace

TEST_P(Jobs, CreationChecksTheObjectTheStorageAndTheQueue)
{
    Objects::Account acme(*conn, 10, "en", false);
    Backup web(Backup::TYPE_WEB, "whatever", json::object(), "en");
    web.save(*conn, acme, admin);
    // Committed, it went out at once: the agent and its daemon are there.
    EXPECT_EQ(jobRow(web.getId(), "BJ_TYPE, BJ_OBJECTID, BJ_OBJECTNAME, BJ_STORAGEID, BJ_STATUS, BJ_PLANID"),
              "1:10:acme:1:1:<null>");
    std::vector<std::string> commands;
    for (const serviceobjecttest::Sent& p : sentTo(link1))
        commands.push_back(p.cmd);
    EXPECT_EQ(commands, std::vector<std::string>{"backup.backup"});
    EXPECT_EQ(text("SELECT LOG_EVENTID, LOG_MESSAGE, LOG_DATA FROM LOG WHERE LOG_EVENTID=56"),
              "56:Backup job created:acme (web)");

    // One manual job per object at a time; a scheduled one is not blocked.
    Backup again(Backup::TYPE_WEB, "acme", json::object(), "en");
    EXPECT_THROW(again.save(*conn, acme, admin), basic_Object::ObjectExistsException);
    Backup planned(Backup::TYPE_WEB, "acme", json(), "en");
    planned.planId(0);
    EXPECT_THROW(planned.planId(1), std::runtime_error);
    exec("INSERT INTO BACKUPPLANS (BP_ID) VALUES (1)");
    Backup scheduled(Backup::TYPE_WEB, "acme", json(), "en");
    scheduled.planId(1);
    scheduled.saveInternal(*conn, acme, "en");
    EXPECT_EQ(jobRow(scheduled.getId(), "BJ_PLANID"), "1");

    // Input is never accepted; a storage of another server is refused.
    EXPECT_EQ(refusalOf([] { Backup(Backup::TYPE_WEB, "acme", json{{"status", 6}}, "en"); }),
              json({{"status", "Unexpected input"}}));
    exec("UPDATE BACKUPSVC SET BS_STORAGEID=2 WHERE BS_SERVERID=2");
    Backup mail(Backup::TYPE_MAIL, "info@acme.test", json::object(), "en");
    EXPECT_EQ(refusalOf([&] { mail.save(*conn, acme, admin); }),
              json({{"storage", "Backup storage only available for local backup on another server"}}));
    exec("DELETE FROM BACKUPSVC WHERE BS_SERVERID=2");
    Backup db(Backup::TYPE_DB, "acme_shop", json::object(), "en");
    EXPECT_EQ(refusalOf([&] { db.save(*conn, acme, admin); }), json("No default storage configured"));
    EXPECT_EQ(text("SELECT COUNT(*) FROM BACKUPJOBS"), "2");

    // The JSON view, and a deletion request that a queued restore blocks.
    exec("UPDATE BACKUPJOBS SET BJ_STATUS=6, BJ_STARTED='2026-12-02 03:00:00', BJ_DATASIZE=7, BJ_ARCHIVESIZE=5 "
         "WHERE BJ_ID=" + std::to_string(web.getId()));
    Backup stored(*conn, admin, Backup::TYPE_WEB, web.getId());
    EXPECT_EQ(static_cast<json>(stored), json({{"id", web.getId()},
                                               {"type", "web"},
                                               {"objectName", "acme"},
                                               {"status", "finished"},
                                               {"size", 7},
                                               {"archiveSize", 5},
                                               {"started", "2026-12-02T03:00:00Z"},
                                               {"storage", 1}}));
    EXPECT_THROW(Backup(*conn, admin, Backup::TYPE_MAIL, web.getId()), basic_Object::NotFoundException);
    BackupRestore queued(*conn, stored, admin, json::object());
    queued.restore(*conn, admin, json());
    EXPECT_THROW(stored.remove(*conn, admin), basic_Object::NotAvailableException);
    exec("UPDATE RESTOREJOBS SET RJ_STATUS=8");
    stored.remove(*conn, admin);
    EXPECT_EQ(jobRow(web.getId(), "BJ_STATUS, BJ_DELETE"), "0:1");
    EXPECT_EQ(static_cast<json>(stored)["status"], "deleting");
    EXPECT_THROW(Backup(*conn, admin, Backup::TYPE_WEB, web.getId()), basic_Object::NotFoundException);
}

TEST_P(Jobs, DispatchKeepsTheDaemonsLimitAndSendsWhatToBackUp)
{
    // A job whose contract lost its mail server holds up nobody.
    exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (12, 1, 'nomail', 2)");
    const uint64_t orphan = job(2, 12, 20, "info@acme.test", 0);
    const uint64_t web = job(1, 10, 10, "acme", 0);
    const uint64_t mail = job(2, 10, 20, "info@acme.test", 0);
    const uint64_t third = job(2, 10, 20, "info@acme.test", 0, ", BJ_PLANID", ", NULL");
    const uint64_t beta = job(1, 11, 11, "beta", 0);

    // Server 3's daemon is away: its job waits; server 2 takes two.
    agent2->qvServiceConnected("backup", false);
    Backup::checkPendingBackups(*conn, 0, 0);
    auto sent = sentTo(link1);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (serviceobjecttest::Sent{
                           "backup.backup", jobTask(web),
                           json{{"target",
                                 {{"type", "files"},
                                  {"basepath", "/var/www/acme"},
                                  {"paths", {"htdocs", "priv", "apps"}},
                                  {"user", "acme"}}},
                                {"storage",
                                 {{"type", "borg"},
                                  {"protocol", "local"},
                                  {"name", "acme_" + std::to_string(web)},
                                  {"user", "acme"},
                                  {"insecure", false},
                                  {"path", "/srv/backup"},
                                  {"compress", true},
                                  {"nice", 5},
                                  {"ionice", 3}}},
                                {"cacheBaseDir", "/var/cache/qvbackup/web"}}}));
    EXPECT_EQ(sent[1].taskId, jobTask(mail));
    EXPECT_EQ(sent[1].data["target"], json({{"type", "files"}, {"basepath", "/var/mail/acme"}, {"paths", {"1"}}}));
    // Read as the user the maildirs belong to.
    EXPECT_EQ(sent[1].data["storage"]["user"], "vmail");
    EXPECT_TRUE(sentTo(link2).empty());
    EXPECT_EQ(jobRow(web, "BJ_STATUS") + jobRow(mail) + jobRow(third) + jobRow(beta) + jobRow(orphan), "11000");
    EXPECT_NE(jobRow(web, "BJ_STARTED"), "<null>");

    // A full daemon sends nothing more; once a job ends the next one goes.
    Backup::checkPendingBackups(*conn, 2, 0);
    EXPECT_TRUE(sentTo(link1).empty());
    backupStatus(link1, jobTask(web), {{"running", false}, {"success", true}, {"name", "acme_1.tar.gz"}});
    sent = sentTo(link1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].taskId, jobTask(third));

    // A storage limit of one job: with the daemon free again, still nothing.
    exec("UPDATE BACKUPSTORAGE SET BST_CONNECTIONS=1 WHERE BST_ID=2");
    job(1, 11, 11, "beta", 5, ", BJ_PLANID", ", NULL");
    agent2->qvServiceConnected("backup", true);
    Backup::checkPendingBackups(*conn, 3, 0);
    EXPECT_TRUE(sentTo(link2).empty());
    exec("UPDATE BACKUPSTORAGE SET BST_CONNECTIONS=NULL WHERE BST_ID=2");
    Backup::checkPendingBackups(*conn, 3, 0);
    EXPECT_EQ(sentTo(link2).size(), 1u);
}

// One row per answer to a running job of server 2, and what the row holds
// after it. A malformed answer changes nothing.
TEST_P(Jobs, BackupAnswersMoveTheJobOnlyForward)
{
    struct Case {
        const char* what;
        int before;
        json answer;
        std::string after; // BJ_STATUS:BJ_MESSAGE:BJ_ARCHIVENAME:BJ_DATASIZE
        bool throws;
    };
    const std::string longText(300, 'x');
    const std::string malformed = "Malformed report from the backup service: ";
    const std::vector<Case> cases = {
        {"running", 1, {{"running", true}}, "5:<null>:<null>:<null>", false},
        {"done with sizes and name", 5,
         {{"running", false}, {"success", true}, {"name", "acme_9"}, {"dataSize", 7}, {"archiveSize", 3}},
         "6:<null>:acme_9:7", false},
        {"failed without detail", 5, {{"success", false}}, "8::<null>:<null>", false},
        {"failed text cut to its column", 1, {{"success", false}, {"detail", longText}},
         "8:" + std::string(200, 'x') + ":<null>:<null>", false},
        {"running after the end", 6, {{"running", true}}, "6:<null>:<null>:<null>", false},
        {"success after a failure", 8, {{"success", true}}, "8:<null>:<null>:<null>", false},
        {"canceled takes nothing", 10, {{"success", true}}, "10:<null>:<null>:<null>", false},
        // A malformed final answer fails the job with what was wrong, and
        // stores nothing else of it; one that says the job runs changes
        // nothing.
        {"no success", 5, {{"running", false}}, "8:" + malformed + "key 'success' not found:<null>:<null>", false},
        {"path as name", 5, {{"success", true}, {"name", "../etc/passwd"}},
         "8:" + malformed + "backup report: invalid archive name:<null>:<null>", false},
        {"size as text", 5, {{"success", true}, {"dataSize", "7"}},
         "8:" + malformed + "backup report: 'dataSize' is no unsigned number:<null>:<null>", false},
        {"detail as number", 5, {{"success", false}, {"detail", 3}},
         "8:" + malformed + "type must be string, but is number:<null>:<null>", false},
        {"running as text", 1, {{"running", "yes"}}, "8:" + malformed + "type must be boolean, but is string:<null>:<null>",
         false},
        {"not an object", 5, json::array({1}), "8:" + malformed + "backup report is no object:<null>:<null>", false},
        {"running with a path as name", 1, {{"running", true}, {"name", "../etc/passwd"}}, "1:<null>:<null>:<null>",
         true},
        {"malformed after the end", 6, {{"success", "no"}}, "6:<null>:<null>:<null>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM BACKUPJOBS");
        const uint64_t id = job(1, 10, 10, "acme", c.before);
        if (c.throws)
            EXPECT_ANY_THROW(backupStatus(link1, jobTask(id), c.answer));
        else
            backupStatus(link1, jobTask(id), c.answer);
        EXPECT_EQ(jobRow(id, "BJ_STATUS, BJ_MESSAGE, BJ_ARCHIVENAME, BJ_DATASIZE"), c.after);
    }
}

// A backup whose final answer never comes fails once the setting's minutes
// have passed since it was handed out, and its slot of the daemon's limit
// goes to the next job in the same run; a database job's login is given
// back. Jobs within the time, deletions and ended jobs are left alone.
TEST_P(Jobs, ABackupWithoutAFinalAnswerFailsPastTheLimitAndFreesItsSlot)
{
    QvDefaults::_defaults["backup.noAnswerTimeout"] = "300";
    Date recent;
    recent.subtractHMS(4, 0, 0);
    const std::string old = "'2026-01-01 00:00:00'";
    const std::string withinTime = "'" + recent.format("%Y-%m-%d %H:%M:%S") + "'";
    const std::string login = Crypt::encrypt(json{{"database", 40}, {"username", "tmpu"}, {"password", "pw"}}.dump());
    const uint64_t silent = job(1, 10, 10, "acme", 5, ", BJ_STARTED", ", " + old);
    const uint64_t within = job(2, 10, 20, "info@acme.test", 1, ", BJ_STARTED", ", " + withinTime);
    const uint64_t database =
        job(3, 10, 40, "acme_shop", 1, ", BJ_STARTED, BJ_OPTIONS", ", " + old + ", '" + login + "'");
    const uint64_t deletion = job(1, 11, 11, "beta", 1, ", BJ_STARTED, BJ_DELETE", ", " + old + ", 1");
    const uint64_t ended = job(1, 10, 10, "acme", 6, ", BJ_STARTED", ", " + old);
    const uint64_t queued = job(1, 10, 10, "acme", 0);
    drainBus();

    // Server 2 takes two at a time: until the run, three hold its slots.
    Backup::checkPendingBackups(*conn, 2, 0);
    EXPECT_TRUE(sentTo(link1).empty());
    Backup::checkPendingBackups(*conn, 0, 0);
    EXPECT_EQ(jobRow(silent, "BJ_STATUS, BJ_MESSAGE"), "8:no answer from the backup service");
    EXPECT_NE(jobRow(silent, "BJ_FINISHED"), "<null>");
    EXPECT_EQ(jobRow(database, "BJ_STATUS, BJ_MESSAGE"), "8:no answer from the backup service");
    EXPECT_EQ(jobRow(within, "BJ_STATUS, BJ_MESSAGE"), "1:<null>");
    EXPECT_EQ(jobRow(deletion, "BJ_STATUS, BJ_MESSAGE"), "1:<null>");
    EXPECT_EQ(jobRow(ended, "BJ_STATUS, BJ_MESSAGE"), "6:<null>");
    auto bus = drainBus();
    ASSERT_EQ(bus.size(), 1u);
    EXPECT_EQ(bus[0]["topic"], 8);
    EXPECT_EQ(bus[0]["message"]["username"], "tmpu");
    auto sent = sentTo(link1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].taskId, jobTask(queued));
    EXPECT_TRUE(sentTo(link2).empty());

    // A late answer does not undo the failure.
    backupStatus(link1, jobTask(silent), {{"running", true}});
    EXPECT_EQ(jobRow(silent), "8");
}

// Restores alike: one handed out past the setting's minutes without a final
// answer fails, one within them runs on; a malformed final answer fails a
// restore in hand with what was wrong, and touches one that has ended.
TEST_P(Jobs, ARestoreWithoutAFinalAnswerFailsPastTheLimit)
{
    QvDefaults::_defaults["backup.noAnswerTimeout"] = "300";
    Date recent;
    recent.subtractHMS(4, 0, 0);
    const uint64_t stored = job(1, 10, 10, "acme", 6, ", BJ_ARCHIVENAME", ", 'acme_1'");
    auto restoreRow = [&](int state, const std::string& started) {
        exec("INSERT INTO RESTOREJOBS (RJ_BACKUPJOBID, RJ_TYPE, RJ_STATUS, RJ_CREATED, RJ_STARTED) VALUES (" +
             std::to_string(stored) + ", 1, " + std::to_string(state) + ", '2026-12-01 10:00:00', '" + started + "')");
        return std::stoull(text("SELECT MAX(RJ_ID) FROM RESTOREJOBS"));
    };
    auto restoreRowText = [&](uint64_t id) {
        return text("SELECT RJ_STATUS, RJ_MESSAGE FROM RESTOREJOBS WHERE RJ_ID=" + std::to_string(id));
    };
    const uint64_t silent = restoreRow(5, "2026-01-01 00:00:00");
    const uint64_t within = restoreRow(3, recent.format("%Y-%m-%d %H:%M:%S"));
    const uint64_t ended = restoreRow(6, "2026-01-01 00:00:00");
    Backup::checkPendingBackups(*conn, 0, 0);
    EXPECT_EQ(restoreRowText(silent), "8:no answer from the backup service");
    EXPECT_EQ(restoreRowText(within), "3:<null>");
    EXPECT_EQ(restoreRowText(ended), "6:<null>");

    restoreStatus(link1, restoreTask(within), {{"running", false}});
    EXPECT_EQ(restoreRowText(within), "8:Malformed report from the backup service: key 'success' not found");
    restoreStatus(link1, restoreTask(ended), json::array({1}));
    EXPECT_EQ(restoreRowText(ended), "6:<null>");
}

// Answers that must not touch a job: another server's, a task id of another
// kind, a job that is gone.
TEST_P(Jobs, HostileAnswersActOnNoJobOfAnotherServerOrKind)
{
    const uint64_t acme = job(1, 10, 10, "acme", 1);
    const uint64_t beta = job(1, 11, 11, "beta", 1);
    // Server 3 forges the end of server 2's job, by its real task id.
    backupStatus(link2, jobTask(acme), {{"success", true}});
    deleteStatus(link2, jobTask(acme), {{"success", true}});
    // A restore's or storage's number that equals the job's id.
    backupStatus(link1, restoreTask(acme), {{"success", false}});
    backupStatus(link1, static_cast<uint32_t>(acme), {{"success", false}});
    EXPECT_EQ(jobRow(acme), "1");
    // The job's own server may end it; a report after its row is gone
    // changes nothing.
    backupStatus(link1, jobTask(acme), {{"success", true}});
    EXPECT_EQ(jobRow(acme), "6");
    exec("DELETE FROM BACKUPJOBS WHERE BJ_ID=" + std::to_string(acme));
    backupStatus(link1, jobTask(acme), {{"success", true}});
    EXPECT_EQ(text("SELECT COUNT(*) FROM BACKUPJOBS"), "1");

    // A daemon that reconnects resets only its own server's jobs, and its
    // list names restores too: their ids never reach a backup job.
    const uint64_t running = job(1, 10, 10, "acme", 5);
    const uint64_t deleting = job(2, 10, 20, "info@acme.test", 1, ", BJ_DELETE", ", 1");
    json list = json::array({{{"id", restoreTask(beta)}, {"success", false}},
                             {{"noid", 1}},
                             {{"id", jobTask(deleting)}, {"running", true}}});
    Backup::handleInitialStatus(serviceobjecttest::arrivedOn(link1, "backup.status", list.dump()), list);
    EXPECT_EQ(jobRow(running, "BJ_STATUS, BJ_MESSAGE"), "10:Quintovale restart");
    EXPECT_EQ(jobRow(deleting, "BJ_STATUS, BJ_FINISHED"), "5:<null>");
    EXPECT_EQ(jobRow(beta), "1");
}

TEST_P(Jobs, DeletionsAreSentRetriedAndAnnounced)
{
    const uint64_t id = job(1, 10, 10, "acme", 6, ", BJ_STARTED, BJ_ARCHIVENAME", ", '2026-12-01 11:00:00', 'acme_x'");
    Backup stored(*conn, Backup::TYPE_WEB, id, "en");
    stored.remove(*conn, false);
    Backup::checkPendingBackups(*conn, 0, 0);
    auto sent = sentTo(link1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cmd, "backup.delete");
    EXPECT_EQ(sent[0].data["storage"]["name"], "acme_x");
    EXPECT_FALSE(sent[0].data.contains("target"));

    // Five temporary failures are retried twelve hours later; the sixth
    // purges the row and tells the contracts' deletion pipeline.
    for (int attempt = 1; attempt <= 5; ++attempt) {
        deleteStatus(link1, jobTask(id), {{"success", false}, {"detail", "busy"}});
        EXPECT_EQ(jobRow(id, "BJ_STATUS, BJ_MESSAGE, BJ_RETRY_COUNT"), "8:busy:" + std::to_string(attempt));
        // Not due before its retry time.
        Backup::checkPendingBackups(*conn, 2, 0);
        EXPECT_TRUE(sentTo(link1).empty());
        exec("UPDATE BACKUPJOBS SET BJ_RETRY_TS='2026-01-01 00:00:00'");
        Backup::checkPendingBackups(*conn, 2, 0);
        EXPECT_EQ(sentTo(link1).size(), 1u);
    }
    drainBus();
    deleteStatus(link1, jobTask(id), {{"success", false}, {"detail", "busy"}});
    EXPECT_EQ(text("SELECT COUNT(*) FROM BACKUPJOBS"), "0");
    EXPECT_EQ(drainBus(), std::vector<json>({{{"topic", 19}, {"message", {{"backup", id}, {"account", 10}}}}}));

    // A permanent error purges at once; a report for the purged row is
    // dropped without a notice.
    const uint64_t gone = job(1, 10, 10, "acme", 1, ", BJ_DELETE", ", 1");
    deleteStatus(link1, jobTask(gone), {{"success", false}, {"permanentError", true}});
    EXPECT_EQ(text("SELECT COUNT(*) FROM BACKUPJOBS"), "0");
    drainBus();
    deleteStatus(link1, jobTask(gone), {{"success", true}});
    EXPECT_TRUE(drainBus().empty());

    // A malformed final report is a failure a retry may cure, with what
    // was wrong; the deletion does not stay in hand for good.
    const uint64_t odd = job(1, 10, 10, "acme", 1, ", BJ_DELETE, BJ_RETRY_COUNT", ", 1, 0");
    deleteStatus(link1, jobTask(odd), {{"running", false}});
    EXPECT_EQ(jobRow(odd, "BJ_STATUS, BJ_MESSAGE, BJ_RETRY_COUNT"),
              "8:Malformed report from the backup service: key 'success' not found:1");
}

TEST_P(Jobs, ADatabaseBackupGetsItsTemporaryLoginAndGivesItBack)
{
    const uint64_t id = job(3, 10, 40, "acme_shop", 0);
    Backup::checkPendingBackups(*conn, 0, 0);
    EXPECT_EQ(jobRow(id), "2");
    EXPECT_TRUE(sentTo(link1).empty());
    auto bus = drainBus();
    ASSERT_EQ(bus.size(), 1u);
    EXPECT_EQ(bus[0]["topic"], 6);
    EXPECT_EQ(bus[0]["message"]["database"], 40);
    const std::string requester = bus[0]["message"]["requester"];

    // An answer for another database is not this job's.
    answerOnBus(MessageBusTypes::DbUserCreated, requester, {{"status", true}, {"database", 41}});
    EXPECT_EQ(jobRow(id), "2");
    answerOnBus(MessageBusTypes::DbUserCreated, requester,
                {{"status", true}, {"database", 40}, {"username", "tmpu"}, {"password", "s3cretpw"}});
    // Stored sealed, and sent at once.
    const std::string sealed = jobRow(id, "BJ_OPTIONS");
    EXPECT_EQ(sealed.find("s3cretpw"), std::string::npos);
    EXPECT_EQ(json::parse(Crypt::decrypt(sealed))["password"], "s3cretpw");
    auto sent = sentTo(link1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data["target"],
              json({{"type", "mysql"},
                    {"databases", {{{"database", "acme_shop"}, {"user", "tmpu"}, {"password", "s3cretpw"}}}}}));
    EXPECT_EQ(sent[0].data["cacheBaseDir"], "/var/cache/qvbackup/db");
    EXPECT_FALSE(sent[0].data["storage"].contains("user"));

    // The end drops the login (without its password); the confirmation
    // clears it from the row.
    drainBus();
    backupStatus(link1, jobTask(id), {{"success", false}, {"detail", "dump failed"}});
    bus = drainBus();
    ASSERT_EQ(bus.size(), 1u);
    EXPECT_EQ(bus[0]["topic"], 8);
    EXPECT_EQ(bus[0]["message"]["username"], "tmpu");
    EXPECT_FALSE(bus[0]["message"].contains("password"));
    answerOnBus(MessageBusTypes::DbUserDeleted, bus[0]["message"]["requester"], json::object());
    EXPECT_EQ(jobRow(id, "BJ_STATUS, BJ_OPTIONS"), "8:<null>");

    // A job canceled while its login was made gives the login straight back.
    const uint64_t planned = job(3, 10, 40, "acme_shop", 0, ", BJ_PLANID", ", NULL");
    Backup::checkPendingBackups(*conn, 0, 0);
    bus = drainBus();
    ASSERT_EQ(bus.size(), 1u);
    exec("UPDATE BACKUPJOBS SET BJ_STATUS=10 WHERE BJ_ID=" + std::to_string(planned));
    answerOnBus(MessageBusTypes::DbUserCreated, bus[0]["message"]["requester"],
                {{"status", true}, {"database", 40}, {"username", "late"}, {"password", "pw"}});
    bus = drainBus();
    ASSERT_EQ(bus.size(), 1u);
    EXPECT_EQ(bus[0]["topic"], 8);
    EXPECT_EQ(bus[0]["message"]["username"], "late");
    EXPECT_EQ(jobRow(planned, "BJ_STATUS, BJ_OPTIONS"), "10:<null>");
    EXPECT_TRUE(sentTo(link1).empty());
    // The login's removal confirmed: said for the canceled job.
    testsupport::CaptureChannel capture;
    Log::registerChannel(&capture, Log::DEBUG, {0});
    answerOnBus(MessageBusTypes::DbUserDeleted, bus[0]["message"]["requester"], json::object());
    Log::unregisterChannel(&capture);
    const std::string said = "database user for canceled backup deleted! (" + std::to_string(planned) + ")";
    EXPECT_TRUE(std::any_of(capture.got.begin(), capture.got.end(), [&](const auto& l) { return l.second == said; }))
        << said;
    EXPECT_EQ(jobRow(planned, "BJ_STATUS, BJ_OPTIONS"), "10:<null>");
}

TEST_P(Jobs, RestoresAreQueuedSentAndAnsweredByTheirOwnServer)
{
    const uint64_t web = job(1, 10, 10, "acme", 6, ", BJ_ARCHIVENAME", ", 'acme_1'");
    Backup backup(*conn, admin, Backup::TYPE_WEB, web);
    BackupRestore restore(*conn, backup, admin, json{{"destination", "ignored for web"}});
    restore.restore(*conn, admin, json());
    EXPECT_EQ(text("SELECT RJ_STATUS, RJ_DESTINATION, RJ_TYPE FROM RESTOREJOBS"), "0:<null>:1");
    json view = BackupRestore(*conn, admin, restore.getId());
    EXPECT_EQ(view["status"], "New");
    EXPECT_FALSE(view.contains("started"));
    BackupRestore second(*conn, backup, admin, json::object());
    EXPECT_THROW(second.restore(*conn, admin, json()), basic_Object::ObjectExistsException);

    BackupRestore::checkPendingRestores(*conn, 0, restore.getId(), 0, "en");
    auto sent = sentTo(link1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cmd, "backup.restore");
    EXPECT_EQ(sent[0].taskId, restoreTask(restore.getId()));
    EXPECT_EQ(sent[0].data["storage"]["name"], "acme_1");
    EXPECT_EQ(sent[0].data["target"]["basepath"], "/var/www/acme");
    // The daemon's root never works below the web space for its cache.
    EXPECT_EQ(sent[0].data["cacheBaseDir"], "/var/cache/qvbackup/web");

    // Another server's answer, or a backup job's task id, do nothing.
    restoreStatus(link2, restoreTask(restore.getId()), {{"success", true}});
    restoreStatus(link1, jobTask(restore.getId()), {{"success", true}});
    // A malformed answer that says the restore runs changes nothing.
    EXPECT_ANY_THROW(restoreStatus(link1, restoreTask(restore.getId()), {{"running", true}, {"detail", 3}}));
    EXPECT_EQ(text("SELECT RJ_STATUS FROM RESTOREJOBS"), "3");
    restoreStatus(link1, restoreTask(restore.getId()), {{"running", true}, {"detail", "copying"}});
    EXPECT_EQ(text("SELECT RJ_STATUS, RJ_MESSAGE FROM RESTOREJOBS"), "5:copying");
    restoreStatus(link1, restoreTask(restore.getId()), {{"running", false}, {"success", true}});
    // A late "running" leaves the end standing.
    restoreStatus(link1, restoreTask(restore.getId()), {{"running", true}});
    EXPECT_EQ(text("SELECT RJ_STATUS, RJ_MESSAGE FROM RESTOREJOBS"), "6:");
    EXPECT_NE(text("SELECT RJ_FINISHED FROM RESTOREJOBS"), "<null>");
    second.restore(*conn, admin, json());
}

// A backup that did not finish may have left part of an archive under the
// name its daemon reported at the start: no restore is queued from it.
TEST_P(Jobs, ARestoreOfABackupThatNeverFinishedIsRefused)
{
    for (int state : {Backup::STATE_SUBMITTED, Backup::STATE_RUNNING, Backup::STATE_ERROR, Backup::STATE_CANCELED}) {
        SCOPED_TRACE(state);
        const uint64_t id = job(1, 10, 10, "acme", state, ", BJ_ARCHIVENAME", ", 'acme_cut'");
        Backup backup(*conn, admin, Backup::TYPE_WEB, id);
        BackupRestore restore(*conn, backup, admin, json::object());
        EXPECT_THROW(restore.restore(*conn, admin, json()), basic_Object::NotAvailableException);
    }
    EXPECT_EQ(text("SELECT COUNT(*) FROM RESTOREJOBS"), "0");
}

TEST_P(Jobs, AMailRestoreIntoAnotherContractsMailboxUsesThatContractsDirectory)
{
    exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
         "CP_NEG) VALUES (1, 2, 7, 1, 11, 0)");
    const uint64_t mail = job(2, 10, 20, "info@acme.test", 6, ", BJ_ARCHIVENAME", ", 'acme_2'");
    Backup backup(*conn, admin, Backup::TYPE_MAIL, mail);
    EXPECT_THROW(BackupRestore(*conn, backup, admin, json{{"destination", "nobody@beta.test"}}),
                 basic_Object::NotFoundException);
    BackupRestore restore(*conn, backup, admin, json{{"destination", "post@beta.test"}});
    restore.restore(*conn, admin, json());
    BackupRestore::checkPendingRestores(*conn, 2, 0, 0, "en");
    auto sent = sentTo(link1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data["target"],
              json({{"type", "files"},
                    {"basepath", "/var/mail/beta/7"},
                    {"paths", {"1"}},
                    {"contents", true},
                    {"user", "vmail"}}));
    // Written back as the user the maildirs belong to, as it was read.
    EXPECT_EQ(sent[0].data["storage"].value("user", ""), "vmail");
}

TEST_P(Jobs, ADatabaseRestoreWaitsForItsLoginOnlyAsLongAsTheSettingSays)
{
    const uint64_t db = job(3, 10, 40, "acme_shop", 6, ", BJ_ARCHIVENAME", ", 'acme_3'");
    Backup backup(*conn, admin, Backup::TYPE_DB, db);
    BackupRestore first(*conn, backup, admin, json::object());
    first.restore(*conn, admin, json());
    drainBus();
    BackupRestore::checkPendingRestores(*conn, 0, first.getId(), 0, "en");
    auto bus = drainBus();
    ASSERT_EQ(bus.size(), 1u);
    EXPECT_EQ(bus[0]["message"]["database"], 40);
    EXPECT_EQ(text("SELECT RJ_STATUS FROM RESTOREJOBS"), "1");

    // Past the setting's minutes the wait ends; the login that comes late
    // is dropped again at once.
    QvDefaults::_defaults["backup.restore.dbUserTimeout"] = "5";
    exec("UPDATE RESTOREJOBS SET RJ_STARTED='2026-01-01 00:04:00'");
    BackupRestore::checkPendingRestores(*conn, 2, 0, 0, "en");
    EXPECT_EQ(text("SELECT RJ_STATUS, RJ_MESSAGE FROM RESTOREJOBS"),
              "8:Timed out waiting for the temporary database user");
    answerOnBus(MessageBusTypes::DbUserCreated, bus[0]["message"]["requester"],
                {{"status", true}, {"database", 40}, {"username", "late"}, {"password", "pw"}});
    bus = drainBus();
    ASSERT_EQ(bus.size(), 1u);
    EXPECT_EQ(bus[0], json({{"topic", 8}, {"message", {{"database", 40}, {"username", "late"}}}}));
    EXPECT_TRUE(sentTo(link1).empty());

    // Into another database: the login is for the destination, which
    // receives the dump; the end gives the login back.
    BackupRestore into(*conn, backup, admin, json{{"destination", admin.encryptId(41)}});
    into.restore(*conn, admin, json());
    BackupRestore::checkPendingRestores(*conn, 0, into.getId(), 0, "en");
    bus = drainBus();
    ASSERT_EQ(bus.size(), 1u);
    EXPECT_EQ(bus[0]["message"]["database"], 41);
    answerOnBus(MessageBusTypes::DbUserCreated, bus[0]["message"]["requester"],
                {{"status", true}, {"database", 41}, {"username", "tmpr"}, {"password", "rpw"}});
    auto sent = sentTo(link1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data["target"]["databases"],
              json({{{"database", "acme_shop"}, {"target-database", "acme_copy"}, {"user", "tmpr"},
                     {"password", "rpw"}}}));
    const std::string id = std::to_string(into.getId());
    EXPECT_EQ(text("SELECT RJ_STATUS FROM RESTOREJOBS WHERE RJ_ID=" + id), "3");
    restoreStatus(link1, restoreTask(into.getId()), {{"success", false}, {"detail", "import failed"}});
    bus = drainBus();
    ASSERT_EQ(bus.size(), 1u);
    EXPECT_EQ(bus[0]["topic"], 8);
    EXPECT_EQ(bus[0]["message"]["database"], 41);
    EXPECT_EQ(bus[0]["message"]["username"], "tmpr");
    answerOnBus(MessageBusTypes::DbUserDeleted, bus[0]["message"]["requester"], json::object());
    EXPECT_EQ(text("SELECT RJ_STATUS, RJ_MESSAGE, RJ_OPTIONS FROM RESTOREJOBS WHERE RJ_ID=" + id),
              "8:import failed:<null>");
}

TEST_P(Jobs, TheDestinationRuleAcceptsOneLineOfUpTo255Characters)
{
    const uint64_t mail = job(2, 10, 20, "info@acme.test", 6);
    Backup backup(*conn, admin, Backup::TYPE_MAIL, mail);
    struct Case {
        const char* what;
        json body;
        json refusal;
    };
    const std::vector<Case> cases = {
        {"empty", {{"destination", ""}}, {{"destination", "Invalid input"}}},
        {"256 characters", {{"destination", std::string(256, 'a')}}, {{"destination", "Invalid input"}}},
        {"tab", {{"destination", "info\t@acme.test"}}, {{"destination", "Invalid input"}}},
        {"line break", {{"destination", "info@acme.test\nX"}}, {{"destination", "Invalid input"}}},
        {"number", {{"destination", 5}}, {{"destination", "Invalid input"}}},
        {"other key", {{"destination", nullptr}, {"user", "x"}}, {{"user", "Unexpected input"}}},
        {"null", {{"destination", nullptr}}, "<accepted>"},
        {"the mailbox itself", {{"destination", "info@acme.test"}}, "<accepted>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(refusalOf([&] { BackupRestore(*conn, backup, admin, c.body); }), c.refusal);
    }
    // 255 characters pass the rule (and then need a mailbox of that name).
    EXPECT_THROW(BackupRestore(*conn, backup, admin, json{{"destination", std::string(245, 'a') + "@acme.test"}}),
                 basic_Object::NotFoundException);
}

TEST_P(Jobs, AReconnectCancelsTheServersQueuedScheduledJobsAndTheirLogins)
{
    exec("INSERT INTO BACKUPPLANS (BP_ID) VALUES (1)");
    const std::string sealed = Crypt::encrypt(json{{"database", 40}, {"username", "u3"}, {"password", "p3"}}.dump());
    const uint64_t queued = job(1, 11, 11, "beta", 0, ", BJ_PLANID", ", 1");
    const uint64_t prepared = job(3, 11, 40, "beta_db", 3, ", BJ_PLANID, BJ_OPTIONS", ", 1, '" + sealed + "'");
    const uint64_t preparing = job(3, 11, 40, "beta_db", 2, ", BJ_PLANID", ", 1");
    const uint64_t manual = job(1, 11, 11, "beta", 0);
    const uint64_t running = job(1, 11, 11, "beta", 5, ", BJ_PLANID", ", 1");
    const uint64_t global = job(1, 10, 10, "acme", 0, ", BJ_PLANID", ", 1");
    drainBus();
    Backup::cancelAutomated(*conn, 3, "Client not connected");
    EXPECT_EQ(jobRow(queued, "BJ_STATUS, BJ_MESSAGE") + " " + jobRow(prepared) + jobRow(preparing) + jobRow(manual) +
                  jobRow(running) + jobRow(global),
              "10:Client not connected 10100" "5" "0");
    // Exactly one release, for the job whose login exists; the row keeps
    // it until the service confirms.
    auto bus = drainBus();
    ASSERT_EQ(bus.size(), 1u);
    EXPECT_EQ(bus[0]["message"]["username"], "u3");
    EXPECT_FALSE(bus[0]["message"].contains("password"));
    EXPECT_NE(jobRow(prepared, "BJ_OPTIONS"), "<null>");
    answerOnBus(MessageBusTypes::DbUserDeleted, bus[0]["message"]["requester"], json::object());
    EXPECT_EQ(jobRow(prepared, "BJ_OPTIONS"), "<null>");
}

TEST_P(Jobs, AnAccountsBackupsGoWithItArchivesFirst)
{
    const uint64_t never = job(1, 10, 10, "acme", 0);
    const uint64_t stored = job(1, 10, 10, "acme", 6, ", BJ_STARTED", ", '2026-12-01 11:00:00'");
    EXPECT_FALSE(Backup::deleteByAccountId(*conn, 10));
    EXPECT_EQ(jobRow(never), "");
    EXPECT_EQ(jobRow(stored, "BJ_DELETE, BJ_STATUS"), "1:1");
    auto sent = sentTo(link1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cmd, "backup.delete");
    deleteStatus(link1, jobTask(stored), {{"success", true}});
    EXPECT_TRUE(Backup::deleteByAccountId(*conn, 10));
}

TEST_P(Jobs, ARestoreWhoseBackupHasNoArchiveNameFailsWithoutBlockingTheOthers)
{
    const uint64_t unnamed = job(1, 10, 10, "acme", 6);
    const uint64_t named = job(2, 10, 20, "info@acme.test", 6, ", BJ_ARCHIVENAME", ", 'acme_m'");
    for (uint64_t id : {unnamed, named}) {
        exec("INSERT INTO RESTOREJOBS (RJ_BACKUPJOBID, RJ_TYPE, RJ_CREATED) SELECT BJ_ID, BJ_TYPE, BJ_CREATED FROM "
             "BACKUPJOBS WHERE BJ_ID=" + std::to_string(id));
    }
    BackupRestore::checkPendingRestores(*conn, 2, 0, 0, "en");
    EXPECT_EQ(text("SELECT RJ_STATUS, RJ_MESSAGE FROM RESTOREJOBS ORDER BY RJ_ID"),
              "8:Unable to restore backup. Name missing in database;3:<null>");
    EXPECT_EQ(sentTo(link1).size(), 1u);
}

TEST_P(Jobs, TheKeepRuleCountsFinishedBackupsOfOneScheduleAndMarksTheOldest)
{
    exec("INSERT INTO BACKUPPLANS (BP_ID) VALUES (1)");
    exec("INSERT INTO BACKUPPLANS (BP_ID) VALUES (2)");
    Objects::Account acme(*conn, 10, "en", false);
    const uint64_t failed = job(2, 11, 21, "post@beta.test", 8);
    exec("UPDATE BACKUPJOBS SET BJ_CREATED='2026-11-01 00:00:00'");
    const uint64_t newer = job(2, 10, 20, "info@acme.test", 6, ", BJ_PLANID, BJ_STARTED", ", 1, '2026-12-03 00:00:00'");
    const uint64_t older = job(2, 10, 20, "info@acme.test", 6, ", BJ_PLANID, BJ_STARTED", ", 1, '2026-12-02 00:00:00'");
    job(2, 10, 20, "info@acme.test", 6, ", BJ_PLANID", ", 2");
    job(2, 10, 20, "info@acme.test", 8, ", BJ_PLANID", ", 1");
    EXPECT_EQ(Backup::getCount(*conn, acme, Backup::TYPE_MAIL, "info@acme.test", 1), 2u);
    Backup::deleteOldest(*conn, acme, Backup::TYPE_MAIL, "info@acme.test", 1);
    EXPECT_EQ(jobRow(older, "BJ_DELETE") + jobRow(newer, "BJ_DELETE"), "10");
    // Failed and canceled rows created before the marked one go, of any
    // contract.
    EXPECT_EQ(jobRow(failed), "");
    EXPECT_EQ(Backup::getCount(*conn, acme, Backup::TYPE_MAIL, "info@acme.test", 1), 1u);
}

QV_ON_BOTH_BACKENDS(Jobs);

} // namespace backup_test
