// Saving DNS templates on SQLite and on the suite's MariaDB: the slots, the
// checks across entries, the name servers a customer may choose, the TSIG
// key of every pair of own name servers, the removal of a managed server
// that templates name, and what the zone journal is told.

#include "ServiceObjectFixture.h"

#include "PanelSchema.h"
#include "server/Objects/Dns/DnsServer.h"
#include "server/Objects/Dns/DnsTemplate.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Crypt.h"

#include "mariadb/DbBackends.h"

#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Object/basic_Object.h"
#include "libtessel/Util/StringUtil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace dnstemplatesave_test {

using nlohmann::json;
using Objects::DnsTemplate;
using Objects::Server;

namespace {

struct DtsAdmin : UserInfo {
    DtsAdmin()
    {
        _customerId = 1;
        _userId = 1;
        _userLanguage = "en";
    }
};

json dtsSecondary(const std::string& id, const std::string& name, unsigned long ttl = 10800)
{
    return json{{"external", false}, {"id", id}, {"name", name}, {"ttl", ttl}};
}

json dtsTemplate(const std::string& name, const std::string& primary, const std::vector<std::string>& secondaries)
{
    json doc = {{"name", name}, {"soa", {{"email", "hostmaster@example.org"}}},
        {"primary", {{"id", primary}, {"name", primary + ".example.org"}}}, {"secondaries", json::array()}};
    for (const std::string& s : secondaries)
        doc["secondaries"].push_back(dtsSecondary(s, s + ".example.org"));
    return doc;
}

json dtsRefusal(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const basic_Object::InputException& e) {
        return e.errors.is_null() || e.errors.empty() ? json(e.message) : e.errors;
    }
    return "<accepted>";
}

// Servers 2..7 "ns1".."ns6", each with a managed, found name server
// 10..15. Customer 1 may use ns1 to ns5 for templates, not ns6. No agent is
// connected (templates need none; server removal needs them away).
class DtsDb : public dbbackend::OnBothBackends {
protected:
    void SetUp() override
    {
        OnBothBackends::SetUp();
        panelschema::create(*driver, *conn);
        for (int i = 1; i <= 6; ++i) {
            const int server = i + 1, ns = i + 9;
            exec(StringUtil::sprintf("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (%d, 'ns%d', 1)",
                server, i));
            exec(StringUtil::sprintf("INSERT INTO NAMESERVERS (NS_ID, NS_SERVERID, NS_TYPE, NS_NAME, NS_FOUND, "
                                     "NS_MANAGED) VALUES (%d, %d, 0, 'bind', 1, 1)",
                ns, server));
            if (i <= 5)
                exec(StringUtil::sprintf("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, "
                                         "CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, CP_NEG) VALUES (1, 3, 3, 2, %d, 0)",
                    server));
        }
        Crypt::init(*conn);
    }
    void TearDown() override
    {
        Server::clearRegistry();
        OnBothBackends::TearDown();
    }

    std::string text(const std::string& sql) { return serviceobjecttest::rowsText(*conn, sql); }

    uint64_t create(const json& doc)
    {
        DnsTemplate t(doc, "en");
        t.save(*conn, admin);
        return t.getId();
    }

    static std::string keyName(uint32_t n) { return StringUtil::sprintf("QV-%08x", n); }

    DtsAdmin admin;
};

const std::string kSlots = "SELECT DT_PRISRV, DT_STATUS, DT_SEC1TYPE, DT_SEC1SRV, DT_SEC1NAME, DT_SEC2TYPE, DT_SEC2SRV, "
                           "DT_SEC2NAME, DT_SEC3TYPE, DT_SEC3SRV, DT_SEC3NAME, DT_SEC3TTL, DT_SEC4TYPE, DT_SEC4SRV, "
                           "DT_SEC4NAME, DT_SEC4TTL FROM DNSTEMPLATES WHERE DT_ID=";

} // namespace

TEST_P(DtsDb, ANewTemplateFillsItsSlotsAndMakesOneStrongKeyPerPair)
{
    const uint64_t id = create(dtsTemplate("Standard", "ns1", {"ns2", "ns3"}));
    EXPECT_EQ(text(kSlots + std::to_string(id)),
        "10:1:0:11:ns2.example.org:0:12:ns3.example.org:0:<null>:<null>:0:0:<null>:<null>:0");
    EXPECT_EQ(text("SELECT DT_CUSTOMERID, DT_NAME, DT_EMAIL, DT_PRINAME, DT_REFRESH FROM DNSTEMPLATES"),
        "1:Standard:hostmaster@example.org:ns1.example.org:86400");
    EXPECT_EQ(text("SELECT TK_MASTER_SRV, TK_SLAVE_SRV, TK_ALGO, TK_NAME FROM TSIGKEYS ORDER BY TK_SLAVE_SRV"),
        "10:11:3:" + keyName(DnsTemplate::tsigKeyNumber(10, 11)) + ";10:12:3:" +
            keyName(DnsTemplate::tsigKeyNumber(10, 12)));
    // hmac-sha256 with a 32-byte secret, stored encrypted.
    for (const std::string& stored : StringUtil::split<std::vector<std::string>>(
             text("SELECT TK_KEY FROM TSIGKEYS"), ";", false, false)) {
        const std::string secret = Crypt::decrypt(stored);
        std::vector<unsigned char> raw;
        ASSERT_TRUE(Base64::decode(secret, raw));
        EXPECT_EQ(raw.size(), 32u);
        EXPECT_NE(secret, stored);
    }
    EXPECT_EQ(text("SELECT NS_ID FROM NAMESERVERS WHERE NS_UPDATEKEYS=1 ORDER BY NS_ID"), "10;11;12");
    EXPECT_EQ(text("SELECT LOG_EVENTID, LOG_MESSAGE, LOG_DATA FROM LOG WHERE LOG_MODULEID=3"),
        "18:DNS template added:Standard");

    // Saving again, or another template of the same pair, makes no key.
    {
        DnsTemplate again(*conn, admin, "Standard");
        again.edit(json{{"soa", {{"refresh", 7200}}}});
        again.save(*conn, admin);
        EXPECT_FALSE(again.needDnsUpdate());
    }
    create(dtsTemplate("Other", "ns1", {"ns2"}));
    EXPECT_EQ(text("SELECT COUNT(*) FROM TSIGKEYS"), "2");
}

TEST_P(DtsDb, ATakenKeyNameMovesOnAndAStoredOldKeyStays)
{
    // The pair 10/11's first name is taken by the pair 13/14; the pair
    // 10/12 has an hmac-md5 key from an older installation.
    const std::string taken = keyName(DnsTemplate::tsigKeyNumber(10, 11));
    exec("INSERT INTO TSIGKEYS (TK_MASTER_SRV, TK_SLAVE_SRV, TK_KEY, TK_NAME, TK_ALGO) VALUES (13, 14, 'k', '" + taken +
         "', 3)");
    exec("INSERT INTO TSIGKEYS (TK_MASTER_SRV, TK_SLAVE_SRV, TK_KEY, TK_NAME, TK_ALGO) VALUES (10, 12, 'old', "
         "'legacy', 0)");
    create(dtsTemplate("Standard", "ns1", {"ns2", "ns3"}));
    EXPECT_EQ(text("SELECT TK_NAME FROM TSIGKEYS WHERE TK_MASTER_SRV=10 AND TK_SLAVE_SRV=11"),
        keyName(DnsTemplate::tsigKeyNumber(10, 11) + 1));
    EXPECT_EQ(text("SELECT TK_KEY, TK_NAME, TK_ALGO FROM TSIGKEYS WHERE TK_SLAVE_SRV=12"), "old:legacy:0");
}

TEST_P(DtsDb, EntriesThatCollideAreReportedByIndexAndNothingIsStored)
{
    const struct {
        const char* what;
        json secondaries;
        json errors;
        bool hidden = false;
    } cases[] = {
        // No zone could be bound to these.
        {"a hidden primary alone", json::array(),
            {{"primary", {{"hidden", "A hidden primary server needs at least two secondary servers."}}}}, true},
        {"a hidden primary with one secondary", {dtsSecondary("ns2", "ns2.example.org")},
            {{"primary", {{"hidden", "A hidden primary server needs at least two secondary servers."}}}}, true},
        {"a visible primary alone", json::array(),
            {{"secondaries", "A DNS template needs at least one secondary server: one of the own name servers or "
                             "an external one."}}},
        {"a secondary named like the primary", {dtsSecondary("ns2", "ns1.example.org")},
            {{"secondaries", {{{"name", "This name is already in use with the primary server."}}}}}},
        {"the primary as secondary", {dtsSecondary("ns1", "other.example.org")},
            {{"secondaries", {{{"id", "This server is already selected as primary server."}}}}}},
        {"one server twice", {dtsSecondary("ns2", "a.example.org"), dtsSecondary("ns2", "b.example.org")},
            {{"secondaries", {nullptr, {{"id", "This server is already selected with another secondary server."}}}}}},
        {"one name twice, and both errors of a later entry",
            {dtsSecondary("ns2", "a.example.org"), dtsSecondary("ns3", "a.example.org"),
                dtsSecondary("ns3", "ns1.example.org")},
            {{"secondaries",
                {nullptr, {{"name", "This name is already in use with another secondary server."}},
                    {{"id", "This server is already selected with another secondary server."},
                        {"name", "This name is already in use with the primary server."}}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json doc = dtsTemplate("Standard", "ns1", {});
        doc["secondaries"] = c.secondaries;
        doc["primary"]["hidden"] = c.hidden;
        EXPECT_EQ(dtsRefusal([&] { create(doc); }), c.errors);
    }
    // Refused saves made no key and flagged no name server either.
    EXPECT_EQ(text("SELECT COUNT(*) FROM DNSTEMPLATES"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM TSIGKEYS"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM NAMESERVERS WHERE NS_UPDATEKEYS=1"), "0");
}

TEST_P(DtsDb, OnlyNameServersTheCustomerMayUseAreChosen)
{
    EXPECT_THROW(create(dtsTemplate("A", "ns6", {"ns2"})), basic_Object::NotFoundException);
    EXPECT_THROW(create(dtsTemplate("B", "ns1", {"ns6"})), basic_Object::NotFoundException);
    EXPECT_THROW(create(dtsTemplate("C", "nosuch", {"ns2"})), basic_Object::NotFoundException);
    // A managed server without a found name server.
    exec("UPDATE NAMESERVERS SET NS_FOUND=0 WHERE NS_ID=12");
    EXPECT_THROW(create(dtsTemplate("D", "ns1", {"ns3"})), basic_Object::NotFoundException);
    EXPECT_EQ(text("SELECT COUNT(*) FROM DNSTEMPLATES"), "0");
}

TEST_P(DtsDb, FiveSecondariesStoreTheFirstFour)
{
    const uint64_t id = create(dtsTemplate("Wide", "ns1", {"ns2", "ns3", "ns4", "ns5", "ns6"}));
    EXPECT_EQ(text(kSlots + std::to_string(id)),
        "10:1:0:11:ns2.example.org:0:12:ns3.example.org:0:13:ns4.example.org:10800:0:14:ns5.example.org:10800");
}

TEST_P(DtsDb, NamesAreUniquePerCustomerAndAnEditRewritesTheSlots)
{
    create(dtsTemplate("Standard", "ns1", {"ns2"}));
    const uint64_t other = create(dtsTemplate("Other", "ns1", {"ns3"}));
    EXPECT_THROW(create(dtsTemplate("Standard", "ns1", {"ns2"})), basic_Object::ObjectExistsException);
    {
        DnsTemplate t(*conn, admin, "Other");
        t.edit(json{{"name", "Standard"}});
        EXPECT_THROW(t.save(*conn, admin), basic_Object::ObjectExistsException);
    }
    // Its own name is no collision; a free slot the row holds junk in is
    // freed again by an edit of the refresh alone.
    exec("UPDATE DNSTEMPLATES SET DT_SEC3NAME='junk', DT_STATUS=0 WHERE DT_ID=" + std::to_string(other));
    {
        DnsTemplate t(*conn, admin, "Other");
        t.edit(json{{"name", "Other"}, {"soa", {{"refresh", 3600}}}});
        t.save(*conn, admin);
    }
    EXPECT_EQ(text("SELECT DT_SEC3NAME, DT_STATUS, DT_REFRESH FROM DNSTEMPLATES WHERE DT_ID=" + std::to_string(other)),
        "<null>:1:3600");
    EXPECT_EQ(text("SELECT COUNT(*) FROM LOG WHERE LOG_EVENTID=24 AND LOG_DATA='Other'"), "1");
}

TEST_P(DtsDb, ATemplateInUseStaysUsable)
{
    const uint64_t id = create(dtsTemplate("Standard", "ns1", {"ns2"}));
    for (int d = 1; d <= 3; ++d)
        exec(StringUtil::sprintf("INSERT INTO DOMAINS (D_ID, D_DNSSETID, D_NAME) VALUES (%d, %lu, 'z%d.example')", d,
            static_cast<unsigned long>(id), d));
    {
        DnsTemplate t(*conn, admin, "Standard");
        t.edit(json{{"secondaries", json::array()}});
        EXPECT_EQ(dtsRefusal([&] { t.save(*conn, admin); }),
            json("Template would be unusable but is currently in use: no secondary name server would be left in the "
                 "DNS template 'Standard' (zones using it: 3)"));
    }
    EXPECT_EQ(text("SELECT DT_SEC1SRV FROM DNSTEMPLATES"), "11");
    // A change of the SOA refresh alone needs no journal entry, but the
    // zones' name servers are to hear of it.
    {
        DnsTemplate t(*conn, admin, "Standard");
        t.edit(json{{"soa", {{"refresh", 600}}}});
        t.save(*conn, admin);
        EXPECT_TRUE(t.needDnsUpdate());
    }
    // Unused, a client may not make it unusable either: no zone could
    // take it.
    exec("DELETE FROM DOMAINS");
    DnsTemplate t(*conn, admin, "Standard");
    t.edit(json{{"secondaries", json::array()}});
    EXPECT_EQ(dtsRefusal([&] { t.save(*conn, admin); }),
        (json{{"secondaries",
            "A DNS template needs at least one secondary server: one of the own name servers or an external one."}}));
    EXPECT_EQ(text("SELECT DT_STATUS, COALESCE(DT_SEC1SRV, 0) FROM DNSTEMPLATES"), "1:11");
}

TEST_P(DtsDb, TheJournalLearnsWhichSecondariesCameWentOrChanged)
{
    {
        DnsTemplate fresh(dtsTemplate("Standard", "ns1", {"ns2", "ns3"}), "en");
        fresh.save(*conn, admin);
        EXPECT_EQ(fresh.secondaryChanges(nullptr),
            (std::vector<DnsTemplate::SecondaryChange>{
                {false, 11, DnsTemplate::SecondaryChange::ADDED}, {false, 12, DnsTemplate::SecondaryChange::ADDED}}));
        EXPECT_FALSE(fresh.needDnsUpdate());
    }
    DnsTemplate before(*conn, admin, "Standard");
    DnsTemplate t(*conn, admin, "Standard");
    t.edit(json{{"secondaries", {dtsSecondary("ns4", "ns4.example.org"), dtsSecondary("ns3", "ns3.example.org", 300)}}});
    t.save(*conn, admin);
    EXPECT_EQ(t.secondaryChanges(&before),
        (std::vector<DnsTemplate::SecondaryChange>{{false, 13, DnsTemplate::SecondaryChange::ADDED},
            {false, 12, DnsTemplate::SecondaryChange::CHANGED}, {false, 11, DnsTemplate::SecondaryChange::REMOVED}}));
    EXPECT_FALSE(t.needDnsUpdate());

    // No zones and no hosts: a new default TTL has nothing to re-send.
    DnsTemplate ttl(*conn, admin, "Standard");
    ttl.edit(json{{"soa", {{"ttl", 60}}}});
    ttl.save(*conn, admin);
    EXPECT_FALSE(ttl.needDnsUpdate());
    // A disabled zone counts as a user of the template but gets nothing.
    exec("INSERT INTO DOMAINS (D_ID, D_DNSSETID, D_ENABLED, D_NAME) VALUES (1, " + std::to_string(t.getId()) +
         ", 0, 'off.example')");
    DnsTemplate off(*conn, admin, "Standard");
    off.edit(json{{"secondaries", {dtsSecondary("ns4", "ns4.example.org")}}});
    off.save(*conn, admin);
    EXPECT_TRUE(off.needDnsUpdate());
}

TEST_P(DtsDb, RemovingAServerTakesItsNameServerOutOfItsTemplates)
{
    const uint64_t t1 = create(dtsTemplate("Standard", "ns1", {"ns2", "ns3"}));
    // The last report of ns2 no longer listed its name server: the template
    // still names it, and lets go of it all the same.
    exec("UPDATE NAMESERVERS SET NS_FOUND=0 WHERE NS_ID=11");
    bool dns = false;
    Server::get(*conn, 3ul, "en")->remove(*conn, admin, true, dns);
    EXPECT_TRUE(dns);
    EXPECT_EQ(text(kSlots + std::to_string(t1)),
        "10:1:0:12:ns3.example.org:0:<null>:<null>:0:<null>:<null>:0:0:<null>:<null>:0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM SERVERS WHERE SRV_ID=3"), "0");

    // The last secondary of a template that a zone uses stays with its
    // server.
    exec("INSERT INTO DOMAINS (D_ID, D_DNSSETID, D_NAME) VALUES (1, " + std::to_string(t1) + ", 'example.org')");
    EXPECT_EQ(dtsRefusal([&] { Server::get(*conn, 4ul, "en")->remove(*conn, admin, true, dns); }),
        json("Template would be unusable but is currently in use: no secondary name server would be left in the DNS "
             "template 'Standard' (zones using it: 1)"));
    // So does the primary of a template in use.
    EXPECT_EQ(dtsRefusal([&] { Server::get(*conn, 2ul, "en")->remove(*conn, admin, true, dns); }),
        json("Primary DNS server can't be removed as DNS Template is in use: it is the primary of the DNS template "
             "'Standard' (zones and contracts using it: 1)"));
    EXPECT_EQ(text("SELECT COUNT(*) FROM SERVERS WHERE SRV_ID IN (2, 4)"), "2");

    // The primary of an unused template goes, and the template is left
    // without one and unusable.
    const uint64_t t2 = create(dtsTemplate("Spare", "ns5", {"ns4"}));
    Server::get(*conn, 6ul, "en")->remove(*conn, admin, true, dns);
    EXPECT_EQ(text("SELECT COALESCE(DT_PRISRV, 0), DT_STATUS, DT_SEC1SRV, DT_PRINAME FROM DNSTEMPLATES WHERE DT_ID=" +
                   std::to_string(t2)),
        "0:0:13:");
    DnsTemplate spare(*conn, admin, "Spare");
    EXPECT_EQ(spare.getPrimaryId(), "");
}

TEST_P(DtsDb, ServersGoAlsoWhenTheyLeaveAnUnusedTemplateUnusable)
{
    json doc = dtsTemplate("Hidden", "ns1", {"ns2", "ns3"});
    doc["primary"]["hidden"] = true;
    const uint64_t id = create(doc);
    // Each removal leaves the hidden primary with fewer secondaries than a
    // client's save may: the server goes all the same.
    bool dns = false;
    for (unsigned long server : {3ul, 4ul})
        EXPECT_EQ(dtsRefusal([&] { Server::get(*conn, server, "en")->remove(*conn, admin, true, dns); }),
            json("<accepted>"));
    EXPECT_EQ(text("SELECT COUNT(*) FROM SERVERS WHERE SRV_ID IN (3, 4)"), "0");
    EXPECT_EQ(text("SELECT DT_PRISRV, DT_STATUS, COALESCE(DT_SEC1SRV, 0) FROM DNSTEMPLATES WHERE DT_ID=" +
                   std::to_string(id)),
        "10:0:0");
}

QV_ON_BOTH_BACKENDS(DtsDb);

} // namespace dnstemplatesave_test
