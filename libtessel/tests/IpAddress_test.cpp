/*
 * Checks IpAddress and IpNetwork as plain values, mostly through tables of input and expected
 * text. An address is parsed or built from a socket address, then printed, compared, masked or
 * split into words. A network adds a prefix length and clears the host bits, on which containment
 * and offset arithmetic rest. Refusals are compared by exception message through errorOf. The
 * tests share no state and can run in any order.
 */
#include "libtessel/Util/IpAddress.h"
#include "libtessel/Util/IpNetwork.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>

namespace ipaddress_test {

namespace {

// Also takes an IpNetwork, in which case it prints the network's address without the prefix
// length.
std::string text(const IpAddress& a)
{
    return static_cast<std::string>(a);
}

// Returns a marker text when nothing is thrown, so a missing exception shows up as an ordinary
// mismatch. Exceptions that are not a std::runtime_error pass through and fail the test by
// themselves.
template <typename F>
std::string errorOf(F&& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

} // namespace

TEST(IpAddress, ParsesNumericText)
{
    struct Case {
        std::string in, out;
        int version;
    } cases[] = {
        {"192.0.2.10", "192.0.2.10", 4},
        {"0.0.0.0", "0.0.0.0", 4},
        {"255.255.255.255", "255.255.255.255", 4},
        {"2001:db8::1", "2001:db8::1", 6},
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 6},
        {"::", "::", 6},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1", 6},
        {"fe80::1%1", "fe80::1", 6},
    };
    for (const auto& c : cases) {
        IpAddress a(c.in);
        EXPECT_EQ(text(a), c.out) << c.in;
        EXPECT_EQ(a.getVersion(), c.version) << c.in;
        EXPECT_EQ(IpAddress(c.in.c_str()), a) << c.in;
    }
}

TEST(IpAddress, RefusesWhatIsNotANumericAddress)
{
    // Shorthand and octal or hexadecimal IPv4 forms are refused: 010.0.0.1
    // would otherwise become 8.0.0.1 in an allowed-address list.
    for (std::string in : {"localhost", "example.org", "", "1.2.3.4.5", "2001:db8::g", "192.0.2.1/24", "10.1",
             "127.1", "0x7f.0.0.1", "010.0.0.1", "4294967295", " 10.0.0.1", "::ffff:010.0.0.1"}) {
        std::string msg = errorOf([&] { IpAddress a(in); });
        // rfind with position 0 tests for a prefix. The rest of the message is left open because
        // the resolver's wording differs between systems.
        EXPECT_EQ(msg.rfind("getaddrinfo(" + in + ") failed: ", 0), 0u) << msg;
    }
}

TEST(IpAddress, FromSocketAddress)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // Port and scope id are set to non-zero values to show that neither finds its way into the
    // address.
    sin.sin_port = htons(8443);
    inet_pton(AF_INET, "198.51.100.7", &sin.sin_addr);
    EXPECT_EQ(text(IpAddress(reinterpret_cast<sockaddr*>(&sin))), "198.51.100.7");

    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(443);
    sin6.sin6_scope_id = 3;
    inet_pton(AF_INET6, "fe80::1", &sin6.sin6_addr);
    EXPECT_EQ(text(IpAddress(reinterpret_cast<sockaddr*>(&sin6))), "fe80::1");

    // The cast selects the socket address constructor; a bare nullptr would also fit the one for
    // const char*.
    EXPECT_EQ(errorOf([] { IpAddress a(static_cast<const sockaddr*>(nullptr)); }), "nullpointer IP address");
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    EXPECT_EQ(errorOf([&] { IpAddress a(reinterpret_cast<sockaddr*>(&sun)); }), "address family not supported");
}

// The kinds an outgoing connection of a tenant's choice must not reach;
// the IPv4-mapped form of each address is the same kind.
TEST(IpAddress, LoopbackLinkLocalAndUnspecifiedAreToldInBothForms)
{
    struct Row {
        const char* address;
        bool loopback, linkLocal, unspecified;
    };
    for (const Row& r : std::vector<Row>{{"127.0.0.1", true, false, false},
             {"127.255.3.4", true, false, false},
             {"::1", true, false, false},
             {"::ffff:127.0.0.1", true, false, false},
             {"169.254.169.254", false, true, false},
             {"::ffff:169.254.0.1", false, true, false},
             {"fe80::1", false, true, false},
             {"febf:ffff::1", false, true, false},
             {"0.0.0.0", false, false, true},
             {"0.1.2.3", false, false, true},
             {"::", false, false, true},
             {"::ffff:0.0.0.0", false, false, true},
             // Neighbours of each range are none of them.
             {"128.0.0.1", false, false, false},
             {"126.255.255.255", false, false, false},
             {"169.253.0.1", false, false, false},
             {"fec0::1", false, false, false},
             {"::2", false, false, false},
             {"192.0.2.1", false, false, false},
             {"2001:db8::1", false, false, false}}) {
        SCOPED_TRACE(r.address);
        const IpAddress a(r.address);
        EXPECT_EQ(a.isLoopback(), r.loopback);
        EXPECT_EQ(a.isLinkLocal(), r.linkLocal);
        EXPECT_EQ(a.isUnspecified(), r.unspecified);
    }
    EXPECT_EQ(text(IpAddress("::ffff:192.0.2.9").unmapped()), "192.0.2.9");
    // Equality includes the address family, so this shows that unmapped() yields a real version 4
    // address and not just the same text. An address that is not mapped comes back unchanged.
    EXPECT_EQ(IpAddress("::ffff:192.0.2.9").unmapped(), IpAddress("192.0.2.9"));
    EXPECT_EQ(text(IpAddress("2001:db8::1").unmapped()), "2001:db8::1");
}

TEST(IpAddress, UnsetAddress)
{
    IpAddress none;
    EXPECT_EQ(text(none), "");
    EXPECT_EQ(none, IpAddress());
    // An unset address has no family, so it differs from the zero address of either version.
    EXPECT_NE(none, IpAddress("0.0.0.0"));
    EXPECT_NE(none, IpAddress("::"));
}

TEST(IpAddress, EqualityAndOrdering)
{
    EXPECT_EQ(IpAddress("10.0.0.5"), IpAddress("10.0.0.5"));
    EXPECT_NE(IpAddress("10.0.0.5"), IpAddress("10.0.0.6"));
    // Same bytes, different family.
    EXPECT_NE(IpAddress("::"), IpAddress("0.0.0.0"));
    EXPECT_NE(IpAddress("::ffff:10.0.0.5"), IpAddress("10.0.0.5"));

    std::vector<std::string> texts = {"2001:db8::1", "10.0.0.40", "::1", "10.0.0.5", "9.255.255.255",
        "2001:db8::", "255.255.255.255", "ffff::"};
    std::vector<IpAddress> list(texts.begin(), texts.end());
    std::sort(list.begin(), list.end());
    std::vector<std::string> sorted;
    for (const auto& a : list)
        sorted.push_back(text(a));
    EXPECT_EQ(sorted, (std::vector<std::string>{"9.255.255.255", "10.0.0.5", "10.0.0.40", "255.255.255.255",
                          "::1", "2001:db8::", "2001:db8::1", "ffff::"}));
    // std::sort requires that no element is less than itself.
    EXPECT_FALSE(IpAddress("10.0.0.5") < IpAddress("10.0.0.5"));
    EXPECT_FALSE(IpAddress("::") < IpAddress("255.255.255.255"));
}

TEST(IpAddress, Mask)
{
    // Prefixes inside a byte are the delicate ones: 77 is 01001101 in binary, and a /27 keeps its
    // top three bits, which gives 64. A prefix longer than the address, such as 200 for IPv4,
    // changes nothing.
    struct Case {
        std::string in;
        unsigned prefix;
        std::string out;
    } cases[] = {
        {"192.0.2.77", 24, "192.0.2.0"},
        {"192.0.2.77", 0, "0.0.0.0"},
        {"192.0.2.77", 200, "192.0.2.77"},
        {"192.0.2.77", 32, "192.0.2.77"},
        {"192.0.2.77", 27, "192.0.2.64"},
        {"192.0.2.77", 1, "128.0.0.0"},
        {"2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::"},
        {"2001:db8:1:2:3:4:5:6", 28, "2001:db0::"},
        {"2001:db8:8001:2:3:4:5:6", 33, "2001:db8:8000::"},
        {"2001:db8:1:2:3:4:5:6", 128, "2001:db8:1:2:3:4:5:6"},
        {"2001:db8:1:2:3:4:5:6", 255, "2001:db8:1:2:3:4:5:6"},
    };
    for (const auto& c : cases) {
        IpAddress a(c.in);
        // The table keeps the prefix as unsigned so that a failure prints a number; a std::uint8_t
        // would be printed as a character.
        a.mask(static_cast<std::uint8_t>(c.prefix));
        EXPECT_EQ(text(a), c.out) << c.in << "/" << c.prefix;
    }
}

TEST(IpAddress, RawWords)
{
    // Starting from 1 makes the later check for 0 meaningful, since it proves that getRaw writes
    // the second word for IPv4 too.
    unsigned first = 1, second = 1;
    IpAddress("2001:db8:1:2::5").getRaw(&first, &second);
    EXPECT_EQ(first, 0x20010db8u);
    EXPECT_EQ(second, 0x00010002u);
    // The two words carry the upper 64 bits, so the final ::5 is lost on the way back. For version
    // 4 the second word is ignored, as the 12345 below shows.
    EXPECT_EQ(text(IpAddress(6, first, second)), "2001:db8:1:2::");

    IpAddress("192.0.2.1").getRaw(&first, &second);
    EXPECT_EQ(first, 0xc0000201u);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(IpAddress(4, first, 12345), IpAddress("192.0.2.1"));

    unsigned w[4];
    // This variant delivers all 128 bits in network byte order, hence the ntohl before comparing.
    // For IPv4 the address is in the first word and the other three are 0.
    IpAddress("2001:db8:1:2:3:4:5:6").getRawNBO(&w[0], &w[1], &w[2], &w[3]);
    EXPECT_EQ(ntohl(w[0]), 0x20010db8u);
    EXPECT_EQ(ntohl(w[3]), 0x00050006u);
    IpAddress("192.0.2.1").getRawNBO(&w[0], &w[1], &w[2], &w[3]);
    EXPECT_EQ(ntohl(w[0]), 0xc0000201u);
    EXPECT_EQ(w[1] | w[2] | w[3], 0u);
}

TEST(IpNetwork, ParsesCidr)
{
    struct Case {
        std::string in, address;
        unsigned prefix;
        std::string netmask;
    } cases[] = {
        {"192.0.2.77/24", "192.0.2.0", 24, "255.255.255.0"},
        {"10.1.2.3/8", "10.0.0.0", 8, "255.0.0.0"},
        {"10.1.2.3", "10.1.2.3", 32, "255.255.255.255"},
        {"10.1.2.3/0", "0.0.0.0", 0, "0.0.0.0"},
        {"10.1.2.3/+20", "10.1.0.0", 20, "255.255.240.0"},
        {"10.1.2.3/ 20", "10.1.0.0", 20, "255.255.240.0"},
        {"::1", "::1", 128, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"2001:db8:aa:bb::1/64", "2001:db8:aa:bb::", 64, "ffff:ffff:ffff:ffff::"},
        {"2001:db8::1/33", "2001:db8::", 33, "ffff:ffff:8000::"},
    };
    for (const auto& c : cases) {
        IpNetwork n(c.in);
        EXPECT_EQ(text(n), c.address) << c.in;
        EXPECT_EQ(n.bitmask(), c.prefix) << c.in;
        EXPECT_EQ(n.netmask(), c.netmask) << c.in;
    }
}

TEST(IpNetwork, InvalidBitmask)
{
    // The upper limit follows the address version, so 33 fails for IPv4 but is valid for IPv6. The
    // whole text after the first slash must be a number, which rules out 24x and 24/8.
    for (std::string in : {"10.0.0.0/33", "10.0.0.0/x", "10.0.0.0/24x", "10.0.0.0/", "10.0.0.0/-1",
             "10.0.0.0/99999999999999999999999", "2001:db8::/129", "10.0.0.0/24/8"})
        EXPECT_EQ(errorOf([&] { IpNetwork n(in); }), "invalid bitmask") << in;
    // With a valid prefix the address error comes through, and it names just the part before the
    // slash.
    EXPECT_EQ(errorOf([] { IpNetwork n("host.example/24"); }).rfind("getaddrinfo(host.example) failed: ", 0), 0u);
}

TEST(IpNetwork, Contains)
{
    struct Case {
        std::string network, address;
        bool inside;
    } cases[] = {
        {"192.0.2.0/24", "192.0.2.200", true},
        {"192.0.2.0/24", "192.0.2.0", true},
        {"192.0.2.0/24", "192.0.3.1", false},
        {"192.0.2.0/24", "::ffff:192.0.2.200", false},
        {"192.0.2.77/32", "192.0.2.77", true},
        {"192.0.2.77/32", "192.0.2.78", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::", false},
        {"::/0", "10.0.0.1", false},
        {"::/0", "2001:db8::1", true},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"2001:db8::/127", "2001:db8::1", true},
        {"2001:db8::/127", "2001:db8::2", false},
        {"10.0.0.0/9", "10.127.255.255", true},
        {"10.0.0.0/9", "10.128.0.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IpNetwork(c.network).contains(IpAddress(c.address)), c.inside) << c.network << " " << c.address;
    // An unset address belongs to no version, so the widest IPv4 network does not contain it
    // either.
    EXPECT_FALSE(IpNetwork("0.0.0.0/0").contains(IpAddress()));
}

TEST(IpNetwork, GetAddress)
{
    struct Case {
        std::string network;
        std::uint64_t offset;
        std::string address;
    } cases[] = {
        {"192.0.2.0/24", 0, "192.0.2.0"},
        {"192.0.2.0/24", 10, "192.0.2.10"},
        {"192.0.2.0/24", 255, "192.0.2.255"},
        {"10.0.0.0/8", 65536 + 2, "10.1.0.2"},
        {"0.0.0.0/0", 0xffffffffu, "255.255.255.255"},
        {"2001:db8::/64", 5, "2001:db8::5"},
        {"2001:db8::/64", 0x100000002ull, "2001:db8::1:0:2"},
        {"2001:db8::/32", UINT64_MAX, "2001:db8::ffff:ffff:ffff:ffff"},
        {"2001:db8::/120", 255, "2001:db8::ff"},
    };
    for (const auto& c : cases) {
        IpNetwork n(c.network);
        IpAddress a = n.getAddress(c.offset);
        EXPECT_EQ(text(a), c.address) << c.network << " + " << c.offset;
        EXPECT_TRUE(n.contains(a));
    }
    // An offset past the host part would leave the network.
    EXPECT_EQ(errorOf([] { IpNetwork("192.0.2.0/24").getAddress(256); }), "offset 256 too large for bitmask 24");
    EXPECT_EQ(errorOf([] { IpNetwork("10.0.0.0/8").getAddress(1u << 24); }),
        "offset 16777216 too large for bitmask 8");
    EXPECT_EQ(errorOf([] { IpNetwork("192.0.2.1/32").getAddress(1); }), "offset 1 too large for bitmask 32");
    EXPECT_EQ(errorOf([] { IpNetwork("2001:db8::/120").getAddress(256); }), "offset 256 too large for bitmask 120");
}

} // namespace ipaddress_test
