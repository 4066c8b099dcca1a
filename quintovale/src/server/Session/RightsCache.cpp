/*
 * Keeps three maps of rights read from the database: a user's whole list, single yes-or-no
 * answers, and a user's rights on one object. Each entry carries the generation, pool serial and
 * time that stillValid() compares on lookup. A write to a watched table moves gGeneration and
 * leaves the maps alone, so outdated entries go when they are next looked up, replaced or cleared.
 * A fill notes the generation, reads without holding gRightsMtx, and keeps the result only if the
 * generation is still the same.
 */
#include "server/Session/RightsCache.h"

#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/db.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

namespace {

// The first three fields decide whether the entry may still be used, and the other two entry types
// repeat them. loaded is the time the entry was stored, in whole seconds.
struct RightsEntry {
    uint64_t generation;
    uint64_t poolSerial;
    time_t loaded;
    RightsCache::Rights rights;
};

struct ObjectKey {
    uint32_t customerId, userId;
    RightsCache::ObjectRight right;
    bool operator==(const ObjectKey& o) const
    {
        return customerId == o.customerId && userId == o.userId && right.module == o.right.module &&
               right.permission == o.right.permission && right.objectType == o.right.objectType &&
               right.objectId == o.right.objectId;
    }
};

struct ObjectKeyHash {
    size_t operator()(const ObjectKey& k) const
    {
        uint64_t h = (static_cast<uint64_t>(k.customerId) << 32) | k.userId;
        for (uint32_t v : {k.right.module, k.right.permission, k.right.objectType, k.right.objectId})
            h = (h ^ v) * 0x100000001b3ULL;
        // Multiplying carries bits only upwards, so customerId, which starts in the upper 32 bits,
        // would never reach the lower half of h. The shift folds it down, so that tables which
        // pick a bucket by the low bits tell customers apart.
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

// A refusal is kept just like a grant, so granted == false is a valid answer and not a sign of a
// missing entry.
struct ObjectEntry {
    uint64_t generation;
    uint64_t poolSerial;
    time_t loaded;
    bool granted;
};

struct ObjectRightsKey {
    uint32_t customerId, userId, objectType;
    uint64_t objectId;
    bool operator==(const ObjectRightsKey&) const = default;
};

struct ObjectRightsKeyHash {
    size_t operator()(const ObjectRightsKey& k) const
    {
        uint64_t h = (static_cast<uint64_t>(k.customerId) << 32) | k.userId;
        for (uint64_t v : {static_cast<uint64_t>(k.objectType), k.objectId})
            h = (h ^ v) * 0x100000001b3ULL;
        // The fold also brings down the upper half of the 64-bit objectId, which the
        // multiplication alone would leave out of the low bits.
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

struct ObjectRightsEntry {
    uint64_t generation;
    uint64_t poolSerial;
    time_t loaded;
    RightsCache::ObjectRights rights;
};

// Starts at 1 and only counts up, so the stamp 0 of a transaction without one never matches. It is
// initialized before any dynamic initializer runs, so the registrations below can rely on it.
std::atomic<uint64_t> gGeneration{1};
// Moves on with every entry kept, dropped or made stale (see changes()).
std::atomic<uint64_t> gChanges{1};
std::atomic<time_t> gMaxAge{RightsCache::kDefaultMaxAgeSeconds};
// Guards the three maps. The counters are atomics instead, so rightsWritten() needs no lock when
// the database layer calls it.
std::mutex gRightsMtx;
std::unordered_map<uint64_t, RightsEntry> gEntries;
std::unordered_map<ObjectKey, ObjectEntry, ObjectKeyHash> gObjects;
std::unordered_map<ObjectRightsKey, ObjectRightsEntry, ObjectRightsKeyHash> gObjectRights;

// One rule for both kinds of entry. A clock stepped back counts as old as
// well.
bool stillValid(uint64_t generation, uint64_t poolSerial, time_t loaded, uint64_t currentGeneration,
                uint64_t currentSerial, time_t now)
{
    // With a maximum age of 5, an entry loaded at second 100 holds up to 104 and is stale at 105;
    // at 99 it is stale too. With 0 nothing is valid.
    return generation == currentGeneration && poolSerial == currentSerial && now >= loaded &&
           now - loaded < RightsCache::maxAge();
}

void rightsWritten()
{
    // The generation moves first: whoever sees the new count in changes() then also sees the
    // entries as stale.
    gGeneration.fetch_add(1, std::memory_order_acq_rel);
    gChanges.fetch_add(1, std::memory_order_acq_rel);
}

void changed()
{
    // Leaves the generation alone, since one entry kept or dropped says nothing about the others.
    gChanges.fetch_add(1, std::memory_order_acq_rel);
}

uint64_t keyOf(uint32_t customerId, uint32_t userId)
{
    // Customer 2 with user 5 gives 0x0000000200000005; each half keeps its 32 bits, so no two
    // pairs share a key.
    return (static_cast<uint64_t>(customerId) << 32) | userId;
}

// The tables the effective rights are read from. Registered while the
// program loads, before any thread prepares a statement.
const char* const kRightsTables[] = {"CUSTOMERPERMISSIONS", "USERPERMISSIONS", "GROUPCUSTOMERS", "GROUPUSERS",
                                     "GROUPPERMISSIONS"};
const int kWatch = db_watch_tables(kRightsTables, static_cast<int>(sizeof(kRightsTables) / sizeof(kRightsTables[0])),
                                   rightsWritten);

uint64_t currentGeneration()
{
    return gGeneration.load(std::memory_order_acquire);
}

// Each transaction keeps the generation of its BEGIN: its reads may come
// from a snapshot older than a right committed since.
const bool kStamped = (db_stamp_transactions(currentGeneration), true);

} // namespace

uint64_t RightsCache::generation()
{
    (void)kWatch;
    (void)kStamped;
    return currentGeneration();
}

uint64_t RightsCache::generationFor(const DB::Connection& db)
{
    // A transaction's reads see what was committed at its BEGIN at the
    // latest (SQLite's WAL and InnoDB's REPEATABLE READ keep the snapshot
    // of its first read): a right committed since then is unseen, and an
    // entry filled with the generation of now would keep the old rights as
    // current. 0 (no stamp) matches no generation and keeps nothing.
    if (db.inTransaction())
        return db.transactionStamp();
    return generation();
}

namespace {

// Runs use on the user's valid entry, under the lock; an outdated entry is
// dropped. False when there is none.
template <typename F>
bool withValidEntry(uint32_t customerId, uint32_t userId, F&& use)
{
    // Taken before the lock. If a newer entry is stored in between, it fails the comparison and is
    // dropped, which costs another read but never serves an old right.
    const uint64_t current = RightsCache::generation();
    const uint64_t serial = DbPool::serial();
    const time_t now = time(nullptr);
    std::lock_guard<std::mutex> lock(gRightsMtx);
    auto it = gEntries.find(keyOf(customerId, userId));
    if (it == gEntries.end())
        return false;
    const RightsEntry& e = it->second;
    if (!stillValid(e.generation, e.poolSerial, e.loaded, current, serial, now)) {
        gEntries.erase(it);
        changed();
        return false;
    }
    // The reference points into the map, so use has to finish with it here. It must not call back
    // into the cache: the mutex is not recursive.
    use(e.rights);
    return true;
}

} // namespace

bool RightsCache::find(uint32_t customerId, uint32_t userId, Rights& out)
{
    // out is replaced as a whole on a hit and left untouched on a miss.
    return withValidEntry(customerId, userId, [&](const Rights& rights) { out = rights; });
}

std::optional<bool> RightsCache::holds(uint32_t customerId, uint32_t userId, Permissions::Pair right)
{
    bool held = false;
    if (!withValidEntry(customerId, userId, [&](const Rights& rights) {
            held = std::find(rights.begin(), rights.end(), Rights::value_type{right.module(), right.permission()}) !=
                   rights.end();
        }))
        return std::nullopt;
    // false means that a valid entry lacks the pair, which differs from the nullopt of a missing
    // entry.
    return held;
}

void RightsCache::store(uint32_t customerId, uint32_t userId, uint64_t generationBeforeRead, const Rights& rights)
{
    // If the read began at generation 7 and a right was committed meanwhile, generation() gives 8
    // and the list is discarded. A write that lands after this check does no harm: the entry is
    // stored with 7 and fails the next lookup.
    if (maxAge() == 0 || generationBeforeRead != generation())
        return;
    const uint64_t serial = DbPool::serial();
    std::lock_guard<std::mutex> lock(gRightsMtx);
    // Holds even when the user already has an entry to replace. Only this map is emptied; the
    // object answers have their own limits.
    if (gEntries.size() >= kMaxEntries)
        gEntries.clear();
    gEntries[keyOf(customerId, userId)] = RightsEntry{generationBeforeRead, serial, time(nullptr), rights};
    changed();
}

void RightsCache::invalidate()
{
    rightsWritten();
}

void RightsCache::forget(uint32_t customerId, uint32_t userId)
{
    std::lock_guard<std::mutex> lock(gRightsMtx);
    changed();
    gEntries.erase(keyOf(customerId, userId));
    // These keys hold more than the user, so the whole map is walked under the lock, at most
    // kMaxEntries entries in each of the two.
    std::erase_if(gObjects, [&](const auto& entry) {
        return entry.first.customerId == customerId && entry.first.userId == userId;
    });
    std::erase_if(gObjectRights, [&](const auto& entry) {
        return entry.first.customerId == customerId && entry.first.userId == userId;
    });
}

bool RightsCache::objectPermission(const UserInfo& user, DB::Connection& db, const ObjectRight& right)
{
    const ObjectKey key{user.getCustomerId(), user.getUserId(), right};
    {
        const uint64_t current = generation();
        const uint64_t serial = DbPool::serial();
        const time_t now = time(nullptr);
        std::lock_guard<std::mutex> lock(gRightsMtx);
        auto it = gObjects.find(key);
        if (it != gObjects.end()) {
            const ObjectEntry& e = it->second;
            if (stillValid(e.generation, e.poolSerial, e.loaded, current, serial, now))
                return e.granted;
            gObjects.erase(it);
            changed();
        }
    }
    // The lock is released during the query, so a slow read does not hold up other lookups. Two
    // threads that miss together both read, and the later one overwrites the entry.
    const uint64_t before = generationFor(db);
    const bool granted = user.hasObjectPermission(db, Permissions::Pair::fromRow(right.module, right.permission),
                                                     right.objectType, right.objectId);
    // A transaction begun at generation 7 still gets its answer after a commit has moved the count
    // to 8, but that answer is not kept for others.
    if (maxAge() == 0 || before != generation())
        return granted;
    const uint64_t serial = DbPool::serial();
    std::lock_guard<std::mutex> lock(gRightsMtx);
    if (gObjects.size() >= kMaxEntries)
        gObjects.clear();
    gObjects[key] = ObjectEntry{before, serial, time(nullptr), granted};
    changed();
    return granted;
}

RightsCache::ObjectRights RightsCache::objectRights(const UserInfo& user, DB::Connection& db,
                                                    Permissions::ObjectType type, uint64_t objectId)
{
    // The generation moves only when the writing transaction ends, so the comparisons below could
    // not notice a write still open on this connection. Hence the return before the map is
    // consulted or filled.
    if (db.awaitsTransactionEnd(rightsWritten))
        return Permissions::getUserObjectPermissions(db, type, objectId, user.getCustomerId(), user.getUserId());
    const ObjectRightsKey key{user.getCustomerId(), user.getUserId(), type, objectId};
    {
        const uint64_t current = generation();
        const uint64_t serial = DbPool::serial();
        const time_t now = time(nullptr);
        std::lock_guard<std::mutex> lock(gRightsMtx);
        auto it = gObjectRights.find(key);
        if (it != gObjectRights.end()) {
            const ObjectRightsEntry& e = it->second;
            // The returned copy is made before the lock is released, so a later erase cannot touch
            // it.
            if (stillValid(e.generation, e.poolSerial, e.loaded, current, serial, now))
                return e.rights;
            gObjectRights.erase(it);
            changed();
        }
    }
    const uint64_t before = generationFor(db);
    ObjectRights rights =
        Permissions::getUserObjectPermissions(db, type, objectId, user.getCustomerId(), user.getUserId());
    if (maxAge() == 0 || before != generation())
        return rights;
    const uint64_t serial = DbPool::serial();
    std::lock_guard<std::mutex> lock(gRightsMtx);
    if (gObjectRights.size() >= kMaxEntries)
        gObjectRights.clear();
    // An empty list is kept as well, so an object without rows for this user is not queried again
    // while the entry holds.
    gObjectRights[key] = ObjectRightsEntry{before, serial, time(nullptr), rights};
    changed();
    return rights;
}

uint64_t RightsCache::changes()
{
    return gChanges.load(std::memory_order_acquire);
}

time_t RightsCache::maxAge()
{
    return gMaxAge.load(std::memory_order_relaxed);
}

void RightsCache::setMaxAge(time_t seconds)
{
    gMaxAge.store(seconds, std::memory_order_relaxed);
    // Comes after the new age is stored, so a thread that sees the moved count also works with the
    // new limit.
    invalidate();
}
