// The panel and its managed servers each on a host of its own, joined by a
// switched network of namespaces (HostBed): logins over the network with
// each host's own certificate, and changes that reach the one host they are
// for, also across a host that drops off the network, an agent that is
// killed and a panel that restarts.

#include "ManyHostsFixture.h"

#include <nlohmann/json.hpp>

namespace manyhosts_test {

namespace {

using namespace manyhosts;
using nlohmann::json;

class ManyHosts : public ManyHostsTest {
protected:
    // The log's lines from `from` on that hold the text.
    static std::vector<std::string> linesWith(const std::string& log, const std::string& text, size_t from = 0)
    {
        std::vector<std::string> out;
        std::istringstream lines(log.substr(std::min(from, log.size())));
        std::string line;
        while (std::getline(lines, line))
            if (line.find(text) != std::string::npos)
                out.push_back(line);
        return out;
    }
};

// A host's certificate lets in that host's id alone: an agent on host F
// that presents host A's id with F's own certificate is refused, from F's
// address, while A's real agent stays connected and its row keeps A's
// report; F's agent with its own id gets in.
TEST_F(ManyHosts, AForgedAgentWithAnotherHostsIdIsRefusedWhileTheRealOneIsAccepted)
{
    ASSERT_NO_FATAL_FAILURE(startPanel());
    for (const char* id : {"hosta", "hostf"}) {
        json made = api("POST", "/servers", {{"id", id}});
        ASSERT_EQ(made["status"], 201) << made.dump() << panelLog();
    }
    const Host& a = addHost("a", "hosta");
    const Host& f = addHost("f", "hostf");

    ASSERT_NO_FATAL_FAILURE(loggedIn("a", "hosta"));
    // A's row holds what A's agent reported: the address of A's host.
    ASSERT_TRUE(waitFor([&] {
        return query("SELECT IP_ADDRESS FROM IPS, SERVERS WHERE IP_SERVERID=SRV_ID AND SRV_HOSTID='hosta' AND "
                     "IP_VERSION=4") == a.address + "\n";
    })) << query("SELECT * FROM IPS") << panelLog();

    size_t from = panelLog().size();
    ASSERT_NO_FATAL_FAILURE(startAgent("f", "hosta"));
    ASSERT_TRUE(waitFor([&] {
        return panelLog().find("QVCP login from " + f.address + " refused: certificate not issued for host id "
                               "'hosta'",
                   from) != std::string::npos &&
               panelLog().find("QVCP exception: Unknown host id 'hosta' (command: AUTH", from) != std::string::npos;
    })) << panelLog().substr(from);
    // The forger is told no and tries again; the panel refuses it again.
    EXPECT_TRUE(waitFor([&] { return linesWith(agentLog("f"), "Disconnected from Quintovale server").size() >= 2; }))
        << agentLog("f");
    stopAgent("f");
    const std::string during = panelLog().substr(from);
    EXPECT_EQ(during.find("QVClient connected"), std::string::npos) << during;
    EXPECT_GE(linesWith(during, "Unknown host id 'hosta'").size(), 2u) << during;
    // A was never thrown out and still answers for hosta.
    EXPECT_EQ(during.find("QVCP client 'hosta'"), std::string::npos) << during;
    EXPECT_EQ(query("SELECT IP_ADDRESS FROM IPS, SERVERS WHERE IP_SERVERID=SRV_ID AND SRV_HOSTID='hosta' AND "
                    "IP_VERSION=4"),
        a.address + "\n");
    json server = api("GET", "/servers/hosta");
    ASSERT_EQ(server["status"], 200) << server.dump();
    EXPECT_NE(server["body"].dump().find(a.address), std::string::npos) << server.dump();

    // The same certificate with its own host's id is let in.
    ASSERT_NO_FATAL_FAILURE(loggedIn("f", "hostf"));
    EXPECT_EQ(query("SELECT SRV_HOSTID, IP_ADDRESS FROM IPS, SERVERS WHERE IP_SERVERID=SRV_ID AND "
                    "SRV_HOSTID IN ('hosta', 'hostf') AND IP_VERSION=4 ORDER BY SRV_HOSTID"),
        "hosta|" + a.address + "\nhostf|" + f.address + "\n");
    stopAgent("f");
    stopAgent("a");
    ASSERT_NO_FATAL_FAILURE(stopPanel());
}

} // namespace

} // namespace manyhosts_test
