// Zones on SQLite and MariaDB: the input rules of a zone, who may see which
// zone, storing a new one with and without a DNS template, binding and
// unbinding templates, the one-key rule of signed zones, removal and the
// contract-wide operations, with the change journal's rows and the DNSSEC
// keys each of them writes. Storing and removing prove
// server/Objects/Changes/ZoneChange.h over the zone's rows in
// server/Objects/Hosts/DomainRows.cpp.

#include "CustomerFixture.h"

#include "server/Objects/Changes/ZoneChange.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Mail/SmtpServer.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Hosts/Subdomain.h"

#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace domain_test {

namespace {

using json = nlohmann::json;
using Objects::Domain;
using Objects::ZoneChange;

// Set-up stores contracts, name servers, templates and a mail server but no zone, so counts over
// DOMAINS see just what a test itself added. Tests choose fixed ids for zones and hosts and use
// them in later queries.
class Zones : public customertest::CustomerTreeDb {
protected:
    void SetUp() override
    {
        CustomerTreeDb::SetUp();
        other = newCustomer(admin, "C2", "other");
        otherUser = number("SELECT U_ID FROM USERS WHERE U_LOGIN='other'");
        // "site" of the administrator, "theirs" of the sub-customer; both
        // provided by the administrator.
        contract(7, "site", 1);
        // The customer holds this contract, but HC_OWNERID is 1. That split is why its zones are
        // visible to the customer yet editable only for the administrator.
        contract(8, "theirs", other);
        // A name server that signs, on the panel's own server.
        exec("INSERT INTO NAMESERVERS (NS_ID, NS_SERVERID, NS_TYPE, NS_NAME, NS_FOUND, NS_MANAGED, NS_FEATURES) VALUES "
             "(1, 1, 1, 'bind', 1, 1, 1)");
        // Differs from the first server in NS_FEATURES, 0 instead of 1, and so can't sign.
        exec("INSERT INTO NAMESERVERS (NS_ID, NS_SERVERID, NS_TYPE, NS_NAME, NS_FOUND, NS_MANAGED, NS_FEATURES) VALUES "
             "(2, 1, 1, 'plain', 1, 1, 0)");
        // The arguments are id, name, customer, status and primary name server. Each of the three
        // templates after this one departs from "Standard" in one respect: the server, the status
        // or the customer.
        dnsTemplate(1, "Standard", 1, 1, 1);
        dnsTemplate(2, "Unsigned", 1, 1, 2);
        dnsTemplate(3, "Inactive", 1, 0, 1);
        dnsTemplate(4, "Foreign", other, 1, 1);
        // Mailboxes and hosts in later tests refer to this row by id 1.
        exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID) VALUES (1, 1)");
    }

    void contract(uint64_t id, const std::string& name, uint64_t customer)
    {
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_NAME, HC_CUSTOMERID, HC_OWNERID, HC_SERVERID) VALUES (" +
             std::to_string(id) + ", '" + name + "', " + std::to_string(customer) + ", 1, 1)");
        // Gives the customer its right on the contract.
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
             "CP_OBJECTID, CP_NEG) VALUES (" +
             std::to_string(customer) + ", 2, 0, 1, " + std::to_string(id) + ", 0)");
    }
    void dnsTemplate(uint64_t id, const std::string& name, uint64_t customer, int status, uint64_t primary)
    {
        // The 3600 comes back as "defaultRrTtl" in the JSON of a zone bound to the template.
        exec("INSERT INTO DNSTEMPLATES (DT_ID, DT_NAME, DT_CUSTOMERID, DT_STATUS, DT_PRISRV, DT_RRTTL) VALUES (" +
             std::to_string(id) + ", '" + name + "', " + std::to_string(customer) + ", " + std::to_string(status) +
             ", " + std::to_string(primary) + ", 3600)");
    }
    // A stored zone; template 0: none (NULL).
    void zone(uint64_t id, const std::string& name, uint64_t contractId, uint64_t templateId = 0,
              const std::string& serial = "NULL", int enabled = 1)
    {
        // The serial is passed as SQL text so that NULL can be written unquoted. Both name columns
        // get the same string; a test that needs them to differ updates the row afterwards.
        exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID, D_DNSSETID, D_SERIAL, D_ENABLED) VALUES (" +
             std::to_string(id) + ", '" + name + "', '" + name + "', " + std::to_string(contractId) + ", " +
             (templateId ? std::to_string(templateId) : std::string("NULL")) + ", " + serial + ", " +
             std::to_string(enabled) + ")");
    }
    void host(uint64_t id, uint64_t zoneId, const std::string& name, int internal = 0)
    {
        // An empty name stores the host that stands for the zone itself.
        exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_HOST_IDN, SD_INTERNAL) VALUES (" +
             std::to_string(id) + ", " + std::to_string(zoneId) + ", '" + name + "', '" + name + "', " +
             std::to_string(internal) + ")");
    }

    // Runs fn inside a transaction and hands check the rows as fn left
    // them; the transaction is rolled back after the check.
    void uncommitted(const std::function<void()>& fn, const std::function<void()>& check)
    {
        // The check reads over the same connection, so it sees rows not yet committed. Only the
        // database is rolled back: a Domain changed by fn keeps its new state, which some tests
        // read afterwards. An ASSERT in check leaves just that lambda, so the rollback still runs.
        DB::Transaction guard(*conn);
        fn();
        check();
        guard.rollback();
    }

    // A new zone of the administrator's contract "site" from its input.
    std::unique_ptr<Domain> fresh(json input, const UserInfo& user, const std::string& customerNumber = "")
    {
        // Filled in only when absent, so a case can still test an account of its own.
        if (!input.contains("account"))
            input["account"] = "site";
        // The constructor checks the input and looks up the contract. Nothing is stored until
        // ZoneChange::save.
        return std::make_unique<Domain>(*conn, input, user, customerNumber);
    }

    uint64_t other = 0, otherUser = 0;
};

TEST_P(Zones, InputRulesRefuseWhatCouldBreakOutOfANameAndAcceptTheWholeSerialRange)
{
    // The longest label DNS allows. One more "a" makes the refused label of 64, and joining four
    // of them exceeds the length of a whole name while each label alone stays within its limit.
    const std::string label63(63, 'a');
    struct Case {
        const char* what;
        json input;
        // Compared with everything errorsOf returns, so an additional error on another key fails
        // the case too.
        json errors; // "<no error>" when accepted
    } cases[] = {
        {"ASCII name", {{"domain", "example.test"}}, "<no error>"},
        {"Unicode name", {{"domain", "b\xc3\xbc" "cher.test"}}, "<no error>"},
        {"serial at 2^32-1", {{"domain", "a.test"}, {"dnsSerial", 4294967295ULL}}, "<no error>"},
        {"serial at 2^32", {{"domain", "a.test"}, {"dnsSerial", 4294967296ULL}}, {{"dnsSerial", "Invalid input"}}},
        {"negative serial", {{"domain", "a.test"}, {"dnsSerial", -1}}, {{"dnsSerial", "Invalid input"}}},
        {"single label", {{"domain", "localhost"}}, {{"domain", "Invalid input"}}},
        {"numeric last label", {{"domain", "host.123"}}, {{"domain", "Invalid input"}}},
        {"label of 64", {{"domain", label63 + "a.test"}}, {{"domain", "Invalid input"}}},
        {"name of 255", {{"domain", label63 + "." + label63 + "." + label63 + "." + label63 + ".te"}},
            {{"domain", "Invalid input"}}},
        // Hostile: each would end or extend a line of a zone file or a
        // name-server configuration.
        {"line feed at the end", {{"domain", "example.test\n"}}, {{"domain", "Invalid input"}}},
        {"line feed inside", {{"domain", "example.test\nevil.test"}}, {{"domain", "Invalid input"}}},
        {"blank", {{"domain", "exa mple.test"}}, {{"domain", "Invalid input"}}},
        {"semicolon", {{"domain", "ex;ample.test"}}, {{"domain", "Invalid input"}}},
        {"quote", {{"domain", "ex\"ample.test"}}, {{"domain", "Invalid input"}}},
        {"brace", {{"domain", "ex}ample.test"}}, {{"domain", "Invalid input"}}},
        {"slash", {{"domain", "../../etc.test"}}, {{"domain", "Invalid input"}}},
        // ASCII symbols pass the Unicode pattern; their ASCII form is no
        // host name.
        {"dollar", {{"domain", "$origin.test"}}, {{"domain", "Invalid input"}}},
        {"angle brackets", {{"domain", "a<b>.test"}}, {{"domain", "Invalid input"}}},
        {"template of 50", {{"domain", "a.test"}, {"dnsTemplate", std::string(50, 'T')}}, "<no error>"},
        {"template of 51", {{"domain", "a.test"}, {"dnsTemplate", std::string(51, 'T')}},
            {{"dnsTemplate", "Invalid input"}}},
        {"template with a line feed", {{"domain", "a.test"}, {"dnsTemplate", "Standard\n"}},
            {{"dnsTemplate", "Invalid input"}}},
        {"template with a tab", {{"domain", "a.test"}, {"dnsTemplate", "Stan\tdard"}},
            {{"dnsTemplate", "Invalid input"}}},
        {"delKeys at the edge", {{"domain", "a.test"}, {"dnssec", {{"delKeys", {65535}}}}}, "<no error>"},
        {"delKeys beyond", {{"domain", "a.test"}, {"dnssec", {{"delKeys", {1, 65536}}}}},
            {{"dnssec", {{"delKeys", "Invalid input (65536)"}}}}},
        {"addKeys beyond a byte", {{"domain", "a.test"}, {"dnssec", {{"addKeys", {256}}}}},
            {{"dnssec", {{"addKeys", "Invalid input (256)"}}}}},
        {"no domain", json::object(), {{"domain", "Missing input"}}},
        {"unknown key", {{"domain", "a.test"}, {"host", "www"}}, {{"host", "Unexpected input"}}},
    };
    // Only the constructor runs here. That is why an unknown template name of 50 characters is
    // accepted: whether the template exists is checked on saving.
    for (const Case& c : cases)
        EXPECT_EQ(errorsOf([&] { fresh(c.input, admin); }), c.errors) << c.what;

    // Digits may start an account name but not make up all of it. The long refused one has 26 + 7
    // = 33 characters.
    const struct {
        const char* name;
        bool ok;
    } accounts[] = {{"site", true}, {"12web", true}, {"web-2000", true}, {"12345", false},
        {"abcdefghijklmnopqrstuvwxyz0123456", false}, {"site\n", false}};
    for (const auto& a : accounts) {
        // An account that passes its rule is then looked up: only "site"
        // exists.
        json errors;
        // Names that pass the rule but don't exist throw a different exception. It is turned into
        // a string, which is no object and so counts below as "no error for the account".
        try {
            errors = errorsOf([&] { fresh({{"account", a.name}, {"domain", "a.test"}}, admin); });
        } catch (const basic_Object::NotFoundException&) {
            errors = "<not found>";
        }
        // Looks only for the key "account", since this loop is about that rule alone.
        EXPECT_EQ(errors.is_object() && errors.contains("account"), !a.ok) << a.name << " " << errors.dump();
    }
}

TEST_P(Zones, SettersRecordOnlyChangesUnlessEverythingCounts)
{
    // Enabled, bound to "Standard", with serial 5. With signing switched on in the next line, the
    // first edit repeats exactly these stored values.
    zone(20, "site.test", 7, 1, "5");
    exec("UPDATE DOMAINS SET D_DNSSEC=1 WHERE D_ID=20");
    Domain z(*conn, 20, "en");
    z.edit(*conn, {{"disabled", false}, {"dnssec", {{"enabled", true}}}, {"dnsSerial", 5}, {"dnsTemplate", "Standard"}});
    EXPECT_TRUE(z.modified.empty());
    EXPECT_FALSE(z.needDnsUpdate());
    z.edit(*conn, {{"dnssec", {{"enabled", false}}}});
    // The nested key is recorded under the flattened name "dnssec_enabled".
    EXPECT_EQ(z.modified, std::vector<std::string>{"dnssec_enabled"});
    EXPECT_TRUE(z.needDnsUpdate());

    Domain forced(*conn, 20, "en");
    // "disabled" is already false here; JSON_MARK_ALL records it nevertheless.
    forced.fromJson({{"disabled", false}}, JSON_PARTIAL | JSON_MARK_ALL);
    EXPECT_EQ(forced.modified, std::vector<std::string>{"disabled"});

    // A refused value leaves the stored one.
    Domain serial(*conn, 20, "en");
    // 2^32 cut to 32 bits would be 0. The setter returns false instead, and the 5 stays.
    EXPECT_FALSE(serial.dnsSerial(4294967296ULL));
    EXPECT_EQ(serial.getSerial(), 5u);
    EXPECT_TRUE(serial.dnsSerial(4294967295ULL));
    EXPECT_EQ(serial.getSerial(), 4294967295u);

    Domain null(*conn, 20, "en");
    // A null is a change of its own, unlike leaving the key out: it takes the template away, so
    // the name server has to be updated.
    null.edit(*conn, {{"dnsTemplate", nullptr}});
    EXPECT_TRUE(null.isNull("dnsTemplate"));
    EXPECT_TRUE(null.needDnsUpdate());
}

TEST_P(Zones, ANewZoneWithoutTemplateIsStoredAsAPlainNameAndJournalsNothing)
{
    // The literal is split because a hex escape swallows every hex digit that follows, and the "c"
    // of "cher" is one.
    auto z = fresh({{"domain", "B\xc3\xbc" "cher.test"}}, admin);
    DB::Transaction guard(*conn);
    ZoneChange(*z).save(*conn, admin);
    guard.commit();
    const std::string id = std::to_string(z->getId());
    // The ASCII form is stored in lower case, while the Unicode column keeps the capital as typed.
    EXPECT_EQ(text("SELECT D_NAME FROM DOMAINS WHERE D_ID=" + id), "xn--bcher-kva.test");
    EXPECT_EQ(text("SELECT D_NAME_IDN FROM DOMAINS WHERE D_ID=" + id), "B\xc3\xbc" "cher.test");
    EXPECT_EQ(text("SELECT D_DNSSETID FROM DOMAINS WHERE D_ID=" + id), "<null>");
    // Without a template the panel doesn't serve the zone, so there is no serial to keep.
    EXPECT_EQ(text("SELECT D_SERIAL FROM DOMAINS WHERE D_ID=" + id), "<null>");
    EXPECT_EQ(text("SELECT D_CONTRACTID FROM DOMAINS WHERE D_ID=" + id), "7");
    EXPECT_EQ(text("SELECT D_ENABLED FROM DOMAINS WHERE D_ID=" + id), "1");
    EXPECT_EQ(text("SELECT D_TYPE FROM DOMAINS WHERE D_ID=" + id), "0");
    // LOG tells what a user did; OBJECTLOG is the change journal. A plain name is an event in the
    // first but nothing for the second.
    EXPECT_EQ(text("SELECT LOG_MESSAGE FROM LOG WHERE LOG_EVENTID=2 AND LOG_MODULEID=2"), "Domain added");
    EXPECT_EQ(number("SELECT COUNT(*) FROM OBJECTLOG"), 0u);

    // Loaded anew by id, so the JSON shows the stored row and not what the saved object still
    // remembers.
    const json out = Domain(*conn, z->getId(), "en");
    EXPECT_EQ(out["punycode"], "xn--bcher-kva.test");
    EXPECT_EQ(out["account"], "site");
    EXPECT_FALSE(out.contains("dnsSerial"));
    EXPECT_FALSE(out.contains("dnssec"));
    EXPECT_FALSE(out.contains("hasDnssec"));
    // Both forms of an ASCII name are equal, so the separate key is left out.
    const json ascii = *fresh({{"domain", "plain.test"}}, admin);
    EXPECT_FALSE(ascii.contains("punycode"));
}

TEST_P(Zones, BindingATemplateWritesTheFullSerialAndJournalsTheAddition)
{
    // The largest serial, 2^32-1, would turn negative in a signed 32-bit column type or
    // conversion.
    auto z = fresh({{"domain", "bound.test"}, {"dnsTemplate", "Standard"}, {"dnsSerial", 4294967295ULL}}, admin);
    uncommitted([&] { ZoneChange(*z).save(*conn, admin); },
          [&] {
              const std::string id = std::to_string(z->getId());
              // The new id is set by save, and the queries below depend on it.
              ASSERT_NE(z->getId(), 0u);
              EXPECT_EQ(text("SELECT D_DNSSETID FROM DOMAINS WHERE D_ID=" + id), "1");
              // Read back as the zone reads it: unsigned 32 bit, not cut
              // to a signed one.
              Domain stored(*conn, z->getId(), "en");
              EXPECT_EQ(stored.getSerial(), 4294967295u);
              EXPECT_EQ(static_cast<json>(stored)["dnsSerial"], 4294967295ULL);
              // OL_EVENT 1 is the addition of a zone and 3 its removal, here and in the tests
              // below. The checks ask for at least one row, not a fixed number.
              EXPECT_GT(number("SELECT COUNT(*) FROM OBJECTLOG WHERE OL_EVENT=1 AND OL_OBJID=" + id), 0u);
          });
    // The mark in the object survives the rollback of its rows.
    EXPECT_TRUE(z->needDnsUpdate());

    // Without a serial the template's zone starts at the day's serial,
    // which the name server then loads.
    auto zero = fresh({{"domain", "zero.test"}, {"dnsTemplate", "Standard"}}, admin);
    const Date today;
    // Year, month, day and a two-digit counter starting at 01: 5 March 2026 gives 2026000000 +
    // 30000 + 500 + 1 = 2026030501, which still fits into 32 unsigned bits.
    const std::string base = std::to_string(static_cast<uint32_t>(today.getYear()) * 1000000u +
        static_cast<uint32_t>(today.getMonth()) * 10000u + static_cast<uint32_t>(today.getDay()) * 100u + 1u);
    uncommitted([&] { ZoneChange(*zero).save(*conn, admin); },
          [&] { EXPECT_EQ(text("SELECT D_SERIAL FROM DOMAINS WHERE D_NAME='zero.test'"), base); });
}

TEST_P(Zones, ANewSerialOfABoundZoneIsStoredAndSentNotDropped)
{
    zone(20, "bound.test", 7, 1, "9");
    Domain z(*conn, 20, "en");
    z.edit(*conn, {{"dnsSerial", 4294967295ULL}});
    EXPECT_TRUE(z.needDnsUpdate());
    // A second Domain is loaded inside the transaction, so the serial is read from the row and not
    // from the object that was edited.
    uncommitted([&] { ZoneChange(z).save(*conn, admin); }, [&] { EXPECT_EQ(Domain(*conn, 20, "en").getSerial(), 4294967295u); });

    // A zone the panel does not serve has no serial to keep.
    zone(21, "plain.test", 7);
    Domain plain(*conn, 21, "en");
    // The edit itself is accepted; the value is then left out on saving because no template is
    // bound.
    plain.edit(*conn, {{"dnsSerial", 3}});
    EXPECT_FALSE(plain.needDnsUpdate());
    DB::Transaction guard(*conn);
    ZoneChange(plain).save(*conn, admin);
    guard.commit();
    EXPECT_EQ(text("SELECT D_SERIAL FROM DOMAINS WHERE D_ID=21"), "<null>");
}

TEST_P(Zones, OnlyActiveTemplatesOfTheCallersCustomerOrItsContractsCanBeBound)
{
    // One template is switched off, one belongs to another customer and one doesn't exist. All
    // three get the same answer, so the error doesn't tell which of them applies.
    for (const char* name : {"Inactive", "Foreign", "Nosuch"}) {
        // Built outside errorsOf: the name is well formed, and the refusal has to come from save.
        auto z = fresh({{"domain", "t.test"}, {"dnsTemplate", name}}, admin);
        DB::Transaction guard(*conn);
        EXPECT_EQ(errorsOf([&] { ZoneChange(*z).save(*conn, admin); }), json({{"dnsTemplate", "Invalid input"}})) << name;
        guard.rollback();
    }
    EXPECT_EQ(number("SELECT COUNT(*) FROM DOMAINS"), 0u);
    // Assigned to one of the caller's contracts, another customer's
    // template becomes usable.
    exec("UPDATE HOSTINGCONTRACTS SET HC_DNSSETID=4 WHERE HC_ID=7");
    auto z = fresh({{"domain", "t.test"}, {"dnsTemplate", "Foreign"}}, admin);
    // Id 4 is "Foreign", the same template the loop above saw refused.
    uncommitted([&] { ZoneChange(*z).save(*conn, admin); },
          [&] { EXPECT_EQ(text("SELECT D_DNSSETID FROM DOMAINS WHERE D_NAME='t.test'"), "4"); });
}

TEST_P(Zones, UnbindingJournalsTheRemovalBeforeTheRowLosesItsTemplate)
{
    zone(20, "bound.test", 7, 1, "9");
    Domain z(*conn, 20, "en");
    // Null unbinds the template; the zone itself stays.
    z.edit(*conn, {{"dnsTemplate", nullptr}});
    uncommitted([&] { ZoneChange(z).save(*conn, admin); },
          [&] {
              EXPECT_EQ(text("SELECT D_DNSSETID FROM DOMAINS WHERE D_ID=20"), "<null>");
              // The serial goes together with the template, as a zone that isn't served has none.
              EXPECT_EQ(text("SELECT D_SERIAL FROM DOMAINS WHERE D_ID=20"), "<null>");
              EXPECT_GT(number("SELECT COUNT(*) FROM OBJECTLOG WHERE OL_EVENT=3 AND OL_OBJID=20"), 0u);
              // Unbinding must not also announce the zone as new.
              EXPECT_EQ(number("SELECT COUNT(*) FROM OBJECTLOG WHERE OL_EVENT=1 AND OL_OBJID=20"), 0u);
          });

    // Switching to another template: the old one's name servers hear of
    // the removal first, the new one's of the addition.
    Domain moved(*conn, 20, "en");
    // The first save was rolled back, so this object starts again from template 1 and serial 9.
    moved.edit(*conn, {{"dnsTemplate", "Unsigned"}});
    uncommitted([&] { ZoneChange(moved).save(*conn, admin); },
          [&] {
              // One save writes both kinds of journal rows: a removal for the template left and an
              // addition for the one taken.
              EXPECT_EQ(text("SELECT D_DNSSETID FROM DOMAINS WHERE D_ID=20"), "2");
              EXPECT_GT(number("SELECT COUNT(*) FROM OBJECTLOG WHERE OL_EVENT=3 AND OL_OBJID=20"), 0u);
              EXPECT_GT(number("SELECT COUNT(*) FROM OBJECTLOG WHERE OL_EVENT=1 AND OL_OBJID=20"), 0u);
          });

    // Naming the template already bound changes nothing and journals
    // nothing, but is logged as an edit.
    Domain same(*conn, 20, "en");
    same.edit(*conn, {{"dnsTemplate", "Standard"}});
    DB::Transaction guard(*conn);
    ZoneChange(same).save(*conn, admin);
    // Committed, unlike the two saves before, so the rows can be read below without a check
    // function.
    guard.commit();
    EXPECT_FALSE(same.needDnsUpdate());
    EXPECT_EQ(text("SELECT LOG_MESSAGE FROM LOG WHERE LOG_EVENTID=30"), "Domain edited");
    EXPECT_EQ(text("SELECT D_DNSSETID FROM DOMAINS WHERE D_ID=20"), "1");
}

TEST_P(Zones, AnotherCustomersZoneIsNotFoundByNameOrId)
{
    zone(20, "site.test", 7);
    zone(21, "theirs.test", 8);
    // The helper writes one string into both name columns, so the row gets its two different forms
    // here.
    exec("UPDATE DOMAINS SET D_NAME='xn--bcher-kva.test', D_NAME_IDN='b\xc3\xbc" "cher.test' WHERE D_ID=21");
    TestCaller them(static_cast<uint32_t>(other), static_cast<uint32_t>(otherUser), "en");
    EXPECT_THROW(Domain(*conn, "site.test", them, ""), basic_Object::NotFoundException);
    // The casts choose the constructor that takes an id and a caller. The one with an id and a
    // language, used in most tests, gets no caller and so can't check whose zone it is.
    EXPECT_THROW(Domain(*conn, static_cast<uint64_t>(20), static_cast<const UserInfo&>(them)),
                 basic_Object::NotFoundException);
    // A customer number can't reach past the caller's own customers.
    EXPECT_THROW(Domain(*conn, "site.test", them, "1"), basic_Object::NotFoundException);
    // A new zone on a contract that is not the caller's.
    EXPECT_THROW(fresh({{"domain", "x.test"}}, them), basic_Object::NotFoundException);

    // Their own zone by either form of its name; editable only for the
    // contract's provider.
    for (const char* name : {"b\xc3\xbc" "cher.test", "xn--bcher-kva.test", "B\xc3\x9c" "CHER.test"}) {
        // The third spelling has a capital U umlaut, so case has to be folded beyond ASCII for it
        // to find the row.
        Domain mine(*conn, name, them, "");
        EXPECT_EQ(mine.getId(), 21u) << name;
        // The caller holds contract 8, but its HC_OWNERID is the administrator.
        EXPECT_FALSE(mine.isEditable());
    }
    // The administrator reaches it as the zone of its direct customer.
    Domain below(*conn, "b\xc3\xbc" "cher.test", admin, "C2");
    EXPECT_EQ(below.getId(), 21u);
    EXPECT_TRUE(below.isEditable());
    // The caller's own zone isn't found under C2: the customer number narrows the lookup to that
    // customer and doesn't add to it.
    EXPECT_THROW(Domain(*conn, "site.test", admin, "C2"), basic_Object::NotFoundException);
}

TEST_P(Zones, ANameTakenElsewhereIsRefusedUnlessOnlyDisabledInTheSameContract)
{
    // Three ways a name can be taken: enabled in another contract, disabled in another contract,
    // and disabled in the contract the new zones go to. Only the last leaves the name free.
    zone(20, "taken.test", 8);
    zone(21, "parked.test", 8, 0, "NULL", 0);
    zone(22, "mine.test", 7, 0, "NULL", 0);
    for (const char* name : {"taken.test", "parked.test"}) {
        auto z = fresh({{"domain", name}}, admin);
        DB::Transaction guard(*conn);
        // The duplicate is noticed on saving, not when the object is built.
        EXPECT_EQ(errorsOf([&] { ZoneChange(*z).save(*conn, admin); }),
                  json({{"domain", std::string("Domain ") + name + " already exists"}}));
        guard.rollback();
    }
    auto z = fresh({{"domain", "MINE.test"}}, admin);
    DB::Transaction guard(*conn);
    ZoneChange(*z).save(*conn, admin);
    guard.commit();
    // The capitals were folded, so the new row carries the same name as the disabled one, which
    // stays beside it.
    EXPECT_EQ(number("SELECT COUNT(*) FROM DOMAINS WHERE D_NAME='mine.test'"), 2u);
}

TEST_P(Zones, AStoredZoneKeepsItsNameAndAccount)
{
    zone(20, "site.test", 7);
    Domain z(*conn, 20, "en");
    // A partial edit takes the new name without complaint; it is save that refuses it.
    z.edit(*conn, {{"domain", "other.test"}});
    DB::Transaction refused(*conn);
    EXPECT_EQ(errorsOf([&] { ZoneChange(z).save(*conn, admin); }), json({{"domain", "Modification not allowed"}}));
    refused.rollback();
    Domain strict(*conn, 20, "en");
    // With JSON_UPDATE the account is refused while the JSON is read, before any save.
    EXPECT_EQ(errorsOf([&] { strict.fromJson({{"account", "theirs"}}, JSON_PARTIAL | JSON_UPDATE); }),
              json({{"account", "Modification not allowed"}}));
    // Accepted but stored nowhere: the contract and the enabled mark are
    // fixed at creation.
    Domain loose(*conn, 20, "en");
    // "theirs" is an existing contract, so the stored 7 below isn't the result of a failed lookup.
    loose.edit(*conn, {{"account", "theirs"}, {"disabled", true}});
    DB::Transaction accepted(*conn);
    ZoneChange(loose).save(*conn, admin);
    accepted.commit();
    EXPECT_EQ(text("SELECT D_CONTRACTID FROM DOMAINS WHERE D_ID=20"), "7");
    EXPECT_EQ(text("SELECT D_ENABLED FROM DOMAINS WHERE D_ID=20"), "1");
    EXPECT_EQ(text("SELECT D_NAME_IDN FROM DOMAINS WHERE D_ID=20"), "site.test");
}

// Switched on, a stored zone without a key is signed with the default key
// as a new one would be; only taking its last key away turns signing off.
TEST_P(Zones, SigningAStoredZoneWithoutAKeyGivesItTheDefaultKey)
{
    // Template 1 has the name server that can sign, and the zone starts with signing off and no
    // key.
    zone(20, "signed.test", 7, 1, "3");
    Domain z(*conn, 20, "en");
    z.edit(*conn, {{"dnssec", {{"enabled", true}}}});
    uncommitted([&] { ZoneChange(z).save(*conn, admin); },
          [&] {
              EXPECT_EQ(text("SELECT D_DNSSEC FROM DOMAINS WHERE D_ID=20"), "1");
              // Flags 257 are the zone-key bit, 256, plus the entry-point bit, 1.
              EXPECT_EQ(number("SELECT COUNT(*) FROM DNSSEC WHERE DS_ALGO=13 AND DS_FLAGS=257 AND DS_DOMAINID=20"), 1u);
              // The name server is told.
              EXPECT_GT(number("SELECT COUNT(*) FROM OBJECTLOG WHERE OL_OBJID=20"), 0u);
          });
    // The object keeps the switch although its row was rolled back.
    EXPECT_TRUE(z.isDnssecEnabled());
    {
        // Signed with one key, a request that deletes it and leaves the
        // switch alone ends signing; one that also says "enabled" gets a
        // fresh default key.
        DB::Transaction guard(*conn);
        Domain fresh(*conn, 20, "en");
        fresh.edit(*conn, {{"dnssec", {{"enabled", true}}}});
        // Committed this time: both passes of the loop below need a stored key to delete.
        ZoneChange(fresh).save(*conn, admin);
        guard.commit();
    }
    // The tag belongs to a key made during the save, so it can only be read back, not written into
    // the test.
    const uint64_t tag = number("SELECT DS_TAG FROM DNSSEC WHERE DS_DOMAINID=20");
    // Each pass is rolled back, so both start from the same zone with the same single key.
    for (const bool sayEnabled : {true, false}) {
        SCOPED_TRACE(sayEnabled ? "delete and enabled" : "delete alone");
        Domain keyed(*conn, 20, "en");
        json dnssec = {{"delKeys", {tag}}};
        // Set only in the first pass; in the second the key is absent, which is not the same as
        // false.
        if (sayEnabled)
            dnssec["enabled"] = true;
        keyed.edit(*conn, {{"dnssec", dnssec}});
        uncommitted([&] { ZoneChange(keyed).save(*conn, admin); },
              [&] {
                  EXPECT_EQ(text("SELECT D_DNSSEC FROM DOMAINS WHERE D_ID=20"), sayEnabled ? "1" : "0");
                  EXPECT_EQ(number("SELECT COUNT(*) FROM DNSSEC WHERE DS_DOMAINID=20"), sayEnabled ? 1u : 0u);
                  // Together with the count above this tells a replaced key from a kept one: after
                  // "delete and enabled" there is one key, but not under the old tag.
                  EXPECT_EQ(number("SELECT COUNT(*) FROM DNSSEC WHERE DS_TAG=" + std::to_string(tag)), 0u);
              });
    }

    // A name server that can't sign: the wish is stored as it is.
    zone(21, "unsigned.test", 7, 2, "3");
    Domain u(*conn, 21, "en");
    u.edit(*conn, {{"dnssec", {{"enabled", true}}}});
    uncommitted([&] { ZoneChange(u).save(*conn, admin); },
          [&] { EXPECT_EQ(text("SELECT D_DNSSEC FROM DOMAINS WHERE D_ID=21"), "1"); });
    // Read from the edited object, as its row is already rolled back. "flags" reports the stored
    // wish, while "hasDnssec" is missing because the server can't sign.
    const json out = u;
    EXPECT_FALSE(out.contains("hasDnssec"));
    EXPECT_EQ(out["flags"], json({"dnssec"}));

    // An external zone is never offered signing.
    zone(23, "external.test", 7, 1, "3");
    // The template is the one whose server signs, so it is the type alone that withholds
    // "hasDnssec".
    exec("UPDATE DOMAINS SET D_TYPE=1 WHERE D_ID=23");
    const json external = Domain(*conn, 23, "en");
    EXPECT_FALSE(external.contains("hasDnssec"));
    EXPECT_EQ(external["flags"], json({"external"}));

    // Without a template nothing is signed and nothing journalled.
    zone(22, "none.test", 7);
    exec("UPDATE DOMAINS SET D_DNSSEC=1 WHERE D_ID=22");
    Domain none(*conn, 22, "en");
    // The signing mark is set in the row, yet it isn't reported while no template is bound.
    EXPECT_EQ(static_cast<json>(none)["flags"], json::array());
}

TEST_P(Zones, ANewSignedZoneGetsItsDefaultKeyThroughTheKeyStore)
{
    // Signing is requested along with the zone itself. The key row needs the zone's id, which
    // exists only once the zone is stored.
    auto z = fresh({{"domain", "new-signed.test"}, {"dnsTemplate", "Standard"}, {"dnssec", {{"enabled", true}}}},
                   admin);
    uncommitted([&] { ZoneChange(*z).save(*conn, admin); },
          [&] {
              // Exactly one key, of the same algorithm and flags that a stored zone gets when
              // signing is switched on.
              EXPECT_EQ(number("SELECT COUNT(*) FROM DNSSEC WHERE DS_ALGO=13 AND DS_FLAGS=257 AND DS_DOMAINID=" +
                               std::to_string(z->getId())),
                        1u);
          });
}

TEST_P(Zones, KeysWithoutTheEntryPointBitAreNotTheZonesKeys)
{
    zone(20, "signed.test", 7, 1, "3");
    // Flags 256 lack the entry-point bit, which is what sets this key apart from one with 257.
    exec("INSERT INTO DNSSEC (DS_DOMAINID, DS_TAG, DS_FLAGS, DS_PROTO, DS_ALGO, DS_KEY, DS_SIZE, DS_CREATED) VALUES "
         "(20, 4711, 256, 3, 13, 'zsk', 256, '2026-01-01 00:00:00')");
    Domain z(*conn, 20, "en");
    const json out = z;
    EXPECT_FALSE(out["dnssec"].contains("ksk"));
    // True because the name server can sign, not because the zone has a key: "ksk" is missing just
    // above.
    EXPECT_EQ(out["hasDnssec"], true);
    EXPECT_EQ(out["dns"]["defaultRrTtl"], 3600);
    // Deleting a tag that is not one of the zone's keys is refused.
    z.edit(*conn, {{"dnssec", {{"delKeys", {4711}}}}});
    DB::Transaction guard(*conn);
    // The tag is in the table for this very zone, but the key without the entry-point bit doesn't
    // count, so it is refused as unknown.
    EXPECT_EQ(errorsOf([&] { ZoneChange(z).save(*conn, admin); }),
              json({{"dnssec", {{"delKeys", "Invalid/unknown DNSSEC key tag: 4711"}}}}));
    guard.rollback();
    // The refused request has left the key where it was.
    EXPECT_EQ(number("SELECT COUNT(*) FROM DNSSEC"), 1u);
}

TEST_P(Zones, TheOneKeyRuleOfSignedZones)
{
    // 5 fits into a byte and so passes the range rule, but the algorithm isn't supported. This is
    // already refused by the constructor.
    EXPECT_EQ(errorsOf([&] {
        fresh({{"domain", "a.test"}, {"dnssec", {{"addKeys", {5}}}}}, admin);
    }),
              json({{"dnssec", {{"addKeys", "Unsupported algorithm: 5"}}}}));
    // Both algorithms are accepted one by one, so the object can be built; the clash between two
    // keys and signing shows up on saving.
    auto two = fresh({{"domain", "two.test"}, {"dnsTemplate", "Standard"}, {"dnssec", {{"enabled", true}, {"addKeys", {8, 13}}}}},
                     admin);
    DB::Transaction guard(*conn);
    // The error is a plain string and not tied to a key of the input, as it concerns the
    // combination.
    EXPECT_EQ(errorsOf([&] { ZoneChange(*two).save(*conn, admin); }), json("Multiple KSKs currently not supported"));
    guard.rollback();
    // Unsigned, any number of keys may be made.
    auto off = fresh({{"domain", "off.test"}, {"dnsTemplate", "Standard"}, {"dnssec", {{"addKeys", {13, 8}}}}}, admin);
    uncommitted([&] { ZoneChange(*off).save(*conn, admin); },
          [&] {
              // The same two algorithms in the other order, with signing off: both keys are
              // stored.
              EXPECT_EQ(number("SELECT COUNT(*) FROM DNSSEC WHERE DS_DOMAINID=" + std::to_string(off->getId())), 2u);
          });
}

TEST_P(Zones, RemovalTakesTheHostsButNotTheInternalOnesAndJournalsAServedZone)
{
    zone(20, "site.test", 7);
    host(200, 20, "");
    host(201, 20, "www");
    // The only internal host of the three. Its row has to outlive the zone, as the query for id
    // 202 checks.
    host(202, 20, "autoconfig", 1);
    Domain z(*conn, 20, "en");
    DB::Transaction guard(*conn);
    ZoneChange(z).remove(*conn, admin, 0, false);
    guard.commit();
    EXPECT_EQ(number("SELECT COUNT(*) FROM DOMAINS"), 0u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_INTERNAL=0"), 0u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_ID=202"), 1u);
    // The event keeps the zone's name, which can't be looked up any more once the row is gone.
    EXPECT_EQ(text("SELECT LOG_DATA FROM LOG WHERE LOG_EVENTID=9 AND LOG_MODULEID=2"), "site.test");

    // A host with mailboxes stops the removal unless told what to do.
    zone(21, "mail.test", 7);
    host(210, 21, "");
    // Bound to host 210, the empty name of this zone, which makes that host one with a mailbox.
    exec("INSERT INTO MAILBOXES (MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_SUBDOMAINID, MB_TYPE) VALUES "
         "(1, 7, 'info', 'mail.test', 210, 1)");
    Domain withMail(*conn, 21, "en");
    EXPECT_EQ(withMail.getUsage(*conn), json({{"mailboxes", 1}, {"tlsExclusive", 0}}));
    DB::Transaction refused(*conn);
    // The same arguments removed the first zone; here the mailbox stands in the way.
    EXPECT_EQ(errorsOf([&] { ZoneChange(withMail).remove(*conn, admin, 0, false); }),
              json("Mailboxes exist on this subdomain, property 'mailAction' required!"));
    // The refusal can come after some rows were already touched, so the transaction is rolled back
    // before the zone is counted.
    refused.rollback();
    EXPECT_EQ(number("SELECT COUNT(*) FROM DOMAINS WHERE D_ID=21"), 1u);

    zone(22, "served.test", 7, 1, "4");
    Domain served(*conn, 22, "en");
    // Bound to a template, unlike the two before, so its removal has to reach the journal.
    uncommitted([&] { ZoneChange(served).remove(*conn, admin, 0, false); },
          [&] { EXPECT_GT(number("SELECT COUNT(*) FROM OBJECTLOG WHERE OL_EVENT=3 AND OL_OBJID=22"), 0u); });
}

TEST_P(Zones, UsageCountsMailboxesProperAndTheCertificatesOnlyTheZoneUses)
{
    zone(20, "site.test", 7);
    zone(21, "other.test", 7);
    host(200, 20, "");
    host(201, 20, "www");
    host(210, 21, "");
    exec("INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_CUSTOMERID, SSL_OWNERID) VALUES (1, 'own', 1, 1)");
    exec("INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_CUSTOMERID, SSL_OWNERID) VALUES (2, 'shared', 1, 1)");
    // Both hosts of site.test use certificate 1, which must still be counted once.
    exec("UPDATE SUBDOMAINS SET SD_SSL_CERTID=1 WHERE SD_ID IN (200, 201)");
    exec("UPDATE SUBDOMAINS SET SD_SSL_CERTID=2 WHERE SD_ID IN (210)");
    exec("INSERT INTO MAILBOXES (MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_SUBDOMAINID, MB_TYPE) VALUES "
         "(1, 7, 'box', 'site.test', 200, 1)");
    // MB_TYPE 0 instead of 1: this row isn't a proper mailbox, so the count stays at 1 although
    // two rows belong to the zone.
    exec("INSERT INTO MAILBOXES (MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_SUBDOMAINID, MB_TYPE) VALUES "
         "(1, 7, 'fwd', 'site.test', 201, 0)");
    EXPECT_EQ(Domain(*conn, 20, "en").getUsage(*conn), json({{"mailboxes", 1}, {"tlsExclusive", 1}}));
    // A host of other.test now uses certificate 1 as well. It is no longer exclusive to site.test,
    // and the count falls from 1 to 0.
    exec("UPDATE SUBDOMAINS SET SD_SSL_CERTID=1 WHERE SD_ID=210");
    EXPECT_EQ(Domain(*conn, 20, "en").getUsage(*conn), json({{"mailboxes", 1}, {"tlsExclusive", 0}}));
    zone(22, "empty.test", 7);
    // A zone without hosts reports zeros, not missing keys.
    EXPECT_EQ(Domain(*conn, 22, "en").getUsage(*conn), json({{"mailboxes", 0}, {"tlsExclusive", 0}}));
}

TEST_P(Zones, AContractsZonesGoWithItAndAServedOneIsJournalledFirst)
{
    zone(20, "a.test", 7);
    zone(21, "b.test", 7);
    host(200, 20, "");
    host(210, 21, "www");
    // Belongs to the other contract and has to survive the deletion.
    zone(30, "keep.test", 8);
    EXPECT_EQ(Domain::countByAccount(*conn, 7), 2u);
    DB::Transaction guard(*conn);
    Domain::deleteByAccount(*conn, 7);
    guard.commit();
    EXPECT_EQ(Domain::countByAccount(*conn, 7), 0u);
    // The hosts are looked up by the ids of the deleted zones, so rows left behind without a zone
    // would be found.
    EXPECT_EQ(number("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_DOMAINID IN (20, 21)"), 0u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM DOMAINS WHERE D_ID=30"), 1u);

    // The contract is empty again after the commit. One zone without a template and one with it
    // are deleted in the same call, so both paths run together.
    zone(22, "plain.test", 7);
    host(220, 22, "");
    zone(23, "served.test", 7, 1, "1");
    uncommitted([&] { Domain::deleteByAccount(*conn, 7); },
          [&] {
              EXPECT_EQ(number("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_ID=220"), 0u);
              EXPECT_EQ(number("SELECT COUNT(*) FROM DOMAINS WHERE D_CONTRACTID=7"), 0u);
              // The served zone's removal is in the journal.
              EXPECT_GT(number("SELECT COUNT(*) FROM OBJECTLOG WHERE OL_EVENT=3 AND OL_OBJID=23"), 0u);
          });
}

TEST_P(Zones, ZoneKeysOfACombinedBodyAreMovedOut)
{
    json body = {{"domain", "a.test"}, {"account", "site"}, {"host", "www"}, {"dnssec", {{"enabled", true}}}};
    // The zone's keys are returned and at the same time taken out of the body passed in, so the
    // caller's object changes.
    EXPECT_EQ(Domain::extractPayload(body, 0),
              json({{"domain", "a.test"}, {"account", "site"}, {"dnssec", {{"enabled", true}}}}));
    // "host" isn't a key of the zone and stays for whoever handles the rest of the body.
    EXPECT_EQ(body, json({{"host", "www"}}));

    json partial = {{"host", "www"}, {"dnsTemplate", nullptr}};
    // The null is moved as a value, since it asks for the template to be unbound. With
    // JSON_PARTIAL the absent account and domain are no error.
    EXPECT_EQ(Domain::extractPayload(partial, JSON_PARTIAL), json({{"dnsTemplate", nullptr}}));
    json missing = {{"host", "www"}};
    // Both missing keys are reported in one go, not just the first.
    EXPECT_EQ(errorsOf([&] { Domain::extractPayload(missing, 0); }),
              json({{"account", "Missing input"}, {"domain", "Missing input"}}));
    // A body that is no object holds none of the keys.
    json notObject = json::array({1, 2});
    EXPECT_EQ(errorsOf([&] { Domain::extractPayload(notObject, 0); }),
              json({{"account", "Missing input"}, {"domain", "Missing input"}}));
    // With nothing required, a body that is an array gives an empty object and no error.
    EXPECT_EQ(Domain::extractPayload(notObject, JSON_PARTIAL), json::object());
}

TEST_P(Zones, HostsOfAZoneAreItsOwnOnesByName)
{
    zone(20, "site.test", 7);
    // Inserted out of order, so the sorted list expected below can't come from the order of the
    // ids.
    host(200, 20, "www");
    host(201, 20, "");
    host(202, 20, "blog");
    host(203, 20, "autodiscover", 1);
    Domain z(*conn, 20, "en");
    std::vector<std::string> names;
    for (const auto& h : z.getSubdomains(*conn))
        names.push_back(h->getHost());
    // The empty name sorts first, and the internal host isn't listed.
    EXPECT_EQ(names, (std::vector<std::string>{"", "blog", "www"}));
}

TEST_P(Zones, TheDefaultSpfRecordIsSentAgainOnlyForServedHostsWithoutOneOfTheirOwn)
{
    exec("UPDATE MAILSERVERS SET MS_FOUND=1 WHERE MS_ID=1");
    zone(20, "site.test", 7, 1, "1");
    zone(21, "plain.test", 7);
    host(200, 20, "");
    host(201, 20, "own");
    host(202, 20, "nomail");
    host(210, 21, "");
    // Of the four hosts only 200 qualifies: 201 has an SPF record of its own, 202 no mail server,
    // and 210 lies in a zone without a template.
    exec("UPDATE SUBDOMAINS SET SD_MAILSERVERID=1 WHERE SD_ID IN (200, 201, 210)");
    // Type 16 is a DNS TXT record, the type that carries SPF.
    exec("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1) VALUES (20, 'own', 16, 'v=spf1 -all')");
    // Cleared before the server is loaded and again at the end, so no entry made elsewhere is used
    // here and none made here is left behind.
    Objects::Server::clearRegistry();
    Objects::SmtpServer smtp(*conn, 1, "en");
    // Has to exist before the update runs, because the lines it captures are the only result this
    // test looks at.
    testsupport::CaptureChannel log(Log::INFO);
    // Nothing to check in the rows: the captured lines outlast the rollback and are examined
    // afterwards.
    uncommitted([&] { Domain::updateDefaultSpf(*conn, smtp.getId()); }, [] {});
    std::vector<std::string> named;
    for (const auto& [level, line] : log.got)
        if (line.rfind("- updating default SPF record", 0) == 0)
            named.push_back(line);
    // The apex goes by the zone's name alone.
    EXPECT_EQ(named, std::vector<std::string>{"- updating default SPF record for 'site.test'"});
    Objects::Server::clearRegistry();
}

} // namespace

// The cases above are parameterised and run only through this instantiation, once for each
// backend.
QV_ON_BOTH_BACKENDS(Zones);

} // namespace domain_test
