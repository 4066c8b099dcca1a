#include "common/OS.h"

#include "common/Lua/os_facts.h"

#include "libtessel/Util/Date.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <memory>
#include <net/if.h>

namespace OS {

namespace {

os_handle* processHandle = nullptr;

struct HandleDeleter {
    void operator()(os_handle* h) const { os_free(h); }
};
struct CpuDeleter {
    void operator()(os_cpu* c) const { os_cpu_free(c); }
};
struct MemDeleter {
    void operator()(os_mem* m) const { os_mem_free(m); }
};
struct IfDeleter {
    void operator()(os_if* i) const { os_if_free(i); }
};

} // namespace

void init()
{
    if (!processHandle)
        processHandle = os_init();
}

void cleanup()
{
    if (processHandle)
        os_free(processHandle);
    processHandle = nullptr;
}

std::string getHostnameFqdn()
{
    if (!processHandle)
        init();
    if (!processHandle)
        return {};
    char* name = os_hostname_fqdn_get(processHandle);
    if (!name)
        return {};
    std::string out = name;
    os_hostname_free(name);
    return out;
}

nlohmann::json getOsStats()
{
    using nlohmann::json;
    std::unique_ptr<os_handle, HandleDeleter> h(os_init());
    json stats = json::object();
    stats["ts"] = Date().toIso8601();
    if (!h) {
        stats["load"] = 0.0;
        stats["net"] = nullptr;
        return stats;
    }

    if (std::unique_ptr<os_cpu, CpuDeleter> cpu{os_cpu_get(h.get())}) {
        const struct {
            const char* key;
            unsigned long long os_cpu::*field;
        } counters[] = {{"cpu_user", &os_cpu::user}, {"cpu_nice", &os_cpu::nice}, {"cpu_system", &os_cpu::system},
            {"cpu_idle", &os_cpu::idle}, {"cpu_wait", &os_cpu::wait}, {"cpu_irq", &os_cpu::irq},
            {"cpu_sirq", &os_cpu::sirq}, {"cpu_steal", &os_cpu::steal}, {"cpu_guest", &os_cpu::guest}};
        for (unsigned bit = 0; bit < sizeof counters / sizeof counters[0]; ++bit)
            if (cpu->flags & (1u << bit))
                stats[counters[bit].key] = (*cpu).*(counters[bit].field);
    }

    stats["load"] = os_load_get(h.get()).load1;

    if (std::unique_ptr<os_mem, MemDeleter> mem{os_mem_get(h.get())}) {
        if (mem->flags & 1)
            stats["mem_total"] = mem->total;
        if (mem->flags & 2)
            stats["mem_free"] = mem->free;
        if (mem->flags & 4)
            stats["swap_total"] = mem->swapTotal;
        if (mem->flags & 8)
            stats["swap_free"] = mem->swapFree;
    }

    json net = json::object();
    std::unique_ptr<os_if, IfDeleter> ifs{os_if_get(h.get())};
    for (os_if* i = ifs.get(); i; i = i->next) {
        if (i->driver && std::strcmp(i->driver, "veth") == 0)
            continue;
        if ((i->flags & 4) && (!(i->ifFlags & IFF_UP) || (i->ifFlags & IFF_LOOPBACK)))
            continue;
        if (!(i->flags & 2))
            continue;
        net[i->name] = {{"bytes_in", i->bytesIn}, {"bytes_out", i->bytesOut}};
    }
    stats["net"] = net.empty() ? json(nullptr) : net;
    return stats;
}

} // namespace OS
