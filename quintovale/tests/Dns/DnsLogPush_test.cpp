// The push of the change journal to the name servers' agents over real
// control-protocol connections (socket pairs), and the agents' answers, on
// both backends. Three managed servers each run one name server: ns1
// (server 2, name server 10) is the primary of template 1, ns2 (server 3,
// name server 11) and ns3 (server 4, name server 12) its own secondaries.
// The zone example.org (20) has the apex (30) with an IP group of one
// address and the host www (31).

#include "CustomerFixture.h"

#include "server/Dns/DnsLog.h"
#include "server/Dns/DnssecKey.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Servers/Server.h"

#include "common/Crypt.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"

#include "TestSupport.h"
#include "qvcp_helpers/QvcpTestSupport.h"

#include "../Objects/DocumentMembers.h"

#include <nlohmann/json.hpp>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace dnslogpush_test {

using nlohmann::json;
using Objects::Server;

// Runs the work again, from its start, while the database answers it with a
// conflict (a deadlock or a lock time-out), ten times at most, as a
// request's transaction is run again.
template <class Work>
void againOnConflict(Work&& work)
{
    for (int run = 1;; ++run) {
        try {
            work();
            return;
        } catch (const DB::TransactionConflict&) {
            if (run == 10)
                throw;
        }
    }
}

class DnsPush : public PanelDb {
protected:
    void SetUp() override
    {
        PanelDb::SetUp();
        for (const char* sql : {
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID, SRV_CONNECTTS) VALUES (2, 'ns1', 1, "
                 "'2026-01-01 00:00:00')",
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID, SRV_CONNECTTS) VALUES (3, 'ns2', 1, "
                 "'2026-01-01 00:00:00')",
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID, SRV_CONNECTTS) VALUES (4, 'ns3', 1, "
                 "'2026-01-01 00:00:00')",
                 "INSERT INTO NAMESERVERS (NS_ID, NS_SERVERID, NS_TYPE, NS_NAME, NS_FOUND, NS_MANAGED) VALUES "
                 "(10, 2, 1, 'bind', 1, 1), (11, 3, 1, 'bind', 1, 1), (12, 4, 1, 'bind', 1, 1)",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS, IP_NAT) VALUES "
                 "(50, 2, 4, '10.0.0.53', '203.0.113.53'), (51, 2, 6, '2001:db8::53', NULL), "
                 "(52, 1, 4, '198.51.100.10', NULL)",
                 "INSERT INTO NAMESERVERIPS (NI_NAMESERVERID, NI_IPID) VALUES (10, 50), (10, 51)",
                 "INSERT INTO WEBSERVERS (WS_ID, WS_SERVERID, WS_NAME) VALUES (1, 1, 'apache')",
                 "INSERT INTO IPGROUPS (IG_ID, IG_NAME, IG_SERVERID, IG_CUSTOMERID) VALUES (60, 'web', 1, 1)",
                 "INSERT INTO IPGROUPADDRS (IGA_GROUPID, IGA_IPID) VALUES (60, 52)",
                 "INSERT INTO DNSTEMPLATES (DT_ID, DT_EMAIL, DT_PRISRV, DT_PRINAME, DT_PRITTL, DT_SEC1TYPE, "
                 "DT_SEC1SRV, DT_SEC1NAME, DT_SEC1TTL, DT_SEC2TYPE, DT_SEC2SRV, DT_SEC2NAME, DT_SEC2TTL) VALUES "
                 "(1, 'hostmaster@example.net', 10, 'ns1.example.net', 3600, 0, 11, 'ns2.example.net', 7200, 0, 12, "
                 "'ns3.example.net', 7200)",
                 "INSERT INTO DOMAINS (D_ID, D_NAME, D_DNSSETID, D_SERIAL) VALUES (20, 'example.org', 1, 2026010101)",
                 "INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_IPGROUPID) VALUES (30, 20, '', 60)",
                 "INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (31, 20, 'www')",
                 "INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1, DD_TTL) VALUES "
                 "(20, 'www', 5, 'example.org', 300), (20, '', 16, 'v=spf1 a -all', NULL)",
             })
            exec(sql);
        exec("UPDATE NAMESERVERS SET NS_TSIG='" + Crypt::encrypt("dXBkYXRlLWtleQ==") + "' WHERE NS_ID=10");
        openPool();
        for (int i = 0; i < 3; ++i)
            servers[i] = connect(2 + i, links[i]);
    }
    void TearDown() override
    {
        for (auto& link : links)
            Server::disconnect(link.conn);
        Server::clearRegistry();
        DbPool::cleanup();
        PanelDb::TearDown();
    }

    void openPool()
    {
        DbPool::init("", backend->database(), backend->user() ? backend->user() : "",
            backend->password() ? backend->password() : "", backend->driverName(), backend->options(),
            QV_DB_DRIVER_BUILD_DIR);
    }

    Server::Ptr connect(unsigned long id, qvcptest::LiveConnection& link)
    {
        Server::Ptr server = Server::get(*conn, id, "en");
        server->connected(*conn, link.conn, json::object());
        return server;
    }

    // Every "QV.dns.update" body that reached that agent since the last call.
    std::vector<json> sent(int ns)
    {
        std::vector<json> out;
        links[ns].peerDrain();
        qvcptest::WirePacket p;
        while (qvcptest::takePacket(links[ns].received, p)) {
            EXPECT_EQ(p.cmd, "QV.dns.update");
            out.push_back(json::parse(p.data));
        }
        return out;
    }
    std::vector<std::string> commands(int ns)
    {
        std::vector<std::string> out;
        for (const json& b : sent(ns))
            out.push_back(b["cmd"].get<std::string>() + (b.contains("id") ? " " + b["id"].dump() : ""));
        return out;
    }

    // An answer as the agent of that link sends it.
    void answer(int ns, json data)
    {
        links[ns].requests.clear();
        links[ns].feed(qvcptest::packet("QV.dns.update.status", data.dump()));
        DnsLog::handleUpdateStatus(*links[ns].requests.at(0), data);
    }

    uint64_t lastRow() { return number("SELECT MAX(OL_ID) FROM OBJECTLOG"); }

    // The refused rows' waits are over (a writer may hold them a moment).
    void timePasses()
    {
        againOnConflict(
            [&] { exec("UPDATE OBJECTLOG SET OL_SPOOL='2020-01-01 00:00:00' WHERE OL_TRIES>0 AND OL_SPOOL IS NOT NULL"); });
    }
    // The rows of the primary not yet confirmed or failed for good.
    std::string leftBehind()
    {
        std::string out;
        auto s = conn->prepare("SELECT OL_ID, OL_OBJID, OL_TRIES, OL_SPOOL FROM OBJECTLOG WHERE OL_SRVID=10 AND "
                               "OL_TRIES<6 ORDER BY OL_ID");
        s->execute();
        while (DB::Row* r = s->fetchRow())
            out += "row " + std::to_string(r->uint64("OL_ID")) + " host " + std::to_string(r->uint64("OL_OBJID")) +
                " tries " + std::to_string(r->uint32("OL_TRIES")) + (r->isNull("OL_SPOOL") ? " unheld" : " held") +
                "; ";
        return out + "position " + text("SELECT NS_SPOOLPOS FROM NAMESERVERS WHERE NS_ID=10");
    }
    // The due time a new process starts with (it looks once), taken.
    void forgetRetries()
    {
        while (DnsLog::retryDue(std::numeric_limits<time_t>::max())) {
        }
    }
    std::string id(uint64_t v) { return std::to_string(v); }

    // The first agent's answer booked on one thread while the change runs on
    // another. The one or the other starts late, by a step more each round,
    // so that the rounds sweep across every order of the two. The answer's
    // request is read here: the connection's reading is the loop thread's
    // alone.
    void answerBeside(int round, const json& said, std::chrono::microseconds step, const std::function<void()>& change)
    {
        links[0].requests.clear();
        links[0].feed(qvcptest::packet("QV.dns.update.status", said.dump()));
        QvcpRequest& request = *links[0].requests.at(0);
        const auto late = step * (round / 2 % 40);
        std::thread answering([&] {
            if (round % 2)
                std::this_thread::sleep_for(late);
            json copy = said;
            DnsLog::handleUpdateStatus(request, copy);
        });
        std::thread changing([&] {
            if (round % 2 == 0)
                std::this_thread::sleep_for(late);
            change();
        });
        answering.join();
        changing.join();
    }

    qvcptest::LiveConnection links[3];
    Server::Ptr servers[3];
};

TEST_P(DnsPush, ANewZoneGoesInFullToThePrimaryAndAsSlaveToTheSecondaries)
{
    ASSERT_TRUE(DnsLog::domainAdd(*conn, 20, 1));
    const uint64_t first = number("SELECT MIN(OL_ID) FROM OBJECTLOG");
    DnsLog::updateDns(*conn, 1);

    const std::vector<json> primary = sent(0);
    ASSERT_EQ(primary.size(), 1u);
    const json expected = {
        {"cmd", "addZone"},
        {"id", first},
        {"zone", "example.org"},
        {"type", "master"},
        {"refresh", 86400},
        {"retry", 10800},
        {"expire", 1209600},
        {"minttl", 3600},
        {"rrttl", 10800},
        {"email", "hostmaster@example.net"},
        {"master", "ns1.example.net"},
        {"serial", 2026010101},
        {"rr",
            {{"",
                 {{"a", {{{"data", "198.51.100.10"}}}},
                     {"txt", {{{"data", "v=spf1 a -all"}}}},
                     {"ns",
                         {{{"data", "ns1.example.net"}, {"ttl", 3600}}, {{"data", "ns2.example.net"}, {"ttl", 7200}},
                             {{"data", "ns3.example.net"}, {"ttl", 7200}}}}}},
                {"www", {{"cname", {{"data", "example.org"}, {"ttl", 300}}}}}}},
    };
    EXPECT_EQ(primary[0], expected) << primary[0].dump(1);
    // The secondaries would ask the primary for a zone it has not loaded yet.
    EXPECT_TRUE(sent(1).empty());
    EXPECT_TRUE(sent(2).empty());
    EXPECT_TRUE(json(Objects::Domain(*conn, 20, "en"))["dns"].value("secondariesWaiting", false));

    answer(0, {{"status", true}, {"id", first}});
    for (int ns : {1, 2}) {
        const std::vector<json> got = sent(ns);
        ASSERT_EQ(got.size(), 1u) << ns;
        EXPECT_EQ(got[0],
            (json{{"cmd", "addZone"}, {"id", first + ns}, {"zone", "example.org"}, {"type", "slave"},
                {"masters", {"203.0.113.53", "2001:db8::53"}}}));
    }
    EXPECT_FALSE(json(Objects::Domain(*conn, 20, "en"))["dns"].value("secondariesWaiting", false));
    // Handed out: the next push offers nothing again, the released rows
    // included, while their answers are still to come.
    DnsLog::writeSpoolPositions(*conn);
    EXPECT_EQ(number("SELECT NS_SPOOLPOS FROM NAMESERVERS WHERE NS_ID=10"), first);
    DnsLog::updateDns(*conn, 0);
    for (int ns : {0, 1, 2})
        EXPECT_TRUE(sent(ns).empty()) << ns;
}

// The primary refuses the new zone: its secondaries keep waiting and the
// zone says why; the corrected zone goes again once, and its confirmation
// lets the secondaries go.
TEST_P(DnsPush, ASecondaryWaitsWhileItsPrimaryRefusesTheZone)
{
    ASSERT_TRUE(DnsLog::domainAdd(*conn, 20, 1));
    const uint64_t first = number("SELECT MIN(OL_ID) FROM OBJECTLOG");
    DnsLog::updateDns(*conn, 0);
    EXPECT_EQ(commands(0), (std::vector<std::string>{"addZone " + id(first)}));

    answer(0, {{"status", false}, {"id", first}, {"detail", "zone example.org/IN: not loaded due to errors"}});
    const json state = json(Objects::Domain(*conn, 20, "en"))["dns"];
    EXPECT_EQ(state.value("refused", ""), "zone example.org/IN: not loaded due to errors");
    EXPECT_TRUE(state.value("secondariesWaiting", false));
    // Even when their hold has run out, the secondaries wait for the
    // primary, not for a clock.
    exec("UPDATE OBJECTLOG SET OL_SPOOL='2020-01-01 00:00:00' WHERE OL_SRVID IN (11, 12)");
    for (int round = 0; round < 2; ++round) {
        DnsLog::updateDns(*conn, 0);
        EXPECT_EQ(commands(0), round == 0 ? std::vector<std::string>{"addZone " + id(first)}
                                          : std::vector<std::string>{})
            << round;
        EXPECT_TRUE(commands(1).empty()) << round;
        EXPECT_TRUE(commands(2).empty()) << round;
    }

    answer(0, {{"status", true}, {"id", first}});
    EXPECT_EQ(commands(1), (std::vector<std::string>{"addZone " + id(first + 1)}));
    EXPECT_EQ(commands(2), (std::vector<std::string>{"addZone " + id(first + 2)}));
    EXPECT_TRUE(commands(0).empty());
    EXPECT_EQ(json(Objects::Domain(*conn, 20, "en"))["dns"].value("secondariesWaiting", false), false);
}

// The apex's text record as the full zone of a send carries it.
std::string apexText(const json& addZone)
{
    const json& txt = addZone["rr"][""]["txt"];
    std::string out;
    for (const json& r : txt)
        out += r["data"].get<std::string>() + ";";
    return out;
}

// A push ran while the refused zone's second send was out (another change's
// push, say) and passed the zone over, and so did the push of the zone's
// mend right after: when that send's refusal comes back, the zone goes again
// at once, as it is now. A refusal that nothing crossed sends nothing more.
TEST_P(DnsPush, ARefusalThatAMendCrossedSendsTheZoneAgainAtOnceWithTheMend)
{
    ASSERT_TRUE(DnsLog::domainAdd(*conn, 20, 1));
    const uint64_t first = number("SELECT MIN(OL_ID) FROM OBJECTLOG");
    const json refusal = {{"status", false}, {"id", first}, {"detail", "zone example.org/IN: not loaded"}};
    DnsLog::updateDns(*conn, 0);
    EXPECT_EQ(commands(0), (std::vector<std::string>{"addZone " + id(first)}));
    answer(0, refusal);
    EXPECT_TRUE(commands(0).empty());

    DnsLog::updateDns(*conn, 0);
    EXPECT_EQ(commands(0), (std::vector<std::string>{"addZone " + id(first)}));
    exec("UPDATE DOMAINDATA SET DD_DATA1='mended' WHERE DD_DOMAINID=20 AND DD_TYPE=16");
    ASSERT_TRUE(DnsLog::subdomainUpdate(*conn, 30, 16));
    DnsLog::updateDns(*conn, 0);
    EXPECT_TRUE(commands(0).empty());

    answer(0, refusal);
    const std::vector<json> again = sent(0);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["cmd"], "addZone");
    EXPECT_EQ(again[0]["id"], first);
    EXPECT_EQ(apexText(again[0]), "mended;");
    answer(0, refusal);
    EXPECT_TRUE(commands(0).empty());
    // Another server's refusal of the row is none of this one's.
    DnsLog::updateDns(*conn, 0);
    EXPECT_EQ(commands(0), (std::vector<std::string>{"addZone " + id(first)}));
    DnsLog::updateDns(*conn, 0);
    answer(1, refusal);
    EXPECT_TRUE(commands(0).empty());
}

// The refusal of the zone out with the agent and the push of a mend, in
// parallel, every way they can meet: the last zone sent always carries the
// mend, without any further push.
TEST_P(DnsPush, ARefusalAndAMendInParallelAlwaysEndWithTheMendSent)
{
    constexpr int kRounds = 1000;
    ASSERT_TRUE(DnsLog::domainAdd(*conn, 20, 1));
    const uint64_t first = number("SELECT MIN(OL_ID) FROM OBJECTLOG");
    const json refusal = {{"status", false}, {"id", first}, {"detail", "zone example.org/IN: not loaded"}};
    DnsLog::updateDns(*conn, 0);
    ASSERT_EQ(sent(0).size(), 1u);
    for (int round = 0; round < kRounds; ++round) {
        const std::string mend = "mend " + std::to_string(round);
        answerBeside(round, refusal, std::chrono::microseconds(50), [&] {
            againOnConflict([&] {
                DB::Connection c = DbPool::getConnection();
                DB::Transaction tx(c);
                auto u = c.prepare("UPDATE DOMAINDATA SET DD_DATA1=:1 WHERE DD_DOMAINID=20 AND DD_TYPE=16");
                u->bindString(mend.c_str());
                u->execute();
                u.reset();
                DnsLog::subdomainUpdate(c, 30, 16);
                tx.commit();
            });
            DB::Connection c = DbPool::getConnection();
            DnsLog::updateDns(c, 0);
        });
        const auto zonesSent = [&] {
            std::vector<json> zones;
            for (const json& b : sent(0))
                if (b["cmd"] == "addZone")
                    zones.push_back(b);
            return zones;
        };
        std::vector<json> zones = zonesSent();
        ASSERT_FALSE(zones.empty()) << "round " << round << ": the mend waits for the next push";
        // The refusal's push may have sent the zone before the mend's
        // COMMIT, and the mend's push then passed it over: that send's
        // refusal brings the mend.
        if (apexText(zones.back()) != mend + ";") {
            answer(0, refusal);
            zones = zonesSent();
            ASSERT_FALSE(zones.empty()) << "round " << round << ": the mend waits for the next push";
        }
        ASSERT_EQ(apexText(zones.back()), mend + ";") << "round " << round;
    }
}

// The primary's agent is away when the zone is made: nothing goes to the
// secondaries until it is back and has the zone.
TEST_P(DnsPush, ASecondaryWaitsWhileItsPrimaryIsAway)
{
    Server::disconnect(links[0].conn);
    ASSERT_TRUE(DnsLog::domainAdd(*conn, 20, 1));
    const uint64_t first = number("SELECT MIN(OL_ID) FROM OBJECTLOG");
    DnsLog::updateDns(*conn, 0);
    EXPECT_TRUE(commands(1).empty());
    EXPECT_TRUE(commands(2).empty());
    EXPECT_TRUE(json(Objects::Domain(*conn, 20, "en"))["dns"].value("secondariesWaiting", false));

    servers[0]->connected(*conn, links[0].conn, json::object());
    DnsLog::updateDns(*conn, 0);
    EXPECT_EQ(commands(0), (std::vector<std::string>{"addZone " + id(first)}));
    EXPECT_TRUE(commands(1).empty());
    answer(0, {{"status", true}, {"id", first}});
    EXPECT_EQ(commands(1), (std::vector<std::string>{"addZone " + id(first + 1)}));
    EXPECT_EQ(commands(2), (std::vector<std::string>{"addZone " + id(first + 2)}));
}

// Only the primary's own answer about its own row lets the secondaries go:
// a secondary's answer about the primary's row, or about its own row,
// releases nothing.
TEST_P(DnsPush, AnotherServersAnswerDoesNotReleaseTheSecondaries)
{
    ASSERT_TRUE(DnsLog::domainAdd(*conn, 20, 1));
    const uint64_t first = number("SELECT MIN(OL_ID) FROM OBJECTLOG");
    DnsLog::updateDns(*conn, 0);
    EXPECT_EQ(commands(0), (std::vector<std::string>{"addZone " + id(first)}));
    answer(1, {{"status", true}, {"id", first}});
    answer(2, {{"status", true}, {"id", first + 1}});
    // ns2 may speak for its own row, and only for that.
    answer(1, {{"status", true}, {"id", first + 1}});
    DnsLog::updateDns(*conn, 0);
    for (int ns : {0, 1, 2})
        EXPECT_TRUE(commands(ns).empty()) << ns;
    EXPECT_EQ(number("SELECT COUNT(*) FROM OBJECTLOG WHERE OL_SRVID=10"), 1u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM OBJECTLOG WHERE OL_SRVID=12 AND OL_SPOOL IS NOT NULL"), 1u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM OBJECTLOG"), 2u);
}

TEST_P(DnsPush, RepeatedHostChangesSendOnlyTheLastAndRecordsCarryTheirKey)
{
    for (int i = 0; i < 3; ++i)
        DnsLog::subdomainUpdate(*conn, 31, 5);
    DnsLog::subdomainUpdate(*conn, 31, 12);
    DnsLog::updateDns(*conn, 0);
    const std::vector<json> got = sent(0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0],
        (json{{"cmd", "updateSubdomain"}, {"id", lastRow() - 1}, {"key", "dXBkYXRlLWtleQ=="}, {"algorithm", "hmac-md5"}, {"zone", "example.org"},
            {"host", "www"}, {"ttl", 10800}, {"data", {{"cname", {{"data", "example.org"}, {"ttl", 300}}}}}}));
    // A type without records tells the name server to remove them.
    EXPECT_EQ(got[1]["data"], (json{{"ptr", nullptr}}));
    EXPECT_TRUE(sent(1).empty());
}

// A later change of the same host and type covers an earlier one even
// while it is held back itself: the earlier one does not go out with what
// the host no longer holds. (The held row is not among the rows the push
// loads, so the loaded rows alone cannot tell.)
TEST_P(DnsPush, AHostChangeCoveredByALaterHeldOneIsNotSent)
{
    DnsLog::subdomainUpdate(*conn, 31, 5);
    DnsLog::subdomainUpdate(*conn, 31, 5);
    const uint64_t held = lastRow();
    DnsLog::subdomainUpdate(*conn, 31, 12);
    exec("UPDATE OBJECTLOG SET OL_SPOOL='2099-01-01 00:00:00' WHERE OL_ID=" + id(held));
    DnsLog::updateDns(*conn, 0);
    EXPECT_EQ(commands(0), (std::vector<std::string>{"updateSubdomain " + id(lastRow())}));
}

// The push runs after a change's COMMIT and before its answer: it writes
// nothing on its connection, so the answer waits for no second commit. The
// position it handed out counts at once for the next push and reaches the
// table with the later write.
TEST_P(DnsPush, APushWritesNothingAndItsPositionIsStoredByTheLaterWrite)
{
    DnsLog::subdomainUpdate(*conn, 31, 5);
    const uint64_t first = lastRow();
    std::vector<std::string> writes;
    conn->recordStatements(
        [](void* to, const char* sql, size_t length) {
            const std::string text(sql, length);
            if (text.compare(0, 6, "SELECT") != 0)
                static_cast<std::vector<std::string>*>(to)->push_back(text);
        },
        &writes);
    DnsLog::updateDns(*conn, 0);
    conn->recordStatements(nullptr, nullptr);
    EXPECT_EQ(commands(0), (std::vector<std::string>{"updateSubdomain " + id(first)}));
    EXPECT_EQ(writes, std::vector<std::string>{});
    EXPECT_EQ(number("SELECT NS_SPOOLPOS FROM NAMESERVERS WHERE NS_ID=10"), 0u);
    EXPECT_TRUE(DnsLog::spoolPositionsPending());

    // The next change within the second: only its own row goes.
    DnsLog::subdomainUpdate(*conn, 30, 1);
    const uint64_t second = lastRow();
    DnsLog::updateDns(*conn, 0);
    EXPECT_EQ(commands(0), (std::vector<std::string>{"updateSubdomain " + id(second)}));

    DnsLog::writeSpoolPositions(*conn);
    EXPECT_FALSE(DnsLog::spoolPositionsPending());
    EXPECT_EQ(number("SELECT NS_SPOOLPOS FROM NAMESERVERS WHERE NS_ID=10"), second);
    EXPECT_EQ(number("SELECT NS_SPOOLPOS FROM NAMESERVERS WHERE NS_ID=11"), 0u);
    DnsLog::updateDns(*conn, 0);
    EXPECT_TRUE(commands(0).empty());
}

// The panel stops or dies after a change's answer while the position of
// the rows that went out is still in memory. A stop stores it first; a
// crash loses it, and the rows not yet confirmed go once more. Either way
// no row is passed over, and a confirmed one never goes again.
TEST_P(DnsPush, AfterARestartThePushResumesWhereItsRowsWentOut)
{
    struct Case {
        const char* what;
        bool crash;
    };
    for (const Case& c : {Case{"a stop", false}, Case{"a crash", true}}) {
        DnsLog::subdomainUpdate(*conn, 31, 5);
        const uint64_t confirmed = lastRow();
        DnsLog::updateDns(*conn, 0);
        answer(0, {{"status", true}, {"id", confirmed}});
        DnsLog::subdomainUpdate(*conn, 30, 1);
        const uint64_t unanswered = lastRow();
        DnsLog::updateDns(*conn, 0);
        EXPECT_EQ(commands(0), (std::vector<std::string>{"updateSubdomain " + id(confirmed),
                                   "updateSubdomain " + id(unanswered)}))
            << c.what;

        if (c.crash) {
            // Gone without its pool's last writes.
            delete DbPool::instance;
            DbPool::instance = nullptr;
        } else {
            DbPool::cleanup();
        }
        openPool();
        DnsLog::subdomainUpdate(*conn, 31, 12);
        const uint64_t after = lastRow();
        DnsLog::updateDns(*conn, 0);
        const std::vector<std::string> expected =
            c.crash ? std::vector<std::string>{"updateSubdomain " + id(unanswered), "updateSubdomain " + id(after)}
                    : std::vector<std::string>{"updateSubdomain " + id(after)};
        EXPECT_EQ(commands(0), expected) << c.what;
        DnsLog::updateDns(*conn, 0);
        EXPECT_TRUE(commands(0).empty()) << c.what;
        DnsLog::writeSpoolPositions(*conn);
        EXPECT_EQ(number("SELECT NS_SPOOLPOS FROM NAMESERVERS WHERE NS_ID=10"), after) << c.what;
        exec("DELETE FROM OBJECTLOG");
    }
}

TEST_P(DnsPush, AHostChangeRightAfterItsZoneWaitsUntilTheZoneIsThere)
{
    DnsLog::domainAdd(*conn, 20, 1);
    DnsLog::subdomainUpdate(*conn, 31, 5);
    const uint64_t hostRow = lastRow();
    DnsLog::updateDns(*conn, 0);
    EXPECT_EQ(commands(0), (std::vector<std::string>{"addZone " + id(hostRow - 3)}));
    EXPECT_EQ(number("SELECT COUNT(*) FROM OBJECTLOG WHERE OL_SPOOL IS NOT NULL AND OL_ID=" + id(hostRow)), 1u);
    DnsLog::updateDns(*conn, 0);
    EXPECT_TRUE(commands(0).empty());

    // Its time has come: sent once it is due, without a second wait.
    exec("UPDATE OBJECTLOG SET OL_SPOOL='2020-01-01 00:00:00' WHERE OL_ID=" + id(hostRow));
    DnsLog::updateDns(*conn, 0);
    EXPECT_EQ(commands(0), (std::vector<std::string>{"updateSubdomain " + id(hostRow)}));
}

TEST_P(DnsPush, AHostChangeHeldForItsZoneGoesWhenTheZoneIsConfirmed)
{
    DnsLog::domainAdd(*conn, 20, 1);
    const uint64_t addRow = number("SELECT MIN(OL_ID) FROM OBJECTLOG");
    DnsLog::updateDns(*conn, 0);
    const std::vector<json> zone = sent(0);
    ASSERT_EQ(zone.size(), 1u);
    // The record changes after the zone went out but before the name server
    // confirmed it: held back.
    DnsLog::subdomainUpdate(*conn, 31, 5);
    const uint64_t hostRow = lastRow();
    DnsLog::updateDns(*conn, 0);
    EXPECT_TRUE(commands(0).empty());
    EXPECT_EQ(number("SELECT COUNT(*) FROM OBJECTLOG WHERE OL_SPOOL IS NOT NULL AND OL_ID=" + id(hostRow)), 1u);

    // The confirmation lets it go at once, not at the next change of some
    // zone after the hold.
    json ack = {{"status", true}, {"id", addRow}};
    if (zone[0].contains("logposMax"))
        ack["logposMax"] = zone[0]["logposMax"];
    answer(0, ack);
    EXPECT_EQ(commands(0), (std::vector<std::string>{"updateSubdomain " + id(hostRow)}));
}

// A host change's push and its zone's confirmation in parallel, every way
// they can meet: the change goes at once, never at the hold's end (a push
// that held it after the confirmation had looked for held rows would leave
// it there for 90 seconds).
TEST_P(DnsPush, AHostChangeAndItsZonesConfirmationInParallelNeverLeaveTheChangeHeld)
{
    constexpr int kRounds = 1000;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(DnsLog::domainAdd(*conn, 20, 1));
        const uint64_t addRow = lastRow() - 2;
        DnsLog::updateDns(*conn, 0);
        ASSERT_EQ(commands(0), (std::vector<std::string>{"addZone " + id(addRow)})) << "round " << round;
        answerBeside(round, {{"status", true}, {"id", addRow}}, std::chrono::microseconds(25), [&] {
            DB::Connection c = DbPool::getConnection();
            againOnConflict([&] {
                DB::Transaction tx(c);
                DnsLog::subdomainUpdate(c, 31, 5);
                tx.commit();
            });
            DnsLog::updateDns(c, 0);
        });
        const uint64_t hostRow = number("SELECT MAX(OL_ID) FROM OBJECTLOG WHERE OL_OBJTYPE=2");
        const std::vector<std::string> got = commands(0);
        ASSERT_NE(std::find(got.begin(), got.end(), "updateSubdomain " + id(hostRow)), got.end())
            << "round " << round << ": the change is held; " << leftBehind();
        // The secondaries' zones, released by the confirmation.
        sent(1);
        sent(2);
    }
}

TEST_P(DnsPush, ANameServerWhoseAgentIsAwayKeepsItsRowsAndTheOthersGetTheirs)
{
    DnsLog::domainAdd(*conn, 20, 1);
    const uint64_t first = number("SELECT MIN(OL_ID) FROM OBJECTLOG");
    Server::disconnect(links[1].conn);
    testsupport::CaptureChannel log(Log::DEBUG);
    DnsLog::updateDns(*conn, 0);
    EXPECT_EQ(commands(0), (std::vector<std::string>{"addZone " + id(first)}));
    EXPECT_TRUE(commands(1).empty());
    EXPECT_TRUE(commands(2).empty());
    // ns3 comes after the away one and still gets its row once the primary
    // has the zone.
    answer(0, {{"status", true}, {"id", first}});
    EXPECT_EQ(commands(2), (std::vector<std::string>{"addZone " + id(first + 2)}));
    DnsLog::writeSpoolPositions(*conn);
    EXPECT_EQ(number("SELECT NS_SPOOLPOS FROM NAMESERVERS WHERE NS_ID=11"), 0u);

    // Back again, it gets the row it missed.
    servers[1]->connected(*conn, links[1].conn, json::object());
    DnsLog::updateDns(*conn, 0);
    EXPECT_EQ(commands(1), (std::vector<std::string>{"addZone " + id(first + 1)}));
    EXPECT_TRUE(commands(0).empty());
    EXPECT_TRUE(commands(2).empty());
}

TEST_P(DnsPush, AnAcknowledgedFullZoneTakesTheHostChangesItHoldsWithIt)
{
    DnsLog::domainAdd(*conn, 20, 1);
    const uint64_t addRow = number("SELECT MIN(OL_ID) FROM OBJECTLOG");
    DnsLog::subdomainUpdate(*conn, 31, 5);
    DnsLog::subdomainUpdate(*conn, 30, 1);
    const uint64_t last = lastRow();
    // A host change of another name server in the same range stays.
    DnsLog::insertSubDomEntry(*conn, DnsLog::HOST_UPDATE, 31, 1, 11, 5, nullptr);
    DnsLog::updateDns(*conn, 1);
    const std::vector<json> got = sent(0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["logposMax"], last);

    answer(0, {{"status", true}, {"id", addRow}, {"logposMax", last}});
    EXPECT_EQ(number("SELECT COUNT(*) FROM OBJECTLOG WHERE OL_SRVID=10"), 0u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM OBJECTLOG WHERE OL_OBJTYPE=2 AND OL_SRVID=11"), 1u);
    EXPECT_EQ(text("SELECT NS_STATUS, NS_LOGPOS FROM NAMESERVERS WHERE NS_ID=10"), "3");
    EXPECT_EQ(number("SELECT NS_LOGPOS FROM NAMESERVERS WHERE NS_ID=10"), addRow);
}

TEST_P(DnsPush, AnswersMoveTheStatusAndKeysFlagAsTheySay)
{
    exec("UPDATE NAMESERVERS SET NS_UPDATEKEYS=1");
    DnsLog::subdomainUpdate(*conn, 31, 5);
    const uint64_t row = lastRow();
    struct Case {
        const char* what;
        json answer;
        std::string status; // NS_STATUS/NS_STATUSMSG/NS_UPDATEKEYS/NS_LOGPOS
        uint64_t rowsLeft;
    } cases[] = {
        {"a failure", {{"status", false}, {"id", row}, {"detail", "zone not loaded"}}, "4/zone not loaded/1/0", 1},
        {"an apex answer", {{"status", true}, {"id", -2}}, "3//1/0", 1},
        {"the keys' answer", {{"status", true}, {"msg", "keys ok"}}, "3/keys ok/0/0", 1},
        {"the row's answer", {{"status", true}, {"id", row}}, "3//0/" + id(row), 0},
    };
    for (const Case& c : cases) {
        answer(0, c.answer);
        EXPECT_EQ(text("SELECT NS_STATUS FROM NAMESERVERS WHERE NS_ID=10") + "/" +
                      text("SELECT COALESCE(NS_STATUSMSG, '') FROM NAMESERVERS WHERE NS_ID=10") + "/" +
                      text("SELECT NS_UPDATEKEYS FROM NAMESERVERS WHERE NS_ID=10") + "/" +
                      text("SELECT NS_LOGPOS FROM NAMESERVERS WHERE NS_ID=10"),
            c.status)
            << c.what;
        EXPECT_EQ(number("SELECT COUNT(*) FROM OBJECTLOG"), c.rowsLeft) << c.what;
        // The other servers' name servers are not touched.
        EXPECT_EQ(text("SELECT NS_STATUS FROM NAMESERVERS WHERE NS_ID=11"), "0") << c.what;
    }
}

TEST_P(DnsPush, AnswersOfTheWrongShapeAreRefusedAndWriteNothing)
{
    DnsLog::subdomainUpdate(*conn, 31, 5);
    const uint64_t row = lastRow();
    const json cases[] = {
        {{"status", "true"}, {"id", row}},
        json::array({true}),
        {{"id", row}},
        {{"status", true}, {"id", "12"}},
        {{"status", true}, {"id", 1.5}},
        {{"status", true}, {"id", row}, {"msg", {{"nested", true}}}},
        {{"status", true}, {"id", row}, {"logposMax", -3}},
    };
    for (const json& c : cases) {
        EXPECT_THROW(answer(0, c), std::exception) << c.dump();
        EXPECT_EQ(text("SELECT NS_STATUS FROM NAMESERVERS WHERE NS_ID=10"), "0") << c.dump();
        EXPECT_EQ(number("SELECT COUNT(*) FROM OBJECTLOG"), 1u) << c.dump();
    }
    // A long message is kept to what the column holds, cut between
    // characters.
    std::string longText(300, 'x');
    longText.replace(254, 2, "\xc3\xa4");
    answer(0, {{"status", false}, {"id", row}, {"msg", longText}});
    EXPECT_EQ(text("SELECT NS_STATUSMSG FROM NAMESERVERS WHERE NS_ID=10"), std::string(254, 'x'));
}

// A forged answer of one agent about another server's journal row.
TEST_P(DnsPush, AnAnswerFromAnotherServerDeletesNothingOfThisOne)
{
    DnsLog::domainAdd(*conn, 20, 1);
    const uint64_t addRow = number("SELECT MIN(OL_ID) FROM OBJECTLOG");
    DnsLog::subdomainUpdate(*conn, 31, 5);
    const uint64_t before = number("SELECT COUNT(*) FROM OBJECTLOG");
    answer(1, {{"status", true}, {"id", addRow}, {"logposMax", lastRow()}});
    EXPECT_EQ(number("SELECT COUNT(*) FROM OBJECTLOG"), before);
    EXPECT_EQ(text("SELECT NS_STATUS FROM NAMESERVERS WHERE NS_ID=10"), "0");
    EXPECT_EQ(number("SELECT NS_LOGPOS FROM NAMESERVERS WHERE NS_ID=10"), 0u);
    // Its own row it may acknowledge.
    answer(1, {{"status", true}, {"id", addRow + 1}});
    EXPECT_EQ(number("SELECT COUNT(*) FROM OBJECTLOG"), before - 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM OBJECTLOG WHERE OL_ID=" + id(addRow)), 1u);
}

TEST_P(DnsPush, AZoneUpdateSendsTheApexFirstAndRemovesOldSignatureKeys)
{
    DnsLog::domainUpdate(*conn, 20, nullptr);
    const uint64_t row = lastRow();
    DnsLog::updateDns(*conn, 0);
    const std::vector<json> got = sent(0);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0],
        (json{{"cmd", "updateSubdomain"}, {"id", -2}, {"key", "dXBkYXRlLWtleQ=="}, {"algorithm", "hmac-md5"}, {"zone", "example.org"},
            {"host", ""}, {"ttl", 10800},
            {"data",
                {{"ns",
                    {{{"data", "ns1.example.net"}, {"ttl", 3600}}, {{"data", "ns2.example.net"}, {"ttl", 7200}},
                        {{"data", "ns3.example.net"}, {"ttl", 7200}}}}}}}));
    EXPECT_EQ(got[1], (json{{"cmd", "updateZone"}, {"id", row}, {"zone", "example.org"}, {"type", "master"}}));
    EXPECT_EQ(got[2]["data"], (json{{"dnskey", nullptr}}));

    // A name server that signs by its own policy keeps its keys.
    exec("UPDATE NAMESERVERS SET NS_FLAGS=2 WHERE NS_ID=10");
    DnsLog::domainUpdate(*conn, 20, nullptr);
    DnsLog::updateDns(*conn, 0);
    EXPECT_EQ(commands(0), (std::vector<std::string>{"updateSubdomain -2", "updateZone " + id(lastRow())}));
}

TEST_P(DnsPush, KeysGoFirstToTheNameServersThatNeedThem)
{
    exec("INSERT INTO TSIGKEYS (TK_MASTER_SRV, TK_SLAVE_SRV, TK_KEY, TK_NAME, TK_ALGO) VALUES (10, 11, '" +
         Crypt::encrypt("c2hhcmVk") + "', 'xfer-10-11', 3)");
    exec("UPDATE NAMESERVERS SET NS_UPDATEKEYS=1, NS_TSIG_ALGO=5 WHERE NS_ID IN (10, 11)");
    exec("INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS) VALUES (53, 3, 4, '192.0.2.11')");
    exec("INSERT INTO NAMESERVERIPS (NI_NAMESERVERID, NI_IPID) VALUES (11, 53)");
    // External secondaries of the template: one with its key, one whose key
    // name would break out of the name server's configuration.
    exec("INSERT INTO EXTNAMESERVERS (ENS_ID, ENS_CUSTOMERID, ENS_NAME, ENS_AUTH, ENS_AUTH_IPS, ENS_AUTH_TSIG_NAME, "
         "ENS_AUTH_TSIG_ALGO, ENS_AUTH_TSIG_KEY) VALUES (7, 1, 'ext', 2, '192.0.2.77', 'ext-key', 1, '" +
         Crypt::encrypt("ZXh0") + "'), (8, 1, 'evil', 2, '192.0.2.88', 'k\"; }; include \"/etc/shadow', 1, '" +
         Crypt::encrypt("ZXZpbA==") + "')");
    exec("UPDATE DNSTEMPLATES SET DT_SEC3TYPE=1, DT_SEC3SRV=7, DT_SEC4TYPE=1, DT_SEC4SRV=8 WHERE DT_ID=1");
    DnsLog::updateDns(*conn, 0);
    const std::vector<json> primary = sent(0);
    ASSERT_EQ(primary.size(), 1u);
    EXPECT_EQ(primary[0],
        (json{{"cmd", "updateKeys"}, {"id", -1},
            {"keys",
                {{"Quintovale", {{"secret", "dXBkYXRlLWtleQ=="}, {"algorithm", "hmac-sha512"}}},
                    {"xfer-10-11", {{"secret", "c2hhcmVk"}, {"algorithm", "hmac-sha256"}}},
                    {"ext-key", {{"secret", "ZXh0"}, {"algorithm", "hmac-sha1"}}}}},
            {"servers", {{"192.0.2.11", "xfer-10-11"}, {"192.0.2.77", "ext-key"}}}}));
    const std::vector<json> secondary = sent(1);
    ASSERT_EQ(secondary.size(), 1u);
    EXPECT_EQ(secondary[0]["servers"], (json{{"203.0.113.53", "xfer-10-11"}, {"2001:db8::53", "xfer-10-11"}}));
    EXPECT_TRUE(sent(2).empty());
    // Until an answer clears the flag, every push sends them again.
    DnsLog::updateDns(*conn, 0);
    EXPECT_EQ(commands(0), (std::vector<std::string>{"updateKeys -1"}));
}

TEST_P(DnsPush, SignedZonesOfANameServerAreJournalledAgainAndPushed)
{
    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_DNSSETID, D_DNSSEC) VALUES (21, 'b.example', 1, 1), "
         "(22, 'a.example', 1, 1), (23, 'off.example', 1, 0)");
    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_DNSSETID, D_DNSSEC, D_ENABLED) VALUES (24, 'c.example', 1, 1, 0)");
    testsupport::CaptureChannel log(Log::DEBUG);
    DnsLog::updateSignedZones(*conn, 10);
    EXPECT_EQ(text("SELECT COUNT(*) FROM OBJECTLOG WHERE OL_EVENT=2 AND OL_DATATYPE=0 AND OL_SRVID=10"), "2");
    EXPECT_EQ(number("SELECT OL_OBJID FROM OBJECTLOG ORDER BY OL_ID"), 22u);
    bool said = false;
    for (const auto& [level, line] : log.got)
        said |= level == Log::INFO && line == "- updated 2 zones on primary DNS";
    EXPECT_TRUE(said);
    const std::vector<json> got = sent(0);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[1]["zone"], "a.example");
}

TEST_P(DnsPush, RemovalsNameTheZoneAndTheHostThatGo)
{
    DnsLog::subdomainDelete(*conn, 20, "old");
    DnsLog::domainDelete(*conn, 20);
    const uint64_t last = lastRow();
    // Gone from the database before the push: the journal still names it.
    exec("DELETE FROM SUBDOMAINS");
    exec("DELETE FROM DOMAINS");
    DnsLog::updateDns(*conn, 0);
    // The zone's template no longer exists in the row's join: each server
    // takes it as a secondary's removal.
    EXPECT_EQ(sent(0), (std::vector<json>{{{"cmd", "delZone"}, {"id", last - 2}, {"zone", "example.org"},
                           {"type", "slave"}}}));
    EXPECT_EQ(commands(1), (std::vector<std::string>{"delZone " + id(last - 1)}));
}

TEST_P(DnsPush, AHostRemovalGoesAsADynamicUpdateWithoutData)
{
    DnsLog::subdomainDelete(*conn, 20, "old");
    DnsLog::domainDelete(*conn, 20);
    DnsLog::subdomainDelete(*conn, 20, "old2");
    const uint64_t last = lastRow();
    DnsLog::updateDns(*conn, 1);
    const std::vector<json> got = sent(0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (json{{"cmd", "delZone"}, {"id", last - 3}, {"zone", "example.org"}, {"type", "master"}}));
    EXPECT_EQ(got[1], (json{{"cmd", "updateSubdomain"}, {"id", last}, {"key", "dXBkYXRlLWtleQ=="}, {"algorithm", "hmac-md5"},
                          {"zone", "example.org"}, {"host", "old2"}, {"ttl", 0}}));
}

TEST_P(DnsPush, APushForOneTemplateReachesOnlyItsOwnNameServers)
{
    exec("INSERT INTO DNSTEMPLATES (DT_ID, DT_PRISRV, DT_PRINAME, DT_EMAIL) VALUES (2, 12, 'ns3.example.net', "
         "'h@example.net')");
    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_DNSSETID) VALUES (21, 'other.example', 2)");
    DnsLog::domainAdd(*conn, 21, 2);
    DnsLog::domainUpdate(*conn, 20, nullptr);
    DnsLog::updateDns(*conn, 2);
    EXPECT_TRUE(commands(0).empty());
    EXPECT_EQ(commands(2), (std::vector<std::string>{"addZone " + id(lastRow() - 1)}));
    DnsLog::updateDns(*conn, 99);
    EXPECT_TRUE(commands(0).empty());
    DnsLog::updateDns(*conn, 1);
    EXPECT_EQ(commands(0).size(), 3u);
}

// Every command of the journal, each kind of record on a host, keys,
// secondaries and signing on and off: the documents hold what the agent's
// readers take (the zone commands and keys bind.lua, a host's change the
// DNS handler), and every member a reader takes is written.
TEST_P(DnsPush, EveryCommandHoldsWhatItsReadersTake)
{
    const json declared = documentmembers::declaredMembers();
    std::vector<json> docs;
    auto collect = [&] {
        for (int ns : {0, 1, 2})
            for (json& doc : sent(ns))
                docs.push_back(std::move(doc));
    };
    // Transfer partners: an own secondary by key, an external one by address.
    exec("INSERT INTO TSIGKEYS (TK_MASTER_SRV, TK_SLAVE_SRV, TK_KEY, TK_NAME, TK_ALGO) VALUES (10, 11, '" +
         Crypt::encrypt("c2hhcmVk") + "', 'xfer-10-11', 3)");
    exec("INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS) VALUES (53, 3, 4, '192.0.2.11')");
    exec("INSERT INTO NAMESERVERIPS (NI_NAMESERVERID, NI_IPID) VALUES (11, 53)");
    exec("INSERT INTO EXTNAMESERVERS (ENS_ID, ENS_CUSTOMERID, ENS_NAME, ENS_AUTH, ENS_AUTH_IPS) VALUES (7, 1, "
         "'ext', 0, '192.0.2.77')");
    exec("UPDATE DNSTEMPLATES SET DT_SEC3TYPE=1, DT_SEC3SRV=7, DT_SEC3NAME='ns.ext.example', DT_SEC3TTL=3600 WHERE "
         "DT_ID=1");
    exec("UPDATE NAMESERVERS SET NS_UPDATEKEYS=1 WHERE NS_ID=10");
    // A signed zone with a salt, and a host with a record of every kind.
    exec("UPDATE DOMAINS SET D_DNSSEC=1, D_NSEC3SALT='ab12' WHERE D_ID=20");
    std::unique_ptr<DnssecKey> key = DnssecKey::generate(DnssecKey::ECDSAP256SHA256, DnssecKey::KSK, "example.org");
    key->setDomainId(20);
    key->save(*conn);
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (32, 20, 'all')");
    exec("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1, DD_TTL) VALUES "
         "(20, 'all', 1, '192.0.2.1', 60), (20, 'all', 28, '2001:db8::1', 60), "
         "(20, 'all', 15, '10 mx.example.net', 60), (20, 'all', 16, 'hello', 60), "
         "(20, 'all', 33, '10 5 5060 sip.example.net', 60), (20, 'all', 52, '3 1 1 abcd', 60), "
         "(20, 'all', 257, '0 issue ca.example.net', 60), (20, 'all', 44, '1 2 abcd', 60), "
         "(20, 'all', 2, 'ns.example.net', 60), (20, 'all', 12, 'ptr.example.net', 60)");

    // The keys, the zone in full (a host change after it is part of it) and,
    // once the primary has it, the secondaries' copies.
    ASSERT_TRUE(DnsLog::domainAdd(*conn, 20, 1));
    const uint64_t addRow = number("SELECT MIN(OL_ID) FROM OBJECTLOG");
    DnsLog::subdomainUpdate(*conn, 32, 0);
    DnsLog::updateDns(*conn, 0);
    collect();
    answer(0, {{"status", true}, {"id", addRow}});
    collect();
    ASSERT_GE(docs.size(), 4u);

    // Host changes of each kind, the zone's update with its keys and then
    // without them, and the removals.
    for (auto [sd, type] : {std::pair<uint64_t, uint32_t>{32, 0}, {32, 2}, {31, 5}})
        DnsLog::subdomainUpdate(*conn, sd, type);
    DnsLog::domainUpdate(*conn, 20, nullptr);
    DnsLog::updateDns(*conn, 0);
    collect();
    exec("UPDATE DOMAINS SET D_DNSSEC=0 WHERE D_ID=20");
    DnsLog::domainUpdate(*conn, 20, nullptr);
    DnsLog::subdomainDelete(*conn, 20, "old");
    DnsLog::updateDns(*conn, 0);
    collect();
    // A zone's removal takes its rows not yet sent with it.
    DnsLog::domainDelete(*conn, 20);
    DnsLog::updateDns(*conn, 0);
    collect();

    std::set<std::string> commands;
    for (const json& doc : docs)
        commands.insert(doc.value("cmd", "") + (doc.contains("data") ? "+data" : "") +
            (doc.contains("dnssec") ? "+dnssec" : ""));
    EXPECT_EQ(commands, (std::set<std::string>{"addZone", "addZone+dnssec", "delZone", "updateKeys",
                            "updateSubdomain", "updateSubdomain+data", "updateZone", "updateZone+dnssec"}));
    documentmembers::holdToDeclaration(declared, "QV.dns.update", docs);
}

// A refused host change waits for its time, then goes again with what the
// host holds by then, also when nothing else is pushed: the server's timer
// asks retryDue once a second and runs retryRefused.
TEST_P(DnsPush, ARefusedHostChangeGoesAgainAtItsTimeWithTheHostAsItIsThen)
{
    forgetRetries();
    DnsLog::subdomainUpdate(*conn, 31, 5);
    const uint64_t row = lastRow();
    DnsLog::updateDns(*conn, 0);
    EXPECT_EQ(commands(0), (std::vector<std::string>{"updateSubdomain " + id(row)}));
    const time_t refused = time(nullptr);
    answer(0, {{"status", false}, {"id", row}, {"detail", "the name server refused the update: SERVFAIL"}});
    EXPECT_EQ(text("SELECT NS_STATUS FROM NAMESERVERS WHERE NS_ID=10"), "4");
    EXPECT_EQ(text("SELECT NS_STATUSMSG FROM NAMESERVERS WHERE NS_ID=10"),
        "the name server refused the update: SERVFAIL");

    // Not before its time, whichever push runs meanwhile.
    DnsLog::updateDns(*conn, 0);
    DnsLog::retryRefused(*conn);
    EXPECT_TRUE(commands(0).empty());
    EXPECT_FALSE(DnsLog::retryDue(refused + 25));
    EXPECT_TRUE(DnsLog::retryDue(refused + 32));
    EXPECT_FALSE(DnsLog::retryDue(refused + 32)) << "the timer queues one run per due time";

    exec("UPDATE DOMAINDATA SET DD_DATA1='shop.example.org' WHERE DD_HOST='www'");
    timePasses();
    DnsLog::retryRefused(*conn);
    const std::vector<json> again = sent(0);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["id"], row);
    EXPECT_EQ(again[0]["data"], (json{{"cname", {{"data", "shop.example.org"}, {"ttl", 300}}}}));
    // Gone out: not again before its answer.
    DnsLog::updateDns(*conn, 0);
    EXPECT_TRUE(commands(0).empty());

    answer(0, {{"status", true}, {"id", row}});
    EXPECT_EQ(number("SELECT COUNT(*) FROM OBJECTLOG"), 0u);
    EXPECT_EQ(text("SELECT NS_STATUS FROM NAMESERVERS WHERE NS_ID=10"), "3");
    DnsLog::retryRefused(*conn);
    EXPECT_FALSE(DnsLog::retryDue(refused + 86400)) << "nothing is left to go again";
}

// A change the name server refuses every time goes six times, each wait
// twice the one before, and then stays in the journal, unsent, with the
// name server's reason. A later change of the host goes at once and, once
// confirmed, takes the failed row with it.
TEST_P(DnsPush, AHostChangeRefusedEveryTimeStopsAfterItsTriesWithTheReason)
{
    forgetRetries();
    DnsLog::subdomainUpdate(*conn, 31, 5);
    const uint64_t row = lastRow();
    const std::string reason = "the name server refused the update: REFUSED";
    const long waits[] = {30, 60, 120, 240, 480};
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (attempt == 0) {
            DnsLog::updateDns(*conn, 0);
        } else {
            timePasses();
            DnsLog::retryRefused(*conn);
        }
        ASSERT_EQ(commands(0), (std::vector<std::string>{"updateSubdomain " + id(row)})) << attempt;
        const time_t refused = time(nullptr);
        answer(0, {{"status", false}, {"id", row}, {"detail", reason}});
        if (attempt < 5) {
            EXPECT_FALSE(DnsLog::retryDue(refused + waits[attempt] - 5)) << attempt;
            EXPECT_TRUE(DnsLog::retryDue(refused + waits[attempt] + 2)) << attempt;
        }
    }
    EXPECT_EQ(text("SELECT OL_TRIES FROM OBJECTLOG WHERE OL_ID=" + id(row)), "6");
    EXPECT_EQ(number("SELECT COUNT(*) FROM OBJECTLOG WHERE OL_SPOOL IS NULL AND OL_ID=" + id(row)), 1u);
    EXPECT_EQ(text("SELECT OL_DATA FROM OBJECTLOG WHERE OL_ID=" + id(row)), reason);
    EXPECT_EQ(text("SELECT NS_STATUS FROM NAMESERVERS WHERE NS_ID=10"), "4");
    EXPECT_EQ(text("SELECT NS_STATUSMSG FROM NAMESERVERS WHERE NS_ID=10"), reason);
    for (int round = 0; round < 2; ++round) {
        timePasses();
        DnsLog::retryRefused(*conn);
        DnsLog::updateDns(*conn, 0);
        EXPECT_TRUE(commands(0).empty()) << round;
    }
    EXPECT_FALSE(DnsLog::retryDue(time(nullptr) + 86400));

    DnsLog::subdomainUpdate(*conn, 31, 5);
    const uint64_t later = lastRow();
    DnsLog::updateDns(*conn, 0);
    EXPECT_EQ(commands(0), (std::vector<std::string>{"updateSubdomain " + id(later)}));
    answer(0, {{"status", true}, {"id", later}});
    EXPECT_EQ(number("SELECT COUNT(*) FROM OBJECTLOG"), 0u);
}

// Rows behind a refused one go in their order without waiting for it;
// when it goes again, out of that order, it must not undo what they did.
TEST_P(DnsPush, ARefusedHostChangeHoldsUpNothingBehindItAndUndoesNothingOfIt)
{
    forgetRetries();
    const json refusal = {{"status", false}, {"detail", "SERVFAIL"}};
    auto refuse = [&](uint64_t row) {
        json a = refusal;
        a["id"] = row;
        answer(0, a);
    };
    // The host's change is refused; the apex's after it goes at once, and
    // so does a later change of the same host, whose confirmation covers
    // the refused one.
    DnsLog::subdomainUpdate(*conn, 31, 5);
    const uint64_t www = lastRow();
    DnsLog::updateDns(*conn, 0);
    EXPECT_EQ(commands(0).size(), 1u);
    refuse(www);
    DnsLog::subdomainUpdate(*conn, 30, 1);
    const uint64_t apex = lastRow();
    DnsLog::updateDns(*conn, 0);
    EXPECT_EQ(commands(0), (std::vector<std::string>{"updateSubdomain " + id(apex)}));
    answer(0, {{"status", true}, {"id", apex}});
    DnsLog::subdomainUpdate(*conn, 31, 5);
    const uint64_t wwwAgain = lastRow();
    DnsLog::updateDns(*conn, 0);
    EXPECT_EQ(commands(0), (std::vector<std::string>{"updateSubdomain " + id(wwwAgain)}));
    answer(0, {{"status", true}, {"id", wwwAgain}});
    EXPECT_EQ(number("SELECT COUNT(*) FROM OBJECTLOG"), 0u);

    // A removal is refused and the name is made again before it goes
    // again: the new host's records stay, and the removal is dropped.
    DnsLog::subdomainDelete(*conn, 20, "shop");
    const uint64_t removal = lastRow();
    DnsLog::updateDns(*conn, 0);
    EXPECT_EQ(commands(0), (std::vector<std::string>{"updateSubdomain " + id(removal)}));
    refuse(removal);
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (32, 20, 'shop')");
    exec("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1, DD_TTL) VALUES (20, 'shop', 1, "
         "'192.0.2.80', 60)");
    DnsLog::subdomainUpdate(*conn, 32, 0);
    const uint64_t shop = lastRow();
    DnsLog::updateDns(*conn, 0);
    EXPECT_EQ(commands(0), (std::vector<std::string>{"updateSubdomain " + id(shop)}));
    answer(0, {{"status", true}, {"id", shop}});
    timePasses();
    DnsLog::retryRefused(*conn);
    EXPECT_TRUE(commands(0).empty());
    EXPECT_EQ(number("SELECT COUNT(*) FROM OBJECTLOG"), 0u);

    // A refused removal of a name that stays gone goes again.
    DnsLog::subdomainDelete(*conn, 20, "old");
    const uint64_t old = lastRow();
    DnsLog::updateDns(*conn, 0);
    EXPECT_EQ(commands(0).size(), 1u);
    refuse(old);
    timePasses();
    DnsLog::retryRefused(*conn);
    const std::vector<json> got = sent(0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["host"], "old");
    EXPECT_FALSE(got[0].contains("data"));
    answer(0, {{"status", true}, {"id", old}});
    EXPECT_EQ(number("SELECT COUNT(*) FROM OBJECTLOG"), 0u);
}

// Two changes journaled at once on connections of their own, the later one
// committed and pushed first: the earlier one must not fall behind the
// position that push handed out (it would never go). The earlier writer
// gives the later one two seconds to overtake it.
TEST_P(DnsPush, AChangeCommittedAfterALaterOneOfAnotherZoneStillGoes)
{
    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_DNSSETID, D_SERIAL) VALUES (21, 'example.net', 1, 2026010101)");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (40, 21, 'www')");
    std::promise<void> journaled, overtaken;
    std::thread earlier([&] {
        DB::Connection c = DbPool::getConnection();
        {
            DB::Transaction tx(c);
            DnsLog::subdomainUpdate(c, 31, 5);
            journaled.set_value();
            overtaken.get_future().wait_for(std::chrono::seconds(2));
            tx.commit();
        }
        DnsLog::updateDns(c, 1);
    });
    journaled.get_future().wait();
    {
        DB::Connection c = DbPool::getConnection();
        {
            DB::Transaction tx(c);
            DnsLog::subdomainUpdate(c, 40, 1);
            tx.commit();
        }
        DnsLog::updateDns(c, 1);
    }
    overtaken.set_value();
    earlier.join();
    DnsLog::updateDns(*conn, 0);
    std::set<uint64_t> got;
    const size_t rows = number("SELECT COUNT(*) FROM OBJECTLOG WHERE OL_SRVID=10");
    qvtest::runUntil(links[0].loop, [&] {
        for (const json& body : sent(0))
            got.insert(body["id"].get<uint64_t>());
        return got.size() >= rows;
    });
    std::set<uint64_t> journal;
    auto s = conn->prepare("SELECT OL_ID FROM OBJECTLOG WHERE OL_SRVID=10");
    s->execute();
    while (DB::Row* r = s->fetchRow())
        journal.insert(r->uint64("OL_ID"));
    EXPECT_EQ(journal.size(), 2u);
    EXPECT_EQ(got, journal);
}

// Writers change hosts on connections of their own while the agent refuses
// some changes once and some always, and the refused ones go again. In the
// end every host is either confirmed with what it holds now or failed with
// the reason; no row is left that nothing will ever send.
TEST_P(DnsPush, RefusedHostChangesGoAgainWhileOtherHostsChange)
{
    constexpr int kWriters = 3, kHostsEach = 10, kRounds = 2;
    forgetRetries();
    const uint64_t firstHost = 100;
    for (int i = 0; i < kWriters * kHostsEach; ++i) {
        const std::string sd = std::to_string(firstHost + static_cast<uint64_t>(i)), name = "h" + std::to_string(i);
        exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (" + sd + ", 20, '" + name + "')");
        exec("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1, DD_TTL) VALUES (20, '" + name +
             "', 1, '192.0.2.0', 60)");
    }
    // h0, h7, h14, ... are always refused; every third other host once.
    auto broken = [](int host) { return host % 7 == 0; };
    auto flaky = [](int host) { return host % 3 == 1; };

    std::atomic<int> writersLeft{kWriters};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int round = 1; round <= kRounds; ++round)
                for (int k = 0; k < kHostsEach; ++k) {
                    const int host = w * kHostsEach + k;
                    const std::string address = "192.0.2." + std::to_string(round);
                    const std::string name = "h" + std::to_string(host);
                    againOnConflict([&] {
                        DB::Connection c = DbPool::getConnection();
                        {
                            DB::Transaction tx(c);
                            auto u = c.prepare("UPDATE DOMAINDATA SET DD_DATA1=:1 WHERE DD_HOST=:2");
                            u->bindString(address.c_str());
                            u->bindString(name.c_str());
                            u->execute();
                            u.reset();
                            DnsLog::subdomainUpdate(c, firstHost + static_cast<uint64_t>(host), 1);
                            tx.commit();
                        }
                        DnsLog::updateDns(c, 1);
                    });
                }
            --writersLeft;
        });

    // The agent: answers each change as its host's part says and sends the
    // refused ones on their way again, as the timer would.
    std::map<std::string, int> refusals;
    std::map<std::string, std::string> served;
    std::string seenIds;
    auto settled = [&] {
        return number("SELECT COUNT(*) FROM OBJECTLOG WHERE OL_SRVID=10 AND OL_TRIES<6") == 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (writersLeft > 0 || !settled()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "rows left behind: " << leftBehind() << " seen "
            << seenIds;
        // What the writers' threads could not write at once waits for the
        // connection's loop.
        int turns = 0;
        qvtest::runUntil(links[0].loop, [&] { return turns++ > 0; }, 1.0);
        for (const json& body : sent(0)) {
            if (body.value("cmd", "") != "updateSubdomain" || !body["id"].is_number_unsigned())
                continue;
            seenIds += body["id"].dump() + " ";
            const std::string host = body["host"].get<std::string>();
            const int n = std::stoi(host.substr(1));
            if (broken(n) || (flaky(n) && refusals[host] == 0)) {
                ++refusals[host];
                answer(0, {{"status", false}, {"id", body["id"]}, {"detail", "REFUSED " + host}});
                continue;
            }
            served[host] = body["data"]["a"][0]["data"].get<std::string>();
            answer(0, {{"status", true}, {"id", body["id"]}});
        }
        timePasses();
        DB::Connection c = DbPool::getConnection();
        DnsLog::retryRefused(c);
    }
    for (std::thread& t : writers)
        t.join();

    for (int n = 0; n < kWriters * kHostsEach; ++n) {
        const std::string host = "h" + std::to_string(n), sd = std::to_string(firstHost + static_cast<uint64_t>(n));
        const std::string rows = "SELECT COUNT(*) FROM OBJECTLOG WHERE OL_OBJTYPE=2 AND OL_SRVID=10 AND OL_OBJID=" + sd;
        if (broken(n)) {
            EXPECT_GE(number(rows), 1u) << host;
            EXPECT_EQ(number(rows + " AND (OL_TRIES<>6 OR OL_DATA<>'REFUSED " + host + "')"), 0u) << host;
            EXPECT_EQ(served.count(host), 0u) << host;
        } else {
            EXPECT_EQ(number(rows), 0u) << host;
            EXPECT_EQ(served[host], "192.0.2." + std::to_string(kRounds)) << host;
        }
    }
}

// A host changed while its zone's addZone is still unanswered waits, and
// when no answer releases it and nothing else changes, the timer sends it
// at the hold's end; a process that did not hold it finds it too.
TEST_P(DnsPush, AHostChangeHeldForItsNewZoneGoesAtTheHoldsEndWithNothingElseChanging)
{
    forgetRetries();
    ASSERT_TRUE(DnsLog::domainAdd(*conn, 20, 1));
    const uint64_t zone = number("SELECT MIN(OL_ID) FROM OBJECTLOG");
    DnsLog::updateDns(*conn, 0);
    EXPECT_EQ(commands(0), (std::vector<std::string>{"addZone " + id(zone)}));
    ASSERT_TRUE(DnsLog::subdomainUpdate(*conn, 31, 5));
    const uint64_t row = lastRow();
    DnsLog::updateDns(*conn, 0);
    EXPECT_TRUE(commands(0).empty());
    // The push's own clock: time() reads the kernel's second as of its last
    // tick, which for a few milliseconds after a second's turn is still the
    // one before, and the hold's end would then fall a second after held + 90.
    const time_t held = Date().toEpoch();

    EXPECT_FALSE(DnsLog::retryDue(held + 60));
    EXPECT_TRUE(DnsLog::retryDue(held + 90));
    // As a process started after the hold: its one look finds the row.
    forgetRetries();
    DnsLog::retryRefused(*conn);
    EXPECT_TRUE(commands(0).empty()) << "not before the hold's end";
    EXPECT_TRUE(DnsLog::retryDue(held + 90));

    exec("UPDATE OBJECTLOG SET OL_SPOOL='2020-01-01 00:00:00' WHERE OL_ID=" + id(row));
    DnsLog::retryRefused(*conn);
    const std::vector<json> got = sent(0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["cmd"], "updateSubdomain");
    EXPECT_EQ(got[0]["id"], row);
    EXPECT_EQ(got[0]["data"], (json{{"cname", {{"data", "example.org"}, {"ttl", 300}}}}));
    // Gone: the timer has nothing more to run for it, and the
    // secondaries' addZone rows wait for the primary, not for it.
    EXPECT_FALSE(DnsLog::retryDue(std::numeric_limits<time_t>::max()));
}

// The calling thread, and the threads it starts meanwhile, on the CPU it
// runs on, until the end of the scope.
class OneCpu {
public:
    OneCpu()
    {
        saved = sched_getaffinity(0, sizeof before, &before) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(std::max(0, sched_getcpu()), &one);
        EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    }
    ~OneCpu()
    {
        if (saved)
            sched_setaffinity(0, sizeof before, &before);
    }
    OneCpu(const OneCpu&) = delete;
    OneCpu& operator=(const OneCpu&) = delete;

private:
    cpu_set_t before;
    bool saved = false;
};

// Writers change the address of a few hosts' IP groups on connections of
// their own and push after each commit while two more pushers run, as the
// timer's does. Each change counts its address up by one under the
// address's row lock, so the address orders the builds: what the agent
// receives for a host must never go back, and the last it received is
// what the panel holds. (A build reads the address first and the host's
// own records after it; on SQLite that second read can wait for a
// writer's commit, which is when another push overtook it.)
TEST_P(DnsPush, ParallelPushesNeverDeliverAnOlderBuildOfAHostAfterANewerOne)
{
    constexpr int kWriters = 4, kChangesEach = 60, kHosts = 3, kPushers = 4, kOwnRecords = 300;
    const uint64_t firstHost = 100;
    // Host i's address: 10.(i+1).(n/256).(n%256) for its n-th change.
    const auto address = [](uint64_t host, uint64_t n) {
        return "10." + std::to_string(host + 1) + "." + std::to_string(n / 256) + "." + std::to_string(n % 256);
    };
    const auto counted = [](const std::string& a) {
        const size_t dot = a.rfind('.'), before = a.rfind('.', dot - 1);
        return std::stoull(a.substr(before + 1, dot - before - 1)) * 256 + std::stoull(a.substr(dot + 1));
    };
    for (int i = 0; i < kHosts; ++i) {
        const std::string n = std::to_string(i), sd = std::to_string(firstHost + static_cast<uint64_t>(i));
        exec("INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS) VALUES (8" + n + ", 1, 4, '" +
             address(static_cast<uint64_t>(i), 0) + "')");
        exec("INSERT INTO IPGROUPS (IG_ID, IG_NAME, IG_SERVERID, IG_CUSTOMERID) VALUES (7" + n + ", 'g" + n +
             "', 1, 1)");
        exec("INSERT INTO IPGROUPADDRS (IGA_GROUPID, IGA_IPID) VALUES (7" + n + ", 8" + n + ")");
        exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_IPGROUPID) VALUES (" + sd + ", 20, 'h" + n +
             "', 7" + n + ")");
        // Records of its own that take a while to read and build, after
        // the address has been read.
        std::string records;
        for (int r = 0; r < kOwnRecords; ++r)
            records += std::string(r ? ", " : "") + "(20, 'h" + n + "', 1, '192.0.2." + std::to_string(r % 250) +
                "', " + std::to_string(60 + r) + ")";
        exec("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1, DD_TTL) VALUES " + records);
    }
    // All on one CPU, as on a busy server: a push that has read a host's
    // address waits for its turn to send while another one runs whole.
    OneCpu pinned;
    std::atomic<int> writersLeft{kWriters};
    // The pushers run once for each commit they have not yet seen: pushes
    // that found nothing new would only hold the writers up.
    std::mutex mtx;
    std::condition_variable committed;
    uint64_t commits = 0;
    bool stop = false;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            for (int n = 0; n < kChangesEach; ++n) {
                const int host = (w + n) % kHosts;
                const uint64_t ip = 80 + static_cast<uint64_t>(host);
                againOnConflict([&] {
                    DB::Connection c = DbPool::getConnection();
                    {
                        DB::Transaction tx(c);
                        std::string now;
                        {
                            auto q = c.prepare("SELECT IP_ADDRESS FROM IPS WHERE IP_ID=:1 FOR UPDATE");
                            q->bindUInt64(&ip);
                            q->execute();
                            now = q->fetchRow()->string("IP_ADDRESS");
                        }
                        const std::string next = address(static_cast<uint64_t>(host), counted(now) + 1);
                        auto u = c.prepare("UPDATE IPS SET IP_ADDRESS=:1 WHERE IP_ID=:2");
                        u->bindString(next.c_str());
                        u->bindUInt64(&ip);
                        u->execute();
                        u.reset();
                        DnsLog::subdomainUpdate(c, firstHost + static_cast<uint64_t>(host), 1);
                        tx.commit();
                    }
                    {
                        std::lock_guard<std::mutex> lock(mtx);
                        ++commits;
                    }
                    committed.notify_all();
                    DnsLog::updateDns(c, 1);
                });
            }
            --writersLeft;
        });
    for (int p = 0; p < kPushers; ++p)
        threads.emplace_back([&] {
            uint64_t seen = 0;
            for (;;) {
                {
                    std::unique_lock<std::mutex> lock(mtx);
                    committed.wait(lock, [&] { return stop || commits != seen; });
                    if (stop)
                        return;
                    seen = commits;
                }
                // Taken for the push only: the pool is the writers' too.
                DB::Connection c = DbPool::getConnection();
                DnsLog::updateDns(c, 0);
            }
        });

    std::map<std::string, uint64_t> last;
    std::vector<std::string> backwards;
    const auto take = [&] {
        for (const json& body : sent(0)) {
            if (body.value("cmd", "") != "updateSubdomain")
                continue;
            const std::string host = body["host"].get<std::string>();
            ASSERT_TRUE(body["data"].contains("a")) << body.dump();
            const json& a = body["data"]["a"].at(0);
            const uint64_t n = counted(a.is_string() ? a.get<std::string>() : a.value("data", ""));
            if (last.count(host) && n < last[host])
                backwards.push_back(host + " " + std::to_string(n) + " after " + std::to_string(last[host]));
            last[host] = n;
        }
    };
    const auto held = [&](int i) { return counted(text("SELECT IP_ADDRESS FROM IPS WHERE IP_ID=8" + id(i))); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (writersLeft > 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << commits << " commits";
        // What the threads could not write at once waits for the loop.
        int turns = 0;
        qvtest::runUntil(links[0].loop, [&] { return turns++ > 0; }, 1.0);
        take();
    }
    {
        std::lock_guard<std::mutex> lock(mtx);
        stop = true;
    }
    committed.notify_all();
    for (std::thread& t : threads)
        t.join();
    DnsLog::updateDns(*conn, 0);
    qvtest::runUntil(links[0].loop, [&] {
        take();
        for (int i = 0; i < kHosts; ++i)
            if (last["h" + std::to_string(i)] != held(i))
                return false;
        return true;
    });
    EXPECT_TRUE(backwards.empty()) << ::testing::PrintToString(backwards);
    uint64_t changes = 0;
    for (int i = 0; i < kHosts; ++i) {
        EXPECT_EQ(last["h" + std::to_string(i)], held(i)) << i;
        changes += held(i);
    }
    EXPECT_EQ(changes, static_cast<uint64_t>(kWriters * kChangesEach));
}

QV_ON_BOTH_BACKENDS(DnsPush);

} // namespace dnslogpush_test
