// The DNS side of hosts on SQLite and MariaDB: a host saves and loads its
// own records, refused records come back under dns.rr, its SPF record is
// kept, its removal takes its records along, and a changed IP group
// journals the address records of its hosts in served zones.

#include "CustomerFixture.h"

#include "server/Objects/Changes/HostChange.h"
#include "server/Objects/Hosts/DnsRr.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Hosts/Subdomain.h"

#include <nlohmann/json.hpp>

namespace subdomaindns_test {

namespace {

using json = nlohmann::json;
using customertest::PanelDb;
using Objects::Subdomain;

class HostRecords : public PanelDb {
protected:
    void SetUp() override
    {
        PanelDb::SetUp();
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (7, 1, 'site', 1)");
        exec("INSERT INTO WEBSERVERS (WS_ID, WS_SERVERID, WS_NAME, WS_FOUND, WS_MANAGED) VALUES (3, 1, 'apache', 1, 1)");
        exec("INSERT INTO IPGROUPS (IG_ID, IG_NAME, IG_SERVERID, IG_CUSTOMERID) VALUES (1, 'g1', 3, 1)");
        exec("INSERT INTO DNSTEMPLATES (DT_ID, DT_NAME) VALUES (1, 'default')");
        exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID, D_DNSSETID) VALUES (10, 'example.test', "
             "'example.test', 7, 0)");
        exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID, D_DNSSETID) VALUES (20, 'served.test', "
             "'served.test', 7, 1)");
        exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_HOST_IDN) VALUES (100, 10, '', '')");
    }

    std::string records(int zoneId)
    {
        std::string out;
        auto s = conn->prepare(("SELECT DD_HOST, DD_TYPE, DD_DATA1 FROM DOMAINDATA WHERE "
                                "DD_DOMAINID="
                                + std::to_string(zoneId) + " ORDER BY DD_HOST, DD_TYPE, DD_DATA1")
                                   .c_str());
        s->execute();
        while (DB::Row* r = s->fetchRow())
            out += std::string(r->string("DD_HOST")) + "/" + r->string("DD_TYPE") + "/" + r->string("DD_DATA1") + ";";
        return out;
    }

    // Whether run journalled a change of the zone: the journal raises the
    // zone's serial with every change it records.
    template <class F>
    bool journalled(int zoneId, F&& run)
    {
        const std::string before = text("SELECT D_SERIAL FROM DOMAINS WHERE D_ID=" + std::to_string(zoneId));
        run();
        return text("SELECT D_SERIAL FROM DOMAINS WHERE D_ID=" + std::to_string(zoneId)) != before;
    }
};

TEST_P(HostRecords, AHostSavesAndLoadsItsOwnRecords)
{
    const Objects::Domain zone(*conn, 10, "en");
    json input = {{"host", "shop"},
                  {"dns",
                   {{"rr", json::array({{{"host", "shop"}, {"type", "TXT"}, {"ttl", 60}, {"value", "hello"}},
                                        {{"host", "a.shop"}, {"type", "A"}, {"ttl", nullptr}, {"address", "192.0.2.1"}}})}}}};
    Subdomain shop(zone, input, "en");
    shop.save(*conn, admin, false);
    EXPECT_EQ(records(10), "a.shop/1/192.0.2.1;shop/16/hello;");
    // The record's host got a row of its own.
    EXPECT_EQ(number("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_DOMAINID=10 AND SD_HOST='a.shop'"), 1u);

    json view = Subdomain(*conn, zone, "shop", "en");
    EXPECT_EQ(view["flags"], json::array({"dns"}));
    EXPECT_EQ(view["dns"]["rr"],
              (json{{{"host", "a.shop"}, {"type", "A"}, {"address", "192.0.2.1"}, {"editable", true}},
                    {{"host", "shop"}, {"type", "TXT"}, {"ttl", 60}, {"value", "hello"}, {"editable", true}}}));

    // A change that a record refuses at save time comes back under dns.rr
    // at the record's place, and the save, one transaction, writes none of
    // the others.
    Subdomain loaded(*conn, zone, "shop", "en");
    loaded.edit(*conn, {{"dns",
                         {{"rr", json::array({{{"host", "shop"}, {"type", "TXT"}, {"ttl", 60}, {"value", "hello"}},
                                              {{"host", "shop"}, {"type", "CNAME"}, {"ttl", 60},
                                               {"serverName", "target.example.net"}}})}}}});
    try {
        loaded.save(*conn, admin, false);
        ADD_FAILURE() << "a CNAME beside a TXT saved";
    } catch (const basic_Object::InputException& e) {
        EXPECT_EQ(e.errors, (json{{"dns", {{"rr", {nullptr, {{"host", "Another RR already exists"}}}}}}})) << e.errors.dump();
    }
    EXPECT_EQ(records(10), "a.shop/1/192.0.2.1;shop/16/hello;");
    // Zone-file syntax in a record never reaches the host's save.
    json hostile = {{"host", "evil"},
                    {"dns", {{"rr", json::array({{{"host", "evil"}, {"type", "TXT"}, {"ttl", 60},
                                                  {"value", "x\n@ IN NS evil.test."}}})}}}};
    EXPECT_THROW(Subdomain(zone, hostile, "en"), basic_Object::InputException);
}

// A list of records replaces the host's own and those of the hosts below
// it alike, whether the host was loaded with its records or without them
// (as a change that brings a whole list loads it): the save compares with
// what is stored, not with what was loaded.
TEST_P(HostRecords, AListReplacesTheStoredRecordsWhetherOrNotTheHostReadThem)
{
    const Objects::Domain zone(*conn, 10, "en");
    for (const Subdomain::Records mode : {Subdomain::Records::Load, Subdomain::Records::Leave}) {
        SCOPED_TRACE(mode == Subdomain::Records::Load ? "loaded with its records" : "loaded without them");
        json input = {{"host", "shop"},
                      {"dns", {{"rr", json::array({{{"host", "shop"}, {"type", "TXT"}, {"ttl", 60}, {"value", "hello"}},
                                                   {{"host", "a.shop"}, {"type", "A"}, {"ttl", 300}, {"address", "192.0.2.1"}},
                                                   {{"host", "b.shop"}, {"type", "A"}, {"ttl", 300}, {"address", "192.0.2.2"}}})}}}};
        Subdomain(zone, input, "en").save(*conn, admin, false);
        Subdomain loaded(*conn, zone, "shop", "en", mode);
        loaded.edit(*conn, {{"dns", {{"rr", json::array({{{"host", "shop"}, {"type", "TXT"}, {"ttl", 60}, {"value", "hello"}},
                                                        {{"host", "a.shop"}, {"type", "A"}, {"ttl", 300}, {"address", "192.0.2.9"}}})}}}});
        loaded.save(*conn, admin, false);
        EXPECT_EQ(records(10), "a.shop/1/192.0.2.9;shop/16/hello;");
        // The host below that lost its last record went with it.
        EXPECT_EQ(number("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_DOMAINID=10 AND SD_HOST='b.shop'"), 0u);
        exec("DELETE FROM DOMAINDATA WHERE DD_DOMAINID=10");
        exec("DELETE FROM SUBDOMAINS WHERE SD_DOMAINID=10 AND SD_HOST<>''");
    }
}

// The last record of a named host takes the host's row along; the last one
// of the domain's own host leaves that host, which is the domain's.
TEST_P(HostRecords, TheLastRecordOfTheApexLeavesTheApex)
{
    const Objects::Domain zone(*conn, 10, "en");
    for (const char* host : {"", "txt"}) {
        Subdomain apex(*conn, zone, "", "en");
        apex.edit(*conn, {{"dns", {{"rr", json::array({{{"host", host}, {"type", "CAA"}, {"ttl", 60}, {"tag", "issue"},
                                                        {"value", "ca.test"}}})}}}});
        apex.save(*conn, admin, false);
        ASSERT_EQ(records(10), std::string(host) + "/257/0 issue ca.test;") << host;
        Subdomain again(*conn, zone, "", "en");
        again.edit(*conn, {{"dns", {{"rr", json::array()}}}});
        again.save(*conn, admin, false);
        EXPECT_EQ(records(10), "") << host;
        EXPECT_EQ(number("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_DOMAINID=10 AND SD_HOST=''"), 1u) << host;
        EXPECT_EQ(number("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_DOMAINID=10 AND SD_HOST='txt'"), 0u) << host;
    }
}

TEST_P(HostRecords, TheSpfRecordOfAHostIsKeptBesideItsOtherTexts)
{
    const Objects::Domain zone(*conn, 10, "en");
    exec("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1, DD_STATUS) VALUES (10, '', 16, 'other', 1)");
    Subdomain bare(*conn, zone, "", "en");
    bare.edit(*conn, {{"mail", {{"spf", "v=spf1 mx -all"}}}});
    bare.updateSpf(*conn);
    EXPECT_EQ(records(10), "/16/other;/16/v=spf1 mx -all;");
    bare.edit(*conn, {{"mail", {{"spf", "v=spf1 a -all"}}}});
    bare.updateSpf(*conn);
    EXPECT_EQ(records(10), "/16/other;/16/v=spf1 a -all;");
    EXPECT_TRUE(bare.needDnsUpdate());
    bare.edit(*conn, {{"mail", {{"spf", nullptr}}}});
    bare.updateSpf(*conn);
    EXPECT_EQ(records(10), "/16/other;");
}

TEST_P(HostRecords, ARemovedHostTakesItsRecordsAlong)
{
    const Objects::Domain zone(*conn, 10, "en");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_HOST_IDN) VALUES (101, 10, 'shop', 'shop')");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_HOST_IDN) VALUES (102, 10, 'a.shop', 'a.shop')");
    exec("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1, DD_STATUS) VALUES (10, 'shop', 16, 'x', 1)");
    exec("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1, DD_STATUS) VALUES (10, 'a.shop', 16, 'y', 1)");
    Subdomain shop(*conn, zone, "shop", "en");
    Objects::HostChange(shop).remove(*conn, admin, Subdomain::MAIL_NONE, false, true);
    EXPECT_EQ(records(10), "a.shop/16/y;");
    EXPECT_EQ(text("SELECT LOG_MESSAGE FROM LOG WHERE LOG_EVENTID=62"), "DNS RR removed");

    // In a served zone the removal is journalled.
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_HOST_IDN) VALUES (201, 20, 'www', 'www')");
    const Objects::Domain served(*conn, 20, "en");
    Subdomain www(*conn, served, "www", "en");
    EXPECT_TRUE(journalled(20, [&] { Objects::HostChange(www).remove(*conn, admin, Subdomain::MAIL_NONE, false, true); }));
}

TEST_P(HostRecords, MailForAHostIsServedByTheContractsMailServer)
{
    exec("UPDATE HOSTINGCONTRACTS SET HC_MAILSERVERID=1, HC_MAILADDRS=10 WHERE HC_ID=7");
    exec("UPDATE SERVERS SET SRV_HOSTNAME='mail.example.net' WHERE SRV_ID=1");
    exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_FOUND, MS_MANAGED) VALUES (4, 1, 1, 1)");
    const Objects::Domain plain(*conn, 10, "en");
    json input = {{"host", "post"}, {"mail", {{"enabled", true}}}};
    Subdomain post(plain, input, "en");
    post.save(*conn, admin, false);
    EXPECT_EQ(post.getMailServerId(), 4u);
    EXPECT_EQ(text("SELECT SD_MAILSERVERID FROM SUBDOMAINS WHERE SD_HOST='post'"), "4");
    EXPECT_TRUE(post.needDnsUpdate());
    // Where the zone is not served the address and MX bits are not kept.
    json noMx = {{"host", "quiet"}, {"dns", {{"noAutoMx", true}}}};
    Subdomain quiet(plain, noMx, "en");
    quiet.save(*conn, admin, false);
    EXPECT_EQ(text("SELECT SD_FLAGS FROM SUBDOMAINS WHERE SD_HOST='quiet'"), "0");

    // In a served zone: the MX is implied, the new host journalled, and a
    // CNAME of the host itself conflicts with it.
    const Objects::Domain served(*conn, 20, "en");
    json mx = {{"host", "mx"}, {"mail", {{"enabled", true}}}, {"dns", {{"noAutoA", true}}}};
    Subdomain host(served, mx, "en");
    EXPECT_TRUE(journalled(20, [&] { host.save(*conn, admin, false); }));
    EXPECT_EQ(text("SELECT SD_MAILSERVERID || '/' || SD_FLAGS FROM SUBDOMAINS WHERE SD_HOST='mx'"), "4/1");
    const Subdomain loaded(*conn, served, "mx", "en");
    const json rr = static_cast<json>(loaded)["dns"]["rr"];
    EXPECT_EQ(rr, (json{{{"host", "mx"}, {"type", "MX"}, {"prio", 10}, {"serverName", "mail.example.net"},
                         {"ttl", 10800}, {"editable", false}}}))
        << rr.dump();
    json cname = {{"host", "alias"},
                  {"mail", {{"enabled", true}}},
                  {"dns", {{"rr", json::array({{{"host", "alias"}, {"type", "CNAME"}, {"ttl", 60},
                                                {"serverName", "elsewhere.example.net"}}})}}}};
    Subdomain alias(served, cname, "en");
    try {
        alias.save(*conn, admin, false);
        ADD_FAILURE() << "a CNAME beside the implied MX saved";
    } catch (const basic_Object::InputException& e) {
        EXPECT_EQ(e.errors, (json{{"mail", {{"enabled", "Conflicting CNAME record exists"}}}}));
    }
    EXPECT_EQ(number("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_HOST='alias'"), 0u);
}

TEST_P(HostRecords, AChangedIpGroupJournalsTheAddressesOfItsServedHosts)
{
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_HOST_IDN, SD_IPGROUPID) VALUES (101, 10, 'www', 'www', 1)");
    bool found = true;
    EXPECT_FALSE(journalled(10, [&] { found = Subdomain::updateDnsByIpGroup(*conn, 1); }));
    EXPECT_FALSE(found);
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_HOST_IDN, SD_IPGROUPID) VALUES (201, 20, 'www', 'www', 1)");
    EXPECT_TRUE(journalled(20, [&] { Subdomain::updateDnsByIpGroup(*conn, 1); }));
}

} // namespace

QV_ON_BOTH_BACKENDS(HostRecords);

} // namespace subdomaindns_test
