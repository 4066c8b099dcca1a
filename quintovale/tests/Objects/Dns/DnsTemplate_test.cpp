// DNS templates read from API input (their rules, setters and error
// objects), and stored templates on SQLite and on the suite's MariaDB:
// loading a row with its slots, the choice list for new zones and the
// deletion.

#include "ServiceObjectFixture.h"

#include "PanelSchema.h"
#include "server/Objects/Dns/DnsTemplate.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/UserInfo.h"

#include "mariadb/DbBackends.h"

#include "libtessel/Util/Object/basic_Object.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <limits>

namespace dnstemplate_test {

using nlohmann::json;
using Objects::DnsTemplate;

namespace {

// The four top-level keys are the ones a create must bring; without one of them it is refused with
// "Missing input". The secondaries are there but empty, so the input is accepted while the
// template built from it is not usable.
json dtMinimal()
{
    return json{{"name", "Standard"}, {"soa", {{"email", "hostmaster@example.org"}}},
        {"primary", {{"id", "ns1"}, {"name", "ns1.example.org"}}}, {"secondaries", json::array()}};
}

// The ttl is left out, and input without it is accepted. The id and name go in unchecked, so a
// test can pass a malformed one and see it refused.
json dtSecondary(const std::string& id, const std::string& name)
{
    return json{{"external", false}, {"id", id}, {"name", name}};
}

// The error object (or message) of the InputException fn throws.
json dtRefusal(const std::function<void()>& fn)
{
    // Only InputException is turned into a value. Another exception leaves the helper and fails
    // the test.
    try {
        fn();
    } catch (const basic_Object::InputException& e) {
        // A refusal that carries no error object is compared by its message, wrapped in a JSON
        // string so that both branches give the same type.
        return e.errors.is_null() || e.errors.empty() ? json(e.message) : e.errors;
    }
    return "<accepted>";
}

} // namespace

// The whole JSON is compared, so a key too many fails as well as a wrong default. An empty
// secondary list does not show up in the output, and neither does domainCount, which a template
// loaded from the database has.
TEST(DnsTemplateInput, AMinimalCreateTakesTheDefaults)
{
    DnsTemplate t(dtMinimal(), "en");
    EXPECT_EQ(static_cast<json>(t),
        json({{"name", "Standard"},
            {"soa", {{"refresh", 86400}, {"retry", 10800}, {"expire", 1209600}, {"negativeTtl", 3600}, {"ttl", 10800},
                        {"email", "hostmaster@example.org"}}},
            {"primary", {{"id", "ns1"}, {"name", "ns1.example.org"}, {"hidden", false}, {"ttl", 10800}}}}));
    EXPECT_FALSE(t.srvCfgUsable());
}

// Each case makes one change to valid input and compares the complete error object, which also
// shows that no other key is blamed. Errors are nested like the input: a bad ttl in soa comes back
// as soa, then ttl.
TEST(DnsTemplateInput, EveryFailingKeyIsReportedInItsPlace)
{
    // Each of these letters takes two bytes, so the name is 100 bytes long but 50 characters. It
    // passes while 51 plain letters do not: the limit counts characters.
    std::string e50;
    for (int i = 0; i < 50; ++i)
        e50 += "\xc3\xa9"; // precomposed é
    // A label may have 63 characters, and one more is refused. The long name below keeps to that
    // with three labels of 63, one of 61 and the ending ".ab": 3 * 64 + 61 + 3 = 256, so its total
    // length is what gets it refused.
    const std::string label63(63, 'a');
    const struct {
        const char* what;
        // Changes the copy of the minimal input in place. Lambdas that capture by reference use
        // e50 and label63, which therefore have to be declared before the table and outlive it.
        std::function<void(json&)> change;
        // Either the expected error object or the text "<accepted>". Brace depth matters here: two
        // opening braces after a key make an object, three make an array holding an object, as the
        // errors of list entries need.
        json errors;
    } cases[] = {
        {"no secondaries", [](json& d) { d.erase("secondaries"); }, {{"secondaries", "Missing input"}}},
        {"secondaries null", [](json& d) { d["secondaries"] = nullptr; }, {{"secondaries", "Array expected"}}},
        {"secondaries an object", [](json& d) { d["secondaries"] = json::object(); },
            {{"secondaries", "Array expected"}}},
        {"nothing at all", [](json& d) { d = json::object(); },
            {{"name", "Missing input"}, {"soa", "Missing input"}, {"primary", "Missing input"},
                {"secondaries", "Missing input"}}},
        {"negative ttl", [](json& d) { d["soa"]["ttl"] = -1; }, {{"soa", {{"ttl", "Invalid input"}}}}},
        {"ttl with a point", [](json& d) { d["soa"]["ttl"] = 3600.0; }, {{"soa", {{"ttl", "Invalid input"}}}}},
        {"ttl as text", [](json& d) { d["soa"]["ttl"] = "3600"; }, {{"soa", {{"ttl", "Invalid input"}}}}},
        {"ttl 0", [](json& d) { d["soa"]["ttl"] = 0; }, "<accepted>"},
        {"ttl 2^64-1", [](json& d) { d["primary"]["ttl"] = std::numeric_limits<uint64_t>::max(); }, "<accepted>"},
        {"hidden as number", [](json& d) { d["primary"]["hidden"] = 1; }, {{"primary", {{"hidden", "Invalid input"}}}}},
        {"hidden as text", [](json& d) { d["primary"]["hidden"] = "true"; },
            {{"primary", {{"hidden", "Invalid input"}}}}},
        {"name of 50 accented letters", [&](json& d) { d["name"] = e50; }, "<accepted>"},
        {"name of 51 characters", [](json& d) { d["name"] = std::string(51, 'n'); }, {{"name", "Invalid input"}}},
        {"empty name", [](json& d) { d["name"] = ""; }, {{"name", "Invalid input"}}},
        {"name with a tab", [](json& d) { d["name"] = "Std\tA"; }, {{"name", "Invalid input"}}},
        {"name ending in a line feed", [](json& d) { d["name"] = "Std\n"; }, {{"name", "Invalid input"}}},
        {"unknown key in soa", [](json& d) { d["soa"]["serial"] = 1; }, {{"soa", {{"serial", "Unexpected input"}}}}},
        {"unknown key at the top", [](json& d) { d["dnssec"] = true; }, {{"dnssec", "Unexpected input"}}},
        {"email of 201 characters", [](json& d) { d["soa"]["email"] = std::string(189, 'h') + "@example.org"; },
            {{"soa", {{"email", "Invalid input"}}}}},
        {"email without a dot in the domain", [](json& d) { d["soa"]["email"] = "hostmaster@example"; },
            {{"soa", {{"email", "Invalid input"}}}}},
        {"email starting with a dot", [](json& d) { d["soa"]["email"] = ".hostmaster@example.org"; },
            {{"soa", {{"email", "Invalid input"}}}}},
        {"email in upper case", [](json& d) { d["soa"]["email"] = "HostMaster@Example.ORG"; }, "<accepted>"},
        {"email with a line feed", [](json& d) { d["soa"]["email"] = "hostmaster@example.org\n"; },
            {{"soa", {{"email", "Invalid input"}}}}},
        {"primary name with a space", [](json& d) { d["primary"]["name"] = "ns1 .example.org"; },
            {{"primary", {{"name", "Invalid input"}}}}},
        {"primary label of 64", [&](json& d) { d["primary"]["name"] = label63 + "a.example.org"; },
            {{"primary", {{"name", "Invalid input"}}}}},
        {"primary label of 63", [&](json& d) { d["primary"]["name"] = label63 + ".example.org"; }, "<accepted>"},
        {"primary name of 256", [&](json& d) { d["primary"]["name"] = label63 + "." + label63 + "." + label63 + "." +
                                                                     std::string(61, 'a') + ".ab"; },
            {{"primary", {{"name", "Invalid input"}}}}},
        {"primary name ending in a line feed",
            [](json& d) { d["primary"]["name"] = "ns1.example.org\nevil IN NS x."; },
            {{"primary", {{"name", "Invalid input"}}}}},
        {"primary id with a slash", [](json& d) { d["primary"]["id"] = "../ns1"; },
            {{"primary", {{"id", "Invalid input"}}}}},
        {"secondary id of 128 signs", [](json& d) { d["secondaries"] = {dtSecondary(std::string(64, '_') +
                                                                          std::string(64, '.'), "ns2")}; },
            "<accepted>"},
        {"secondary id a long host name", [&](json& d) { d["secondaries"] = {dtSecondary(label63 + "." + label63 +
                                                                                 ".example.org", "ns2")}; },
            "<accepted>"},
        {"secondary id with a space", [](json& d) { d["secondaries"] = {dtSecondary("ns 2", "ns2")}; },
            {{"secondaries", {{{"id", "Invalid input"}}}}}},
        {"secondary id with a slash", [](json& d) { d["secondaries"] = {dtSecondary("ns2/x", "ns2")}; },
            {{"secondaries", {{{"id", "Invalid input"}}}}}},
        {"secondary id not ASCII", [](json& d) { d["secondaries"] = {dtSecondary("ns\xc3\xbc", "ns2")}; },
            {{"secondaries", {{{"id", "Invalid input"}}}}}},
        {"secondary name not ASCII", [](json& d) { d["secondaries"] = {dtSecondary("ns2", "ns\xc3\xbc.example.org")}; },
            {{"secondaries", {{{"name", "Invalid input"}}}}}},
        {"secondary name with zone syntax", [](json& d) { d["secondaries"] = {dtSecondary("ns2", "ns2.example.org. ; x")}; },
            {{"secondaries", {{{"name", "Invalid input"}}}}}},
        {"secondary name with a blank", [](json& d) { d["secondaries"] = {dtSecondary("ns2", "ns2 example")}; },
            {{"secondaries", {{{"name", "Invalid input"}}}}}},
        {"secondary name of 51", [](json& d) { d["secondaries"] = {dtSecondary("ns2", std::string(47, 'n') + ".org")}; },
            {{"secondaries", {{{"name", "Invalid input"}}}}}},
        {"secondary name ending in a line feed",
            [](json& d) { d["secondaries"] = {dtSecondary("ns2", "ns2.example.org\n")}; },
            {{"secondaries", {{{"name", "Invalid input"}}}}}},
        {"second of three secondaries bad, the third not examined",
            [](json& d) {
                // The first entry is fine and gets null, which keeps the error of the second at
                // index 1. The third has an unknown key that would be reported if it were looked
                // at, so reading a list ends at its first bad entry, whereas failing top-level
                // keys are reported together.
                d["secondaries"] = {dtSecondary("ns2", "ns2.example.org"), {{"id", "ns3"}, {"name", "ns3"}},
                    {{"bogus", 1}}};
            },
            {{"secondaries", {nullptr, {{"external", "Missing input"}}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so that one change cannot leak into the next.
        json doc = dtMinimal();
        c.change(doc);
        // Construction alone is under test: these rules apply before there is any database
        // connection.
        EXPECT_EQ(dtRefusal([&] { DnsTemplate t(doc, "en"); }), c.errors);
    }
}

// The modified list holds one name per changed value, with the path joined by an underscore: ttl
// inside soa becomes soa_ttl.
TEST(DnsTemplateInput, AnEditRecordsOnlyWhatChanged)
{
    json doc = dtMinimal();
    doc["secondaries"] = {dtSecondary("ns2", "ns2.example.org")};
    DnsTemplate t(doc, "en");
    // Emptied so that names recorded while building from input cannot mix with those of the edit.
    t.modified.clear();

    t.edit(json{{"soa", {{"ttl", 300}}}});
    EXPECT_EQ(t.modified, std::vector<std::string>{"soa_ttl"});
    EXPECT_EQ(static_cast<json>(t)["soa"]["ttl"], 300);

    // The same values again record nothing but the list, which is always
    // replaced.
    t.modified.clear();
    // This input has no ttl in soa, and the 300 set above stays. If a missing key fell back to the
    // default of 10800, soa_ttl would be recorded here too.
    t.edit(doc);
    EXPECT_EQ(t.modified, std::vector<std::string>{"secondaries"});

    // Elements are complete even in a partial edit; a failing one keeps the
    // list as it was.
    EXPECT_EQ(dtRefusal([&] { t.edit(json{{"secondaries", {{{"id", "ns3"}, {"name", "ns3"}}}}}); }),
        json({{"secondaries", {{{"external", "Missing input"}}}}}));
    // An assertion that ends the test, because front() on an empty list is undefined behaviour.
    ASSERT_EQ(t.getSecondaries().size(), 1u);
    // The refused edit also had exactly one entry, so the size alone would not tell the old list
    // from the new one; the id does.
    EXPECT_EQ(static_cast<json>(*t.getSecondaries().front())["id"], "ns2");
}

// A visible primary needs one secondary and a hidden one needs two, so the cases sit on both sides
// of each limit.
TEST(DnsTemplateInput, UsableNeedsAPrimaryAndEnoughSecondaries)
{
    const struct {
        bool hidden;
        int secondaries;
        bool usable;
    } cases[] = {{false, 0, false}, {false, 1, true}, {true, 1, false}, {true, 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.secondaries) + (c.hidden ? " hidden" : ""));
        json doc = dtMinimal();
        doc["primary"]["hidden"] = c.hidden;
        // Ids start at ns2 to stay clear of the primary ns1. Two secondaries become ns2 named n0
        // and ns3 named n1.
        for (int i = 0; i < c.secondaries; ++i)
            doc["secondaries"].push_back(dtSecondary("ns" + std::to_string(i + 2), "n" + std::to_string(i)));
        // The constructor takes the unusable combinations as well and leaves the verdict to
        // srvCfgUsable; a template with too few secondaries is turned away only when it is saved.
        EXPECT_EQ(DnsTemplate(doc, "en").srvCfgUsable(), c.usable);
    }
}

namespace {

struct DtUser : UserInfo {
    // The customer is the one thing that varies, since it decides which templates are found by
    // name; the user id is 1 for both customers.
    explicit DtUser(uint32_t customer)
    {
        _customerId = customer;
        _userId = 1;
        _userLanguage = "en";
    }
};

// Servers 2 "ns1" and 3 "ns2" with name servers 10 and 11 (11 can sign);
// customer 1 and customer 5 (a reseller's customer with contract 20 under
// reseller contract 21).
class DtDb : public dbbackend::OnBothBackends {
protected:
    void SetUp() override
    {
        // The base class goes first, as the next line already uses its driver and conn.
        OnBothBackends::SetUp();
        panelschema::create(*driver, *conn);
        // The ids are fixed because the tests write 10 and 11 straight into their template rows.
        // Customer 5 and the two contracts are not inserted here but by the tests that need them.
        for (const char* sql : {
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (2, 'ns1', 1)",
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (3, 'ns2', 1)",
                 "INSERT INTO NAMESERVERS (NS_ID, NS_SERVERID, NS_TYPE, NS_NAME, NS_FOUND, NS_MANAGED, NS_FEATURES) "
                 "VALUES (10, 2, 0, 'bind', 1, 1, 0)",
                 "INSERT INTO NAMESERVERS (NS_ID, NS_SERVERID, NS_TYPE, NS_NAME, NS_FOUND, NS_MANAGED, NS_FEATURES) "
                 "VALUES (11, 3, 0, 'bind', 1, 1, 1)",
             })
            exec(sql);
    }
    void TearDown() override
    {
        // The registry is reached through a static call and is not tied to one test's database. It
        // is emptied before the base class tears down, so that the next test, which uses server
        // ids 2 and 3 again, does not meet servers of this one.
        Objects::Server::clearRegistry();
        OnBothBackends::TearDown();
    }

    // Columns are joined with colons and rows with semicolons, and NULL reads as <null>.
    std::string text(const std::string& sql) { return serviceobjecttest::rowsText(*conn, sql); }
};

} // namespace

TEST_P(DtDb, ARowLoadsItsSlotsInOrderAndItsDomainCount)
{
    // Slots 1 and 3 are filled and slot 2 is left free, so the loaded list has to close the gap
    // and keep the order. Slot 3 names the primary's own server, which a save would refuse but
    // loading accepts.
    exec("INSERT INTO DNSTEMPLATES (DT_ID, DT_CUSTOMERID, DT_NAME, DT_STATUS, DT_EMAIL, DT_PRISRV, DT_PRINAME, "
         "DT_SEC1SRV, DT_SEC1NAME, DT_SEC1TTL, DT_SEC3SRV, DT_SEC3NAME, DT_SEC3TTL) VALUES (4, 1, 'Std', 1, "
         "'hm@example.org', 10, 'ns1.example.org', 11, 'ns2.example.org', 300, 10, 'ns3.example.org', 600)");
    DnsTemplate t(*conn, 4ul, "en");
    EXPECT_EQ(t.getPrimaryId(), "ns1");
    // The two getters answer in different terms: getPrimaryId gives the host id of the server,
    // this one the NS_ID of its name server, which is 10 and not the server's 2.
    EXPECT_EQ(t.getPrimaryServerId(), 10u);
    EXPECT_TRUE(t.isUsable());
    json j = t;
    // The count is there even when it is 0, because this template was loaded from a row.
    EXPECT_EQ(j["domainCount"], 0);
    EXPECT_EQ(j["secondaries"], json::array({{{"external", false}, {"id", "ns2"}, {"name", "ns2.example.org"}, {"ttl", 300}},
                                    {{"external", false}, {"id", "ns1"}, {"name", "ns3.example.org"}, {"ttl", 600}}}));

    // No primary: an empty id, and not usable whatever the row says.
    exec("INSERT INTO DNSTEMPLATES (DT_ID, DT_CUSTOMERID, DT_NAME, DT_STATUS, DT_SEC1SRV) VALUES (5, 1, 'Bare', 1, 11)");
    DnsTemplate bare(*conn, DtUser(1), "Bare");
    EXPECT_EQ(bare.getPrimaryId(), "");
    // One secondary is enough for a visible primary, so it is the missing primary alone that makes
    // this false.
    EXPECT_FALSE(bare.srvCfgUsable());
    // A slot without a name has none in its JSON.
    EXPECT_EQ(static_cast<json>(*bare.getSecondaries().front()), json({{"external", false}, {"id", "ns2"}, {"ttl", 0}}));

    // Another customer's template is not found by name; a gone name server
    // makes its template unloadable.
    EXPECT_THROW(DnsTemplate(*conn, DtUser(5), "Std"), basic_Object::NotFoundException);
    // No name server has the id 99. The same row loaded without trouble above, so the dangling
    // slot is the cause of the next exception.
    exec("UPDATE DNSTEMPLATES SET DT_SEC1SRV=99 WHERE DT_ID=5");
    EXPECT_THROW(DnsTemplate(*conn, 5ul, "en"), basic_Object::NotFoundException);
    // Here there is no row at all. The exception type is the same as for a dangling slot, so a
    // caller cannot tell the two apart by type.
    EXPECT_THROW(DnsTemplate(*conn, 6ul, "en"), basic_Object::NotFoundException);
}

TEST_P(DtDb, ATemplateInUseByAZoneIsNotDeleted)
{
    exec("INSERT INTO DNSTEMPLATES (DT_ID, DT_CUSTOMERID, DT_NAME, DT_PRISRV) VALUES (4, 1, 'Used', 10)");
    exec("INSERT INTO DNSTEMPLATES (DT_ID, DT_CUSTOMERID, DT_NAME, DT_PRISRV) VALUES (5, 1, 'Contract', 10)");
    exec("INSERT INTO DOMAINS (D_ID, D_DNSSETID, D_NAME) VALUES (1, 4, 'example.org')");
    // Template 5 is named by a contract but by no zone, and that does not keep it from being
    // deleted.
    exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_DNSSETID) VALUES (20, 1, 'c1', 5)");
    DtUser admin(1);
    DnsTemplate used(*conn, admin, "Used");
    EXPECT_EQ(static_cast<json>(used)["domainCount"], 1);
    // The refusal has the same exception type as a name that is already taken.
    EXPECT_THROW(used.remove(*conn, admin), basic_Object::ObjectExistsException);
    DnsTemplate(*conn, admin, "Contract").remove(*conn, admin);
    EXPECT_EQ(text("SELECT DT_ID FROM DNSTEMPLATES"), "4");
    // One row in total: the refused removal of 'Used' left no entry.
    EXPECT_EQ(text("SELECT LOG_EVENTID, LOG_MESSAGE, LOG_DATA FROM LOG WHERE LOG_MODULEID=3"),
        "19:DNS template deleted:Contract");
}

TEST_P(DtDb, TheChoiceListHoldsOwnAndInheritedTemplatesWithAPrimary)
{
    // The left and right numbers nest: customer 5 and contract 20 have 2 to 3, which lies within
    // the 1 to 4 of contract 21. That places contract 20 under the reseller's.
    exec("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_CID_INT, CUST_OWNER, CUST_OWNER_C, CUST_ADMIN_C, "
         "CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL, CUST_LOCKED) VALUES (5, '5', 5, 1, 1, 1, 2, 3, 2, 0)");
    // None of these templates has a secondary, yet those with DT_STATUS 1 are listed as usable:
    // the list goes by the stored status and does not work it out again. 'Orphan' names a primary
    // that does not exist, and 'Foreign' belongs to customer 9, who has no part in the calls
    // below.
    for (const char* sql : {
             "INSERT INTO DNSTEMPLATES (DT_ID, DT_CUSTOMERID, DT_NAME, DT_STATUS, DT_PRISRV) VALUES (1, 1, 'Admin', 1, 10)",
             "INSERT INTO DNSTEMPLATES (DT_ID, DT_CUSTOMERID, DT_NAME, DT_STATUS, DT_PRISRV) VALUES (2, 5, 'Own', 0, 11)",
             "INSERT INTO DNSTEMPLATES (DT_ID, DT_CUSTOMERID, DT_NAME, DT_STATUS, DT_PRISRV) VALUES (3, 1, 'Reseller', 1, "
             "11)",
             "INSERT INTO DNSTEMPLATES (DT_ID, DT_CUSTOMERID, DT_NAME, DT_STATUS, DT_PRISRV) VALUES (4, 5, 'Orphan', 1, 99)",
             "INSERT INTO DNSTEMPLATES (DT_ID, DT_CUSTOMERID, DT_NAME, DT_STATUS, DT_PRISRV) VALUES (6, 9, 'Foreign', 1, "
             "10)",
             "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_RCIDLEFT, HC_RCIDRIGHT, HC_DNSSETID) "
             "VALUES (21, 1, 'reseller', 1, 4, 3)",
             "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_RCIDLEFT, HC_RCIDRIGHT) VALUES (20, 5, "
             "'c5', 2, 3)",
         })
        exec(sql);
    // Takes the acting customer and the contract's id. An entry becomes its name, + or - for
    // usable, an s if it can sign, and a space: 'Own' with status 0 on name server 11 gives "Own-s
    // ". Joining them in one string also checks the order.
    auto names = [&](unsigned long customer, unsigned long account) {
        std::string out;
        for (const DnsTemplate::ListEntry& e : DnsTemplate::getList(*conn, customer, account))
            out += e.name + (e.usable ? "+" : "-") + (e.dnssec ? "s" : "") + " ";
        return out;
    };
    // The contract's customer's own, the acting customer's, and the
    // reseller contract's template; the orphan and the foreign ones are not.
    EXPECT_EQ(names(5, 20), "Own-s Reseller+s ");
    // Customer 1 acting for contract 20 adds 'Admin'. 'Reseller' qualifies twice, as a template of
    // customer 1 and through contract 21, but is listed once.
    EXPECT_EQ(names(1, 20), "Admin+ Own-s Reseller+s ");
    // Without the reseller's template, only the two customers' own.
    exec("UPDATE HOSTINGCONTRACTS SET HC_DNSSETID=NULL WHERE HC_ID=21");
    // 'Reseller' belongs to customer 1, so for customer 5 the contract was its only way into the
    // list.
    EXPECT_EQ(names(5, 20), "Own-s ");
}

// A TEST_P runs only for the parameters an instantiation supplies, so the DtDb tests depend on
// this line; the plain TEST cases above do not.
QV_ON_BOTH_BACKENDS(DtDb);

} // namespace dnstemplate_test
