/*
 * Condenses repeated database failures into a few log lines: one when an outage begins, a count at
 * intervals while failures continue, and a closing line with the total. logOutage sorts each
 * exception into a story and updates it under gMutex. noteAnswered and noteCommitted pass on
 * successes, which close a story once it has been quiet for a second. An answered statement proves
 * nothing about storage, so only a commit closes that story.
 */
#include "libtessel/DB/OutageLog.h"

#include "libtessel/DB/DBException.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <string>

namespace DB {

namespace {

using Clock = std::chrono::steady_clock;

enum Kind { kFull, kAway, kBusy, kKinds };

struct Story {
    Story(const char* n, const char* e, Log::level_t l) : name(n), endText(e), level(l) {}
    const char* name;    // "Database not reachable"
    const char* endText; // "Database reachable again"
    Log::level_t level;
    bool active = false;
    Clock::time_point began, lastFailure, lastLine;
    // total includes the failure that opened the story; sinceLine counts only failures that no
    // line has reported yet.
    unsigned long total = 0, sinceLine = 0;
};

std::mutex gMutex;
Story gStories[kKinds] = {
    {"Database storage full", "Database storage takes writes again", Log::CRIT},
    {"Database not reachable", "Database reachable again", Log::ERR},
    {"Database busy (no connection became free in time)", "Database no longer busy", Log::WARNING},
};
// Whether any story is told: the notes of every statement look at this only.
std::atomic<bool> gAnyActive{false};

Kind kindOf(const Outage& e)
{
    if (dynamic_cast<const StorageFull*>(&e))
        return kFull;
    if (dynamic_cast<const DatabaseBusy*>(&e))
        return kBusy;
    return kAway;
}

long secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

// With gMutex held.
void endIfQuiet(Story& s, Clock::time_point now)
{
    // While some threads still fail, others may succeed. Without the quiet second, each such
    // success would close the story and the next failure would open it again.
    if (!s.active || now - s.lastFailure < std::chrono::seconds(1))
        return;
    s.active = false;
    // The time ends at the last failure, not now: failures at 0, 2 and 7 s and a success at 9 s
    // give "after 7 s" and 3 pieces.
    Log::logf(s.level, 0, nullptr, 0, "%s after %ld s: %lu pieces of work were not carried out", s.endText,
              secondsBetween(s.began, s.lastFailure), s.total);
}

void noteSuccess(std::initializer_list<Kind> kinds)
{
    // A stale value does no harm: the stories are read under the lock, and a missed end is caught
    // by a later success.
    if (!gAnyActive.load(std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> lock(gMutex);
    const Clock::time_point now = Clock::now();
    bool any = false;
    for (Kind k : kinds)
        endIfQuiet(gStories[k], now);
    // Looks at all stories, since one outside kinds may still be active and needs the flag.
    for (const Story& s : gStories)
        any = any || s.active;
    gAnyActive.store(any, std::memory_order_relaxed);
}

} // namespace

void logOutage(const Outage& e, const char* work)
{
    Story& s = gStories[kindOf(e)];
    std::lock_guard<std::mutex> lock(gMutex);
    const Clock::time_point now = Clock::now();
    s.lastFailure = now;
    if (!s.active) {
        s.active = true;
        s.began = s.lastLine = now;
        s.total = 1;
        s.sinceLine = 0;
        gAnyActive.store(true, std::memory_order_relaxed);
        // The text may quote what a peer sent.
        Log::logf(s.level, 0, nullptr, 0, "%s, the %s was not carried out: %s", s.name, work,
                  StringUtil::hexEscapeNonPrintable(std::string(e.what()).substr(0, 512)).c_str());
        return;
    }
    ++s.total;
    ++s.sinceLine;
    if (now - s.lastLine < std::chrono::seconds(kOutageCountSeconds))
        return;
    Log::logf(s.level, 0, nullptr, 0, "%s for %ld s: %lu more pieces of work not carried out since the last line",
              s.name, secondsBetween(s.began, now), s.sinceLine);
    s.lastLine = now;
    s.sinceLine = 0;
}

void noteAnswered()
{
    noteSuccess({kAway, kBusy});
}

void noteCommitted()
{
    noteSuccess({kFull});
}

} // namespace DB
