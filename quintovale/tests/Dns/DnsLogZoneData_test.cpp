// The zone data that the name servers get, built from rows on both
// backends: record sets of host updates and whole zones, the transfer block,
// the NSEC3 parameters, and what becomes of rows that are no valid zone
// data (they must never reach a zone file or a dynamic update).

#include "CustomerFixture.h"

#include "server/Dns/DnsLog.h"
#include "server/Dns/DnsZoneData.h"

#include "TestSupport.h"

#include <nlohmann/json.hpp>

namespace dnslogzonedata_test {

using nlohmann::json;

// The agent quotes and cuts TXT texts itself (one quoting only): the zone
// data carries the stored text, and a text the agent would refuse, which
// would fail the whole zone there, never leaves.
TEST(DnsTxtZoneText, TextsLeaveAsStoredUnlessTheAgentWouldRefuseThem)
{
    struct Case {
        const char* what;
        std::string text;
        bool valid;
    } cases[] = {
        {"plain", "v=spf1 a -all", true},
        {"empty", "", true},
        {"quotes and backslashes", "a\"b\\c", true},
        {"a line feed would start a new zone-file line", "x\n@ IN A 192.0.2.66", false},
        {"a carriage return", "x\r", false},
        {"parentheses and semicolons", "a;b(c)", true},
        {"bytes beyond ASCII", "m\xc3\xbc", true},
        {"longer than one string", std::string(300, 'k'), true},
        {"longer than the agent takes", std::string(65001, 'k'), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DnsZoneData::validTxt(c.text), c.valid) << c.what;
}

TEST(DnsZoneNames, HostsZonesAndTargetsAreCheckedBeforeTheyLeave)
{
    struct Case {
        std::string name;
        bool host, zone, target;
    } cases[] = {
        {"", true, false, false},
        {"www", true, true, true},
        {"*.shop", true, false, false},
        {"_dmarc", true, true, true},
        {"mail.example.org.", false, false, true},
        {".", false, false, true},
        {"a..b", false, false, false},
        {"bad name", false, false, false},
        {"evil\nexample.org", false, false, false},
        {"../etc", false, false, false},
        {"x/y", false, false, false},
        {"a\"b", false, false, false},
        {std::string(64, 'a'), false, false, false},
        {std::string(63, 'a') + "." + std::string(63, 'b'), true, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DnsZoneData::validHost(c.name), c.host) << c.name;
        EXPECT_EQ(DnsZoneData::validZone(c.name), c.zone) << c.name;
        EXPECT_EQ(DnsZoneData::validTarget(c.name), c.target) << c.name;
    }
}

// A salt is published only as whole bytes in hexadecimal, at most 255 of
// them, as the agent and the name server take it: any other salt (an odd
// count of digits from a 2.x database) is published as none, so that the
// zone is still added.
TEST(DnsNsec3, TheSaltIsUsedWhenItIsWholeHexadecimalBytes)
{
    const struct {
        const char* what;
        const char* salt;
        const char* data;
    } cases[] = {
        {"no salt", nullptr, "1 0 0 -"},
        {"an empty salt", "", "1 0 0 -"},
        {"two bytes", "ab12", "1 0 10 ab12"},
        {"upper case", "AB12", "1 0 10 AB12"},
        {"one digit", "a", "1 0 0 -"},
        {"an odd count of digits", "ab1", "1 0 0 -"},
        {"a record smuggled in", "ab12\nx IN A 1.2.3.4", "1 0 0 -"},
        {"not hexadecimal", "abzz", "1 0 0 -"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DnsZoneData::nsec3param(c.salt), (json{{"data", c.data}})) << c.what;
    const std::string longest(510, 'a'), beyond(512, 'a');
    EXPECT_EQ(DnsZoneData::nsec3param(longest.c_str()), (json{{"data", "1 0 10 " + longest}}));
    EXPECT_EQ(DnsZoneData::nsec3param(beyond.c_str()), (json{{"data", "1 0 0 -"}}));
}

// Zone 20 "example.org": the host www (31) in IP group 60 (192.0.2.10 with
// the NAT address 203.0.113.7, 2001:db8::10) with mail server 40, whose
// first MX host is not set; the host bare (32) without anything.
class DnsZoneRecords : public PanelDb {
protected:
    void SetUp() override
    {
        PanelDb::SetUp();
        for (const char* sql : {
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID, SRV_HOSTNAME) VALUES (2, 'mx', 1, "
                 "'mail.provider.example')",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS, IP_NAT) VALUES (50, 2, 4, "
                 "'192.0.2.10', '203.0.113.7'), (51, 2, 6, '2001:db8::10', ''), (52, 2, 4, '192.0.2.11', NULL)",
                 "INSERT INTO WEBSERVERS (WS_ID, WS_SERVERID, WS_NAME) VALUES (1, 2, 'apache')",
                 "INSERT INTO IPGROUPS (IG_ID, IG_NAME, IG_SERVERID, IG_CUSTOMERID) VALUES (60, 'web', 1, 1)",
                 "INSERT INTO IPGROUPADDRS (IGA_GROUPID, IGA_IPID, IGA_NODNS) VALUES (60, 50, 0), (60, 51, 0), "
                 "(60, 52, 1)",
                 "INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_AUTOSPF) VALUES (40, 2, 'v=spf1 mx -all')",
                 "INSERT INTO DNSTEMPLATES (DT_ID, DT_PRISRV, DT_PRINAME) VALUES (1, 10, 'ns1.example.net')",
                 "INSERT INTO DOMAINS (D_ID, D_NAME, D_DNSSETID) VALUES (20, 'example.org', 1)",
                 "INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_IPGROUPID, SD_MAILSERVERID) VALUES "
                 "(31, 20, 'www', 60, 40)",
                 "INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (32, 20, 'bare')",
             })
            exec(sql);
    }
    void record(const std::string& host, int type, const std::string& data, const char* ttl = "NULL")
    {
        auto s = conn->prepare(
            ("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1, DD_TTL) VALUES (20, :1, :2, :3, "
             + std::string(ttl) + ")")
                .c_str());
        const int32_t t = type;
        s->bindString(host.c_str());
        s->bindInt32(&t);
        s->bindString(data.c_str());
        s->execute();
    }
};

TEST_P(DnsZoneRecords, AHostUpdateCarriesTheAskedKindEvenWhenItIsEmpty)
{
    struct Case {
        const char* what;
        uint64_t host;
        uint32_t type;
        json expected;
    } cases[] = {
        {"no A records: remove them", 32, 1, {{"a", json::array()}}},
        {"no CNAME", 32, 5, {{"cname", nullptr}}},
        {"no PTR", 32, 12, {{"ptr", nullptr}}},
        {"implied addresses are bare, the NAT address is published", 31, 1,
            {{"a", {"203.0.113.7"}}, {"aaaa", {"2001:db8::10"}}}},
        {"the mail server's host name as MX 10", 31, 15,
            {{"mx", {{{"data", "mail.provider.example"}, {"prio", 10}}}}}},
        {"the automatic SPF record without TTL", 31, 16, {{"txt", {{{"data", "v=spf1 mx -all"}}}}}},
        {"NS of a host that is no apex with its own type only", 32, 0, json::object()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DnsZoneData::hostUpdate(*conn, c.host, c.type, false), c.expected) << c.what;
}

TEST_P(DnsZoneRecords, StoredRecordsAreSplitIntoTheirFields)
{
    record("www", 15, "20 mx2.example.org", "600");
    record("www", 16, "V=SPF1 -all");
    record("www", 33, "10 5 5060 sip.example.org");
    record("www", 52, "3 1 1 ab12ef");
    record("www", 257, "0 issue ca.example.net");
    record("www", 44, "4 2  0123abcd");
    record("www", 2, "ns.other.example");
    record("www", 1, "192.0.2.99", "60");
    const json all = DnsZoneData::hostUpdate(*conn, 31, 0, false);
    const json expected = {
        {"a", {"203.0.113.7", {{"data", "192.0.2.99"}, {"ttl", 60}}}},
        {"aaaa", {"2001:db8::10"}},
        {"mx", {{{"data", "mail.provider.example"}, {"prio", 10}}, {{"data", "mx2.example.org"}, {"prio", 20}, {"ttl", 600}}}},
        // An SPF record of its own, in any case: no automatic one.
        {"txt", {{{"data", "V=SPF1 -all"}}}},
        {"srv", {{{"prio", 10}, {"weight", 5}, {"port", 5060}, {"data", "sip.example.org"}}}},
        {"tlsa", {{{"usage", 3}, {"selector", 1}, {"matchtype", 1}, {"data", "ab12ef"}}}},
        {"caa", {{{"flag", 0}, {"property", "issue"}, {"data", "ca.example.net"}}}},
        {"sshfp", {{{"algorithm", 4}, {"type", 2}, {"data", "0123abcd"}}}},
    };
    EXPECT_EQ(all, expected) << all.dump(1);
    // A delegation travels with its own type.
    EXPECT_EQ(DnsZoneData::hostUpdate(*conn, 31, 2, false), (json{{"ns", {{{"data", "ns.other.example"}}}}}));
    EXPECT_EQ(DnsZoneData::hostUpdate(*conn, 31, 2, true), json::object());
}

TEST_P(DnsZoneRecords, HostsWithoutAutomaticRecordsKeepTheirOwn)
{
    exec("UPDATE SUBDOMAINS SET SD_FLAGS=3 WHERE SD_ID=31");
    record("www", 1, "192.0.2.99");
    EXPECT_EQ(DnsZoneData::hostUpdate(*conn, 31, 0, false),
        (json{{"a", {{{"data", "192.0.2.99"}}}}, {"txt", {{{"data", "v=spf1 mx -all"}}}}}));
    // A first MX host of its own replaces the server's name.
    exec("UPDATE SUBDOMAINS SET SD_FLAGS=0 WHERE SD_ID=31");
    exec("UPDATE MAILSERVERS SET MS_MX1_HOSTNAME='mx1.example.org', MS_MX1_PRIO=5, MS_MX2_HOSTNAME='mx2.example.org', "
         "MS_MX2_PRIO=15");
    EXPECT_EQ(DnsZoneData::hostUpdate(*conn, 31, 15, false)["mx"],
        (json{{{"data", "mx1.example.org"}, {"prio", 5}}, {{"data", "mx2.example.org"}, {"prio", 15}}}));
}

// The implied MX names a fully qualified host: the service's own name,
// else its server's; a bare label (a host that knows no domain of its
// own) would stand for a top-level name, so it gives no MX at all.
TEST_P(DnsZoneRecords, TheImpliedMxNamesAFullyQualifiedHost)
{
    const struct {
        const char* service;
        const char* server;
        json mx;
    } cases[] = {
        {"NULL", "'mail.provider.example'", {{{"data", "mail.provider.example"}, {"prio", 10}}}},
        {"'mx.provider.example'", "'vm'", {{{"data", "mx.provider.example"}, {"prio", 10}}}},
        {"'mx'", "'mail.provider.example'", {{{"data", "mail.provider.example"}, {"prio", 10}}}},
        {"''", "'vm'", json::array()},
        {"NULL", "'localhost'", json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.service) + " / " + c.server);
        exec(std::string("UPDATE MAILSERVERS SET MS_HOSTNAME=") + c.service + " WHERE MS_ID=40");
        exec(std::string("UPDATE SERVERS SET SRV_HOSTNAME=") + c.server + " WHERE SRV_ID=2");
        EXPECT_EQ(DnsZoneData::hostUpdate(*conn, 31, 15, false), (json{{"mx", c.mx}}));
        const json zone = DnsZoneData::fullZone(*conn, 20, json::array(), json());
        EXPECT_EQ(zone["www"].value("mx", json::array()), c.mx) << zone.dump();
    }
}

// Record data that would change what the zone file or the dynamic update
// says is left out; the other records of the host still go.
// The apex's rows may hold an empty or a NULL host, whichever its own row
// holds; a host's records are its own only, never its zone neighbours'.
TEST_P(DnsZoneRecords, ARecordBelongsToItsHostWhetherTheApexIsEmptyOrNull)
{
    struct Case {
        const char* apex;
        const char* stored;
    } cases[] = {{"''", "''"}, {"''", "NULL"}, {"NULL", "''"}, {"NULL", "NULL"}};
    for (const Case& c : cases) {
        exec(std::string("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (34, 20, ") + c.apex + ")");
        exec(std::string("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1) VALUES (20, ") + c.stored +
            ", 1, '192.0.2.77')");
        record("bare", 1, "192.0.2.78");
        const std::string what = std::string("apex ") + c.apex + ", record " + c.stored;
        EXPECT_EQ(DnsZoneData::hostUpdate(*conn, 34, 1, false), (json{{"a", {{{"data", "192.0.2.77"}}}}})) << what;
        EXPECT_EQ(DnsZoneData::hostUpdate(*conn, 32, 1, false), (json{{"a", {{{"data", "192.0.2.78"}}}}})) << what;
        const json rr = DnsZoneData::fullZone(*conn, 20, json::array(), nullptr);
        EXPECT_EQ(rr[""]["a"], (json{{{"data", "192.0.2.77"}}})) << what << rr.dump(1);
        EXPECT_EQ(rr["bare"]["a"], (json{{{"data", "192.0.2.78"}}})) << what << rr.dump(1);
        exec("DELETE FROM DOMAINDATA");
        exec("DELETE FROM SUBDOMAINS WHERE SD_ID=34");
    }
}

TEST_P(DnsZoneRecords, RowsThatAreNoValidZoneDataAreLeftOut)
{
    const char* hostile[][2] = {
        {"5", "example.org.\nevil IN A 192.0.2.66"},
        {"15", "10 mx.example.org; rm -rf /"},
        {"15", "ten mx.example.org"},
        {"33", "1 2 99999 sip.example.org"},
        {"257", "0 issue \"ca.example\"; x"},
        {"257", "0 iss ue ca.example"},
        {"52", "3 1 1 zz"},
        {"44", "4 2 ab cd"},
        {"1", "192.0.2.1 ; x"},
        {"28", "not-an-address"},
        {"2", "ns.example.org ns2"},
        {"12", "ptr.example\r"},
        {"5", "a.example. IN NS evil."},
        {"2", "$INCLUDE"},
        {"15", "10 (mx.example.net)"},
    };
    for (const auto& h : hostile)
        record("bare", std::atoi(h[0]), h[1]);
    record("bare", 16, "ok\"; x\nIN A 1.2.3.4");
    testsupport::CaptureChannel log(Log::DEBUG);
    const json all = DnsZoneData::hostUpdate(*conn, 32, 0, false);
    EXPECT_EQ(all, json::object()) << all.dump(1);
    size_t said = 0;
    for (const auto& [level, line] : log.got)
        said += line.rfind("DNS record left out of the zone data: no valid record data (DD_ID=", 0) == 0;
    // The TXT row whose line feed the agent would refuse is left out too.
    EXPECT_EQ(said, sizeof hostile / sizeof hostile[0] + 1);
}

TEST_P(DnsZoneRecords, AWholeZoneHoldsEveryHostAndTheApexItsNameServers)
{
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (33, 20, 'bad host')");
    record("bad host", 1, "192.0.2.1");
    const json ns = {{{"data", "ns1.example.net"}, {"ttl", 3600}}};
    const json rr = DnsZoneData::fullZone(*conn, 20, ns, DnsZoneData::nsec3param("ab12"));
    EXPECT_EQ(rr,
        (json{{"", {{"ns", ns}, {"nsec3param", {{"data", "1 0 10 ab12"}}}}},
            {"bare", json::object()},
            {"www",
                {{"a", {{{"data", "203.0.113.7"}}}}, {"aaaa", {{{"data", "2001:db8::10"}}}},
                    {"mx", {{{"data", "mail.provider.example"}, {"prio", 10}}}},
                    {"txt", {{{"data", "v=spf1 mx -all"}}}}}}}))
        << rr.dump(1);
}

TEST_P(DnsZoneRecords, TheTransferBlockNamesTheKeysAndTheExternalAddresses)
{
    EXPECT_TRUE(DnsLog::getZoneMasterData(*conn, 1).is_null());
    exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (3, 'ns2', 1)");
    exec("INSERT INTO NAMESERVERS (NS_ID, NS_SERVERID, NS_TYPE, NS_NAME) VALUES (10, 2, 1, 'bind'), "
         "(11, 3, 1, 'bind')");
    exec("INSERT INTO TSIGKEYS (TK_MASTER_SRV, TK_SLAVE_SRV, TK_KEY, TK_NAME) VALUES (10, 11, 'x', 'xfer-10-11')");
    {
        auto s = conn->prepare("INSERT INTO EXTNAMESERVERS (ENS_ID, ENS_CUSTOMERID, ENS_NAME, "
                               "ENS_AUTH, ENS_AUTH_IPS, ENS_AUTH_TSIG_NAME) VALUES (7, 1, "
                               "'ext', 2, :1, 'ext-key')");
        s->bindString("192.0.2.1\n\n 192.0.2.2 \n");
        s->execute();
    }
    exec("UPDATE DNSTEMPLATES SET DT_SEC1TYPE=0, DT_SEC1SRV=11, DT_SEC2TYPE=1, DT_SEC2SRV=7 WHERE DT_ID=1");
    EXPECT_EQ(DnsLog::getZoneMasterData(*conn, 1),
        (json{{"keys", {"xfer-10-11", "ext-key"}}, {"ips", {"192.0.2.1", "192.0.2.2"}}}));
}

TEST_P(DnsZoneRecords, APrimaryWithItsOwnKeyPolicyGetsNoZoneSigningKeys)
{
    EXPECT_TRUE(DnsLog::getMasterDnssecData(*conn, 20).is_null());
    exec("INSERT INTO NAMESERVERS (NS_ID, NS_SERVERID, NS_TYPE, NS_NAME, NS_FLAGS) VALUES (10, 2, 1, 'bind', 2)");
    exec("INSERT INTO DNSSEC (DS_DOMAINID, DS_TAG, DS_FLAGS, DS_PROTO, DS_ALGO, DS_KEY, DS_SIZE, DS_CREATED) VALUES "
         "(20, 1, 256, 3, 13, 'x', 256, '2026-01-01 00:00:00')");
    EXPECT_TRUE(DnsLog::getMasterDnssecData(*conn, 20).is_null());
}

QV_ON_BOTH_BACKENDS(DnsZoneRecords);

} // namespace dnslogzonedata_test
