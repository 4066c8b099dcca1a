#pragma once
// One IPv4 or IPv6 address in network byte order. Small value type; copy
// freely. Text is parsed numerically only: host names are refused, so no
// lookup ever leaves the process.

#include <cstdint>
#include <string>

struct sockaddr;

class IpAddress {
public:
    IpAddress() = default;
    IpAddress(const char* text);
    IpAddress(const std::string& text);
    IpAddress(const sockaddr* address);
    // Host byte order; the inverse of getRaw. Any version but 4 is IPv6 with
    // its last 64 bits zero.
    IpAddress(std::uint8_t version, std::uint32_t first, std::uint32_t second);

    // Shortest standard form; "" for an address never set.
    virtual operator std::string() const;

    bool operator==(const IpAddress& other) const;
    bool operator!=(const IpAddress& other) const { return !(*this == other); }
    // Every IPv4 address before every IPv6 one, numeric within a family.
    bool operator<(const IpAddress& other) const;

    int getVersion() const;
    // An IPv6 address that carries an IPv4 one (::ffff:a.b.c.d) as that
    // IPv4 address; any other as it is. A peer may name either form, and
    // both reach the same host.
    IpAddress unmapped() const;
    // 127.0.0.0/8 and ::1.
    bool isLoopback() const;
    // 169.254.0.0/16 and fe80::/10.
    bool isLinkLocal() const;
    // 0.0.0.0/8 and ::, which a connect takes for the host itself; also an
    // address never set.
    bool isUnspecified() const;
    // Keeps the first prefix bits; a prefix beyond the address width keeps
    // everything.
    void mask(std::uint8_t prefix);
    // First 32 bits and, for IPv6, the next 32, in host byte order: the form
    // in which blocked addresses are stored.
    void getRaw(unsigned int* first, unsigned int* second) const;
    void getRawNBO(unsigned int* w0, unsigned int* w1, unsigned int* w2, unsigned int* w3) const;

protected:
    friend class IpNetwork;
    void parse(const char* text);
    // Bytes that take part in comparisons: 4 for IPv4, 16 otherwise.
    unsigned usedBytes() const;

    int _family = 0;
    unsigned char _address[16] = {};
};
