// The name server of a managed server on SQLite and on the suite's MariaDB:
// the rows its agent's report keeps, its settings input, switching its
// management on, the addresses it serves on, and the configuration packets
// and answers that travel over a real control-protocol connection (a
// socket pair).

#include "server/Objects/Dns/DnsServer.h"

#include "Objects/DocumentMembers.h"
#include "ServiceObjectFixture.h"

#include "libtessel/Util/Base64.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dnsserver_test {

using nlohmann::json;
using Objects::DnsServer;
using Objects::Server;
using serviceobjecttest::refusalOf;

namespace {

// Server 2 "ns1" has two IPv4 addresses (one not found) and one IPv6
// address; server 3 "ns2" one IPv4 address. Both agents are logged in over
// a socket pair each, whose far ends the tests read. Customer 1 may use
// server 2 for templates, not server 3.
class NsDb : public serviceobjecttest::TwoAgentsDb {
protected:
    NsDb() : TwoAgentsDb(Pool::Open, "QV.dns.configure.status") {}

    void seed() override
    {
        for (const char* sql : {
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_HOSTNAME, SRV_CUSTOMERID) VALUES (2, 'ns1', "
                 "'ns1.example.net', 1)",
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (3, 'ns2', 1)",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS, IP_NETMASK, IP_FOUND) "
                 "VALUES (1, 2, 4, '192.0.2.10', 24, 1)",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS, IP_NETMASK, IP_FOUND) "
                 "VALUES (2, 2, 6, '2001:db8::10', 64, 1)",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS, IP_NETMASK, IP_FOUND) "
                 "VALUES (3, 2, 4, '192.0.2.11', 24, 0)",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS, IP_NETMASK, IP_FOUND) "
                 "VALUES (4, 3, 4, '192.0.2.20', 24, 1)",
                 "INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID, CP_NEG) VALUES (1, 3, 3, 2, 2, 0)",
             })
            exec(sql);
    }

    static json bindReport(int revision = 0, int features = 1, bool policy = false)
    {
        return json::array({
            {{"type", "knot"}, {"binversion", "3.3"}},
            "not an object",
            {{"type", "bind"}, {"binversion", "9.18.28"}, {"pkgversion", "1:9.18.28-1~deb12u2"},
             {"config", "/etc/bind/named.conf"}, {"features", features}, {"dnssecPolicy", policy},
             {"revision", revision}, {"units", {{"bind", "named.service"}}}},
        });
    }

    // The name server of ns1, reported and switched to management on both
    // IPv4 and IPv6 addresses.
    void managedNs1()
    {
        DnsServer::parseSysinfo(*ns1, *conn, bindReport());
        DnsServer ns(*ns1, *conn, "en");
        ns.edit(json{{"managed", true}, {"ips", {"192.0.2.10", "2001:db8::10"}}});
        ns.save(*conn, admin);
    }

    Server::Ptr& ns1 = agent1;
    Server::Ptr& ns2 = agent2;
};

const std::string kNsRow = "SELECT NS_NAME, NS_VERSION, NS_PKGVERSION, NS_CONFIGPATH, NS_FOUND, NS_MANAGED, "
                           "NS_CONFIGVERSION, NS_CLIENTVERSION, NS_FEATURES FROM NAMESERVERS WHERE NS_SERVERID=";

} // namespace

TEST_P(NsDb, TheReportKeepsOneRowPerServerAndForgetsMissingSoftware)
{
    EXPECT_THROW(DnsServer(*ns1, *conn, "en"), basic_Object::NotFoundException);

    // Only "bind" counts; a first report makes an unmanaged row at revision
    // 0 with what the agent runs; "dnssecPolicy" adds capability bit 2.
    DnsServer::parseSysinfo(*ns1, *conn, bindReport(6, 1, true));
    EXPECT_EQ(text(kNsRow + "2"), "bind:9.18.28:1:9.18.28-1~deb12u2:/etc/bind/named.conf:1:0:0:6:3");
    EXPECT_EQ(ns1->getServices(Server::ServiceStatus::DNS).size(), 1u);
    EXPECT_TRUE(ns1->getWatchedServices().empty());
    EXPECT_TRUE(sent(link1, "QV.dns.configure").empty());
    EXPECT_EQ(static_cast<json>(DnsServer(*ns1, *conn, "en")),
        json({{"managed", false}, {"name", "bind"}, {"packageVersion", "1:9.18.28-1~deb12u2"}, {"version", "9.18.28"}}));

    // A later report updates the same row.
    DnsServer::parseSysinfo(*ns1, *conn, bindReport(7));
    EXPECT_EQ(text("SELECT COUNT(*), MAX(NS_CLIENTVERSION), MAX(NS_FEATURES) FROM NAMESERVERS"), "1:7:1");

    // Another type alone, or no list, leaves the name server not found; the
    // other server's report touches only its own rows.
    DnsServer::parseSysinfo(*ns2, *conn, json::array({{{"type", "bind"}, {"binversion", "9.16"}}}));
    DnsServer::parseSysinfo(*ns1, *conn, json::array({{{"type", "knot"}}}));
    EXPECT_EQ(text("SELECT NS_FOUND FROM NAMESERVERS WHERE NS_SERVERID=2"), "0");
    EXPECT_THROW(DnsServer(*ns1, *conn, "en"), basic_Object::NotFoundException);
    DnsServer::parseSysinfo(*ns1, *conn, bindReport());
    DnsServer::parseSysinfo(*ns1, *conn, nullptr);
    EXPECT_EQ(text("SELECT NS_SERVERID, NS_FOUND FROM NAMESERVERS ORDER BY NS_SERVERID"), "2:0;3:1");

    // A section that is no list is refused before anything is written.
    DnsServer::parseSysinfo(*ns1, *conn, bindReport());
    EXPECT_THROW(DnsServer::parseSysinfo(*ns1, *conn, json{{"type", "bind"}}), std::runtime_error);
    EXPECT_EQ(text("SELECT NS_FOUND FROM NAMESERVERS WHERE NS_SERVERID=2"), "1");
}

TEST_P(NsDb, ReportedValuesOfTheWrongShapeOrSizeCountAsAbsent)
{
    // A hostile agent: texts beyond their columns, numbers of other types
    // or out of range, a unit name that is no text.
    DnsServer::parseSysinfo(*ns1, *conn,
        json::array({{{"type", "bind"}, {"binversion", std::string(5000, '9')}, {"pkgversion", 5},
            {"config", "/etc/bind\n/evil"}, {"features", -1}, {"revision", 1e20},
            {"units", {{"bind", json::array({"x"})}}}}}));
    EXPECT_EQ(text(kNsRow + "2"), "bind:<null>:<null>:<null>:1:0:0:0:0");
    EXPECT_TRUE(ns1->getServices(Server::ServiceStatus::DNS).empty());
    EXPECT_EQ(DnsServer(*ns1, *conn, "en").getServerStats(), json({{"name", "bind"}, {"version", ""}}));
    // A unit name that would end its line in the monitor command.
    DnsServer::parseSysinfo(*ns1, *conn,
        json::array({{{"type", "bind"}, {"units", {{"bind", "named.service\nrm -rf /"}}}}}));
    EXPECT_TRUE(ns1->getServices(Server::ServiceStatus::DNS).empty());
}

TEST_P(NsDb, SwitchingManagementOnMakesAStrongKeyGrantsTheNameServerAndAssignsAddresses)
{
    DnsServer::parseSysinfo(*ns1, *conn, bindReport());
    {
        DnsServer ns(*ns1, *conn, "en");
        // Upper-case IPv6 is the same address as the row's text.
        ns.edit(json{{"managed", true}, {"ips", {"192.0.2.10", "2001:DB8::10"}}});
        ns.save(*conn, admin);
        EXPECT_EQ(ns.getAssignedIps().size(), 2u);
    }
    EXPECT_EQ(text("SELECT NS_MANAGED, NS_CONFIGVERSION, NS_UPDATEKEYS, NS_TSIG_ALGO FROM NAMESERVERS"), "1:1:1:3");
    // The secret is stored encrypted: 32 random bytes of hmac-sha256.
    const std::string stored = text("SELECT NS_TSIG FROM NAMESERVERS");
    const std::string secret = Crypt::decrypt(stored);
    EXPECT_NE(stored, secret);
    std::vector<unsigned char> raw;
    ASSERT_TRUE(Base64::decode(secret, raw));
    EXPECT_EQ(raw.size(), 32u);
    EXPECT_EQ(text("SELECT NI_IPID FROM NAMESERVERIPS ORDER BY NI_IPID"), "1;2");
    const std::string nsId = text("SELECT NS_ID FROM NAMESERVERS");
    EXPECT_EQ(text("SELECT CP_NEG FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=1 AND CP_MODULEID=3 AND "
                   "CP_PERMISSIONID=8 AND CP_OBJECTTYPE=2 AND CP_OBJECTID=" + nsId),
        "0");
    EXPECT_EQ(text("SELECT LOG_EVENTID, LOG_MESSAGE, LOG_DATA FROM LOG WHERE LOG_MODULEID=3 ORDER BY LOG_ID"),
        "5:Enabled DNS server management:bind (ns1);22:Added IP to nameserver:192.0.2.10;22:Added IP to "
        "nameserver:2001:db8::10");
    EXPECT_TRUE(ns1->hasDns);
    EXPECT_EQ(ns1->getWatchedServices(), std::vector<std::string>{"named.service"});

    // Managed, the JSON shows the addresses and the unit.
    json j = DnsServer(*ns1, *conn, "en");
    EXPECT_EQ(j["managed"], true);
    EXPECT_EQ(j["dnssec"], false);
    ASSERT_EQ(j["ips"].size(), 2u);
    EXPECT_EQ(j["ips"][1]["address"], "2001:db8::10");
    EXPECT_EQ(j["services"][0]["unit"], "named.service");
}

TEST_P(NsDb, ManagementStaysOnAndEverySaveRaisesTheRevision)
{
    managedNs1();
    DnsServer ns(*ns1, *conn, "en");
    EXPECT_EQ(refusalOf([&] { ns.edit(json{{"managed", false}}); }), json("Disabling of this service not possible."));
    EXPECT_THROW(ns.edit(json{{"managed", "no"}}), json::type_error);

    // The same settings again change nothing but the revision.
    ns.edit(json{{"managed", true}, {"ips", {"192.0.2.10", "2001:db8::10"}}});
    ns.save(*conn, admin);
    ns.save(*conn, admin);
    EXPECT_EQ(text("SELECT NS_MANAGED, NS_CONFIGVERSION FROM NAMESERVERS"), "1:3");
    EXPECT_EQ(text("SELECT COUNT(*) FROM NAMESERVERIPS"), "2");
    EXPECT_EQ(text("SELECT COUNT(*) FROM LOG WHERE LOG_EVENTID=5"), "1");

    // A change set without "ips" keeps the addresses; an empty list takes
    // every one off.
    DnsServer again(*ns1, *conn, "en");
    again.edit(json{{"dnssec", true}});
    again.save(*conn, admin);
    EXPECT_EQ(text("SELECT COUNT(*) FROM NAMESERVERIPS"), "2");
    again.edit(json{{"ips", json::array()}});
    again.save(*conn, admin);
    EXPECT_EQ(text("SELECT COUNT(*) FROM NAMESERVERIPS"), "0");
    EXPECT_TRUE(again.getAssignedIps().empty());
    EXPECT_EQ(static_cast<json>(again)["ips"], json::array());
    const json other = again.getOtherIps(*conn);
    ASSERT_EQ(other.size(), 2u);
    EXPECT_EQ(other[0]["address"], "192.0.2.10");
    EXPECT_EQ(other[0]["available"], true);
    EXPECT_EQ(other[1]["available"], true);
}

TEST_P(NsDb, AddressInputIsCheckedBeforeAnythingIsWritten)
{
    managedNs1();
    const std::string before = text("SELECT NS_CONFIGVERSION FROM NAMESERVERS");
    const struct {
        const char* what;
        json input;
        json errors;
    } cases[] = {
        {"octet above 255", json{{"ips", {"192.0.2.300"}}}, json{{"ips", "Invalid input (192.0.2.300)"}}},
        {"no address at all", json{{"ips", {"ns1.example.net"}}}, json{{"ips", "Invalid input (ns1.example.net)"}}},
        // The field's own pattern takes no line feed after its last character.
        {"a line feed after an address", json{{"ips", {"192.0.2.10\n"}}},
            json{{"ips", "Invalid input (192.0.2.10\n)"}}},
        {"a key without rule", json{{"listen", true}}, json{{"listen", "Unexpected input"}}},
        {"a text for a switch", json{{"dnssec", "on"}}, json{{"dnssec", "Invalid input"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DnsServer ns(*ns1, *conn, "en");
        EXPECT_EQ(refusalOf([&] { ns.edit(c.input); }), c.errors);
    }
    // An address that is not the server's is refused, not dropped.
    DnsServer ns(*ns1, *conn, "en");
    ns.edit(json{{"ips", {"192.0.2.20"}}});
    EXPECT_EQ(refusalOf([&] { ns.save(*conn, admin); }), json("Unknown IP address '192.0.2.20'"));
    EXPECT_EQ(text("SELECT NS_CONFIGVERSION FROM NAMESERVERS"), before);
    EXPECT_EQ(text("SELECT COUNT(*) FROM NAMESERVERIPS"), "2");
}

TEST_P(NsDb, AnAddressHeldByAnotherNameServerStaysWithIt)
{
    managedNs1();
    exec("INSERT INTO NAMESERVERS (NS_ID, NS_SERVERID, NS_TYPE, NS_NAME, NS_FOUND) VALUES (50, 2, 0, 'other', 0)");
    exec("UPDATE NAMESERVERIPS SET NI_NAMESERVERID=50 WHERE NI_IPID=2");
    DnsServer ns(*ns1, *conn, "en");
    ns.edit(json{{"ips", {"192.0.2.10", "2001:db8::10"}}});
    ns.save(*conn, admin);
    EXPECT_EQ(text("SELECT NI_NAMESERVERID, NI_IPID FROM NAMESERVERIPS ORDER BY NI_IPID"),
        text("SELECT NS_ID FROM NAMESERVERS WHERE NS_NAME='bind'") + ":1;50:2");
    // The other addresses of the server, each marked whether it is free;
    // the not-found one is not offered.
    const json other = ns.getOtherIps(*conn);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0]["address"], "2001:db8::10");
    EXPECT_EQ(other[0]["available"], false);
}

TEST_P(NsDb, SaveNeedsTheAgent)
{
    DnsServer::parseSysinfo(*ns1, *conn, bindReport());
    Server::disconnect(link1.conn);
    DnsServer ns(*ns1, *conn, "en");
    ns.edit(json{{"managed", true}});
    EXPECT_THROW(ns.save(*conn, admin), basic_Object::NotAvailableException);
    EXPECT_EQ(text("SELECT NS_MANAGED, NS_CONFIGVERSION, COALESCE(NS_TSIG, '-') FROM NAMESERVERS"), "0:0:-");
}

TEST_P(NsDb, TheSavedDnssecSwitchIsWhatLoads)
{
    // The agent can sign (capability bit 1); the administrator says no.
    managedNs1();
    {
        DnsServer ns(*ns1, *conn, "en");
        ns.edit(json{{"dnssec", false}, {"ips", {"192.0.2.10"}}});
        ns.save(*conn, admin);
    }
    EXPECT_FALSE(DnsServer(*ns1, *conn, "en").isDnssec());
    {
        DnsServer ns(*ns1, *conn, "en");
        ns.edit(json{{"dnssec", true}, {"ips", {"192.0.2.10"}}});
        ns.save(*conn, admin);
    }
    EXPECT_TRUE(DnsServer(*ns1, *conn, "en").isDnssec());
    EXPECT_EQ(text("SELECT NS_FLAGS, NS_FEATURES FROM NAMESERVERS"), "1:1");
}

TEST_P(NsDb, TheConfigurationGoesOutOnlyWhenTheAgentIsBehind)
{
    DnsServer::parseSysinfo(*ns1, *conn, bindReport());
    {
        DnsServer ns(*ns1, *conn, "en");
        ns.edit(json{{"managed", true}});
        ns.save(*conn, admin);
        ns.updateConfig(*conn);
    }
    EXPECT_EQ(text("SELECT NS_STATUS, NS_STATUSMSG FROM NAMESERVERS"), "1:No IP addresses assigned to this nameserver.");
    EXPECT_TRUE(sent(link1, "QV.dns.configure").empty());

    {
        DnsServer ns(*ns1, *conn, "en");
        ns.edit(json{{"dnssec", true}, {"ips", {"2001:db8::10", "192.0.2.10"}}});
        ns.save(*conn, admin);
        ns.updateConfig(*conn);
    }
    EXPECT_EQ(text("SELECT NS_STATUS, NS_STATUSMSG FROM NAMESERVERS"), "2:Configuration ok, waiting for reload");
    EXPECT_EQ(sent(link1, "QV.dns.configure"),
        std::vector<json>{json({{"server", "bind"}, {"revision", 2}, {"interfaces", {"192.0.2.10", "2001:db8::10"}}})});

    // The agent confirms revision 2: nothing more to send.
    json ok = {{"status", true}, {"msg", "reloaded"}, {"revision", 2}};
    DnsServer::handleConfigureStatus(answerOn(link1), ok);
    EXPECT_EQ(text("SELECT NS_STATUS, NS_STATUSMSG, NS_CLIENTVERSION FROM NAMESERVERS"), "1:reloaded:2");
    DnsServer(*ns1, *conn, "en").updateConfig(*conn);
    EXPECT_EQ(text("SELECT NS_STATUS, NS_STATUSMSG FROM NAMESERVERS"), "3:Configuration ok.");
    EXPECT_TRUE(sent(link1, "QV.dns.configure").empty());

    json failed = {{"status", false}, {"msg", "named-checkconf: syntax error"}};
    DnsServer::handleConfigureStatus(answerOn(link1), failed);
    EXPECT_EQ(text("SELECT NS_STATUS, NS_STATUSMSG, NS_CLIENTVERSION FROM NAMESERVERS"),
        "2:named-checkconf: syntax error:2");
}

TEST_P(NsDb, AForgedAnswerFromAnotherServerChangesNothing)
{
    managedNs1();
    DnsServer::parseSysinfo(*ns2, *conn, bindReport(9));
    const std::string before = text("SELECT NS_SERVERID, NS_STATUS, COALESCE(NS_STATUSMSG, '-'), NS_CLIENTVERSION, "
                                    "NS_FLAGS FROM NAMESERVERS WHERE NS_SERVERID=2");
    // ns2's agent answers as if it were ns1's, naming its software and
    // claiming the policy switch.
    json forged = {{"status", false}, {"msg", "forged"}, {"revision", 99}, {"server", "bind"},
        {"enableDnssecPolicy", true}};
    DnsServer::handleConfigureStatus(answerOn(link2), forged);
    EXPECT_EQ(text("SELECT NS_SERVERID, NS_STATUS, COALESCE(NS_STATUSMSG, '-'), NS_CLIENTVERSION, NS_FLAGS FROM "
                   "NAMESERVERS WHERE NS_SERVERID=2"),
        before);
    EXPECT_EQ(text("SELECT NS_STATUSMSG, NS_CLIENTVERSION FROM NAMESERVERS WHERE NS_SERVERID=3"), "forged:99");
}

TEST_P(NsDb, APendingDnssecPolicySwitchIsSentWithEveryReportUntilConfirmedAndItsRevisionKept)
{
    // Managed before the agent could use dnssec-policy: the flag is not set.
    managedNs1();
    EXPECT_EQ(text("SELECT NS_FLAGS, NS_CONFIGVERSION FROM NAMESERVERS"), "0:1");
    sent(link1, "QV.dns.configure");

    for (int report : {1, 2}) {
        SCOPED_TRACE(report);
        DnsServer::parseSysinfo(*ns1, *conn, bindReport(1, 1, true));
        const std::vector<json> packets = sent(link1, "QV.dns.configure");
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0]["enableDnssecPolicy"], true);
        EXPECT_EQ(packets[0]["revision"], 1 + report);
        // The revision sent is the stored one.
        EXPECT_EQ(text("SELECT NS_CONFIGVERSION FROM NAMESERVERS"), std::to_string(1 + report));
    }

    json confirmed = {{"status", true}, {"msg", "ok"}, {"revision", 3}, {"enableDnssecPolicy", true}};
    DnsServer::handleConfigureStatus(answerOn(link1), confirmed);
    EXPECT_EQ(text("SELECT NS_FLAGS, NS_CLIENTVERSION FROM NAMESERVERS"), "2:3");
    DnsServer::parseSysinfo(*ns1, *conn, bindReport(3, 1, true));
    EXPECT_TRUE(sent(link1, "QV.dns.configure").empty());

    // The next change is a new revision the agent has not seen, and goes
    // out.
    DnsServer ns(*ns1, *conn, "en");
    ns.edit(json{{"ips", {"192.0.2.10"}}});
    ns.save(*conn, admin);
    ns.updateConfig(*conn);
    const std::vector<json> packets = sent(link1, "QV.dns.configure");
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0]["revision"], 4);
    EXPECT_FALSE(packets[0].contains("enableDnssecPolicy"));
}

TEST_P(NsDb, TemplatesOfferOnlyManagedNameServersTheUserMayUse)
{
    managedNs1();
    DnsServer::parseSysinfo(*ns2, *conn, bindReport());
    exec("UPDATE NAMESERVERS SET NS_MANAGED=1 WHERE NS_SERVERID=3");
    std::list<DnsServer> list = DnsServer::getList(*conn, admin);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().getServer().getHostId(), "ns1");

    const std::string id = text("SELECT NS_ID FROM NAMESERVERS WHERE NS_SERVERID=3");
    EXPECT_EQ(DnsServer::getById(*conn, std::stoul(id), "en")->getServer().getHostId(), "ns2");
    EXPECT_THROW(DnsServer::getById(*conn, 999, "en"), basic_Object::NotFoundException);
}

// The name server's configuration holds what the agent reads of it: its
// addresses and revision, and the switch to the name server's own key
// policy.
TEST_P(NsDb, TheConfigurationHoldsWhatItsReaderTakes)
{
    const json declared = documentmembers::declaredMembers();
    managedNs1();
    DnsServer::parseSysinfo(*ns1, *conn, bindReport(1, 1, true));
    std::vector<json> docs = sent(link1, "QV.dns.configure");
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].value("enableDnssecPolicy", false), true);
    EXPECT_EQ(docs[0].at("interfaces"), json({"192.0.2.10", "2001:db8::10"}));
    documentmembers::holdToDeclaration(declared, "QV.dns.configure", docs);
}

QV_ON_BOTH_BACKENDS(NsDb);

} // namespace dnsserver_test
