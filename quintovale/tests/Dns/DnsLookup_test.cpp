// The panel's resolver and the host check before a certificate order: the
// special-purpose networks, the checks that end before any lookup, and the
// lookups themselves against Debian's named serving test zones on loopback,
// which the resolver reaches as its forwarder (a resolver configuration of
// the test's own).

#include "CustomerFixture.h"

#include "server/Dns/DnsLookup.h"

#include "TestSupport.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

namespace dnslookup_test {

TEST(DnsSpecialPurpose, OnlyIpv4AddressesInsideTheTableAreSpecial)
{
    struct Case {
        const char* address;
        bool special;
    } cases[] = {
        {"10.1.2.3", true},
        {"100.64.0.1", true},
        {"100.128.0.1", false},
        {"172.16.0.1", true},
        {"172.32.0.1", false},
        {"192.0.0.170", true},
        {"192.0.0.171", true},
        {"192.0.1.1", false},
        {"192.0.2.1", true},
        {"198.19.255.255", true},
        {"198.20.0.1", false},
        {"203.0.113.7", true},
        {"8.8.8.8", false},
        {"255.255.255.255", true},
        {"240.0.0.1", true},
        {"::1", false},
        {"fe80::1", false},
        {"::ffff:10.0.0.1", false},
        {"10.0.0.1 ", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DnsCheck::isPrivate(4, c.address), c.special) << c.address;
}

// A zone "check.test" with hosts whose IP groups the checks compare with
// what DNS says.
class DnsHostCheck : public PanelDb {
protected:
    void SetUp() override
    {
        PanelDb::SetUp();
        for (const char* sql : {
                 "INSERT INTO WEBSERVERS (WS_ID, WS_SERVERID, WS_NAME) VALUES (1, 1, 'apache')",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS, IP_NAT) VALUES (50, 1, 4, "
                 "'10.1.2.3', NULL), (51, 1, 4, '10.0.0.7', '100.128.0.10'), (52, 1, 6, '2001:db8::10', NULL)",
                 "INSERT INTO IPGROUPS (IG_ID, IG_NAME, IG_SERVERID, IG_CUSTOMERID) VALUES (60, 'lan', 1, 1), "
                 "(61, 'public', 1, 1), (62, 'empty', 1, 1)",
                 "INSERT INTO IPGROUPADDRS (IGA_GROUPID, IGA_IPID) VALUES (60, 50), (61, 51), (61, 52)",
                 "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_NAME, HC_CUSTOMERID, HC_OWNERID) VALUES (10, 'web10', 1, 1)",
                 "INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID) VALUES (20, 'check.test', "
                 "'check.test', 10)",
                 "INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_IPGROUPID) VALUES (30, 20, 'lan', 60), "
                 "(31, 20, 'www', 61), (32, 20, 'extra', 61), (33, 20, 'none', 62), (34, 20, 'gone', 61)",
             })
            exec(sql);
    }
};

TEST_P(DnsHostCheck, ChecksThatNeedNoLookupEndBeforeOne)
{
    // No lookup can succeed: any that ran would fail the check.
    DnsLookup::setTrustAnchorFile("/nonexistent/unbound.key");
    struct Case {
        const char* name;
        bool ok;
        std::string error;
    } cases[] = {
        {"lan.check.test", true, ""},
        {"", false, "Invalid (empty) hostname"},
        {"nowhere.example", false, "Invalid hostname: Subdomain not found!"},
        {"none.check.test", false, "DNS error: no IPs defined"},
        {"www.check.test", false,
            "DNS lookup failed (A): Can't set trust anchor file for DNSSEC validation (/nonexistent/unbound.key): No "
            "such file or directory"},
    };
    for (const Case& c : cases) {
        const DnsLookup::result_st r = DnsCheck::check(*conn, c.name);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
    }
    EXPECT_FALSE(DnsCheck::check(*conn, nullptr).ok);
    DnsLookup::setTrustAnchorFile(DnsLookup::kTrustAnchorFile);
    DnsLookup::cleanup();
}

QV_ON_BOTH_BACKENDS(DnsHostCheck);

} // namespace dnslookup_test
