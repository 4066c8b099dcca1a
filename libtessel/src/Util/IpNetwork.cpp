#include "libtessel/Util/IpNetwork.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>

IpNetwork::IpNetwork(const std::string& text)
{
    const std::size_t slash = text.find('/');
    parse(text.substr(0, slash).c_str());
    // Has to follow parse(), since usedBytes() depends on the family set there.
    const unsigned maxPrefix = usedBytes() * 8;

    if (slash == std::string::npos) {
        _prefix = static_cast<std::uint8_t>(maxPrefix);
    } else {
        const char* digits = text.c_str() + slash + 1;
        char* end = nullptr;
        errno = 0;
        unsigned long value = std::strtoul(digits, &end, 10);
        if (end == digits || *end != '\0' || errno == ERANGE || value > maxPrefix)
            throw std::runtime_error("invalid bitmask");
        _prefix = static_cast<std::uint8_t>(value);
    }

    for (unsigned i = 0; i < usedBytes(); ++i) {
        const unsigned from = i * 8;
        const unsigned keep = _prefix >= from + 8 ? 8 : (_prefix > from ? _prefix - from : 0);
        _netmask[i] = static_cast<unsigned char>(0xff00u >> keep);
        _address[i] &= _netmask[i];
    }
}

std::string IpNetwork::netmask() const
{
    char buf[INET6_ADDRSTRLEN];
    socklen_t size = _family == AF_INET ? INET_ADDRSTRLEN : INET6_ADDRSTRLEN;
    if (!::inet_ntop(_family, _netmask, buf, size))
        throw std::runtime_error(std::strerror(errno));
    return buf;
}

// The families must match: an IPv4-mapped IPv6 address is not found in an IPv4 network unless the
// caller unmaps it first.
bool IpNetwork::contains(const IpAddress& address) const
{
    if (address._family != _family)
        return false;
    for (unsigned i = 0; i < usedBytes(); ++i)
        if ((address._address[i] & _netmask[i]) != _address[i])
            return false;
    return true;
}

IpAddress IpNetwork::getAddress(std::uint64_t offset) const
{
    // The offset has to fit the host part: a larger one would carry into
    // the network bits and name an address outside this network.
    const unsigned hostBits = usedBytes() * 8 - _prefix;
    // An IPv4 /24 has 8 host bits and takes offsets 0 to 255. With 64 or more host bits every
    // offset fits, and the shift would be undefined.
    if (hostBits < 64 && offset >= (std::uint64_t(1) << hostBits))
        throw std::runtime_error("offset " + std::to_string(offset) + " too large for bitmask "
            + std::to_string(_prefix));

    IpAddress result;
    result._family = _family;
    std::memcpy(result._address, _address, sizeof _address);
    auto add = [&result](unsigned byteIndex, std::uint32_t value) {
        std::uint32_t word;
        std::memcpy(&word, result._address + byteIndex, 4);
        word = htonl(ntohl(word) + value);
        std::memcpy(result._address + byteIndex, &word, 4);
    };
    if (_family == AF_INET) {
        add(0, static_cast<std::uint32_t>(offset));
    } else {
        // No carry can pass between the two halves, because the host bits start at zero and the
        // offset fits into them.
        add(8, static_cast<std::uint32_t>(offset >> 32));
        add(12, static_cast<std::uint32_t>(offset));
    }
    return result;
}
