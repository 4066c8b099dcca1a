// The backup service of a managed server on SQLite and on the suite's
// MariaDB: what the agent's system report says of the backup programs, the
// settings input, switching management on (the agent receives the monitor
// request over a real control-protocol connection), the limit on jobs that
// run at once, and the daemon's notices and installation answers, which act
// only for the server whose agent sent them.

#include "server/Objects/Backup/BackupServer.h"
#include "server/Objects/Backup/BackupStorage.h"

#include "ServiceObjectFixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace backupserver_test {

using nlohmann::json;
using Objects::BackupServer;
using Objects::Server;
using serviceobjecttest::arrivedOn;
using serviceobjecttest::refusalOf;

namespace {

// agent1 and link1 stand for server 2 (bk1), agent2 and link2 for server 3 (bk2), so the number of
// an agent is not its server's id. Most checks act through one server and then look at the row of
// the other.
class BackupSvcDb : public serviceobjecttest::TwoAgentsDb {
protected:
    void seed() override
    {
        // Both servers belong to customer 1, but the permission row names server 2 only.
        // TheDefaultStorageMustWork relies on this: a storage of bk2 has to be out of the caller's
        // sight.
        for (const char* sql : {
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (2, 'bk1', 1)",
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (3, 'bk2', 1)",
                 "INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID, CP_NEG) VALUES (1, 3, 3, 2, 2, 0)",
             })
            exec(sql);
    }

    // Ends in "BS_SERVERID=", so a test appends the id of the server it wants to see.
    static const std::string kPrograms;

    // The names of the packets that reached the agent's end of link.
    std::vector<std::string> commands(qvcptest::LiveConnection& link)
    {
        // Taking a packet removes it from the link, so every call reports only what came since the
        // one before. Tests also call this and drop the result, to clear the link before the step
        // they want to watch.
        std::vector<std::string> out;
        link.peerDrain();
        qvcptest::WirePacket p;
        // Ends when no whole packet is left in the buffer.
        while (qvcptest::takePacket(link.received, p))
            out.push_back(p.cmd);
        return out;
    }

    // One settings request for bk1: load, edit, save. The object is built anew each time, so it
    // starts from the stored row. A refusal by edit() or by save() reaches the caller alike.
    void change(const json& body)
    {
        BackupServer svc(*agent1, *conn, "en");
        svc.edit(body);
        svc.save(*conn, admin);
    }
};

// Missing versions are shown as "-", which keeps NULL apart from an empty text. The last three
// values are the settings parallel, nice and ioNice; a report must leave them alone.
const std::string BackupSvcDb::kPrograms =
    "SELECT BS_MANAGED, BS_BORG_FOUND, COALESCE(BS_BORG_VERSION, '-'), COALESCE(BS_BORG_PKGVERSION, '-'), "
    "BS_RESTIC_FOUND, COALESCE(BS_RESTIC_VERSION, '-'), COALESCE(BS_RESTIC_PKGVERSION, '-'), BS_MYSQLDUMP_FOUND, "
    "BS_PARALLEL, BS_NICE, BS_IO_NICE FROM BACKUPSVC WHERE BS_SERVERID=";

TEST_P(BackupSvcDb, TheReportKeepsOneRowPerServer)
{
    // Without a row: the defaults, not managed.
    EXPECT_EQ(static_cast<json>(BackupServer(*agent1, *conn, "en")), (json{{"managed", false}}));
    // Id 0 tells that the server has no row yet.
    EXPECT_EQ(BackupServer(*agent1, *conn, "en").getId(), 0u);

    // Four elements have to be skipped: another type, a text, an object without a type, and one
    // whose type is a number. The last one counts, although "Backup" has a capital letter. Its
    // "restic" is the text "yes" and not true, so restic is taken as not found and its version is
    // dropped.
    BackupServer::parseSysinfo(*agent1, *conn,
                               json::array({{{"type", "web"}, {"borg", true}},
                                            "not an object",
                                            {{"borg", true}},
                                            {{"type", 7}, {"borg", true}},
                                            {{"type", "Backup"}, {"borg", true}, {"borg_version", "1.2.8"},
                                             {"borg_pkg_version", "1.2.8-1"}, {"restic", "yes"},
                                             {"restic_version", "0.16"}, {"mysqldump", true}}}));
    // Read from the left: not managed, borg found with both versions, restic not found and without
    // versions, mysqldump found. The row was made by the report, so 5, 0 and 4 are the settings it
    // starts with.
    EXPECT_EQ(text(kPrograms + "2"), "0:1:1.2.8:1.2.8-1:0:-:-:1:5:0:4");
    // A second report rewrites the programs; two elements: the last wins.
    BackupServer::parseSysinfo(*agent1, *conn,
                               json::array({{{"type", "backup"}, {"borg", true}, {"borg_version", "1.2.7"}},
                                            {{"type", "backup"}, {"borg", true}, {"restic", true},
                                             {"restic_version", "0.17.3"}, {"restic_pkg_version", "0.17.3-1"},
                                             {"borg_version", std::string(300, '9')}}}));
    // Nothing of the first element is left, not even its version 1.2.7. The version of 300
    // characters is not stored either, while borg still counts as found. mysqldump was not
    // mentioned and goes back to 0.
    EXPECT_EQ(text(kPrograms + "2"), "0:1:-:-:1:0.17.3:0.17.3-1:0:5:0:4");
    EXPECT_EQ(text("SELECT COUNT(*) FROM BACKUPSVC"), "1");
    // Another server's report touches only its own row.
    BackupServer::parseSysinfo(*agent2, *conn, json::array({{{"type", "backup"}}}));
    // An element that names no program is a valid report: it makes a row in which nothing is
    // found.
    EXPECT_EQ(text(kPrograms + "3"), "0:0:-:-:0:-:-:0:5:0:4");
    EXPECT_EQ(text(kPrograms + "2"), "0:1:-:-:1:0.17.3:0.17.3-1:0:5:0:4");

    // A report that is not a list is an error as a whole, unlike a bad element inside a list,
    // which is passed over.
    for (const json& bad : {json::object(), json("backup"), json(nullptr)})
        EXPECT_THROW(BackupServer::parseSysinfo(*agent1, *conn, bad), std::runtime_error) << bad.dump();

    // Once managed: the row's values and the programs in name order.
    exec("UPDATE BACKUPSVC SET BS_MANAGED=1 WHERE BS_SERVERID=2");
    // Before this, the output was only "managed": false, even with a row in place. Now the
    // settings appear, a missing default storage is shown as 0, and "software" lists the programs
    // found. borg has no version keys because both columns are NULL.
    EXPECT_EQ(static_cast<json>(BackupServer(*agent1, *conn, "en")),
              (json{{"managed", true}, {"defaultStorage", 0}, {"parallel", 5}, {"nice", 0}, {"ioNice", 4},
                    {"services", json::array()},
                    {"software", {{{"name", "borg"}}, {{"name", "restic"}, {"packageVersion", "0.17.3-1"},
                                                       {"version", "0.17.3"}}}}}));
    // A managed service's report watches its unit.
    commands(link1);
    BackupServer::parseSysinfo(*agent1, *conn, json::array({{{"type", "backup"}}}));
    // The reports further up sent bk1's agent no request that this test looks at; with the service
    // managed, exactly one packet must follow.
    EXPECT_EQ(commands(link1), (std::vector<std::string>{"systemd.unit.status.monitor"}));
}

TEST_P(BackupSvcDb, SettingsInputTable)
{
    const json invalid = "Invalid input";
    struct Case {
        const char* what;
        json body;
        json refusal;
    };
    // Values just outside the ranges: -1 and 8 for ioNice, -21 and 20 for nice, 0 and 21 for
    // parallel. The accepted case takes -20, 0 and 20 together. A number given as text is refused,
    // not converted. "services" is part of the output but is not accepted as input.
    const std::vector<Case> cases = {
        {"ioNice 8", {{"ioNice", 8}}, {{"ioNice", invalid}}},
        {"ioNice -1", {{"ioNice", -1}}, {{"ioNice", invalid}}},
        {"nice 20", {{"nice", 20}}, {{"nice", invalid}}},
        {"nice -21", {{"nice", -21}}, {{"nice", invalid}}},
        {"parallel 0", {{"parallel", 0}}, {{"parallel", invalid}}},
        {"parallel 21", {{"parallel", 21}}, {{"parallel", invalid}}},
        {"the edges", {{"nice", -20}, {"ioNice", 0}, {"parallel", 20}}, "<accepted>"},
        {"a number as text", {{"parallel", "5"}}, {{"parallel", invalid}}},
        {"the services", {{"services", json::array()}}, {{"services", "Unexpected input"}}},
    };
    // A new object for each case, so that values from one edit can't reach the next. Nothing is
    // saved.
    for (const Case& c : cases) {
        BackupServer svc(*agent1, *conn, "en");
        EXPECT_EQ(refusalOf([&] { svc.edit(c.body); }), c.refusal) << c.what;
    }
    BackupServer svc(*agent1, *conn, "en");
    // A wrong type for "managed" leaves edit() as the JSON library's type_error and not as a
    // refusal of the field, so it is checked outside the table.
    EXPECT_THROW(svc.edit({{"managed", "yes"}}), json::type_error);
}

// edit() accepts settings for a service that is not managed, as the table above shows; it is the
// whole change with save() that is refused. The order of steps matters here: refused, agent away,
// switched on, changed again.
TEST_P(BackupSvcDb, ManagementIsSwitchedOnOnlyWithTheAgentAndNeverOff)
{
    // Not managed and not switched on.
    EXPECT_EQ(refusalOf([&] { change({{"nice", 5}}); }), (json{{"managed", "Service not enabled"}}));
    // The agent away: nothing stored.
    Server::disconnect(link1.conn);
    // The failure must come before anything is written, or the service would be marked as managed
    // on a server that was never told.
    EXPECT_THROW(change({{"managed", true}}), basic_Object::NotAvailableException);
    EXPECT_EQ(text("SELECT COUNT(*) FROM BACKUPSVC"), "0");
    // Logging in again gives a new agent object, and the member has to follow, since change()
    // works through it.
    agent1 = connect(2, link1);
    // Drops what has arrived so far, so that the list below holds only what the save sends.
    commands(link1);

    // Only parallel is given. The save fills in nice 10 and ioNice 7, which differ from the 0 and
    // 4 of a row made by a report.
    change({{"managed", true}, {"parallel", 3}});
    // A row made by a save has no default storage: NULL, not 0.
    EXPECT_EQ(text("SELECT BS_SERVERID, BS_MANAGED, BS_PARALLEL, BS_NICE, BS_IO_NICE, COALESCE(BS_STORAGEID, -1) "
                   "FROM BACKUPSVC"),
              "2:1:3:10:7:-1");
    // Both requests come from the one save, the monitor request first and the installation after
    // it.
    EXPECT_EQ(commands(link1), (std::vector<std::string>{"systemd.unit.status.monitor", "QV.backup.install"}));
    // The service is now also registered with the connected agent, not just stored in the table.
    EXPECT_EQ(agent1->getServices(Server::ServiceStatus::BACKUP).size(), 1u);

    BackupServer managed(*agent1, *conn, "en");
    // This refusal concerns no single field, so it is compared as a plain text and not as an
    // object. edit() itself raises it; no save is needed.
    EXPECT_EQ(refusalOf([&] { managed.edit({{"managed", false}}); }), "Disabling of this service not possible.");
    // "managed" true again changes nothing; the row is updated.
    change({{"managed", true}, {"nice", -5}});
    EXPECT_EQ(text("SELECT BS_MANAGED, BS_NICE FROM BACKUPSVC"), "1:-5");
    // The monitor request is missing this time, since it belongs to switching the service on.
    EXPECT_EQ(commands(link1), (std::vector<std::string>{"QV.backup.install"})) << "each save asks again";

    // The installation command goes to the agent; without it, it fails.
    BackupServer(*agent1, *conn, "en").updateConfig(*conn);
    EXPECT_EQ(commands(link1), (std::vector<std::string>{"QV.backup.install"}));
    Server::disconnect(link1.conn);
    EXPECT_THROW(BackupServer(*agent1, *conn, "en").updateConfig(*conn), basic_Object::NotAvailableException);
}

TEST_P(BackupSvcDb, TheDefaultStorageMustWork)
{
    // The row is written as managed straight away, because a change to a service that is not
    // managed would be refused before the storage matters.
    exec("INSERT INTO BACKUPSVC (BS_SERVERID, BS_MANAGED) VALUES (2, 1)");
    // Storages 4 and 5 are both on bk1 and differ in their status, 1 against 2. Storage 6 has the
    // good status but is on bk2. So each attempt below can fail for one reason only.
    exec("INSERT INTO BACKUPSTORAGE (BST_ID, BST_SERVERID, BST_TYPE, BST_PROTOCOL, BST_PATH, BST_AUTH, BST_STATUS) "
         "VALUES (4, 2, 0, 0, '/a', 0, 1)");
    exec("INSERT INTO BACKUPSTORAGE (BST_ID, BST_SERVERID, BST_TYPE, BST_PROTOCOL, BST_PATH, BST_AUTH, BST_STATUS) "
         "VALUES (5, 2, 0, 0, '/b', 0, 2)");
    exec("INSERT INTO BACKUPSTORAGE (BST_ID, BST_SERVERID, BST_TYPE, BST_PROTOCOL, BST_PATH, BST_AUTH, BST_STATUS) "
         "VALUES (6, 3, 0, 0, '/c', 0, 2)");
    // Storage 4 is found and visible; its status 1 is what the refusal is about.
    EXPECT_EQ(refusalOf([&] { change({{"defaultStorage", 4}}); }),
              (json{{"defaultStorage", "must be successfully initialized"}}));
    // Another server's storage that the caller may not see.
    EXPECT_THROW(change({{"defaultStorage", 6}}), basic_Object::NotFoundException);
    change({{"defaultStorage", 5}});
    EXPECT_EQ(text("SELECT BS_STORAGEID FROM BACKUPSVC"), "5");
    // Deleting the storage leaves no default.
    exec("DELETE FROM BACKUPSTORAGE WHERE BST_ID=5");
    // The row was deleted with plain SQL, with no code of the panel involved, so it is the schema
    // that clears the reference.
    EXPECT_EQ(text("SELECT COALESCE(BS_STORAGEID, -1) FROM BACKUPSVC"), "-1");
}

TEST_P(BackupSvcDb, RunningJobsAgainstTheLimit)
{
    unsigned long free = 0;
    // No row for the server yet, so nothing may start.
    EXPECT_FALSE(BackupServer::canStartBackupRestore(*agent1, *conn, &free));
    exec("INSERT INTO BACKUPSVC (BS_SERVERID, BS_MANAGED, BS_PARALLEL) VALUES (2, 1, 5)");
    // Managed, but the daemon has not connected. The next line reports it as connected, and from
    // there on only the number of jobs decides.
    EXPECT_FALSE(BackupServer::canStartBackupRestore(*agent1, *conn, &free));
    agent1->qvServiceConnected("backup", true);

    exec("INSERT INTO BACKUPSTORAGE (BST_ID, BST_SERVERID, BST_TYPE, BST_PROTOCOL, BST_PATH, BST_AUTH, BST_STATUS) "
         "VALUES (4, 2, 0, 0, '/a', 0, 2)");
    exec("INSERT INTO BACKUPSTORAGE (BST_ID, BST_SERVERID, BST_TYPE, BST_PROTOCOL, BST_PATH, BST_AUTH, BST_STATUS) "
         "VALUES (5, NULL, 0, 0, '/g', 0, 2)");
    // A job counts for the daemon that carries it out: its contract's
    // server, whatever storage it writes to.
    exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (50, 1, 'onbk1', 2)");
    // Contract 51 is on bk2. Its job below writes to the same global storage as one of bk1's, so
    // counting by storage would give a wrong number.
    exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (51, 1, 'onbk2', 3)");
    // Running on bk1: jobs in 1 and 5, not 0, 3, 6; restores in 3; not 1.
    for (int state : {1, 5, 0, 3, 6})
        exec("INSERT INTO BACKUPJOBS (BJ_TYPE, BJ_CONTRACTID, BJ_STORAGEID, BJ_STATUS) VALUES (1, 50, 4, " +
             std::to_string(state) + ")");
    // A job on the global storage runs on bk1 too; one of bk2's does not.
    exec("INSERT INTO BACKUPJOBS (BJ_TYPE, BJ_CONTRACTID, BJ_STORAGEID, BJ_STATUS) VALUES (1, 50, 5, 5)");
    exec("INSERT INTO BACKUPJOBS (BJ_TYPE, BJ_CONTRACTID, BJ_STORAGEID, BJ_STATUS) VALUES (1, 51, 5, 5)");
    // The same state number means different things in the two tables: 3 counts as running for a
    // restore but not for a backup, and 1 the other way round for these restores. Both hang on the
    // first backup job, which is contract 50's and so bk1's.
    for (int state : {3, 1})
        exec("INSERT INTO RESTOREJOBS (RJ_BACKUPJOBID, RJ_TYPE, RJ_CREATED, RJ_STATUS) SELECT MIN(BJ_ID), 1, "
             "'2026-12-01 11:00:00', " + std::to_string(state) + " FROM BACKUPJOBS");
    EXPECT_TRUE(BackupServer::canStartBackupRestore(*agent1, *conn, &free));
    // Two backups on storage 4 (states 1 and 5), one on the global storage and one restore make
    // four running, and 5 - 4 leaves 1. Had bk2's job been counted, nothing would be free.
    EXPECT_EQ(free, 1u);
    // The number of free places is optional; a caller that only needs yes or no passes null.
    EXPECT_TRUE(BackupServer::canStartBackupRestore(*agent1, *conn, nullptr));
    // The fifth running job. With the limit reached, the answer has to turn to no.
    exec("INSERT INTO BACKUPJOBS (BJ_TYPE, BJ_CONTRACTID, BJ_STORAGEID, BJ_STATUS) VALUES (1, 50, 4, 1)");
    testsupport::CaptureChannel log(Log::DEBUG);
    EXPECT_FALSE(BackupServer::canStartBackupRestore(*agent1, *conn, &free));
    bool said = false;
    // The line gives running jobs and limit, here 5/5. The capture was set up just before the
    // call, so the line can't come from an earlier one.
    for (const auto& [level, line] : log.got)
        said = said || line == "Already running 5/5 BackupJobs -> try again";
    EXPECT_TRUE(said);
}

TEST_P(BackupSvcDb, NoticesAndAnswersActForTheSendingServerOnly)
{
    // Both servers get a managed row, so that an answer stored for the wrong one would have a row
    // to land in.
    exec("INSERT INTO BACKUPSVC (BS_SERVERID, BS_MANAGED) VALUES (2, 1)");
    exec("INSERT INTO BACKUPSVC (BS_SERVERID, BS_MANAGED) VALUES (3, 1)");
    json failed = {{"status", false}, {"msg", "apt-get failed"}};
    // Only the link differs between the calls: the request arrives on bk2's connection, and that
    // alone decides which row is written.
    BackupServer::handleInstallStatus(arrivedOn(link2, "QV.backup.install.status", failed.dump()), failed);
    // A failed installation stores status 4 and the message for bk2. bk1's row still has its
    // starting values.
    EXPECT_EQ(text("SELECT BS_SERVERID, BS_STATUS, COALESCE(BS_STATUSMSG, '-') FROM BACKUPSVC ORDER BY BS_SERVERID"),
              "2:0:-;3:4:apt-get failed");
    json ok = {{"status", true}, {"revision", 12}, {"server", "qvbackup"}};
    BackupServer::handleInstallStatus(arrivedOn(link1, "QV.backup.install.status", ok.dump()), ok);
    // Success stores status 3 for bk1, and bk2 keeps its 4.
    EXPECT_EQ(text("SELECT BS_SERVERID, BS_STATUS FROM BACKUPSVC ORDER BY BS_SERVERID"), "2:3;3:4");

    // Sets the flag that the two notices below are about. The first, from bk2, must leave it, and
    // the second, from bk1 itself, must clear it.
    agent1->qvServiceConnected("backup", true);
    json none = json::object();
    BackupServer::handleDisconnected(arrivedOn(link2, "QV.backup.disconnected"), none);
    EXPECT_TRUE(agent1->isQvServiceConnected("backup"));
    BackupServer::handleDisconnected(arrivedOn(link1, "QV.backup.disconnected"), none);
    EXPECT_FALSE(agent1->isQvServiceConnected("backup"));
}

// Every answer and notice forged by bk2's agent about bk1's rows: none of
// them changes a thing.
TEST_P(BackupSvcDb, ForgedAnswersFromAnotherServerChangeNothing)
{
    exec("INSERT INTO BACKUPSVC (BS_SERVERID, BS_MANAGED) VALUES (2, 1)");
    // Saves a storage for server 2 through the normal input, so its status and keys are those of a
    // real new storage whose initialisation has not been answered.
    const auto storage = [&](const json& input) {
        Objects::BackupStorage s(input, "en");
        s.save(*conn, admin, 2);
        return s.getId();
    };
    const uint64_t local = storage({{"type", "tar"}, {"path", "/a"}});
    const uint64_t ssh = storage({{"type", "borg"}, {"host", "s.example.org"}, {"path", "/b"},
                                  {"auth", {{"key", "K"}}}});
    const uint64_t global = storage({{"type", "tar"}, {"path", "/g"}, {"global", true}});
    agent1->qvServiceConnected("backup", true);
    // Sorted by id so that the snapshots before and after can be compared as text.
    const std::string state = "SELECT BST_ID, BST_STATUS, COALESCE(BST_MESSAGE, '-') FROM BACKUPSTORAGE ORDER BY "
                              "BST_ID";
    // Part of the snapshot because one of the forged answers carries a host key.
    const std::string keys = "SELECT COUNT(*) FROM BACKUPSTORAGEKEYS";
    const std::string service = "SELECT BS_STATUS, COALESCE(BS_STORAGEID, -1) FROM BACKUPSVC";
    // Taken after all of the setup. Any difference from this text later on is the work of a forged
    // answer.
    const std::string before = text(state) + "|" + text(keys) + "|" + text(service);

    const char* const hostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPmFZrnNsR5ClgK1Q9fizzLBaYwhBFNUMHpsXSlDSIIP";
    struct Row {
        const char* what;
        const char* command;
        uint64_t taskId;
        json body;
    };
    // The ids are real ones of bk1's storages, so an answer can't be turned away merely because
    // its task is unknown. The installation answer belongs to no storage and carries 0.
    const std::vector<Row> rows = {
        {"a storage of bk1 ok", "backup.init.status", local, {{"success", true}}},
        {"a storage of bk1 failed", "backup.init.status", local, {{"success", false}, {"detail", "forged"}}},
        {"a host key for bk1's storage", "backup.init.status", ssh, {{"success", false}, {"hostkey", hostKey}}},
        {"the global storage sent to bk1", "backup.init.status", global, {{"success", true}}},
        {"bk1's installation", "QV.backup.install.status", 0, {{"status", false}, {"msg", "forged"}}},
    };
    for (const Row& r : rows) {
        json body = r.body;
        // Task id and body are what bk1's agent could send. Only the connection is wrong, and the
        // handler has to notice that.
        QvcpRequest& request = arrivedOn(link2, r.command, body.dump(), static_cast<uint32_t>(r.taskId));
        if (std::string(r.command) == "backup.init.status")
            Objects::BackupStorage::handleInitStatus(request, body);
        else
            BackupServer::handleInstallStatus(request, body);
        // Compared after each answer, so a failure names the first one that got through.
        EXPECT_EQ(text(state) + "|" + text(keys) + "|" + text(service), before) << r.what;
    }
    json none = json::object();
    // Checked apart from the table, because this notice would change the connection flag set above
    // and not the rows in the snapshot.
    BackupServer::handleDisconnected(arrivedOn(link2, "QV.backup.disconnected"), none);
    EXPECT_TRUE(agent1->isQvServiceConnected("backup"));
}

// Runs the suite on both backends; without it the parameterised tests above would not run at all.
QV_ON_BOTH_BACKENDS(BackupSvcDb);

} // namespace

} // namespace backupserver_test
