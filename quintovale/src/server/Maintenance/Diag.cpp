/*
 * Prints the host report to standard output and builds the JSON version document. run() prints the
 * versions, then goes through libos(), quota() and lua(), which DiagLua.cpp defines; the result of
 * lua() alone becomes its own. The operating-system part shares one os_handle: a failed query
 * returns null or, for the uptime, a negative number, osError() then prints the handle's text, and
 * what a query allocated is freed before the next one. The two Maintenance helpers at the top are
 * no part of the report; they serve code that works on the panel database.
 */
#include "server/Maintenance/Diag.h"

#include "common/Version.h"

#include "common/Quota.h"
#include "common/Lua/os_facts.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Versions.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstdio>
#include <iostream>
#include <memory>

namespace {

// The package family and processor this build was made for, as the build
// found them.
constexpr const char* kDistFamily = QV_DIST_FAMILY;
constexpr const char* kArch = QV_ARCH;

// An error line of the operating-system report: the handle's text.
void osError(os_handle* h)
{
    // The text may be null, and streaming a null char pointer is undefined behaviour, so a
    // placeholder word is printed instead.
    const char* text = os_error_get(h);
    std::cerr << "  ERROR: " << (text ? text : "(null)") << std::endl;
}

// Pads to at least two digits for the clock part of the uptime: 4 becomes "04", 12 stays "12". A
// 64-bit number needs at most 20 characters with its sign, so the buffer of 24 cannot be overrun.
std::string two(long long n)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02lld", n);
    return buf;
}

} // namespace

// Fills the caller's driver first and then connects through it, so the configuration must be
// loaded before the call. The caller has to destroy the connection before the driver; declaring
// the driver variable first gives that order.
std::unique_ptr<DB::Connection> Maintenance::connectConfigured(std::unique_ptr<DB::Driver>& driver)
{
    driver = std::make_unique<DB::Driver>((*cfg)["db_driver"].c_str(), (*cfg)["library_path"].c_str());
    return std::unique_ptr<DB::Connection>(driver->connect((*cfg)["db_host"].c_str(), (*cfg)["db_name"].c_str(),
        (*cfg)["db_user"].c_str(), (*cfg)["db_password"].c_str(), (*cfg)["db_options"].c_str(),
        DB::Driver::Wait::ForServer));
}

// Copies the text into a string, so the result does not depend on the row's next fetch. The
// replacement must itself not be a null pointer, as a std::string is built from it when the column
// is NULL.
std::string Maintenance::columnText(const DB::Row& row, const char* column, const char* null)
{
    const char* v = row.string(column);
    return v ? v : null;
}

bool Diag::run(const std::map<std::string, std::string>& extraVersions)
{
    std::cout << "Versions:\n";
    std::cout << "  Quintovale " << Version::kRelease << " (build " << Version::kBuild << ", commit "
              << Version::kCommit << ")\n";
    std::cout << "  libtessel " << libtessel::Versions::getVersion() << " (" << libtessel::Versions::getCommitHash()
              << ")\n";
    for (const auto& [name, text] : libtessel::Versions::getLibVersions())
        std::cout << "  " << name << " " << text << "\n";
    for (const auto& [name, text] : extraVersions)
        std::cout << "  " << name << " " << text << "\n";
    // The flush puts the versions out before libos() writes errors to the other stream, which
    // keeps the two in order on a terminal.
    std::cout << std::endl;
    libos();
    quota();
    const bool ran = lua();
    if (ran)
        std::cout << "Done." << std::endl;
    return ran;
}

void Diag::libos()
{
    std::cout << "Running OS diagnostics..." << std::endl;
    // One handle serves all queries below and carries the error text of the last failed one, so
    // osError() has to follow a failure directly, before another query is made.
    os_handle* h = os_init();

    std::cout << "FILE SYSTEMS:" << std::endl;
    if (os_fs* list = os_fs_get(h)) {
        for (os_fs* fs = list; fs; fs = fs->next)
            std::cout << "  " << fs->mountpoint << " [" << fs->device << "] (total: " << fs->total
                      << ", free: " << fs->avail << ")" << std::endl;
        // Freed through the head of the list, which is why the loop walks with a pointer of its
        // own.
        os_fs_free(list);
    } else {
        osError(h);
    }

    std::cout << "CPUs:" << std::endl;
    if (os_cpu* list = os_cpu_get(h)) {
        // Names, values and flag bits share one index: bit i of the flags says that counter i is
        // known. Flags of 5 (bits 0 and 2) print only user and system. A new counter needs the
        // same place in both arrays and a higher loop limit.
        static const char* const kCounters[] = {" user=", " nice=", " system=", " idle=", " wait=",
                                                " irq=",  " sirq=", " steal=",  " guest="};
        for (os_cpu* cpu = list; cpu; cpu = cpu->next) {
            const unsigned long long values[] = {cpu->user, cpu->nice, cpu->system, cpu->idle, cpu->wait,
                                                 cpu->irq,  cpu->sirq, cpu->steal,  cpu->guest};
            std::cout << "  CPU: '" << cpu->name << "'";
            for (unsigned i = 0; i < 9; ++i)
                if (cpu->flags & (1u << i))
                    std::cout << kCounters[i] << values[i];
            std::cout << std::endl;
        }
        os_cpu_free(list);
    } else {
        osError(h);
    }

    if (os_cpu_ident* id = os_cpu_ident_get(h)) {
        std::cout << "CPU IDENTIFICATION:" << std::endl;
        // Each field is printed only if its bit says it was found; the bits do not follow the
        // order of printing.
        if (id->flags & 4)
            std::cout << "  Physical CPUs: " << id->physical << std::endl;
        if (id->flags & 1)
            std::cout << "  CPU Vendor: " << id->vendor << std::endl;
        if (id->flags & 2)
            std::cout << "  CPU Model: " << id->model << std::endl;
        if (id->flags & 8)
            std::cout << "  Physical Core Count: " << id->cores << std::endl;
        if (id->flags & 32)
            std::cout << "  Cache: " << id->cache << " KB" << std::endl;
        // The bit only says that the state is known, so the value is tested as well. The logical
        // count is of interest only with hyperthreading on and is therefore nested here.
        if ((id->flags & 64) && id->hyperThreading) {
            std::cout << "  Intel Hyperthreading is enabled!" << std::endl;
            if (id->flags & 16)
                std::cout << "    Logical (HT) Core Count: " << id->extraLogical << std::endl;
        }
        os_cpu_ident_free(id);
    } else {
        osError(h);
    }

    std::cout << "LOAD AVERAGE:" << std::endl;
    // Returned by value, so unlike the lists around it there is nothing to free.
    const os_load load = os_load_get(h);
    std::cout << "  Load: 1min=" << load.load1 << ", 5min=" << load.load5 << ", 15min=" << load.load15 << std::endl;

    std::cout << "MEMORY:" << std::endl;
    if (os_mem* mem = os_mem_get(h)) {
        if (mem->flags & 1)
            std::cout << "  Total Memory: " << mem->total << std::endl;
        if (mem->flags & 2)
            std::cout << "   Free Memory: " << mem->free << std::endl;
        if (mem->flags & 4)
            std::cout << "    Total Swap: " << mem->swapTotal << std::endl;
        if (mem->flags & 8)
            std::cout << "     Free Swap: " << mem->swapFree << std::endl;
        os_mem_free(mem);
    } else {
        osError(h);
    }

    std::cout << "INTERFACES:" << std::endl;
    if (os_if* list = os_if_get(h)) {
        for (os_if* i = list; i; i = i->next) {
            std::cout << "  Name: '" << i->name << "'" << std::endl;
            if (i->flags & 1) {
                // Six pairs of hex digits, five colons and the closing zero make exactly 18
                // characters.
                char mac[18];
                std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", i->mac[0], i->mac[1], i->mac[2],
                              i->mac[3], i->mac[4], i->mac[5]);
                std::cout << "       MAC: " << mac << std::endl;
            }
            for (os_if_addr* a = i->addrs; a; a = a->next) {
                // Other address families are skipped, which lets the line below take everything
                // that is not AF_INET for IPv6.
                if (a->family != AF_INET && a->family != AF_INET6)
                    continue;
                // The cast prints the prefix as a number even if its type is character-sized,
                // which a stream would print as a character.
                std::cout << "       " << (a->family == AF_INET ? "IPv4" : "IPv6") << ": '" << a->addr << "'/"
                          << static_cast<unsigned>(a->prefix) << std::endl;
            }
            if (i->flags & 2) {
                std::cout << "       IN: " << i->bytesIn << " bytes (" << i->packetsIn << " packets)" << std::endl;
                std::cout << "       OUT: " << i->bytesOut << " bytes (" << i->packetsOut << " packets)"
                          << std::endl;
            }
            if (i->flags & 4) {
                std::cout << "       FLAGS:";
                if (i->ifFlags & IFF_UP)
                    std::cout << " UP";
                if (i->ifFlags & IFF_BROADCAST)
                    std::cout << " BROADCAST";
                if (i->ifFlags & IFF_LOOPBACK)
                    std::cout << " LOOPBACK";
                if (i->ifFlags & IFF_NOARP)
                    std::cout << " NOARP";
                std::cout << std::endl;
            }
            if (i->driver)
                std::cout << "       DRIVER: " << i->driver << std::endl;
        }
        os_if_free(list);
    } else {
        osError(h);
    }

    std::cout << "HOSTNAME:" << std::endl;
    if (char* name = os_hostname_get(h)) {
        std::cout << "  Hostname: '" << name << "'" << std::endl;
        os_hostname_free(name);
    } else {
        osError(h);
    }
    // Asked for separately from the short name, so that a host without a resolvable full name
    // still shows the first line.
    if (char* fqdn = os_hostname_fqdn_get(h)) {
        std::cout << "      FQDN: '" << fqdn << "'" << std::endl;
        os_hostname_free(fqdn);
    } else {
        osError(h);
    }

    std::cout << "UPTIME:" << std::endl;
    // Split into days and a rest below one day: 93784 seconds give 1 day and a rest of 7384,
    // printed as "1 days, 02:03:04".
    const long long up = os_uptime(h);
    if (up >= 0) {
        const long long rest = up % 86400;
        std::cout << "  Uptime: " << up / 86400 << " days, " << two(rest / 3600) << ":" << two(rest % 3600 / 60)
                  << ":" << two(rest % 60) << std::endl;
    } else {
        osError(h);
    }
    os_free(h);
}

void Diag::quota()
{
    // Flushed without a line end, so the heading is visible while the query runs; either branch
    // below completes the line.
    std::cout << "QUOTA for group 'root' at path /var/www: " << std::flush;
    // Both the constructor and get() are inside the try, so a failure of either ends up in this
    // line and run() goes on to the Lua section.
    try {
        Quota q(Quota::Group, "root", "/var/www");
        q.get();
        std::cout << "OK - kb_used=" << q.getKbUsed() << ", inodes_used=" << q.getInoUsed() << std::endl;
    } catch (const std::exception& e) {
        std::cout << "ERROR - " << e.what() << std::endl;
    }
}

nlohmann::json Diag::libVersions(const std::string& role)
{
    // Nested braces whose elements are all pairs starting with a string become JSON objects. The
    // empty list is written as json::array() so that "libs" is an array even when no library is
    // added.
    nlohmann::json doc = {
        {"name", "Quintovale"},
        {"app", role},
        {"version", Version::kRelease},
        {"buildId", Version::kBuild},
        {"libtessel",
            {{"version", libtessel::Versions::getVersion()}, {"commit", libtessel::Versions::getCommitHash()}}},
        {"libs", nlohmann::json::array()},
        {"distFamily", kDistFamily},
        {"arch", kArch},
    };
    for (const auto& [name, text] : libtessel::Versions::getLibVersions())
        doc["libs"].push_back({{"name", name}, {"version", text}});
    return doc;
}
