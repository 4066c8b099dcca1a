/*
 * Resolves host names through one shared, lazily created libunbound context and compares the
 * answers with the addresses the database holds for a host. A check reads the expected addresses
 * first, then runs an A and an AAAA lookup, each of which takes the process-wide lookup mutex,
 * builds the context if there is none, and waits for the answer with the mutex held. The settings
 * are read only while a context is being built, so a change reaches lookups only after the old
 * context is dropped. The start's test can run on its own thread, which cleanup stops and joins
 * before it deletes the context.
 */
#include "server/Dns/DnsLookup.h"

#include "server/Objects/Core/HostNames.h"

#include "common/Util.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <poll.h>
#include <unbound.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <atomic>
#include <mutex>
#include <thread>

namespace {

// libunbound is loaded at run time with its own symbols bound first: it is
// built against libevent, and libev, which this program links, exports
// libevent's function names with its own structures behind them. Bound the
// ordinary way, the resolver's first query writes past libev's objects.
struct UnboundLib {
    // The function pointers are usable only if ctx_create is set: loadUnbound() leaves it null on
    // any failure, and error then holds the reason.
    void* handle = nullptr;
    decltype(&ub_ctx_create) ctx_create = nullptr;
    decltype(&ub_ctx_delete) ctx_delete = nullptr;
    decltype(&ub_ctx_set_option) ctx_set_option = nullptr;
    decltype(&ub_ctx_resolvconf) ctx_resolvconf = nullptr;
    decltype(&ub_ctx_async) ctx_async = nullptr;
    decltype(&ub_ctx_set_fwd) ctx_set_fwd = nullptr;
    decltype(&ub_resolve_async) resolve_async = nullptr;
    decltype(&ub_fd) fd = nullptr;
    decltype(&ub_process) process = nullptr;
    decltype(&ub_cancel) cancel = nullptr;
    decltype(&ub_strerror) strerror = nullptr;
    decltype(&ub_resolve_free) resolve_free = nullptr;
    decltype(&ub_version) version = nullptr;
    std::string error;
};

// Stores the address of one library function in fn, whose type comes from the library's own
// header. On failure fn is null and lib.error names the symbol.
template <class F>
bool symbol(UnboundLib& lib, F& fn, const char* name)
{
    fn = reinterpret_cast<F>(dlsym(lib.handle, name));
    if (!fn)
        lib.error = std::string("libunbound has no ") + name;
    return fn != nullptr;
}

UnboundLib loadUnbound()
{
    UnboundLib lib;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtime ends a process that loads a library with a
    // symbol scope of its own, and without one libunbound's event calls
    // would reach the event loop's library: a sanitizer build has no
    // resolver of its own and says so.
    lib.error = "libunbound is not loaded in a sanitizer build (it needs a symbol scope of its own)";
    return lib;
#endif
    // RTLD_DEEPBIND makes the library prefer its own symbols and those of its dependencies over
    // the program's. RTLD_LOCAL keeps its names from serving other libraries, and RTLD_NOW turns
    // an unresolved reference into a load error here instead of a crash at a later call.
    lib.handle = dlopen("libunbound.so.8", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!lib.handle) {
        const char* e = dlerror();
        lib.error = e ? e : "libunbound cannot be loaded";
        return lib;
    }
    // The chain stops at the first missing symbol, so the error names that one and later pointers
    // stay null. Clearing ctx_create marks the whole library unusable, because
    // createContextLocked() tests nothing else. As version is fetched last, it is set only when
    // everything before it was found.
    if (!(symbol(lib, lib.ctx_create, "ub_ctx_create") && symbol(lib, lib.ctx_delete, "ub_ctx_delete") &&
            symbol(lib, lib.ctx_set_option, "ub_ctx_set_option") &&
            symbol(lib, lib.ctx_resolvconf, "ub_ctx_resolvconf") && symbol(lib, lib.ctx_async, "ub_ctx_async") &&
            symbol(lib, lib.ctx_set_fwd, "ub_ctx_set_fwd") &&
            symbol(lib, lib.resolve_async, "ub_resolve_async") && symbol(lib, lib.fd, "ub_fd") &&
            symbol(lib, lib.process, "ub_process") && symbol(lib, lib.cancel, "ub_cancel") &&
            symbol(lib, lib.strerror, "ub_strerror") && symbol(lib, lib.resolve_free, "ub_resolve_free") &&
            symbol(lib, lib.version, "ub_version")))
        lib.ctx_create = nullptr;
    return lib;
}

// Loaded once, never unloaded (the resolver's threads may outlive a
// context's deletion by a moment).
const UnboundLib& unbound()
{
    // Initialisation of a function-local static runs once even if several threads arrive together;
    // a failed load is kept as well and is not tried again.
    static const UnboundLib lib = loadUnbound();
    return lib;
}

// Guards the context, every use of it, and the three settings below that shape it. Functions
// ending in Locked expect the caller to hold it.
std::mutex lookupMutex;
ub_ctx* lookupCtx = nullptr;
// The start's resolver test, run beside the server's loop; cleanup ends its
// wait early and joins it. Never destroyed: a process that exits without
// cleanup must not end in the destructor of a running thread.
std::thread* resolverTest = nullptr;
// Guards the resolverTest pointer only. The test thread never takes it, so cleanup() can hold it
// while joining.
std::mutex resolverTestMutex;
// Atomic because a waiting lookup reads it while holding lookupMutex, whereas cleanup() sets it
// under the other mutex.
std::atomic<bool> stopping{false};
bool systemResolvers = false;
std::string trustAnchorFile = DnsLookup::kTrustAnchorFile;
std::string resolvConfFile;

// Debian's copy of the root key, for an installation whose own anchor file
// has not been provisioned yet.
constexpr const char* kPackagedRootKey = "/usr/share/dns/root.key";
// Per wait, as long as answers keep coming; and for the whole lookup, so
// that a resolver trickling answers cannot hold every other lookup.
constexpr int kWaitMs = 5000;
// How often a wait looks whether the process is shutting down.
constexpr int kStopCheckMs = 100;
constexpr auto kLookupLimit = std::chrono::seconds(30);
// The longest host name in text form without a trailing dot; shownName() cuts longer input to this
// length.
constexpr size_t kNameShown = 253;

// Receives the outcome of one query and lives on the stack of lookup(). No lock or atomic is
// needed: the library calls queryDone() from within ub_process(), thus on the thread that waits.
// Once done is set, result belongs to lookup(), which must free it.
struct PendingQuery {
    bool done = false;
    int err = 0;
    ub_result* result = nullptr;
};

void queryDone(void* arg, int err, ub_result* result)
{
    auto* q = static_cast<PendingQuery*>(arg);
    q->done = true;
    q->err = err;
    q->result = result;
}

// Safe to call without a context. Resetting the pointer makes the next lookup build a new one from
// the current settings.
void dropContextLocked()
{
    if (lookupCtx)
        unbound().ctx_delete(lookupCtx);
    lookupCtx = nullptr;
}

// Builds and configures a context and publishes it in lookupCtx only at the end, so a failure
// leaves lookupCtx null and the next lookup tries again. All options must be set here, since
// libunbound refuses changes once the first query has started.
bool createContextLocked(DnsLookup::result_st& res)
{
    const UnboundLib& ub = unbound();
    ub_ctx* ctx = ub.ctx_create ? ub.ctx_create() : nullptr;
    if (!ctx) {
        res.error = "Can't create DNS lookup context";
        if (!ub.ctx_create)
            res.error += " (" + ub.error + ")";
        return false;
    }
    std::string anchor = trustAnchorFile;
    // The packaged key stands in only for the default path. A path chosen through
    // setTrustAnchorFile() is never replaced, so an unreadable one is an error.
    if (anchor == DnsLookup::kTrustAnchorFile && access(anchor.c_str(), R_OK) != 0 &&
        access(kPackagedRootKey, R_OK) == 0)
        anchor = kPackagedRootKey;
    // The library reads the file only when the first query starts; a file
    // that cannot be read is reported here instead of as an unexplained
    // initialisation failure of every lookup.
    int rc = access(anchor.c_str(), R_OK) == 0 ? ub.ctx_set_option(ctx, "trust-anchor-file:", anchor.c_str()) : -1;
    if (rc != 0) {
        res.error = "Can't set trust anchor file for DNSSEC validation (" + anchor +
            "): " + (rc == -1 ? std::string(strerror(errno)) : std::string(ub.strerror(rc)));
        ub.ctx_delete(ctx);
        return false;
    }
    if (systemResolvers) {
        // The system's resolver is often a local one (127.0.0.53 and the
        // like), which the library would otherwise refuse to ask.
        ub.ctx_set_option(ctx, "do-not-query-localhost:", "no");
        if (resolvConfFile.empty()) {
            ub.ctx_resolvconf(ctx, nullptr);
        } else {
            // A configuration of its own may name a resolver with its port
            // ("address@port"), which the library's own reader cuts off.
            std::ifstream in(resolvConfFile);
            std::string line;
            while (std::getline(in, line)) {
                std::istringstream words(line);
                std::string key, address;
                // Only lines whose first word is exactly nameserver count; words after the address
                // are ignored. Each match adds one more forwarder.
                if (words >> key >> address && key == "nameserver")
                    ub.ctx_set_fwd(ctx, address.c_str());
            }
        }
    }
    // Caps caching at 60 seconds: a record published with a TTL of 3600 is asked for again after a
    // minute, so a corrected DNS entry is soon seen.
    ub.ctx_set_option(ctx, "cache-max-ttl:", "60");
    // The value 1 makes the library resolve in a thread instead of a forked process. It has to be
    // chosen before the first asynchronous query.
    ub.ctx_async(ctx, 1);
    lookupCtx = ctx;
    return true;
}

// Makes a name fit for a log line or message: null becomes an empty string, and control characters
// become question marks, so a line break in a name cannot start a new log line.
std::string shownName(const char* name)
{
    std::string s(name ? name : "");
    if (s.size() > kNameShown)
        s.resize(kNameShown);
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return s;
}

bool lookupName(const char* name)
{
    const size_t n = name ? strlen(name) : 0;
    // 254 allows the 253 characters of a full name plus a trailing dot. Whether labels are well
    // formed is not examined here; only blanks and control characters are refused below.
    if (n == 0 || n > 254)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(name[i]) <= 0x20 || name[i] == 0x7f)
            return false;
    return true;
}

} // namespace

void DnsLookup::setTrustAnchorFile(const std::string& file)
{
    std::lock_guard<std::mutex> lock(lookupMutex);
    trustAnchorFile = file;
}

void DnsLookup::setResolvConf(const std::string& file)
{
    std::lock_guard<std::mutex> lock(lookupMutex);
    resolvConfFile = file;
}

bool DnsLookup::usesSystemResolvers()
{
    std::lock_guard<std::mutex> lock(lookupMutex);
    return systemResolvers;
}

// Sends one query and waits for its answer with the mutex held. The flag ok means that an answer
// was processed, not that it is good: a missing domain, an empty answer and a bogus one all return
// ok as true, so callers must also look at nxdomain, bogus and addresses.
DnsLookup::result_st DnsLookup::lookup(const char* name, int type)
{
    result_st res;
    const std::string failed = "Lookup of '" + shownName(name) + "' failed: ";
    if (!lookupName(name)) {
        res.error = failed + "invalid host name";
        return res;
    }
    PendingQuery q;
    const UnboundLib& ub = unbound();
    {
        std::lock_guard<std::mutex> lock(lookupMutex);
        if (!lookupCtx && !createContextLocked(res))
            return res;
        int asyncId = 0;
        // The 1 after the type is the DNS class IN. The library keeps the address of q, so every
        // exit before the callback has run must cancel the query first.
        int rc = ub.resolve_async(lookupCtx, name, type, 1, &q, queryDone, &asyncId);
        if (rc != 0) {
            res.error = failed + ub.strerror(rc);
            // A context that could not start (its configuration failed to
            // load) is not kept: the next lookup builds a new one.
            if (rc == UB_INITFAIL)
                dropContextLocked();
            return res;
        }
        const auto deadline = std::chrono::steady_clock::now() + kLookupLimit;
        while (!q.done) {
            // Tested between waits only. A wait begun just before the 30 seconds are over can add
            // up to 5 more.
            if (std::chrono::steady_clock::now() >= deadline) {
                ub.cancel(lookupCtx, asyncId);
                res.error = failed + "timeout";
                return res;
            }
            pollfd p{ub.fd(lookupCtx), POLLIN, 0};
            int n = 0;
            // Up to 50 polls of 100 ms make one 5 second wait. With stopping set the loop ends
            // with n still 0, so a shutdown is reported as a timeout.
            for (int waited = 0; waited < kWaitMs && n == 0 && !stopping; waited += kStopCheckMs)
                n = poll(&p, 1, kStopCheckMs);
            if (n == 0) {
                ub.cancel(lookupCtx, asyncId);
                res.error = failed + "timeout";
                return res;
            }
            if (n < 0) {
                // A signal merely interrupted the wait. Starting over is bounded by the deadline,
                // which is not moved.
                if (errno == EINTR)
                    continue;
                // Saved first because the cancel call may change errno.
                const int e = errno;
                ub.cancel(lookupCtx, asyncId);
                res.error = failed + "poll(): " + strerror(e);
                return res;
            }
            rc = ub.process(lookupCtx);
            if (rc != 0 && !q.done) {
                // Cancelled, the callback is not called any more: the query
                // object on this stack is safe to leave.
                ub.cancel(lookupCtx, asyncId);
                res.error = failed + ub.strerror(rc);
                return res;
            }
        }
    }
    // From here on only the result is used, so the mutex is already released. The owner frees the
    // result on every return below and does nothing for a null one.
    std::unique_ptr<ub_result, decltype(ub.resolve_free)> result(q.result, ub.resolve_free);
    if (q.err != 0) {
        res.error = failed + ub.strerror(q.err);
        return res;
    }
    if (!result) {
        res.error = failed + "no result";
        return res;
    }
    res.nxdomain = result->nxdomain != 0;
    res.secure = result->secure != 0;
    res.bogus = result->bogus != 0;
    if (res.bogus && result->why_bogus)
        res.whyBogus = result->why_bogus;
    res.answerTtl = result->ttl;
    // An answer without records, such as NXDOMAIN or a host with no AAAA record, counts as a
    // completed lookup. The error text is still filled in, for init() to log.
    if (!result->havedata) {
        res.error = "got no response";
        res.ok = true;
        return res;
    }
    // The data array ends with a null pointer. Records whose length does not suit the type, 4
    // bytes for A and 16 for AAAA, are skipped.
    for (int i = 0; result->data[i]; ++i) {
        char text[INET6_ADDRSTRLEN] = {};
        if (type == 1 && result->len[i] == 4) {
            inet_ntop(AF_INET, result->data[i], text, sizeof text);
            res.addresses.push_back(text);
        } else if (type == 28 && result->len[i] == 16) {
            inet_ntop(AF_INET6, result->data[i], text, sizeof text);
            std::string s = text;
            // An IPv4-mapped address loses its seven-character prefix, so it compares equal to
            // plain IPv4 text. The dot is required because other IPv6 addresses, such as
            // ::ffff:1:2:3, begin with the same characters.
            if (s.rfind("::ffff:", 0) == 0 && s.find('.') != std::string::npos)
                s = s.substr(7);
            res.addresses.push_back(s);
        }
    }
    res.ok = true;
    return res;
}

void DnsLookup::init(const std::string& testHost, bool useSystemResolvers)
{
    {
        std::lock_guard<std::mutex> lock(lookupMutex);
        // Read only when a context is created; one that already exists keeps its resolvers.
        systemResolvers = useSystemResolvers;
    }
    result_st r = lookup(testHost.c_str(), 1);
    if (r.ok && !r.addresses.empty()) {
        Log::logf(Log::DEBUG, 0, nullptr, 0, "DNS lookup of '%s' successful: %s", testHost.c_str(),
            r.addresses.front().c_str());
        return;
    }
    Log::logf(Log::INFO, 0, nullptr, 0, "using external DNS resolvers (lookup of '%s' failed: %s)", testHost.c_str(),
        r.error.c_str());
    {
        std::lock_guard<std::mutex> lock(lookupMutex);
        // Without dropping the context the second lookup would reuse the one that has just failed,
        // and the new flag would have no effect. Both changes are made under one lock, so no other
        // lookup can rebuild it with the old flag in between.
        dropContextLocked();
        systemResolvers = true;
    }
    r = lookup(testHost.c_str(), 1);
    if (r.ok && !r.addresses.empty())
        Log::logf(Log::DEBUG, 0, nullptr, 0, "DNS lookup (external) of '%s' successful: %s", testHost.c_str(),
            r.addresses.front().c_str());
    else
        Log::logf(Log::INFO, 0, nullptr, 0, "external DNS lookup of '%s' failed: %s", testHost.c_str(),
            r.error.c_str());
}

std::string DnsLookup::libraryVersion()
{
    const UnboundLib& ub = unbound();
    return ub.version ? ub.version() : "";
}

void DnsLookup::initInBackground(const std::string& testHost, bool useSystemResolvers)
{
    std::lock_guard<std::mutex> lock(resolverTestMutex);
    // The pointer stays set after the test has finished, so further calls do nothing until
    // cleanup() has run.
    if (resolverTest)
        return;
    stopping = false;
    // The host name is captured by value because the caller's string may be gone before the thread
    // reads it.
    resolverTest = new std::thread([testHost, useSystemResolvers] { init(testHost, useSystemResolvers); });
}

void DnsLookup::cleanup()
{
    {
        std::lock_guard<std::mutex> lock(resolverTestMutex);
        if (resolverTest) {
            stopping = true;
            // The join must come before lookupMutex is taken: the test thread needs that mutex to
            // finish, and holding it here would deadlock.
            resolverTest->join();
            delete resolverTest;
            resolverTest = nullptr;
            // Reset so that lookups after a cleanup wait normally again; such a lookup simply
            // creates a new context.
            stopping = false;
        }
    }
    std::lock_guard<std::mutex> lock(lookupMutex);
    dropContextLocked();
}

bool DnsCheck::isPrivate(uint8_t /*version*/, const std::string& address)
{
    static const struct {
        const char* net;
        int bits;
    } networks[] = {
        {"0.0.0.0", 8}, {"10.0.0.0", 8}, {"100.64.0.0", 10}, {"127.0.0.0", 8}, {"169.254.0.0", 16},
        {"172.16.0.0", 12}, {"192.0.0.0", 24}, {"192.0.0.0", 29}, {"192.0.0.8", 32}, {"192.0.0.9", 32},
        {"192.0.0.10", 32}, {"192.0.0.170", 32}, {"192.0.2.0", 24}, {"192.31.196.0", 24}, {"192.52.193.0", 24},
        {"192.88.99.0", 24}, {"192.168.0.0", 16}, {"192.175.48.0", 24}, {"198.18.0.0", 15}, {"198.51.100.0", 24},
        {"203.0.113.0", 24}, {"240.0.0.0", 4}, {"255.255.255.255", 32},
    };
    in_addr a{};
    // Anything that is not dotted IPv4 text, including every IPv6 address, is reported as not
    // private.
    if (inet_pton(AF_INET, address.c_str(), &a) != 1)
        return false;
    const uint32_t ip = ntohl(a.s_addr);
    for (const auto& n : networks) {
        in_addr na{};
        inet_pton(AF_INET, n.net, &na);
        // For 12 bits the shift by 20 gives 0xFFF00000, so 172.16 to 172.31 match and 172.32 does
        // not. Zero bits need their own case, as shifting a 32-bit value by 32 is undefined.
        const uint32_t mask = n.bits == 0 ? 0 : ~uint32_t(0) << (32 - n.bits);
        if ((ip & mask) == ntohl(na.s_addr))
            return true;
    }
    return false;
}

// Passes when DNS returns at least one address and every address returned is among those stored
// for the host. With A and B stored, an answer of A alone passes, while A and C fails and names C.
DnsLookup::result_st DnsCheck::check(DB::Connection& conn, const char* name)
{
    DnsLookup::result_st res;
    if (!name || !*name) {
        res.error = "Invalid (empty) hostname";
        return res;
    }
    uint64_t subdomainId = 0;
    try {
        subdomainId = Objects::HostNames::getIdsByName(conn, 0, name, "en", true, 0).second;
    } catch (const DB::DBException&) {
        throw;
    } catch (const std::exception& e) {
        res.error = std::string("Invalid hostname: ") + e.what();
        return res;
    }
    std::vector<std::string> expected;
    {
        auto s =
            conn.prepare("SELECT IP_VERSION, IP_ADDRESS, IP_NAT FROM SUBDOMAINS, IPGROUPADDRS, IPS WHERE SD_ID=:1 AND "
                         "IGA_GROUPID=SD_IPGROUPID AND IP_ID=IGA_IPID ORDER BY IP_ID");
        s->bindUInt64(&subdomainId);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            const char* nat = row->isNull("IP_NAT") ? nullptr : row->string("IP_NAT");
            const char* addr = row->isNull("IP_ADDRESS") ? nullptr : row->string("IP_ADDRESS");
            // A NAT address takes precedence over the address itself, since it is the one the
            // outside sees. A row with neither is skipped.
            const std::string published = nat && *nat ? nat : addr ? addr : "";
            if (published.empty())
                continue;
            // Not reachable from the outside: nothing public to compare.
            if (row->uint32("IP_VERSION") == 4 && isPrivate(4, published)) {
                res.ok = true;
                return res;
            }
            expected.push_back(published);
        }
    }
    if (expected.empty()) {
        res.error = "DNS error: no IPs defined";
        return res;
    }
    std::vector<std::string> found;
    for (const auto& [type, label] : {std::pair<int, const char*>{1, "A"}, {28, "AAAA"}}) {
        DnsLookup::result_st r = DnsLookup::lookup(name, type);
        // The last positive TTL wins: 300 for A and then 120 for AAAA leaves 120. It is copied
        // before the tests below, so a failed result carries it too.
        if (r.answerTtl > 0)
            res.answerTtl = r.answerTtl;
        if (!r.ok) {
            res.error = std::string("DNS lookup failed (") + label + "): " + r.error;
            return res;
        }
        if (r.nxdomain) {
            res.error = "DNS lookup failed: domain not found (NXDOMAIN)";
            return res;
        }
        if (r.bogus) {
            res.error = "DNSSEC problem detected: " + r.whyBogus;
            return res;
        }
        found.insert(found.end(), r.addresses.begin(), r.addresses.end());
    }
    // The binary search below needs expected in sorted order. Addresses are compared as text, so
    // stored ones must be spelled the way inet_ntop() writes them.
    common::Util::SortUnique(expected);
    common::Util::SortUnique(found);
    if (found.empty()) {
        res.error = "DNS error: got no IP address for the domain";
        return res;
    }
    std::string unknown;
    for (const std::string& f : found)
        if (!std::binary_search(expected.begin(), expected.end(), f))
            unknown += (unknown.empty() ? "" : ", ") + f;
    if (!unknown.empty()) {
        res.error = "DNS error: unknown/invalid IP(s) found in DNS: " + unknown;
        return res;
    }
    res.ok = true;
    return res;
}

// An empty list passes. A database exception from check() is not caught here and ends the loop.
bool DnsCheck::checkDomains(DB::Connection& conn, const std::vector<std::string>& names, std::string& error)
{
    for (const std::string& name : names) {
        Log::logf(Log::DEBUG, 0, nullptr, 0, "checking DNS record for '%s'...", shownName(name.c_str()).c_str());
        DnsLookup::result_st r = check(conn, name.c_str());
        if (!r.ok) {
            Log::logf(Log::INFO, 0, nullptr, 0, "DNS check for '%s' failed: %s", shownName(name.c_str()).c_str(),
                r.error.c_str());
            error = name + ": DNS check failed: " + r.error;
            return false;
        }
    }
    return true;
}

void DnsCheck::cleanup()
{
    DnsLookup::cleanup();
}
