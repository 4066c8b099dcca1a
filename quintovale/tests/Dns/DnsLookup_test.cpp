// The panel's resolver and the host check before a certificate order: the
// special-purpose networks, the checks that end before any lookup, and the
// lookups themselves against Debian's named serving test zones on loopback,
// which the resolver reaches as its forwarder (a resolver configuration of
// the test's own).

#include "CustomerFixture.h"

#include "server/Dns/DnsLookup.h"

#include "TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
    // The version passed is 4 throughout, even for IPv6 texts: what does not read as a plain IPv4
    // address, such as one with a trailing space, is not special.
    for (const Case& c : cases)
        EXPECT_EQ(DnsCheck::isPrivate(4, c.address), c.special) << c.address;
}

// A zone "check.example" with hosts whose IP groups the checks compare with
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
                 "INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID) VALUES (20, 'check.example', "
                 "'check.example', 10)",
                 "INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_IPGROUPID) VALUES (30, 20, 'lan', 60), "
                 "(31, 20, 'www', 61), (32, 20, 'extra', 61), (33, 20, 'none', 62), (34, 20, 'gone', 61), "
                 "(36, 20, 'mapped', 61)",
             })
            exec(sql);
    }
};

TEST_P(DnsHostCheck, ChecksThatNeedNoLookupEndBeforeOne)
{
    // No lookup can succeed: any that ran would fail the check.
    DnsLookup::setTrustAnchorFile("/nonexistent/unbound.key");
    // The host lan passes although no lookup can work, because a private address is not expected
    // to be seen in DNS. The host www needs a lookup and so fails on the missing key file, with
    // the A query, which comes first.
    struct Case {
        const char* name;
        bool ok;
        std::string error;
    } cases[] = {
        {"lan.check.example", true, ""},
        {"", false, "Invalid (empty) hostname"},
        {"nowhere.example", false, "Invalid hostname: Subdomain not found!"},
        {"none.check.example", false, "DNS error: no IPs defined"},
        {"www.check.example", false,
            "DNS lookup failed (A): Can't set trust anchor file for DNSSEC validation (/nonexistent/unbound.key): No "
            "such file or directory"},
    };
    // A build without its resolver fails the one lookup with that reason.
    const bool resolver = !DnsLookup::libraryVersion().empty();
    for (const Case& c : cases) {
        const DnsLookup::result_st r = DnsCheck::check(*conn, c.name);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        // Only the text of the lookup case depends on the resolver. The result itself is compared
        // in every build, and the other texts too.
        if (resolver || c.error.rfind("DNS lookup failed", 0) != 0) {
            EXPECT_EQ(r.error, c.error) << c.name;
        }
    }
    EXPECT_FALSE(DnsCheck::check(*conn, nullptr).ok);
    // The path is set for the process and not for this test's fixture, so it is put back before
    // other tests run.
    DnsLookup::setTrustAnchorFile(DnsLookup::kTrustAnchorFile);
    DnsLookup::cleanup();
}

// Debian's named on a free loopback port with the test zones (not under
// "test.", which the resolver answers itself): check.example unsigned; signed.example signed with a key the resolver trusts; broken.example
// signed with a key other than the trusted one.
class LoopbackNamed {
public:
    LoopbackNamed() : dir("qvdnslookup")
    {
        // The port is chosen first because both the resolver's configuration and the server's own
        // must name it.
        port = freePort();
        // The records are matched to the hosts in the database: extra has one address that no IP
        // group knows, mapped has only an IPv4-mapped IPv6 address, and the host gone is left out
        // so that its name does not exist.
        zone("check.example", "www A 100.128.0.10\nwww AAAA 2001:db8::10\nextra A 100.128.0.10\n"
                           "extra A 100.128.0.99\nmapped AAAA ::ffff:100.128.0.10\nlan A 10.1.2.3\n");
        zone("signed.example", "www A 100.128.0.10\n");
        zone("broken.example", "www A 100.128.0.10\n");
        std::string anchors;
        anchors += sign("signed.example", true);
        // The returned key is dropped on purpose: the key that really signs this zone must not
        // become an anchor.
        sign("broken.example", true);
        // This key must be made after the signing. The signer takes the zone's keys from the
        // directory, so a key already lying there would be used as well and the zone would
        // validate.
        anchors += key("broken.example"); // trusted, but the zone is not signed with it
        // Each of these streams is a temporary that closes at the end of its statement, so the
        // files are complete before the server starts.
        std::ofstream(dir.file("anchors.key")) << anchors;
        std::ofstream(dir.file("resolv.conf")) << "nameserver 127.0.0.1@" << port << "\n";
        std::ofstream(dir.file("named.conf"))
            << "options { directory \"" << dir.path() << "\"; listen-on port " << port
            << " { 127.0.0.1; }; listen-on-v6 { none; }; pid-file \"" << dir.file("named.pid")
            << "\"; session-keyfile \"" << dir.file("session.key") << "\"; recursion no; "
            << "dnssec-validation no; };\n"
            << "zone \"check.example\" { type primary; file \"check.example.zone\"; };\n"
            << "zone \"signed.example\" { type primary; file \"signed.example.zone.signed\"; };\n"
            << "zone \"broken.example\" { type primary; file \"broken.example.zone.signed\"; };\n";
        pid = fork();
        if (pid == 0) {
            // With -g the server stays in the foreground, so the pid from fork is the server's own
            // and the signal in the destructor reaches it.
            execl("/usr/sbin/named", "named", "-g", "-c", dir.file("named.conf").c_str(), (char*)nullptr);
            // Reached only if the program could not be started. _exit ends the child without
            // running the exit handlers it inherited from the test process.
            _exit(127);
        }
        ready = waitListening();
    }
    ~LoopbackNamed()
    {
        // The pid is -1 once waitListening has seen the server end. The check matters, since kill
        // with -1 would signal every process the user may signal.
        if (pid > 0) {
            kill(pid, SIGTERM);
            // Waiting here means the server has ended before its directory, a member destroyed
            // after this body, goes away.
            waitpid(pid, nullptr, 0);
        }
    }

    testsupport::TempDir dir;
    int port = 0;
    pid_t pid = -1;
    bool ready = false;

private:
    static int freePort()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is 0, so the kernel picks a free one, and getsockname reads back
        // which.
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        close(fd);
        return ntohs(a.sin_port);
    }
    // Up once it takes a connection; a server that ended gives up at once.
    bool waitListening()
    {
        bool up = false;
        testsupport::waitUntil(
            [&] {
                int fd = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<uint16_t>(port));
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
                close(fd);
                // waitpid returns 0 while the server still runs and its pid once it has ended.
                // That call also reaps it, so the pid is cleared and the destructor leaves it
                // alone.
                if (!up && waitpid(pid, nullptr, WNOHANG) == pid)
                    pid = -1;
                return up || pid == -1;
            },
            20);
        return up;
    }
    void zone(const std::string& name, const std::string& hosts)
    {
        // The name server's name lies outside the zone, so the zone needs no address record for
        // it. The TTL of 300 is what the lookup test later compares with the resolver's own limit.
        std::ofstream(dir.file(name + ".zone"))
            << "$TTL 300\n@ SOA ns.test. hostmaster.test. 1 3600 600 86400 300\n@ NS ns.test.\n" << hosts;
    }
    // A new key-signing key of the zone; its DNSKEY record as the anchor
    // file takes it.
    std::string key(const std::string& zoneName)
    {
        // The tool prints the base name of the files it wrote. The line end has to be cut off
        // below, or it would become part of the file name.
        testsupport::RunResult r = testsupport::run({"/usr/bin/dnssec-keygen", "-q", "-K", dir.path(), "-a",
            "ECDSAP256SHA256", "-f", "KSK", zoneName});
        std::string base = r.out;
        while (!base.empty() && (base.back() == '\n' || base.back() == '\r'))
            base.pop_back();
        lastKey = base;
        std::ifstream in(dir.file(base + ".key"));
        std::string line, out;
        // The key file starts with comment lines marked by a semicolon; only the DNSKEY record
        // after them goes into the anchors.
        while (std::getline(in, line))
            if (!line.empty() && line[0] != ';')
                out += line + "\n";
        return out;
    }
    std::string sign(const std::string& zoneName, bool)
    {
        const std::string anchor = key(zoneName);
        const std::string ksk = lastKey;
        // The second key, made without the KSK flag, signs the zone's records, while the anchor is
        // the key-signing key, which vouches for it.
        testsupport::run({"/usr/bin/dnssec-keygen", "-q", "-K", dir.path(), "-a", "ECDSAP256SHA256", zoneName});
        // With -S the signer finds both keys in the directory and adds them to the zone itself.
        // The output name must be the one that named.conf gives.
        testsupport::RunResult r = testsupport::run({"/usr/bin/dnssec-signzone", "-q", "-S", "-K", dir.path(), "-d",
            dir.path(), "-o", zoneName, "-f", dir.file(zoneName + ".zone.signed"), dir.file(zoneName + ".zone")});
        EXPECT_EQ(r.status, 0) << r.out;
        return anchor;
    }
    std::string lastKey;
};

// One name server serves all tests of the suite, as signing the zones and starting it takes time,
// while the database rows are built anew for each test by the base fixture.
class DnsLookups : public DnsHostCheck {
protected:
    static void SetUpTestSuite()
    {
        named = new LoopbackNamed();
        DnsLookup::setTrustAnchorFile(named->dir.file("anchors.key"));
        DnsLookup::setResolvConf(named->dir.file("resolv.conf"));
        // The order matters: the new paths are set first, then any resolver left from an earlier
        // test is dropped, and only then does init start one that reads these files.
        DnsLookup::cleanup();
        DnsLookup::init("www.check.example", true);
    }
    static void TearDownTestSuite()
    {
        // The resolver is shut down while its forwarder is still there; the name server is stopped
        // last.
        DnsCheck::cleanup();
        DnsLookup::setTrustAnchorFile(DnsLookup::kTrustAnchorFile);
        DnsLookup::setResolvConf("");
        delete named;
        named = nullptr;
    }
    void SetUp() override
    {
        // A skip or a failed assertion here returns before the database is set up, and GoogleTest
        // then leaves out the test's body.
        if (DnsLookup::libraryVersion().empty())
            GTEST_SKIP() << "this build has no resolver of its own (a sanitizer build)";
        ASSERT_TRUE(named->ready) << "named did not start";
        DnsHostCheck::SetUp();
    }
    // Static, because GoogleTest makes a new fixture object for each test while the server has to
    // outlive them.
    static LoopbackNamed* named;
};
LoopbackNamed* DnsLookups::named = nullptr;

// The comparison runs one way: every address found in DNS must be one the host publishes, but a
// published one may be missing. So mapped passes without 2001:db8::10 in its answer, while extra
// fails for its one stray address although the other is right.
TEST_P(DnsLookups, AnswersAreComparedWithTheHostsPublishedAddresses)
{
    struct Case {
        const char* name;
        bool ok;
        std::string error;
    } cases[] = {
        {"www.check.example", true, ""},
        {"mapped.check.example", true, ""},
        {"extra.check.example", false, "DNS error: unknown/invalid IP(s) found in DNS: 100.128.0.99"},
        {"gone.check.example", false, "DNS lookup failed: domain not found (NXDOMAIN)"},
    };
    for (const Case& c : cases) {
        const DnsLookup::result_st r = DnsCheck::check(*conn, c.name);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
    }
}

TEST_P(DnsLookups, LookupsReportTheirFlagsAndAddresses)
{
    DnsLookup::result_st r = DnsLookup::lookup("mapped.check.example", 28);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.addresses, std::vector<std::string>{"100.128.0.10"});
    // The zone says 300 seconds; the resolver keeps answers a minute at most.
    EXPECT_EQ(r.answerTtl, 60);
    // The name exists but has no TXT record. This is a successful lookup whose error text is still
    // set, so callers must not take an empty error as the sign of success.
    r = DnsLookup::lookup("www.check.example", 16);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.error, "got no response");
    r = DnsLookup::lookup("www.signed.example", 1);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.secure);
    EXPECT_FALSE(r.bogus);
    // The zone's signatures are in order, but they lead to a key other than the anchor, so
    // validation fails and the result must say why.
    r = DnsLookup::lookup("www.broken.example", 1);
    EXPECT_TRUE(r.bogus);
    EXPECT_FALSE(r.whyBogus.empty());
    // A name no resolver should see.
    r = DnsLookup::lookup("bad\nname.check.example", 1);
    EXPECT_FALSE(r.ok);
    // The line feed is shown as a question mark, so the message stays on one line.
    EXPECT_EQ(r.error, "Lookup of 'bad?name.check.example' failed: invalid host name");
}

TEST_P(DnsLookups, AListStopsAtItsFirstFailingName)
{
    // The host is known to the panel but not to the test zone, so it would fail as well if the
    // check got that far.
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_IPGROUPID) VALUES (35, 20, 'never', 61)");
    testsupport::CaptureChannel log(Log::DEBUG);
    // A list that passes must leave the caller's text alone, which only a text set beforehand can
    // show.
    std::string error = "untouched";
    EXPECT_TRUE(DnsCheck::checkDomains(*conn, {"www.check.example", "lan.check.example"}, error));
    EXPECT_EQ(error, "untouched");
    EXPECT_FALSE(DnsCheck::checkDomains(*conn, {"www.check.example", "extra.check.example", "never.check.example"}, error));
    EXPECT_EQ(error, "extra.check.example: DNS check failed: DNS error: unknown/invalid IP(s) found in DNS: 100.128.0.99");
    bool third = false;
    // The check logs each name as it begins with it, so the missing line shows that the third name
    // was not even tried.
    for (const auto& [level, line] : log.got)
        third |= line == "checking DNS record for 'never.check.example'...";
    EXPECT_FALSE(third);
}

// A resolver that takes every query and never answers, as one behind a
// firewall that drops them: the start's test of it must hold neither the
// process's start nor its shutdown for the lookups' time-outs.
TEST(DnsResolverTest, AResolverThatNeverAnswersHoldsNeitherStartNorShutdown)
{
    if (DnsLookup::libraryVersion().empty())
        GTEST_SKIP() << "this build has no resolver of its own (a sanitizer build)";
    // The socket is bound but never read. A closed port could answer with a refusal at once, and
    // the resolver would then not have to wait at all.
    const int sink = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sink, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len), 0);
    testsupport::TempDir dir;
    {
        // The block closes the file, so its line is on disk before the resolver reads it.
        std::ofstream conf(dir.file("resolv.conf"));
        conf << "nameserver 127.0.0.1@" << ntohs(a.sin_port) << "\n";
    }
    // The root zone's key, as every validating resolver is given it.
    std::ofstream(dir.file("anchors.key"))
        << ". IN DS 20326 8 2 E06D44B80B8F1D39A95C0B0D7C65D08458E880409BBC683457104237C7F8EC8D\n";
    DnsLookup::setTrustAnchorFile(dir.file("anchors.key"));
    DnsLookup::setResolvConf(dir.file("resolv.conf"));
    DnsLookup::cleanup();

    // The steady clock is used because a change of the system time would spoil the measured spans.
    const auto start = std::chrono::steady_clock::now();
    DnsLookup::initInBackground("www.check.example", true);
    const auto started = std::chrono::steady_clock::now() - start;
    // The test's query has reached the silent resolver: the thread waits.
    pollfd p{sink, POLLIN, 0};
    // Waits up to 10 seconds for the query to arrive. Without this, cleanup might run before the
    // thread had sent anything, and the test would pass without a pending wait.
    EXPECT_EQ(poll(&p, 1, 10000), 1);
    DnsLookup::cleanup();
    const auto ended = std::chrono::steady_clock::now() - start;
    // One wait for an answer alone is 5 seconds.
    EXPECT_LT(started, std::chrono::seconds(1));
    // The limit is below one such wait, so the test passes only if cleanup breaks the wait off
    // instead of sitting it out.
    EXPECT_LT(ended, std::chrono::seconds(4));
    DnsLookup::setTrustAnchorFile(DnsLookup::kTrustAnchorFile);
    DnsLookup::setResolvConf("");
    close(sink);
}

QV_ON_BOTH_BACKENDS(DnsHostCheck);
// DnsLookups takes over the fixture of DnsHostCheck but not its tests, so each of the two needs
// its own line.
QV_ON_BOTH_BACKENDS(DnsLookups);

} // namespace dnslookup_test
