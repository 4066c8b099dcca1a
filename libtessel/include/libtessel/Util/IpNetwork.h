#pragma once
// A network in CIDR form. The stored address is always the network address
// (10.1.2.3/8 keeps 10.0.0.0); as text a network shows only that address.

#include "libtessel/Util/IpAddress.h"

#include <cstdint>
#include <string>

class IpNetwork : public IpAddress {
public:
    // "address" or "address/prefix"; without a prefix the network is the
    // single address.
    IpNetwork(const std::string& text);

    std::uint8_t bitmask() const { return _prefix; }
    std::string netmask() const;
    bool contains(const IpAddress& address) const;
    // The offset-th address of the network; an offset beyond the host part
    // throws instead of leaving the network.
    IpAddress getAddress(std::uint64_t offset) const;

private:
    std::uint8_t _prefix = 0;
    unsigned char _netmask[16] = {};
};
