#pragma once
// The panel server process's DNS resolver (one validating libunbound
// context) and the host check before a certificate is ordered.
//
// Threads: any thread may look up or check; all lookups share the one
// context under one process-wide mutex and run one at a time, each waiting
// at most 5 seconds for the resolver's next answer, less once cleanup()
// has begun.

#include <cstdint>
#include <string>
#include <vector>

namespace DB {
class Connection;
}

class DnsLookup {
public:
    struct result_st {
        bool ok = false;
        std::string error;
        bool nxdomain = false;
        bool secure = false;
        bool bogus = false;
        std::string whyBogus;
        int32_t answerTtl = 600;
        std::vector<std::string> addresses;
    };

    static constexpr const char* kTrustAnchorFile = "/var/lib/quintovale/unbound.key";

    // Tests the resolver with a lookup of testHost; when the own resolution
    // from the root fails, falls back to the system's resolvers for good.
    static void init(const std::string& testHost, bool useSystemResolvers);
    static void init(const char* testHost, bool useSystemResolvers) { init(std::string(testHost ? testHost : ""), useSystemResolvers); }
    // The same test on a thread of its own, so that a resolver that cannot
    // reach the root (seconds of time-outs) does not hold the process's
    // start; lookups meanwhile wait for it. cleanup() ends it.
    static void initInBackground(const std::string& testHost, bool useSystemResolvers);
    // type: 1 A, 28 AAAA; others answer without addresses.
    static result_st lookup(const char* name, int type);
    static void cleanup();

    // Where the context is configured from (read when it is next created):
    // the DNSSEC trust anchor file and the resolver configuration read when
    // the system's resolvers are used (empty: the system's own).
    static void setTrustAnchorFile(const std::string& file);
    static void setResolvConf(const std::string& file);
    static bool usesSystemResolvers();
    // The version of the resolver library the process runs with (empty
    // when it cannot be loaded).
    static std::string libraryVersion();
};

class DnsCheck {
public:
    // An IPv4 address inside one of the special-purpose networks; the
    // version is not used (addresses that are no IPv4 text are not).
    static bool isPrivate(uint8_t version, const std::string& address);
    // Whether the host name resolves to addresses the panel serves for it.
    static DnsLookup::result_st check(DB::Connection& conn, const char* name);
    // All names in turn; at the first failure the error names the host and
    // the result is false.
    static bool checkDomains(DB::Connection& conn, const std::vector<std::string>& names, std::string& error);
    static void cleanup();
};
