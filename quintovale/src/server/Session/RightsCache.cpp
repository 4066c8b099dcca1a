#include "server/Session/RightsCache.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/db.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace {

struct RightsEntry {
    uint64_t generation;
    uint64_t poolSerial;
    time_t loaded;
    RightsCache::Rights rights;
};

std::atomic<uint64_t> gGeneration{1};
std::atomic<time_t> gMaxAge{RightsCache::kDefaultMaxAgeSeconds};
std::mutex gRightsMtx;
std::unordered_map<uint64_t, RightsEntry> gEntries;

void rightsWritten()
{
    gGeneration.fetch_add(1, std::memory_order_acq_rel);
}

uint64_t keyOf(uint32_t customerId, uint32_t userId)
{
    return (static_cast<uint64_t>(customerId) << 32) | userId;
}

// The tables the effective rights are read from. Registered while the
// program loads, before any thread prepares a statement.
const char* const kRightsTables[] = {"CUSTOMERPERMISSIONS", "USERPERMISSIONS", "GROUPCUSTOMERS", "GROUPUSERS",
                                     "GROUPPERMISSIONS"};
const int kWatch = db_watch_tables(kRightsTables, static_cast<int>(sizeof(kRightsTables) / sizeof(kRightsTables[0])),
                                   rightsWritten);

} // namespace

uint64_t RightsCache::generation()
{
    (void)kWatch;
    return gGeneration.load(std::memory_order_acquire);
}

bool RightsCache::find(uint32_t customerId, uint32_t userId, Rights& out)
{
    const uint64_t current = generation();
    const uint64_t serial = DbPool::serial();
    const time_t now = time(nullptr);
    std::lock_guard<std::mutex> lock(gRightsMtx);
    auto it = gEntries.find(keyOf(customerId, userId));
    if (it == gEntries.end())
        return false;
    const RightsEntry& e = it->second;
    // A clock stepped back counts as old as well.
    if (e.generation != current || e.poolSerial != serial || now < e.loaded || now - e.loaded >= maxAge()) {
        gEntries.erase(it);
        return false;
    }
    out = e.rights;
    return true;
}

void RightsCache::store(uint32_t customerId, uint32_t userId, uint64_t generationBeforeRead, const Rights& rights)
{
    if (maxAge() == 0 || generationBeforeRead != generation())
        return;
    const uint64_t serial = DbPool::serial();
    std::lock_guard<std::mutex> lock(gRightsMtx);
    if (gEntries.size() >= kMaxEntries)
        gEntries.clear();
    gEntries[keyOf(customerId, userId)] = RightsEntry{generationBeforeRead, serial, time(nullptr), rights};
}

void RightsCache::invalidate()
{
    rightsWritten();
}

void RightsCache::forget(uint32_t customerId, uint32_t userId)
{
    std::lock_guard<std::mutex> lock(gRightsMtx);
    gEntries.erase(keyOf(customerId, userId));
}

time_t RightsCache::maxAge()
{
    return gMaxAge.load(std::memory_order_relaxed);
}

void RightsCache::setMaxAge(time_t seconds)
{
    gMaxAge.store(seconds, std::memory_order_relaxed);
    invalidate();
}
