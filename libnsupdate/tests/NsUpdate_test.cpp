// The update client against Debian's named on loopback: records of every
// type the panel writes go in signed with each TSIG algorithm and come
// back through dig and through the client's own query; Debian's nsupdate
// and this client see each other's changes; a wrong key is refused by
// the server; and a relay in front of named that tampers with its answers
// (id, signature, lengths) is refused by the client.

#include "RealService.h"

#include "libnsupdate/NsUpdate.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <thread>

namespace nsupdate_test {

namespace {

struct AlgoKey {
    std::string_view algo;
    std::string name;
    std::string secret; // raw bytes
    std::string base64;
};

class NsUpdateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        svc = new RealService();
        svc->startNamed();
        const RealService::Named& n = svc->named(0);
        std::string keys;
        for (auto algo : {NsUpdate::Algos::HMAC_MD5, NsUpdate::Algos::HMAC_SHA1, NsUpdate::Algos::HMAC_SHA256,
                 NsUpdate::Algos::HMAC_SHA384, NsUpdate::Algos::HMAC_SHA512}) {
            AlgoKey k;
            k.algo = algo;
            k.name = "k-" + std::string(algo);
            k.base64 = testsupport::run({"/usr/bin/openssl", "rand", "-base64", "32"}).out;
            k.base64.resize(k.base64.find('\n'));
            k.secret = testsupport::run({"/bin/sh", "-c", "echo " + k.base64 + " | base64 -d"}).out;
            keys += "key \"" + k.name + "\" { algorithm " + std::string(algo) + "; secret \"" + k.base64 + "\"; };\n";
            algoKeys.push_back(k);
        }
        std::string grants;
        for (const auto& k : algoKeys)
            grants += "key \"" + k.name + "\"; ";
        std::ofstream(n.root + "/var/lib/bind/upd.example.zone")
            << "$TTL 300\n@ SOA ns1.upd.example. hostmaster.upd.example. 1 3600 600 86400 300\n"
            << "@ NS ns1.upd.example.\nns1 A 192.0.2.53\n";
        testsupport::run({"/bin/chown", "bind:bind", n.root + "/var/lib/bind/upd.example.zone"});
        std::ofstream(n.root + "/etc/bind/named.conf.local")
            << keys << "zone \"upd.example\" { type primary; file \"" << n.root
            << "/var/lib/bind/upd.example.zone\"; allow-update { " << grants << "}; };\n";
        auto r = n.rndc({"reconfig"});
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(RealService::eventually([&] { return !n.dig("upd.example", "SOA").empty(); }))
            << testsupport::readFile(n.root + "/var/log/named.log");
    }
    static void TearDownTestSuite()
    {
        delete svc;
        svc = nullptr;
        algoKeys.clear();
    }

    static NsUpdate::Server server(int port = 0)
    {
        NsUpdate::Server s;
        s.port = static_cast<uint16_t>(port ? port : svc->named(0).port);
        s.timeout = std::chrono::milliseconds(5000);
        return s;
    }
    static const AlgoKey& key(size_t i = 0) { return algoKeys.at(i); }
    static std::string dig(const std::string& name, const std::string& type)
    {
        return svc->named(0).dig(name, type);
    }

    static RealService* svc;
    static std::vector<AlgoKey> algoKeys;
};
RealService* NsUpdateTest::svc = nullptr;
std::vector<AlgoKey> NsUpdateTest::algoKeys;

TEST_F(NsUpdateTest, EveryTypeGoesInAndComesBackInTheFormItWasGiven)
{
    const std::string txt300(300, 'x');
    struct Case {
        const char* what;
        rrTypes type;
        std::string data;   // as given to addRR
        std::string digged; // as dig +short prints it
        std::string queried; // as query() gives it back
    } cases[] = {
        {"A", RR_A, "192.0.2.10", "192.0.2.10", "192.0.2.10"},
        {"AAAA", RR_AAAA, "2001:db8::10", "2001:db8::10", "2001:db8::10"},
        {"MX", RR_MX, "10 mail.example.net", "10 mail.example.net.", "10 mail.example.net"},
        {"TXT pieces", RR_TXT, "\"" + std::string(255, 'x') + "\" \"" + std::string(45, 'x') + "\"",
            "\"" + std::string(255, 'x') + "\" \"" + std::string(45, 'x') + "\"",
            "\"" + std::string(255, 'x') + "\" \"" + std::string(45, 'x') + "\""},
        {"TXT escapes", RR_TXT, "\"say \\\"hi\\\" \\\\ ok\"", "\"say \\\"hi\\\" \\\\ ok\"", "\"say \\\"hi\\\" \\\\ ok\""},
        {"SRV", RR_SRV, "0 5 5060 sip.upd.example", "0 5 5060 sip.upd.example.", "0 5 5060 sip.upd.example"},
        {"CAA", RR_CAA, "0 issue ca.example.net", "0 issue \"ca.example.net\"", "0 issue \"ca.example.net\""},
        {"CAA escapes", RR_CAA, "0 issue \"a\\\\b\\\"c\"", "0 issue \"a\\\\b\\\"c\"", "0 issue \"a\\\\b\\\"c\""},
        {"TLSA", RR_TLSA, "3 1 1 0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef",
            "3 1 1 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF01234567 89ABCDEF",
            "3 1 1 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"},
        {"SSHFP", RR_SSHFP, "4 2 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
            "4 2 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF01234567 89ABCDEF",
            "4 2 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"},
        {"CNAME", RR_CNAME, "target.upd.example", "target.upd.example.", "target.upd.example"},
        {"PTR", RR_PTR, "host.upd.example.", "host.upd.example.", "host.upd.example"},
        // Below the apex an NS set is a delegation: the server answers it
        // as a referral, which dig's short form does not show.
        {"NS", RR_NS, "ns2.other.example", "", "ns2.other.example"},
    };
    size_t algo = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case its own owner, each signed with the next algorithm.
        const std::string host = std::string("t") + std::to_string(algo);
        const AlgoKey& k = key(algo++ % algoKeys.size());
        SCOPED_TRACE(std::string(k.algo));
        NsUpdate u("upd.example", host, server());
        u.addRR(c.type, 600, c.data);
        ASSERT_NO_THROW(u.send(k.algo, k.name, k.secret));
        const char* typeName = c.what;
        std::string t(typeName, std::string(typeName).find(' ') == std::string::npos ? std::strlen(typeName)
                                                                                   : std::string(typeName).find(' '));
        if (!c.digged.empty()) {
            EXPECT_EQ(dig(host + ".upd.example", t), c.digged + "\n");
        }
        auto back = NsUpdate("upd.example", host, server()).query(c.type);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0].data, c.queried);
        EXPECT_EQ(back[0].ttl, 600u);
        EXPECT_EQ(back[0].name, host + ".upd.example");
        // What query() gives is what addRR takes: deleting it by its text
        // leaves nothing.
        NsUpdate d("upd.example", host, server());
        d.delRR(c.type, back[0].data);
        ASSERT_NO_THROW(d.send(k.algo, k.name, k.secret));
        EXPECT_TRUE(NsUpdate("upd.example", host, server()).query(c.type).empty());
    }
    (void)txt300;
}

// The text of record data reads back as the same bytes, or is refused:
// master-file escapes (RFC 1035 5.1) would otherwise turn a dot inside a
// label into a separator, and a CAA tag (RFC 8659: letters and digits)
// with any other byte into another tag.
TEST(NsUpdateText, RecordDataReadsBackAsTheSameBytesOrIsRefused)
{
    using namespace std::string_literals;
    struct Exact {
        const char* what;
        rrTypes type;
        std::string wire, text;
    } exact[] = {
        {"a host name", RR_CNAME, "\x05x-y_z\x07""example\x00"s, "x-y_z.example"},
        {"an MX target", RR_MX, "\x00\x0a\x02mx\x07""example\x00"s, "10 mx.example"},
        {"a CAA value with a backslash and a quote", RR_CAA, "\x00\x05issue"s + "a\\b\"c", "0 issue \"a\\\\b\\\"c\""},
        {"a CAA value with bytes beyond ASCII", RR_CAA, "\x80\x03tag"s + "\x01\xff", "128 tag \"\\001\\255\""},
        {"an empty CAA value", RR_CAA, "\x00\x05issue"s, "0 issue \"\""},
        {"TXT with a zero byte and a backslash", RR_TXT, "\x04" "a\x00\\b"s, "\"a\\000\\\\b\""},
    };
    for (const auto& c : exact) {
        SCOPED_TRACE(c.what);
        const std::string text = NsUpdate::rdataText(c.type, c.wire);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(NsUpdate::rdataWire(c.type, text), c.wire);
    }

    struct Wire {
        const char* what;
        rrTypes type;
        std::string wire;
    } unreadable[] = {
        {"a dot inside a label", RR_CNAME, "\x03" "a.b\x07" "example\x00"s},
        {"a blank inside a label", RR_PTR, "\x03" "a b\x07" "example\x00"s},
        {"a backslash inside a label", RR_NS, "\x03" "a\\6\x07" "example\x00"s},
        {"a wildcard label", RR_CNAME, "\x01*\x07" "example\x00"s},
        {"an SRV target with a quote", RR_SRV, "\x00\x01\x00\x02\x00\x03\x02" "a\"\x00"s},
        {"a CAA tag with a backslash", RR_CAA, "\x00\x02\\6x"s},
        {"a CAA tag with a hyphen", RR_CAA, "\x00\x05is-ue"s},
        {"an empty CAA tag", RR_CAA, "\x00\x00x"s},
        {"a CAA tag of 16 letters", RR_CAA, "\x00\x10" + std::string(16, 'a') + "x"},
    };
    for (const auto& c : unreadable) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(NsUpdate::rdataText(c.type, c.wire), NsUpdate::Error);
    }

    struct Text {
        const char* what;
        rrTypes type;
        const char* text;
    } refused[] = {
        {"an escaped dot in a name", RR_CNAME, "a\\.b.example"},
        {"a decimal escape of a dot", RR_CNAME, "a\\046b.example"},
        {"an escaped letter in a name", RR_MX, "10 m\\x.example"},
        {"a decimal escape in a CAA tag", RR_CAA, "0 \\105ssue \"ca.example\""},
        {"an escaped digit as a CAA tag", RR_CAA, "0 \\6 \"x\""},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(NsUpdate::rdataWire(c.type, c.text), NsUpdate::Error);
    }
}

// A name the server holds that the text form cannot carry (Debian's
// nsupdate writes a dot inside a label) is refused by query(), not
// handed on as a text that names another host.
TEST_F(NsUpdateTest, ANameTheTextCannotCarryIsRefusedWhenRead)
{
    const AlgoKey& k = key(0);
    auto r = testsupport::run({"/usr/bin/nsupdate", "-y", "hmac-md5:" + k.name + ":" + k.base64},
        "server 127.0.0.1 " + std::to_string(svc->named(0).port) + "\nzone upd.example\n"
            "update add odd.upd.example 300 CNAME a\\.b.upd.example.\nsend\n");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(dig("odd.upd.example", "CNAME"), "a\\.b.upd.example.\n");
    EXPECT_THROW(NsUpdate("upd.example", "odd", server()).query(RR_CNAME), NsUpdate::Error);
    // The owner is removed as a whole; nothing reads its data.
    NsUpdate u("upd.example", "odd", server());
    ASSERT_NO_THROW(u.remove(k.algo, k.name, k.secret));
    EXPECT_EQ(dig("odd.upd.example", "CNAME"), "");
}

TEST_F(NsUpdateTest, ChangesApplyInOrderAndRemoveClearsTheOwner)
{
    const AlgoKey& k = key(2);
    NsUpdate u("upd.example", "www", server());
    u.addRR(RR_A, 300, "192.0.2.1");
    u.addRR(RR_A, 300, "192.0.2.2");
    u.addRR(RR_TXT, 300, "\"keep\"");
    ASSERT_NO_THROW(u.send(k.algo, k.name, k.secret));
    EXPECT_EQ(NsUpdate("upd.example", "www", server()).query(RR_A).size(), 2u);

    // Delete all A, then add one: the update's order is the server's.
    NsUpdate v("upd.example", "www", server());
    v.delRR(RR_A, "");
    v.addRR(RR_A, 300, "192.0.2.3");
    ASSERT_NO_THROW(v.send(k.algo, k.name, k.secret));
    EXPECT_EQ(dig("www.upd.example", "A"), "192.0.2.3\n");
    EXPECT_EQ(dig("www.upd.example", "TXT"), "\"keep\"\n");

    NsUpdate("upd.example", "www", server()).remove(k.algo, k.name, k.secret);
    EXPECT_EQ(dig("www.upd.example", "A"), "");
    EXPECT_EQ(dig("www.upd.example", "TXT"), "");
    EXPECT_TRUE(NsUpdate("upd.example", "www", server()).query(RR_A).empty());
}

// A message too long for a datagram goes over TCP, and so does the
// query whose answer the server truncates.
TEST_F(NsUpdateTest, LongUpdatesAndLongAnswersTravelOverTcp)
{
    const AlgoKey& k = key(4);
    NsUpdate u("upd.example", "big", server());
    for (int i = 0; i < 8; ++i)
        u.addRR(RR_TXT, 300, "\"" + std::string(200, static_cast<char>('a' + i)) + "\"");
    ASSERT_NO_THROW(u.send(k.algo, k.name, k.secret));
    auto back = NsUpdate("upd.example", "big", server()).query(RR_TXT);
    EXPECT_EQ(back.size(), 8u);
}

TEST_F(NsUpdateTest, DebianNsupdateAndThisClientSeeEachOthersChanges)
{
    const AlgoKey& k = key(0); // hmac-md5, the agent's algorithm
    const RealService::Named& n = svc->named(0);
    auto r = testsupport::run({"/usr/bin/nsupdate", "-y", "hmac-md5:" + k.name + ":" + k.base64},
        "server 127.0.0.1 " + std::to_string(n.port) + "\nzone upd.example\n"
            "update add theirs.upd.example 300 MX 5 mx.example.net.\nsend\n");
    ASSERT_EQ(r.status, 0) << r.out;
    auto mx = NsUpdate("upd.example", "theirs", server()).query(RR_MX);
    ASSERT_EQ(mx.size(), 1u);
    EXPECT_EQ(mx[0].data, "5 mx.example.net");

    NsUpdate u("upd.example", "theirs", server());
    u.delRR(RR_MX, mx[0].data);
    u.addRR(RR_MX, 300, "20 mx2.example.net");
    ASSERT_NO_THROW(u.send(k.algo, k.name, k.secret));
    r = testsupport::run({"/usr/bin/nsupdate", "-y", "hmac-md5:" + k.name + ":" + k.base64},
        "server 127.0.0.1 " + std::to_string(n.port) + "\nzone upd.example\n"
            "prereq yxrrset theirs.upd.example MX 20 mx2.example.net.\n"
            "update add checked.upd.example 300 A 192.0.2.99\nsend\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(dig("checked.upd.example", "A"), "192.0.2.99\n");
}

TEST_F(NsUpdateTest, TheServerRefusesAWrongSecretOrAnUnknownKey)
{
    const AlgoKey& k = key(0);
    std::string wrong = k.secret;
    wrong[0] = static_cast<char>(wrong[0] ^ 1);
    NsUpdate a("upd.example", "nope", server());
    a.addRR(RR_A, 300, "192.0.2.1");
    try {
        a.send(k.algo, k.name, wrong);
        FAIL() << "a wrong secret was taken";
    } catch (const NsUpdate::Error& e) {
        EXPECT_NE(std::string(e.what()).find("BADSIG"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find(k.base64), std::string::npos);
    }
    NsUpdate b("upd.example", "nope", server());
    b.addRR(RR_A, 300, "192.0.2.1");
    EXPECT_THROW(b.send(k.algo, "unknown-key", k.secret), NsUpdate::Error);
    // A key the server knows, for another algorithm than its own.
    NsUpdate c("upd.example", "nope", server());
    c.addRR(RR_A, 300, "192.0.2.1");
    EXPECT_THROW(c.send(NsUpdate::Algos::HMAC_SHA256, k.name, k.secret), NsUpdate::Error);
    EXPECT_EQ(dig("nope.upd.example", "A"), "");
}

// Names and record data that could change what the message says, or that
// a master file would take as syntax, are refused before anything is
// sent.
TEST_F(NsUpdateTest, HostileNamesAndDataAreRefusedBeforeSending)
{
    for (const char* zone : {"", "exa mple.org", "a\nb.example", "../etc", "x..example", "ex;ample.org",
             "\"q\".example"}) {
        SCOPED_TRACE(zone);
        EXPECT_THROW(NsUpdate(zone, "www", server()), NsUpdate::Error);
    }
    for (const char* host : {"a b", "a\nb", "a/b", "..", "www.", "a$ORIGIN", "a(b)", "*x"}) {
        SCOPED_TRACE(host);
        EXPECT_THROW(NsUpdate("upd.example", host, server()), NsUpdate::Error);
    }
    EXPECT_NO_THROW(NsUpdate("upd.example", "*.wild", server()));
    EXPECT_NO_THROW(NsUpdate("upd.example", "_dmarc", server()));
    struct Bad {
        rrTypes type;
        const char* data;
    } bad[] = {
        {RR_A, "192.0.2.1\n@ NS evil.example."},
        {RR_A, "300.1.1.1"},
        {RR_AAAA, "192.0.2.1"},
        {RR_MX, "10"},
        {RR_MX, "70000 mx.example"},
        {RR_MX, "10 mx example"},
        {RR_CNAME, "evil.example\r\n"},
        {RR_CNAME, "a/b.example"},
        {RR_TXT, "\"unclosed"},
        {RR_TXT, "\"line\nfeed\""},
        {RR_SRV, "1 2 3"},
        {RR_TLSA, "3 1 1 xyz"},
        {RR_CAA, "0 is\"sue x"},
        {RR_CAA, "0 issue"},
        {RR_NS, ""},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.data);
        NsUpdate u("upd.example", "www", server());
        EXPECT_THROW(u.addRR(b.type, 300, b.data), NsUpdate::Error);
    }
    NsUpdate u("upd.example", "www", server());
    EXPECT_THROW(u.addRR(RR_TXT, 300, "\"" + std::string(256, 'a') + "\""), NsUpdate::Error);
    EXPECT_THROW(u.send("hmac-md4", key(0).name, key(0).secret), NsUpdate::Error);
    EXPECT_THROW(u.send(key(0).algo, "bad key", key(0).secret), NsUpdate::Error);
}

// A UDP relay in front of named that hands each answer through `tamper`.
class TamperRelay {
public:
    TamperRelay(int target, std::function<void(std::string&)> tamper) : _tamper(std::move(tamper))
    {
        _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
        _port = ntohs(a.sin_port);
        _thread = std::thread([this, target] { serve(target); });
    }
    ~TamperRelay()
    {
        _stop = true;
        _thread.join();
        ::close(_fd);
    }
    int port() const { return _port; }

private:
    void serve(int target)
    {
        while (!_stop) {
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            std::string buf(65535, '\0');
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = ::recvfrom(_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n <= 0)
                continue;
            buf.resize(static_cast<size_t>(n));
            int up = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in t{};
            t.sin_family = AF_INET;
            t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            t.sin_port = htons(static_cast<uint16_t>(target));
            ::sendto(up, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&t), sizeof t);
            pollfd q{up, POLLIN, 0};
            std::string answer(65535, '\0');
            if (::poll(&q, 1, 5000) > 0) {
                ssize_t m = ::recv(up, answer.data(), answer.size(), 0);
                answer.resize(m > 0 ? static_cast<size_t>(m) : 0);
                _tamper(answer);
                ::sendto(_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
            }
            ::close(up);
        }
    }
    std::function<void(std::string&)> _tamper;
    int _fd = -1;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

TEST_F(NsUpdateTest, TamperedAnswersAreRefused)
{
    const AlgoKey& k = key(0);
    struct Case {
        const char* what;
        std::function<void(std::string&)> tamper;
        const char* error;
    } cases[] = {
        {"wrong id", [](std::string& a) { a[0] = static_cast<char>(a[0] ^ 0x55); }, "wrong id"},
        {"signature changed", [](std::string& a) { a[a.size() - 10] = static_cast<char>(a[a.size() - 10] ^ 1); },
            "signature"},
        {"signature removed",
            [](std::string& a) {
                // Drops the last record (the TSIG) and counts one less.
                std::string m = a;
                a = m.substr(0, 12);
                a[11] = 0;
                a[10] = 0;
                // The zone section of the update's answer, kept whole.
                size_t pos = 12;
                while (m[pos] != 0)
                    pos += 1 + static_cast<unsigned char>(m[pos]);
                a += m.substr(12, pos + 5 - 12);
            },
            "not signed"},
        {"record count beyond the message", [](std::string& a) { a[10] = 0x7f; }, "counts"},
        {"shorter than a header", [](std::string& a) { a.resize(7); }, "header"},
        {"cut inside a record", [](std::string& a) { a.resize(a.size() - 3); }, "past the message"},
        {"no answer flag", [](std::string& a) { a[2] = static_cast<char>(a[2] & 0x7f); }, "no answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TamperRelay relay(svc->named(0).port, c.tamper);
        NsUpdate u("upd.example", "tampered", server(relay.port()));
        u.addRR(RR_A, 300, "192.0.2.77");
        try {
            u.send(k.algo, k.name, k.secret);
            ADD_FAILURE() << "a tampered answer was taken";
        } catch (const NsUpdate::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
    // Queries: an answer record whose length runs past the message, and a
    // name pointer that points at itself.
    // The answer to "ns1.upd.example A" (no EDNS): its first record
    // starts after the header and the question, at 33; its data length
    // lies at 43.
    auto lastLength = [](std::string& a) { a[43] = 0x7f; };
    {
        TamperRelay relay(svc->named(0).port, lastLength);
        EXPECT_THROW(NsUpdate("upd.example", "ns1", server(relay.port())).query(RR_A), NsUpdate::Error);
    }
    {
        TamperRelay relay(svc->named(0).port, [](std::string& a) {
            // The answer's owner is a pointer to the question name (at
            // 12); turned into a pointer to itself.
            const size_t at = 33;
            a[at] = static_cast<char>(0xc0 | (at >> 8));
            a[at + 1] = static_cast<char>(at & 0xff);
        });
        try {
            NsUpdate("upd.example", "ns1", server(relay.port())).query(RR_A);
            ADD_FAILURE() << "a pointer loop was taken";
        } catch (const NsUpdate::Error& e) {
            EXPECT_NE(std::string(e.what()).find("pointer"), std::string::npos) << e.what();
        }
    }
    {
        // The answer's owner spelt out as one label "ns1.upd" before
        // "example": the same text as the name asked for, another name.
        TamperRelay relay(svc->named(0).port, [](std::string& a) {
            a.replace(33, 2, std::string("\x07ns1.upd\x07" "example", 17));
        });
        EXPECT_TRUE(NsUpdate("upd.example", "ns1", server(relay.port())).query(RR_A).empty());
    }
    // Untampered through the relay: the same update goes through.
    TamperRelay relay(svc->named(0).port, [](std::string&) {});
    NsUpdate u("upd.example", "tampered", server(relay.port()));
    u.addRR(RR_A, 300, "192.0.2.77");
    EXPECT_NO_THROW(u.send(k.algo, k.name, k.secret));
    EXPECT_EQ(dig("tampered.upd.example", "A"), "192.0.2.77\n");
}

TEST_F(NsUpdateTest, ASilentServerEndsTheExchangeAtItsTimeout)
{
    TamperRelay relay(1, [](std::string&) {}); // forwards to a closed port
    NsUpdate::Server s = server(relay.port());
    s.timeout = std::chrono::milliseconds(300);
    NsUpdate u("upd.example", "silent", s);
    u.addRR(RR_A, 300, "192.0.2.1");
    EXPECT_THROW(u.send(key(0).algo, key(0).name, key(0).secret), NsUpdate::Error);
}

} // namespace

} // namespace nsupdate_test
