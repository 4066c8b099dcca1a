// The panel's control-protocol services against the running program: agents
// (the agent peer) log in and send answers, reports and notices; browsers
// open real sessions and WebSockets; the command line reaches the panel
// through the real local agent.

#include "AgentServiceFixture.h"
#include "TestUser.h"

#include <nlohmann/json.hpp>

#include <cctype>

namespace agentservices_test {

namespace {

using namespace servicetest;
using nlohmann::json;

const char kPassword[] = "a long test password";

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Each case runs with the panel on SQLite and on MariaDB.
class AgentServices : public AgentService, public ::testing::WithParamInterface<std::string> {
protected:
    std::string backend() const override { return GetParam(); }

    // The administrator's customer holds the server rights a provider's
    // would: watching servers (3, 1) and each server (3, 3).
    void setAdminPassword()
    {
        sql("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (1, 3, 1, 0)");

        auto r = run({"env", std::string("QVINITPW=") + kPassword, QUINTOVALE_BIN, "-c", conf, "--pwreset"});
        ASSERT_EQ(r.status, 0) << r.out;
    }

    // A managed server the administrator's customer may see (3, 3).
    void server(const std::string& hostId)
    {
        sql("INSERT INTO SERVERS (SRV_HOSTID, SRV_CUSTOMERID) VALUES ('" + hostId + "', 1)");
        sql("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
            "CP_NEG) VALUES (1, 3, 3, 2, " + std::to_string(serverId(hostId)) + ", 0)");
    }

    uint64_t serverId(const std::string& hostId)
    {
        return std::stoull("0" + query("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='" + hostId + "'"));
    }

    // A user of the administrator's customer with the administrator's
    // password and contact, who may log in, watch servers (3, 1) and see
    // the server (3, 3).
    void serverWatcher(int id, const std::string& name, const std::string& hostId)
    {
        const std::string user = std::to_string(id);
        sql("INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN, U_PASSWORD, U_CONTACTID) SELECT " + user + ", 1, '" +
            name + "', U_PASSWORD, U_CONTACTID FROM USERS WHERE U_ID=1");
        for (const char* pair : {"1, 1", "3, 1"})
            sql("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (" + user + ", " +
                pair + ")");
        sql("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, UP_OBJECTID) "
            "VALUES (" + user + ", 3, 3, 2, " + std::to_string(serverId(hostId)) + ")");
    }

    // The status of a request of the session that only asks whether it
    // lasts (and, being a request, keeps it alive).
    int sessionStatus(const Login& session)
    {
        return browser({{"method", "GET"}, {"url", url("/app/session")}, {"params", {{"id", session.id}}},
                           {"cookie", session.cookie}})
            .value("status", 0);
    }

    // A contract with its web space on the server (and its mail there too).
    void contract(uint64_t id, const std::string& name, uint64_t server, const std::string& extra = "")
    {
        sql("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_MAILSERVERID, HC_PATH, "
            "HC_GROUPNAME" + std::string(extra.empty() ? "" : ", HC_WEBSPACE, HC_PLANID") + ") VALUES (" +
            std::to_string(id) + ", 1, '" + name + "', " + std::to_string(server) + ", " + std::to_string(server) +
            ", '/var/www/" + name + "', '" + name + "'" + (extra.empty() ? "" : ", " + extra) + ")");
    }
};

// Every answer reaches the handler its table names: the contracts' own
// handlers and those of the other objects, each of which logs what it did
// with an answer that names nothing it holds. Names must match exactly.
TEST_P(AgentServices, AnswersAndReportsReachTheirHandlers)
{
    start();
    server("web1");
    auto web1 = agent("web1");

    struct Row {
        const char* cmd;
        const char* data;
        std::vector<std::string> logged;
    } rows[] = {
        {"QV.cron.update.status", R"({"account":"u1","status":true})", {"Crontab answer for 'u1' names no delivery"}},
        // Answers about databases the answering server does not have.
        {"QV.db.add.status", R"({"name":"db1","server":"mysql","status":true})",
            {"Can't find DBSERVER for id: mysql -> Ignoring: QV.db.add.status"}},
        {"QV.db.update.status", R"({"name":"db1","server":"mysql","status":true})",
            {"Can't find DBSERVER for id: mysql -> Ignoring: QV.db.update.status"}},
        {"QV.db.delete.status", "{}", {"QV.db.delete.status: missing important information"}},
        {"QV.db.user.create.status", R"({"name":"db1","server":"mysql","login":"l1","status":true})",
            {"Can't find DBSERVER for id: mysql -> Ignoring: QV.db.user.create.status"}},
        {"QV.db.user.delete.status", R"({"name":"db1","server":"mysql","login":"l1","status":true})",
            {"Can't find DBSERVER for id: mysql -> Ignoring: QV.db.user.delete.status"}},
        {"QV.ftp.add.status", R"({"name":"nosuch1","status":true})", {"Cant find account 'nosuch1'"}},
        {"QV.ftp.update.status", R"({"name":"nosuch2","status":true})", {"Cant find account 'nosuch2'"}},
        {"QV.ftp.del.status", R"({"name":"nosuch3","status":true})", {"Cant find account 'nosuch3'"}},
        {"QV.web.addAccount.status", R"({"name":"nosuch4","status":true})", {"Cant find account 'nosuch4'"}},
        {"QV.web.updateAccount.status", R"({"name":"nosuch5","status":true})", {"Cant find account 'nosuch5'"}},
        {"QV.mail.delete.status", R"({"name":"nosuch6","domain":"example.org","status":true})",
            {"Failed to load mailbox (nosuch6@example.org)", "ignoring delete status (QV.mail.delete.status)"}},
        {"QV.mail.add.status", R"({"name":"nosuch7","domain":"example.org","status":true})",
            {"Failed to load Mailbox (nosuch7@example.org) from DB (QV.mail.add.status)"}},
        {"QV.mail.edit.status", R"({"name":"nosuch8","domain":"example.org","status":true})",
            {"Failed to load Mailbox (nosuch8@example.org) from DB (QV.mail.edit.status)"}},
        {"QV.mail.editlock.status", R"({"subscription":5,"status":true})", {"(command: QV.mail.editlock.status"}},
        // A connect answer for a database service the server does not have.
        {"QV.db.connect.status", "{}", {"DbServer/mysql", "(command: QV.db.connect.status"}},
        {"QV.dns.configure.status", "{}", {"type must be boolean", "(command: QV.dns.configure.status"}},
        // An answer without its verdict writes nothing and is reported.
        {"QV.dns.update.status", "{}", {"type must be boolean", "(command: QV.dns.update.status"}},
        {"QV.ftp.configure.status", "{}", {"type must be boolean", "(command: QV.ftp.configure.status"}},
        {"QV.popimap.configure.status", "{}", {"type must be boolean", "(command: QV.popimap.configure.status"}},
        {"QV.smtp.configure.status", "{}", {"type must be boolean", "(command: QV.smtp.configure.status"}},
        // An answer without its verdict writes nothing and is reported.
        {"QV.web.configure.status", "{}", {"type must be boolean", "(command: QV.web.configure.status"}},
        // An answer without its verdict changes no validation and is reported.
        {"QV.web.addValidation.status", "{}", {"'status' not found", "(command: QV.web.addValidation.status"}},
        {"QV.web.delValidation.status", "{}", {"'status' not found", "(command: QV.web.delValidation.status"}},
        {"QV.web.deleteTls.status", R"({"id":999,"status":true})",
            {"Ignoring TLS deletion answer of server", "for certificate 999 it does not hold"}},
        {"MYSQLSTATS", R"([{"db":"db1","tables":1,"rows":2,"size":3}])", {"Unable to get dbs id for stats result!"}},
        // An answer that names no application is ignored, said with its command.
        {"wai.download.response", "{}", {"wai.download.response without an application id: ignored"}},
        // An answer that names no application is ignored, said with its command.
        {"wai.install.response", "{}", {"wai.install.response without an application id: ignored"}},
        {"wai.uninstall.response", "{}", {"wai.uninstall.response without an application id: ignored"}},
        {"webterm.start.status", "{}", {"Qvcp-Task not found: 0", "(command: webterm.start.status"}},
        // The contracts' own handlers.
        {"QV.web.vhostConfig.status", R"({"name":"nosuch","status":true,"updatestatus":1})",
            {"SUBSCRIPTION 'nosuch' NOT FOUND!?"}},
        {"QV.web.vhostConfig.status", "{}", {"QV.web.vhostConfig.status without JSON data"}},
        // Exact names only: without the suffix, or a suffix of a command
        // nobody registered, is an unknown command.
        {"QV.mail.editlock", "{}", {"Command not found: QV.mail.editlock"}},
        {"QV.nothing.status", "{}", {"Command not found: QV.nothing.status"}},
        // The daemons' relays.
        {"QV.backup.connected", "{}", {"Canceling 0 queued automated backup jobs of server"}},
        {"QV.backup.install.status", "{}", {"type must be boolean", "(command: QV.backup.install.status"}},
        {"backup.status", "{}", {"lists 0 jobs"}},
        {"backup.init.status", "{}", {"key 'success' not found", "(command: backup.init.status"}},
        // Task id 0 names no job of any kind.
        {"backup.backup.status", "{}", {"backup.backup.status with task id 0", "names no backup job: ignored"}},
        {"backup.delete.status", "{}", {"backup.delete.status with task id 0", "names no backup job: ignored"}},
        {"backup.restore.status", "{}", {"backup.restore.status with task id 0", "names no restore: ignored"}},
        {"policy.set.status", R"({"mail":"nosuch@example.org","success":true})",
            {"Unable to find email 'nosuch@example.org' in database -> ignoring policy.set status"}},
        {"policy.remove.status", R"({"mail":"nosuch@example.org","success":true})",
            {"Unable to find email 'nosuch@example.org' in database -> ignoring policy.remove status"}},
        {"policy.get.status", R"({"mail":"a@example.org"})", {"Got 'policy get response' from connected client"}},
        {"QV.policy.connected", "{}", {"QVPolicyd connected"}},
    };
    size_t from = logSize();
    for (const Row& r : rows)
        web1->write(std::string(r.cmd) + " " + r.data);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.cmd);
        EXPECT_TRUE(logLine(r.logged, from)) << log().substr(from);
    }
    // Handlers that failed did so with the command named.
    EXPECT_TRUE(logLine({"'status' not found", "(command: QV.web.addValidation.status"}, from));
    EXPECT_TRUE(logLine({"QVPolicyd connected"}, from));

    // The daemons' notices mark them in the registry.
    from = logSize();
    web1->write("QV.policy.disconnected {}");
    web1->write("QV.backup.disconnected {}");
    EXPECT_TRUE(logLine({"QVPolicyd disconnected"}, from));
    web1->write("QV.nothing.marker {}");
    EXPECT_TRUE(logLine({"Command not found: QV.nothing.marker"}, from));
    // Nothing of it reached the database.
    EXPECT_EQ(query("SELECT COUNT(*) FROM HOSTINGCONTRACTS"), "0\n");
    stop();
}

// The answers to the logins' jobs act only on rows of the server whose agent
// sent them, and a reported home reaches the contract only as a plain
// absolute path; a done creation drops the stored password.
TEST_P(AgentServices, AccountAnswersActOnlyOnTheAnsweringServersRows)
{
    start();
    server("web1");
    server("web2");
    const uint64_t id1 = serverId("web1");
    sql("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (7, 1, 'site7', " +
        std::to_string(id1) + ")");
    sql("INSERT INTO ACCOUNTS (AC_ID, AC_CONTRACTID, AC_SERVERID, AC_LOGIN, AC_TYPE, AC_STATUS, AC_TMPPWD) VALUES "
        "(70, 7, " + std::to_string(id1) + ", 'site7', 0, 2, 'sealed')");
    sql("INSERT INTO ACCOUNTS (AC_ID, AC_CONTRACTID, AC_SERVERID, AC_LOGIN, AC_TYPE, AC_STATUS, AC_DELETED) VALUES "
        "(71, 7, " + std::to_string(id1) + ", 'site7ftp', 1, 32, 1)");
    auto web1 = agent("web1");
    auto web2 = agent("web2");
    const std::string contractRow = "SELECT COALESCE(HC_PATH, ''), COALESCE(HC_GROUPNAME, '') FROM HOSTINGCONTRACTS";
    const std::string accountRows = "SELECT AC_ID, AC_STATUS, COALESCE(AC_TMPPWD, ''), COALESCE(AC_HOME, '') FROM "
                                    "ACCOUNTS ORDER BY AC_ID";
    const std::string before = query(accountRows);

    // Another server's agent names the first's logins.
    size_t from = logSize();
    web2->write(R"(QV.web.addAccount.status {"name":"site7","status":true,"home":"/var/www/site7"})");
    web2->write(R"(QV.ftp.del.status {"name":"site7ftp","status":true})");
    EXPECT_TRUE(logLine({"Cant find account 'site7'", "(srv: " + std::to_string(serverId("web2")) + ")"}, from));
    EXPECT_TRUE(logLine({"Cant find account 'site7ftp'"}, from));
    EXPECT_EQ(query(accountRows), before);
    EXPECT_EQ(query(contractRow), "|\n");

    // Its own agent with a home that would lead the web configuration
    // elsewhere: refused, the job stays and is marked failed.
    struct Hostile {
        const char* home;
    } homes[] = {{"/var/www/../etc"}, {"relative/path"}, {"/var/www/site7\\nInclude /etc/x"}, {"/var/www/\\\"q"}};
    // Each answer is awaited until it marked the pending job failed: the
    // workers take an agent's answers in any order, and one still at work
    // would mark the job after the real answer below.
    for (const auto& h : homes) {
        SCOPED_TRACE(h.home);
        sql("UPDATE ACCOUNTS SET AC_STATUS=2 WHERE AC_ID=70");
        from = logSize();
        web1->write(std::string(R"(QV.web.addAccount.status {"name":"site7","status":true,"home":")") + h.home + "\"}");
        EXPECT_TRUE(logLine({"refusing the reported home"}, from)) << log().substr(from);
        // The refusal is logged before the failure mark is written.
        EXPECT_TRUE(waitFor([&] { return query("SELECT AC_STATUS FROM ACCOUNTS WHERE AC_ID=70") == "3\n"; }))
            << query(accountRows);
        EXPECT_EQ(query(contractRow), "|\n");
    }

    // The real answers: the home and the group reach the contract, the
    // password is gone, the virtual account's row goes.
    web1->write(R"(QV.web.addAccount.status {"name":"site7","status":true,"home":"/var/www/site7"})");
    web1->write(R"(QV.ftp.del.status {"name":"site7ftp","status":true})");
    EXPECT_TRUE(waitFor([&] { return query(contractRow) == "/var/www/site7|site7\n"; })) << log();
    EXPECT_TRUE(waitFor([&] { return query(accountRows) == "70|0||/var/www/site7\n"; })) << query(accountRows);
    stop();
}

// The mail sections of a report make the reporting server's service rows;
// a Postfix upgrade on a managed service brings its configuration at once,
// and the configure answers act only on the answering server's rows. A
// malformed section is logged and the rest of the report still counts.
TEST_P(AgentServices, NameServersFollowTheirServersReportsAndAnswers)
{
    start();
    server("web1");
    server("web2");
    const std::string id1 = std::to_string(serverId("web1")), id2 = std::to_string(serverId("web2"));
    auto web1 = agent("web1");
    auto web2 = agent("web2");
    const std::string ns = "SELECT NS_SERVERID, NS_VERSION, NS_FOUND, NS_CLIENTVERSION, NS_STATUS, "
                           "COALESCE(NS_STATUSMSG, '') FROM NAMESERVERS WHERE NS_SERVERID IN (" + id1 + ", " + id2 +
        ") ORDER BY NS_SERVERID";
    size_t seen = web1->output().size();
    web1->write(R"(SYSINFO {"dnsserver":[{"type":"bind","binversion":"9.18.28","revision":2,)"
                R"("units":{"bind":"named.service"}}]})");
    EXPECT_TRUE(web1->waitFor(R"(systemd.unit.status.monitor {"services":[]})", seen)) << web1->output();
    EXPECT_EQ(query(ns), id1 + "|9.18.28|1|2|0|\n");

    // The other server's agent answers for a name server it does not have.
    size_t from = logSize();
    web2->write(R"(QV.dns.configure.status {"server":"bind","status":false,"msg":"not mine","revision":9})");
    web2->write("QV.nothing.marker {}");
    EXPECT_TRUE(logLine({"Command not found: QV.nothing.marker"}, from));
    EXPECT_EQ(query(ns), id1 + "|9.18.28|1|2|0|\n");

    // Its own agent's answer is taken.
    web1->write(R"(QV.dns.configure.status {"server":"bind","status":true,"msg":"reloaded","revision":3})");
    EXPECT_TRUE(waitFor([&] { return query(ns) == id1 + "|9.18.28|1|3|1|reloaded\n"; })) << query(ns);

    // A malformed section is logged and the report still answered; a report
    // without one says the name server is gone.
    from = logSize();
    seen = web1->output().size();
    web1->write(R"(SYSINFO {"dnsserver":"bind"})");
    EXPECT_TRUE(logLine({"SYSINFO(dnsserver) not taken: SYSINFO(dnsserver): array expected"}, from));
    EXPECT_TRUE(web1->waitFor("systemd.unit.status.monitor", seen)) << web1->output();
    EXPECT_EQ(query(ns), id1 + "|9.18.28|1|3|1|reloaded\n");
    seen = web1->output().size();
    web1->write("SYSINFO {}");
    EXPECT_TRUE(web1->waitFor("systemd.unit.status.monitor", seen)) << web1->output();
    EXPECT_EQ(query(ns), id1 + "|9.18.28|0|3|1|reloaded\n");
}

// A record change goes to the primary's agent before anything of the push
// is stored; the server's timer stores how far the journal went out within
// a second or two, so that after a restart the push goes on from there and
// sends the first change not again.
TEST_P(AgentServices, TheDnsJournalsPositionIsStoredByTheTimerAndHoldsOverARestart)
{
    start();
    server("web1");
    const std::string id1 = std::to_string(serverId("web1"));
    const std::string sysinfo = R"(SYSINFO {"dnsserver":[{"type":"bind","binversion":"9.18.28","revision":2}]})";
    auto web1 = agent("web1");
    size_t seen = web1->output().size();
    web1->write(sysinfo);
    ASSERT_TRUE(web1->waitFor("systemd.unit.status.monitor", seen)) << web1->output();
    std::string ns = query("SELECT NS_ID FROM NAMESERVERS WHERE NS_SERVERID=" + id1);
    ns = ns.substr(0, ns.find('\n'));
    ASSERT_FALSE(ns.empty());
    // The provider's choices: the panel manages the name server, which is
    // the primary of a template with a zone and its host.
    sql("UPDATE NAMESERVERS SET NS_MANAGED=1 WHERE NS_ID=" + ns);
    sql("INSERT INTO DNSTEMPLATES (DT_ID, DT_EMAIL, DT_PRISRV, DT_PRINAME, DT_PRITTL) VALUES (5, "
        "'hostmaster@example.net', " + ns + ", 'ns1.example.net', 3600)");
    sql("INSERT INTO DOMAINS (D_ID, D_NAME, D_DNSSETID, D_SERIAL) VALUES (40, 'zone.test', 5, 2026010101)");
    sql("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (41, 40, 'www'), (42, 40, 'mail')");
    sql("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1, DD_TTL) VALUES (40, 'www', 1, "
        "'192.0.2.41', 300), (40, 'mail', 1, '192.0.2.42', 300)");
    // The host change's journal row as a save writes it; its id.
    auto journal = [&](const char* host) {
        sql(std::string("INSERT INTO OBJECTLOG (OL_OBJTYPE, OL_OBJID, OL_SRVTYPE, OL_SRVID, OL_EVENT, OL_TS, "
                        "OL_DATATYPE) VALUES (2, ") + host + ", 1, " + ns + ", 4, '2026-01-01 00:00:00', 1)");
        const std::string id = query("SELECT MAX(OL_ID) FROM OBJECTLOG");
        return id.substr(0, id.find('\n'));
    };
    // The update of that host's row as the agent gets it (keys in order).
    auto updateOf = [](const std::string& host, const std::string& row) {
        return R"("host":")" + host + R"(","id":)" + row + ",";
    };
    const std::string spool = "SELECT NS_SPOOLPOS FROM NAMESERVERS WHERE NS_ID=" + ns;
    // Output counted from before the row: a push that an earlier report
    // started may still be under way and send it first.
    seen = web1->output().size();
    const std::string first = journal("41");
    web1->write(sysinfo);
    ASSERT_TRUE(web1->waitFor(updateOf("www", first), seen)) << web1->output();
    EXPECT_TRUE(waitFor([&] { return query(spool) == first + "\n"; })) << query(spool);

    web1.reset();
    stop();
    start();
    web1 = agent("web1");
    seen = web1->output().size();
    const std::string second = journal("42");
    web1->write(sysinfo);
    ASSERT_TRUE(web1->waitFor(updateOf("mail", second), seen)) << web1->output();
    EXPECT_EQ(web1->output().find(updateOf("www", first), seen), std::string::npos) << web1->output().substr(seen);
}

TEST_P(AgentServices, DatabaseServicesFollowTheirServersReportsAndAnswers)
{
    start();
    server("web1");
    server("web2");
    const std::string id1 = std::to_string(serverId("web1")), id2 = std::to_string(serverId("web2"));
    auto web1 = agent("web1");
    auto web2 = agent("web2");
    // The panel's own agent may report the test host's database server too:
    // only the two stand-in servers' rows are looked at.
    const std::string rows = "SELECT DBS_SERVERID, DBS_NAME, DBS_CODE, DBS_VERSION, DBS_FOUND, DBS_MANAGED, DBS_STATUS, "
                             "COALESCE(DBS_STATUSMSG, '') FROM DBSERVERS WHERE DBS_SERVERID IN (" + id1 + ", " + id2 +
        ") ORDER BY DBS_SERVERID";
    size_t seen = web1->output().size();
    web1->write(R"(SYSINFO {"dbserver":[{"type":"MariaDB","binversion":"10.11.6",)"
                R"("units":{"mariadb":"mariadb.service"}}]})");
    EXPECT_TRUE(web1->waitFor(R"(systemd.unit.status.monitor {"services":[]})", seen)) << web1->output();
    EXPECT_TRUE(waitFor([&] { return query(rows) == id1 + "|MariaDB|mysql|10.11.6|1|0|0|\n"; })) << query(rows);
    EXPECT_EQ(web1->output().find("QV.db.connect", seen), std::string::npos) << web1->output();

    // Managed now, the next report connects with the stored login and the
    // unit is watched.
    sql("UPDATE DBSERVERS SET DBS_MANAGED=1, DBS_USER='admin', DBS_HOST='localhost' WHERE DBS_SERVERID=" + id1);
    seen = web1->output().size();
    web1->write(R"(SYSINFO {"dbserver":[{"type":"MariaDB","binversion":"10.11.6",)"
                R"("units":{"mariadb":"mariadb.service"}}]})");
    EXPECT_TRUE(web1->waitFor(R"(QV.db.connect {"host":"localhost","login":"admin","server":"mysql","type":"mysql"})",
        seen)) << web1->output();
    EXPECT_TRUE(web1->waitFor(R"(systemd.unit.status.monitor {"services":["mariadb.service"]})", seen))
        << web1->output();

    // The other server's agent answers for a service it does not have.
    size_t from = logSize();
    web2->write(R"(QV.db.connect.status {"server":"mysql","status":false,"msg":"not mine"})");
    web2->write("QV.nothing.marker {}");
    EXPECT_TRUE(logLine({"DbServer/mysql", "(command: QV.db.connect.status"}, from));
    EXPECT_TRUE(logLine({"Command not found: QV.nothing.marker"}, from));
    EXPECT_EQ(query(rows), id1 + "|MariaDB|mysql|10.11.6|1|1|0|\n");

    // Its own agent's answer is taken, with the server's variables.
    web1->write(R"(QV.db.connect.status {"status":true,"msg":"","config":{"have_ssl":"YES","version":"10.11.6"}})");
    EXPECT_TRUE(waitFor([&] { return query(rows) == id1 + "|MariaDB|mysql|10.11.6|1|1|3|\n"; })) << query(rows);
    const std::string variables = "SELECT DBC_KEY, DBC_VALUE FROM DBCONFIG, DBSERVERS WHERE DBC_SERVERID=DBS_ID AND "
                                  "DBS_SERVERID=" + id1 + " ORDER BY DBC_KEY";
    EXPECT_TRUE(waitFor([&] { return query(variables) == "have_ssl|YES\nversion|10.11.6\n"; })) << query(variables);

    // A malformed database section is logged; the other sections are still
    // read and the report is answered.
    from = logSize();
    seen = web2->output().size();
    web2->write(R"(SYSINFO {"dbserver":"mariadb","popimapserver":[{"type":"dovecot","binversion":"2.3.21"}]})");
    EXPECT_TRUE(logLine({"SYSINFO(dbserver) not taken: SYSINFO(dbserver): array expected"}, from));
    EXPECT_TRUE(web2->waitFor("systemd.unit.status.monitor", seen)) << web2->output();
    const std::string imap = "SELECT PI_VERSION FROM POP3IMAPSERVERS WHERE PI_SERVERID=" + id2;
    EXPECT_TRUE(waitFor([&] { return query(imap) == "2.3.21\n"; })) << query(imap);
    stop();
}

TEST_P(AgentServices, MailServicesFollowTheirServersReportsAndAnswers)
{
    start();
    server("web1");
    server("web2");
    const std::string id1 = std::to_string(serverId("web1")), id2 = std::to_string(serverId("web2"));
    auto web1 = agent("web1");
    auto web2 = agent("web2");
    // The panel's own agent reports the mail services of the test's host
    // too: only the two stand-in servers' rows are looked at, and touched.
    const std::string servers = "(" + id1 + ", " + id2 + ")";
    const std::string smtp = "SELECT MS_SERVERID, MS_VERSION, MS_FOUND, MS_CLIENTVERSION, MS_STATUS, "
                             "COALESCE(MS_STATUSMSG, '') FROM MAILSERVERS WHERE MS_SERVERID IN " + servers +
        " ORDER BY MS_SERVERID";
    const std::string imap = "SELECT PI_SERVERID, PI_VERSION, PI_STATUS, COALESCE(PI_STATUSMSG, ''), PI_CLIENTVERSION "
                             "FROM POP3IMAPSERVERS WHERE PI_SERVERID IN " + servers + " ORDER BY PI_SERVERID";
    size_t seen = web1->output().size();
    web1->write(R"(SYSINFO {"smtpserver":[{"type":"postfix","binversion":"3.7.2","revision":2,)"
                R"("units":{"postfix":"postfix@-.service"}}],"popimapserver":[{"type":"dovecot","binversion":"2.3.19",)"
                R"("units":{"dovecot":"dovecot.service"}}]})");
    EXPECT_TRUE(web1->waitFor(R"(systemd.unit.status.monitor {"services":[]})", seen)) << web1->output();
    EXPECT_EQ(query(smtp), id1 + "|3.7.2|1|2|0|\n");
    EXPECT_EQ(query(imap), id1 + "|2.3.19|0||0\n");

    // Managed now, the next report of a newer Postfix sends the
    // configuration, and the service is watched.
    sql("UPDATE MAILSERVERS SET MS_MANAGED=1, MS_CONFIGVERSION=3 WHERE MS_SERVERID IN " + servers);
    sql("UPDATE POP3IMAPSERVERS SET PI_MANAGED=1, PI_CONFIGVERSION=5 WHERE PI_SERVERID IN " + servers);
    seen = web1->output().size();
    web1->write(R"(SYSINFO {"smtpserver":[{"type":"postfix","binversion":"3.7.11","revision":2,)"
                R"("units":{"postfix":"postfix@-.service"}}],"popimapserver":[{"type":"dovecot","binversion":"2.3.19",)"
                R"("reconfigure":true}]})");
    EXPECT_TRUE(web1->waitFor(R"(QV.smtp.configure {)", seen)) << web1->output();
    EXPECT_TRUE(web1->waitFor(R"("revision":3,"server":"postfix")", seen)) << web1->output();
    EXPECT_TRUE(web1->waitFor(R"(QV.popimap.configure {)", seen)) << web1->output();
    EXPECT_TRUE(web1->waitFor(R"("revision":6,"server":"dovecot")", seen)) << web1->output();
    EXPECT_TRUE(web1->waitFor(R"(systemd.unit.status.monitor {"services":["postfix@-.service"]})", seen))
        << web1->output();

    // The other server's agent answers for services it does not have.
    size_t from = logSize();
    web2->write(R"(QV.smtp.configure.status {"server":"postfix","status":false,"msg":"not mine","revision":9})");
    web2->write(R"(QV.popimap.configure.status {"server":"dovecot","status":false,"msg":"not mine"})");
    web2->write("QV.nothing.marker {}");
    EXPECT_TRUE(logLine({"Command not found: QV.nothing.marker"}, from));
    EXPECT_TRUE(waitFor([&] { return query(smtp) == id1 + "|3.7.11|1|2|0|\n"; })) << query(smtp);
    EXPECT_EQ(query(imap), id1 + "|2.3.19|0||0\n");

    // Its own agent's answers are taken.
    web1->write(R"(QV.smtp.configure.status {"server":"postfix","status":true,"revision":3})");
    web1->write(R"(QV.popimap.configure.status {"server":"dovecot","status":false,"msg":"doveconf: bad"})");
    EXPECT_TRUE(waitFor([&] { return query(smtp) == id1 + "|3.7.11|1|3|3|\n"; })) << query(smtp);
    EXPECT_TRUE(waitFor([&] { return query(imap) == id1 + "|2.3.19|4|doveconf: bad|0\n"; })) << query(imap);

    // A malformed mail section is logged; the other one is still read. A
    // third server reports it: an agent's commands run side by side, so
    // the second one's answers above may still be at work and would then
    // be taken for the row its report makes.
    issue("ca", "web3", "web3");
    server("web3");
    const std::string id3 = std::to_string(serverId("web3"));
    auto web3 = agent("web3");
    from = logSize();
    seen = web3->output().size();
    web3->write(R"(SYSINFO {"smtpserver":"postfix","popimapserver":[{"type":"dovecot","binversion":"2.3.21"}]})");
    EXPECT_TRUE(logLine({"SYSINFO(smtpserver) not taken: SYSINFO(smtpserver): array expected"}, from));
    EXPECT_TRUE(web3->waitFor("systemd.unit.status.monitor", seen)) << web3->output();
    const std::string all = "(" + id1 + ", " + id2 + ", " + id3 + ")";
    EXPECT_EQ(query("SELECT PI_SERVERID, PI_VERSION, PI_STATUS, COALESCE(PI_STATUSMSG, ''), PI_CLIENTVERSION FROM "
                    "POP3IMAPSERVERS WHERE PI_SERVERID IN " + all + " ORDER BY PI_SERVERID"),
        id1 + "|2.3.19|4|doveconf: bad|0\n" + id3 + "|2.3.21|0||0\n");
    EXPECT_EQ(query(smtp), id1 + "|3.7.11|1|3|3|\n");
    stop();
}

TEST_P(AgentServices, FtpServicesFollowTheirServersReportsAndAnswers)
{
    start();
    server("web1");
    server("web2");
    const std::string id1 = std::to_string(serverId("web1")), id2 = std::to_string(serverId("web2"));
    auto web1 = agent("web1");
    auto web2 = agent("web2");
    const std::string ftp = "SELECT FTP_SERVERID, FTP_NAME, FTP_VERSION, FTP_FOUND, FTP_STATUS, "
                            "COALESCE(FTP_STATUSMSG, '') FROM FTPSERVERS WHERE FTP_SERVERID IN (" + id1 + ", " + id2 +
        ") ORDER BY FTP_SERVERID";
    size_t seen = web1->output().size();
    web1->write(R"(SYSINFO {"ftpserver":[{"type":"proftpd","binversion":"1.3.8",)"
                R"("units":{"proftpd":"proftpd.service"}}]})");
    EXPECT_TRUE(web1->waitFor(R"(systemd.unit.status.monitor {"services":[]})", seen)) << web1->output();
    EXPECT_EQ(query(ftp), id1 + "|proftpd|1.3.8|1|0|\n");

    // Managed now, the next report sends the unconfirmed configuration and
    // the service is watched.
    sql("UPDATE FTPSERVERS SET FTP_MANAGED=1, FTP_MAXCONN=30 WHERE FTP_SERVERID=" + id1);
    seen = web1->output().size();
    web1->write(R"(SYSINFO {"ftpserver":[{"type":"proftpd","binversion":"1.3.8",)"
                R"("units":{"proftpd":"proftpd.service"}}]})");
    EXPECT_TRUE(web1->waitFor(R"(QV.ftp.configure {"maxconn":30,"maxipconn":5,"revision":1,"server":"proftpd"})",
                    seen)) << web1->output();
    EXPECT_TRUE(web1->waitFor(R"(systemd.unit.status.monitor {"services":["proftpd.service"]})", seen))
        << web1->output();

    // The other server's agent answers for a service it does not have.
    size_t from = logSize();
    web2->write(R"(QV.ftp.configure.status {"server":"proftpd","status":true,"revision":1})");
    web2->write(R"(QV.ftp.configure.status {"status":true,"revision":1})");
    web2->write("QV.nothing.marker {}");
    EXPECT_TRUE(logLine({"Command not found: QV.nothing.marker"}, from));
    EXPECT_EQ(query(ftp), id1 + "|proftpd|1.3.8|1|0|\n");

    // Its own agent's answer is taken.
    web1->write(R"(QV.ftp.configure.status {"server":"proftpd","status":false,"msg":"proftpd -t: bad"})");
    EXPECT_TRUE(waitFor([&] { return query(ftp) == id1 + "|proftpd|1.3.8|1|2|proftpd -t: bad\n"; })) << query(ftp);

    // A malformed FTP section is logged; the other sections are still read.
    from = logSize();
    seen = web2->output().size();
    web2->write(R"(SYSINFO {"ftpserver":"proftpd","popimapserver":[{"type":"dovecot","binversion":"2.3.21"}]})");
    EXPECT_TRUE(logLine({"SYSINFO(ftpserver) not taken: SYSINFO(ftpserver): array expected"}, from));
    EXPECT_TRUE(web2->waitFor("systemd.unit.status.monitor", seen)) << web2->output();
    EXPECT_EQ(query("SELECT PI_VERSION FROM POP3IMAPSERVERS WHERE PI_SERVERID=" + id2), "2.3.21\n");
    EXPECT_EQ(query(ftp), id1 + "|proftpd|1.3.8|1|2|proftpd -t: bad\n");
    stop();
}

TEST_P(AgentServices, PolicyReportsAreReadBeforeAnythingIsStored)
{
    start();
    server("web1");
    auto web1 = agent("web1");
    size_t from = logSize();
    // Blocked without a count is complete (the mailbox is looked up, and
    // there is none); unblocked without one is not.
    const std::string lookedUp = "Unable to find email 'a@example.org' in database -> ignoring policy.status";
    web1->write(R"(policy.status {"mail":"a@example.org","blockedStatus":true})");
    EXPECT_TRUE(logLine({lookedUp}, from)) << log().substr(from);
    from = logSize();
    web1->write(R"(policy.status {"mail":"a@example.org","blockedStatus":false})");
    EXPECT_TRUE(logLine({"rejectedCount", "(command: policy.status"}, from)) << log().substr(from);
    EXPECT_EQ(log().substr(from).find(lookedUp), std::string::npos);
    from = logSize();
    web1->write(R"(policy.status {"mail":7,"blockedStatus":true})");
    EXPECT_TRUE(logLine({"(command: policy.status"}, from));
    EXPECT_EQ(log().substr(from).find("Unable to find email"), std::string::npos);
    EXPECT_EQ(query("SELECT COUNT(*) FROM LOG WHERE LOG_EVENTID IN (58, 59)"), "0\n");
    stop();
}

// The web system-configuration upgrade goes one step per success answer:
// 0 → 1 (with the cron access list) → 2 (web configurations written again).
TEST_P(AgentServices, WebSysconfigUpgradeGoesOneStepPerAnswer)
{
    start();
    server("web1");
    server("web2");
    contract(100, "web100", serverId("web1"));
    contract(101, "web101", serverId("web2"));
    sql("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE) VALUES (100, 'web100', 0)");
    sql("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE) VALUES (100, 'ftp100', 1)");
    sql("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE) VALUES (101, 'web101', 0)");
    sql("UPDATE HOSTINGCONTRACTS SET HC_UPDATESTATUS=0");
    auto web1 = agent("web1");

    web1->write(R"(QV.web.updateSysconfig.status {"status":true,"cfgversion":0})");
    EXPECT_TRUE(web1->waitFor(R"(QV.web.updateSysconfig {"cfgversion":1,"users":["web100"]})")) << web1->output();
    size_t seen = web1->output().size();
    web1->write(R"(QV.web.updateSysconfig.status {"status":true,"cfgversion":1})");
    EXPECT_TRUE(web1->waitFor(R"(QV.web.updateSysconfig {"cfgversion":2})", seen)) << web1->output();
    // Only web1's contract is marked, and its configuration goes out at
    // once (its sending counts the mark on).
    EXPECT_TRUE(web1->waitFor(R"(QV.web.vhostConfig {)", seen)) << web1->output();
    EXPECT_NE(web1->output().find(R"("name":"web100")", seen), std::string::npos) << web1->output();
    EXPECT_EQ(query("SELECT HC_NAME, HC_UPDATESTATUS FROM HOSTINGCONTRACTS ORDER BY HC_ID"), "web100|2\nweb101|0\n");

    size_t from = logSize();
    web1->write(R"(QV.web.updateSysconfig.status {"status":false,"msg":"disk full"})");
    web1->write(R"(QV.web.updateSysconfig.status {"status":false})");
    web1->write(R"(QV.web.updateSysconfig.status {"cfgversion":1})");
    EXPECT_TRUE(logLine({"QV.web.updateSysconfig failed: disk full"}, from));
    EXPECT_TRUE(logLine({"QV.web.updateSysconfig failed!"}, from));
    EXPECT_TRUE(logLine({"Received qvcp status packet without status"}, from));
    // A step reached that is no whole number within range is refused as
    // malformed, before anything goes out: 0.5 is not step 0, whose answer
    // starts the upgrade again.
    from = logSize();
    seen = web1->output().size();
    for (const char* reached : {"0.5", "-1", "1e300"})
        web1->write(std::string(R"(QV.web.updateSysconfig.status {"status":true,"cfgversion":)") + reached + "}");
    EXPECT_TRUE(waitFor([&] { return occurrences(log().substr(from), "QVCP exception (JSON): ") >= 3; }))
        << log().substr(from);
    EXPECT_EQ(web1->output().find("QV.web.updateSysconfig ", seen), std::string::npos) << web1->output().substr(seen);
    // Version 2 and a success without a version end the upgrade.
    seen = web1->output().size();
    web1->write(R"(QV.web.updateSysconfig.status {"status":true,"cfgversion":2})");
    web1->write(R"(QV.web.updateSysconfig.status {"status":true})");
    web1->write("QV.nothing.marker {}");
    EXPECT_TRUE(logLine({"Command not found: QV.nothing.marker"}, from));
    EXPECT_EQ(web1->output().find("QV.web.updateSysconfig ", seen), std::string::npos) << web1->output();

    // SYSINFO: the web servers are read (none here), and the rest goes on.
    // A SYSINFO with web servers and an empty web part starts the upgrade
    // at 0.
    from = logSize();
    seen = web1->output().size();
    web1->write(R"(SYSINFO {"hostname":"web1","webserver":[],"sysconfig":{"QV_CFGVERSION":"12"},"sysconfig.web":{}})");
    EXPECT_TRUE(web1->waitFor(R"(QV.web.updateSysconfig {"cfgversion":1,"users":["web100"]})", seen)) << web1->output();
    EXPECT_TRUE(web1->waitFor(R"(systemd.unit.status.monitor {"services":[]})", seen)) << web1->output();
    EXPECT_EQ(log().substr(from).find("WebServer::parseSysinfo"), std::string::npos);
    // A web version that is reached already, or no web servers at all,
    // starts nothing; a version of 69 leaves the SFTP-only users alone.
    from = logSize();
    seen = web1->output().size();
    web1->write(R"(SYSINFO {"webserver":[],"sysconfig":{"QV_CFGVERSION":69},"sysconfig.web":{"QV_CFGVERSION":"2"}})");
    web1->write(R"(SYSINFO {"sysconfig":{"QV_CFGVERSION":"12"},"sysconfig.web":{}})");
    EXPECT_TRUE(servicetest::waitFor([&] { return occurrences(web1->output().substr(seen), "systemd.unit.status.monitor") == 2; }))
        << web1->output();
    EXPECT_EQ(web1->output().find("QV.web.updateSysconfig ", seen), std::string::npos) << web1->output();
    EXPECT_EQ(log().substr(from).find("updateSftponlyAccounts"), std::string::npos);
    // A version text that is no number ends the handling, without a list.
    from = logSize();
    seen = web1->output().size();
    web1->write(R"(SYSINFO {"sysconfig":{"QV_CFGVERSION":"12x"}})");
    EXPECT_TRUE(logLine({"Exception while processing sysinfo"}, from));
    EXPECT_EQ(web1->output().find("systemd.unit.status.monitor", seen), std::string::npos);
    // Nor is a number that is no whole version within range: 1.5 is not
    // step 1, and a cast of 1e300 would be undefined.
    for (const char* version : {"1.5", "-1.5", "1e300", "18446744073709551615"}) {
        SCOPED_TRACE(version);
        from = logSize();
        seen = web1->output().size();
        web1->write(std::string(R"(SYSINFO {"webserver":[],"sysconfig":{"QV_CFGVERSION":"12"},)") +
                    R"("sysconfig.web":{"QV_CFGVERSION":)" + version + "}}");
        EXPECT_TRUE(logLine({"Exception while processing sysinfo"}, from));
        EXPECT_EQ(web1->output().find("systemd.unit.status.monitor", seen), std::string::npos);
    }
    stop();
}

// A server's mail statistics count only the mailboxes of its own mail
// service, whatever addresses its report names.
TEST_P(AgentServices, MailStatsCountOnlyTheReportingServersMailboxes)
{
    start();
    server("web1");
    server("web2");
    contract(100, "web100", serverId("web1"));
    contract(101, "web101", serverId("web2"));
    // One statement: the panel numbers a mail service it learns of from a
    // report after the highest id it sees, and could take the second one
    // between two inserts.
    sql("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_TYPE, MS_FOUND, MS_MANAGED) VALUES (9081, " +
        std::to_string(serverId("web1")) + ", 0, 1, 1), (9082, " + std::to_string(serverId("web2")) + ", 0, 1, 1)");
    sql("INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_FOLDER, MB_TYPE) "
        "VALUES (9011, 9081, 100, 'info', 'one.example', 'info@one.example', 1)");
    sql("INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_FOLDER, MB_TYPE) "
        "VALUES (9012, 9082, 101, 'info', 'two.example', 'info@two.example', 1)");
    auto web1 = agent("web1");
    auto web2 = agent("web2");
    // web1 names its own mailbox and web2's: web2's is not found for it.
    size_t from = logSize();
    web1->write(R"(SMTPSTATS {"ts":1766100000,"data":[{"addr":"info@two.example","m_in":5,"b_in":500,"m_out":1,"b_out":100},)"
                R"({"addr":"INFO@one.example","m_in":3,"b_in":300,"m_out":2,"b_out":200}]})");
    EXPECT_TRUE(logLine({"SMTPSTATS: mailbox 'info@two.example' not found"}, from)) << log().substr(from);
    EXPECT_TRUE(waitFor([&] {
        return query("SELECT RRA_MBID, RRA_VALUE1, RRA_VALUE4, RRA_LASTTS FROM RRA_MAIL WHERE RRA_LEVEL=0") ==
               "9011|3|200|1766100000\n";
    })) << query("SELECT * FROM RRA_MAIL");
    EXPECT_EQ(log().find("SMTPSTATS: mailbox 'INFO@one.example' not found", from), std::string::npos);
    // Reported by its own server, the same address is found. Reports go to
    // the job queue while an unknown command is refused at once, so only
    // the stored row says the report is done.
    from = logSize();
    web2->write(R"(SMTPSTATS {"ts":1766100300,"data":[{"addr":"info@two.example","m_in":9,"b_in":900,"m_out":9,"b_out":900}]})");
    EXPECT_TRUE(waitFor([&] {
        return query("SELECT RRA_LASTTS FROM RRA_MAIL WHERE RRA_MBID=9012 AND RRA_LEVEL=0") == "1766100300\n";
    })) << query("SELECT * FROM RRA_MAIL");
    EXPECT_EQ(log().find("SMTPSTATS: mailbox 'info@two.example' not found", from), std::string::npos);
    // Its next report, a quarter hour later, is the increase.
    web1->write(R"(SMTPSTATS {"ts":1766100900,"data":[{"addr":"info@one.example","m_in":7,"b_in":700,"m_out":2,"b_out":250}]})");
    EXPECT_TRUE(waitFor([&] {
        return query("SELECT RRD_VALUE1, RRD_VALUE2, RRD_VALUE3, RRD_VALUE4 FROM RRA_MAIL, RRD_MAIL WHERE "
                     "RRA_ID=RRD_ARCHIVEID AND RRA_MBID=9011 AND RRA_LEVEL=0 AND RRD_SLOTID=1") == "4|400|0|50\n";
    })) << query("SELECT * FROM RRD_MAIL");
    // A report without its file's time is the panel's now, not 1970.
    const int64_t before = time(nullptr);
    web2->write(R"(SMTPSTATS {"data":[{"addr":"info@two.example","m_in":9,"b_in":900,"m_out":9,"b_out":900}]})");
    EXPECT_TRUE(waitFor([&] {
        const std::string t = query("SELECT RRA_LASTTS FROM RRA_MAIL WHERE RRA_MBID=9012 AND RRA_LEVEL=0");
        return !t.empty() && std::isdigit(static_cast<unsigned char>(t[0])) && std::stoll(t) >= before;
    })) << query("SELECT * FROM RRA_MAIL");
    stop();
}

TEST_P(AgentServices, DiskStatsKeepOneRowPerReportedMount)
{
    start();
    server("web1");
    auto web1 = agent("web1");
    const uint64_t id = serverId("web1");
    const std::string rows = "SELECT RRA_MOUNT, RRA_VALUE1, RRA_VALUE2, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC "
                             "FROM RRA_DISK WHERE RRA_SERVERID=" + std::to_string(id) + " ORDER BY RRA_MOUNT";
    web1->write(R"(DISKSTATS [{"path":"/","total":100,"free":40},{"path":"/var","total":50,"free":10},)"
                R"({"path":"/home","total":70,"free":70}])");
    EXPECT_TRUE(waitFor([&] { return query(rows) == "/|100|40|900|1|0|1\n/home|70|70|900|1|0|1\n/var|50|10|900|1|0|1\n"; }))
        << query(rows);
    // The stale mount goes once a later second has passed: rows are
    // dropped by their report time.
    const std::string before = query("SELECT MAX(RRA_LASTTS) FROM RRA_DISK");
    waitFor([&] { return std::to_string(time(nullptr)) != before.substr(0, before.size() - 1); });
    web1->write(R"(DISKSTATS [{"path":"/","total":100,"free":30},{"path":"/var","total":50,"free":5}])");
    EXPECT_TRUE(waitFor([&] { return query(rows) == "/|100|30|900|1|0|1\n/var|50|5|900|1|0|1\n"; })) << query(rows);

    size_t from = logSize();
    web1->write("DISKSTATS []");
    web1->write(R"(DISKSTATS {"path":"/"})");
    web1->write(R"(DISKSTATS [{"path":"/","total":-1,"free":0}])");
    EXPECT_TRUE(logLine({"DISKSTATS without JSON data!"}, from));
    EXPECT_TRUE(logLine({"DISKSTATS is not an array!"}, from));
    EXPECT_TRUE(logLine({"(command: DISKSTATS"}, from));
    EXPECT_EQ(query(rows), "/|100|30|900|1|0|1\n/var|50|5|900|1|0|1\n");

    // Malformed reports are refused with their log lines and store nothing.
    from = logSize();
    web1->write("STATS {}");
    web1->write("APACHESTATS {}");
    web1->write(R"(quota.report {"group":"x"})");
    EXPECT_TRUE(logLine({"STATS without JSON data!"}, from));
    EXPECT_TRUE(logLine({"APACHESTATS without JSON data!"}, from));
    EXPECT_TRUE(logLine({"quota.report is not an array!"}, from));
    EXPECT_EQ(query("SELECT COUNT(*) FROM RRA_CPU"), "0\n");
    stop();
}

// A server's system report goes into its processor, memory and interface
// archives at the time the agent took it; a second one a minute later gives
// the increases.
TEST_P(AgentServices, SystemReportsAreStoredAndReadBack)
{
    start();
    server("web1");
    const std::string id = std::to_string(serverId("web1"));
    sql("INSERT INTO INTERFACES (IF_SERVERID, IF_NAME) VALUES (" + id + ", 'eth0')");
    auto web1 = agent("web1");
    const std::string counters = R"("cpu_user":100,"cpu_nice":0,"cpu_system":50,"cpu_idle":800,"cpu_wait":10,)"
                                 R"("cpu_irq":0,"cpu_sirq":0,"cpu_steal":0,"cpu_guest":0)";
    web1->write(R"(STATS {"ts":"2026-01-01T00:00:00Z",)" + counters +
                R"(,"load":0.5,"mem_total":8000,"mem_free":3000,"swap_total":100,"swap_free":50,)"
                R"("net":{"eth0":{"bytes_in":1000,"bytes_out":500},"wg9":{"bytes_in":1,"bytes_out":1}}})");
    // A minute apart, as the agent sends them: the first is stored first.
    EXPECT_TRUE(waitFor([&] { return query("SELECT RRA_LASTTS FROM RRA_MEM WHERE RRA_LEVEL=0 AND RRA_SERVERID=" + id) == "1767225600\n"; }));
    web1->write(R"(STATS {"ts":"2026-01-01T00:01:00Z","cpu_user":130,"cpu_nice":0,"cpu_system":60,"cpu_idle":850,)"
                R"("cpu_wait":10,"cpu_irq":0,"cpu_sirq":0,"cpu_steal":0,"cpu_guest":0,"load":0.5,"mem_total":8000,)"
                R"("mem_free":2000,"swap_total":100,"swap_free":50,"net":{"eth0":{"bytes_in":7000,"bytes_out":800}}})");
    // Memory is stored last.
    EXPECT_TRUE(waitFor([&] {
        return query("SELECT RRA_LASTTS FROM RRA_MEM WHERE RRA_LEVEL=0 AND RRA_SERVERID=" + id) == "1767225660\n";
    }));
    EXPECT_EQ(query("SELECT RRD_TIMESTAMP, RRD_VALUE1, RRD_VALUE2, RRD_VALUE4 FROM RRA_CPU, RRD_CPU WHERE "
                    "RRA_ID=RRD_ARCHIVEID AND RRA_LEVEL=0 AND RRA_SERVERID=" + id + " ORDER BY RRD_SLOTID"),
        "1767225600|||\n1767225660|30|10|50\n");
    EXPECT_EQ(query("SELECT RRD_VALUE1, RRD_VALUE2, RRD_VALUE3 FROM RRA_NET, RRD_NET, INTERFACES WHERE "
                    "RRA_ID=RRD_ARCHIVEID AND RRA_LEVEL=0 AND RRA_INTERFACEID=IF_ID AND IF_NAME='eth0' AND "
                    "RRD_SLOTID=1"),
        "6000|300|\n");
    // Memory is a gauge: the newest figures, and both minutes' slots.
    EXPECT_EQ(query("SELECT RRA_VALUE1, RRA_VALUE2 FROM RRA_MEM WHERE RRA_LEVEL=0 AND RRA_SERVERID=" + id),
        "8000|2000\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM RRA_MEM, RRD_MEM WHERE RRA_ID=RRD_ARCHIVEID AND RRA_LEVEL=0 AND "
                    "RRA_SERVERID=" + id), "2\n");
    // An interface the server never listed has no archive.
    EXPECT_EQ(query("SELECT COUNT(*) FROM RRA_NET, INTERFACES WHERE RRA_INTERFACEID=IF_ID AND IF_SERVERID=" + id),
        "4\n");
    stop();
}

// A report nested 150,000 deep, or with a NUL byte after a whole document,
// is refused as malformed data; the panel's server process keeps the
// agent's connection, stores the next report and still serves the web.
// Unbounded, the deep one ended the process on its stack, and with it
// every agent's connection.
TEST_P(AgentServices, ADeepOrNulReportIsRefusedAndThePanelGoesOn)
{
    start();
    server("web1");
    const std::string id = std::to_string(serverId("web1"));
    auto web1 = agent("web1");
    const struct {
        const char* what;
        std::string data;
        const char* refusal;
    } cases[] = {
        {"nested 150,000 deep", std::string(150000, '[') + std::string(150000, ']'), "nesting deeper than"},
        {"a NUL after a whole document", std::string(R"({"hostname":"nul-host"})") + '\0' + "{}", "a NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t from = logSize();
        web1->write("SYSINFO raw:" + c.data);
        EXPECT_TRUE(logLine({"QVCP exception (JSON): ", c.refusal, "(command: SYSINFO)"}, from)) << log().substr(from);
    }
    const size_t seen = web1->output().size();
    web1->write(R"(SYSINFO {"hostname":"after-host"})");
    EXPECT_TRUE(web1->waitFor("systemd.unit.status.monitor", seen)) << web1->output();
    EXPECT_TRUE(waitFor([&] { return query("SELECT SRV_HOSTNAME FROM SERVERS WHERE SRV_ID=" + id) == "after-host\n"; }))
        << query("SELECT SRV_HOSTNAME FROM SERVERS WHERE SRV_ID=" + id);
    EXPECT_EQ(web1->output().find("closed"), std::string::npos) << web1->output();
    EXPECT_GT(browser({{"method", "GET"}, {"url", url("/app/session")}}).value("status", 0), 0);
    stop();
}

// The quota requests come with their timer, whose period is a setting.
TEST_P(AgentServices, QuotaRequestsComeWithTheirTimerAndReportsAreStored)
{
    start();
    stop();
    sql("INSERT INTO QVDEFAULTS (LD_KEY, LD_VALUE) VALUES ('stats.quotaInterval', '1')");
    server("web1");
    server("web2");
    sql("INSERT INTO HOSTINGPLANS (HP_ID, HP_WEBSPACE) VALUES (7, 500)");
    const uint64_t web1Id = serverId("web1");
    contract(100, "web100", web1Id, "NULL, 7");
    contract(101, "web101", web1Id, "-1, 7");
    contract(102, "web102", web1Id, "0, NULL");
    contract(103, "web103", serverId("web2"), "300, NULL");
    // The panel's own agent may have reported a mail service of its host
    // already: web1's takes an id of its own.
    sql("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID) VALUES (41, " + std::to_string(web1Id) + ")");
    sql("INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_FOLDER, MB_TYPE) "
        "VALUES (1, 41, 100, 'info', 'example.org', 'info@example.org', 1)");
    sql("INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_FOLDER, MB_TYPE) "
        "VALUES (2, 41, 100, 'fwd', 'example.org', 'fwd@example.org', 0)");
    start();
    auto web1 = agent("web1");
    EXPECT_TRUE(web1->waitFor(R"(quota.request [{"group":"web100","path":"/var/www/web100","quota":512000},)"
                              R"({"group":"web101","path":"/var/www/web101"},{"group":"web102","path":"/var/www/web102"}])"))
        << web1->output();
    EXPECT_TRUE(web1->waitFor(R"(mailquota.request [{"contract":"web100","folder":"info@example.org"}])"))
        << web1->output();
    EXPECT_EQ(web1->output().find("web103"), std::string::npos);

    web1->write(R"(mailquota.report [{"contract":"web100","folder":"info@example.org","count":12,"size":3400},)"
                R"({"contract":"web100","folder":"nobody@example.org","count":1,"size":1}])");
    EXPECT_TRUE(waitFor([&] {
        return query("SELECT MB_STATCOUNT, MB_STATSIZE, MB_STATTS IS NOT NULL FROM MAILBOXES WHERE MB_ID=1") ==
               "12|3400|1\n";
    })) << log();
    // A report with a bad element stores nothing of itself.
    size_t from = logSize();
    web1->write(R"(mailquota.report [{"contract":"web100","folder":"info@example.org","count":13,"size":1},)"
                R"({"contract":"web100","folder":"info@example.org","count":"x","size":1}])");
    EXPECT_TRUE(logLine({"(command: mailquota.report"}, from));
    EXPECT_EQ(query("SELECT MB_STATCOUNT FROM MAILBOXES WHERE MB_ID=1"), "12\n");
    stop();
}

TEST_P(AgentServices, OnboardingIsConfirmedOnTheCommandLineOfThePanelHost)
{
    start();
    // A fresh panel: the administrator has no password yet.
    auto a = browser({{"method", "POST"}, {"url", url("/app/onboarding/session")}, {"json", {{"lang", "en"}}}});
    ASSERT_EQ(a.value("status", 0), 200) << a.dump();
    const std::string code = a["body"]["data"].value("code", "");
    ASSERT_EQ(code.size(), 9u) << a.dump();
    EXPECT_EQ(a["body"]["data"]["authorized"], false);
    Login session{a["body"]["data"].value("id", ""), cookieOf(a)};
    auto ws = websocket(session);
    ASSERT_TRUE(ws->waitFor("open qvws1")) << ws->output() << log();

    auto cli = [&](const std::vector<std::string>& words, bool asNobody = false) {
        std::vector<std::string> args;
        if (asNobody)
            args = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        args.insert(args.end(), {AGENT_PEER, "socket:" + (tmp / "run/quintovale.sock"), "cli", "--service", "cli",
                                    "--exit-on", "cli.execute.status", "--timeout", "20", "--send",
                                    "cli.execute=" + json{{"input", words}, {"timeout", 10}}.dump()});
        return run(args).out;
    };
    // Only root may ask; the agent refuses everybody else.
    EXPECT_NE(cli({"onboarding", "confirm", code}, true).find("not allowed for unprivileged users"),
        std::string::npos);
    EXPECT_NE(cli({"onboarding", "check"}).find(R"("success":true)"), std::string::npos);
    EXPECT_NE(cli({"onboarding", "confirm"}).find(R"({"success":false})"), std::string::npos);
    EXPECT_NE(cli({"onboarding", "confirm", "000000000"}).find("no session found with that code"),
        std::string::npos);
    EXPECT_NE(cli({"onboarding", "confirm", code}).find(R"("success":true)"), std::string::npos);
    EXPECT_TRUE(ws->waitFor(R"({"cmd":"/onboarding/confirm","data":null})")) << ws->output();
    EXPECT_EQ(query("SELECT S_LOGINTOKEN FROM SESSIONS WHERE S_USERTYPE=2"), code + "-OK\n");
    // Once only.
    EXPECT_NE(cli({"onboarding", "confirm", code}).find("no session found with that code"), std::string::npos);
    EXPECT_NE(cli({"onboarding", "check"}).find("no onboarding session active"), std::string::npos);

    // A managed server's agent cannot confirm for the panel's host, whatever
    // user it names.
    auto b = browser({{"method", "POST"}, {"url", url("/app/onboarding/session")}, {"json", {{"lang", "en"}}}});
    const std::string second = b["body"]["data"].value("code", "");
    server("web1");
    auto web1 = agent("web1");
    web1->write("cli.execute.onboarding " +
                json{{"username", "root"}, {"lang", "en"}, {"data", {{"cmd", "onboarding"}, {"params", {"onboarding", "confirm", second}}}}}.dump());
    EXPECT_TRUE(web1->waitFor("cli.execute.onboarding.status {\"detail\":\"Onboarding is only possible as root"))
        << web1->output();
    EXPECT_EQ(query("SELECT COUNT(*) FROM SESSIONS WHERE S_LOGINTOKEN='" + second + "-OK'"), "0\n");
    // Malformed requests get no answer and a log line.
    size_t from = logSize();
    web1->write(R"(cli.execute.onboarding {"data":{"params":["onboarding"]}})");
    EXPECT_TRUE(logLine({"onboarding: no or invalid parameters"}, from));

    // Once the administrator has a password, the panel is not in onboarding
    // mode any more.
    setAdminPassword();
    EXPECT_NE(cli({"onboarding", "check"}).find("Not in onboarding mode."), std::string::npos);
    auto c = browser({{"method", "POST"}, {"url", url("/app/onboarding/session")}, {"json", {{"lang", "en"}}}});
    EXPECT_EQ(c.value("status", 0), 401) << c.dump();
    ws->closeInput();
    EXPECT_TRUE(ws->waitFor("closed")) << ws->output() << log().substr(log().size() > 6000 ? log().size() - 6000 : 0);
    stop();
}

// The command line's zones and notices through the real local agent: a
// shell user gets its own contract's zones on this host, root those of
// every contract here; a managed server's agent, whatever user it names,
// gets only its own host's zones, and its root's notice reaches only who
// may see that server.
TEST_P(AgentServices, CommandLineDomainsAndNoticesActForTheAgentsOwnServer)
{
    start();
    setAdminPassword();
    server("web1");
    TestUser shell("qvdom");
    const uint64_t local = serverId("localhost");
    const uint64_t remote = serverId("web1");
    ASSERT_NE(local, 0u);
    contract(100, "c100", local);
    contract(101, "c101", local);
    contract(102, "c102", remote);
    sql("UPDATE HOSTINGCONTRACTS SET HC_SHELLACCESS=2");
    const std::string shellUser = shell.name;
    // The shell user's system account here and one of that name on web1;
    // an FTP login of that name on the other contract is no system account.
    for (const std::string& row : {"100, '" + shellUser + "', 0, " + std::to_string(local),
             "102, '" + shellUser + "', 0, " + std::to_string(remote), "101, '" + shellUser + "', 1, " + std::to_string(local)})
        sql("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE, AC_SERVERID) VALUES (" + row + ")");
    for (const char* row : {"1, 100, 'alpha.example', 'alpha.example'", "2, 100, 'beta.example', 'beta.example'",
             "3, 100, 'xn--mnchen-3ya.example', 'münchen.example'", "4, 101, 'other.example', 'other.example'",
             "5, 102, 'remote.example', 'remote.example'"})
        sql(std::string("INSERT INTO DOMAINS (D_ID, D_CONTRACTID, D_NAME, D_NAME_IDN) VALUES (") + row + ")");
    sql("INSERT INTO SUBDOMAINS (SD_DOMAINID, SD_HOST, SD_HOST_IDN) VALUES (2, '', ''), (2, 'www', 'www')");

    // The command line's answer.
    auto cli = [&](const std::vector<std::string>& words, const std::string& user = "",
                   const std::string& group = "") {
        std::vector<std::string> args;
        if (!user.empty())
            args = {"setpriv", "--reuid=" + user, "--regid=" + (group.empty() ? user : group), "--clear-groups"};
        args.insert(args.end(), {AGENT_PEER, "socket:" + (tmp / "run/quintovale.sock"), "cli", "--service", "cli",
                                    "--exit-on", "cli.execute.status", "--timeout", "20", "--send",
                                    "cli.execute=" + json{{"input", words}, {"timeout", 10}}.dump()});
        const std::string out = run(args).out;
        const size_t at = out.find("cli.execute.status ");
        if (at == std::string::npos)
            return json(out);
        std::string line = out.substr(at + 19, out.find('\n', at) - at - 19);
        line = line.substr(0, line.find(" task="));
        return json::parse(line, nullptr, false);
    };
    const json list{"domain", "account"};
    const json details{"domain", "punycode", "account", "enabled", "hosts"};
    auto table = [](const json& header, const json& items) {
        return json{{"success", true}, {"data", {{"success", true}, {"header", header}, {"items", items}}}};
    };
    const struct {
        const char* what;
        std::vector<std::string> words;
        bool asShellUser;
        json answer;
    } cases[] = {
        {"the shell user's own zones", {"domains", "list"}, true,
         table(list, json::array({json::array({"alpha.example", "c100"}), json::array({"beta.example", "c100"}),
                         json::array({"münchen.example", "c100"})}))},
        {"one of them in detail", {"domains", "get", "beta"}, true,
         table(details, {{"beta.example", "beta.example", "c100", "yes", "beta.example, www.beta.example"}})},
        {"found by its punycode", {"domains", "get", "xn--mn"}, true,
         table(details, {{"münchen.example", "xn--mnchen-3ya.example", "c100", "yes", ""}})},
        {"another contract's zone is not found", {"domains", "get", "other"}, true, table(details, json::array())},
        {"a wildcard is a character", {"domains", "get", "%"}, true, table(details, json::array())},
        {"root: every contract's on this host, none of web1's", {"domains", "list"}, false,
         table(list, json::array({json::array({"alpha.example", "c100"}), json::array({"beta.example", "c100"}),
                         json::array({"münchen.example", "c100"}), json::array({"other.example", "c101"})}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cli(c.words, c.asShellUser ? shellUser : ""), c.answer);
    }
    // A user without a system account here.
    EXPECT_EQ(cli({"domains", "list"}, "nobody", "nogroup"), (json{{"success", false}, {"detail", "Invalid Shell user"}}));

    // Web1's agent names this host's users: it gets web1's zones at most.
    auto web1 = agent("web1");
    web1->write("cli.domains.get " + json{{"username", shellUser}, {"data", json::object()}}.dump() + " task=71");
    web1->write("cli.domains.get " + json{{"username", "root"}, {"search", "example"}, {"data", json::object()}}.dump() +
                " task=72");
    web1->write("cli.domains.get " + json{{"username", "nobody"}, {"data", json::object()}}.dump() + " task=73");
    EXPECT_TRUE(web1->waitFor(
        R"(cli.domains.get.status {"header":["domain","account"],"items":[["remote.example","c102"]],"success":true} task=71)"))
        << web1->output();
    EXPECT_TRUE(web1->waitFor(R"(cli.domains.get.status {"header":["domain","punycode","account","enabled","hosts"],)"
                              R"("items":[["remote.example","remote.example","c102","yes",""]],"success":true} task=72)"))
        << web1->output();
    EXPECT_TRUE(web1->waitFor(R"(cli.domains.get.status {"detail":"Invalid Shell user","success":false} task=73)"))
        << web1->output();

    // Notices: the administrator may see web1, the reseller may not.
    sql("UPDATE CUSTOMERS SET CUST_IDRIGHT=4 WHERE CUST_ID=1");
    sql("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL, "
        "CUST_CRYPTOSALT) VALUES (2, 'R100', 1, 2, 3, 2, 'resalt01')");
    sql("INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN, U_PASSWORD, U_CONTACTID) SELECT 2, 2, 'reseller', "
        "U_PASSWORD, U_CONTACTID FROM USERS WHERE U_ID=1");
    sql("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (2, 1, 1, 0)");
    sql("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (2, 1, 1)");
    Login admin = login("admin", kPassword);
    Login reseller = login("reseller", kPassword);
    ASSERT_FALSE(reseller.cookie.empty());
    auto adminWs = websocket(admin);
    auto resellerWs = websocket(reseller);
    ASSERT_TRUE(adminWs->waitFor("open qvws1")) << adminWs->output() << log();
    ASSERT_TRUE(resellerWs->waitFor("open qvws1")) << resellerWs->output() << log();

    // This host's root reaches every web client, as text.
    EXPECT_EQ(cli({"notify", "<b>maintenance</b> at noon"}),
        (json{{"success", true}, {"data", "notified all clients!"}}));
    for (auto* ws : {adminWs.get(), resellerWs.get()})
        EXPECT_TRUE(ws->waitFor(R"({"cmd":"/app/notify","data":{"hostId":"localhost","msg":"<b>maintenance</b> at noon"}})"))
            << ws->output();
    // Bounded in characters, not bytes.
    EXPECT_EQ(cli({"notify", std::string(1001, 'x')}),
        (json{{"success", false}, {"detail", "The notice is longer than 1000 characters."}}));
    std::string accents;
    for (int i = 0; i < 1000; ++i)
        accents += "é";
    EXPECT_EQ(cli({"notify", accents}), (json{{"success", true}, {"data", "notified all clients!"}}));
    EXPECT_TRUE(adminWs->waitFor(accents)) << adminWs->output().size();

    // Web1's root reaches only who may see web1; another user of web1
    // reaches nobody.
    web1->write("cli.notify " + json{{"username", shellUser}, {"data", {{"msg", "from a tenant"}}}}.dump() + " task=81");
    EXPECT_TRUE(web1->waitFor(
        R"(cli.notify.status {"detail":"Request 'notify' not allowed for unprivileged users!","success":false} task=81)"))
        << web1->output();
    web1->write("cli.notify " + json{{"username", "root"}, {"data", {{"msg", "from web1"}}}}.dump() + " task=82");
    EXPECT_TRUE(web1->waitFor(R"(cli.notify.status {"data":"notified all clients!","success":true} task=82)"))
        << web1->output();
    EXPECT_TRUE(adminWs->waitFor(R"({"cmd":"/app/notify","data":{"hostId":"web1","msg":"from web1"}})"))
        << adminWs->output();
    EXPECT_EQ(cli({"notify", "last"}), (json{{"success", true}, {"data", "notified all clients!"}}));
    EXPECT_TRUE(resellerWs->waitFor(R"("msg":"last")")) << resellerWs->output();
    for (auto* ws : {adminWs.get(), resellerWs.get()}) {
        EXPECT_EQ(ws->output().find("from a tenant"), std::string::npos) << ws->output();
        EXPECT_EQ(ws->output().find("xxxxxxxxxx"), std::string::npos);
    }
    EXPECT_EQ(resellerWs->output().find("from web1"), std::string::npos) << resellerWs->output();
    stop();
}

TEST_P(AgentServices, WebsocketUpgradeNeedsASessionAndTheProtocol)
{
    start();
    setAdminPassword();
    Login admin = login("admin", kPassword);
    ASSERT_FALSE(admin.cookie.empty());
    struct Case {
        const char* what;
        Login session;
        const char* protocol;
        const char* expected;
    } cases[] = {
        {"no session id", {"", admin.cookie}, "qvws1", "refused 401"},
        {"no cookie", {admin.id, ""}, "qvws1", "refused 401"},
        {"a cookie of another session", {admin.id, "00000000"}, "qvws1", "refused 401"},
        {"another protocol", admin, "chat", "refused 400"},
        {"no protocol", admin, "-", "refused 400"},
        {"the session and qvws1", admin, "qvws1", "open qvws1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto ws = websocket(c.session, c.protocol);
        EXPECT_TRUE(ws->waitFor(c.expected)) << ws->output();
    }
    stop();
}

// Service changes go to the users who may see the server, and nothing goes
// to a closed socket.
TEST_P(AgentServices, ServiceChangesReachOnlyWhoMaySeeTheServer)
{
    start();
    setAdminPassword();
    server("web1");
    // A reseller whose user may watch servers in general but has no right
    // on web1.
    sql("UPDATE CUSTOMERS SET CUST_IDRIGHT=4 WHERE CUST_ID=1");
    sql("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL, "
        "CUST_CRYPTOSALT) VALUES (2, 'R100', 1, 2, 3, 2, 'resalt01')");
    // Same password and contact as the administrator's.
    sql("INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN, U_PASSWORD, U_CONTACTID) SELECT 2, 2, 'reseller', "
        "U_PASSWORD, U_CONTACTID FROM USERS WHERE U_ID=1");
    for (const char* pair : {"1, 1", "3, 1"}) {
        sql(std::string("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) "
                        "VALUES (2, ") + pair + ", 0)");
        sql(std::string("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (2, ") + pair +
            ")");
        sql(std::string("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, "
                        "UP_OBJECTID) VALUES (2, ") + pair + ", 1, 100)");
    }
    Login admin = login("admin", kPassword);
    Login reseller = login("reseller", kPassword);
    ASSERT_FALSE(reseller.cookie.empty());
    auto adminWs = websocket(admin);
    auto resellerWs = websocket(reseller);
    ASSERT_TRUE(adminWs->waitFor("open qvws1")) << adminWs->output() << log();
    ASSERT_TRUE(resellerWs->waitFor("open qvws1")) << resellerWs->output() << log();

    std::ofstream(tmp / "sysinfo.json") << R"({"hostname":"web1"})";
    auto web1 = agent("web1", {"--sysinfo", tmp / "sysinfo.json", "--unit", "nginx.service=active"});
    EXPECT_TRUE(adminWs->waitFor(R"({"cmd":"/server/status/change","data":{"event":"connected","hostId":"web1"}})"))
        << adminWs->output();
    EXPECT_TRUE(adminWs->waitFor(
        R"({"cmd":"/service/status/change","data":{"hostId":"web1","name":"nginx.service","status":"active"}})"))
        << adminWs->output();
    // The agent cannot speak for another server.
    web1->write(R"(systemd.unit.status.change {"name":"mysql.service","status":"failed","hostId":"localhost"})");
    EXPECT_TRUE(adminWs->waitFor(
        R"({"cmd":"/service/status/change","data":{"hostId":"web1","name":"mysql.service","status":"failed"}})"))
        << adminWs->output();

    // A closed socket gets nothing more; the other one still does.
    adminWs->closeInput();
    EXPECT_TRUE(adminWs->waitFor("closed"));
    Login admin2 = login("admin", kPassword);
    auto adminWs2 = websocket(admin2);
    ASSERT_TRUE(adminWs2->waitFor("open qvws1"));
    web1->write(R"(systemd.unit.status.change {"name":"exim.service","status":"inactive"})");
    EXPECT_TRUE(adminWs2->waitFor("exim.service")) << adminWs2->output();
    EXPECT_EQ(adminWs->output().find("exim.service"), std::string::npos);
    // The reseller saw none of it.
    EXPECT_EQ(resellerWs->output(), "open qvws1\n");
    stop();
}

// A WebSocket's pushes follow its session as the session's next request
// would find it, not as it was when the socket opened: the right to watch
// servers withdrawn, or the session logged out, ends them at once, while a
// browser that keeps both still gets every change.
TEST_P(AgentServices, ServiceChangesStopWithTheRightOrTheSession)
{
    start();
    setAdminPassword();
    server("web1");
    serverWatcher(2, "operator", "web1");
    serverWatcher(3, "viewer", "web1");
    Login admin = login("admin", kPassword);
    Login op = login("operator", kPassword);
    Login viewer = login("viewer", kPassword);
    ASSERT_FALSE(op.cookie.empty() || viewer.cookie.empty());
    auto adminWs = websocket(admin);
    auto opWs = websocket(op);
    auto viewerWs = websocket(viewer);
    for (auto* ws : {adminWs.get(), opWs.get(), viewerWs.get()})
        ASSERT_TRUE(ws->waitFor("open qvws1")) << ws->output() << log();

    auto web1 = agent("web1");
    for (auto* ws : {adminWs.get(), opWs.get(), viewerWs.get()})
        EXPECT_TRUE(ws->waitFor(R"({"cmd":"/server/status/change","data":{"event":"connected","hostId":"web1"}})"))
            << ws->output();

    sql("DELETE FROM USERPERMISSIONS WHERE UP_USERID=2 AND UP_MODULEID=3 AND UP_PERMISSIONID=1");
    auto out = browser({{"method", "POST"}, {"url", url("/app/logout")}, {"json", {{"id", viewer.id}}},
        {"cookie", viewer.cookie}});
    ASSERT_EQ(out.value("status", 0), 200) << out.dump();
    EXPECT_EQ(sessionStatus(viewer), 401);
    EXPECT_EQ(sessionStatus(op), 200);

    web1->write(R"(systemd.unit.status.change {"name":"after.service","status":"active"})");
    web1->write(R"(systemd.unit.status.change {"name":"later.service","status":"failed"})");
    EXPECT_TRUE(adminWs->waitFor(
        R"({"cmd":"/service/status/change","data":{"hostId":"web1","name":"later.service","status":"failed"}})"))
        << adminWs->output();
    EXPECT_NE(adminWs->output().find("after.service"), std::string::npos) << adminWs->output();
    // One delivery hands a change to every WebSocket in turn: the others'
    // turns are over well before this.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (auto* ws : {opWs.get(), viewerWs.get()})
        EXPECT_EQ(ws->output().find(".service"), std::string::npos) << ws->output();
    // The logged-out session's socket went with it; the other stays open,
    // without the pushes of the right it lost.
    EXPECT_TRUE(viewerWs->waitFor("server closed 1008")) << viewerWs->output();
    EXPECT_EQ(opWs->output().find("closed"), std::string::npos) << opWs->output();
    stop();
}

// A session that runs out while its browser only listens gets no more
// pushes, as its requests are refused; one whose browser's requests keep it
// alive goes on getting them past the time it had when its socket opened.
TEST_P(AgentServices, ServiceChangesStopWhenTheSessionRunsOut)
{
    using std::chrono::seconds;
    start();
    // Long enough that a loaded machine's late delivery still finds the
    // admin's session alive: it is moved on half way and read at least
    // eight seconds before it would run out.
    sql("INSERT INTO QVDEFAULTS (LD_KEY, LD_VALUE) VALUES ('session.timeout', '20')");
    stop();
    start();
    setAdminPassword();
    server("web1");
    serverWatcher(2, "operator", "web1");
    Login admin = login("admin", kPassword);
    Login op = login("operator", kPassword);
    auto adminWs = websocket(admin);
    auto opWs = websocket(op);
    ASSERT_TRUE(adminWs->waitFor("open qvws1")) << adminWs->output() << log();
    ASSERT_TRUE(opWs->waitFor("open qvws1")) << opWs->output();
    const auto opened = std::chrono::steady_clock::now();
    auto web1 = agent("web1");
    for (auto* ws : {adminWs.get(), opWs.get()})
        EXPECT_TRUE(ws->waitFor(R"({"cmd":"/server/status/change","data":{"event":"connected","hostId":"web1"}})"))
            << ws->output();

    std::this_thread::sleep_until(opened + seconds(10));
    EXPECT_EQ(sessionStatus(admin), 200);
    // The operator's session was last used when its socket opened.
    std::this_thread::sleep_until(opened + seconds(22));
    web1->write(R"(systemd.unit.status.change {"name":"late.service","status":"active"})");
    EXPECT_TRUE(adminWs->waitFor("late.service")) << adminWs->output() << log();
    std::this_thread::sleep_for(seconds(1));
    EXPECT_EQ(opWs->output().find("late.service"), std::string::npos) << opWs->output();
    EXPECT_EQ(sessionStatus(op), 401);
    stop();
}

// Locking a user or removing it through the REST interface ends its open
// sessions as a logout would: its next request is refused and its WebSocket
// gets no further push, at once rather than when the session would have run
// out. Another user's session goes on; unlocking lets the user log in again
// but does not bring the ended session back.
TEST_P(AgentServices, LockedOrRemovedUsersSessionsEnd)
{
    start();
    setAdminPassword();
    server("web1");
    serverWatcher(2, "operator", "web1");
    serverWatcher(3, "viewer", "web1");
    serverWatcher(4, "bystander", "web1");
    Login admin = login("admin", kPassword);
    Login op = login("operator", kPassword);
    Login viewer = login("viewer", kPassword);
    Login bystander = login("bystander", kPassword);
    auto opWs = websocket(op);
    auto viewerWs = websocket(viewer);
    auto bystanderWs = websocket(bystander);
    for (auto* ws : {opWs.get(), viewerWs.get(), bystanderWs.get()})
        ASSERT_TRUE(ws->waitFor("open qvws1")) << ws->output() << log();
    auto web1 = agent("web1");
    for (auto* ws : {opWs.get(), viewerWs.get(), bystanderWs.get()})
        EXPECT_TRUE(ws->waitFor(R"({"cmd":"/server/status/change","data":{"event":"connected","hostId":"web1"}})"))
            << ws->output();

    auto rest = [&](const std::string& method, const std::string& login, const json& body) {
        json request = {{"method", method}, {"url", url("/api/v1/users/" + login)},
            {"params", {{"id", admin.id}}}, {"cookie", admin.cookie}};
        if (!body.is_null())
            request["json"] = body;
        return browser(request).value("status", 0);
    };
    ASSERT_EQ(rest("PATCH", "operator", {{"status", "locked"}}), 204) << log();
    ASSERT_EQ(rest("DELETE", "viewer", nullptr), 200) << log();
    EXPECT_EQ(std::stoi(query("SELECT COUNT(*) FROM SESSIONS WHERE S_FREE=0 AND S_USERID IN (2, 3)")), 0);
    EXPECT_EQ(sessionStatus(op), 401);
    EXPECT_EQ(sessionStatus(viewer), 401);
    EXPECT_EQ(sessionStatus(bystander), 200);

    web1->write(R"(systemd.unit.status.change {"name":"after.service","status":"active"})");
    EXPECT_TRUE(bystanderWs->waitFor(
        R"({"cmd":"/service/status/change","data":{"hostId":"web1","name":"after.service","status":"active"}})"))
        << bystanderWs->output();
    // One delivery hands a change to every WebSocket in turn.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (auto* ws : {opWs.get(), viewerWs.get()})
        EXPECT_EQ(ws->output().find("after.service"), std::string::npos) << ws->output();

    ASSERT_EQ(rest("PATCH", "operator", {{"status", "active"}}), 204) << log();
    EXPECT_EQ(sessionStatus(op), 401);
    Login again = login("operator", kPassword);
    EXPECT_EQ(sessionStatus(again), 200);
    EXPECT_EQ(sessionStatus(bystander), 200);
    stop();
}

// A user locked or logged out while her browser holds a WebSocket: the
// panel closes the socket at once, and with it the live process list of
// her web space and her terminal; nothing more starts for her. A lock the
// panel process did not write itself (another process's, in the database
// alone) is found by her next command, which starts no terminal.
TEST_P(AgentServices, ALockedOrLoggedOutUsersOpenSocketStartsNothingMore)
{
    // Rights are read afresh by every check: a right taken back in the
    // database is seen by the next command, not after the cache's age.
    extraConfig += "rights_cache_seconds = 0\n";
    start();
    setAdminPassword();
    server("web1");
    serverWatcher(2, "operator", "web1");
    contract(100, "web100", serverId("web1"));
    sql("UPDATE HOSTINGCONTRACTS SET HC_SHELLACCESS=3 WHERE HC_ID=100");
    sql("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE) VALUES (100, 'u100', 0)");
    // The contract, running commands in it and its terminal, for the
    // customer on the contract and for the user.
    for (const char* pair : {"2, 0", "2, 5", "2, 17"}) {
        sql(std::string("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, "
                        "CP_OBJECTTYPE, CP_OBJECTID, CP_NEG) VALUES (1, ") + pair + ", 1, 100, 0)");
        sql(std::string("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (2, ") + pair +
            ")");
        sql(std::string("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, "
                        "UP_OBJECTID) VALUES (2, ") + pair + ", 1, 100)");
    }
    auto web1 = agent("web1");
    Login admin = login("admin", kPassword);
    auto lockOperator = [&](bool locked) {
        return browser({{"method", "PATCH"}, {"url", url("/api/v1/users/operator")}, {"params", {{"id", admin.id}}},
                           {"cookie", admin.cookie}, {"json", {{"status", locked ? "locked" : "active"}}}})
            .value("status", 0);
    };
    const std::string procs = R"({"cmd":"/live/proclist/enable","data":{"account":"web100"}})";
    const std::string terminal =
        R"({"cmd":"/term/webspace-web100/new","data":{"context":"webspace","name":"web100"}})";
    // The operator's socket, on which both reach the agent.
    auto working = [&](Login& op) {
        op = login("operator", kPassword);
        auto ws = websocket(op);
        EXPECT_TRUE(ws->waitFor("open qvws1")) << ws->output() << log();
        const size_t from = web1->output().size();
        ws->write(procs);
        EXPECT_TRUE(web1->waitFor("proclist.live.enable {\"account\":\"web100\"", from)) << web1->output() << log();
        ws->write(terminal);
        EXPECT_TRUE(web1->waitFor("webterm.start ", from)) << web1->output() << ws->output() << log();
        return ws;
    };

    const struct {
        const char* what;
        std::function<void(const Login&)> end;
    } cases[] = {
        {"locked through the panel", [&](const Login&) { ASSERT_EQ(lockOperator(true), 204) << log(); }},
        {"logged out",
         [&](const Login& op) {
             auto out = browser({{"method", "POST"}, {"url", url("/app/logout")}, {"json", {{"id", op.id}}},
                 {"cookie", op.cookie}});
             ASSERT_EQ(out.value("status", 0), 200) << out.dump();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Login op;
        auto ws = working(op);
        const size_t from = web1->output().size();
        c.end(op);
        EXPECT_TRUE(ws->waitFor("server closed 1008")) << ws->output();
        // The stream of her web space ends with the socket.
        EXPECT_TRUE(web1->waitFor("proclist.live.disable", from)) << web1->output();
        ws->write(terminal);
        ws->write(procs);
        EXPECT_EQ(sessionStatus(op), 401);
        ASSERT_EQ(lockOperator(false), 204) << log();
        // Nothing was asked of the agent for her since.
        EXPECT_EQ(web1->output().find("webterm.start ", from), std::string::npos) << web1->output();
        EXPECT_EQ(web1->output().find("proclist.live.enable", from), std::string::npos) << web1->output();
    }

    Login op;
    auto ws = working(op);
    sql("UPDATE USERS SET U_LOCKED=1 WHERE U_ID=2");
    const size_t from = web1->output().size();
    ws->write(terminal);
    EXPECT_TRUE(ws->waitFor("server closed 1008")) << ws->output();
    EXPECT_EQ(web1->output().find("webterm.start ", from), std::string::npos) << web1->output();
    EXPECT_EQ(sessionStatus(op), 401);

    // A right taken back (running commands in the web space) ends the
    // socket at its next command too, and starts no terminal.
    sql("UPDATE USERS SET U_LOCKED=0 WHERE U_ID=2");
    ws = working(op);
    sql("DELETE FROM USERPERMISSIONS WHERE UP_USERID=2 AND UP_MODULEID=2 AND UP_PERMISSIONID=5");
    const size_t beforeRight = web1->output().size();
    ws->write(terminal);
    EXPECT_TRUE(ws->waitFor("server closed 1008")) << ws->output();
    EXPECT_EQ(web1->output().find("webterm.start ", beforeRight), std::string::npos) << web1->output();
    stop();
}

TEST_P(AgentServices, LiveStatsFlowUntilDisabledOrClosed)
{
    start();
    setAdminPassword();
    server("web1");
    server("web2");
    auto web1 = agent("web1");
    Login admin = login("admin", kPassword);
    auto ws = websocket(admin);
    ASSERT_TRUE(ws->waitFor("open qvws1")) << ws->output() << log();

    // Refusals come back on the socket.
    ws->write(R"({"cmd":"/live/stats/enable"})");
    EXPECT_TRUE(ws->waitFor(
        R"({"cmd":"/live/stats/enable","data":{"detail":"Input 'server' required","success":false}})"))
        << ws->output();
    ws->write(R"({"cmd":"/live/stats/enable","data":{"server":["web1"]}})");
    EXPECT_TRUE(servicetest::waitFor([&] { return occurrences(ws->output(), "Input 'server' required") == 2; }))
        << ws->output();
    ws->write(R"({"cmd":"/live/stats/enable","data":{"server":"web2"}})");
    EXPECT_TRUE(ws->waitFor(R"({"cmd":"/live/stats/enable","data":{"detail":"Server not connected","success":false}})"))
        << ws->output();
    ws->write(R"({"cmd":"/live/proclist/enable","data":{}})");
    EXPECT_TRUE(ws->waitFor("Input 'account' required")) << ws->output();

    ws->write(R"({"cmd":"/live/stats/enable","data":{"server":"web1"}})");
    ASSERT_TRUE(web1->waitFor(R"(STATS.live.enable {"server":"web1"} task=)")) << web1->output();
    std::string out = web1->output();
    size_t at = out.find("STATS.live.enable");
    const std::string task = out.substr(out.find("task=", at) + 5, out.find('\n', at) - out.find("task=", at) - 5);
    // A second enable sends nothing.
    ws->write(R"({"cmd":"/live/stats/enable","data":{"server":"web1"}})");

    const std::string counters = R"("cpu_user":50,"cpu_system":20,"cpu_nice":0,"cpu_idle":30,"cpu_wait":0,)"
                                 R"("cpu_irq":0,"cpu_sirq":0,"cpu_steal":0,"cpu_guest":0)";
    web1->write(R"(STATS.live {"server":"web1","stats":{)" + counters + R"(,"load":[0.5]}})");
    EXPECT_TRUE(ws->waitFor(R"({"cmd":"/live/stats","data":{"server":"web1","stats":{"cpu_guest":0.0,"cpu_idle":30.0,)"
                            R"("cpu_irq":0.0,"cpu_nice":0.0,"cpu_sirq":0.0,"cpu_steal":0.0,"cpu_system":20.0,)"
                            R"("cpu_user":50.0,"cpu_wait":0.0,"load":[0.5]}}})"))
        << ws->output();
    // An idle interval (every counter 0) gives shares of 0.
    web1->write(R"(STATS.live {"server":"web1","stats":{"cpu_user":0,"cpu_system":0,"cpu_nice":0,"cpu_idle":0,)"
                R"("cpu_wait":0,"cpu_irq":0,"cpu_sirq":0,"cpu_steal":0,"cpu_guest":0}})");
    EXPECT_TRUE(ws->waitFor(R"("cpu_idle":0.0,"cpu_irq":0.0,"cpu_nice":0.0,"cpu_sirq":0.0,"cpu_steal":0.0,)"
                            R"("cpu_system":0.0,"cpu_user":0.0,"cpu_wait":0.0}}})"))
        << ws->output();
    // A broken push is logged and delivered nowhere.
    size_t from = logSize();
    web1->write(R"(STATS.live {"server":"web1","stats":{"cpu_user":"x"}})");
    EXPECT_TRUE(logLine({"(command: STATS.live"}, from));
    EXPECT_EQ(occurrences(web1->output(), "STATS.live.enable"), 1u) << "a second enable was sent:\n" << web1->output();

    ws->write(R"({"cmd":"/live/stats/disable"})");
    EXPECT_TRUE(web1->waitFor("STATS.live.disable null task=" + task)) << web1->output();
    size_t frames = ws->output().size();
    web1->write(R"(STATS.live {"server":"web1","stats":{)" + counters + "}}");
    web1->write(R"(systemd.unit.status.change {"name":"marker.service","status":"active"})");
    EXPECT_TRUE(ws->waitFor("marker.service", frames)) << ws->output();
    EXPECT_EQ(ws->output().find("/live/stats\"", frames), std::string::npos) << ws->output();

    // Enabled again, the subscription ends with the socket.
    // Measured before the request: the agent may have the enable before
    // this thread looks again.
    size_t seen = web1->output().size();
    ws->write(R"({"cmd":"/live/stats/enable","data":{"server":"web1"}})");
    ASSERT_TRUE(web1->waitFor("STATS.live.enable", seen));
    ws->closeInput();
    EXPECT_TRUE(ws->waitFor("closed"));
    EXPECT_TRUE(web1->waitFor("STATS.live.disable", seen)) << web1->output();
    stop();
}

// Pushes go by who sent them: a browser gets the statistics of the server it
// watches and the processes of the contract it watches, nothing else.
TEST_P(AgentServices, LiveViewsDeliverOnlyTheirServerAndContract)
{
    start();
    setAdminPassword();
    server("web1");
    server("web2");
    const uint64_t web1Id = serverId("web1");
    contract(100, "web100", web1Id);
    contract(101, "web101", web1Id);
    sql("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE) VALUES (100, 'u100', 0)");
    sql("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
        "CP_NEG) VALUES (1, 2, 0, 1, 100, 0)");
    auto web1 = agent("web1");
    auto web2 = agent("web2");
    Login admin = login("admin", kPassword);
    // Two tabs of one session.
    auto procs = websocket(admin);
    auto stats = websocket(admin);
    ASSERT_TRUE(procs->waitFor("open qvws1")) << procs->output() << log();
    ASSERT_TRUE(stats->waitFor("open qvws1")) << stats->output();

    procs->write(R"({"cmd":"/live/proclist/enable","data":{"account":"web101"}})");
    EXPECT_TRUE(procs->waitFor(R"({"cmd":"/live/proclist/enable","data":{"detail":"Object not found or not )"
                               R"(authorised for it","success":false}})"))
        << procs->output();
    procs->write(R"({"cmd":"/live/proclist/enable","data":{"account":"web100"}})");
    EXPECT_TRUE(web1->waitFor(R"(proclist.live.enable {"account":"web100","username":"u100"} task=)"))
        << web1->output() << log();
    stats->write(R"({"cmd":"/live/stats/enable","data":{"server":"web2"}})");
    EXPECT_TRUE(web2->waitFor(R"(STATS.live.enable {"server":"web2"} task=)")) << web2->output();

    auto counters = [](int user) {
        return R"({"cpu_user":)" + std::to_string(user) +
               R"(,"cpu_system":0,"cpu_nice":0,"cpu_idle":0,"cpu_wait":0,"cpu_irq":0,"cpu_sirq":0,)"
               R"("cpu_steal":0,"cpu_guest":0})";
    };
    // web1 claims to speak for web2, and for a contract the browser does
    // not watch.
    web1->write(R"(STATS.live {"server":"web2","stats":)" + counters(7) + "}");
    web1->write(R"(proclist.live {"account":"web101","username":"u101","proclist":[{"pid":101}]})");
    web1->write(R"(proclist.live {"account":"web100","username":"u100","proclist":[{"pid":100}]})");
    web2->write(R"(STATS.live {"server":"web2","stats":)" + counters(9) + "}");
    EXPECT_TRUE(procs->waitFor(R"({"cmd":"/live/procs","data":{"account":"web100","proclist":[{"pid":100}],)"
                               R"("username":"u100"}})"))
        << procs->output();
    EXPECT_TRUE(stats->waitFor(R"({"cmd":"/live/stats","data":{"server":"web2","stats":{"cpu_guest":0.0,)"))
        << stats->output();
    EXPECT_EQ(occurrences(stats->output(), "/live/stats\""), 1u) << stats->output();
    EXPECT_EQ(procs->output().find("pid\":101"), std::string::npos) << procs->output();
    EXPECT_EQ(procs->output().find("/live/stats\""), std::string::npos) << procs->output();
    EXPECT_EQ(stats->output().find("/live/procs"), std::string::npos) << stats->output();

    // Disabling the process list stops the agent's stream of that task.
    std::string out = web1->output();
    size_t at = out.find("proclist.live.enable");
    const std::string task = out.substr(out.find("task=", at) + 5, out.find('\n', at) - out.find("task=", at) - 5);
    procs->write(R"({"cmd":"/live/proclist/disable"})");
    EXPECT_TRUE(web1->waitFor("proclist.live.disable null task=" + task)) << web1->output();
    stop();
}

// The first-run set-up of a fresh panel: an onboarding session, its code
// confirmed on the command line as root, then the dialog's form stored for
// the administrator, who logs in with it afterwards.
class Onboarding : public AgentServices {
protected:
    std::string cli(const std::vector<std::string>& words)
    {
        return run({AGENT_PEER, "socket:" + (tmp / "run/quintovale.sock"), "cli", "--service", "cli", "--exit-on",
                    "cli.execute.status", "--timeout", "20", "--send",
                    "cli.execute=" + json{{"input", words}, {"timeout", 10}}.dump()})
            .out;
    }

    // An onboarding session whose code was confirmed.
    Login confirmedSession()
    {
        auto a = browser({{"method", "POST"}, {"url", url("/app/onboarding/session")}, {"json", {{"lang", "en"}}}});
        EXPECT_EQ(a.value("status", 0), 200) << a.dump();
        const std::string code = a["body"]["data"].value("code", "");
        Login session{a["body"]["data"].value("id", ""), cookieOf(a)};
        EXPECT_NE(cli({"onboarding", "confirm", code}).find(R"("success":true)"), std::string::npos);
        return session;
    }

    json save(const Login& session, const json& form)
    {
        // The session travels as a parameter: the form takes no key of its
        // own beside the dialog's.
        return browser({{"method", "POST"}, {"url", url("/app/onboarding/save")}, {"params", {{"id", session.id}}},
                        {"json", form}, {"cookie", session.cookie}});
    }

    static json form()
    {
        return {{"login", "chief"}, {"password", "a new long password"}, {"otp", json::object()},
                {"firstName", "Ada"}, {"lastName", "Lovelace"}, {"email", "ada@example.org"},
                {"allowCrashReports", true}, {"allowServerInfo", false}};
    }
};

TEST_P(Onboarding, AFreshPanelIsSetUpThroughTheDialog)
{
    start();
    auto unconfirmed = browser({{"method", "POST"}, {"url", url("/app/onboarding/session")}, {"json", {{"lang", "en"}}}});
    ASSERT_EQ(unconfirmed.value("status", 0), 200) << unconfirmed.dump();
    // Before its code is confirmed on the host the session may not set the
    // administrator.
    json early = save({unconfirmed["body"]["data"].value("id", ""), cookieOf(unconfirmed)}, form());
    EXPECT_EQ(early.value("status", 0), 401) << early.dump();

    Login session = confirmedSession();
    // Refused input stores nothing.
    json bad = form();
    bad["login"] = "-chief";
    bad.erase("allowServerInfo");
    json refused = save(session, bad);
    EXPECT_EQ(refused.value("status", 0), 400) << refused.dump();
    EXPECT_NE(refused.dump().find("Missing input"), std::string::npos) << refused.dump();
    EXPECT_EQ(query("SELECT U_LOGIN FROM USERS WHERE U_ID=1"), "admin\n");
    // The form takes a short password; the user object does not, and then
    // nothing of the dialog is stored.
    json shortPassword = form();
    shortPassword["password"] = "abcd";
    json tooShort = save(session, shortPassword);
    EXPECT_EQ(tooShort.value("status", 0), 400) << tooShort.dump();
    EXPECT_NE(tooShort.dump().find("Password too short"), std::string::npos) << tooShort.dump();
    EXPECT_EQ(query("SELECT U_LOGIN FROM USERS WHERE U_ID=1"), "admin\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM QUINTOVALE WHERE QV_KEY='report_crash_info'"), "0\n");

    json done = save(session, form());
    ASSERT_EQ(done.value("status", 0), 200) << done.dump() << log().substr(log().size() > 4000 ? log().size() - 4000 : 0);
    EXPECT_EQ(done["body"], (json{{"success", true}}));
    EXPECT_EQ(query("SELECT U_LOGIN FROM USERS WHERE U_ID=1"), "chief\n");
    EXPECT_EQ(query("SELECT CON_FIRSTNAME, CON_LASTNAME, CON_EMAIL FROM CONTACTS, USERS WHERE U_ID=1 AND "
                    "CON_ID=U_CONTACTID"),
              "Ada|Lovelace|ada@example.org\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM QUINTOVALE WHERE QV_KEY='report_crash_info' AND QV_VALUE IS NOT NULL"),
              "1\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM QUINTOVALE WHERE QV_KEY='report_server_info'"), "0\n");
    // The dialog's session is the administrator's now, and the dialog is over.
    EXPECT_EQ(sessionStatus(session), 200);
    EXPECT_EQ(save(session, form()).value("status", 0), 401);
    auto again = browser({{"method", "POST"}, {"url", url("/app/onboarding/session")}, {"json", {{"lang", "en"}}}});
    EXPECT_EQ(again.value("status", 0), 401) << again.dump();
    EXPECT_FALSE(login("chief", "a new long password").cookie.empty());
    stop();
}

TEST_P(Onboarding, APasswordSetMeanwhileIsNeverOverwritten)
{
    start();
    Login session = confirmedSession();
    // While the dialog is open, the administrator's password is set by
    // another path (the command line of another process); the panel's own
    // flag still says the set-up is pending.
    setAdminPassword();
    json stale = save(session, form());
    EXPECT_EQ(stale.value("status", 0), 400) << stale.dump();
    EXPECT_NE(stale.dump().find("Not in onboarding mode."), std::string::npos) << stale.dump();
    EXPECT_EQ(query("SELECT U_LOGIN FROM USERS WHERE U_ID=1"), "admin\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM QUINTOVALE WHERE QV_KEY='report_crash_info'"), "0\n");
    EXPECT_FALSE(login("admin", kPassword).cookie.empty());
    // The refusal ended onboarding mode for the process as well.
    EXPECT_EQ(save(session, form()).value("status", 0), 401);
    stop();
}

INSTANTIATE_TEST_SUITE_P(Drivers, Onboarding, ::testing::Values(std::string("SQLite"), std::string("MariaDB")),
    [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(Drivers, AgentServices, ::testing::Values(std::string("SQLite"), std::string("MariaDB")),
    [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace

} // namespace agentservices_test
