#pragma once
// The effective rights of a customer's user, kept between requests: every
// request of a session or API key would otherwise run the rights join again
// (its most expensive statement).
//
// Validity: an entry holds while no right was written since it was read,
// within this process (every INSERT, UPDATE or DELETE of a rights table
// through the portable dialect is seen when it commits or rolls back), while
// the process's database pool is the one it was read from, and for at most
// maxAge() seconds (the setting rights_cache_seconds, 5 by default), the
// bound for rights written by another process; 0 keeps nothing; a login
// reads its user's rights afresh. A fill
// takes the generation before its read, and inside a transaction the one
// of its BEGIN (generationFor), so a right committed while the read or its
// snapshot runs makes the entry stale at once.
//
// The answers to single object rights (hasObjectPermission) are kept the
// same way and under the same bounds, for callers that ask one right of
// many sessions of the same users (a push to every browser).
//
// Threads: all functions may be called from any thread.

#include "server/Objects/Core/Permissions.h"

#include <cstdint>
#include <ctime>
#include <list>
#include <optional>
#include <utility>
#include <vector>

namespace DB {
class Connection;
}
class UserInfo;

class RightsCache {
public:
    using Rights = std::list<std::pair<Permissions::ModulePermission, Permissions::Permission>>;

    static constexpr time_t kDefaultMaxAgeSeconds = 5;
    static time_t maxAge();
    // Set before the server processes fork; 0 switches the cache off.
    static void setMaxAge(time_t seconds);
    // Entries kept at most; the whole cache is dropped when full, so that
    // no number of users grows it without bound.
    static constexpr size_t kMaxEntries = 4096;

    // The generation to hand to store() later: taken before the read.
    static uint64_t generation();
    // The same for a read on db: inside a transaction, the generation at its
    // BEGIN, as old as what it may read.
    static uint64_t generationFor(const DB::Connection& db);
    // The rights of a valid entry into out; false when there is none.
    static bool find(uint32_t customerId, uint32_t userId, Rights& out);
    // Whether the valid entry of the user holds the pair, without copying
    // it (a push asks this of every browser); nullopt when there is none,
    // which the caller fills as a request would.
    static std::optional<bool> holds(uint32_t customerId, uint32_t userId, Permissions::Pair right);
    static void store(uint32_t customerId, uint32_t userId, uint64_t generationBeforeRead, const Rights& rights);
    // A count that moves on whenever what find(), holds(), objectPermission()
    // or objectRights() would answer may change but for the clock: an entry
    // kept, dropped or made stale, the cache emptied. Equal counts within
    // one second of time() mean the same answers (entries age by whole
    // seconds), and the same pool (see DbPool::serial).
    static uint64_t changes();
    // Every entry goes stale (a right written where the watch cannot see).
    static void invalidate();
    // The entry of one user goes (a login reads its rights afresh), with
    // the object answers kept for that user.
    static void forget(uint32_t customerId, uint32_t userId);

    struct ObjectRight {
        ObjectRight(Permissions::Pair right, Permissions::ObjectType type, uint32_t id)
            : module(right.module()), permission(right.permission()), objectType(type), objectId(id)
        {
        }
        Permissions::ModulePermission module;
        Permissions::Permission permission;
        Permissions::ObjectType objectType;
        uint32_t objectId;
    };
    // user.hasObjectPermission(db, right), answered from a valid kept answer
    // or read and kept. Not for a connection whose open transaction wrote
    // rights: it would see its own write, a kept answer would not.
    static bool objectPermission(const UserInfo& user, DB::Connection& db, const ObjectRight& right);

    // Permissions::getUserObjectPermissions for the user on one object (what
    // a contract's read switches off), kept under the same bounds as the
    // rest: a read of an object shown again and again (a page that polls
    // its contract) asks the rights tables once per generation. On a
    // connection whose open transaction wrote rights the answer is read
    // afresh and not kept: it sees that write, which may yet roll back.
    using ObjectRights = std::vector<std::pair<Permissions::ModulePermission, Permissions::Permission>>;
    static ObjectRights objectRights(const UserInfo& user, DB::Connection& db, Permissions::ObjectType type,
                                     uint64_t objectId);
};
