// A mailbox between the running panel and the real agent of its mail
// server: the program with its own state directory, logged in over the
// control-protocol listener with TLS, running the Lua main script of the
// source tree (its journal tells what the agent was asked, its root holds
// the mailboxes' Maildir++ files), with qvpolicyd of this tree logged in
// to the agent's local service socket. The panel sends the pending mailbox
// and its hourly limit when the policy daemon connects, takes both
// answers, asks for the mailbox sizes on its quota timer, and takes no
// answer for the mailbox from another server's agent.

#include "AgentServiceFixture.h"
#include "RealService.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace mailboxagent_test {

namespace {

using namespace servicetest;
using nlohmann::json;

// The system user qvpolicyd runs as.
void mailboxAgentPolicyUser()
{
    testsupport::waitUntil([] {
        if (getpwnam("quintovale"))
            return true;
        run({"useradd", "-r", "-M", "-U", "-s", "/usr/sbin/nologin", "quintovale"});
        return getpwnam("quintovale") != nullptr;
    });
}

class MailboxAgent : public AgentService {
protected:
    void TearDown() override
    {
        int pid = agentPid();
        if (alive(pid))
            ::kill(pid, SIGTERM);
        waitFor([pid] { return !alive(pid); }, 15);
        AgentService::TearDown();
    }

    // web1 (server 7) runs the managed SMTP service of contract site9,
    // which has one new mailbox; the panel asks for mailbox sizes every
    // second.
    void prepare()
    {
        DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
        std::unique_ptr<DB::Connection> c(driver.connect("", (tmp / "db/panel.db").c_str(), "", "", ""));
        Crypt::init(*c);
        const std::string sealed = Crypt::encrypt("pw one");
        for (const std::string& sql : {
                 std::string("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (7, 'web1', 1)"),
                 std::string("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (8, 'web2', 1)"),
                 std::string("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_MANAGED, MS_FOUND, MS_TYPE, "
                             "MS_OUTBOUND_LIMIT) VALUES (70, 7, 1, 1, 0, 1)"),
                 std::string("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_MAILSERVERID) VALUES "
                             "(9, 1, 'site9', 7)"),
                 "INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_FOLDER, "
                 "MB_STATUS, MB_TYPE, MB_PASSWORD, MB_QUOTASIZE, MB_LIMIT_HOUR) VALUES (1, 70, 9, 'info', 'example.org', "
                 "'1', 0, 1, '" + sealed + "', 2048, 3)",
                 std::string("INSERT INTO QVDEFAULTS (LD_KEY, LD_VALUE) VALUES ('stats.quotaInterval', '1')"),
             })
            c->exec(sql.c_str());
    }

    void startAgent()
    {
        const std::string dir = tmp / "agent";
        if (!dirPrepared) {
            mkdir(dir.c_str(), 0755);
            prepareStateDir(dir);
            mkdir((dir + "/lua").c_str(), 0755);
            std::ifstream src(QV_LUA_SCRIPT, std::ios::binary);
            std::ofstream script(dir + "/lua/quintovale.lua", std::ios::binary);
            // The journal records the calls instead of carrying them out,
            // and so finds no service of this host: the agent's host is
            // given a Postfix and a Dovecot, since the panel sends
            // mailboxes only to a server whose agent reports its services.
            script << src.rdbuf()
                   << "\nQV.smtp.detect = function() return { { type = \"postfix\", config = \"/etc/postfix\" } } end\n"
                   << "QV.popimap.detect = function() return { { type = \"dovecot\", config = \"/etc/dovecot\" } } "
                      "end\n";
            script.close();
            std::ofstream(dir + "/web1.pem") << readFile(pki + "/web1.crt") << readFile(pki + "/web1.key");
            std::ofstream(dir + "/quintovale.conf")
                << serviceConfig(dir, freePort(), freePort()) << "server = " << tcp() << "\nhost_id = web1\n"
                << "qvcp_ssl_certificate = web1.pem\nqvcp_ssl_ca = " << pki << "/ca.crt\n";
            dirPrepared = true;
        }
        size_t from = logSize();
        auto r = run({"env", "QV_LUA_PATH=" + dir + "/lua", "QV_LUA_JOURNAL=" + journal(), "QV_LUA_ROOT=" + root(),
            QUINTOVALE_BIN, "-c", dir + "/quintovale.conf"});
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(logLine({"QVClient connected: web1"}, from)) << log() << readFile(dir + "/quintovale.log");
    }

    void stopAgent()
    {
        int pid = agentPid();
        size_t from = logSize();
        EXPECT_EQ(run({QUINTOVALE_BIN, "-c", tmp / "agent/quintovale.conf", "-k", "stop"}).status, 0);
        EXPECT_TRUE(waitFor([pid] { return !alive(pid); }));
        ASSERT_TRUE(logLine({"QVCP client 'web1'", "disconnected"}, from)) << log();
    }

    int agentPid() const { return atoi(readFile(tmp / "agent/run/quintovale.pid").c_str()); }
    std::string journal() const { return tmp / "agent/quintovale.journal"; }
    std::string root() const { return tmp / "agent/root"; }

    // The agent's calls of that script function (their request objects).
    std::vector<json> calls(const std::string& fn) const
    {
        std::vector<json> out;
        std::istringstream lines(readFile(journal()));
        std::string line;
        while (std::getline(lines, line)) {
            json j = json::parse(line, nullptr, false);
            if (j.is_object() && j.value("fn", "") == fn && j["args"].is_array() && j["args"].size() == 2)
                out.push_back(j["args"][1]);
        }
        return out;
    }

    std::string row() { return query("SELECT MB_STATUS, COALESCE(MB_STATSIZE, ''), COALESCE(MB_STATCOUNT, '') FROM "
                                     "MAILBOXES WHERE MB_ID=1"); }

    bool dirPrepared = false;
};

TEST_F(MailboxAgent, AMailboxAndItsLimitAreConfiguredAndReportedThroughItsOwnAgent)
{
    start();
    prepare();
    // The quota interval is a setting read at start.
    stop();
    start();
    const std::string mailDir = root() + "/var/mail/site9/1";
    ASSERT_EQ(run({"mkdir", "-p", mailDir}).status, 0);
    std::ofstream(mailDir + "/maildirsize") << "2097152S\n3000 2\n500 1\n";

    // The agent's login sends the pending mailbox; both sides of the
    // scripts take it. Its limit cannot reach the policy daemon yet.
    startAgent();
    ASSERT_TRUE(waitFor([&] { return !calls("QV.popimap.addMailbox").empty(); })) << log();

    // The policy daemon logs in to the agent: the mailbox goes out again
    // with its limit, which the daemon keeps, and the answers bring the
    // row in sync.
    mailboxAgentPolicyUser();
    RealService svc;
    std::filesystem::create_directories(svc.path("/var/spool/postfix/private"));
    svc.startPolicyd(QV_POLICYD, QV_DB_DRIVER_BUILD_DIR, tmp / "agent/run/quintovale.sock");
    ASSERT_TRUE(logLine({"QVPolicyd connected"})) << log();
    const json smtp = calls("QV.smtp.addMailbox").at(0);
    EXPECT_EQ(smtp["server"], "postfix");
    EXPECT_EQ(smtp["password"], "pw one");
    EXPECT_EQ(smtp["quota"], 2);
    // The hourly limit goes to the policy daemon alone (below).
    EXPECT_FALSE(smtp.contains("limit_hour"));
    EXPECT_EQ(smtp["contract"], "site9");
    EXPECT_EQ(calls("QV.popimap.addMailbox").at(0)["server"], "dovecot");
    // The daemon keeps the mailbox's limit.
    auto limits = [&] {
        return run({"/usr/bin/python3", "-c",
                       "import sqlite3,sys; c=sqlite3.connect(sys.argv[1], timeout=20)\n"
                       "for r in c.execute(\"SELECT U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT FROM USERS WHERE "
                       "U_USER='info@example.org'\"): print('%s|%s' % r)",
                       svc.path("/var/lib/qvpolicyd/policy.db")})
            .out;
    };
    EXPECT_TRUE(waitFor([&] { return limits() == "60|3\n"; }))
        << limits() << readFile(svc.path("/var/lib/qvpolicyd/qvpolicyd.log"));
    EXPECT_TRUE(waitFor([&] { return query("SELECT MB_STATUS FROM MAILBOXES WHERE MB_ID=1") == "1\n"; }))
        << log() << readFile(svc.path("/var/lib/qvpolicyd/qvpolicyd.log"));
    // The quota report reaches the row.
    EXPECT_TRUE(waitFor([&] { return row() == "1|3500|3\n"; })) << row() << log();

    // The row is marked for removal; another server's agent, logged in
    // with its own certificate, answers the deletion and the policy
    // entry's removal: refused, the row stays marked.
    sql("UPDATE MAILBOXES SET MB_STATUS=20 WHERE MB_ID=1");
    auto web2 = agent("web2");
    size_t from = logSize();
    web2->write(R"(QV.mail.delete.status {"name":"info","domain":"example.org","status":true})");
    web2->write(R"(policy.remove.status {"mail":"info@example.org","success":true})");
    ASSERT_TRUE(logLine({"Failed to load mailbox (info@example.org)", "ignoring delete status"}, from)) << log();
    ASSERT_TRUE(logLine({"Unable to find email 'info@example.org'", "ignoring policy.remove status"}, from)) << log();
    EXPECT_EQ(query("SELECT MB_STATUS FROM MAILBOXES"), "20\n");
    stopAgent();
    stop();
}

} // namespace

} // namespace mailboxagent_test
