/*
 * Holds one IPv4 or IPv6 address as a family plus raw bytes in network byte order, and converts it
 * from and to text, sockaddr and 32-bit words. Text goes through parse(), which lets the resolver
 * read it and then shares copyFrom() with the sockaddr constructor. Family 0 stands for an unset
 * address, and an IPv4 address occupies the first four bytes of the buffer. The classifying
 * methods call unmapped() first, so an IPv4 address wrapped in IPv6 is judged by the IPv4 rules.
 */
#include "libtessel/Util/IpAddress.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>

namespace {

// Takes just the address bytes; port and IPv6 scope are dropped. The family is written last, so a
// throw leaves both outputs as they were.
void copyFrom(const sockaddr* sa, int& family, unsigned char* address)
{
    if (!sa)
        throw std::runtime_error("nullpointer IP address");
    if (sa->sa_family == AF_INET) {
        sockaddr_in sin;
        std::memcpy(&sin, sa, sizeof sin);
        std::memcpy(address, &sin.sin_addr, 4);
    } else if (sa->sa_family == AF_INET6) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, sa, sizeof sin6);
        std::memcpy(address, &sin6.sin6_addr, 16);
    } else {
        throw std::runtime_error("address family not supported");
    }
    family = sa->sa_family;
}

void putWord(unsigned char* at, std::uint32_t hostValue)
{
    std::uint32_t n = htonl(hostValue);
    std::memcpy(at, &n, 4);
}

std::uint32_t wordAt(const unsigned char* at)
{
    std::uint32_t n;
    std::memcpy(&n, at, 4);
    return n;
}

} // namespace

IpAddress::IpAddress(const char* text)
{
    parse(text ? text : "");
}

IpAddress::IpAddress(const std::string& text)
{
    parse(text.c_str());
}

IpAddress::IpAddress(const sockaddr* address)
{
    copyFrom(address, _family, _address);
}

IpAddress::IpAddress(std::uint8_t version, std::uint32_t first, std::uint32_t second)
{
    putWord(_address, first);
    if (version == 4) {
        _family = AF_INET;
    } else {
        _family = AF_INET6;
        putWord(_address + 4, second);
    }
}

void IpAddress::parse(const char* text)
{
    // The resolver also takes the old shorthand forms (127.1, 0x7f.0.0.1,
    // and 010.0.0.1 read as octal 8.0.0.1), which would let an address list
    // mean something else than it shows. IPv4 has to be four decimal parts.
    in_addr v4;
    if (!std::strchr(text, ':') && ::inet_pton(AF_INET, text, &v4) != 1)
        throw std::runtime_error(std::string("getaddrinfo(") + text + ") failed: " + gai_strerror(EAI_NONAME));

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Rules out a name lookup: text with a colon that is no IPv6 literal fails without DNS
    // traffic.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(text, nullptr, &hints, &res);
    if (rc != 0)
        throw std::runtime_error(std::string("getaddrinfo(") + text + ") failed: " + gai_strerror(rc));
    if (!res)
        throw std::runtime_error(std::string("getaddrinfo(") + text + ") failed: no result");
    try {
        copyFrom(res->ai_addr, _family, _address);
    } catch (const std::runtime_error&) {
        ::freeaddrinfo(res);
        throw std::runtime_error(std::string("getaddrinfo(") + text + ") failed: not supported");
    }
    ::freeaddrinfo(res);
}

IpAddress::operator std::string() const
{
    if (_family == 0)
        return std::string();
    char buf[INET6_ADDRSTRLEN];
    socklen_t size = _family == AF_INET ? INET_ADDRSTRLEN : INET6_ADDRSTRLEN;
    if (!::inet_ntop(_family, _address, buf, size))
        throw std::runtime_error(std::strerror(errno));
    return buf;
}

unsigned IpAddress::usedBytes() const
{
    return _family == AF_INET ? 4 : 16;
}

// An IPv4 address and its IPv6-mapped form differ in family and so are unequal; compare the
// unmapped() results to treat them as one.
bool IpAddress::operator==(const IpAddress& other) const
{
    return _family == other._family && std::memcmp(_address, other._address, usedBytes()) == 0;
}

bool IpAddress::operator<(const IpAddress& other) const
{
    // AF_INET sorts below AF_INET6, and an unset address below both.
    if (_family != other._family)
        return _family < other._family;
    return std::memcmp(_address, other._address, usedBytes()) < 0;
}

int IpAddress::getVersion() const
{
    return _family == AF_INET ? 4 : 6;
}

IpAddress IpAddress::unmapped() const
{
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (_family != AF_INET6 || std::memcmp(_address, prefix, sizeof prefix) != 0)
        return *this;
    IpAddress v4;
    v4._family = AF_INET;
    std::memcpy(v4._address, _address + 12, 4);
    return v4;
}

bool IpAddress::isLoopback() const
{
    const IpAddress a = unmapped();
    if (a._family == AF_INET)
        return a._address[0] == 127;
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a._family == AF_INET6 && std::memcmp(a._address, one, 16) == 0;
}

bool IpAddress::isLinkLocal() const
{
    const IpAddress a = unmapped();
    if (a._family == AF_INET)
        return a._address[0] == 169 && a._address[1] == 254;
    // Tests for fe80::/10: the top two bits of the second byte must be 10, so febf:: matches and
    // fec0:: does not.
    return a._family == AF_INET6 && a._address[0] == 0xfe && (a._address[1] & 0xc0) == 0x80;
}

// For IPv4 the whole 0.x.x.x block counts, and an unset address counts too.
bool IpAddress::isUnspecified() const
{
    const IpAddress a = unmapped();
    if (a._family == AF_INET)
        return a._address[0] == 0;
    static const unsigned char zero[16] = {};
    return a._family != AF_INET6 || std::memcmp(a._address, zero, 16) == 0;
}

void IpAddress::mask(std::uint8_t prefix)
{
    const unsigned bits = usedBytes() * 8;
    for (unsigned i = 0; i < usedBytes(); ++i) {
        const unsigned from = i * 8;
        if (prefix >= from + 8 || prefix >= bits)
            continue;
        // For /20, byte 2 starts at bit 16 and keeps 4 bits: 0xff00 >> 4 is 0x0ff0, cut to 0xf0.
        // Byte 3 keeps none and is cleared.
        const unsigned keep = prefix > from ? prefix - from : 0;
        _address[i] &= static_cast<unsigned char>(0xff00u >> keep);
    }
}

// Gives the first eight bytes in host order, the reverse of the constructor that takes two words.
// Either pointer may be null.
void IpAddress::getRaw(unsigned int* first, unsigned int* second) const
{
    if (first)
        *first = ntohl(wordAt(_address));
    if (second)
        *second = _family == AF_INET ? 0 : ntohl(wordAt(_address + 4));
}

void IpAddress::getRawNBO(unsigned int* w0, unsigned int* w1, unsigned int* w2, unsigned int* w3) const
{
    unsigned int* out[4] = {w0, w1, w2, w3};
    for (int i = 0; i < 4; ++i)
        if (out[i])
            *out[i] = wordAt(_address + 4 * i);
}
