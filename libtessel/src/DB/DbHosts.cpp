/*
 * Parses a comma-separated database host setting into host and port pairs. The list is cut at its
 * commas and trimmed, then each item is read as a bracketed IPv6 address, a bare IPv6 address, or
 * a name with an optional port. The first bad item stops the work: the output list is emptied and
 * the error text says why.
 */
#include "libtessel/DB/DbHosts.h"

#include <arpa/inet.h>

#include <cctype>

namespace {

bool isHostName(const std::string& s)
{
    // 253 characters is the longest DNS name in text form. A single trailing dot passes, as in a
    // fully qualified name.
    if (s.empty() || s.size() > 253 || s.front() == '-' || s.front() == '.' || s.back() == '-')
        return false;
    // Unsigned, because isalnum is undefined for negative char values.
    for (unsigned char c : s)
        if (!isalnum(c) && c != '-' && c != '.' && c != '_')
            return false;
    return s.find("..") == std::string::npos;
}

// An address the system reads as IPv6; a text of hex digits and colons
// alone ("fd00:82") is not one.
bool isIpv6Address(const std::string& s)
{
    in6_addr a{};
    // 45 characters is the longest text form of an IPv6 address.
    return s.size() <= 45 && inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// Shown in a refusal: the setting cut short, so that a whole file pasted
// into it does not end up in the log.
std::string shown(const std::string& s)
{
    return s.size() > 64 ? s.substr(0, 64) + "..." : s;
}

std::string trimmed(const std::string& s)
{
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    // For "  a b " first is 2 and the last kept position 4, so 4 - 2 + 1 = 3 characters remain.
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool parseHostItem(const std::string& item, DB::HostPort& out, std::string& error)
{
    std::string host = item;
    std::string port;
    const auto portMissing = [&] {
        error = "invalid database host '" + shown(item) + "' (port missing after ':')";
        return false;
    };
    // front() needs a non-empty item, which parseHostList ensures. For "[::1]:3306" the bracket
    // closes at 4, giving host "::1" and rest ":3306".
    if (item.front() == '[') {
        size_t close = item.find(']');
        if (close == std::string::npos) {
            error = "invalid database host '" + shown(item) + "' (']' missing)";
            return false;
        }
        host = item.substr(1, close - 1);
        std::string rest = item.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                error = "invalid database host '" + shown(item) + "'";
                return false;
            }
            port = rest.substr(1);
            if (port.empty())
                return portMissing();
        }
        if (!isIpv6Address(host)) {
            error = "invalid database host '" + shown(item) + "' (not an IPv6 address)";
            return false;
        }
    } else if (item.find(':') != item.rfind(':')) {
        // Two colons or more: an IPv6 address without brackets, which
        // cannot carry a port.
        if (!isIpv6Address(item)) {
            error = "invalid database host '" + shown(item) + "' (not an IPv6 address)";
            return false;
        }
    } else {
        size_t colon = item.find(':');
        if (colon != std::string::npos) {
            host = item.substr(0, colon);
            port = item.substr(colon + 1);
            if (port.empty())
                return portMissing();
        }
        if (!isHostName(host)) {
            error = "invalid database host '" + shown(item) + "' (a host name or an address is expected)";
            return false;
        }
    }
    out.host = host;
    // 0 stands for a port that was not given; a written 0 is refused below.
    out.port = 0;
    if (!port.empty()) {
        // Length and digits are checked before std::stoul, so it can neither throw nor overflow:
        // "70000" converts and is refused as too large.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(port) == 0 || std::stoul(port) > 65535) {
            error = "invalid database host '" + shown(item) + "' (port 1-65535 expected)";
            return false;
        }
        out.port = static_cast<unsigned>(std::stoul(port));
    }
    return true;
}

} // namespace

bool DB::parseHostList(const char* hosts, std::vector<HostPort>& out, std::string& error)
{
    out.clear();
    if (!hosts)
        return true;
    const std::string all = hosts;
    // Blank text without a comma is an empty list and succeeds; " , " is an error.
    const bool listed = all.find(',') != std::string::npos;
    if (!listed && trimmed(all).empty())
        return true;
    size_t pos = 0;
    // "<=" lets a trailing comma count: for "a," pos reaches 2, the size, and the empty last item
    // is refused.
    while (pos <= all.size()) {
        size_t end = all.find(',', pos);
        if (end == std::string::npos)
            end = all.size();
        const std::string item = trimmed(all.substr(pos, end - pos));
        pos = end + 1;
        if (item.empty()) {
            error = "invalid database host list '" + shown(all) + "' (empty item)";
            out.clear();
            return false;
        }
        HostPort hp;
        if (!parseHostItem(item, hp, error)) {
            out.clear();
            return false;
        }
        out.push_back(hp);
    }
    return true;
}
