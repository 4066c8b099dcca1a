#pragma once
// A network as the host part of a MySQL/MariaDB account ('user'@'host').
// The server matches IPv4 hosts either exactly or as address/netmask, and
// the netmask form is accepted only for whole octets: any other IPv4 prefix
// becomes the single host of its network address, not a range. IPv6
// networks become a prefix pattern with "%".

#include "libtessel/Util/IpNetwork.h"

#include <string>

class MySQLNetwork : public IpNetwork {
public:
    // An address, or an address with a prefix length after a slash; an
    // invalid text throws std::runtime_error.
    explicit MySQLNetwork(const std::string& text) : IpNetwork(text) {}

    // IPv4: "a.b.c.d/255.0.0.0" and the like for /8, /16, /24, the address
    // alone for any other prefix; "" for IPv6.
    std::string v4host() const;
    // The host pattern of either family ("" for none).
    std::string mysqlHost() const;
};
