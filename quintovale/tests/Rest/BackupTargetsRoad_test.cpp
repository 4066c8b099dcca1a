// Mailboxes and customer databases backed up and restored through the real
// programs: the service as root with the panel host's own agent, whose
// scripts configure the real Postfix and Dovecot under the private root and
// hand the suite's MariaDB to the panel as the databases road does; the
// backup daemon of this tree logged in to that agent; Debian's sshd on
// loopback as the storage host of a borg or restic repository made through
// REST with an API key. Mail delivered by Postfix is read back with
// imaplib through Dovecot after a restore into its own mailbox and into a
// mailbox of another contract; a database's rows come back in a fresh
// database, read with the mysql client; and the temporary logins that the
// backup and the restore used are gone from the server afterwards.

#include "BackupRoadFixture.h"

#include "MailClients.h"
#include "MariaDbTestServer.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <set>
#include <thread>

namespace backuptargetsroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

// The first column of a query on the suite's server, as root.
std::vector<std::string> column(mariadbtest::RawConnection& root, const std::string& sql)
{
    std::vector<std::string> out;
    if (mysql_query(root.get(), sql.c_str()) == 0) {
        MYSQL_RES* res = mysql_store_result(root.get());
        while (MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr)
            out.push_back(row[0]);
        if (res)
            mysql_free_result(res);
    }
    return out;
}

// The logins a query on the suite's server names.
std::set<std::string> logins(const std::string& sql)
{
    mariadbtest::RawConnection root("", true);
    const auto users = column(root, sql);
    return {users.begin(), users.end()};
}

// The logins the suite's server holds.
std::set<std::string> serverLogins()
{
    return logins("SELECT User FROM mysql.user");
}

// The logins holding rights on one database.
std::set<std::string> loginsOf(const std::string& database)
{
    return logins("SELECT User FROM mysql.db WHERE Db='" + database + "'");
}

class BackupTargetsRoad : public BackupRoadFixture, public ::testing::WithParamInterface<std::string> {
public:
    BackupTargetsRoad() : BackupRoadFixture({.debug = true, .ownRunDirectory = true, .binds = {}}) {}

protected:
    void SetUp() override
    {
        WebRoad::SetUp();
        // The users the road makes stay in an /etc of its own, as every
        // backup road's (BackupRoadFixture::SetUp, which this one replaces).
        svc.overlayInThisThread("/etc");
        systemUser("quintovale");
        svc.startPostfix();
        svc.prepareDovecot();
        setenv("QV_LUA_PORTS", svc.luaPortsEnv().c_str(), 1);
        // The host's database server as Debian lays it out: its
        // configuration, and its socket where the configuration names it.
        std::filesystem::create_directories(svc.path("/etc/mysql"));
        std::filesystem::create_directories(svc.path("/run"));
        std::ofstream(svc.path("/etc/mysql/my.cnf")) << "[client]\nport = 3306\n\n[mysqld]\nsocket = /run/qvdb.sock\n";
        ASSERT_EQ(::symlink(mariadbtest::server().socket.c_str(), svc.path("/run/qvdb.sock").c_str()), 0);
        // The backup daemon's mysqldump and mysql read Debian's client
        // configuration as on a host without a private root: in the
        // daemon's namespace it names the suite's server (a server of the
        // host's own stays out of reach), whose directory the daemon's
        // system user may pass as it may Debian's.
        const std::string clientConf = tmp / "daemon-etc-mysql";
        std::filesystem::create_directories(clientConf);
        ::chmod(clientConf.c_str(), 0755);
        std::ofstream(clientConf + "/my.cnf") << "[client-server]\nsocket = " << mariadbtest::server().socket << "\n";
        ::chmod((clientConf + "/my.cnf").c_str(), 0644);
        bindForDaemon(clientConf, "/etc/mysql");
        // Its mail spool, where it reads a contract's mail, is the test's.
        std::filesystem::create_directories(mailSpool());
        ::chmod(mailSpool().c_str(), 0755);
        bindForDaemon(mailSpool(), "/var/mail");
        const std::string socketDir = std::filesystem::path(mariadbtest::server().socket).parent_path();
        struct stat dirStat{};
        ASSERT_EQ(::stat(socketDir.c_str(), &dirStat), 0);
        ::chmod(socketDir.c_str(), (dirStat.st_mode & 07777) | 0111);
    }

    void TearDown() override
    {
        stopDaemon();
        BackupRoadFixture::TearDown();
        dropLeftovers();
    }

    // Every database and login of this test's contracts on the suite's
    // server, whatever the road left.
    void dropLeftovers()
    {
        if (_contracts.empty() && _databases.empty())
            return;
        mariadbtest::RawConnection root("", true);
        std::vector<std::string> drops;
        for (const auto& contract : _contracts) {
            for (auto& drop : column(root, "SELECT CONCAT('DROP DATABASE `', SCHEMA_NAME, '`') FROM "
                                           "information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE '" + contract +
                                           "%' UNION ALL SELECT CONCAT('DROP USER ', QUOTE(User), '@', QUOTE(Host)) "
                                           "FROM mysql.user WHERE User LIKE '" + contract + "%'"))
                drops.push_back(std::move(drop));
        }
        for (const auto& db : _databases) {
            if (!db.name.empty())
                drops.push_back("DROP DATABASE IF EXISTS `" + db.name + "`");
            if (!db.login.empty())
                drops.push_back("DROP USER IF EXISTS '" + db.login + "'@'localhost', '" + db.login + "'@'%'");
        }
        for (const auto& d : drops)
            root.exec(d);
    }

    // The panel with the host's mail services and database server managed:
    // the mail services found by the agent are made managed and the agent
    // logs in again, which configures both; the database server is handed
    // over with its root login.
    void managedServices()
    {
        startPanel();
        server = one("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='localhost'");
        ASSERT_FALSE(server.empty()) << log();
        ASSERT_TRUE(waitFor([&] {
            return one("SELECT COUNT(*) FROM MAILSERVERS WHERE MS_FOUND=1 AND MS_SERVERID=" + server) == "1" &&
                   one("SELECT COUNT(*) FROM POP3IMAPSERVERS WHERE PI_FOUND=1 AND PI_SERVERID=" + server) == "1" &&
                   one("SELECT COUNT(*) FROM DBSERVERS WHERE DBS_FOUND=1 AND DBS_CODE='mysql' AND DBS_SERVERID=" +
                       server) == "1";
        })) << log();
        // The stored versions as of an older package, so that the next
        // report of the agent counts as an upgrade and configures anew.
        sql("UPDATE MAILSERVERS SET MS_MANAGED=1, MS_CONFIGVERSION=1, MS_VERSION='0' WHERE MS_SERVERID=" + server);
        sql("UPDATE POP3IMAPSERVERS SET PI_MANAGED=1, PI_CONFIGVERSION=1, PI_VERSION='0' WHERE PI_SERVERID=" + server);
        stop();
        start();
        ASSERT_TRUE(waitFor([&] {
            return one("SELECT MS_CLIENTVERSION FROM MAILSERVERS WHERE MS_SERVERID=" + server) == "1" &&
                   one("SELECT PI_CLIENTVERSION FROM POP3IMAPSERVERS WHERE PI_SERVERID=" + server) == "1";
        }, 90)) << query("SELECT MS_STATUS, MS_STATUSMSG FROM MAILSERVERS") << log();
        json managed = api("PATCH", "/servers/localhost/db/mysql",
                           {{"managed", true}, {"username", "root"}, {"password", mariadbtest::server().rootPassword},
                            {"extAccess", true}, {"extIps", json::array({"127.0.0.1/32"})}});
        ASSERT_EQ(managed["status"], 204) << managed.dump() << log();
        ASSERT_TRUE(waitFor([&] { return one("SELECT DBS_STATUS FROM DBSERVERS WHERE DBS_SERVERID=" + server) == "3"; }))
            << query("SELECT DBS_STATUS, DBS_STATUSMSG FROM DBSERVERS") << log();
    }

    // A contract of the administrator with web space, mail and databases on
    // the panel's host and a domain whose apex takes mail. The backup
    // daemon reads a contract's mail where a host without a private root
    // keeps it: that place of its mail spool leads to the root's.
    void contract(const std::string& name, const std::string& domain)
    {
        _contracts.push_back(name);
        json made = makeOwnWebContract(name, {{"mailaddrs", 20}, {"mailboxes", 20}, {"mailquota", 1000},
                                              {"mailserver", "localhost"}, {"dbserver", "localhost"},
                                              {"databases", 3}, {"backup", {{"count", 5}}}});
        ASSERT_EQ(made["status"], 201) << made.dump() << log();
        json zone = api("POST", "/domains", {{"account", name}, {"domain", domain}});
        ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
        json mail = api("PATCH", "/domains/" + domain, {{"mail", {{"enabled", true}}}});
        ASSERT_EQ(mail["status"], 204) << mail.dump() << log();
        ASSERT_EQ(one("SELECT SD_MAILSERVERID FROM SUBDOMAINS WHERE SD_HOST='' AND SD_DOMAINID=(SELECT D_ID FROM "
                      "DOMAINS WHERE D_NAME='" + domain + "')"),
                  server);
        const std::string link = mailSpool() + "/" + name;
        ASSERT_EQ(::symlink(svc.path("/var/mail/" + name).c_str(), link.c_str()), 0) << link << ": " << strerror(errno);
        ASSERT_TRUE(systemAccountMade(name)) << log();
    }

    void mailbox(const std::string& name, const std::string& domain, const std::string& password)
    {
        json made = api("POST", "/mailboxes", {{"name", name}, {"domain", domain}, {"mailbox", true},
                                               {"password", password}, {"quotaSize", 100}});
        ASSERT_EQ(made["status"], 201) << made.dump() << log();
        ASSERT_TRUE(waitFor([&] {
            return one("SELECT MB_STATUS FROM MAILBOXES WHERE MB_NAME='" + name + "' AND MB_DOMAIN='" + domain +
                       "'") == "1";
        }, 90)) << log();
    }

    // A database of the contract; its name, login and REST path.
    struct Db {
        std::string name, login, path, id;
    };
    Db database(const std::string& account, const std::string& stem, const std::string& password)
    {
        Db db;
        json created = api("POST", "/databases",
                           {{"account", account}, {"name", stem}, {"login", stem}, {"password", password}});
        EXPECT_EQ(created["status"], 201) << created.dump() << log();
        if (created["status"] != 201)
            return db;
        db.path = created["location"].get<std::string>();
        db.path = db.path.substr(std::min(db.path.find("/databases/"), db.path.size()));
        json read = api("GET", db.path);
        db.name = read["body"]["data"].value("name", "");
        db.login = read["body"]["data"].value("login", "");
        db.id = read["body"]["data"].value("id", "");
        _databases.push_back(db);
        EXPECT_TRUE(waitFor([&] { return worked(asLogin(db.login, password, "SELECT 1", db.name)); }))
            << query("SELECT DB_NAME, DB_STATUS, DB_STATUSMSG FROM DBS") << log();
        return db;
    }

    // The mysql client logged in as a login over TCP to the server's
    // loopback port, as a customer's program would.
    static testsupport::RunResult asLogin(const std::string& login, const std::string& password,
                                          const std::string& sql, const std::string& database)
    {
        const auto& s = mariadbtest::server();
        return testsupport::run({"/usr/bin/mysql", "--no-defaults", "-N", "-B", "-u", login, "-p" + password,
                                 "--protocol=TCP", "-h", "127.0.0.1", "-P", std::to_string(s.port), database, "-e",
                                 sql});
    }
    static bool worked(const testsupport::RunResult& r)
    {
        return r.status == 0 && r.out.find("ERROR ") == std::string::npos;
    }

    // The storage host: sshd on loopback and a remote user who lets the
    // panel's key in; the storage made through REST with its host key
    // confirmed, and the server's default storage of a managed backup
    // service.
    void storage(const std::string& tool)
    {
        const StorageHost host = startStorageHost("bkt");
        json made = api("POST", "/servers/localhost/backup/storage",
                        sshStorage(tool, "targets", host, host.home + "/repo", "targets' \"pass\""));
        ASSERT_EQ(made["status"], 201) << made.dump() << log();
        const std::string location = made["location"];
        const std::string storagePath = location.substr(location.find("/servers/"));
        confirmHostKey(storagePath);
        json service = api("PATCH", "/servers/localhost/backup",
                           {{"managed", true}, {"defaultStorage", storagePath.substr(storagePath.rfind('/') + 1)}});
        ASSERT_EQ(service["status"], 204) << service.dump() << log();
    }

    // Waits until a backup job reached its end; its REST path.
    std::string backedUp(const std::string& route, const std::string& objectName)
    {
        json job = api("POST", route, json::object());
        EXPECT_EQ(job["status"], 201) << job.dump() << log();
        if (job["status"] != 201)
            return "";
        const std::string location = job["location"];
        const std::string state = "SELECT BJ_STATUS FROM BACKUPJOBS WHERE BJ_OBJECTNAME='" + objectName + "'";
        EXPECT_TRUE(waitFor([&] {
            const std::string s = one(state);
            return s == "6" || s == "8" || s == "10";
        }, 180)) << one(state) << daemonLog() << log();
        EXPECT_EQ(one(state), "6")
            << one("SELECT BJ_STATUS || ' ' || COALESCE(BJ_MESSAGE, '') FROM BACKUPJOBS WHERE BJ_OBJECTNAME='" +
                   objectName + "'") << daemonLog() << svc.sshdLog();
        return location.substr(location.find("/backup/jobs/"));
    }

    // Queues a restore of the job and waits for its end; its state and
    // message.
    std::string restored(const std::string& jobPath, const json& body)
    {
        const std::string before = one("SELECT COALESCE(MAX(RJ_ID), 0) FROM RESTOREJOBS");
        json restore = api("POST", jobPath, body);
        EXPECT_EQ(restore["status"], 204) << restore.dump() << log();
        const std::string state = "SELECT RJ_STATUS || ' ' || COALESCE(RJ_MESSAGE, '') FROM RESTOREJOBS WHERE RJ_ID>" +
                                  before;
        std::string out;
        EXPECT_TRUE(waitFor([&] {
            out = one("SELECT RJ_STATUS FROM RESTOREJOBS WHERE RJ_ID>" + before);
            return out == "6" || out == "8";
        }, 180)) << one(state) << daemonLog() << log();
        return one(state);
    }

    // The directory the backup daemon sees as /var/mail.
    std::string mailSpool() const { return tmp / "daemon-var-mail"; }

    std::string server;
    std::vector<std::string> _contracts;
    std::vector<Db> _databases;
};

INSTANTIATE_TEST_SUITE_P(Tools, BackupTargetsRoad, ::testing::Values("borg", "restic"), backupToolName);

TEST_P(BackupTargetsRoad, AMailboxAndADatabaseComeBackFromTheRepository)
{
    const std::string tool = GetParam();
    ASSERT_NO_FATAL_FAILURE(managedServices());
    const std::string own = uniqueName("bkt"), other = uniqueName("bkt");
    ASSERT_NO_FATAL_FAILURE(contract(own, own + ".test"));
    ASSERT_NO_FATAL_FAILURE(contract(other, other + ".test"));
    const std::string address = "info@" + own + ".test", fresh = "fresh@" + other + ".test";
    ASSERT_NO_FATAL_FAILURE(mailbox("info", own + ".test", "Info!Secret42"));
    // The other contract's first mailbox holds the folder the backed-up
    // one has in its own contract: the fresh one's folder is another.
    ASSERT_NO_FATAL_FAILURE(mailbox("first", other + ".test", "First!Secret42"));
    ASSERT_NO_FATAL_FAILURE(mailbox("fresh", other + ".test", "Fresh!Secret42"));
    ASSERT_NE(one("SELECT MB_FOLDER FROM MAILBOXES WHERE MB_NAME='fresh'"),
              one("SELECT MB_FOLDER FROM MAILBOXES WHERE MB_NAME='info'"));
    svc.startDovecot();
    startDaemon();
    ASSERT_NO_FATAL_FAILURE(storage(tool));

    // Two mails delivered by Postfix into the mailbox.
    for (const char* marker : {"kept-mail-1", "kept-mail-2"})
        ASSERT_EQ(mailclients::send(svc.smtpPort(), "plain", "", "", "peer@client.test", address, marker), "SENT");
    ASSERT_TRUE(RealService::eventually([&] {
        return mailclients::imapCount(svc.imapPort(), address, "Info!Secret42", "kept-mail-") == "FOUND 2";
    })) << testsupport::readFile(svc.path("/var/log/mail.log"));

    // A database with rows, and a fresh one of the other contract's.
    const Db shop = database(own, "shop", "Shop pw: 1");
    const Db copy = database(own, "copy", "Copy pw: 2");
    ASSERT_FALSE(HasFailure());
    const std::string rows = "CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(40), price DECIMAL(8,2)); "
                             "INSERT INTO items VALUES (1, 'tea', 2.50), (2, 'it''s \\\"coffee\\\"', 3.10), "
                             "(3, 'ünïcode', 0.99);";
    ASSERT_TRUE(worked(asLogin(shop.login, "Shop pw: 1", rows, shop.name)))
        << asLogin(shop.login, "Shop pw: 1", rows, shop.name).out;
    const std::string select = "SELECT id, name, price FROM items ORDER BY id";
    const std::string expected = asLogin(shop.login, "Shop pw: 1", select, shop.name).out;
    ASSERT_NE(expected.find("coffee"), std::string::npos) << expected;

    // Backed up; the panel shows both with their sizes.
    const std::string mailJob = backedUp("/backup/mail/" + own + "/" + address, address);
    // The logins that hold rights on the database while its backup runs.
    std::set<std::string> temporary;
    const std::string dbJob = [&] {
        json job = api("POST", "/backup/db/" + own + "/" + shop.name, json::object());
        EXPECT_EQ(job["status"], 201) << job.dump() << log();
        const std::string state = "SELECT BJ_STATUS FROM BACKUPJOBS WHERE BJ_OBJECTNAME='" + shop.name + "'";
        EXPECT_TRUE(waitFor([&] {
            for (const auto& l : loginsOf(shop.name))
                temporary.insert(l);
            const std::string s = one(state);
            return s == "6" || s == "8" || s == "10";
        }, 180)) << daemonLog() << log();
        EXPECT_EQ(one(state), "6")
            << one("SELECT BJ_STATUS || ' ' || COALESCE(BJ_MESSAGE, '') FROM BACKUPJOBS WHERE BJ_OBJECTNAME='" +
                   shop.name + "'") << daemonLog() << svc.sshdLog();
        const std::string location = job.value("location", "");
        return location.substr(std::min(location.find("/backup/jobs/"), location.size()));
    }();
    ASSERT_FALSE(HasFailure());
    // The lists of the mailbox's and the database's backups hold them.
    for (const auto& [list, job] : {std::pair{"/backup/mail/" + own + "/" + address, mailJob},
                                    std::pair{"/backup/db/" + own + "/" + shop.name, dbJob}}) {
        json listed = api("GET", list);
        ASSERT_EQ(listed["status"], 200) << list << ": " << listed.dump();
        const std::string id = job.substr(job.rfind('/') + 1);
        EXPECT_NE(listed["text"].get<std::string>().find(id), std::string::npos) << list << ": " << listed.dump();
    }
    for (const std::string& path : {mailJob, dbJob}) {
        json details = api("GET", path);
        ASSERT_EQ(details["status"], 200) << details.dump();
        EXPECT_EQ(details["body"]["data"]["status"], "finished") << details.dump();
        EXPECT_GT(details["body"]["data"].value("size", 0LL), 0) << details.dump();
        EXPECT_GT(details["body"]["data"].value("archiveSize", 0LL), 0) << details.dump();
    }

    // The mails gone from the mailbox, then restored into it.
    const std::string folder = one("SELECT MB_FOLDER FROM MAILBOXES WHERE MB_NAME='info' AND MB_DOMAIN='" + own +
                                   ".test'");
    const std::string maildir = svc.path("/var/mail/" + own + "/" + folder);
    for (const char* sub : {"/cur", "/new"})
        for (const auto& entry : std::filesystem::directory_iterator(maildir + sub))
            std::filesystem::remove(entry.path());
    ASSERT_EQ(mailclients::imapCount(svc.imapPort(), address, "Info!Secret42", "kept-mail-"), "FOUND 0");
    EXPECT_EQ(restored(mailJob, json::object()), "6 OK") << daemonLog();
    EXPECT_TRUE(RealService::eventually([&] {
        return mailclients::imapCount(svc.imapPort(), address, "Info!Secret42", "kept-mail-") == "FOUND 2";
    })) << testsupport::run({"/usr/bin/find", svc.path("/var/mail"), "-ls"}).out;

    // Restored into a mailbox of the other contract: its own maildir
    // takes them, and the backed-up mailbox keeps its own.
    EXPECT_EQ(restored(mailJob, {{"destination", fresh}}), "6 OK") << daemonLog();
    EXPECT_TRUE(RealService::eventually([&] {
        return mailclients::imapCount(svc.imapPort(), fresh, "Fresh!Secret42", "kept-mail-") == "FOUND 2";
    })) << testsupport::run({"/usr/bin/find", svc.path("/var/mail"), "-ls"}).out;
    EXPECT_EQ(mailclients::imapCount(svc.imapPort(), address, "Info!Secret42", "kept-mail-"), "FOUND 2");

    // Restored into the fresh database: its rows equal the backed-up ones.
    const std::string restoreState = [&] {
        const std::string before = one("SELECT COALESCE(MAX(RJ_ID), 0) FROM RESTOREJOBS");
        json restore = api("POST", dbJob, {{"destination", copy.id}});
        EXPECT_EQ(restore["status"], 204) << restore.dump() << log();
        std::string out;
        EXPECT_TRUE(waitFor([&] {
            for (const auto& l : loginsOf(copy.name))
                temporary.insert(l);
            out = one("SELECT RJ_STATUS FROM RESTOREJOBS WHERE RJ_ID>" + before);
            return out == "6" || out == "8";
        }, 180)) << daemonLog() << log();
        return one("SELECT RJ_STATUS || ' ' || COALESCE(RJ_MESSAGE, '') FROM RESTOREJOBS WHERE RJ_ID>" + before);
    }();
    EXPECT_EQ(restoreState, "6 OK") << daemonLog();
    EXPECT_EQ(asLogin(copy.login, "Copy pw: 2", select, copy.name).out, expected);
    EXPECT_EQ(asLogin(shop.login, "Shop pw: 1", select, shop.name).out, expected);

    // The temporary logins of the backup and of the restore are gone from
    // the server: only the databases' own logins hold rights on them.
    temporary.erase(shop.login);
    temporary.erase(copy.login);
    EXPECT_FALSE(temporary.empty()) << "the backup and the restore log in with logins of their own";
    EXPECT_TRUE(waitFor([&] {
        return loginsOf(shop.name) == std::set<std::string>{shop.login} &&
               loginsOf(copy.name) == std::set<std::string>{copy.login};
    }, 60)) << testing::PrintToString(loginsOf(shop.name)) << testing::PrintToString(loginsOf(copy.name));
    const std::set<std::string> after = serverLogins();
    for (const auto& login : temporary)
        EXPECT_EQ(after.count(login), 0u) << login << " is left on the server";
}


// The schedules' tick on the road: a tick of one second (the setting), a
// schedule at the current minute linked to a contract with a keep count of
// two, and two finished backups of it back-dated as the schedule's own. The
// tick makes the minute's one job however often it fires in that minute,
// and the oldest backup beyond the keep count leaves the storage and the
// panel; the newer one stays.
class BackupTargetsRoadTick : public BackupTargetsRoad {};

TEST_F(BackupTargetsRoadTick, AScheduleAtTheCurrentMinuteMakesItsJobOnceAndRemovesTheOldest)
{
    startPanel();
    sql("INSERT INTO QVDEFAULTS (LD_KEY, LD_VALUE) VALUES ('backup.schedule.tick', '1')");
    stop();
    start();
    startDaemon();
    // A storage on the server's own disk, in a directory of the system user.
    const std::string store = diskStore(0700);
    json made = api("POST", "/servers/localhost/backup/storage", {{"type", "tar"}, {"path", store}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    const std::string storagePath = made["location"].get<std::string>().substr(
        made["location"].get<std::string>().find("/servers/"));
    ASSERT_TRUE(waitFor([&] { return api("GET", storagePath)["body"]["data"].value("status", "") == "ok"; }, 60))
        << daemonLog();
    ASSERT_EQ(api("PATCH", "/servers/localhost/backup",
                  {{"managed", true}, {"defaultStorage", storagePath.substr(storagePath.rfind('/') + 1)}})["status"],
              204);

    // The schedule, at a time far from now while the backups are made.
    const time_t now = ::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char later[8];
    std::snprintf(later, sizeof later, "%02d:%02d", (local.tm_hour + 12) % 24, local.tm_min);
    json schedule = api("POST", "/backup/schedules",
                        {{"name", "road"}, {"coverage", {"web"}}, {"intervals", {{{"day", "daily"}, {"time", later}}}}});
    ASSERT_EQ(schedule["status"], 201) << schedule.dump() << log();
    const std::string schedulePath = schedule["location"].get<std::string>().substr(
        schedule["location"].get<std::string>().find("/backup/schedules/"));
    const std::string planId = one("SELECT BP_ID FROM BACKUPPLANS WHERE BP_NAME='road'");
    const std::string name = uniqueName("bks");
    json w = makeOwnWebContract(name, {{"backup", {{"count", 5}, {"plans", {{{"id", std::stoul(planId)}, {"keep", 2}}}}}}});
    ASSERT_EQ(w["status"], 201) << w.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << log();
    std::filesystem::create_directories(webPath(name) + "/htdocs");
    std::ofstream(webPath(name) + "/htdocs/index.html") << "<h1>scheduled</h1>\n";
    const passwd* pw = ::getpwnam(name.c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::chown((webPath(name) + "/htdocs/index.html").c_str(), pw->pw_uid, pw->pw_gid), 0);

    // Two finished backups, back-dated by two days and one as the
    // schedule's own.
    std::vector<std::string> ids;
    for (int days : {2, 1}) {
        ASSERT_EQ(api("POST", "/backup/web/" + name, json::object())["status"], 201);
        ASSERT_TRUE(waitFor([&] {
            return one("SELECT COUNT(*) FROM BACKUPJOBS WHERE BJ_OBJECTNAME='" + name + "' AND BJ_STATUS=6") ==
                   std::to_string(ids.size() + 1);
        }, 120)) << one("SELECT BJ_STATUS || ' ' || COALESCE(BJ_MESSAGE, '') FROM BACKUPJOBS") << daemonLog();
        ids.push_back(one("SELECT MAX(BJ_ID) FROM BACKUPJOBS WHERE BJ_OBJECTNAME='" + name + "'"));
        const std::string back = "datetime('now', '-" + std::to_string(days) + " days')";
        sql("UPDATE BACKUPJOBS SET BJ_PLANID=" + planId + ", BJ_CREATED=" + back + ", BJ_STARTED=" + back +
            ", BJ_FINISHED=" + back + " WHERE BJ_ID=" + ids.back());
    }
    auto archiveOf = [&](const std::string& id) {
        return one("SELECT COALESCE(BJ_ARCHIVENAME, '') FROM BACKUPJOBS WHERE BJ_ID=" + id);
    };
    const std::string oldest = archiveOf(ids[0]), newer = archiveOf(ids[1]);
    // A database restore that has waited an hour for its temporary login,
    // which never came.
    sql("INSERT INTO RESTOREJOBS (RJ_BACKUPJOBID, RJ_TYPE, RJ_CREATED, RJ_STATUS, RJ_STARTED) VALUES (" + ids[1] +
        ", 3, datetime('now', '-1 hours'), 1, datetime('now', '-1 hours'))");
    auto inStore = [&](const std::string& archive) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(store))
            if (entry.path().filename().string().find(archive) != std::string::npos)
                return true;
        return false;
    };
    ASSERT_FALSE(oldest.empty());
    ASSERT_TRUE(inStore(oldest)) << testsupport::run({"/usr/bin/find", store}).out;
    ASSERT_TRUE(inStore(newer));

    // The schedule moved to the current minute; one with at least 20
    // seconds left, so that the tick meets it on a loaded machine too.
    if (local.tm_sec = static_cast<int>(::time(nullptr) % 60); local.tm_sec > 40)
        std::this_thread::sleep_for(std::chrono::seconds(61 - local.tm_sec));
    const time_t at = ::time(nullptr);
    localtime_r(&at, &local);
    char current[8];
    std::snprintf(current, sizeof current, "%02d:%02d", local.tm_hour, local.tm_min);
    json moved = api("PATCH", schedulePath, {{"name", "road"}, {"coverage", {"web"}},
                                             {"intervals", {{{"day", "daily"}, {"time", current}}}}});
    ASSERT_EQ(moved["status"], 204) << moved.dump() << log();

    const std::string scheduled = "SELECT BJ_ID FROM BACKUPJOBS WHERE BJ_PLANID=" + planId + " AND BJ_ID>" + ids[1];
    ASSERT_TRUE(waitFor([&] { return !one(scheduled).empty(); }, 30)) << log();
    const std::string job = one(scheduled);
    // A later tick of the same minute meets the schedule again.
    const size_t madeAt = logSize();
    EXPECT_TRUE(logLine({"Triggering backupjob 'road' for account '" + name + "'"}, madeAt)) << log();
    ASSERT_TRUE(waitFor([&] { return one("SELECT BJ_STATUS FROM BACKUPJOBS WHERE BJ_ID=" + job) == "6"; }, 120))
        << one("SELECT BJ_STATUS || ' ' || COALESCE(BJ_MESSAGE, '') FROM BACKUPJOBS WHERE BJ_ID=" + job)
        << daemonLog();
    // The oldest leaves the storage and the panel once the daemon deleted
    // its archive.
    EXPECT_TRUE(waitFor([&] { return one("SELECT COUNT(*) FROM BACKUPJOBS WHERE BJ_ID=" + ids[0]) == "0"; }, 60))
        << one("SELECT BJ_STATUS || ' ' || BJ_DELETE || ' ' || COALESCE(BJ_MESSAGE, '') FROM BACKUPJOBS WHERE BJ_ID=" +
               ids[0]) << daemonLog();
    EXPECT_FALSE(inStore(oldest)) << testsupport::run({"/usr/bin/find", store}).out;
    EXPECT_TRUE(inStore(newer));
    EXPECT_EQ(one("SELECT BJ_STATUS || ' ' || BJ_DELETE FROM BACKUPJOBS WHERE BJ_ID=" + ids[1]), "6 0");
    // The restore that waited too long for its login has failed, saying why.
    EXPECT_EQ(one("SELECT RJ_STATUS || ' ' || COALESCE(RJ_MESSAGE, '') FROM RESTOREJOBS WHERE RJ_BACKUPJOBID=" +
                  ids[1]), "8 Timed out waiting for the temporary database user");
    // It made the minute's one job all the same.
    EXPECT_EQ(one("SELECT COUNT(*) FROM BACKUPJOBS WHERE BJ_PLANID=" + planId + " AND BJ_ID>" + ids[1]), "1");
}

} // namespace

} // namespace backuptargetsroad_test
