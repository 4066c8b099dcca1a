/*
 * Decides for each mail whether its sender is still within the sending limits, and keeps limits
 * and counters in a database. lookup() finds the rule through ruleOf(), which caches rows in
 * _names and _rules, sums the rule's buckets and, when counting, adds the mail to them and to
 * _pending. scheduleFlush() passes _pending to the writer in batches, or writes it at once when
 * there is no writer. setUser(), getUser() and deleteUser() first call syncCounters(), which sends
 * the pending counts on and drops the cached rules already written. start() sets up writer and
 * timer; cleanup() hands over what is left and ends both.
 */
#include "QVPolicyD.h"

#include "ClientChild.h"
#include "LogLimiter.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace {

using StmtPtr = std::unique_ptr<DB::Statement>;
// Result columns are addressed by position.
using C = unsigned short;

StmtPtr prepare(DB::Connection& conn, const char* sql)
{
    return conn.prepare(sql);
}

const char* textOf(const DB::DBException& e)
{
    // A null what() is replaced because callers build a std::string from the result or print it
    // with %s, and neither accepts a null pointer.
    return e.what() ? e.what() : "unknown database error";
}

time_t monotonicSeconds()
{
    // The age of cached names is measured on this clock, so setting the system time neither
    // expires them early nor keeps them longer. The counter windows use time() instead, because
    // bucket starts are stored in the database and have to mean the same after a restart.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// The hostile end: names a peer makes up are remembered as "no row" too,
// but not without bound.
constexpr size_t kMaxCachedNames = 100000;

// The row that applies to accounts without one of their own: "*@domain"
// for an address, "*" for a plain name.
std::string wildcardOf(std::string_view user)
{
    // The first '@' splits the name: "a@b@c" gives "*@b@c". An address therefore never falls back
    // to the plain "*".
    size_t at = user.find('@');
    std::string wildcard = "*";
    if (at != std::string_view::npos)
        wildcard.append(user.substr(at));
    return wildcard;
}

void execWithId(DB::Connection& conn, const char* sql, int32_t id)
{
    StmtPtr st = prepare(conn, sql);
    st->bindInt32(&id);
    st->execute();
}

} // namespace

// Keeps the entries sorted by start, one entry per start; dropBefore() and since() rely on that
// order. With (100, 2) and (160, 1) held, a mail at 160 makes the last one (160, 2), a mail at 220
// is appended, and one at 130 goes in between. The first two branches settle ascending times
// without a search.
void QVPolicyD::Buckets::add(int64_t start, int64_t mails)
{
    if (_entries.empty() || _entries.back().first < start) {
        _entries.emplace_back(start, mails);
        return;
    }
    if (_entries.back().first == start) {
        _entries.back().second += mails;
        return;
    }
    // Older than the newest: rows read from the database in any order, or
    // a clock that went back.
    auto it = std::lower_bound(_entries.begin(), _entries.end(), start,
        [](const std::pair<int64_t, int64_t>& e, int64_t s) { return e.first < s; });
    if (it != _entries.end() && it->first == start)
        it->second += mails;
    else
        _entries.insert(it, {start, mails});
}

void QVPolicyD::Buckets::dropBefore(int64_t from)
{
    if (_entries.empty() || _entries.front().first >= from)
        return;
    // An entry that starts exactly at from stays: with starts 100, 160 and 220 and from 160, only
    // 100 goes. since() draws the same line, so it finds everything it counts for the same from.
    auto it = std::lower_bound(_entries.begin(), _entries.end(), from,
        [](const std::pair<int64_t, int64_t>& e, int64_t s) { return e.first < s; });
    _entries.erase(_entries.begin(), it);
}

int64_t QVPolicyD::Buckets::since(int64_t from) const
{
    // A bucket counts whole or not at all, by its start: (100, 2), (160, 1) and (220, 4) with from
    // 160 give 5. Stopping at the first older entry is right only because the entries are sorted.
    int64_t n = 0;
    // From the newest back: the window is mostly the tail.
    for (auto it = _entries.rbegin(); it != _entries.rend() && it->first >= from; ++it)
        n += it->second;
    return n;
}

DB::Connection& ConnectionOnDemand::get()
{
    // A connection given by the caller goes first. Otherwise one is taken from the pool on the
    // first call and kept in _own, so a decision made from cached rules while a writer is running
    // takes none.
    if (_given)
        return *_given;
    if (_own.empty())
        _own = DbPool::getConnection();
    return _own;
}

QVPolicyD::~QVPolicyD()
{
    // The timer's callback holds this, so the timer has to be gone before the object is.
    cleanup();
}

std::string QVPolicyD::driverOptions()
{
    // The SQLite driver creates a missing file with "create". Write-ahead
    // logging lets a decision commit without waiting for the disk each time;
    // a crash may lose the last counted mails, never the database. The
    // options of a server driver name how to reach it (socket or port).
    if (strcasecmp((*cfg)["db_driver"].c_str(), "sqlite") == 0)
        return "create,journal_mode=WAL";
    return (*cfg)["db_options"];
}

void QVPolicyD::initPool()
{
    DbPool::init((*cfg)["db_host"], (*cfg)["db_name"], (*cfg)["db_user"], (*cfg)["db_password"],
        (*cfg)["db_driver"], driverOptions(), (*cfg)["library_path"]);
}

int QVPolicyD::readVersion(DB::Connection& conn)
{
    // A missing row gives -1 while a missing table throws, and initDb() and dumpDb() treat the two
    // differently.
    StmtPtr st = prepare(conn, "SELECT QVP_VALUE FROM QVPOLICYD WHERE QVP_KEY = 'dbschema'");
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        return -1;
    return row->int32(C{0});
}

void QVPolicyD::initDb()
{
    initPool();
    DB::Connection conn = DbPool::getConnection();
    int version = -1;
    try {
        // On a new database the table QVPOLICYD does not exist and this read throws, which is the
        // signal to create the schema. An error of the second read goes to the caller.
        version = readVersion(conn);
    } catch (const DB::DBException&) {
        createDB(conn);
        version = readVersion(conn);
    }
    updateDb(conn, &version);
    Log::logf(Log::DEBUG, 0, nullptr, 0, "Database %s (%08d) opened", (*cfg)["db_name"].c_str(), version);
}

void QVPolicyD::createDB(DB::Connection& conn)
{
    // The order counts: an index and the version row need their table. The first failing step ends
    // the loop with a runtime_error that joins its message and the driver's text; the SQL goes to
    // the debug log only.
    static const struct {
        const char* message;
        const char* sql;
    } steps[] = {
        {"Failed to create database table USERS",
         "CREATE TABLE USERS (U_ID INTEGER AUTO_INCREMENT PRIMARY KEY, U_USER VARCHAR(255) NOT NULL, "
         "U_LIMIT_1_INTERVAL INTEGER NOT NULL, U_LIMIT_1_LIMIT INTEGER NOT NULL, "
         "U_LIMIT_2_INTERVAL INTEGER NOT NULL, U_LIMIT_2_LIMIT INTEGER NOT NULL, U_LASTTS INTEGER, "
         "U_SEND_STATUS TINYINT DEFAULT 0 NOT NULL, U_REJECTED_COUNT INTEGER DEFAULT 0 NOT NULL)"},
        {"Failed to create unique index U_USER_IDX on table USERS", "CREATE UNIQUE INDEX U_USER_IDX ON USERS (U_USER)"},
        {"Failed to create database table STATS",
         "CREATE TABLE STATS (S_USERID INTEGER NOT NULL, S_TS INTEGER NOT NULL, S_COUNT INTEGER NOT NULL, "
         "S_COUNT_REJECTED INTEGER NOT NULL, PRIMARY KEY (S_USERID, S_TS))"},
        {"Failed to create database table QVPOLICYD",
         "CREATE TABLE QVPOLICYD (QVP_KEY VARCHAR(64) NOT NULL, QVP_VALUE VARCHAR(255))"},
        {"Failed to create unique index QVP_KEY_IDX on table QVPOLICYD",
         "CREATE UNIQUE INDEX QVP_KEY_IDX ON QVPOLICYD (QVP_KEY)"},
        {"Failed to insert dbschema version into table QVPOLICYD",
         "INSERT INTO QVPOLICYD (QVP_KEY, QVP_VALUE) VALUES ('dbschema', '0000003')"},
    };
    for (const auto& step : steps) {
        try {
            conn.exec(step.sql);
        } catch (const DB::DBException& e) {
            std::string text = std::string(step.message) + ": " + textOf(e);
            Log::log(Log::ERR, 0, nullptr, 0, text);
            Log::log(Log::DEBUG, 0, nullptr, 0, e.sql() ? e.sql() : step.sql);
            throw std::runtime_error(text);
        }
    }
}

void QVPolicyD::updateDb(DB::Connection& conn, int* version)
{
    // Other versions, 3 and -1 among them, are left as they are. Version 1 takes both steps below,
    // version 2 only the second.
    if (*version != 1 && *version != 2)
        return;
    try {
        if (*version == 1) {
            // The block ends this transaction object before the next one begins on the same
            // connection. The column and the version number belong together, because a later start
            // picks its steps from the number alone.
            DB::Transaction txn(conn);
            conn.exec("ALTER TABLE USERS ADD U_SEND_STATUS TINYINT DEFAULT 0 NOT NULL");
            conn.exec("UPDATE QVPOLICYD SET QVP_VALUE = '2' WHERE QVP_KEY = 'dbschema'");
            txn.commit();
        }
        DB::Transaction txn(conn);
        conn.exec("ALTER TABLE USERS ADD U_REJECTED_COUNT INTEGER DEFAULT 0 NOT NULL");
        conn.exec("UPDATE QVPOLICYD SET QVP_VALUE = '3' WHERE QVP_KEY = 'dbschema'");
        txn.commit();
        int read = readVersion(conn);
        if (read != -1)
            *version = read;
    } catch (const DB::DBException& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Cannot update database: %s", textOf(e));
        throw std::runtime_error(textOf(e));
    }
}

void QVPolicyD::setUser(DB::Connection& conn, std::string& user, int interval1, int limit1, int interval2, int limit2)
{
    // An existing row is updated by its id and not replaced, so the account keeps its counters in
    // STATS, which are tied to U_ID. Database errors are logged and leave as runtime_error, whose
    // text the handler puts in its reply.
    try {
        // New limits apply from the counters as they are; the next decisions
        // read the rows again.
        syncCounters(conn);
        int32_t id = 0;
        bool found = false;
        {
            // The block ends the read statement before the same connection is used for the write;
            // only id and found outlive it.
            StmtPtr st = prepare(conn, "SELECT U_ID FROM USERS WHERE U_USER = :1");
            st->bindString(user.c_str());
            st->execute();
            if (DB::Row* row = st->fetchRow()) {
                id = row->int32(C{0});
                found = true;
            }
        }
        if (found) {
            StmtPtr st = prepare(conn,
                "UPDATE USERS SET U_LIMIT_1_INTERVAL = :1, U_LIMIT_1_LIMIT = :2, U_LIMIT_2_INTERVAL = :3, "
                "U_LIMIT_2_LIMIT = :4 WHERE U_ID = :5");
            st->bindInt32(&interval1);
            st->bindInt32(&limit1);
            st->bindInt32(&interval2);
            st->bindInt32(&limit2);
            st->bindInt32(&id);
            st->execute();
        } else {
            StmtPtr st = prepare(conn,
                "INSERT INTO USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL, "
                "U_LIMIT_2_LIMIT) VALUES (:1, :2, :3, :4, :5)");
            st->bindString(user.c_str());
            st->bindInt32(&interval1);
            st->bindInt32(&limit1);
            st->bindInt32(&interval2);
            st->bindInt32(&limit2);
            st->execute();
        }
        // With no name remembered, the next decision reads the row, also for a name that was
        // cached as having none. A rule that syncCounters() kept for its unwritten counters gets
        // the new limits then.
        _names.clear();
    } catch (const DB::DBException& e) {
        Log::log(Log::ERR, 0, nullptr, 0, textOf(e));
        throw std::runtime_error(textOf(e));
    }
}

std::list<PolicyUser> QVPolicyD::getUser(DB::Connection& conn, const std::string& user)
{
    std::list<PolicyUser> out;
    try {
        // The sum holds every mail counted so far.
        syncCounters(conn);
        // The LEFT JOIN keeps an account that has no counters. GROUP BY matters for an unknown
        // name: SUM alone would still give one row, while with it there is none and the list stays
        // empty.
        StmtPtr st = prepare(conn,
            "SELECT U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL, U_LIMIT_2_LIMIT, "
            "SUM(S_COUNT) AS MAILS FROM USERS LEFT JOIN STATS ON U_ID = S_USERID WHERE U_USER = :1 GROUP BY U_ID");
        st->bindString(user.c_str());
        st->execute();
        while (DB::Row* row = st->fetchRow()) {
            PolicyUser u;
            const char* name = row->string(C{0});
            u.user = name ? name : "";
            u.interval1 = row->int32(C{1});
            u.limit1 = row->int32(C{2});
            u.interval2 = row->int32(C{3});
            u.limit2 = row->int32(C{4});
            u.sum = row->int64(C{5});
            out.push_back(std::move(u));
        }
    } catch (const DB::DBException& e) {
        // Passed on: an empty list would tell the panel that the account
        // has no limits.
        Log::log(Log::ERR, 0, nullptr, 0, textOf(e));
        throw std::runtime_error(textOf(e));
    }
    return out;
}

void QVPolicyD::deleteUser(DB::Connection& conn, const std::string& user)
{
    try {
        syncCounters(conn);
        int32_t id = 0;
        {
            StmtPtr st = prepare(conn, "SELECT U_ID FROM USERS WHERE U_USER = :1");
            st->bindString(user.c_str());
            st->execute();
            DB::Row* row = st->fetchRow();
            // An unknown account ends here without an error, so the handler answers success for it
            // as well.
            if (!row)
                return;
            id = row->int32(C{0});
        }
        execWithId(conn, "DELETE FROM USERS WHERE U_ID = :1", id);
        execWithId(conn, "DELETE FROM STATS WHERE S_USERID = :1", id);
        // Counters that could not be written yet must not come back as
        // rows of an account that is gone.
        _pending.forget(id);
        // Counters that lookup() reaches through pendingCount may have been removed with the
        // account, so the pointers held in the rules must not be used again.
        pendingChanged();
        if (_writer)
            _writer->forget(id);
        // syncCounters() keeps a rule whose changes are not written yet, so this account's rule
        // can still be cached.
        _rules.erase(id);
        _names.clear();
    } catch (const DB::DBException& e) {
        Log::log(Log::ERR, 0, nullptr, 0, textOf(e));
        throw std::runtime_error(textOf(e));
    }
}

void QVPolicyD::cleanupDB(DB::Connection& conn)
{
    Log::log(Log::DEBUG, 0, nullptr, 0, "DBCleanup triggered");
    try {
        // The clock is read once, so all windows are worked out for the same moment.
        for (const StatsPurge::Window& w : StatsPurge::windows(conn, ::time(nullptr)))
            StatsPurge::purge(conn, w);
    } catch (const DB::DBException& e) {
        Log::log(Log::ERR, 0, nullptr, 0, textOf(e));
        throw std::runtime_error(textOf(e));
    }
}

double QVPolicyD::cleanupInterval()
{
    const std::string& text = (*cfg)["cleanup_interval"];
    if (text.empty())
        return cleanupSeconds;
    char* end = nullptr;
    // strtol() sets errno on overflow but does not reset it otherwise, so an older error would
    // make a good value look bad.
    errno = 0;
    const long seconds = std::strtol(text.c_str(), &end, 10);
    // The whole text has to be a number from 1 to 86400. "900" is taken; "15m" stops at the m, "0"
    // and "86401" are out of range, and each of these falls back to cleanupSeconds with a warning.
    if (errno != 0 || end == text.c_str() || *end != '\0' || seconds < 1 || seconds > 86400) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "Invalid cleanup_interval, using %.0f seconds", cleanupSeconds);
        return cleanupSeconds;
    }
    return static_cast<double>(seconds);
}

void QVPolicyD::start(EventLoop* loop)
{
    // Ends the timer and the writer of an earlier start() before new ones take their place.
    cleanup();
    _loop = loop;
    _flushTimer = loop->watchTimer(
        flushSeconds,
        [this](int) {
            // Cleared so that the next counted mail can arm the timer for a new batch.
            _flushArmed = false;
            submitPending();
        },
        false, false);
    StatsWriter::Target target{(*cfg)["db_driver"], (*cfg)["library_path"], (*cfg)["db_host"], (*cfg)["db_name"],
        (*cfg)["db_user"], (*cfg)["db_password"], driverOptions()};
    // The writer's thread removes the outdated counters as well: on this
    // loop, one statement per account kept every client waiting.
    _writer = std::make_unique<StatsWriter>(std::move(target), cleanupInterval());
    try {
        DB::Connection conn = DbPool::getConnection();
        preload(conn);
    } catch (const DB::DBException& e) {
        // Not fatal: every row is read when it is first needed instead.
        Log::logf(Log::WARNING, 0, nullptr, 0, "Cannot read the sending limits ahead: %s", textOf(e));
        // A rule cached without its buckets would count from zero and let too many mails through,
        // so a preload that failed halfway is dropped whole.
        _names.clear();
        _rules.clear();
    }
}

void QVPolicyD::preload(DB::Connection& conn)
{
    // Two reads fill the caches, one for the accounts and one for their counters, in place of two
    // reads per account at its first mail.
    const int64_t now = ::time(nullptr);
    const time_t mono = monotonicSeconds();
    int32_t widest = -1;
    {
        StmtPtr st = prepare(conn,
            "SELECT U_ID, U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL, U_LIMIT_2_LIMIT, "
            "U_SEND_STATUS, U_REJECTED_COUNT FROM USERS");
        st->execute();
        while (DB::Row* row = st->fetchRow()) {
            // Accounts beyond the bound are not cached here and ruleOf() reads them when needed;
            // their counters find no rule in the second loop and are skipped.
            if (_names.size() >= kMaxCachedNames)
                break;
            const char* name = row->string(C{1});
            CachedRule& rule = _rules[row->int32(C{0})];
            rule.id = row->int32(C{0});
            rule.name = name ? name : "";
            rule.interval1 = row->int32(C{2});
            rule.limit1 = row->int32(C{3});
            rule.interval2 = row->int32(C{4});
            rule.limit2 = row->int32(C{5});
            rule.sendStatus = row->int32(C{6});
            rule.rejected = row->uint32(C{7});
            _names[rule.name] = CachedName{rule.id, mono};
            widest = std::max({widest, rule.interval1, rule.interval2});
        }
    }
    // One query serves all accounts, so it reaches back as far as the widest window, and the loop
    // drops what is too old for the account at hand. With one account at 60 minutes and another at
    // 1440, rows two hours old are read for both but kept only for the second.
    int64_t from = windowStart(now, widest);
    StmtPtr st = prepare(conn, "SELECT S_USERID, S_TS, S_COUNT FROM STATS WHERE S_TS >= :1");
    st->bindInt64(&from);
    st->execute();
    while (DB::Row* row = st->fetchRow()) {
        auto it = _rules.find(row->int32(C{0}));
        if (it == _rules.end())
            continue;
        CachedRule& rule = it->second;
        int64_t ts = row->int64(C{1});
        if (ts >= windowStart(now, std::max(rule.interval1, rule.interval2)))
            rule.buckets.add(ts, row->int64(C{2}));
    }
    Log::logf(Log::DEBUG, 0, nullptr, 0, "Read the limits of %zu accounts ahead", _rules.size());
}

void QVPolicyD::cleanup()
{
    // The timer's callback submits to the writer, so it goes before the writer does. Without a
    // timer and a writer nothing happens here, which lets both start() and the destructor call
    // this.
    delete _flushTimer;
    _flushTimer = nullptr;
    _flushArmed = false;
    if (_writer) {
        submitPending();
        // The writer's last try; a clean stop loses no counted mail unless
        // the database cannot be written at all.
        _writer.reset();
    }
    _loop = nullptr;
}

void QVPolicyD::submitPending()
{
    if (!_writer || _pending.empty())
        return;
    // submit() returns the number of the batch; noteChange() derives the number of the next one
    // from it.
    _submitted = _writer->submit(std::move(_pending));
    // Moving from _pending does not promise to leave it empty, and a leftover count would be
    // written twice.
    _pending.clear();
    // The pointers in pendingCount refer to the batch that has just left; lookup() compares batch
    // numbers and fetches a new pointer.
    pendingChanged();
    _pendingMails = 0;
}

bool QVPolicyD::syncCounters(DB::Connection& conn)
{
    bool written = true;
    if (_writer) {
        submitPending();
        written = _writer->sync(30.0);
    } else if (!_pending.empty()) {
        _pending.write(conn);
        _pending.clear();
        pendingChanged();
    }
    // Read again from what the database holds now; rows whose changes are
    // not written yet keep them.
    _names.clear();
    // Erasing a rule whose batch is still on its way would lose those mails from the count,
    // because a new read of STATS would not find them yet.
    for (auto it = _rules.begin(); it != _rules.end();)
        it = isWritten(it->second) ? _rules.erase(it) : std::next(it);
    return written;
}

bool QVPolicyD::isWritten(const CachedRule& rule) const
{
    // changed is the number of the batch with the rule's latest change, and 0 means that none
    // waits. If batch 7 was the last one submitted, a new change is marked 8 and counts as written
    // once durableGeneration() reaches 8.
    return rule.changed == 0 || (_writer && rule.changed <= _writer->durableGeneration());
}

void QVPolicyD::noteChange(CachedRule& rule, bool state)
{
    // Only the latest status and rejected count are kept per account, as a later change overwrites
    // the earlier one. A counted mail needs no entry here, since it is already in _pending.stats.
    if (state)
        _pending.users[rule.id] = {rule.sendStatus, rule.rejected};
    // The batch that will hold the change.
    if (_writer)
        rule.changed = _submitted + 1;
}

void QVPolicyD::scheduleFlush(ConnectionOnDemand& conn)
{
    // Rejections come through here too, so this counts decisions and not only accepted mails.
    ++_pendingMails;
    if (!_writer) {
        // Without a writer thread (a tool, not the worker): at once, on the
        // caller's connection.
        try {
            _pending.write(conn.get());
        } catch (...) {
            // The cached rule already holds the change that could not be written. Dropping the
            // caches makes the next decision read what the database has, and the exception makes
            // lookup() return DbError. The caller's rule pointer is no longer valid after this.
            _pending.clear();
            pendingChanged();
            _rules.clear();
            _names.clear();
            throw;
        }
        _pending.clear();
        pendingChanged();
        _pendingMails = 0;
        return;
    }
    if (_pendingMails >= flushMails) {
        submitPending();
        return;
    }
    // Armed once and not pushed back by later mails, so steady traffic cannot delay the first
    // pending mail beyond flushSeconds. If the batch fills up before, the timer stays armed and
    // fires into a younger batch, or an empty one, which submitPending() ignores.
    if (!_flushArmed && _flushTimer) {
        _flushArmed = true;
        _flushTimer->set(flushSeconds);
    }
}

QVPolicyD::CachedRule* QVPolicyD::ruleOf(ConnectionOnDemand& conn, std::string_view name, int64_t now)
{
    // Finds the row with exactly this name; trying the wildcard is left to lookup(). A cached name
    // is used for less than ruleSeconds and then read again, so limits changed directly in the
    // database take effect after that time. The returned pointer leads into _rules and holds only
    // until the rule is erased.
    const time_t mono = monotonicSeconds();
    auto it = _names.find(name);
    if (it != _names.end() && mono - it->second.read < ruleSeconds) {
        // Id 0 marks a name known to have no row, which saves a query for each further mail under
        // that name.
        if (it->second.id == 0)
            return nullptr;
        auto r = _rules.find(it->second.id);
        if (r != _rules.end())
            return &r->second;
    }
    CachedName entry;
    entry.read = mono;
    int32_t interval1 = -1, limit1 = -1, interval2 = -1, limit2 = -1, sendStatus = 0;
    uint32_t rejected = 0;
    {
        // Bound as a C string, alive as long as the statement.
        const std::string bound(name);
        StmtPtr st = prepare(conn.get(),
            "SELECT U_ID, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL, U_LIMIT_2_LIMIT, "
            "U_SEND_STATUS, U_REJECTED_COUNT FROM USERS WHERE U_USER = :1");
        st->bindString(bound.c_str());
        st->execute();
        DB::Row* row = st->fetchRow();
        if (row) {
            entry.id = row->int32(C{0});
            interval1 = row->int32(C{1});
            limit1 = row->int32(C{2});
            interval2 = row->int32(C{3});
            limit2 = row->int32(C{4});
            sendStatus = row->int32(C{5});
            rejected = row->uint32(C{6});
        }
    }
    auto found = entry.id ? _rules.find(entry.id) : _rules.end();
    // Counters are taken from the database only when none of ours are still on their way there. A
    // rule with unwritten changes gets the new limits below but keeps its buckets, status and
    // rejected count, because STATS lacks the mails of the waiting batch.
    const bool fresh = entry.id && (found == _rules.end() || isWritten(found->second));
    Buckets buckets;
    if (fresh) {
        // Read before anything is cached: a failing read leaves no half of
        // a rule behind.
        int64_t from = windowStart(now, std::max(interval1, interval2));
        int32_t id = entry.id;
        StmtPtr st = prepare(conn.get(), "SELECT S_TS, S_COUNT FROM STATS WHERE S_USERID = :1 AND S_TS >= :2");
        st->bindInt32(&id);
        st->bindInt64(&from);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            buckets.add(row->int64(C{0}), row->int64(C{1}));
    }
    // At the bound all names are forgotten together and read again when needed. The rules stay,
    // and with them the counts that are not written yet.
    if (_names.size() >= kMaxCachedNames)
        _names.clear();
    _names.insert_or_assign(std::string(name), entry);
    if (entry.id == 0)
        return nullptr;

    CachedRule& rule = _rules[entry.id];
    rule.id = entry.id;
    rule.name = name;
    rule.interval1 = interval1;
    rule.limit1 = limit1;
    rule.interval2 = interval2;
    rule.limit2 = limit2;
    if (fresh) {
        // Nothing of ours waits to be written: the database is the truth.
        rule.sendStatus = sendStatus;
        rule.rejected = rejected;
        rule.changed = 0;
        rule.buckets = std::move(buckets);
    }
    return &rule;
}

int QVPolicyD::dumpDb(DB::Connection& conn)
{
    // Returns 0 after the dump, 64 when the tables do not exist and 65 when the version is absent
    // or not schemaVersion. Unlike initDb(), it neither creates nor updates the schema.
    int version;
    try {
        version = readVersion(conn);
    } catch (const DB::DBException& e) {
        // This is SQLite's wording for a missing table; other database errors go on to the caller.
        if (e.what() && strcmp(e.what(), "no such table: QVPOLICYD") == 0) {
            Log::log(Log::DEBUG, 0, nullptr, 0, "Database not initialized");
            return 64;
        }
        throw;
    }
    if (version == -1) {
        fputs("Error: failed to read database revision -> unable to dump!\n", stderr);
        return 65;
    }
    if (version != schemaVersion) {
        fprintf(stderr, "Error: invalid database revision (%d) -> unable to dump!\n", version);
        return 65;
    }
    // The SUM below has no time condition and adds whatever STATS holds, so outdated rows are
    // removed first.
    cleanupDB(conn);
    fputs("# User\tInterval_1\tLimit_1\tInterval_2\tLimit_2\tMails\tBlocked\tRejected_Mails\n", stdout);
    fflush(stdout);
    StmtPtr st = prepare(conn,
        "SELECT U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL, U_LIMIT_2_LIMIT, "
        "SUM(S_COUNT) AS MAILS, U_SEND_STATUS, U_REJECTED_COUNT FROM USERS LEFT JOIN STATS ON U_ID = S_USERID "
        "GROUP BY U_ID, U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL, U_LIMIT_2_LIMIT, "
        "U_SEND_STATUS, U_REJECTED_COUNT ORDER BY U_USER");
    st->execute();
    while (DB::Row* row = st->fetchRow()) {
        const char* name = row->string(C{0});
        fprintf(stdout, "%s\t%d\t%d\t%d\t%d\t%lld\t%s\t%u\n", name ? name : "", row->int32(C{1}), row->int32(C{2}),
            row->int32(C{3}), row->int32(C{4}), static_cast<long long>(row->int64(C{5})),
            row->int32(C{6}) == 1 ? "yes" : "no", row->uint32(C{7}));
        fflush(stdout);
    }
    return 0;
}

// NoRule means that neither the name nor its wildcard has a row. limit and interval receive the
// limit that was hit and are -1 when none was. With count false the same counters decide, but
// nothing is counted, reported or written. Accounts that fall back to a wildcard share its one set
// of counters: a limit of 100 on "*@example.com" holds for all of them together.
int QVPolicyD::lookup(ConnectionOnDemand& conn, std::string_view user, bool count, int* limit, int* interval)
{
    *limit = -1;
    *interval = -1;
    if (user.empty()) {
        Log::log(Log::DEBUG, 0, nullptr, 0, "empty/null user name");
        return NoRule;
    }
    // Shared by all accounts and connections, so errors here give at most one line in 10 seconds
    // altogether.
    static LogLimiter limiter(10.0);
    unsigned long heldBack;
    try {
        // A mail that could not be counted must not pass: Postfix is to try
        // it again once the counters can be written.
        if (count && _writer && _writer->failing())
            throw DB::DBException("mail counters cannot be written", nullptr);
        int64_t now = ::time(nullptr);
        CachedRule* rule = ruleOf(conn, user, now);
        if (!rule) {
            // The first search may have waited for the database, so the clock is read again.
            now = ::time(nullptr);
            rule = ruleOf(conn, wildcardOf(user), now);
            if (!rule)
                return NoRule;
        }
        // Counters that left both windows are of no more use.
        const int64_t keepFrom = windowStart(now, std::max(rule->interval1, rule->interval2));
        rule->buckets.dropBefore(keepFrom);
        auto mailsSince = [&](int32_t windowMinutes) { return rule->buckets.since(windowStart(now, windowMinutes)); };
        const int64_t count1 = mailsSince(rule->interval1);
        // Asked once: each asking takes the log's lock.
        const bool debug = Log::wants(Log::DEBUG, 0);
        if (debug)
            Log::logf(Log::DEBUG, 0, nullptr, 0, "count1: %lld, limit1: %d", static_cast<long long>(count1),
                rule->limit1);

        // A negative interval1 with a positive limit1 rejects whatever the counters say. The
        // second limit is looked at only if the first did not reject, and a limit of 0 is skipped.
        // The comparison is >= because the current mail is not in the buckets yet: with limit1 100
        // and count1 99 it passes as the hundredth, and the next mail sees 100 and is rejected.
        bool reject = false;
        if (rule->interval1 < 0 && rule->limit1 > 0) {
            Log::log(Log::DEBUG, 0, nullptr, 0, "Account disabled ->reject!");
            reject = true;
            *limit = rule->limit1;
            *interval = rule->interval1;
        } else if (rule->interval1 > 0 && rule->limit1 > 0 && count1 >= rule->limit1) {
            Log::log(Log::DEBUG, 0, nullptr, 0, "limit reached reject mail");
            reject = true;
            *limit = rule->limit1;
            *interval = rule->interval1;
        } else if (rule->limit2 > 0) {
            const int64_t count2 = mailsSince(rule->interval2);
            if (debug)
                Log::logf(Log::DEBUG, 0, nullptr, 0, "count2: %lld,limit2: %d", static_cast<long long>(count2),
                    rule->limit2);
            if (count2 >= rule->limit2) {
                Log::log(Log::DEBUG, 0, nullptr, 0, "limit reached reject mail");
                reject = true;
                *limit = rule->limit2;
                *interval = rule->interval2;
            }
        }

        if (!count)
            return reject ? Reject : Accept;

        if (reject) {
            // A rejected mail is counted here and not in the buckets, so repeated attempts do not
            // keep the window full.
            ++rule->rejected;
            if (rule->sendStatus == 0) {
                nlohmann::json body = {
                    {"mail", std::string(user)},
                    {"matchedLimit", rule->name},
                    {"blockedStatus", true},
                    {"message", "Limit reached -> reject mail"},
                };
                // The panel is told once per block. The status changes only if sending succeeded,
                // so after a failure the next rejection tries again.
                if (ClientChild::sendQvcpMessage("policy.status", body))
                    rule->sendStatus = 1;
            }
            noteChange(*rule, true);
            scheduleFlush(conn);
            return Reject;
        }

        // The shorter interval sets the bucket size, with one minute as the least. Intervals of 60
        // and 1440 minutes give buckets of 3600 seconds, so time 1000000 falls into the one
        // starting at 997200. With interval2 at -1 the size is one minute and the start 999960.
        int64_t bucketMinutes = std::max<int64_t>(1, std::min(rule->interval1, rule->interval2));
        int64_t bucketStart = now - now % (bucketMinutes * 60);
        rule->buckets.add(bucketStart, 1);
        // pendingCount points straight at the counter in _pending, which saves a search for
        // further mails of the same bucket. It holds only for the batch and bucket it was fetched
        // for, so both are compared before it is used.
        if (rule->pendingBatch != _pendingBatch || rule->pendingBucket != bucketStart) {
            rule->pendingCount = &_pending.stats[{rule->id, bucketStart}];
            rule->pendingBucket = bucketStart;
            rule->pendingBatch = _pendingBatch;
        }
        ++*rule->pendingCount;
        bool stateChanged = false;
        if (rule->sendStatus == 1) {
            nlohmann::json body = {
                {"mail", std::string(user)},
                {"matchedLimit", rule->name},
                {"blockedStatus", false},
                {"message", "User can send mails again"},
                {"rejectedCount", rule->rejected},
            };
            // Status and rejected count are reset only after a successful send; otherwise the next
            // accepted mail tries again with the count intact.
            if (ClientChild::sendQvcpMessage("policy.status", body)) {
                rule->sendStatus = 0;
                rule->rejected = 0;
                stateChanged = true;
            }
        }
        noteChange(*rule, stateChanged);
        scheduleFlush(conn);
        return Accept;
    } catch (const DB::DBException& e) {
        // A full disk fails every mail the same way: one line now and then
        // tells the administrator, a line per mail would fill the log disk.
        if (limiter.allow(&heldBack)) {
            // allow() fills heldBack only when it returns true, so the value must not be read
            // outside this branch.
            if (heldBack)
                Log::logf(Log::ERR, 0, nullptr, 0, "%s (%lu similar errors held back)", textOf(e), heldBack);
            else
                Log::log(Log::ERR, 0, nullptr, 0, textOf(e));
        }
        return DbError;
    }
}
