/*
 * Keeps in memory, under one mutex, why sessions ended, and gives a reason back to a caller that
 * names the session and brings its cookie. Recording first drops outdated or surplus entries and
 * then stores. A lookup changes nothing and tests the expiry itself, since an entry can outlast it
 * until a later recording. The map and the queue hold the same keys, each key once.
 */
#include "server/Session/SessionEnds.h"

#include <deque>
#include <map>
#include <mutex>
#include <tuple>

namespace {

using Key = std::tuple<uint32_t, uint32_t, uint32_t>;

struct Kept {
    EndedSession end;
    uint32_t cookie = 0;
    time_t until = 0;
};

std::mutex gMutex;
std::map<Key, Kept> gKept;
// Keys in the order recorded: the oldest go first when full. A key recorded
// again stays at its first place, which only makes it go sooner.
std::deque<Key> gOrder;

// Needs gMutex held. The loop stops at the first entry that is unexpired while there is room: with
// 4096 kept, the front one goes even if unexpired, so the insert that follows stays within the
// bound.
void dropExpiredLocked(time_t now)
{
    while (!gOrder.empty()) {
        auto it = gKept.find(gOrder.front());
        if (it != gKept.end() && it->second.until > now && gKept.size() < SessionEnds::kCapacity)
            return;
        if (it != gKept.end())
            gKept.erase(it);
        gOrder.pop_front();
    }
}

} // namespace

void SessionEnds::record(uint32_t slot, uint32_t random, uint32_t loginTime, uint32_t cookie, time_t until,
                         const EndedSession& end)
{
    const time_t now = time(nullptr);
    std::lock_guard<std::mutex> lock(gMutex);
    dropExpiredLocked(now);
    const Key key{slot, random, loginTime};
    auto [it, inserted] = gKept.insert_or_assign(key, Kept{end, cookie, until});
    (void)it;
    if (inserted)
        gOrder.push_back(key);
}

std::optional<EndedSession> SessionEnds::find(uint32_t slot, uint32_t random, uint32_t loginTime, uint32_t cookie)
{
    const time_t now = time(nullptr);
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gKept.find(Key{slot, random, loginTime});
    if (it == gKept.end() || it->second.until <= now || it->second.cookie != cookie)
        return std::nullopt;
    return it->second.end;
}

std::string SessionEnds::headerValue(const EndedSession& end)
{
    switch (end.reason) {
    case SessionEnd::Login:
        return end.address.empty() ? "login" : "login " + end.address;
    case SessionEnd::Administrator:
        return "administrator";
    case SessionEnd::Timeout:
        return "timeout";
    case SessionEnd::Logout:
        break;
    }
    return "logout";
}

void SessionEnds::clear()
{
    std::lock_guard<std::mutex> lock(gMutex);
    gKept.clear();
    gOrder.clear();
}
