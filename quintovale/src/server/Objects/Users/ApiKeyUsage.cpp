#include "server/Objects/Users/ApiKeyUsage.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace {

struct Use {
    uint64_t count = 0;
    Date last;
    std::string peer;
};

std::mutex gMtx;
std::map<std::string, Use> gPending;
std::atomic<bool> gHavePending{false};
// One write at a time: two would add the same uses twice on a retry.
std::mutex gFlushMtx;

void merge(std::map<std::string, Use>& into, std::map<std::string, Use>& from)
{
    for (auto& [key, use] : from) {
        auto it = into.find(key);
        if (it == into.end()) {
            into.emplace(key, std::move(use));
            continue;
        }
        it->second.count += use.count;
        // The newer of the two is the last use.
        if (it->second.last < use.last) {
            it->second.last = use.last;
            it->second.peer = std::move(use.peer);
        }
    }
}

void write(DB::Connection& db, const std::map<std::string, Use>& uses)
{
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    {
        for (const auto& [key, use] : uses) {
            // From the connection's statement cache each time: a statement
            // takes its parameters once.
            auto s =
                db.prepare("UPDATE APIKEYS SET AK_LAST_TS=:1, AK_LAST_IP=:2, AK_USAGE=AK_USAGE+:3 WHERE AK_KEY=:4");
            const uint64_t count = use.count;
            s->bindDateTime(use.last);
            s->bindString(use.peer.c_str());
            s->bindUInt64(&count);
            s->bindString(key.c_str());
            s->execute();
        }
    }
    tx.commit();
}

void flushWith(DB::Connection& db)
{
    std::lock_guard<std::mutex> one(gFlushMtx);
    std::map<std::string, Use> taken;
    {
        std::lock_guard<std::mutex> lock(gMtx);
        taken.swap(gPending);
        gHavePending = false;
    }
    if (taken.empty())
        return;
    try {
        write(db, taken);
    } catch (...) {
        // Kept for the next write: a busy database must not lose uses.
        std::lock_guard<std::mutex> lock(gMtx);
        merge(gPending, taken);
        gHavePending = true;
        throw;
    }
}

// Before the pool closes: what is pending is written while there is still
// a connection to write it with.
void flushBeforeClose()
{
    try {
        ApiKeyUsage::flush();
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, __FILE__, __LINE__, "API key use counts not written: %s", e.what());
    }
}

const bool kRegistered = (DbPool::beforeClose(flushBeforeClose), true);

} // namespace

void ApiKeyUsage::record(const std::string& storedKey, const Date& when, const std::string& peer)
{
    (void)kRegistered;
    std::lock_guard<std::mutex> lock(gMtx);
    Use& use = gPending[storedKey];
    use.count++;
    if (use.count == 1 || use.last < when || use.last == when) {
        use.last = when;
        use.peer = peer.substr(0, 39);
    }
    gHavePending = true;
}

void ApiKeyUsage::flush(DB::Connection& db)
{
    DB::Connection writer = DbPool::writerFor(db);
    flushWith(writer);
}

void ApiKeyUsage::flush()
{
    if (!gHavePending || !DbPool::instance)
        return;
    DB::Connection db = DbPool::getWriteConnection();
    flushWith(db);
}

bool ApiKeyUsage::pending()
{
    return gHavePending;
}
