#include "StatsWriter.h"

#include "LogLimiter.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/Log.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>

namespace {

// Result columns are addressed by position.
using C = unsigned short;

} // namespace

std::vector<StatsPurge::Window> StatsPurge::windows(DB::Connection& conn, int64_t now)
{
    std::vector<Window> windows;
    auto st = conn.prepare("SELECT U_ID, U_LIMIT_1_INTERVAL, U_LIMIT_2_INTERVAL FROM USERS");
    st->execute();
    while (DB::Row* row = st->fetchRow()) {
        int32_t larger = std::max(row->int32(C{1}), row->int32(C{2}));
        windows.push_back(Window{row->int32(C{0}), windowStart(now, larger)});
    }
    return windows;
}

void StatsPurge::purge(DB::Connection& conn, const Window& window)
{
    int32_t id = window.id;
    int64_t keepFrom = window.keepFrom;
    auto st = conn.prepare("DELETE FROM STATS WHERE S_USERID = :1 AND S_TS < :2");
    st->bindInt32(&id);
    st->bindInt64(&keepFrom);
    st->execute();
}

void PendingWrites::merge(PendingWrites&& later)
{
    // The usual case, a writer that kept up: taken over whole rather than
    // rebuilt entry by entry under the lock the worker waits for.
    if (empty()) {
        std::swap(stats, later.stats);
        std::swap(users, later.users);
        later.clear();
        return;
    }
    for (const auto& [key, mails] : later.stats)
        stats[key] += mails;
    for (auto& [id, state] : later.users)
        users[id] = state;
    later.clear();
}

void PendingWrites::forget(int32_t id)
{
    stats.erase(stats.lower_bound({id, INT64_MIN}), stats.upper_bound({id, INT64_MAX}));
    users.erase(id);
}

void PendingWrites::write(DB::Connection& conn) const
{
    DB::Transaction tx(conn);
    {
        for (const auto& [key, mails] : stats) {
            int32_t id = key.first;
            int64_t bucket = key.second;
            int64_t add = mails;
            uint64_t changed;
            {
                auto st = conn.prepare("UPDATE STATS SET S_COUNT = S_COUNT + :1 WHERE S_USERID = :2 AND S_TS = :3");
                st->bindInt64(&add);
                st->bindInt32(&id);
                st->bindInt64(&bucket);
                st->execute();
                changed = st->affectedRows();
            }
            if (changed == 0) {
                auto st = conn.prepare(
                    "INSERT INTO STATS (S_USERID, S_TS, S_COUNT, S_COUNT_REJECTED) VALUES (:1, :2, :3, 0)");
                st->bindInt32(&id);
                st->bindInt64(&bucket);
                st->bindInt64(&add);
                st->execute();
                if (st->affectedRows() == 0)
                    Log::log(Log::ERR, 0, nullptr, 0, "Failed to insert new stats entry to database!");
            }
        }
        for (const auto& [key, state] : users) {
            int32_t id = key;
            int32_t sendStatus = state.first;
            uint32_t rejected = state.second;
            auto st = conn.prepare("UPDATE USERS SET U_SEND_STATUS = :1, U_REJECTED_COUNT = :2 WHERE U_ID = :3");
            st->bindInt32(&sendStatus);
            st->bindUInt32(&rejected);
            st->bindInt32(&id);
            st->execute();
        }
    }
    tx.commit();
}

StatsWriter::StatsWriter(Target target, double cleanupSeconds)
    : _target(std::move(target)), _cleanupSeconds(cleanupSeconds)
{
    _thread = std::thread([this] { run(); });
    // The worker accepts clients only once the writer holds its connection:
    // a flood of clients must not take the descriptors it needs.
    std::unique_lock<std::mutex> lock(_mtx);
    _done.wait(lock, [&] { return _started; });
}

StatsWriter::~StatsWriter()
{
    {
        std::lock_guard<std::mutex> lock(_mtx);
        _stop = true;
    }
    _work.notify_all();
    _thread.join();
}

uint64_t StatsWriter::submit(PendingWrites&& batch)
{
    std::lock_guard<std::mutex> lock(_mtx);
    if (!batch.empty()) {
        _queued.merge(std::move(batch));
        ++_submitted;
    }
    _work.notify_all();
    return _submitted;
}

bool StatsWriter::sync(double seconds)
{
    std::unique_lock<std::mutex> lock(_mtx);
    const uint64_t wanted = _submitted;
    if (_queued.empty() && _attempted >= wanted)
        return _durable.load() >= wanted;
    // At least one attempt from now on: a failing writer tries again at
    // once rather than at its next retry.
    const uint64_t start = _attempts;
    _syncWanted = true;
    _work.notify_all();
    _done.wait_for(lock, std::chrono::duration<double>(seconds),
        [&] { return _attempts > start && _attempted >= wanted; });
    return _durable.load() >= wanted;
}

void StatsWriter::forget(int32_t id)
{
    std::lock_guard<std::mutex> lock(_mtx);
    _queued.forget(id);
}

void StatsWriter::run()
{
    using Clock = std::chrono::steady_clock;
    std::unique_ptr<DB::Driver> driver;
    std::unique_ptr<DB::Connection> conn;
    LogLimiter failures(10.0);
    bool threadReady = false;
    auto text = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    // A failed write or clean-up dropped the connection: a new one, which
    // may fail while descriptors are short, and is tried again later.
    auto connection = [&]() -> DB::Connection& {
        if (!driver) {
            driver = std::make_unique<DB::Driver>(_target.driver.c_str(), _target.directory.c_str());
            driver->threadInit();
            threadReady = true;
        }
        if (!conn) {
            conn.reset(driver->connect(text(_target.host), _target.database.c_str(), text(_target.user),
                text(_target.password), _target.options.c_str()));
        }
        return *conn;
    };
    // A server connection that failed may be broken for good (a server that
    // went away): the next try opens a new one. A file stays usable (a full
    // disk) and is kept, descriptors and all.
    auto dropBroken = [&] {
        if (_target.driver != "sqlite")
            conn.reset();
    };
    // Connected at once: the worker may run short of descriptors later
    // (more clients than it may open), and its counters must still go out.
    try {
        connection();
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to connect the mail counter writer: %s", e.what());
    }

    const auto cleanupEvery = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        _cleanupSeconds > 0 ? _cleanupSeconds : 0.0));
    Clock::time_point nextCleanup = _cleanupSeconds > 0 ? Clock::now() + cleanupEvery : Clock::time_point::max();
    // The clean-up under way: the accounts read, the next one to delete from.
    std::vector<StatsPurge::Window> cleaning;
    size_t cleaned = 0;
    // Under a steady load the next batch is queued before the last one is
    // written, and a clean-up that waited for an idle moment would never
    // end: after each batch it has as long as that batch took, meanwhile
    // the worker's mails merge into one later batch.
    Clock::time_point cleanupTurnEnds{};
    Clock::time_point retryAt{};

    std::unique_lock<std::mutex> lock(_mtx);
    _started = true;
    _done.notify_all();
    for (;;) {
        // A full disk or a server away: no point in trying at every batch,
        // the next tries come at this pace unless a sync or the stop asks.
        auto batchDue = [&] {
            return !_queued.empty() && (!_failing.load() || _syncWanted || Clock::now() >= retryAt);
        };
        auto ready = [&] { return _stop || batchDue() || (_syncWanted && _attempted < _submitted); };
        Clock::time_point until = cleaned < cleaning.size() ? Clock::now() : nextCleanup;
        if (!_queued.empty() && _failing.load())
            until = std::min(until, retryAt);
        if (until == Clock::time_point::max())
            _work.wait(lock, ready);
        else
            _work.wait_until(lock, until, ready);

        // The turn after a batch also starts a clean-up that is due: under a
        // load that always has the next batch queued, one that began only
        // in an idle moment would never begin.
        const bool due = cleaned < cleaning.size() || Clock::now() >= nextCleanup;
        const bool cleanupTurn = due && !_stop && Clock::now() < cleanupTurnEnds;
        if (cleanupTurn || !ready()) {
            // Nothing for the counters, or the clean-up's turn: its next
            // step, if one is under way or due.
            if (!due)
                continue;
            lock.unlock();
            try {
                if (cleaned < cleaning.size()) {
                    StatsPurge::purge(connection(), cleaning[cleaned]);
                    ++cleaned;
                } else {
                    nextCleanup += cleanupEvery;
                    if (nextCleanup <= Clock::now())
                        nextCleanup = Clock::now() + cleanupEvery;
                    Log::log(Log::DEBUG, 0, nullptr, 0, "DBCleanup triggered");
                    cleaning = StatsPurge::windows(connection(), ::time(nullptr));
                    cleaned = 0;
                }
            } catch (const std::exception& e) {
                // Given up until the next one: what is left then lies
                // before a later window as well.
                Log::log(Log::ERR, 0, nullptr, 0, e.what());
                cleaning.clear();
                cleaned = 0;
                dropBroken();
            }
            if (cleaned >= cleaning.size()) {
                cleaning.clear();
                cleaned = 0;
            }
            lock.lock();
            continue;
        }

        if (_queued.empty()) {
            if (_stop)
                break;
            _attempted = _submitted;
            ++_attempts;
            _syncWanted = false;
            _done.notify_all();
            continue;
        }
        PendingWrites batch;
        std::swap(batch, _queued);
        uint64_t generation = _submitted;
        _syncWanted = false;
        lock.unlock();

        const auto writeStart = Clock::now();
        bool ok = false;
        try {
            batch.write(connection());
            ok = true;
        } catch (const std::exception& e) {
            unsigned long heldBack;
            if (failures.allow(&heldBack)) {
                if (heldBack)
                    Log::logf(Log::ERR, 0, nullptr, 0, "Failed to write mail counters: %s (%lu similar errors held back)",
                        e.what(), heldBack);
                else
                    Log::logf(Log::ERR, 0, nullptr, 0, "Failed to write mail counters: %s", e.what());
            }
            dropBroken();
        }

        const auto written = Clock::now();
        cleanupTurnEnds = written + std::max<Clock::duration>(written - writeStart, std::chrono::milliseconds(2));
        lock.lock();
        if (ok) {
            _durable.store(generation);
            _failing.store(false);
        } else {
            batch.merge(std::move(_queued));
            std::swap(batch, _queued);
            _failing.store(true);
            retryAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(retrySeconds));
        }
        _attempted = generation;
        ++_attempts;
        _done.notify_all();
        if (_stop && !ok)
            break;
    }
    lock.unlock();
    conn.reset();
    if (driver && threadReady)
        driver->threadCleanup();
}
