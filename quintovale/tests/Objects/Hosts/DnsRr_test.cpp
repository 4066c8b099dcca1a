// Resource records of a zone on SQLite and MariaDB: the input rules of a
// record (hostile rows beside ordinary ones), its JSON and zone-file forms,
// loading stored and implied records, and saving, removing and
// synchronising a host's records.

#include "CustomerFixture.h"

#include "server/Dns/DnsZoneData.h"
#include "server/Objects/Hosts/DnsRr.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Hosts/Subdomain.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace dnsrr_test {

namespace {

using json = nlohmann::json;
using customertest::PanelDb;
using Objects::DnsRr;

// The fixture for the tests below. It works on the connection, administrator and backend that
// PanelDb provides, and adds two zones to compare: 10 without a DNS template and 20 with one. The
// helpers write rows straight into the tables, so a test can place data that DnsRr itself would
// refuse to save.
class DnsRecords : public PanelDb {
protected:
    void SetUp() override
    {
        // The base set-up has to run first: the statements after it need an open connection and
        // update server 1 and customer 1, which are not inserted here.
        PanelDb::SetUp();
        // An implied MX without a usable mail service name falls back to this server name, so it
        // needs a domain part. Tests expect it literally as "mail.example.net".
        exec("UPDATE SERVERS SET SRV_HOSTNAME='mail.example.net' WHERE SRV_ID=1");
        // Customer 2 sits inside customer 1 in the left/right numbering: it takes positions 2 and
        // 3, so the next statement moves customer 1's right edge to 4 to enclose them.
        exec("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) VALUES (2, "
             "'C200', 1, 2, 3, 2)");
        exec("UPDATE CUSTOMERS SET CUST_IDRIGHT=4 WHERE CUST_ID=1");
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (7, 1, 'site', 1)");
        // Contract 8 belongs to customer 2. A zone placed under it is therefore another customer's
        // than zones 10 and 20, which are under contract 7.
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (8, 2, 'other', 1)");
        exec("INSERT INTO WEBSERVERS (WS_ID, WS_SERVERID, WS_NAME, WS_FOUND, WS_MANAGED) VALUES (3, 1, 'apache', 1, 1)");
        // Implied records of a zone with this template take its TTL, which is where the 3600 in
        // the expected lists comes from.
        exec("INSERT INTO DNSTEMPLATES (DT_ID, DT_NAME, DT_RRTTL) VALUES (1, 'default', 3600)");
        // example.test is not served (no template); served.test is.
        zone(10, "example.test", 0, 7);
        zone(20, "served.test", 1, 7);
        // Both apexes get a host row with an empty name. Records at the zone's own name are stored
        // and looked up under that empty host.
        host(100, 10, "");
        host(200, 20, "");
    }

    // Inserts a zone directly. The same text goes into the plain and the IDN name column, which
    // fits names in ASCII only; a templateId of 0 stands for a zone without a template.
    void zone(int id, const std::string& name, int templateId, int contract)
    {
        exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID, D_DNSSETID) VALUES (" + std::to_string(id) +
             ", '" + name + "', '" + name + "', " + std::to_string(contract) + ", " + std::to_string(templateId) + ")");
    }
    // Inserts a host row. The arguments more and values extend the column list and the value list,
    // so they must name the same number of items and each must begin with a comma: ", SD_INTERNAL"
    // goes with ", 1".
    void host(int id, int zoneId, const std::string& name, const std::string& more = "", const std::string& values = "")
    {
        exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_HOST_IDN" + more + ") VALUES (" +
             std::to_string(id) + ", " + std::to_string(zoneId) + ", '" + name + "', '" + name + "'" + values + ")");
    }
    // Inserts a stored record without any of the checks of DnsRr::save, and without creating a
    // host row. The type is the DNS type number, such as 16 for TXT, and ttl is SQL text, so the
    // default writes a real NULL: a record with no TTL of its own.
    void stored(int zoneId, const std::string& name, int type, const std::string& data, const std::string& ttl = "NULL")
    {
        exec("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1, DD_TTL, DD_STATUS) VALUES (" +
             std::to_string(zoneId) + ", '" + name + "', " + std::to_string(type) + ", '" + data + "', " + ttl + ", 1)");
    }

    // The JSON forms of a record set, in order.
    static json view(const DnsRr::List& list)
    {
        // Starting from an explicit array makes an empty record set compare as [] and not as null.
        json out = json::array();
        for (const auto& r : list)
            out.push_back(static_cast<json>(*r));
        return out;
    }
    // Builds a record through the input constructor, so the input rules apply here already and a
    // refused value throws before the list is handed to saveAllBySubdomain.
    static std::shared_ptr<DnsRr> rr(const json& input) { return std::make_shared<DnsRr>(input, "en"); }

    // Whether run journalled a change of the zone: the journal raises the
    // zone's serial with every change it records.
    template <class F>
    bool journalled(int zoneId, F&& run)
    {
        // The serial is compared as text before and after run, so it counts as journalled whenever
        // the value differs, whatever the step. The helper tells that something was recorded, not
        // how many changes were.
        const std::string before = text("SELECT D_SERIAL FROM DOMAINS WHERE D_ID=" + std::to_string(zoneId));
        run();
        return text("SELECT D_SERIAL FROM DOMAINS WHERE D_ID=" + std::to_string(zoneId)) != before;
    }

    // Renders a zone's stored rows as host/type/data/ttl, each closed by a semicolon, with "-" for
    // a NULL TTL. A TXT "x" at www with TTL 60 gives "www/16/x/60;". Sorting by host, type and
    // data makes the result independent of the order of insertion.
    std::string rows(int zoneId)
    {
        std::string out;
        auto s = conn->prepare(("SELECT DD_HOST, DD_TYPE, DD_DATA1, DD_TTL FROM DOMAINDATA WHERE DD_DOMAINID="
                                + std::to_string(zoneId) + " ORDER BY DD_HOST, DD_TYPE, DD_DATA1")
                                   .c_str());
        s->execute();
        while (DB::Row* r = s->fetchRow())
            out += std::string(r->string("DD_HOST")) + "/" + r->string("DD_TYPE") + "/" + r->string("DD_DATA1") + "/" +
                   (r->isNull("DD_TTL") ? "-" : r->string("DD_TTL")) + ";";
        return out;
    }
};

// Only the constructor is exercised here: no zone is set and nothing is saved. Rules that need the
// zone, such as the total name length or a CNAME beside other records, are tested with save
// further down.
TEST_P(DnsRecords, TheInputRulesOfARecord)
{
    // 63 characters is the longest label DNS permits, so a long host has to be put together from
    // several labels.
    const std::string label63(63, 'a');
    struct Case {
        const char* what;
        json input;
        json errors; // null: accepted
    } cases[] = {
        {"an apex address", {{"host", ""}, {"type", "A"}, {"ttl", 3600}, {"address", "192.0.2.1"}}, nullptr},
        {"no TTL of its own", {{"host", "www"}, {"type", "AAAA"}, {"ttl", nullptr}, {"address", "2001:db8::1"}}, nullptr},
        // The form a record without a TTL of its own is answered in.
        {"TTL missing", {{"host", "www"}, {"type", "A"}, {"address", "192.0.2.1"}}, nullptr},
        {"editable as answered", {{"host", "www"}, {"type", "A"}, {"address", "192.0.2.1"}, {"editable", false}},
         nullptr},
        {"editable as text", {{"host", "www"}, {"type", "A"}, {"address", "192.0.2.1"}, {"editable", "no"}},
         {{"editable", "Invalid input"}}},
        {"TTL 0", {{"host", ""}, {"type", "A"}, {"ttl", 0}, {"address", "192.0.2.1"}}, {{"ttl", "Invalid input"}}},
        {"TTL 86401", {{"host", ""}, {"type", "A"}, {"ttl", 86401}, {"address", "192.0.2.1"}}, {{"ttl", "Invalid input"}}},
        {"TTL as text", {{"host", ""}, {"type", "A"}, {"ttl", "60"}, {"address", "192.0.2.1"}}, {{"ttl", "Invalid input"}}},
        {"TTL a fraction", {{"host", ""}, {"type", "A"}, {"ttl", 1.5}, {"address", "192.0.2.1"}}, {{"ttl", "Invalid input"}}},
        {"a wildcard", {{"host", "*"}, {"type", "A"}, {"ttl", 60}, {"address", "192.0.2.1"}}, nullptr},
        {"a wildcard label first", {{"host", "*.shop"}, {"type", "A"}, {"ttl", 60}, {"address", "192.0.2.1"}}, nullptr},
        {"a wildcard label later", {{"host", "shop.*"}, {"type", "A"}, {"ttl", 60}, {"address", "192.0.2.1"}},
         {{"host", "Invalid input"}}},
        {"an underscore label", {{"host", "_sip._tcp"}, {"type", "SRV"}, {"ttl", 60}, {"prio", 10}, {"weight", 65535},
                                 {"port", 65535}, {"serverName", "sip.example.net"}},
         nullptr},
        {"an at sign", {{"host", "@"}, {"type", "A"}, {"ttl", 60}, {"address", "192.0.2.1"}}, {{"host", "Invalid input"}}},
        {"a leading dot", {{"host", ".a"}, {"type", "A"}, {"ttl", 60}, {"address", "192.0.2.1"}}, {{"host", "Invalid input"}}},
        {"251 characters", {{"host", label63 + "." + label63 + "." + label63 + "." + std::string(59, 'b')}, {"type", "A"},
                            {"ttl", 60}, {"address", "192.0.2.1"}},
         {{"host", "Invalid input"}}},
        {"host null", {{"host", nullptr}, {"type", "A"}, {"ttl", 60}, {"address", "192.0.2.1"}}, {{"host", "Invalid input"}}},
        {"host a number", {{"host", 5}, {"type", "A"}, {"ttl", 60}, {"address", "192.0.2.1"}}, {{"host", "Invalid input"}}},
        {"type in lower case", {{"host", ""}, {"type", "a"}, {"ttl", 60}, {"address", "192.0.2.1"}}, {{"type", "Invalid input"}}},
        {"MX without prio", {{"host", ""}, {"type", "MX"}, {"ttl", 60}, {"serverName", "mx.example.net"}},
         {{"prio", "Missing input"}}},
        {"A with a prio", {{"host", ""}, {"type", "A"}, {"ttl", 60}, {"address", "192.0.2.1"}, {"prio", 5}},
         {{"prio", "Unexpected input"}}},
        {"a key of no type", {{"host", ""}, {"type", "A"}, {"ttl", 60}, {"address", "192.0.2.1"}, {"data", 5}},
         {{"data", "Unexpected input"}}},
        {"prio 32768, the type pass waits", {{"host", ""}, {"type", "MX"}, {"ttl", 60}, {"prio", 32768}},
         {{"prio", "Invalid input"}}},
        {"a tag that only begins right", {{"host", ""}, {"type", "CAA"}, {"ttl", 60}, {"tag", "issuer"}, {"value", "ca.test"}},
         {{"tag", "Invalid input"}}},
        {"issuewild", {{"host", ""}, {"type", "CAA"}, {"ttl", 60}, {"tag", "issuewild"}, {"value", "ca.test"}}, nullptr},
        {"an odd key", {{"host", "_443._tcp"}, {"type", "TLSA"}, {"ttl", 60}, {"usage", 3}, {"selector", 1},
                        {"matchingType", 0}, {"key", "abc"}},
         {{"key", "Invalid input"}}},
        {"an empty key", {{"host", "_443._tcp"}, {"type", "TLSA"}, {"ttl", 60}, {"usage", 3}, {"selector", 1},
                          {"matchingType", 0}, {"key", ""}},
         nullptr},
        {"a fingerprint of 66", {{"host", ""}, {"type", "SSHFP"}, {"ttl", 60}, {"algorithm", 1}, {"hashType", 2},
                                 {"fingerprint", std::string(66, 'a')}},
         {{"fingerprint", "Invalid input"}}},
        {"a TXT with a tab", {{"host", ""}, {"type", "TXT"}, {"ttl", 60}, {"value", "a\tb"}}, {{"value", "Invalid input"}}},
        {"an empty TXT", {{"host", ""}, {"type", "TXT"}, {"ttl", 60}, {"value", ""}}, {{"value", "Invalid input"}}},
        {"a TXT of 4097", {{"host", ""}, {"type", "TXT"}, {"ttl", 60}, {"value", std::string(4097, 'x')}},
         {{"value", "Invalid input"}}},
        {"a one-label target", {{"host", "w"}, {"type", "CNAME"}, {"ttl", 60}, {"serverName", "localhost"}},
         {{"serverName", "Invalid input"}}},
        {"an all-digit last label", {{"host", "w"}, {"type", "CNAME"}, {"ttl", 60}, {"serverName", "a.123"}},
         {{"serverName", "Invalid input"}}},
        {"a final dot", {{"host", "w"}, {"type", "CNAME"}, {"ttl", 60}, {"serverName", "a.example.net."}},
         {{"serverName", "Invalid input"}}},
        // Zone-file syntax in names and data: each would end the record and
        // start one of the sender's choosing, or include a file.
        {"a final line feed in a TXT", {{"host", ""}, {"type", "TXT"}, {"ttl", 60}, {"value", "v=spf1 -all\n"}},
         {{"value", "Invalid input"}}},
        {"a record in a TXT", {{"host", ""}, {"type", "TXT"}, {"ttl", 60}, {"value", "x\na.example. IN NS evil."}},
         {{"value", "Invalid input"}}},
        {"a final line feed in a host", {{"host", "www\n"}, {"type", "A"}, {"ttl", 60}, {"address", "192.0.2.1"}},
         {{"host", "Invalid input"}}},
        {"a final line feed in an address", {{"host", ""}, {"type", "A"}, {"ttl", 60}, {"address", "192.0.2.1\n"}},
         {{"address", "Invalid input"}}},
        {"a record in a target", {{"host", "w"}, {"type", "CNAME"}, {"ttl", 60}, {"serverName", "a.example. IN NS evil."}},
         {{"serverName", "Invalid input"}}},
        {"a line feed in a target", {{"host", "w"}, {"type", "NS"}, {"ttl", 60}, {"serverName", "ns.example.net\n"}},
         {{"serverName", "Invalid input"}}},
        {"an include as host", {{"host", "$INCLUDE"}, {"type", "A"}, {"ttl", 60}, {"address", "192.0.2.1"}},
         {{"host", "Invalid input"}}},
        {"an origin in a target", {{"host", "w"}, {"type", "CNAME"}, {"ttl", 60}, {"serverName", "$ORIGIN.evil.test"}},
         {{"serverName", "Invalid input"}}},
        {"parentheses in a host", {{"host", "a(b)"}, {"type", "A"}, {"ttl", 60}, {"address", "192.0.2.1"}},
         {{"host", "Invalid input"}}},
        {"a semicolon in a host", {{"host", "a;b"}, {"type", "A"}, {"ttl", 60}, {"address", "192.0.2.1"}},
         {{"host", "Invalid input"}}},
        {"a plus in a target", {{"host", "w"}, {"type", "CNAME"}, {"ttl", 60}, {"serverName", "a+b.example.net"}},
         {{"serverName", "Invalid input"}}},
        {"a hex key with a line feed", {{"host", "_443._tcp"}, {"type", "TLSA"}, {"ttl", 60}, {"usage", 3}, {"selector", 1},
                                        {"matchingType", 0}, {"key", "ab\n"}},
         {{"key", "Invalid input"}}},
        // Semicolons, parentheses and quotes are data inside a TXT: the
        // zone-file form quotes them.
        {"zone syntax as TXT data", {{"host", ""}, {"type", "TXT"}, {"ttl", 60}, {"value", "a; (b) \"c\" $INCLUDE /etc"}},
         nullptr},
    };
    // Both outcomes are checked for each case. An accepted input that is expected to fail trips
    // the check after the constructor; a refused input that is expected to pass compares its
    // errors with null and fails in the handler. The comparison covers the whole error object, so
    // an additional complaint about another key fails as well.
    for (const auto& c : cases) {
        try {
            DnsRr r(c.input, "en");
            EXPECT_TRUE(c.errors.is_null()) << c.what;
        } catch (const basic_Object::InputException& e) {
            EXPECT_EQ(e.errors, c.errors) << c.what;
        }
    }
    // The longest host accepted: three labels of 63, three dots and 58 more characters make 250.
    // The table's refused case has 59 in the last label and so 251.
    EXPECT_NO_THROW(DnsRr(json{{"host", label63 + "." + label63 + "." + label63 + "." + std::string(58, 'b')},
                               {"type", "A"}, {"ttl", 60}, {"address", "192.0.2.1"}},
                          "en"));
}

TEST_P(DnsRecords, TheJsonFormShowsTheTypesKeysOnly)
{
    // The record converts itself to JSON. One made from input is not editable, since that flag
    // marks stored records; it is shown all the same.
    json apex = DnsRr(json{{"host", ""}, {"type", "A"}, {"ttl", 3600}, {"address", "192.0.2.1"}}, "en");
    EXPECT_EQ(apex, (json{{"host", ""}, {"type", "A"}, {"ttl", 3600}, {"address", "192.0.2.1"}, {"editable", false}}));
    // Three rules in one record: the host is answered in lower case and in Unicode, a null TTL
    // leaves the key out altogether, and a priority of 0 is a real value that must not vanish as
    // if it were unset.
    json mx = DnsRr(json{{"host", "Bücher"}, {"type", "MX"}, {"ttl", nullptr}, {"prio", 0}, {"serverName", "mx.example.net"}},
                    "en");
    EXPECT_EQ(mx, (json{{"host", "bücher"}, {"type", "MX"}, {"prio", 0}, {"serverName", "mx.example.net"},
                        {"editable", false}}));
    DnsRr idn(json{{"host", "bücher"}, {"type", "A"}, {"ttl", 60}, {"address", "192.0.2.1"}}, "en");
    // Inside the record the host is kept in its ASCII form; the Unicode spelling belongs to the
    // JSON form only.
    EXPECT_EQ(idn.getHost(), "xn--bcher-kva");

    // A change document: missing keys stay, a refused value throws and the
    // record keeps what it had.
    idn.edit({{"ttl", 120}});
    EXPECT_EQ(idn.getTtl(), 120u);
    EXPECT_TRUE(idn.isModified("ttl"));
    // The final line feed is refused in a change document just as in a new record, and the old
    // address must survive the failed edit.
    EXPECT_THROW(idn.edit({{"address", "192.0.2.1\n"}}), basic_Object::InputException);
    EXPECT_EQ(idn.getAddress(), "192.0.2.1");
}

TEST_P(DnsRecords, AZonesRecordsLoadWithThoseItsHostsImply)
{
    exec("INSERT INTO IPGROUPS (IG_ID, IG_NAME, IG_SERVERID, IG_CUSTOMERID) VALUES (1, 'g1', 3, 1)");
    exec("INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS, IP_NAT) VALUES (1, 1, 4, '192.0.2.10', "
         "'198.51.100.10')");
    exec("INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS) VALUES (2, 1, 6, '2001:db8::1')");
    exec("INSERT INTO IPGROUPADDRS (IGA_GROUPID, IGA_IPID) VALUES (1, 1)");
    exec("INSERT INTO IPGROUPADDRS (IGA_GROUPID, IGA_IPID) VALUES (1, 2)");
    // The mail service has no host name or MX names of its own, so the implied MX points at the
    // server's host name with priority 10.
    exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID) VALUES (4, 1)");
    // Host "www" gets address group 1 and mail service 4. These two references are what its
    // implied A, AAAA and MX records come from.
    host(201, 20, "www", ", SD_IPGROUPID, SD_MAILSERVERID", ", 1, 4");
    stored(20, "www", 1, "192.0.2.99", "300");
    // Stored without a TTL. The expected JSON has no "ttl" key for it, although the zone's
    // template has 3600: the template's value is filled in for implied records, not for stored
    // ones.
    stored(20, "", 15, "5 mx.other.test");
    const Objects::Domain zone(*conn, 20, "en");
    // The expected order is by host and then by type, with the stored A of "www" ahead of the
    // implied one. A stored address does not displace the implied address of the same host; both
    // are listed, told apart by "editable".
    EXPECT_EQ(view(DnsRr::loadAllByDomain(*conn, zone, true, "en")),
              (json{{{"host", ""}, {"type", "MX"}, {"prio", 5}, {"serverName", "mx.other.test"}, {"editable", true}},
                    {{"host", "www"}, {"type", "A"}, {"ttl", 300}, {"address", "192.0.2.99"}, {"editable", true}},
                    {{"host", "www"}, {"type", "A"}, {"ttl", 3600}, {"address", "198.51.100.10"}, {"editable", false}},
                    {{"host", "www"}, {"type", "AAAA"}, {"ttl", 3600}, {"address", "2001:db8::1"}, {"editable", false}},
                    {{"host", "www"},
                     {"type", "MX"},
                     {"ttl", 3600},
                     {"prio", 10},
                     {"serverName", "mail.example.net"},
                     {"editable", false}}}));

    // noAutoMx, noAutoA, both: the stored records stay.
    const std::pair<int, size_t> flags[] = {{2, 3}, {1, 2}, {3, 1}};
    // Without flags "www" has four records: a stored A and an implied A, AAAA and MX. Bit 2 drops
    // the MX and leaves 3, bit 1 drops both addresses and leaves 2, and both bits together leave
    // just the stored one.
    for (const auto& [bits, count] : flags) {
        exec("UPDATE SUBDOMAINS SET SD_FLAGS=" + std::to_string(bits) + " WHERE SD_ID=201");
        EXPECT_EQ(DnsRr::loadAll(*conn, zone, "www", false, true, "en").size(), count) << bits;
    }

    // Differing MX hosts: exactly two MX for three addresses, three A.
    exec("UPDATE SUBDOMAINS SET SD_FLAGS=0 WHERE SD_ID=201");
    exec("INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS) VALUES (3, 1, 4, '192.0.2.11')");
    exec("INSERT INTO IPGROUPADDRS (IGA_GROUPID, IGA_IPID) VALUES (1, 3)");
    exec("INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS) VALUES (4, 1, 4, '192.0.2.12')");
    // The IPv6 member of the group is replaced by a third IPv4 address, so the group now implies
    // three A records and no AAAA.
    exec("UPDATE IPGROUPADDRS SET IGA_IPID=4 WHERE IGA_IPID=2");
    // With two MX names of its own, the mail service no longer falls back to the server's host
    // name. The statement needs no WHERE because the test has one mail service.
    exec("UPDATE MAILSERVERS SET MS_MX1_HOSTNAME='mx1.example.net', MS_MX1_PRIO=10, MS_MX2_HOSTNAME='mx2.example.net', "
         "MS_MX2_PRIO=20");
    // With the stored records gone, the count below covers implied records alone: three A and two
    // MX.
    exec("DELETE FROM DOMAINDATA");
    json www = view(DnsRr::loadAll(*conn, zone, "www", false, true, "en"));
    // This has to be an assertion that ends the test: the lines after it index into the array up
    // to position 4.
    ASSERT_EQ(www.size(), 5u) << www.dump();
    EXPECT_EQ(www[3]["serverName"], "mx1.example.net");
    EXPECT_EQ(www[4]["serverName"], "mx2.example.net");
    EXPECT_EQ(www[4]["prio"], 20);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(www[i]["type"], "A");

    // A zone without a template: implied records have no TTL of their own.
    host(101, 10, "www", ", SD_IPGROUPID", ", 1");
    const Objects::Domain plain(*conn, 10, "en");
    for (const auto& r : view(DnsRr::loadAll(*conn, plain, "www", false, true, "en")))
        EXPECT_FALSE(r.contains("ttl")) << r.dump();
}

// The list shows the implied MX the zone serves: the mail service's host
// name, else the server's, whichever first has a domain; none where
// neither has one (a bare "vm" would be a top-level name).
TEST_P(DnsRecords, TheListedImpliedMxIsTheOneTheZoneServes)
{
    exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID) VALUES (4, 1)");
    host(201, 20, "www", ", SD_MAILSERVERID", ", 4");
    const Objects::Domain zone(*conn, 20, "en");
    struct Row {
        const char* service;
        const char* server;
        const char* mx;
    };
    // In each row the service's name is tried first, then the server's. For "mx" with
    // "mail.example.net" the bare "mx" is passed over and the server's name is used; for "mx" with
    // "vm" neither has a domain and no MX may appear.
    for (const Row& r : std::vector<Row>{{nullptr, "mail.example.net", "mail.example.net"},
             {"mx.example.org", "mail.example.net", "mx.example.org"},
             {"mx", "mail.example.net", "mail.example.net"},
             {nullptr, "vm", ""},
             {"", "vm", ""},
             {"mx", "vm", ""}}) {
        SCOPED_TRACE(std::string(r.service ? r.service : "(none)") + " / " + r.server);
        // A null service is written as SQL NULL and an empty one as an empty string. Both mean
        // that there is no name, but they reach the code as different values, so both are tried.
        exec(std::string("UPDATE MAILSERVERS SET MS_HOSTNAME=") + (r.service ? "'" + std::string(r.service) + "'" : "NULL"));
        exec(std::string("UPDATE SERVERS SET SRV_HOSTNAME='") + r.server + "' WHERE SRV_ID=1");
        std::string listed;
        // The names are joined and not just looked for, so a second MX would lengthen the text and
        // fail the comparison. An MX without a name shows as "?".
        for (const json& rr : view(DnsRr::loadAll(*conn, zone, "www", false, true, "en")))
            if (rr["type"] == "MX")
                listed += rr.value("serverName", "?");
        const json served = DnsZoneData::fullZone(*conn, 20, json::array(), nullptr);
        std::string inZone;
        // The contains checks are required: reading a missing key of a const json object with []
        // is undefined, and in the rows without an MX the key may be absent.
        if (served.contains("www") && served["www"].contains("mx"))
            for (const json& mx : served["www"]["mx"])
                inZone += mx.value("data", "?");
        EXPECT_EQ(listed, r.mx) << served.dump();
        EXPECT_EQ(inZone, r.mx) << served.dump();
    }
}

TEST_P(DnsRecords, HostsBelowAndInternalHostsAreChosenByTheSwitches)
{
    // The names are chosen to catch sloppy matching: "myshop" ends in "shop" without being below
    // it, and "b.xa" would match "b._a" if the underscore acted as a wildcard.
    for (const char* h : {"shop", "a.shop", "myshop", "_a", "b._a", "b.xa"}) {
        // The id is 300 plus the present number of host rows. Each insert raises that number, so
        // no id repeats within the loop, and the few rows stay below the 400 used afterwards.
        host(0 + static_cast<int>(number("SELECT COUNT(*) FROM SUBDOMAINS")) + 300, 10, h);
        stored(10, h, 16, std::string("t ") + h);
    }
    stored(10, "", 16, "apex");
    host(400, 10, "_dkim", ", SD_INTERNAL", ", 1");
    stored(10, "_dkim", 16, "internal");
    // A record whose name has no host row. It is listed only when internal hosts are asked for, as
    // the last two expectations show.
    stored(10, "orphan", 16, "no host row");
    const Objects::Domain zone(*conn, 10, "en");
    // Lists the host names found, each followed by a comma, with "!" after a record that is not
    // editable. The apex has an empty name and so shows as a lone comma.
    auto hosts = [&](const std::string& h, bool sub, bool internal) {
        std::string out;
        for (const auto& r : DnsRr::loadAll(*conn, zone, h, sub, internal, "en")) {
            const auto& rec = static_cast<const DnsRr&>(*r);
            out += rec.getHost() + (rec.isEditable() ? "" : "!") + ",";
        }
        return out;
    };
    EXPECT_EQ(hosts("shop", true, true), "a.shop,shop,");
    EXPECT_EQ(hosts("shop", false, true), "shop,");
    // An empty host without the hosts below it means the apex alone, not the whole zone; with them
    // it means every host, as in the last two checks.
    EXPECT_EQ(hosts("", false, true), ",");
    // "_" is a label's character, not a LIKE wildcard.
    EXPECT_EQ(hosts("_a", true, true), "_a,b._a,");
    EXPECT_EQ(hosts("", true, false), ",_a,a.shop,b._a,b.xa,myshop,shop,");
    // The record of the internal host is shown but is not editable, while the orphan stays
    // editable: a missing host row does not make a record internal.
    EXPECT_EQ(hosts("", true, true), ",_a,_dkim!,a.shop,b._a,b.xa,myshop,orphan,shop,");
}

// Stored data is one text whose fields are divided by spaces, and the type number decides how it
// is split. An SRV (33) "10 5 5060 sip.example.net" gives priority, weight, port and target in
// that order, while a TXT (16) keeps its spaces as part of the value.
TEST_P(DnsRecords, StoredDataIsReadByType)
{
    struct Case {
        int type;
        const char* data;
        json view; // null: the load fails
    } cases[] = {
        {16, "v=spf1 a mx -all", {{"value", "v=spf1 a mx -all"}}},
        {33, "10 5 5060 sip.example.net", {{"prio", 10}, {"weight", 5}, {"port", 5060}, {"serverName", "sip.example.net"}}},
        {257, "0 issue ca.example.net", {{"tag", "issue"}, {"value", "ca.example.net"}}},
        {15, "10  mx.example.net", {{"prio", 10}, {"serverName", "mx.example.net"}}},
        {15, "mx.example.net", nullptr},
        {15, "10", nullptr},
        {99, "x", nullptr},
    };
    const Objects::Domain zone(*conn, 10, "en");
    for (const auto& c : cases) {
        // Each case starts with an empty table, because one unreadable row makes the whole load
        // fail and the result is taken from position 0.
        exec("DELETE FROM DOMAINDATA");
        stored(10, "", c.type, c.data);
        if (c.view.is_null()) {
            EXPECT_ANY_THROW(DnsRr::loadAllByDomain(*conn, zone, true, "en")) << c.data;
            continue;
        }
        json got = view(DnsRr::loadAllByDomain(*conn, zone, true, "en")).at(0);
        // Only the keys named in the case are compared. A key the record lacks is read as null
        // here and so shows up as a mismatch.
        for (const auto& [k, v] : c.view.items())
            EXPECT_EQ(got[k], v) << c.data << " " << k;
    }
    exec("DELETE FROM DOMAINDATA");
    stored(10, "", 15, "mx.example.net");
    // The two ways to fail differ: text where the priority should be gives invalid_argument, and a
    // priority with nothing after it gives out_of_range. A caller that tells them apart relies on
    // these types.
    EXPECT_THROW(DnsRr::loadAllByDomain(*conn, zone, true, "en"), std::invalid_argument);
    exec("DELETE FROM DOMAINDATA");
    stored(10, "", 15, "10");
    EXPECT_THROW(DnsRr::loadAllByDomain(*conn, zone, true, "en"), std::out_of_range);
}

// The inputs of this test pass the constructor; what is tested is the second set of rules, applied
// by save once the record knows its zone. The cases run in order on one database, so a record
// saved by one is there for the later ones.
TEST_P(DnsRecords, SavingChecksTheRecordAgainstItsZone)
{
    const Objects::Domain zone(*conn, 10, "en");
    // The web server reference is enough for save to treat the host as having implied records,
    // which rules out a CNAME until the host's flags switch them off.
    host(101, 10, "web", ", SD_WEBSERVERID", ", 3");
    stored(10, "txt", 16, "hello");
    host(102, 10, "txt");
    struct Case {
        const char* what;
        json input;
        json errors; // null: saved
    } cases[] = {
        {"a CNAME at the apex", {{"host", ""}, {"type", "CNAME"}, {"ttl", 60}, {"serverName", "a.example.net"}},
         {{"host", "Can't create CNAME record with empty host name"}}},
        {"a CNAME beside a TXT", {{"host", "txt"}, {"type", "CNAME"}, {"ttl", 60}, {"serverName", "a.example.net"}},
         {{"host", "Another RR already exists"}}},
        {"a CNAME on a host with web",
         {{"host", "web"}, {"type", "CNAME"}, {"ttl", 60}, {"serverName", "a.example.net"}},
         {{"host", "Cannot create CNAME record, default A/AAAA/MX record still exists for webspace and/or e-mail"}}},
        {"an underscore CNAME target",
         {{"host", "_vevi-challenge"}, {"type", "CNAME"}, {"ttl", 60}, {"serverName", "_vevi-challenge.example.net"}},
         nullptr},
        {"the same target for www", {{"host", "www"}, {"type", "CNAME"}, {"ttl", 60}, {"serverName", "_v.example.net"}},
         {{"serverName", "Invalid input"}}},
        {"an MX target with an underscore", {{"host", ""}, {"type", "MX"}, {"ttl", 60}, {"prio", 1}, {"serverName", "m_x.example.net"}},
         {{"serverName", "Invalid input"}}},
        // The zone's name has 12 characters: with the dot 254 in all.
        {"241 characters", {{"host", std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                         std::string(49, 'd')},
                            {"type", "TXT"}, {"ttl", 60}, {"value", "x"}},
         nullptr},
        {"242 characters", {{"host", std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                         std::string(50, 'd')},
                            {"type", "TXT"}, {"ttl", 60}, {"value", "x"}},
         {{"host", "Name too long"}}},
        {"SSHFP hash 2 with 62 digits", {{"host", ""}, {"type", "SSHFP"}, {"ttl", 60}, {"algorithm", 4}, {"hashType", 2},
                                         {"fingerprint", std::string(62, 'A')}},
         {{"fingerprint", "Invalid input"}}},
        {"SSHFP hash 1 with 64 digits", {{"host", ""}, {"type", "SSHFP"}, {"ttl", 60}, {"algorithm", 4}, {"hashType", 1},
                                         {"fingerprint", std::string(64, 'a')}},
         {{"fingerprint", "Invalid input"}}},
        {"TLSA matching 1 with 62", {{"host", "_25._tcp"}, {"type", "TLSA"}, {"ttl", 60}, {"usage", 3}, {"selector", 1},
                                     {"matchingType", 1}, {"key", std::string(62, 'a')}},
         {{"key", "Invalid input"}}},
        {"TLSA matching 2 with 128", {{"host", "_25._tcp"}, {"type", "TLSA"}, {"ttl", 60}, {"usage", 3}, {"selector", 1},
                                      {"matchingType", 2}, {"key", std::string(128, 'b')}},
         nullptr},
        {"a CAA value with a space", {{"host", ""}, {"type", "CAA"}, {"ttl", 60}, {"tag", "issue"}, {"value", "ca test"}},
         {{"value", "Invalid input"}}},
        {"an NS at the apex", {{"host", ""}, {"type", "NS"}, {"ttl", 60}, {"serverName", "ns.example.net"}},
         {{"host", "Can't create top-level NS records"}}},
        {"an NS below", {{"host", "sub"}, {"type", "NS"}, {"ttl", 60}, {"serverName", "ns.example.net"}}, nullptr},
    };
    for (const auto& c : cases) {
        // Constructor and setDomain stand outside the try block on purpose of the check: a refusal
        // there would escape and fail the test, so a caught error is known to come from save.
        DnsRr r(c.input, "en");
        r.setDomain(zone);
        try {
            r.save(*conn, admin);
            EXPECT_TRUE(c.errors.is_null()) << c.what;
            // A saved record carries the id of its row, so an id of 0 here would mean that save
            // returned without storing anything.
            EXPECT_NE(r.getId(), 0u) << c.what;
        } catch (const basic_Object::InputException& e) {
            EXPECT_EQ(e.errors, c.errors) << c.what;
        }
    }
    // A host without a row got one, and the record points at it.
    EXPECT_EQ(number("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_DOMAINID=10 AND SD_HOST='sub'"), 1u);
    // The one TLSA (52) that was accepted. Its data is usage, selector, matching type and key,
    // joined by single spaces.
    EXPECT_EQ(text("SELECT DD_DATA1 FROM DOMAINDATA WHERE DD_TYPE=52"), "3 1 2 " + std::string(128, 'b'));

    // With web and mail records no longer implied, the CNAME is stored.
    exec("UPDATE SUBDOMAINS SET SD_FLAGS=3 WHERE SD_ID=101");
    DnsRr cname(json{{"host", "web"}, {"type", "CNAME"}, {"ttl", 60}, {"serverName", "a.example.net"}}, "en");
    cname.setDomain(zone);
    cname.save(*conn, admin);
    // Save has to find and use the existing host row instead of creating a second one for the same
    // name.
    EXPECT_EQ(cname.getSubdomainId(), 101u);

    // SSHFP in capitals is stored in lower case.
    DnsRr sshfp(json{{"host", ""}, {"type", "SSHFP"}, {"ttl", 60}, {"algorithm", 4}, {"hashType", 2},
                     {"fingerprint", std::string(64, 'A')}},
                "en");
    sshfp.setDomain(zone);
    sshfp.save(*conn, admin);
    // The SSHFP cases in the table were refused, so this is the only row of type 44. Lower case in
    // storage lets the same fingerprint compare equal however it was typed.
    EXPECT_EQ(text("SELECT DD_DATA1 FROM DOMAINDATA WHERE DD_TYPE=44"), "4 2 " + std::string(64, 'a'));
}

// For a single save the TTL is not part of a record's identity: same host, type and data means the
// stored row is updated, from 60 to 7200 here, and logged as an edit. Synchronising a host treats
// the TTL differently, as a later test shows.
TEST_P(DnsRecords, AnEqualNewRecordUpdatesTheStoredRow)
{
    const Objects::Domain zone(*conn, 10, "en");
    stored(10, "", 1, "192.0.2.1", "60");
    DnsRr again(json{{"host", ""}, {"type", "A"}, {"ttl", 7200}, {"address", "192.0.2.1"}}, "en");
    again.setDomain(zone);
    again.save(*conn, admin);
    EXPECT_EQ(rows(10), "/1/192.0.2.1/7200;");
    EXPECT_EQ(text("SELECT LOG_MESSAGE FROM LOG ORDER BY LOG_ID DESC"), "DNS RR edited");
    EXPECT_EQ(text("SELECT LOG_DATA FROM LOG ORDER BY LOG_ID DESC"), "example.test");
}

// Records of one zone cannot claim the names of another zone, which may be
// another customer's.
TEST_P(DnsRecords, ARecordCannotClaimAnotherCustomersZone)
{
    // The other zone lies below example.test by name but is under contract 8, and so belongs to
    // customer 2. Its name can be reached from zone 10 as the host "shop".
    zone(30, "shop.example.test", 0, 8);
    const Objects::Domain parent(*conn, 10, "en");
    // Both the other zone's own name and a name below it must be refused. An NS at either would
    // otherwise be allowed, since zone 10 accepts NS records below its apex.
    for (const char* h : {"shop", "www.shop"}) {
        DnsRr r(json{{"host", h}, {"type", "NS"}, {"ttl", 60}, {"serverName", "ns.evil.test"}}, "en");
        r.setDomain(parent);
        try {
            r.save(*conn, admin);
            ADD_FAILURE() << h << " saved";
        } catch (const basic_Object::InputException& e) {
            EXPECT_EQ(e.errors, (json{{"host", "Name belongs to another zone"}})) << h;
        }
    }
    EXPECT_EQ(number("SELECT COUNT(*) FROM DOMAINDATA"), 0u);
    // "myshop" is no name below the other zone.
    DnsRr ok(json{{"host", "myshop"}, {"type", "TXT"}, {"ttl", 60}, {"value", "x"}}, "en");
    ok.setDomain(parent);
    ok.save(*conn, admin);

    // A host's list holds that host and the hosts below it only.
    host(110, 10, "blog");
    // The host row has to exist before this object is made from it; the row is also what gives the
    // list below its limits.
    const Objects::Subdomain blog(*conn, parent, "blog", "en");
    try {
        DnsRr::saveAllBySubdomain(*conn, blog,
                                  {rr({{"host", "blog"}, {"type", "TXT"}, {"ttl", 60}, {"value", "mine"}}),
                                   rr({{"host", "www"}, {"type", "TXT"}, {"ttl", 60}, {"value", "not mine"}})},
                                  admin);
        ADD_FAILURE() << "another host's record saved";
    } catch (const basic_Object::InputException& e) {
        // The errors form an array in the order of the list given: null for the first record,
        // which was saved, and an error object for the second.
        EXPECT_EQ(e.errors, (json{nullptr, {{"host", "Invalid input"}}}));
    }
    // The refusal of one record does not undo the others: "blog" is stored although the call
    // threw.
    EXPECT_EQ(rows(10), "blog/16/mine/60;myshop/16/x/60;");
}

TEST_P(DnsRecords, NoFurtherRecordJoinsACname)
{
    const Objects::Domain zone(*conn, 10, "en");
    host(101, 10, "alias");
    // Type 5 is a CNAME. It is written directly, with its host row, so that only the later records
    // go through the checks.
    stored(10, "alias", 5, "target.example.net");
    for (const json& input : {json{{"host", "alias"}, {"type", "TXT"}, {"ttl", 60}, {"value", "x"}},
                              json{{"host", "alias"}, {"type", "A"}, {"ttl", 60}, {"address", "192.0.2.1"}}}) {
        DnsRr r(input, "en");
        r.setDomain(zone);
        try {
            r.save(*conn, admin);
            ADD_FAILURE() << input.dump() << " saved beside a CNAME";
        } catch (const basic_Object::InputException& e) {
            EXPECT_EQ(e.errors, (json{{"host", "Another RR already exists"}}));
        }
    }
    EXPECT_EQ(rows(10), "alias/5/target.example.net/-;");
    // Replacing the CNAME by an address in one list works: deletions first.
    const Objects::Subdomain alias(*conn, zone, "alias", "en");
    // The stored CNAME is missing from the new list, so it is deleted before the address is saved.
    // In the opposite order the address would be refused for joining a CNAME. The result true says
    // that something was written.
    EXPECT_TRUE(DnsRr::saveAllBySubdomain(*conn, alias,
                                          {rr({{"host", "alias"}, {"type", "A"}, {"ttl", 60}, {"address", "192.0.2.1"}})},
                                          admin));
    EXPECT_EQ(rows(10), "alias/1/192.0.2.1/60;");
}

// The kernel's record of what a thread of this process is blocked in: the
// number of its current system call, -1 while it runs or when unreadable.
long blockedSyscall(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    if (!(in >> first) || first == "running")
        return -1;
    return std::strtol(first.c_str(), nullptr, 10);
}

// A sleep in the C library may end up in either of two system calls, depending on platform and
// library, so both count. The first is tested only where the platform defines it.
bool isSleepCall(long call)
{
#ifdef SYS_nanosleep
    if (call == SYS_nanosleep)
        return true;
#endif
    return call == SYS_clock_nanosleep;
}

// Two saves of one zone on two connections: the second waits until the
// first commits, then its checks see the first one's record. On MariaDB it
// waits on the zone's lock; on SQLite a writing transaction locks the whole
// file at its start, so the second waits in SQLite's busy wait at its BEGIN.
TEST_P(DnsRecords, ASecondSaveOfTheZoneWaitsForTheFirstAndSeesItsRecord)
{
    const bool mariaDb = backend->isMariaDb();
    host(101, 10, "x");
    const Objects::Domain zone(*conn, 10, "en");
    // The first transaction stays open from here until the commit near the end. Its CNAME is
    // written but not yet visible to the other connection.
    conn->begin();
    DnsRr cname(json{{"host", "x"}, {"type", "CNAME"}, {"ttl", 60}, {"serverName", "target.example.net"}}, "en");
    cname.setDomain(zone);
    cname.save(*conn, admin);

    // The second save needs a connection of its own, since locks are held between connections. Its
    // server-side id is fetched now, before the thread starts to use it.
    std::unique_ptr<DB::Connection> other(backend->connect(*driver));
    std::string otherId;
    if (mariaDb) {
        auto st = other->prepare_passthrough("mysql", "SELECT CONNECTION_ID() AS I", -1);
        st->execute();
        otherId = st->fetchRow()->string("I");
    }
    // These two are atomic because the main thread reads them while the second is running. The
    // plain string outcome is read only after join, which orders the accesses.
    std::atomic<pid_t> otherThread{0};
    std::atomic<bool> otherBegun{false};
    std::string outcome;
    std::thread second([&] {
        otherThread = static_cast<pid_t>(::syscall(SYS_gettid));
        try {
            // On SQLite the thread stops in this call and otherBegun stays false. On MariaDB it
            // returns at once, and the wait comes later, inside save.
            other->begin();
            otherBegun = true;
            DnsRr txt(json{{"host", "x"}, {"type", "TXT"}, {"ttl", 60}, {"value", "beside"}}, "en");
            txt.setDomain(zone);
            try {
                txt.save(*other, admin);
                outcome = "saved";
            } catch (const basic_Object::InputException& e) {
                outcome = e.errors.dump();
            }
            // The second transaction is given up whatever happened, so the rows checked at the end
            // are those of the first save alone.
            other->rollback();
        } catch (const std::exception& e) {
            // No exception may leave the thread's function, as that would terminate the whole test
            // program; its text is kept and fails the comparison later.
            outcome = e.what();
        }
    });
    // The first commits only once the second is waiting: on MariaDB its
    // statement is the zone's lock, which cannot finish while the first
    // holds it; on SQLite the thread sleeps in the busy wait of its BEGIN.
    const auto secondWaits = [&]() -> bool {
        if (mariaDb) {
            auto st = conn->prepare_passthrough("mysql",
                                                ("SELECT COUNT(*) AS N FROM information_schema.PROCESSLIST WHERE ID="
                                                 + otherId + " AND INFO LIKE '%UPDATE%DOMAINS%'")
                                                    .c_str(),
                                                -1);
            st->execute();
            DB::Row* row = st->fetchRow();
            return row && row->uint64("N") > 0;
        }
        const pid_t tid = otherThread;
        // The id is 0 until the thread has stored its own, so that is ruled out before the kernel
        // is asked.
        return tid != 0 && isSleepCall(blockedSyscall(tid));
    };
    // The limit ends the polling when the second save never blocks. It is short on SQLite, where
    // the busy wait itself lasts only for a limited time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(mariaDb ? 30 : 4);
    bool waiting = false;
    std::string failure;
    while (!waiting && failure.empty() && std::chrono::steady_clock::now() < deadline) {
        // An exception must not leave the test while the thread is still joinable, because
        // destroying it then would terminate the program. The message is kept and checked after
        // the loop.
        try {
            waiting = secondWaits();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // Each look costs the watched side (MariaDB builds a table): a
        // pause between looks keeps the polling from crowding it.
        if (!waiting)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(waiting) << "the second save never waited for the zone";
    if (!mariaDb) {
        // This has to be looked at before the commit, which lets the second transaction begin. On
        // MariaDB it may have begun already, so the check is for SQLite alone.
        EXPECT_FALSE(otherBegun) << "the second transaction began beside the first";
    }
    // The commit releases what the second save waits for, and only after it can the join return.
    // The checks above do not end the test on failure, so these two lines are always reached from
    // them.
    conn->commit();
    second.join();
    // The refusal shows that the second save ran its checks after the wait: had it looked earlier,
    // it would have found no CNAME and stored the TXT beside it.
    EXPECT_EQ(outcome, json({{"host", "Another RR already exists"}}).dump());
    EXPECT_EQ(rows(10), "x/5/target.example.net/60;");
}

TEST_P(DnsRecords, RemovingTheLastRecordOfARecordOnlyHostRemovesTheHost)
{
    const Objects::Domain zone(*conn, 10, "en");
    host(101, 10, "two");
    stored(10, "two", 16, "a");
    stored(10, "two", 16, "b");
    host(102, 10, "one");
    stored(10, "one", 16, "a");
    // Loads the records of one host and removes the first. The record must come from a load, since
    // remove needs its stored row and its host.
    auto removeFirst = [&](const std::string& h) {
        auto list = DnsRr::loadAll(*conn, zone, h, false, true, "en");
        static_cast<DnsRr&>(*list.front()).remove(*conn, admin);
    };
    // Host "two" keeps its row because the TXT "b" is still there; host "one" loses its only
    // record and its row with it. Neither has a web or mail service or addresses that would keep
    // it.
    removeFirst("two");
    EXPECT_EQ(number("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_ID=101"), 1u);
    removeFirst("one");
    EXPECT_EQ(number("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_ID=102"), 0u);
    EXPECT_EQ(rows(10), "two/16/b/-;");
    EXPECT_EQ(text("SELECT LOG_MESSAGE FROM LOG ORDER BY LOG_ID DESC"), "DNS RR removed");
    // A record never stored is ignored; one without its host row is a fault.
    DnsRr unsaved(json{{"host", "x"}, {"type", "TXT"}, {"ttl", 60}, {"value", "x"}}, "en");
    unsaved.setDomain(zone);
    EXPECT_THROW(unsaved.remove(*conn, admin), std::runtime_error); // not editable: it goes on, and finds no host
    // A stored record whose host row does not exist. It can still be loaded, because internal
    // hosts are asked for, but remove throws for want of the host.
    stored(10, "ghost", 16, "g");
    auto ghost = DnsRr::loadAll(*conn, zone, "ghost", false, true, "en");
    EXPECT_THROW(static_cast<DnsRr&>(*ghost.front()).remove(*conn, admin), std::runtime_error);
}

TEST_P(DnsRecords, SynchronisingAHostWritesOnlyWhatChanged)
{
    const Objects::Domain zone(*conn, 10, "en");
    host(101, 10, "www");
    stored(10, "www", 16, "keep", "60");
    // An internal host below "www" lies within the range that the synchronisation covers, so the
    // test can show that its record is spared although the lists never mention it.
    host(102, 10, "_dkim.www", ", SD_INTERNAL", ", 1");
    stored(10, "_dkim.www", 16, "internal");
    exec("INSERT INTO IPGROUPS (IG_ID, IG_NAME, IG_SERVERID, IG_CUSTOMERID) VALUES (1, 'g1', 3, 1)");
    exec("INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS) VALUES (1, 1, 4, '192.0.2.10')");
    exec("INSERT INTO IPGROUPADDRS (IGA_GROUPID, IGA_IPID) VALUES (1, 1)");
    exec("UPDATE SUBDOMAINS SET SD_IPGROUPID=1 WHERE SD_ID=101");
    // Made only after the address group was assigned, so that the object and the row agree about
    // the host.
    const Objects::Subdomain www(*conn, zone, "www", "en");
    const uint64_t logs = number("SELECT COUNT(*) FROM LOG");

    // The same list: nothing written. Implied and internal records stay
    // although the list does not hold them.
    EXPECT_FALSE(DnsRr::saveAllBySubdomain(*conn, www, {rr({{"host", "www"}, {"type", "TXT"}, {"ttl", 60}, {"value", "keep"}})},
                                           admin));
    // Besides the result false, the unchanged log count shows that the call did not delete and
    // rewrite the equal record.
    EXPECT_EQ(number("SELECT COUNT(*) FROM LOG"), logs);

    // Another TTL: the row goes and a new one comes.
    EXPECT_TRUE(DnsRr::saveAllBySubdomain(*conn, www, {rr({{"host", "www"}, {"type", "TXT"}, {"ttl", 120}, {"value", "keep"}})},
                                          admin));
    // Here the TTL does count as part of the record: 60 became 120 by a deletion and an insertion,
    // and the internal record was left alone.
    EXPECT_EQ(rows(10), "_dkim.www/16/internal/-;www/16/keep/120;");

    // Three new records, the third refused at save time: the first two are
    // saved, the stored one deleted.
    try {
        // The target "n_s.example.net" passes the constructor, as CNAME targets may hold an
        // underscore, and is refused for an NS only at save time. That places the failure after
        // the two earlier records.
        DnsRr::saveAllBySubdomain(*conn, www,
                                  {rr({{"host", "www"}, {"type", "TXT"}, {"ttl", 60}, {"value", "one"}}),
                                   rr({{"host", "a.www"}, {"type", "TXT"}, {"ttl", 60}, {"value", "two"}}),
                                   rr({{"host", "www"}, {"type", "NS"}, {"ttl", 60}, {"serverName", "n_s.example.net"}})},
                                  admin);
        ADD_FAILURE() << "the third record saved";
    } catch (const basic_Object::InputException& e) {
        EXPECT_EQ(e.errors, (json{nullptr, nullptr, {{"serverName", "Invalid input"}}}));
    }
    // The deletion of "keep" stands although the call ended in an exception, and "a.www" was given
    // a host row for its new record.
    EXPECT_EQ(rows(10), "_dkim.www/16/internal/-;a.www/16/two/60;www/16/one/60;");
    EXPECT_EQ(number("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_HOST='_dkim.www'"), 1u);

    // Two SSHFP records that differ only in their fingerprint are two.
    const json fp1 = {{"host", "www"}, {"type", "SSHFP"}, {"ttl", 60}, {"algorithm", 4}, {"hashType", 1},
                      {"fingerprint", std::string(40, '1')}};
    json fp2 = fp1;
    fp2["fingerprint"] = std::string(40, '2');
    // The list also leaves out both TXT records from the step before, so they are deleted in the
    // same call.
    EXPECT_TRUE(DnsRr::saveAllBySubdomain(*conn, www, {rr(fp1), rr(fp2)}, admin));
    EXPECT_EQ(number("SELECT COUNT(*) FROM DOMAINDATA WHERE DD_TYPE=44"), 2u);
    // Sending the same two again writes nothing, so each must be matched with its own stored row
    // by the fingerprint; algorithm and hash type are equal in both.
    EXPECT_FALSE(DnsRr::saveAllBySubdomain(*conn, www, {rr(fp1), rr(fp2)}, admin));
    // The host "a.www" lost its last record, and with it its row.
    EXPECT_EQ(number("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_HOST='a.www'"), 0u);
}

TEST_P(DnsRecords, ChangesInAServedZoneAreJournalled)
{
    const Objects::Domain served(*conn, 20, "en");
    const Objects::Domain plain(*conn, 10, "en");
    host(201, 20, "www");
    host(101, 10, "www");
    // This TXT sorts before the one added next, so it is the first in the loaded list and the one
    // removed. The other record keeps the host row alive.
    stored(20, "www", 16, "other");
    DnsRr add(json{{"host", "www"}, {"type", "TXT"}, {"ttl", 60}, {"value", "x"}}, "en");
    add.setDomain(served);
    EXPECT_TRUE(journalled(20, [&] { add.save(*conn, admin); }));
    EXPECT_EQ(rows(20), "www/16/other/-;www/16/x/60;");
    auto list = DnsRr::loadAll(*conn, served, "www", false, true, "en");
    EXPECT_TRUE(journalled(20, [&] { static_cast<DnsRr&>(*list.front()).remove(*conn, admin); }));
    EXPECT_EQ(rows(20), "www/16/x/60;");
    const Objects::Subdomain www(*conn, served, "www", "en");
    // Replacing "x" by "y" is a deletion and an insertion in one call, and the serial must move
    // for a synchronised list as it does for single saves and removals.
    EXPECT_TRUE(journalled(20, [&] {
        DnsRr::saveAllBySubdomain(*conn, www, {rr({{"host", "www"}, {"type", "TXT"}, {"ttl", 60}, {"value", "y"}})}, admin);
    }));
    EXPECT_EQ(rows(20), "www/16/y/60;");
    // A zone the panel does not serve has nobody to tell.
    DnsRr other(json{{"host", "www"}, {"type", "TXT"}, {"ttl", 60}, {"value", "x"}}, "en");
    other.setDomain(plain);
    // The record is saved as usual; only the journal is left out, so the serial of the zone
    // without a template stays where it was.
    EXPECT_FALSE(journalled(10, [&] { other.save(*conn, admin); }));
}

} // namespace

// Supplies the parameters for the tests above, which are defined with TEST_P and do not run until
// they are instantiated.
QV_ON_BOTH_BACKENDS(DnsRecords);

} // namespace dnsrr_test
