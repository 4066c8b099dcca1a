// Wildcard certificates on SQLite and MariaDB: the order's TXT records go
// into the customer's own zone through the DNS journal, the validation
// check waits for the name server's agent, and the records go when the
// validation is done; names in zones that are not the customer's, or
// challenge values that are not plain digests, are refused before anything
// is written. The module runs read the account and provider through their
// objects and refuse a module name that is no program name. The order of a
// host's name waits until the host's web server has reported it served.

#include "LoopThread.h"
#include "ServiceObjectFixture.h"
#include "TestSupport.h"
#include "TlsModuleDouble.h"

#include "common/Crypt.h"
#include "common/ProcessManager.h"
#include "server/Dns/DnsLog.h"
#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Tls/TlsJob.h"
#include "server/Objects/Web/WebServerDocument.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace tlsdns_test {

namespace {

using json = nlohmann::json;
using Objects::TlsJob;

const char* const kDigestA = "d1gestA-0123456789abcdefghijklmnopqrstuvwxy";
const char* const kDigestB = "d1gestB-0123456789abcdefghijklmnopqrstuvwxy";

class TlsDns : public serviceobjecttest::TwoAgentsDb {
protected:
    void seed() override
    {
        const json account = {{"kid", "https://ca.test/acct/7"}, {"key", "k"}};
        for (const std::string& sql : {
                 std::string("UPDATE CUSTOMERS SET CUST_IDRIGHT=4 WHERE CUST_ID=1"),
                 std::string("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, "
                             "CUST_IDLEVEL) VALUES (2, 'C200', 1, 2, 3, 2)"),
                 std::string("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (2, 'ns1', 1)"),
                 std::string("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (3, 'web2', 1)"),
                 std::string("INSERT INTO NAMESERVERS (NS_ID, NS_SERVERID, NS_TYPE, NS_NAME, NS_FOUND) VALUES (70, 2, "
                             "1, 'bind', 1)"),
                 std::string("INSERT INTO DNSTEMPLATES (DT_ID, DT_CUSTOMERID, DT_NAME, DT_PRISRV) VALUES (60, 1, 't', "
                             "70)"),
                 std::string("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME) VALUES (50, 1, 'mine')"),
                 std::string("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME) VALUES (51, 2, 'theirs')"),
                 std::string("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID, D_DNSSETID, D_SERIAL) "
                             "VALUES (80, 'site.test', 'site.test', 50, 60, 1)"),
                 std::string("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID, D_DNSSETID, D_SERIAL) "
                             "VALUES (81, 'other.test', 'other.test', 51, 60, 1)"),
                 std::string("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID, D_DNSSETID, D_SERIAL) "
                             "VALUES (82, 'deep.site.test', 'deep.site.test', 51, 60, 1)"),
                 std::string("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID) VALUES (83, "
                             "'unserved.test', 'unserved.test', 50)"),
                 std::string("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_HOST_IDN) VALUES (90, 80, "
                             "'_acme-challenge.own', '_acme-challenge.own')"),
                 std::string("INSERT INTO SSLPROVIDERS (SP_ID, SP_NAME, SP_MODULE, SP_CONFIG, SP_CACHE, SP_CONFIG_TS) "
                             "VALUES (1, 'Test CA', 'vevi', '{\"directory\":\"https://ca.test/dir\"}', "
                             "'{\"nonce\":\"n1\"}', '2026-01-01 00:00:00')"),
                 "INSERT INTO SSLACCOUNTS (SA_ID, SA_CUSTOMERID, SA_PROVIDERID, SA_ACCOUNTOBJ) VALUES (5, 1, 1, '" +
                     Crypt::encrypt(account.dump()) + "')",
                 std::string("INSERT INTO SSLPRODUCTS (SPR_ID, SPR_ACCOUNTID, SPR_NAME) VALUES (6, 5, 'dv')"),
             })
            exec(sql);
    }

    void exec(const std::string& sql)
    {
        auto s = conn->prepare(sql.c_str());
        s->execute();
    }

    // A certificate of customer 1 with those names and a new job for it.
    uint64_t certJob(uint64_t cert, const std::vector<std::string>& names)
    {
        exec("INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_CUSTOMERID, SSL_PRODUCTID) VALUES (" + std::to_string(cert) +
             ", 'w', 1, 6)");
        for (const auto& n : names) {
            auto s = conn->prepare("INSERT INTO SSLCERTDOMAINS (SCD_SSLID, SCD_NAME) VALUES (:1, :2)");
            s->bindUInt64(&cert);
            s->bindString(n.c_str());
            s->execute();
        }
        exec("INSERT INTO TLSJOBS (TJ_SSLID, TJ_REQUESTED, TJ_STATUS, TJ_EXPIRE) VALUES (" + std::to_string(cert) +
             ", '2026-01-01 00:00:00', 0, '2030-01-01 00:00:00')");
        return conn->lastInsertId();
    }

    std::shared_ptr<TlsJob> load(uint64_t id)
    {
        auto s = conn->prepare(("SELECT * FROM TLSJOBS WHERE TJ_ID=" + std::to_string(id)).c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        return row ? std::make_shared<TlsJob>(row) : nullptr;
    }

    // One step of the job, and the end of the module run it started.
    bool step(uint64_t id)
    {
        const bool taken = load(id)->process(*conn);
        testsupport::waitUntil([] { return ProcessManager::openProcesses() == 0; }, 30);
        EXPECT_EQ(ProcessManager::openProcesses(), 0u);
        return taken;
    }

    std::string txt(uint64_t zone, const std::string& host)
    {
        return text("SELECT DD_DATA1 FROM DOMAINDATA WHERE DD_DOMAINID=" + std::to_string(zone) + " AND DD_HOST='" +
                    host + "' AND DD_TYPE=16 ORDER BY DD_DATA1");
    }

    static json dnsChallenge(const std::string& digest)
    {
        return {{"method", "dns"}, {"rrtype", "txt"}, {"record", "_acme-challenge."}, {"contents", digest}};
    }

    // A successful order answer with one authorization.
    static std::string orderAnswer(const std::string& domain, const json& challenges)
    {
        json authz = {{"domain", domain}};
        authz["challenges"] = challenges;
        json answer = {{"success", true}};
        answer["validations"] = json::array({authz});
        return answer.dump();
    }

    void SetUp() override
    {
        TwoAgentsDb::SetUp();
        ProcessManager::init(lt.loop);
    }

    LoopThread lt;
    tlstest::ModuleDouble mod;
};

TEST_P(TlsDns, AWildcardIsProvenThroughTheCustomersZoneAndItsRecordsGoWhenTheValidationIsDone)
{
    const uint64_t id = certJob(12, {"*.site.test", "site.test"});
    // Two authorizations of site.test (the wildcard's and the name's own);
    // the name's own also offers a file, which is not published; a dns
    // challenge for a name the certificate does not prove this way is not
    // written anywhere.
    json wildcardAuthz = {{"domain", "site.test"}, {"expires", "2027-01-05T00:00:00Z"}};
    wildcardAuthz["challenges"] = json::array({dnsChallenge(kDigestA)});
    json nameAuthz = {{"domain", "site.test"}};
    nameAuthz["challenges"] = json::array(
        {json{{"method", "file"}, {"path", "/.well-known/acme-challenge/t0k"}, {"contents", "t0k.x"}}, dnsChallenge(kDigestB)});
    json elsewhere = {{"domain", "other.test"}};
    elsewhere["challenges"] = json::array({dnsChallenge(kDigestA)});
    json answer = {{"success", true}, {"order", {{"status", "validationsLoaded"}}}};
    answer["validations"] = json::array({wildcardAuthz, nameAuthz, elsewhere});
    mod.answer(answer.dump());
    ASSERT_TRUE(step(id));

    // The module got the account and the provider as their objects hold
    // them (the account decrypted), and every name to order.
    const json request = json::parse(mod.request());
    EXPECT_EQ(request["account"], (json{{"kid", "https://ca.test/acct/7"}, {"key", "k"}}));
    EXPECT_EQ(request["configuration"], (json{{"directory", "https://ca.test/dir"}, {"timeBudget", 20}}));
    EXPECT_EQ(request["cache"], (json{{"nonce", "n1"}}));
    EXPECT_EQ(request["domains"], (json{"*.site.test", "site.test"}));
    EXPECT_EQ(mod.args(), "requestCertificate\n");

    EXPECT_EQ(text("SELECT TJ_STATUS FROM TLSJOBS"), "1");
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLFILEAUTH"), "0");
    EXPECT_EQ(txt(80, "_acme-challenge"), std::string(kDigestA) + ";" + kDigestB);
    EXPECT_EQ(text("SELECT COUNT(*) FROM DOMAINDATA WHERE DD_DOMAINID=81"), "0");
    const std::string host = text("SELECT SD_ID FROM SUBDOMAINS WHERE SD_DOMAINID=80 AND SD_HOST='_acme-challenge' AND "
                                  "SD_INTERNAL=1");
    ASSERT_NE(host, "");
    // Journalled for the zone's primary and pushed to its agent.
    const std::string journal = text("SELECT OL_ID FROM OBJECTLOG WHERE OL_OBJTYPE=2 AND OL_SRVTYPE=1 AND OL_SRVID=70 "
                                     "AND OL_OBJID=" + host);
    ASSERT_NE(journal, "");
    EXPECT_FALSE(sent(link1, "QV.dns.update").empty());

    // Until the name server's agent has carried the change out, the
    // authority is not asked.
    EXPECT_TRUE(step(id));
    EXPECT_EQ(text("SELECT TJ_STATUS FROM TLSJOBS"), "1");
    EXPECT_EQ(mod.runs(), 1u);
    json done = {{"status", true}, {"id", std::stoull(journal)}};
    DnsLog::handleUpdateStatus(answerOn(link1, "QV.dns.update.status"), done);
    EXPECT_EQ(text("SELECT COUNT(*) FROM OBJECTLOG WHERE OL_OBJTYPE=2 AND OL_OBJID=" + host), "0");

    mod.answer(R"({"success":true,"final":true,"order":{"status":"validated"}})");
    EXPECT_TRUE(step(id));
    EXPECT_EQ(mod.args(), "checkValidation\n");
    EXPECT_EQ(json::parse(mod.request())["validations"], (json{{"site.test", "dns"}}));
    EXPECT_EQ(text("SELECT TJ_STATUS FROM TLSJOBS"), "4");
    // Validated: the records and their reserved name are gone, and the
    // removal is journalled for the primary.
    EXPECT_EQ(text("SELECT COUNT(*) FROM DOMAINDATA WHERE DD_DOMAINID=80 AND DD_TYPE=16"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_DOMAINID=80 AND SD_INTERNAL=1"), "0");
    EXPECT_EQ(text("SELECT OL_OBJID, OL_DATA FROM OBJECTLOG WHERE OL_OBJTYPE=1 AND OL_EVENT=5 AND OL_SRVID=70"),
              "80:_acme-challenge");
}

TEST_P(TlsDns, AFailedOrderOrAnExpiredJobTakesItsRecordsAway)
{
    const std::string subHost = "_acme-challenge.www";
    for (const bool expire : {false, true}) {
        SCOPED_TRACE(expire ? "expired" : "failed");
        exec("DELETE FROM TLSJOBS");
        exec("DELETE FROM SSLCERTS");
        const uint64_t id = certJob(expire ? 14 : 13, {"*.www.site.test"});
        mod.answer(orderAnswer("www.site.test", json::array({dnsChallenge(kDigestA)})));
        ASSERT_TRUE(step(id));
        ASSERT_EQ(txt(80, subHost), kDigestA);
        if (expire) {
            exec("UPDATE TLSJOBS SET TJ_EXPIRE='2026-01-01 00:00:00'");
            TlsJob::checkPendingOperations(*conn);
            EXPECT_EQ(text("SELECT COUNT(*) FROM TLSJOBS"), "0");
        } else {
            exec("DELETE FROM OBJECTLOG");
            mod.answer(R"({"success":false,"final":true,"detail":"unauthorized"})");
            EXPECT_TRUE(step(id));
            EXPECT_EQ(text("SELECT TJ_STATUS, TJ_MESSAGE FROM TLSJOBS"), "-1:unauthorized");
        }
        EXPECT_EQ(txt(80, subHost), "");
        EXPECT_EQ(text("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_INTERNAL=1"), "0");
    }
}

TEST_P(TlsDns, RecordsAnotherOrderStillNeedsStayUntilThatOrderEnds)
{
    const uint64_t first = certJob(15, {"*.site.test"});
    const uint64_t second = certJob(16, {"*.site.test", "www.site.test"});
    exec("UPDATE SSLCERTS SET SSL_SKIPCHECKS=1");
    mod.answer(orderAnswer("site.test", json::array({dnsChallenge(kDigestA)})));
    ASSERT_TRUE(step(first));
    mod.answer(orderAnswer("site.test", json::array({dnsChallenge(kDigestB)})));
    ASSERT_TRUE(step(second));
    ASSERT_EQ(txt(80, "_acme-challenge"), std::string(kDigestA) + ";" + kDigestB);

    mod.answer(R"({"success":false,"final":true,"detail":"rejected"})");
    exec("DELETE FROM OBJECTLOG");
    ASSERT_TRUE(step(first));
    EXPECT_EQ(text("SELECT TJ_STATUS FROM TLSJOBS WHERE TJ_ID=" + std::to_string(first)), "-1");
    EXPECT_EQ(txt(80, "_acme-challenge"), std::string(kDigestA) + ";" + kDigestB);

    // The last order to end takes them, also when it expires.
    exec("UPDATE TLSJOBS SET TJ_EXPIRE='2026-01-01 00:00:00'");
    TlsJob::checkPendingOperations(*conn);
    EXPECT_EQ(txt(80, "_acme-challenge"), "");
    EXPECT_EQ(text("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_INTERNAL=1"), "0");
}

TEST_P(TlsDns, NewTxtValuesAtTheValidationCheckWaitForTheNameServerAgain)
{
    const uint64_t id = certJob(17, {"*.site.test"});
    exec("UPDATE TLSJOBS SET TJ_STATUS=2");
    mod.answer(orderAnswer("site.test", json::array({dnsChallenge(kDigestB)})));
    ASSERT_TRUE(step(id));
    EXPECT_EQ(txt(80, "_acme-challenge"), kDigestB);
    EXPECT_EQ(text("SELECT TJ_STATUS FROM TLSJOBS"), "1");
    // Not confirmed yet: the authority is not asked.
    EXPECT_TRUE(step(id));
    EXPECT_EQ(mod.runs(), 1u);
}

TEST_P(TlsDns, ANameServersConfirmationOfAHostWakesTheOrdersWaitingForTheirRecords)
{
    std::atomic<int> wakes{0};
    // The wake goes out on the bus, delivered here on the loop thread.
    msgBus.init(&lt.loop, [](std::function<void()> job) { job(); });
    msgBus.connect(MessageBusTypes::TlsJobsPending, UUIDv4(),
        [&](const json&, QvMessageBus::status&) { ++wakes; });
    // Whatever the confirmation triggered has run once a later trigger has.
    auto wakesSoFar = [&] {
        std::atomic<bool> fenced{false};
        lt.loop.watchAsync([&] { fenced = true; }, true)->trigger();
        EXPECT_TRUE(testsupport::waitUntil([&] { return fenced.load(); }, 10));
        return wakes.load();
    };
    const uint64_t job = certJob(18, {"*.site.test"});
    struct Case {
        const char* what;
        int objectType; // 1: a zone, 2: a host
        int jobState;
        int woken;
    } cases[] = {
        {"a host's change, an order waiting", 2, 1, 1},
        {"a zone's change", 1, 1, 0},
        {"no order waiting for its records", 2, 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("UPDATE TLSJOBS SET TJ_STATUS=" + std::to_string(c.jobState) + " WHERE TJ_ID=" + std::to_string(job));
        exec("INSERT INTO OBJECTLOG (OL_OBJTYPE, OL_OBJID, OL_SRVTYPE, OL_SRVID, OL_EVENT, OL_TS) VALUES (" +
             std::to_string(c.objectType) + ", 90, 1, 70, 4, '2026-12-28 00:00:00')");
        const uint64_t row = conn->lastInsertId();
        const int before = wakesSoFar();
        json done = {{"status", true}, {"id", row}};
        DnsLog::handleUpdateStatus(answerOn(link1, "QV.dns.update.status"), done);
        EXPECT_EQ(text("SELECT COUNT(*) FROM OBJECTLOG"), "0");
        EXPECT_EQ(wakesSoFar() - before, c.woken);
    }
    msgBus.shutdown();
}

TEST_P(TlsDns, WildcardsOutsideTheCustomersServedZonesAreRefusedBeforeAnyOrder)
{
    struct Case {
        const char* name;
        const char* expected; // the end of the job's message
    } cases[] = {
        {"*.other.test", "other.test lies in the zone other.test, which is not one of the customer's zones on this "
                         "panel's name servers"},
        {"*.x.other.test", "x.other.test lies in the zone other.test, which is not one of the customer's zones on "
                           "this panel's name servers"},
        // The most specific zone decides, though site.test is ours.
        {"*.deep.site.test", "lies in the zone deep.site.test, which is not one of the customer's zones on this "
                             "panel's name servers"},
        {"*.unserved.test", "lies in the zone unserved.test, which is not one of the customer's zones on this "
                            "panel's name servers"},
        {"*.nowhere.test", "nowhere.test lies in no zone of this panel"},
        {"*.own.site.test", "_acme-challenge.own.site.test is a host of the customer's own"},
        {"*.a'b.site.test", "a'b.site.test is no host name"},
    };
    uint64_t cert = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM TLSJOBS");
        const uint64_t id = certJob(++cert, {"site.test", c.name});
        EXPECT_FALSE(step(id));
        const std::string message = text("SELECT TJ_MESSAGE FROM TLSJOBS");
        EXPECT_EQ(text("SELECT TJ_STATUS FROM TLSJOBS"), "-1");
        EXPECT_EQ(message.rfind("Wildcard names need DNS validation: ", 0), 0u) << message;
        EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    }
    EXPECT_EQ(mod.runs(), 0u);
    EXPECT_EQ(text("SELECT COUNT(*) FROM DOMAINDATA"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_INTERNAL=1"), "0");
}

TEST_P(TlsDns, AChallengeThatIsNoPlainDigestFailsTheOrderAndWritesNothing)
{
    const json bad[] = {
        dnsChallenge("x\" IN A 192.0.2.1"),
        dnsChallenge(std::string(300, 'a')),
        {{"method", "dns"}, {"rrtype", "cname"}, {"record", "_acme-challenge."}, {"contents", kDigestA}},
        {{"method", "dns"}, {"rrtype", "txt"}, {"record", "evil."}, {"contents", kDigestA}},
        {{"method", "dns"}, {"rrtype", "txt"}, {"record", "_acme-challenge."}, {"contents", 7}},
    };
    uint64_t cert = 40;
    for (const auto& challenge : bad) {
        SCOPED_TRACE(challenge.dump());
        exec("DELETE FROM TLSJOBS");
        const uint64_t id = certJob(++cert, {"*.site.test"});
        // A good value beside the bad one is not written either.
        mod.answer(orderAnswer("site.test", json::array({dnsChallenge(kDigestA), challenge})));
        ASSERT_TRUE(step(id));
        EXPECT_EQ(text("SELECT TJ_STATUS, TJ_MESSAGE FROM TLSJOBS"),
                  "-1:DNS validation other than a _acme-challenge TXT value from the certificate module");
        EXPECT_EQ(text("SELECT COUNT(*) FROM DOMAINDATA"), "0");
        EXPECT_EQ(text("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_INTERNAL=1"), "0");
        EXPECT_EQ(text("SELECT COUNT(*) FROM OBJECTLOG"), "0");
    }
}

TEST_P(TlsDns, AProviderModuleThatIsNoProgramNameIsNeverRun)
{
    const uint64_t id = certJob(12, {"site.test"});
    exec("UPDATE SSLCERTS SET SSL_SKIPCHECKS=1");
    for (const char* name : {"../../../bin/sh", "vevi/../x", "", "Vevi"}) {
        SCOPED_TRACE(name);
        exec(std::string("UPDATE SSLPROVIDERS SET SP_MODULE='") + name + "'");
        auto job = load(id);
        try {
            job->process(*conn);
            ADD_FAILURE() << "the run was started";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid TLS module name");
        }
    }
    EXPECT_EQ(mod.runs(), 0u);
    EXPECT_EQ(ProcessManager::openProcesses(), 0u);
}

// A new host is not served before its web server has taken the contract's
// document that names it, and an authority fetching the challenge earlier
// gets another site's 404: the order is not even placed before then. A
// refusal or the answer to an older document keeps it waiting; the answer
// that covers it wakes the driver, and the next step places the order.
TEST_P(TlsDns, AHostsOrderWaitsUntilItsWebServerReportsTheHostServed)
{
    std::atomic<int> wakes{0};
    msgBus.init(&lt.loop, [](std::function<void()> job) { job(); });
    msgBus.connect(MessageBusTypes::TlsJobsPending, UUIDv4(),
        [&](const json&, QvMessageBus::status&) { ++wakes; });
    auto wakesSoFar = [&] {
        std::atomic<bool> fenced{false};
        lt.loop.watchAsync([&] { fenced = true; }, true)->trigger();
        EXPECT_TRUE(testsupport::waitUntil([&] { return fenced.load(); }, 10));
        return wakes.load();
    };
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_HOST_IDN) VALUES (91, 80, 'shop', 'shop')");
    // The second document sent to server 2 (link1) since the host came.
    exec("UPDATE HOSTINGCONTRACTS SET HC_SERVERID=2, HC_UPDATESTATUS=2 WHERE HC_ID=50");
    // A name no host of the panel has waits for nothing.
    const uint64_t id = certJob(19, {"shop.site.test", "elsewhere.example"});
    exec("UPDATE SSLCERTS SET SSL_SKIPCHECKS=1");
    mod.answer(R"({"success":false,"final":true,"detail":"rejected"})");
    // The waiting job says why, with the agent's refusal once it gave one.
    const std::string waiting = "Waiting for the web server to take the configuration of contract 'mine'";
    const std::string refused = waiting + ", which it refused: AH00526: Syntax error on line 7";
    struct Case {
        const char* what;
        json answer;
        bool waits;
        int woken;
        std::string message;
    } cases[] = {
        {"the web server refused the document",
         {{"name", "mine"}, {"status", false}, {"updatestatus", 2}, {"msg", "AH00526: Syntax error on line 7"}}, true, 0,
         refused},
        {"an older document taken", {{"name", "mine"}, {"status", true}, {"updatestatus", 1}}, true, 1, refused},
        {"the document naming the host taken", {{"name", "mine"}, {"status", true}, {"updatestatus", 2}}, false, 1,
         "rejected"},
    };
    EXPECT_FALSE(step(id));
    EXPECT_EQ(text("SELECT TJ_MESSAGE FROM TLSJOBS"), waiting);
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = wakesSoFar();
        Objects::WebServerDocument::booked(answerOn(link1, "QV.web.vhostConfig.status"), c.answer);
        EXPECT_EQ(wakesSoFar() - before, c.woken);
        EXPECT_EQ(step(id), !c.waits);
        EXPECT_EQ(mod.runs(), c.waits ? 0u : 1u);
        EXPECT_EQ(text("SELECT TJ_MESSAGE FROM TLSJOBS"), c.message);
    }
    EXPECT_EQ(text("SELECT TJ_STATUS, TJ_MESSAGE FROM TLSJOBS"), "-1:rejected");
    msgBus.shutdown();
}

} // namespace

QV_ON_BOTH_BACKENDS(TlsDns);

} // namespace tlsdns_test
