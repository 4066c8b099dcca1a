// Failure counting and blocking per peer over real HTTP requests (IPv4 and
// IPv6 peers named by the trusted loopback proxy, local peers over a UNIX
// socket), on SQLite and MariaDB. Time moves by back-dating rows.

#include "SessionServer.h"

#include "server/Session/AnonSession.h"

#include "libtessel/Util/Date.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

using namespace sessiontest;
using nlohmann::json;

namespace {

// Runs f with standard output and standard error going to files; returns
// (status, out, err).
struct CliRun {
    int status;
    std::string out, err;
};
template <class F>
CliRun captured(F&& f)
{
    testsupport::TempDir dir;
    std::fflush(stdout);
    std::fflush(stderr);
    int savedOut = dup(1), savedErr = dup(2);
    int o = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    CliRun r;
    r.status = f();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    ::close(o);
    ::close(e);
    ::close(savedOut);
    ::close(savedErr);
    r.out = testsupport::readFile(dir.file("out"));
    r.err = testsupport::readFile(dir.file("err"));
    return r;
}

} // namespace

class IpBlocking : public SessionDb {
protected:
    void SetUp() override
    {
        SessionDb::SetUp();
        // "/?ev=N" checks the block for event N, "&fail=1" then records a
        // failure; the answer names the peer key.
        handler = [](HttpRequest& r) {
            DB::Connection db = DbPool::getConnection();
            AnonSession s(r);
            auto ev = static_cast<AuthSession::IpEvent>(std::atoi(r["ev"].c_str()));
            s.checkIpBlocking(db, ev);
            if (r["fail"] == "1")
                s.logIpAbuse(db, ev);
            return json{{"kind", s.getPeerKind()}, {"a1", s.getPeerAddr1()}, {"a2", s.getPeerAddr2()}};
        };
    }

    Answer fail(const std::string& peer, int ev = 0)
    {
        return requestFrom(peer, "/?fail=1&ev=" + std::to_string(ev));
    }
    Answer probe(const std::string& peer, int ev = 0) { return requestFrom(peer, "/?ev=" + std::to_string(ev)); }
    bool blocked(const std::string& peer, int ev = 0)
    {
        Answer a = probe(peer, ev);
        EXPECT_TRUE(a.status == 200 || (a.status == 401 && a.detail == "Access blocked")) << a.status << a.detail;
        return a.status == 401;
    }
    // Moves every recorded failure and block the given minutes back.
    void backdate(unsigned minutes)
    {
        Date t;
        t.subtractHMS(0, minutes, 0);
        auto s = conn->prepare("UPDATE IPLOG SET IL_TS=:1");
        s->bindDateTime(t);
        s->execute();
        s = conn->prepare("UPDATE IPBLOCK SET IB_TIMEOUT=:1");
        Date u;
        u.subtractHMS(0, minutes > 10 ? minutes - 10 : 0, 1);
        s->bindDateTime(u);
        s->execute();
    }
};

TEST_P(IpBlocking, FifthFailureBlocksThatEventOnly)
{
    const std::string peer = "192.0.2.7";
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(fail(peer).status, 200);
        EXPECT_FALSE(blocked(peer)) << i;
    }
    EXPECT_EQ(fail(peer).status, 200);
    EXPECT_TRUE(blocked(peer));
    EXPECT_FALSE(blocked(peer, 1)) << "a password reset is another event";
    EXPECT_FALSE(blocked("192.0.2.8"));
    // A blocked peer's request ends at the check: nothing more is recorded.
    uint64_t rows = count("SELECT COUNT(*) FROM IPLOG");
    EXPECT_EQ(fail(peer).detail, "Access blocked");
    EXPECT_EQ(count("SELECT COUNT(*) FROM IPLOG"), rows);

    EXPECT_EQ(count("SELECT COUNT(*) FROM IPBLOCK WHERE IB_ADDRTYPE=4 AND IB_ADDR1=3221225991 AND IB_ADDR2 IS NULL "
                    "AND IB_MASK=32 AND IB_BLOCKED=0"),
              1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM IPLOG WHERE IL_ADDRTYPE=4 AND IL_ADDR1=3221225991 AND IL_ADDR2 IS NULL"),
              5u);
}

TEST_P(IpBlocking, PeersOfOneIpv6NetworkShareCountAndBlock)
{
    Answer a = fail("2001:db8:1:2::1");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body["kind"], 6);
    EXPECT_EQ(a.body["a1"], 0x20010db8u);
    EXPECT_EQ(a.body["a2"], 0x00010002u);
    fail("2001:db8:1:2::1");
    fail("2001:db8:1:2:aaaa:bbbb:cccc:dddd");
    fail("2001:db8:1:2::ffff");
    EXPECT_FALSE(blocked("2001:db8:1:2::5"));
    fail("2001:db8:1:3::1"); // another /64: counted apart
    EXPECT_FALSE(blocked("2001:db8:1:2::5"));
    fail("2001:db8:1:2::2");
    EXPECT_TRUE(blocked("2001:db8:1:2::5"));
    EXPECT_TRUE(blocked("2001:db8:1:2:ffff:ffff:ffff:ffff"));
    EXPECT_FALSE(blocked("2001:db8:1:3::1"));
    EXPECT_FALSE(blocked("2001:db8:1:1::1"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM IPBLOCK WHERE IB_ADDRTYPE=6 AND IB_MASK=64 AND IB_ADDR2=65538"), 1u);
}

TEST_P(IpBlocking, WindowAndBlockEndFollowTheClock)
{
    const std::string peer = "198.51.100.20";
    // Four old failures leave the window at the next housekeeping run.
    for (int i = 0; i < 4; i++)
        fail(peer);
    backdate(16);
    AuthSession::resetIpHousekeeping();
    fail(peer);
    EXPECT_FALSE(blocked(peer));
    EXPECT_EQ(count("SELECT COUNT(*) FROM IPLOG"), 1u);

    // Five within the window block; the block outlasts its end only until
    // housekeeping runs again.
    for (int i = 0; i < 4; i++)
        fail(peer);
    EXPECT_TRUE(blocked(peer));
    backdate(11); // block ended a minute ago, failures 11 minutes old
    EXPECT_TRUE(blocked(peer)) << "housekeeping ran less than a minute ago";
    AuthSession::resetIpHousekeeping();
    EXPECT_FALSE(blocked(peer));
    EXPECT_EQ(count("SELECT COUNT(*) FROM IPBLOCK"), 0u);
    // The failures are still in the window: one more blocks at once.
    fail(peer);
    EXPECT_TRUE(blocked(peer));
}

TEST_P(IpBlocking, LocalPeersAreKeyedByUserId)
{
    const uint32_t uid = static_cast<uint32_t>(getuid());
    for (int i = 0; i < 5; i++) {
        UnixClient c(*server);
        Answer a = send(c, "/?fail=1&ev=0", {});
        ASSERT_EQ(a.status, 200) << a.detail;
        EXPECT_EQ(a.body["kind"], 0);
        EXPECT_EQ(a.body["a1"], uid);
    }
    UnixClient c(*server);
    Answer a = send(c, "/?ev=0", {});
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.detail, "Access blocked");
    EXPECT_EQ(count("SELECT COUNT(*) FROM IPBLOCK WHERE IB_ADDRTYPE=0 AND IB_ADDR1=" + std::to_string(uid)
                    + " AND IB_MASK=0 AND IB_ADDR2 IS NULL"),
              1u);
    EXPECT_FALSE(blocked("127.0.0.1"));
}

TEST_P(IpBlocking, WhitelistTable)
{
    struct Case {
        std::string peer; // "local" for the UNIX socket
        std::list<std::string> entries;
        bool allowed;
    } cases[] = {
        {"10.1.2.3", {"10.0.0.0/8", "socket:0"}, true},
        {"11.1.2.3", {"10.0.0.0/8", "socket:0"}, false},
        {"10.1.2.3", {"socket:*"}, false},
        {"10.1.2.3", {"10.1.2.3"}, true},
        {"10.1.2.4", {"10.1.2.3"}, false},
        {"10.1.2.3", {}, false},
        {"2001:db8::5", {"10.0.0.0/8", "0.0.0.0/0"}, false},
        {"2001:db8::5", {"2001:db8::/32"}, true},
        {"2001:db8::5", {"2001:db8::5"}, true},
        {"2001:db8::6", {"2001:db8::5"}, false},
        {"192.168.1.1", {"2001:db8::/32", "192.168.0.0/16"}, true},
        {"local", {"10.0.0.0/8", "socket:" + std::to_string(getuid())}, true},
        {"local", {"socket:*"}, true},
        {"local", {"socket:" + std::to_string(getuid() + 1)}, false},
        {"local", {"socket:abc", "socket:", "socket:0x0", "127.0.0.1/32"}, false},
    };
    for (const auto& c : cases) {
        handler = [&](HttpRequest& r) {
            DB::Connection db = DbPool::getConnection();
            AnonSession s(r);
            s.checkIpBlocking(db, AuthSession::IP_LOGIN_FAILED);
            return json{{"allowed", s.isAllowed(c.entries)}};
        };
        Answer a;
        if (c.peer == "local") {
            UnixClient u(*server);
            a = send(u, "/", {});
        } else {
            a = probe(c.peer);
        }
        ASSERT_EQ(a.status, 200) << c.peer << " " << a.detail;
        EXPECT_EQ(a.body["allowed"], c.allowed) << c.peer << " " << (c.entries.empty() ? "" : c.entries.front());
    }
    // An entry that is no address ends the request with the parser's error.
    handler = [&](HttpRequest& r) {
        DB::Connection db = DbPool::getConnection();
        AnonSession s(r);
        s.checkIpBlocking(db, AuthSession::IP_LOGIN_FAILED);
        EXPECT_THROW(s.isAllowed({"example.org"}), std::runtime_error);
        return json::object();
    };
    EXPECT_EQ(probe("10.1.2.3").status, 200);
}

TEST_P(IpBlocking, CommandLineListAndUnblock)
{
    setenv("TZ", "UTC", 1);
    tzset();
    const std::string rule = "+---------------------------------------------+---------------------+\n";
    const std::string head = "| IP address                                  | blocked until       |\n";

    CliRun empty = captured([&] { return AuthSession::cliIpBlocked(*conn); });
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, rule + head + rule + rule);

    exec("INSERT INTO IPBLOCK (IB_ADDRTYPE, IB_ADDR1, IB_ADDR2, IB_MASK, IB_TIMEOUT, IB_BLOCKED) VALUES "
         "(6, 536939960, 65538, 64, '2030-01-02 03:04:06', 0)");
    exec("INSERT INTO IPBLOCK (IB_ADDRTYPE, IB_ADDR1, IB_ADDR2, IB_MASK, IB_TIMEOUT, IB_BLOCKED) VALUES "
         "(4, 3221225985, NULL, 32, '2030-01-02 03:04:05', 0)");
    exec("INSERT INTO IPBLOCK (IB_ADDRTYPE, IB_ADDR1, IB_ADDR2, IB_MASK, IB_TIMEOUT, IB_BLOCKED) VALUES "
         "(0, 1000, NULL, 0, '2030-01-02 03:04:07', 0)");
    exec("INSERT INTO IPLOG (IL_TS, IL_ADDRTYPE, IL_ADDR1, IL_ADDR2, IL_EVENT) VALUES "
         "('2030-01-02 02:00:00', 6, 536939960, 65538, 0)");
    exec("INSERT INTO IPLOG (IL_TS, IL_ADDRTYPE, IL_ADDR1, IL_ADDR2, IL_EVENT) VALUES "
         "('2030-01-02 02:00:00', 6, 536939960, 65539, 0)");

    CliRun list = captured([&] { return AuthSession::cliIpBlocked(*conn); });
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, rule + head + rule
                  + "| 192.0.2.1/32                                | 2030-01-02 03:04:05 |\n"
                    "| 2001:db8:1:2::/64                           | 2030-01-02 03:04:06 |\n"
                    "| User ID: 1000                               | 2030-01-02 03:04:07 |\n"
                  + rule);
    for (size_t p = 0, e; (e = list.out.find('\n', p)) != std::string::npos; p = e + 1)
        EXPECT_EQ(e - p, 69u);

    struct Case {
        std::string address;
        int status;
        std::string out, err;
    } cases[] = {
        {"example", 64, "", "Invalid IP address: "},
        {"2001:db8:1:2::99", 0, "IP address successfully unblocked\n", ""},
        {"2001:db8:1:2::99", 1, "", "IP address not blocked\n"},
        {"192.0.2.2", 1, "", "IP address not blocked\n"},
        {"192.0.2.1", 0, "IP address successfully unblocked\n", ""},
    };
    for (const auto& c : cases) {
        CliRun r = captured([&] { return AuthSession::cliIpUnblock(*conn, c.address); });
        EXPECT_EQ(r.status, c.status) << c.address;
        EXPECT_EQ(r.out, c.out) << c.address;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.address;
        if (c.status == 64) {
            EXPECT_GT(r.err.size(), c.err.size() + 1) << "the parser's error follows: " << r.err;
        }
    }
    // The /64's failures went with its block; another network's stayed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM IPLOG WHERE IL_ADDR2=65538"), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM IPLOG WHERE IL_ADDR2=65539"), 1u);
    // Local peers' blocks are not lifted by an address.
    EXPECT_EQ(count("SELECT COUNT(*) FROM IPBLOCK"), 1u);
    unsetenv("TZ");
    tzset();
}

QV_SESSION_BACKENDS(IpBlocking);
