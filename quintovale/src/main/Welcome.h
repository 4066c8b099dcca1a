#pragma once
// `quintovale --welcome`: the text shown after installation, with the
// addresses under which the web interface can be reached.

#include <string>
#include <vector>

namespace Welcome {

// The host's addresses worth offering, IPv4 and IPv6 each sorted as text:
// interfaces that are up and not loopback; no loopback, link-local,
// site-local or IPv4-compatible IPv6 addresses.
void addresses(std::vector<std::string>& ipv4, std::vector<std::string>& ipv6);

void print();

} // namespace Welcome
