// The socketmap lookup socket as Postfix's socketmap tables use it: netstring
// requests and replies, hostile framing, and which lookups count.

#include "PolicydTest.h"

#include "Conn.h"

#include <thread>

using namespace pdtest;

// GoogleTest builds a new fixture for each test, so each starts its own Service and no test sees
// another's counters. The accounts cover three states: room to spare, limit used up and switched
// off.
class QvpolicydLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        s.agent->setLimit("ok@example.com", 60, 100);
        s.agent->setLimit("three@example.com", 60, 3);
        // An interval of -1 turns the window off, and what happens then hangs on the limit: with 5
        // the "disabled account" case below is refused outright, while schema_test.cpp lets an
        // account with -1 and 0 through.
        s.agent->setLimit("off@example.com", -1, 5);
        // Three mails through the policy socket use up the limit of 3, so the next lookup of this
        // account is the first one refused. It also shows that both sockets work on the same
        // counters. A failed assertion in SetUp keeps the test body from running.
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(s.policy("three@example.com"), dunno());
    }
    Service s{"SQLite"};
};

TEST_F(QvpolicydLookup, Replies)
{
    // A wrong map name and broken framing get the same reply, so the text alone does not tell
    // which of the two a case has hit.
    const std::string unknownMap = netstring("TEMP unknown request detected");
    struct Case {
        const char* what;
        // Raw bytes, because netstring() would repair the faults. The broken cases mostly vary the
        // valid "6:user x,": "00006" still means 6 but has one digit more than the four a head may
        // have, and "6:user x;" differs in its last byte only.
        std::string request;
        // Compared byte for byte, so the blank at the end of "NOTFOUND " belongs to the reply and
        // is part of its length.
        std::string reply;
    } cases[] = {
        {"accepted", netstring("user ok@example.com"), netstring("OK ok@example.com")},
        {"no rule", netstring("user plain-name"), netstring("NOTFOUND ")},
        {"key with spaces", netstring("user a b"), netstring("NOTFOUND ")},
        {"limit reached", netstring("user three@example.com"),
         netstring("PERM more than 3 mails sent within last 60 minutes")},
        {"disabled account", netstring("user off@example.com"), netstring("PERM email send limit reached")},
        {"map names are exact", netstring("USER ok@example.com"), unknownMap},
        {"no space", netstring("user"), netstring("TEMP Malformed request line (no space)")},
        {"length of letters", "ab:user x,", unknownMap},
        {"negative length", "-5:hello,", unknownMap},
        {"length out of range", "99999999999:x,", unknownMap},
        {"missing comma", "6:user x;", unknownMap},
        {"length beyond any buffer", "5000:" + std::string(5000, 'x') + ",", unknownMap},
        {"no colon in sight", std::string(100, '1'), unknownMap},
        {"digits then letters", "3cbaate:user x,", unknownMap},
        {"leading blank", " 6:user x,", unknownMap},
        {"plus sign", "+6:user x,", unknownMap},
        {"empty head", ":user x,", unknownMap},
        {"more digits than any length", "00006:user x,", unknownMap},
        {"head without colon yet, already too long", "12345", unknownMap},
        {"key with a NUL byte", netstring("user ok@example.com" + std::string(1, '\0') + "x"), unknownMap},
        // Answered in order; an unknown map does not end the batch.
        {"two in one write", netstring("USER ok@example.com") + netstring("user ok@example.com"),
         unknownMap + netstring("OK ok@example.com")},
        // Nothing after a payload without a space is looked at.
        {"no space ends the batch", netstring("user") + netstring("user ok@example.com"),
         netstring("TEMP Malformed request line (no space)")},
    };
    for (const auto& c : cases) {
        // All cases share one daemon; the trace names the case that failed, and EXPECT lets the
        // remaining ones run.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(s.lookup(c.request), c.reply);
    }
}

TEST_F(QvpolicydLookup, RequestSplitByTheTransportIsAnswered)
{
    Client c(s.daemon->lookupSock);
    std::string request = netstring("user ok@example.com");
    c.write(request.substr(0, 9));
    // The predicate holds from the first byte received, so an answer given too early is caught by
    // the two checks that follow.
    c.readUntil([](const std::string& in) { return !in.empty(); }, 0.3);
    EXPECT_FALSE(c.eof());
    EXPECT_EQ(c.pending(), "");
    c.write(request.substr(9));
    EXPECT_EQ(c.rest(), netstring("OK ok@example.com"));
    EXPECT_TRUE(c.eof());
}

// However the transport cuts a head, it meets the same verdict.
TEST_F(QvpolicydLookup, HeadIsJudgedAlikeInOneOrTwoPieces)
{
    const std::string refused = netstring("TEMP unknown request detected");
    struct Case {
        const char* what;
        std::string head;
        // False marks a head that may still become valid, for which the daemon must keep waiting
        // instead of answering.
        bool refused;
    } cases[] = {
        {"long head", "123456", true},
        {"letters after digits", "3cbaate", true},
        {"four digits wait", "0019", false},
    };
    for (const auto& c : cases) {
        // Cutting at the full size sends the head in one piece, cutting at 2 sends "12" and
        // "3456", for instance.
        for (size_t cut : {c.head.size(), size_t{2}}) {
            SCOPED_TRACE(std::string(c.what) + " cut at " + std::to_string(cut));
            Client conn(s.daemon->lookupSock);
            conn.write(c.head.substr(0, cut));
            if (cut < c.head.size()) {
                // The pause keeps the two writes from reaching the daemon together. "3c" may be
                // refused before the second piece is sent; the expected verdict is the same.
                conn.readUntil([](const std::string& in) { return !in.empty(); }, 0.2);
                conn.write(c.head.substr(cut));
            }
            if (c.refused) {
                EXPECT_EQ(conn.rest(), refused);
                EXPECT_TRUE(conn.eof());
            } else {
                conn.readUntil([](const std::string& in) { return !in.empty(); }, 0.3);
                EXPECT_EQ(conn.pending(), "");
                EXPECT_FALSE(conn.eof());
                // Completes "0019" to a request of 19 bytes, which shows that leading zeros are
                // accepted as long as the head stays within four digits.
                conn.write(":user ok@example.com,");
                EXPECT_EQ(conn.rest(), netstring("OK ok@example.com"));
            }
        }
    }
}

TEST_F(QvpolicydLookup, LocalLookupsCountWithoutAPostdropGroup)
{
    // With such a group present, a local peer counts only if its group matches, and the numbers
    // below would depend on who runs the test.
    if (getgrnam("postdrop"))
        GTEST_SKIP() << "this host has a postdrop group; the peer-group rule applies";
    s.agent->setLimit("count@example.com", 60, 2);
    EXPECT_EQ(s.lookup(netstring("user count@example.com")), netstring("OK count@example.com"));
    EXPECT_EQ(s.lookup(netstring("user count@example.com")), netstring("OK count@example.com"));
    EXPECT_EQ(s.lookup(netstring("user count@example.com")),
        netstring("PERM more than 2 mails sent within last 60 minutes"));
    // The refused third lookup is kept apart: it raises U_REJECTED_COUNT and leaves the count of
    // accepted ones at the limit of 2.
    EXPECT_EQ(s.count("count@example.com"), "2");
    EXPECT_EQ(s.column("count@example.com", "U_REJECTED_COUNT"), "1");
}

TEST_F(QvpolicydLookup, EarlyCloseAndFloodsLeaveTheDaemonServing)
{
    {
        // Leaves the scope without reading, so the daemon may find the peer gone when it replies.
        Client gone(s.daemon->lookupSock);
        gone.write(netstring("user ok@example.com"));
    }
    {
        // A megabyte announced and sent: refused from its head on.
        Client c(s.daemon->lookupSock);
        // Written from a second thread because a megabyte can fill the socket buffers and block
        // the writer while this thread has to read the refusal.
        std::thread writer([&] { c.write("1048576:" + std::string(1 << 20, 'x') + ","); });
        EXPECT_EQ(c.rest(), netstring("TEMP unknown request detected"));
        EXPECT_TRUE(c.eof());
        // The thread uses c by reference and must end before c goes out of scope; destroying a
        // thread that was not joined would also terminate the test program.
        writer.join();
    }
    EXPECT_EQ(s.lookup(netstring("user ok@example.com")), netstring("OK ok@example.com"));
}

// Calls the rule directly with made-up group ids, so the branches are covered whether or not this
// host has a postdrop group.
TEST(QvpolicydLookupRule, WhichLocalPeersCount)
{
    struct Case {
        bool local;
        int postdrop;
        int peerGid;
        bool counts;
    } cases[] = {
        {false, 107, 0, true},  // over TCP every lookup counts
        {true, -1, 0, true},    // no postdrop group on this host
        {true, 107, 107, true}, // Postfix's postdrop group
        {true, 107, 0, false},  // any other local peer only queries
        {true, 107, 65534, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LookupConn::countsLookup(c.local, c.postdrop, c.peerGid), c.counts)
            << c.local << " " << c.postdrop << " " << c.peerGid;
}
