/*
 * Prints the post-installation text with one web address per usable host address. print() fills
 * two lists through addresses() and writes IPv4 before IPv6. No configuration is read, so port
 * 8443 is fixed in the text.
 */
#include "main/Welcome.h"

#include "main/Banner.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <ifaddrs.h>
#include <libintl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

namespace Welcome {

void addresses(std::vector<std::string>& ipv4, std::vector<std::string>& ipv6)
{
    ifaddrs* list = nullptr;
    // On failure both lists stay as they were, and print() shows its placeholder address.
    if (getifaddrs(&list) != 0)
        return;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // The list has an entry per address, not per interface, and ifa_addr can be null, so it is
        // tested before its family is read.
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (i->ifa_addr->sa_family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
            if (inet_ntop(AF_INET, &a->sin_addr, text, sizeof text))
                ipv4.emplace_back(text);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const in6_addr& a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
            if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_SITELOCAL(&a) ||
                IN6_IS_ADDR_V4COMPAT(&a))
                continue;
            if (inet_ntop(AF_INET6, &a, text, sizeof text))
                ipv6.emplace_back(text);
        }
    }
    freeifaddrs(list);
    std::sort(ipv4.begin(), ipv4.end());
    std::sort(ipv6.begin(), ipv6.end());
}

void print()
{
    printHeader();
    printf("%s\n%s\n%s\n\n", gettext("Congratulations!"),
        gettext("Quintovale\u00ae has been successfully installed on this server."),
        gettext("You can now open the web interface to proceed with configuration:"));
    std::vector<std::string> v4, v6;
    addresses(v4, v6);
    // Colour codes are written only to a terminal, so redirected output stays plain text.
    const bool tty = isatty(STDOUT_FILENO);
    if (tty)
        fputs("\33[32m", stdout);
    for (const auto& a : v4)
        printf("    https://%s:8443/\n", a.c_str());
    // Brackets keep the address's colons apart from the port's.
    for (const auto& a : v6)
        printf("    https://[%s]:8443/\n", a.c_str());
    if (v4.empty() && v6.empty())
        printf("    %s\n", gettext("https://<your-ip-address>:8443/"));
    if (tty)
        fputs("\33[0m", stdout);
    printFooter();
    fputs("\n", stdout);
}

} // namespace Welcome
