// Managed servers, their addresses and IP groups on SQLite and on the
// private MariaDB server, through the object framework as the REST layer
// drives it; and the registry's agent link with the login handler in
// process (a real control-protocol connection over a socket pair).

#include "main/ConfigItems.h"
#include "server/Agents/InternalServices.h"
#include "server/Agents/AgentLogin.h"
#include "PanelSchema.h"
#include "server/Maintenance/DbSchema.h"
#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Core/EventLog.h"
#include "server/Objects/Servers/IpAddress.h"
#include "server/Objects/Servers/IpGroup.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/UserInfo.h"

#include "mariadb/DbBackends.h"
#include "qvcp_helpers/QvcpTestSupport.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Qvcp/QvcpException.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Object/basic_Object.h"
#include "libtessel/Util/UUID.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <utility>
#include <vector>

namespace serverobjects_test {

using nlohmann::json;
using Objects::AgentOutbox;
using Objects::IpGroup;
using Objects::Server;

namespace {

struct Caller : UserInfo {
    Caller(uint32_t customer, uint32_t user)
    {
        _customerId = customer;
        _userId = user;
        _userLanguage = "en";
    }
};

// Runs fn and returns the field errors (or message) of its InputException.
json inputErrors(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const basic_Object::InputException& e) {
        return e.errors.is_null() || e.errors.empty() ? json(e.message) : e.errors;
    }
    return "<accepted>";
}

// Server 2 "web1" with a web server "nginx" (id 1) that listens on three of
// its four addresses; server 3 "web2" reports 192.0.2.10 too (a private
// network seen from two hosts), with a NAT address of its own.
class ServerDb : public dbbackend::OnBothBackends {
protected:
    void SetUp() override
    {
        OnBothBackends::SetUp();
        panelschema::create(*driver, *conn);
        for (const char* sql : {
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (2, 'web1', 1)",
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (3, 'web2', 1)",
                 "INSERT INTO INTERFACES (IF_ID, IF_SERVERID, IF_NAME, IF_MAC) VALUES (1, 2, 'eth0', "
                 "'52:54:00:00:00:01')",
                 "INSERT INTO INTERFACES (IF_ID, IF_SERVERID, IF_NAME) VALUES (2, 3, 'eth0')",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_INTERFACEID, IP_VERSION, IP_ADDRESS, IP_NETMASK, IP_FOUND) "
                 "VALUES (1, 2, 1, 4, '192.0.2.10', 24, 1)",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_INTERFACEID, IP_VERSION, IP_ADDRESS, IP_NETMASK, IP_FOUND, "
                 "IP_NAT) VALUES (2, 2, 1, 6, '2001:db8::10', 64, 1, '198.51.100.7')",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_INTERFACEID, IP_VERSION, IP_ADDRESS, IP_NETMASK, IP_FOUND) "
                 "VALUES (3, 2, 1, 4, '192.0.2.11', 24, 0)",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_INTERFACEID, IP_VERSION, IP_ADDRESS, IP_NETMASK, IP_FOUND) "
                 "VALUES (4, 2, 1, 4, '192.0.2.12', 24, 1)",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_INTERFACEID, IP_VERSION, IP_ADDRESS, IP_NETMASK, IP_FOUND, "
                 "IP_NAT) VALUES (5, 3, 2, 4, '192.0.2.10', 24, 1, '203.0.113.5')",
                 "INSERT INTO WEBSERVERS (WS_ID, WS_SERVERID, WS_NAME, WS_FOUND, WS_MANAGED) VALUES (1, 2, 'nginx', 1, 1)",
                 "INSERT INTO WEBSERVERIPS (WI_WEBSERVERID, WI_IPID) VALUES (1, 1)",
                 "INSERT INTO WEBSERVERIPS (WI_WEBSERVERID, WI_IPID) VALUES (1, 2)",
                 "INSERT INTO WEBSERVERIPS (WI_WEBSERVERID, WI_IPID) VALUES (1, 3)",
             })
            exec(sql);
    }
    void TearDown() override
    {
        Server::clearRegistry();
        OnBothBackends::TearDown();
    }

    std::string text(const std::string& sql)
    {
        auto s = conn->prepare(sql.c_str());
        s->execute();
        std::string out;
        while (DB::Row* row = s->fetchRow()) {
            if (!out.empty())
                out += ";";
            out += row->isNull((unsigned short)0) ? "<null>" : row->string((unsigned short)0);
        }
        return out;
    }

    Caller admin{1, 1};
};

TEST_P(ServerDb, IpGroupsRoundTripWithTheirMembers)
{
    // Upper-case hexadecimal and an address named twice: one canonical member.
    IpGroup group(2, "nginx",
        json{{"name", "Shop"}, {"type", "shared"}, {"tls", true}, {"tlsCiphers", "strong"},
            {"ips", {"192.0.2.10", "2001:DB8::10", "192.0.2.10"}}},
        "en");
    group.save(*conn, &admin);
    ASSERT_NE(group.id, 0u);
    const std::string gid = std::to_string(group.id);
    EXPECT_EQ(text("SELECT IGA_IPID FROM IPGROUPADDRS WHERE IGA_GROUPID=" + gid + " ORDER BY IGA_IPID"), "1;2");
    EXPECT_EQ(text("SELECT IG_SSL FROM IPGROUPS WHERE IG_ID=" + gid), "3");
    EXPECT_EQ(text("SELECT IG_CUSTOMERID FROM IPGROUPS WHERE IG_ID=" + gid), "1");
    EXPECT_EQ(text("SELECT WS_COREVERSION FROM WEBSERVERS WHERE WS_ID=1"), "1");
    EXPECT_EQ(text("SELECT LOG_MESSAGE FROM LOG WHERE LOG_MODULEID=3 AND LOG_EVENTID=4"), "IP group created");
    EXPECT_TRUE(group.ipsChanged);

    IpGroup loaded(*conn, static_cast<unsigned long>(group.id), "en");
    json j = loaded;
    EXPECT_EQ(j["name"], "Shop");
    EXPECT_EQ(j["type"], "shared");
    EXPECT_EQ(j["tls"], true);
    EXPECT_EQ(j["tlsCiphers"], "strong");
    EXPECT_EQ(j["disableTls1"], false);
    EXPECT_EQ(j["account"], "");
    EXPECT_EQ(j["ips"].size(), 2u);
    EXPECT_FALSE(j.contains("domainCount"));
    // The short view publishes the NAT address where there is one.
    json compact = loaded.compactJson();
    std::set<std::string> published;
    for (const auto& a : compact["ips"])
        published.insert(a["address"].get<std::string>());
    EXPECT_EQ(published, (std::set<std::string>{"192.0.2.10", "198.51.100.7"}));

    // The same list again changes no member but still moves the web server
    // configuration on.
    loaded.edit(json{{"ips", {"192.0.2.10", "2001:db8::10"}}});
    loaded.save(*conn, &admin);
    EXPECT_FALSE(loaded.ipsChanged);
    EXPECT_EQ(text("SELECT WS_COREVERSION FROM WEBSERVERS WHERE WS_ID=1"), "2");

    // An address the web server has not (or no longer) found is refused.
    for (const char* unknown : {"192.0.2.12", "192.0.2.11", "192.0.2.99"}) {
        SCOPED_TRACE(unknown);
        IpGroup g(*conn, static_cast<unsigned long>(group.id), "en");
        g.edit(json{{"ips", {unknown}}});
        EXPECT_EQ(inputErrors([&] { g.save(*conn, &admin); }), json(std::string("Unknown IP address '") + unknown + "'"));
    }

    // Names are unique per web server; its own name passes.
    IpGroup second(2, "nginx", json{{"name", "Second"}, {"type", "shared"}, {"tls", false}, {"ips", {"192.0.2.10"}}},
        "en");
    second.save(*conn, &admin);
    second.edit(json{{"name", "Shop"}});
    EXPECT_THROW(second.save(*conn, &admin), basic_Object::ObjectExistsException);
    IpGroup self(*conn, static_cast<unsigned long>(group.id), "en");
    self.edit(json{{"name", "Shop"}});
    EXPECT_NO_THROW(self.save(*conn, &admin));

    // Another customer's use of an address leaves it exclusive for this one.
    json available = loaded.getAvailableIps(*conn, 1);
    ASSERT_EQ(available.size(), 2u);
    EXPECT_EQ(available[0]["address"], "192.0.2.10");
    EXPECT_EQ(available[0]["exclusive"], false); // also in "Second"
    EXPECT_EQ(available[1]["exclusive"], true);

    // Removing: refused while a subdomain uses the group; afterwards the
    // group goes with its member rows.
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_IPGROUPID) VALUES (1, 1, " + gid + ")");
    EXPECT_THROW(loaded.remove(*conn, admin), basic_Object::NotAvailableException);
    exec("DELETE FROM SUBDOMAINS WHERE SD_ID=1");
    loaded.remove(*conn, admin);
    EXPECT_EQ(text("SELECT COUNT(*) FROM IPGROUPS WHERE IG_ID=" + gid), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM IPGROUPADDRS WHERE IGA_GROUPID=" + gid), "0");
    EXPECT_EQ(text("SELECT LOG_DATA FROM LOG WHERE LOG_MODULEID=3 AND LOG_EVENTID=23"), "Shop");
}

TEST_P(ServerDb, IpGroupInputIsChecked)
{
    struct Case {
        const char* what;
        json input;
        json errors;
    } cases[] = {
        {"missing required keys", json{{"name", "x"}},
         json{{"type", "Missing input"}, {"tls", "Missing input"}, {"ips", "Missing input"}}},
        {"unknown key", json{{"name", "x"}, {"type", "shared"}, {"tls", true}, {"ips", json::array()}, {"id", 5}},
         json{{"id", "Unexpected input"}}},
        {"type", json{{"name", "x"}, {"type", "private"}, {"tls", true}, {"ips", json::array()}},
         json{{"type", "Invalid input"}}},
        {"address", json{{"name", "x"}, {"type", "shared"}, {"tls", true}, {"ips", {"192.0.2.300"}}},
         json{{"ips", "Invalid input (192.0.2.300)"}}},
        {"name of 51 characters", json{{"name", std::string(51, 'n')}, {"type", "shared"}, {"tls", true},
                                      {"ips", json::array()}},
         json{{"name", "Invalid input"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(inputErrors([&] { IpGroup g(2, "nginx", c.input, "en"); }), c.errors);
    }
    // An exclusive group needs its contract.
    IpGroup g(2, "nginx", json{{"name", "Own"}, {"type", "exclusive"}, {"tls", false}, {"ips", json::array()}}, "en");
    EXPECT_EQ(inputErrors([&] { g.save(*conn, &admin); }), json({{"account", "Missing input"}}));
    IpGroup wrongServer(2, "apache", json{{"name", "x"}, {"type", "shared"}, {"tls", false}, {"ips", json::array()}},
        "en");
    EXPECT_THROW(wrongServer.save(*conn, &admin), basic_Object::NotFoundException);
}

TEST_P(ServerDb, AddressesAreLookedUpOnTheirServer)
{
    Objects::IpAddress onWeb1(*conn, 2, "192.0.2.10", "en");
    Objects::IpAddress onWeb2(*conn, 3, "192.0.2.10", "en");
    EXPECT_EQ(onWeb1.id, 1u);
    EXPECT_EQ(onWeb2.id, 5u);
    EXPECT_EQ(json(onWeb2)["natAddress"], "203.0.113.5");
    EXPECT_FALSE(json(onWeb1).contains("natAddress"));
    EXPECT_EQ(json(onWeb1)["interface"], "eth0");
    try {
        Objects::IpAddress none(*conn, 3, "2001:db8::10", "en");
        ADD_FAILURE() << "found";
    } catch (const basic_Object::NotFoundException& e) {
        EXPECT_NE(std::string(e.what()).find("(IpAddress/2001:db8::10)"), std::string::npos) << e.what();
    }

    // The NAT address is stored in its canonical form; other keys and
    // other types are refused and nothing is written.
    onWeb1.edit(json{{"natAddress", "2001:DB8:0:0:0:0:0:1"}});
    onWeb1.save(*conn, admin);
    EXPECT_EQ(text("SELECT IP_NAT FROM IPS WHERE IP_ID=1"), "2001:db8::1");
    struct Case {
        json input;
        json errors;
    } cases[] = {
        {json{{"natAddress", ""}}, json{{"natAddress", "Invalid IP address: "}}},
        {json{{"natAddress", nullptr}}, json{{"natAddress", "Invalid input"}}},
        {json{{"natAddress", 5}}, json{{"natAddress", "Invalid input"}}},
        {json{{"address", "192.0.2.1"}}, json{{"address", "Unexpected input"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        Objects::IpAddress a(*conn, 2, "192.0.2.10", "en");
        EXPECT_EQ(inputErrors([&] { a.edit(c.input); }), c.errors);
    }
    EXPECT_EQ(text("SELECT IP_NAT FROM IPS WHERE IP_ID=1"), "2001:db8::1");
}

// A changed NAT address reaches the records of the hosts that use the
// address's groups: the hosts of served zones are journalled (their zones'
// serials rise).
TEST_P(ServerDb, ANatChangeQueuesTheDnsOfItsGroupsHosts)
{
    exec("INSERT INTO IPGROUPS (IG_ID, IG_NAME, IG_SERVERID, IG_CUSTOMERID) VALUES (1, 'shared', 1, 1)");
    exec("INSERT INTO IPGROUPADDRS (IGA_GROUPID, IGA_IPID) VALUES (1, 1)");
    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_DNSSETID) VALUES (1, 'nodns.example', NULL), (2, 'dns.example', 3)");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_IPGROUPID) VALUES (1, 1, 'www', 1)");

    Objects::IpAddress alone(*conn, 2, "192.0.2.12", "en");
    EXPECT_FALSE(alone.updateDns(*conn));
    // In a group whose hosts' zones the panel does not serve: nothing to
    // queue.
    Objects::IpAddress grouped(*conn, 2, "192.0.2.10", "en");
    EXPECT_TRUE(grouped.updateDns(*conn));
    exec("INSERT INTO DNSTEMPLATES (DT_ID) VALUES (3)");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_IPGROUPID) VALUES (2, 2, 'www', 1)");
    EXPECT_TRUE(grouped.updateDns(*conn));
    EXPECT_EQ(text("SELECT COUNT(*) FROM DOMAINS WHERE D_SERIAL IS NOT NULL"), "1");
    EXPECT_EQ(text("SELECT COUNT(*) FROM DOMAINS WHERE D_ID=2 AND D_SERIAL IS NOT NULL"), "1");
}

TEST_P(ServerDb, ServerRecordRefusesTakenHostIdsAndKeepsTheEntryOnBadInput)
{
    // New servers: taken names and bad host ids.
    Server dup(json{{"id", "web1"}}, "en");
    EXPECT_EQ(inputErrors([&] { dup.save(*conn, admin); }), json({{"id", "Name already in use"}}));
    for (const std::string& bad : {std::string(""), std::string(129, 'a'), std::string("a b"), std::string("a/b")}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(inputErrors([&] { Server s(json{{"id", bad}}, "en"); }), json({{"id", "Invalid input"}}));
    }
    Server fresh(json{{"id", "mail-1.example_x"}, {"description", std::string(128, 'd')}}, "en");
    fresh.save(*conn, admin);
    EXPECT_EQ(text("SELECT SRV_DESCRIPTION FROM SERVERS WHERE SRV_HOSTID='mail-1.example_x'"), std::string(128, 'd'));
    EXPECT_EQ(text("SELECT LOG_DATA FROM LOG WHERE LOG_MODULEID=3 AND LOG_EVENTID=1"), "mail-1.example_x");

    // A rename onto a taken host id is refused and nothing is written.
    Server::Ptr web2 = Server::get(*conn, "web2", "en");
    web2->edit(json{{"id", "web1"}});
    EXPECT_EQ(inputErrors([&] { web2->save(*conn, admin); }), json({{"id", "Name already in use"}}));
    EXPECT_EQ(text("SELECT SRV_HOSTID FROM SERVERS WHERE SRV_ID=3"), "web2");
    EXPECT_EQ(web2->getHostId(), "web2");

    // A PATCH with an error leaves the shared entry as it was.
    Server::Ptr web1 = Server::get(*conn, 2ul, "en");
    // The refused rename left no second "web1" in the registry.
    EXPECT_EQ(Server::get(*conn, "web1", "en"), web1);
    EXPECT_EQ(inputErrors([&] { web1->edit(json{{"description", "new text"}, {"id", "no spaces"}}); }),
        json({{"id", "Invalid input"}}));
    EXPECT_EQ(web1->serverDescription, "");
    EXPECT_EQ(web1->getHostId(), "web1");
    web1->edit(json{{"description", "front end"}});
    web1->save(*conn, admin);
    EXPECT_EQ(text("SELECT SRV_DESCRIPTION FROM SERVERS WHERE SRV_ID=2"), "front end");

    // The panel's own host keeps its name and stays.
    Server::Ptr local = Server::get(*conn, "localhost", "en");
    EXPECT_EQ(inputErrors([&] { local->edit(json{{"id", "other"}}); }), json({{"id", "Value can't be modified"}}));
    bool dns = false;
    EXPECT_EQ(inputErrors([&] { local->remove(*conn, admin, true, dns); }),
        json("Server 'localhost' may not be removed"));

    // The JSON of a server without agent (its web server is managed).
    json j = *web1;
    EXPECT_FALSE(j.contains("connectTs"));
    EXPECT_EQ(j["services"], json::array({"web"}));
    EXPECT_EQ(j["terminal"], "all");
    EXPECT_FALSE(j.contains("cpu"));
    EXPECT_EQ(j["ipv4"], 2); // 192.0.2.11 is not found
    EXPECT_EQ(j["ipv6"], 1);
    // The counts are the row's, whichever way the server was loaded.
    EXPECT_TRUE(j.contains("stats"));
    EXPECT_TRUE(json(*web2).contains("stats"));

    // Removal takes the entry out of the registry; a holder keeps its copy.
    exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (1, 'c1', 3)");
    EXPECT_EQ(inputErrors([&] { web2->remove(*conn, admin, false, dns); }), json("Server still in use with one account"));
    // A DNS template that still names the server's name server, and cannot
    // be loaded to let go of it (its primary's row is gone), keeps the
    // server.
    exec("INSERT INTO NAMESERVERS (NS_ID, NS_SERVERID, NS_TYPE, NS_NAME) VALUES (7, 3, 1, 'bind')");
    exec("INSERT INTO DNSTEMPLATES (DT_ID, DT_PRISRV, DT_SEC2SRV) VALUES (4, 99, 7)");
    EXPECT_THROW(web2->remove(*conn, admin, true, dns), basic_Object::NotFoundException);
    EXPECT_EQ(text("SELECT COUNT(*) FROM SERVERS WHERE SRV_ID=3"), "1");
    exec("DELETE FROM DNSTEMPLATES");
    web2->remove(*conn, admin, true, dns);
    EXPECT_FALSE(dns);
    EXPECT_EQ(text("SELECT COUNT(*) FROM SERVERS WHERE SRV_ID=3"), "0");
    EXPECT_EQ(web2->getHostId(), "web2");
    EXPECT_THROW(Server::get(*conn, 3ul, "en"), basic_Object::NotFoundException);
}

// The templates let go of a removed server inside the removal's own
// transaction: when that fails, the caller's rollback takes back what the
// removal had done before it (the server's rights), which a release told
// later, after the commit, could not.
TEST_P(ServerDb, AForcedRemovalThatCannotReleaseItsNameServerIsRolledBackWhole)
{
    exec("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, UP_OBJECTID) "
         "VALUES (1, 3, 1, 2, 3)");
    exec("INSERT INTO NAMESERVERS (NS_ID, NS_SERVERID, NS_TYPE, NS_NAME) VALUES (7, 3, 1, 'bind')");
    exec("INSERT INTO NAMESERVERS (NS_ID, NS_SERVERID, NS_TYPE, NS_NAME, NS_FOUND, NS_MANAGED) "
         "VALUES (8, 2, 1, 'bind', 1, 1)");
    // The first lets go of its secondary; the second cannot be loaded (its
    // primary's row is gone), after the server's rights went.
    exec("INSERT INTO DNSTEMPLATES (DT_ID, DT_NAME, DT_PRISRV, DT_SEC2SRV) VALUES (4, 'a', 8, 7)");
    exec("INSERT INTO DNSTEMPLATES (DT_ID, DT_NAME, DT_PRISRV, DT_SEC2SRV) VALUES (5, 'b', 99, 7)");
    Server::Ptr web2 = Server::get(*conn, "web2", "en");
    bool dns = false;
    {
        DB::Transaction tx(*conn);
        EXPECT_THROW(web2->remove(*conn, admin, true, dns), basic_Object::NotFoundException);
    }
    EXPECT_FALSE(dns);
    EXPECT_EQ(text("SELECT COUNT(*) FROM SERVERS WHERE SRV_ID=3"), "1");
    EXPECT_EQ(text("SELECT COUNT(*) FROM USERPERMISSIONS WHERE UP_OBJECTTYPE=2 AND UP_OBJECTID=3"), "1");
    EXPECT_EQ(text("SELECT DT_SEC2SRV FROM DNSTEMPLATES WHERE DT_ID=4"), "7");
    EXPECT_EQ(Server::get(*conn, 3ul, "en"), web2);

    // Once the broken template is gone the same removal goes through, and
    // says the name servers' configuration changed.
    exec("DELETE FROM DNSTEMPLATES WHERE DT_ID=5");
    {
        DB::Transaction tx(*conn);
        web2->remove(*conn, admin, true, dns);
        tx.commit();
    }
    EXPECT_TRUE(dns);
    EXPECT_EQ(text("SELECT COUNT(*) FROM SERVERS WHERE SRV_ID=3"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM USERPERMISSIONS WHERE UP_OBJECTTYPE=2 AND UP_OBJECTID=3"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM DNSTEMPLATES WHERE DT_ID=4 AND DT_SEC2SRV=7"), "0");
}

TEST_P(ServerDb, SysinfoFillsTheRecordAndTheDetailView)
{
    Server::Ptr web1 = Server::get(*conn, "web1", "en");
    web1->qvVersionInt = 30300000000ULL;
    json sysinfo = {{"hostname", "web1.example"}, {"cpu_cores", 8}, {"terminal", "users"},
        {"lac", {{"installed", true}, {"version", "1.2"}}},
        {"interfaces",
            {{"eth0", {{"mac", "52:54:00:00:00:01"},
                          {"ips", {{{"version", 4}, {"addr", "192.0.2.10"}, {"mask", 25}},
                                      {{"version", 6}, {"addr", "2001:db8::20"}, {"prefix", 64}}}}}},
                {"eth1", {{"mac", "52:54:00:00:00:01"}, {"ips", {{{"version", 4}, {"addr", "192.0.2.12"}, {"mask", 24}}}}}},
                {"lxcbr0", {{"ips", {{{"version", 4}, {"addr", "100.64.0.1"}, {"mask", 10}}}}}}}}};
    web1->parseSysinfo(*conn, sysinfo);
    EXPECT_EQ(web1->getTerminal(), Server::TERMINAL_USERS);
    EXPECT_EQ(text("SELECT SRV_LAC_NETWORK FROM SERVERS WHERE SRV_ID=2"), "100.64.0.0/10");
    // 192.0.2.10 is updated in place, 2001:db8::10 is no longer found,
    // 192.0.2.12 moved to eth1, the container bridge is not stored.
    EXPECT_EQ(text("SELECT IP_ID || ':' || IP_NETMASK || ':' || IP_FOUND FROM IPS WHERE IP_SERVERID=2 ORDER BY "
                   "IP_ID"),
        "1:25:1;2:64:0;3:24:0;4:24:1;6:64:1");
    EXPECT_EQ(text("SELECT IF_NAME FROM INTERFACES WHERE IF_SERVERID=2 ORDER BY IF_NAME"), "eth0;eth1");

    exec("INSERT INTO RRA_MEM (RRA_SERVERID, RRA_LEVEL, RRA_VALUE1, RRA_VALUE2, RRA_VALUE3, RRA_VALUE4) VALUES "
         "(2, 0, 1000, 400, 50, 0)");
    json d = web1->getDetails(*conn);
    EXPECT_EQ(d["memory"], json({{"ram", {{"total", 1000}, {"free", 400}}}}));
    ASSERT_EQ(d["network"].size(), 1u); // eth1 shares eth0's hardware address
    EXPECT_EQ(d["network"][0]["ipv4"].size(), 2u);
    EXPECT_EQ(d["network"][0]["ipv4"][1]["ifName"], "eth1");
    EXPECT_EQ(d["network"][0]["ipv4"][0]["netmask"], "25");
    EXPECT_EQ(web1->getIps(*conn).size(), 3u);

    // Without "lac" the container flag goes; an old agent gets no terminal.
    web1->qvVersionInt = 20000000000ULL;
    web1->parseSysinfo(*conn, json{{"hostname", "web1.example"}});
    EXPECT_EQ(text("SELECT SRV_LAC_FOUND FROM SERVERS WHERE SRV_ID=2"), "0");
    EXPECT_EQ(web1->getTerminal(), Server::TERMINAL_NO);
    EXPECT_EQ(text("SELECT COUNT(*) FROM IPS WHERE IP_SERVERID=2 AND IP_FOUND=1"), "3");
}

// The report's counts and address numbers are read within range: a float
// out of range, a fraction, a negative count or a number beyond what its
// column holds is refused before any cast (the library's own was undefined
// there and made -1.5 a prefix of -1, 2.5 cores 2), and nothing of it is
// stored.
TEST_P(ServerDb, SysinfoNumbersOutOfRangeAreRefused)
{
    Server::Ptr web1 = Server::get(*conn, "web1", "en");
    const std::string cores = "SELECT SRV_CPUCORES FROM SERVERS WHERE SRV_ID=2";
    const struct {
        const char* what;
        json value;
        bool taken;
    } counts[] = {
        {"a count", 8, true},
        {"a whole float", 4.0, true},
        {"a float far out of range", 1e300, false},
        {"a fraction below zero", -1.5, false},
        {"negative", -3, false},
        {"a fraction", 2.5, false},
        {"beyond signed 64 bits", 18446744073709551615ULL, false},
        {"a text", "8", false},
    };
    for (const auto& c : counts) {
        SCOPED_TRACE(c.what);
        const std::string before = text(cores);
        if (c.taken) {
            EXPECT_NO_THROW(web1->parseSysinfo(*conn, json{{"cpu_cores", c.value}}));
            EXPECT_EQ(text(cores), std::to_string(c.value.get<int64_t>()));
        } else {
            EXPECT_THROW(web1->parseSysinfo(*conn, json{{"cpu_cores", c.value}}), std::exception);
            EXPECT_EQ(text(cores), before);
        }
    }
    EXPECT_EQ(text(cores), "4");

    auto address = [](json version, json mask) {
        return json{{"interfaces", {{"eth9", {{"ips", {{{"version", version}, {"addr", "192.0.2.99"}, {"mask", mask}}}}}}}}};
    };
    const struct {
        const char* what;
        json version;
        json mask;
    } refused[] = {
        {"a mask far out of range", 4, 1e300},
        {"a mask below zero with a fraction", 4, -1.5},
        {"a mask with a fraction", 4, 24.5},
        {"a mask beyond 32 bits", 4, 4294967296LL},
        {"a mask as text", 4, "24"},
        {"a version with a fraction", 4.5, 24},
        {"a negative version", -1, 24},
        {"a version far out of range", 1e300, 24},
    };
    const std::string stored = "SELECT COUNT(*) FROM IPS WHERE IP_ADDRESS='192.0.2.99'";
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(web1->parseSysinfo(*conn, address(c.version, c.mask)), std::exception);
        EXPECT_EQ(text(stored), "0");
    }
    web1->parseSysinfo(*conn, address(4.0, 24.0));
    EXPECT_EQ(text("SELECT IP_VERSION || ':' || IP_NETMASK FROM IPS WHERE IP_ADDRESS='192.0.2.99'"), "4:24");
}

TEST_P(ServerDb, EventLogEntriesRead)
{
    exec("INSERT INTO LOG (LOG_LEVEL, LOG_CUSTOMERID, LOG_USERID, LOG_TIMESTAMP, LOG_MODULEID, LOG_EVENTID, "
         "LOG_MESSAGE, LOG_DATA) VALUES (2, 1, NULL, '2024-03-05 07:08:09', 3, 23, 'IP group deleted', NULL)");
    auto s = conn->prepare("SELECT LOG.*, NULL AS USER FROM LOG");
    s->execute();
    DB::Row* row = s->fetchRow();
    ASSERT_TRUE(row);
    json j = Objects::EventLog(row, "en");
    EXPECT_EQ(j, json({{"level", 2}, {"timestamp", "2024-03-05T07:08:09Z"}, {"moduleId", 3}, {"eventId", 23},
                     {"message", "IP group deleted"}, {"data", ""}}));
}

QV_ON_BOTH_BACKENDS(ServerDb);

// ------------------------------------------------------------------ login

class AgentLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u) << "the local login takes root peers only";
        {
            DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
            std::unique_ptr<DB::Connection> c(driver.connect("", (dir / "panel.db").c_str(), "", "", "create"));
            DbSchema::create(driver, *c);
            c->exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID) VALUES (2, 'web1')");
        }
        // The settings agents take over come from the configuration.
        std::string conf = dir / "quintovale.conf";
        std::ofstream(conf) << "base_path = " << dir.path() << "\nqvcp_data_port_offset = 7\n";
        ASSERT_TRUE(Configuration::load(conf, ConfigItems::mainProgram(), false)) << Configuration::getLastError();
        DbPool::init("", dir / "panel.db", "", "", "sqlite", "", QV_DB_DRIVER_BUILD_DIR);
        msgBus.init(&lc.loop, [this](std::function<void()> job) { queued.push_back(std::move(job)); });
        handle = msgBus.connect(MessageBusTypes::ServerConnectionChanged, subscriber,
            [this](json payload, QvMessageBus::status&) { events.push_back(payload); });
    }
    void TearDown() override
    {
        msgBus.disconnect(MessageBusTypes::ServerConnectionChanged, subscriber, handle);
        msgBus.shutdown();
        Server::disconnect(lc.conn);
        Server::clearRegistry();
        DbPool::cleanup();
    }

    void deliver()
    {
        msgBus.eventAvailable();
        for (auto& job : queued)
            job();
        queued.clear();
    }

    QvcpRequest& packet(const std::string& cmd, const json& data)
    {
        lc.requests.clear();
        lc.feed(qvcptest::packet(cmd, data.dump()));
        return *lc.requests.at(0);
    }

    testsupport::TempDir dir{"qvlink"};
    qvcptest::LiveConnection lc;
    std::vector<std::function<void()>> queued;
    std::vector<json> events;
    UUID subscriber = UUIDv4();
    QvMessageBus::Handle handle = 0;
};

TEST_F(AgentLink, LocalLoginConnectsTheServerAndTellsTheBus)
{
    // Only "localhost" logs in locally; the refusal closes the connection.
    QvcpRequest& wrong = packet("AUTH", json{{"host_id", "web1"}});
    try {
        AgentLogin::qvclientLocalAuthHandler(wrong, wrong.getDataJson());
        ADD_FAILURE() << "accepted";
    } catch (const Qvcp::exception& e) {
        EXPECT_EQ(e.status(), 401);
        EXPECT_STREQ(e.what(), "AUTH invalid host_id for local connection");
    }
    lc.conn->finish(wrong);
    for (json bad : {json{{"host_id", 5}}, json::array(), json{{"hostid", "localhost"}}}) {
        SCOPED_TRACE(bad.dump());
        QvcpRequest& r = packet("AUTH", bad);
        try {
            AgentLogin::qvclientLocalAuthHandler(r, r.getDataJson());
            ADD_FAILURE() << "accepted";
        } catch (const Qvcp::exception& e) {
            EXPECT_STREQ(e.what(), "AUTH payload malformed (unable to get host_id)");
        }
        lc.conn->finish(r);
    }
}

// An external login proves its host id with the certificate that the TLS
// layer verified; a connection without one (here: no TLS at all) names no
// host, and a peer's long host id is cut in the answer and the log.
TEST_F(AgentLink, ExternalLoginWithoutCertificateNamesNoHost)
{
    for (const std::string& host : {std::string("web1"), std::string(60000, 'h')}) {
        SCOPED_TRACE(host.size());
        QvcpRequest& r = packet("AUTH", json{{"host_id", host}});
        AgentLogin::notePeerCertificate(*lc.conn);
        EXPECT_TRUE(AgentLogin::certificateNames(*lc.conn).empty());
        try {
            AgentLogin::qvclientAuthHandler(r, r.getDataJson());
            ADD_FAILURE() << "accepted";
        } catch (const Qvcp::exception& e) {
            EXPECT_EQ(e.status(), 401);
            EXPECT_EQ(std::string(e.what()), "Unknown host id '" + host.substr(0, 128) + "'");
        }
        lc.conn->finish(r);
    }
    EXPECT_THROW(Server::get(lc.conn), basic_Object::NotFoundException);
    deliver();
    EXPECT_TRUE(events.empty());
}

TEST_F(AgentLink, RegistryFollowsLoginServicesAndClose)
{
    QvcpRequest& r = packet("AUTH", json{{"host_id", "localhost"}, {"version", "3.3.0"}, {"revision_int", 30300000000ULL}});
    AgentLogin::qvclientLocalAuthHandler(r, r.getDataJson());
    lc.conn->finish(r);
    // The login's answer, then the panel's settings for the agent.
    auto answers = lc.answers(2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].cmd, "AUTH_OK");
    EXPECT_EQ(json::parse(answers[0].data),
        json({{"serverConfig", {{"qvcp_data_port_offset", "7"}}}, {"transferEndMark", true}}));
    EXPECT_EQ(answers[1].cmd, "QV.panel.settings");
    deliver();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], json({{"event", "connected"}, {"hostId", "localhost"}}));

    Server::Ptr local = Server::get(lc.conn);
    EXPECT_EQ(local->getHostId(), "localhost");
    EXPECT_TRUE(local->isConnected());
    ASSERT_EQ(Server::getList(true).size(), 1u);
    EXPECT_EQ(local->getQvVersionInt(), 30300000000ULL);

    // Services: the first registration wins; a shared unit's state goes to
    // the smaller key; unknown texts are "unknown".
    local->addService(Server::ServiceStatus::WEB, "nginx", "NGINX", "nginx.service", "Web server", "Sites down", "web");
    local->addService(Server::ServiceStatus::WEB, "nginx", "Other", "other.service", nullptr, nullptr, "");
    local->addService(Server::ServiceStatus::WEB, "zz-nginx", "Second", "nginx.service", nullptr, nullptr, "");
    local->addService(Server::ServiceStatus::DNS, "bind", "BIND", "named.service", "DNS", "No names", "");
    local->watchService("nginx");
    local->watchService("never-registered");
    local->getServices(Server::ServiceStatus::WEB).at("zz-nginx");
    auto monitor = lc.answers(1);
    ASSERT_EQ(monitor.size(), 1u);
    EXPECT_EQ(monitor[0].cmd, "systemd.unit.status.monitor");
    EXPECT_EQ(json::parse(monitor[0].data), json({{"services", {"nginx.service"}}}));
    QvcpRequest& change = packet("systemd.unit.status.change", json{{"name", "nginx.service"}, {"status", "active"}});
    Internal::Services::serviceMonitoringChange(change, change.getDataJson());
    lc.conn->finish(change);
    EXPECT_EQ(local->getServiceStatus("nginx").status, Server::ServiceStatus::ACTIVE);
    EXPECT_EQ(local->getServiceStatus("zz-nginx").status, Server::ServiceStatus::UNKNOWN);
    EXPECT_EQ(local->getServiceStatus("nginx").title, "NGINX");
    EXPECT_EQ(local->getServiceStatusJson(Server::ServiceStatus::WEB, "en"),
        json::array({{{"name", "nginx"}, {"title", "NGINX"}, {"description", "Web server"}, {"unit", "nginx.service"},
            {"status", "active"}, {"icon", "web"}}}));
    EXPECT_EQ(Server::stateOf("maintenance"), Server::ServiceStatus::UNKNOWN);
    local->qvServiceConnected("Backup", true);
    EXPECT_TRUE(local->isQvServiceConnected("backup"));

    // A repeated login on the same connection changes nothing.
    QvcpRequest& again = packet("AUTH", json{{"host_id", "localhost"}, {"version", "9.9.9"}});
    AgentLogin::qvclientLocalAuthHandler(again, again.getDataJson());
    lc.conn->finish(again);
    EXPECT_EQ(json(*local)["qvVersion"], "3.3.0");
    EXPECT_EQ(local->getWatchedServices(), std::vector<std::string>{"nginx.service"});

    // The close: disconnected, services and local services gone.
    Server::disconnect(lc.conn);
    EXPECT_FALSE(local->isConnected());
    EXPECT_TRUE(local->getWatchedServices().empty());
    EXPECT_FALSE(local->isQvServiceConnected("backup"));
    EXPECT_THROW(AgentOutbox::send(*local, QvcpPacket("x", json::object())), basic_Object::NotAvailableException);
    EXPECT_THROW(Server::get(lc.conn), basic_Object::NotFoundException);
    EXPECT_TRUE(Server::getList(true).empty());
}

// The hello's revision is read within range: a number that is no whole
// revision of 64 bits (negative, a fraction, a float beyond them, whose cast
// was undefined and made -5 a revision that opens the terminal) counts as
// none; a text keeps what the server had.
TEST_F(AgentLink, AHostileRevisionInTheHelloCountsAsNone)
{
    const struct {
        const char* what;
        json revision;
        uint64_t stored;
    } cases[] = {
        {"a revision", 30300000000ULL, 30300000000ULL},
        {"a text keeps the last one", "40000000000", 30300000000ULL},
        {"a whole float", 3.04e10, 30400000000ULL},
        {"negative", -5, 0},
        {"a fraction below zero", -1.5, 0},
        {"a fraction", 30300000000.5, 0},
        {"a float far beyond 64 bits", 1e300, 0},
        {"a float just beyond 64 bits", 1.8446744073709552e19, 0},
        {"the largest unsigned", 18446744073709551615ULL, 18446744073709551615ULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Server::disconnect(lc.conn);
        QvcpRequest& r = packet("AUTH", json{{"host_id", "localhost"}, {"version", "3.3.0"}, {"revision_int", c.revision}});
        AgentLogin::qvclientLocalAuthHandler(r, r.getDataJson());
        lc.conn->finish(r);
        Server::Ptr local = Server::get(lc.conn);
        EXPECT_EQ(local->getQvVersionInt(), c.stored);
        DB::Connection db = DbPool::getConnection();
        auto st = db.prepare("SELECT SRV_QVVERSION_INT FROM SERVERS WHERE SRV_HOSTID='localhost'");
        st->execute();
        DB::Row* row = st->fetchRow();
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->uint64("SRV_QVVERSION_INT"), c.stored);
    }
}

// Every domain reaches its agent through the outbox: packets go out in the
// order given, by entry or by id; an agent that is away takes nothing and
// says so, and a link set in its place takes every packet instead of the
// wire until it is cleared.
TEST_F(AgentLink, TheOutboxReachesOnlyAConnectedAgent)
{
    QvcpRequest& r = packet("AUTH", json{{"host_id", "localhost"}, {"version", "3.3.0"}});
    AgentLogin::qvclientLocalAuthHandler(r, r.getDataJson());
    lc.conn->finish(r);
    auto login = lc.answers(2);
    ASSERT_EQ(login.size(), 2u);
    ASSERT_EQ(login.at(0).cmd, "AUTH_OK");
    ASSERT_EQ(login.at(1).cmd, "QV.panel.settings");
    Server::Ptr local = Server::get(lc.conn);
    const uint64_t id = local->getId();

    EXPECT_TRUE(AgentOutbox::offer(*local, QvcpPacket("first", json{{"n", 1}})));
    EXPECT_TRUE(AgentOutbox::offer(id, QvcpPacket("second", json{{"n", 2}})));
    QvcpPacket third("third", json{{"n", 3}}, 1);
    third.setTaskId(9);
    EXPECT_NO_THROW(AgentOutbox::send(*local, third));
    EXPECT_FALSE(AgentOutbox::offer(id + 1000, QvcpPacket("nobody", json::object()))) << "no such server";
    auto sent = lc.answers(3);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].cmd, "first");
    EXPECT_EQ(json::parse(sent[0].data), json({{"n", 1}}));
    EXPECT_EQ(sent[1].cmd, "second");
    EXPECT_EQ(sent[2].cmd, "third");
    EXPECT_EQ(sent[2].taskId, 9u);

    // A link stands in for the agents: it sees the server's id, its answer
    // is the outbox's, and the wire gets nothing.
    std::vector<std::pair<uint64_t, std::string>> taken;
    AgentOutbox::setLink([&](uint64_t server, const QvcpPacket& p) {
        taken.emplace_back(server, p.getCmd());
        return false;
    });
    EXPECT_FALSE(AgentOutbox::offer(*local, QvcpPacket("diverted", json::object())));
    EXPECT_FALSE(AgentOutbox::offer(id + 1000, QvcpPacket("unknown", json::object())));
    EXPECT_THROW(AgentOutbox::send(*local, QvcpPacket("refused", json::object())), basic_Object::NotAvailableException);
    AgentOutbox::setLink(nullptr);
    EXPECT_EQ(taken, (std::vector<std::pair<uint64_t, std::string>>{
                         {id, "diverted"}, {id + 1000, "unknown"}, {id, "refused"}}));
    EXPECT_TRUE(AgentOutbox::offer(*local, QvcpPacket("marker", json::object())));
    auto after = lc.answers(1);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].cmd, "marker") << "nothing the link took reached the wire";

    // The agent away: nothing is taken, by entry or by id.
    Server::disconnect(lc.conn);
    EXPECT_FALSE(AgentOutbox::offer(*local, QvcpPacket("late", json::object())));
    EXPECT_FALSE(AgentOutbox::offer(id, QvcpPacket("late", json::object())));
    try {
        AgentOutbox::send(*local, QvcpPacket("late", json::object()));
        ADD_FAILURE() << "sent without an agent";
    } catch (const basic_Object::NotAvailableException& e) {
        EXPECT_STREQ(e.what(), "Server not connected");
    }
}

// What a save registers with the outbox goes out after the outermost
// COMMIT of the transaction it joined, never before, never after a
// rollback, and only to a connected agent; a sender that fails is logged and
// keeps neither the commit nor the next sender from happening.
TEST_F(AgentLink, ASavesPendingWorkGoesOutOnlyAfterTheCommit)
{
    QvcpRequest& r = packet("AUTH", json{{"host_id", "localhost"}, {"version", "3.3.0"}});
    AgentLogin::qvclientLocalAuthHandler(r, r.getDataJson());
    lc.conn->finish(r);
    ASSERT_EQ(lc.answers(2).size(), 2u);
    const uint64_t id = Server::get(lc.conn)->getId();
    DB::Connection conn = DbPool::getConnection();
    conn.exec("CREATE TABLE MARKS (M_NAME VARCHAR(40))");
    // A sender as a domain's: it reads the rows, then sends what it found.
    auto sendRows = [](const std::string& cmd) {
        return [cmd](Server& server, DB::Connection& c) {
            auto s = c.prepare("SELECT COUNT(*) AS n FROM MARKS");
            s->execute();
            const int32_t rows = s->fetchRow()->int32("n");
            s.reset();
            AgentOutbox::send(server, QvcpPacket(cmd, json{{"rows", rows}, {"inTransaction", c.inTransaction()}}));
        };
    };
    auto save = [&](const std::string& cmd, uint64_t server) {
        DB::Transaction tx(conn, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
        conn.exec(("INSERT INTO MARKS (M_NAME) VALUES ('" + cmd + "')").c_str());
        AgentOutbox::offer(tx, conn, server, sendRows(cmd));
        tx.commit();
    };
    auto marker = [&](const std::string& cmd) { EXPECT_TRUE(AgentOutbox::offer(id, QvcpPacket(cmd, json::object()))); };

    {
        DB::Transaction outer(conn);
        save("first", id);
        save("second", id);
        save("unnamed", 0);
        marker("before-commit");
        outer.commit();
    }
    {
        DB::Transaction outer(conn);
        save("rolled-back", id);
        outer.rollback();
    }
    {
        DB::Transaction outer(conn);
        save("left", id);
    }
    {
        DB::Transaction outer(conn);
        outer.afterCommit([] { throw basic_Object::NotAvailableException("gone meanwhile"); });
        AgentOutbox::offer(outer, conn, id, [](Server&, DB::Connection&) {
            throw basic_Object::NotAvailableException("Server not connected");
        });
        save("after-failures", id);
        EXPECT_NO_THROW(outer.commit());
    }
    marker("end");
    auto sent = lc.answers(5);
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].cmd, "before-commit") << "a save's work went out before the COMMIT";
    EXPECT_EQ(sent[1].cmd, "first");
    // The transaction's three rows committed, the connection free again.
    EXPECT_EQ(json::parse(sent[1].data), json({{"rows", 3}, {"inTransaction", false}}));
    EXPECT_EQ(sent[2].cmd, "second");
    EXPECT_EQ(sent[3].cmd, "after-failures") << "a failing sender kept the next from going out";
    EXPECT_EQ(json::parse(sent[3].data)["rows"], 4) << "rolled back rows were kept, or a failure undid the commit";
    EXPECT_EQ(sent[4].cmd, "end") << "work of a transaction that never committed went out";

    // The agent away at the commit: nothing runs, the rows stay as marked.
    Server::disconnect(lc.conn);
    bool ran = false;
    {
        DB::Transaction tx(conn);
        AgentOutbox::offer(tx, conn, id, [&](Server&, DB::Connection&) { ran = true; });
        tx.commit();
    }
    EXPECT_FALSE(ran);
}

} // namespace

} // namespace serverobjects_test
