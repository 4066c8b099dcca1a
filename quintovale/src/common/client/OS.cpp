#include "common/client/OS.h"

#include <netdb.h>
#include <unistd.h>

namespace OS {

std::string getHostnameFqdn()
{
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0')
        return {};
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    std::string name = host;
    if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
        if (res->ai_canonname && *res->ai_canonname)
            name = res->ai_canonname;
        freeaddrinfo(res);
    }
    return name;
}

void cleanup()
{
}

} // namespace OS
