/*
 * Keeps time series in database archives of several slot widths and reads them back as chart
 * points or totals. A sample enters through update, which writes the level-0 slots first and then
 * fills, level by level, the coarser archives that have become due from slots already stored. The
 * archive row carries what the next call needs: slot position, last time and, for level 0, the raw
 * values a counter's next increase is taken from. For reading, getDataRows picks one archive and
 * folds its slots into buckets that a row function turns into points, while getDataSums walks the
 * archives from coarse to fine. The subclasses supply the table kind, key column and row function.
 */
#include "server/Stats/Rrd.h"

#include "server/Objects/Core/QvDefaults.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Util/Date.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <memory>

namespace Rrd {

namespace {

// Slot values are agents' counters and their increases, and stored times
// are whatever an earlier sample brought: arithmetic on them must not
// overflow. A sum saturates at the edge of the range; a difference that
// does not fit is no value.
int64_t saturatingAdd(int64_t a, int64_t b)
{
    int64_t out = 0;
    if (!__builtin_add_overflow(a, b, &out))
        return out;
    // An addition can overflow only when both operands have the same sign, so the sign of b alone
    // tells which edge was passed.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

std::optional<int64_t> difference(int64_t later, int64_t earlier)
{
    int64_t out = 0;
    if (__builtin_sub_overflow(later, earlier, &out))
        return std::nullopt;
    return out;
}

// A fraction as a whole number, cut toward zero; one beyond the range (an
// average of values near its edge rounds up to 2^63 as a double) is held at
// the edge, where a plain cast would be undefined.
int64_t truncated(double d)
{
    constexpr double kTop = 9223372036854775808.0; // 2^63
    if (std::isnan(d))
        return 0;
    // The upper test includes equality because 2^63 is one more than the largest int64_t; -2^63 is
    // itself a valid value, so the lower test is strict.
    if (d >= kTop)
        return std::numeric_limits<int64_t>::max();
    if (d < -kTop)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::trunc(d));
}

std::string valueColumn(const char* prefix, size_t i)
{
    return std::string(prefix) + std::to_string(i);
}

// Binds one position per entry, so the statement must number its value placeholders in sample
// order. The pointers lead into values, which the callers here keep alive until after execute.
void bindSample(DB::Statement& s, const Sample& values)
{
    for (const auto& v : values)
        s.bindInt64(v ? &*v : nullptr);
}

std::optional<int64_t> optionalInt(DB::Row& row, const std::string& column)
{
    if (row.isNull(column.c_str()))
        return std::nullopt;
    return row.int64(column.c_str());
}

// One archive of a set, as the creators insert it.
struct ArchiveSpec {
    uint32_t step;
    int32_t size;
    int level;
};

void createArchives(DB::Connection& conn, const std::string& kind, const std::string& keyColumn, uint64_t id,
    bool gauge, std::initializer_list<ArchiveSpec> set)
{
    // The flag decides how update later consolidates the archive: 1 selects AVG, 0 selects SUM.
    // Slot position, last time and raw values are not named in the insert and start at the column
    // defaults; a NULL last time makes a higher archive due at once.
    const int afunc = gauge ? 1 : 0;
    for (const ArchiveSpec& a : set) {
        const std::string sql = "INSERT INTO RRA_" + kind + " (RRA_" + keyColumn +
                                ", RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC) VALUES (" + std::to_string(id) + ", " +
                                std::to_string(a.step) + ", " + std::to_string(a.size) + ", " +
                                std::to_string(a.level) + ", " + std::to_string(afunc) + ")";
        conn.exec(sql.c_str());
    }
}

// A level-0 archive with its current slot, as update reads it.
struct Level0 {
    uint64_t id = 0;
    int64_t step = 0;
    int64_t size = 0;
    uint32_t pos = 0;
    int64_t lastTs = 0;
    bool hasSlot = false;
    int64_t curTs = 0;
    Sample raw;
};

// Expects sql to take the object id as :1 and to order by RRA_ID. n is the number of values of the
// kind, and raw gets exactly that many entries, so update can index it by value position.
std::vector<Level0> readLevel0(DB::Connection& conn, const std::string& sql, uint64_t id, size_t n)
{
    std::vector<Level0> out;
    auto s = conn.prepare(sql.c_str());
    s->bindUInt64(&id);
    s->execute();
    while (DB::Row* row = s->fetchRow()) {
        Level0 a;
        a.id = row->uint64("RRA_ID");
        // Should the join yield several rows for one archive, the first one wins. Comparing with
        // the last entry is enough only because the rows arrive sorted by id.
        if (!out.empty() && out.back().id == a.id)
            continue;
        a.step = row->int64("RRA_STEP");
        a.size = row->int64("RRA_SIZE");
        a.pos = row->uint32("RRA_SLOTPOS");
        a.lastTs = row->int64("RRA_LASTTS");
        // The slot id comes from the left join, so NULL means the archive's current position has
        // no slot row yet, as with a new archive.
        a.hasSlot = !row->isNull("RRD_SLOTID");
        a.curTs = row->int64("RRD_TIMESTAMP");
        for (size_t i = 1; i <= n; ++i)
            a.raw.push_back(optionalInt(*row, valueColumn("RRA_VALUE", i)));
        out.push_back(std::move(a));
    }
    return out;
}

// A higher archive that is due, with its current slot.
struct Higher {
    uint64_t id = 0;
    int level = 0;
    int afunc = 0;
    int64_t lastTs = 0;
    int64_t step = 0;
    int64_t size = 0;
    bool hasSlot = false;
    uint32_t cur = 0;
};

// The aggregates of the source archive of a higher one: the finest lower
// archive whose span (step x size) passes the span test, or an unlimited
// one, over its slots after lower that hold a value.
std::string aggregateSql(const std::string& kind, const std::string& keyColumn, size_t n, bool average,
    const char* spanTest)
{
    // Placeholders are object id, level, step, lower and upper time, in that order. The time
    // window excludes lower and includes upper, so adjoining windows share no slot. Since the
    // filter runs before the grouping, an archive with no value in the window forms no group, and
    // the next coarser one that passes the span test can supply the row.
    std::string sql = "SELECT ";
    for (size_t i = 1; i <= n; ++i) {
        if (i > 1)
            sql += ", ";
        sql += std::string(average ? "AVG" : "SUM") + "(RRD_VALUE" + std::to_string(i) + ") AS AGG" +
               std::to_string(i);
    }
    // The unlimited test comes first: MariaDB refuses step x -1 in its
    // unsigned arithmetic.
    sql += " FROM RRA_" + kind + " LEFT JOIN RRD_" + kind + " ON (RRA_ID=RRD_ARCHIVEID) WHERE RRA_" + keyColumn +
           "=:1 AND RRA_LEVEL < :2 AND (RRA_SIZE = -1 OR (RRA_SIZE > 0 AND RRA_STEP * RRA_SIZE " + spanTest +
           " :3)) AND RRD_TIMESTAMP > :4 AND RRD_TIMESTAMP <= :5 AND (";
    for (size_t i = 1; i <= n; ++i)
        sql += (i > 1 ? " OR RRD_VALUE" : "RRD_VALUE") + std::to_string(i) + " IS NOT NULL";
    sql += ") GROUP BY RRA_LEVEL, RRA_STEP ORDER BY RRA_STEP LIMIT 1";
    return sql;
}

// The aggregates, or nothing when no row came back or its first aggregate
// is NULL.
std::optional<Sample> aggregate(DB::Connection& conn, const std::string& sql, uint64_t id, const Higher& a,
    uint64_t lower, uint64_t upper, size_t n, bool average)
{
    auto s = conn.prepare(sql.c_str());
    // The binds take addresses, so level and step are copied into locals of the bound type.
    int32_t level = a.level;
    uint32_t step = static_cast<uint32_t>(a.step);
    s->bindUInt64(&id);
    s->bindInt32(&level);
    s->bindUInt32(&step);
    s->bindUInt64(&lower);
    s->bindUInt64(&upper);
    s->execute();
    DB::Row* row = s->fetchRow();
    // The first value decides for the whole sample: when it has no aggregate, the others are
    // dropped too, and the caller leaves the archive as it was.
    if (!row || row->isNull("AGG1"))
        return std::nullopt;
    Sample out;
    for (size_t i = 1; i <= n; ++i) {
        const std::string column = valueColumn("AGG", i);
        if (row->isNull(column.c_str())) {
            out.emplace_back();
            continue;
        }
        // An average that is not whole comes back as a fraction: cut
        // toward zero. Sums stay exact integers.
        if (average)
            out.emplace_back(truncated(row->getDouble(column.c_str())));
        else
            out.emplace_back(row->int64(column.c_str()));
    }
    return out;
}

// Whether a lower archive of the object spans more than step (or is
// unlimited): the source rule proper.
bool hasSpanningSource(DB::Connection& conn, const std::string& kind, const std::string& keyColumn, uint64_t id,
    const Higher& a)
{
    // This must state the same condition as aggregateSql with the test ">", but without looking at
    // slots. It lets update tell a source that merely has no values in the window, where nothing
    // should be written, from a set that has no such source at all.
    const std::string sql = "SELECT COUNT(*) AS N FROM RRA_" + kind + " WHERE RRA_" + keyColumn +
                            "=:1 AND RRA_LEVEL < :2 AND (RRA_SIZE = -1 OR (RRA_SIZE > 0 AND RRA_STEP * RRA_SIZE > "
                            ":3))";
    auto s = conn.prepare(sql.c_str());
    int32_t level = a.level;
    uint32_t step = static_cast<uint32_t>(a.step);
    s->bindUInt64(&id);
    s->bindInt32(&level);
    s->bindUInt32(&step);
    s->execute();
    DB::Row* row = s->fetchRow();
    return row && row->uint64("N") > 0;
}

// Removes at most the 250 oldest slots before cutoff of an unlimited
// archive. Slot times are unique within an archive, so the 250th oldest
// time bounds exactly 250 rows.
void removeOld(DB::Connection& conn, const std::string& kind, uint64_t archiveId, uint32_t cutoff)
{
    // OFFSET 249 skips 249 rows and yields the 250th, so a row comes back only when at least 250
    // slots are older than cutoff. With 1000 old slots, four calls remove them; with 30, the query
    // finds nothing and one plain delete takes them all.
    const std::string find = "SELECT RRD_TIMESTAMP FROM RRD_" + kind +
                             " WHERE RRD_ARCHIVEID=:1 AND RRD_TIMESTAMP<:2 ORDER BY RRD_TIMESTAMP LIMIT 1 OFFSET 249";
    uint64_t last = 0;
    bool bounded = false;
    {
        auto s = conn.prepare(find.c_str());
        s->bindUInt64(&archiveId);
        s->bindUInt32(&cutoff);
        s->execute();
        if (DB::Row* row = s->fetchRow()) {
            last = row->uint64("RRD_TIMESTAMP");
            bounded = true;
        }
    }
    // The bounded delete uses <= because last is itself one of the 250 slots to remove; the other
    // uses < because a slot exactly at cutoff stays.
    if (bounded) {
        const std::string sql = "DELETE FROM RRD_" + kind + " WHERE RRD_ARCHIVEID=:1 AND RRD_TIMESTAMP<=:2";
        auto s = conn.prepare(sql.c_str());
        s->bindUInt64(&archiveId);
        s->bindUInt64(&last);
        s->execute();
    } else {
        const std::string sql = "DELETE FROM RRD_" + kind + " WHERE RRD_ARCHIVEID=:1 AND RRD_TIMESTAMP<:2";
        auto s = conn.prepare(sql.c_str());
        s->bindUInt64(&archiveId);
        s->bindUInt32(&cutoff);
        s->execute();
    }
}

} // namespace

// With step 60, time 90 leaves r = 30 and goes down to 60, while 91 goes up to 120. The result can
// therefore lie after t. A step of zero or less returns t unchanged, which also avoids dividing by
// zero.
int64_t Rrd::roundToSlot(int64_t t, int64_t step)
{
    if (step <= 0)
        return t;
    const int64_t r = t % step;
    return r <= step / 2 ? t - r : t - r + step;
}

// The rings reach back 30 hours (60 x 1800 = 108000 s), 8 days and 35 days. Level 0 already spans
// more than the widest step of 43200 s, so it can be the source of all three higher levels.
void Rrd::createDefaultArchives(DB::Connection& conn, const std::string& kind, const std::string& keyColumn,
    uint64_t id, bool gauge)
{
    createArchives(conn, kind, keyColumn, id, gauge, {{60, 1800, 0}, {600, 1152, 1}, {3600, 840, 2}, {43200, -1, 3}});
}

// Level 0 covers only 300 x 96 = 28800 s, less than a day, so the daily slots are built from the
// hourly ring of 7 days. This hides the base function of the same name; which set an object gets
// depends on the creator handed to update.
void Traffic::createDefaultArchives(DB::Connection& conn, const std::string& kind, const std::string& keyColumn,
    uint64_t id, bool gauge)
{
    createArchives(conn, kind, keyColumn, id, gauge, {{300, 96, 0}, {3600, 168, 1}, {86400, -1, 2}});
}

// Level 0 spans exactly 900 x 96 = 86400 s, which does not pass the test for more than 86400 s, so
// the daily archive reads the four-hour ring of 7 days.
void Webspace::createDefaultArchives(DB::Connection& conn, const std::string& kind, const std::string& keyColumn,
    uint64_t id, bool gauge)
{
    createArchives(conn, kind, keyColumn, id, gauge, {{900, 96, 0}, {14400, 42, 1}, {86400, -1, 2}});
}

// There is no unlimited archive in this set, so the retention setting has nothing to trim; the
// daily ring overwrites its own slots after 31 entries.
void Mail::createDefaultArchives(DB::Connection& conn, const std::string& kind, const std::string& keyColumn,
    uint64_t id, bool gauge)
{
    createArchives(conn, kind, keyColumn, id, gauge, {{900, 96, 0}, {86400, 31, 1}});
}

// Tries an update first and inserts when no row was affected, so a ring's first round creates its
// rows and later rounds reuse them. values needs at least one entry, or the SET list would begin
// with a comma.
void Rrd::writeData(DB::Connection& conn, const std::string& kind, uint64_t archiveId, uint32_t slotId,
    uint64_t timestamp, const Sample& values)
{
    const size_t n = values.size();
    std::string sql = "UPDATE RRD_" + kind + " SET ";
    for (size_t i = 1; i <= n; ++i)
        sql += (i > 1 ? ", RRD_VALUE" : "RRD_VALUE") + std::to_string(i) + "=:" + std::to_string(i);
    // The values take the first n placeholders here. With two values, the time is :3, the archive
    // :4 and the slot :5, and the binds below follow that order. The insert further down puts the
    // ids and the time first instead.
    sql += ", RRD_TIMESTAMP=:" + std::to_string(n + 1) + " WHERE RRD_ARCHIVEID=:" + std::to_string(n + 2) +
           " AND RRD_SLOTID=:" + std::to_string(n + 3);
    uint64_t changed = 0;
    {
        auto s = conn.prepare(sql.c_str());
        bindSample(*s, values);
        s->bindUInt64(&timestamp);
        s->bindUInt64(&archiveId);
        s->bindUInt32(&slotId);
        s->execute();
        changed = s->affectedRows();
    }
    if (changed > 0)
        return;
    std::string ins = "INSERT INTO RRD_" + kind + " (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP";
    for (size_t i = 1; i <= n; ++i)
        ins += ", RRD_VALUE" + std::to_string(i);
    ins += ") VALUES (:1, :2, :3";
    for (size_t i = 4; i <= n + 3; ++i)
        ins += ", :" + std::to_string(i);
    ins += ")";
    auto s = conn.prepare(ins.c_str());
    s->bindUInt64(&archiveId);
    s->bindUInt32(&slotId);
    s->bindUInt64(&timestamp);
    bindSample(*s, values);
    s->execute();
}

// For a level-0 archive, values are the raw readings, not the increases written to the slot: the
// next call subtracts them from its own readings. The higher levels pass empty values, since they
// never take differences.
void Rrd::updateArchive(DB::Connection& conn, const std::string& kind, uint64_t archiveId, uint32_t slotPos,
    uint64_t lastTs, const Sample& values)
{
    const size_t n = values.size();
    std::string sql = "UPDATE RRA_" + kind + " SET RRA_SLOTPOS=:1, RRA_LASTTS=:2";
    for (size_t i = 1; i <= n; ++i)
        sql += ", RRA_VALUE" + std::to_string(i) + "=:" + std::to_string(i + 2);
    sql += " WHERE RRA_ID=:" + std::to_string(n + 3);
    auto s = conn.prepare(sql.c_str());
    s->bindUInt32(&slotPos);
    s->bindUInt64(&lastTs);
    bindSample(*s, values);
    s->bindUInt64(&archiveId);
    s->execute();
}

// The order of the stages matters: level-0 slots are written before the higher levels are read,
// because the consolidation queries find the new data in the database and nowhere else.
bool Rrd::update(DB::Connection& conn, const std::string& kind, const std::string& keyColumn, uint64_t id,
    int64_t now, Type type, const Sample& values, ArchiveCreator create)
{
    // A time before 1970 wraps when stored as an unsigned slot time, and one
    // past the year 9999 is no time the series can show (and leaves no room
    // for the slot arithmetic below): no archive takes either.
    if (now < 0 || now > kLatestTime)
        return true;
    // The number of values comes from the sample and shapes the column lists of the statements
    // below, so the kind's tables need at least that many value columns.
    const size_t n = values.size();
    std::string level0 = "SELECT RRA_ID, RRA_STEP, RRA_SIZE, RRA_SLOTPOS, RRA_LASTTS";
    for (size_t i = 1; i <= n; ++i)
        level0 += ", RRA_VALUE" + std::to_string(i) + ", RRD_VALUE" + std::to_string(i);
    level0 += ", RRD_SLOTID, RRD_TIMESTAMP FROM RRA_" + kind + " LEFT JOIN RRD_" + kind +
              " ON (RRA_ID=RRD_ARCHIVEID AND RRA_SLOTPOS=RRD_SLOTID) WHERE RRA_" + keyColumn +
              "=:1 AND RRA_LEVEL=0 ORDER BY RRA_ID";
    std::vector<Level0> archives = readLevel0(conn, level0, id, n);
    if (archives.empty()) {
        create(conn, kind, keyColumn, id, type == GAUGE);
        archives = readLevel0(conn, level0, id, n);
        if (archives.empty())
            return false;
    }

    bool taken = false;
    for (Level0& a : archives) {
        const int64_t slotTs = roundToSlot(now, a.step);
        if (a.hasSlot) {
            // With step 60 and a current slot at 120, a sample at 145 rounds to 120 and is
            // skipped, while one at 151 rounds to 180 and is taken. A skipped sample leaves the
            // stored raw values alone, so a counter's increase is not lost: the next accepted
            // sample measures from the last accepted one.
            if (now == a.lastTs || slotTs <= a.curTs)
                continue;
            ++a.pos;
            // In a ring of 1800 slots the position after 1799 is 0, which overwrites the oldest
            // slot. An unlimited archive has size -1 and never wraps.
            if (a.size > 0 && a.pos >= a.size)
                a.pos = 0;
        }
        Sample slot;
        for (size_t i = 0; i < n; ++i) {
            if (type == GAUGE) {
                slot.push_back(values[i]);
                continue;
            }
            const std::optional<int64_t>& previous = a.raw[i];
            const std::optional<int64_t> gap = difference(now, a.lastTs);
            // A counter slot stays empty when there is nothing to compare with, when the reading
            // fell (a restarted counter), or when more than five steps passed. At step 60, a gap
            // of 300 s still counts and 301 s does not. The first sample of a counter thus writes
            // an empty slot and only sets the base for the next one.
            if (!previous || !values[i] || *values[i] < *previous || !gap || *gap > 5 * a.step)
                slot.emplace_back();
            else
                slot.emplace_back(difference(*values[i], *previous));
        }
        // The slot carries the rounded time, but the archive row records now itself, so the repeat
        // test and the gap test compare real sample times.
        writeData(conn, kind, a.id, a.pos, static_cast<uint64_t>(slotTs), slot);
        updateArchive(conn, kind, a.id, a.pos, static_cast<uint64_t>(now), values);
        taken = true;
    }
    if (!taken)
        return true;

    const uint32_t retention = QvDefaults::getUInt32("rrd.retention", "0");
    // The due archives are collected first, so the select is finished before the loop writes to
    // the same tables. They are sorted by level because a higher level may read slots that a lower
    // one writes in this same call.
    std::vector<Higher> due;
    {
        const std::string sql = "SELECT * FROM RRA_" + kind + " LEFT JOIN RRD_" + kind +
                                " ON (RRA_ID=RRD_ARCHIVEID AND RRA_SLOTPOS=RRD_SLOTID) WHERE RRA_" + keyColumn +
                                "=:1 AND RRA_LEVEL>0 AND (RRA_LASTTS IS NULL OR RRA_LASTTS + RRA_STEP <= :2) ORDER "
                                "BY RRA_LEVEL";
        auto s = conn.prepare(sql.c_str());
        uint64_t when = static_cast<uint64_t>(now);
        s->bindUInt64(&id);
        s->bindUInt64(&when);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            Higher h;
            h.id = row->uint64("RRA_ID");
            h.level = row->int32("RRA_LEVEL");
            h.afunc = row->int32("RRA_AFUNC");
            h.lastTs = row->int64("RRA_LASTTS");
            h.step = row->int64("RRA_STEP");
            h.size = row->int64("RRA_SIZE");
            h.hasSlot = !row->isNull("RRD_SLOTID");
            h.cur = h.hasSlot ? row->uint32("RRD_SLOTID") : 0;
            due.push_back(h);
        }
    }
    for (const Higher& a : due) {
        // A consolidated slot covers the lower slots after the archive's
        // last slot up to the last boundary of its step that now has
        // reached, and is timed at that boundary: each lower slot goes into
        // exactly one slot. (Rounding now to the nearest boundary would
        // count the slots between the boundary and now twice when it
        // rounds down and never when it rounds up, and the sums that
        // traffic is billed by read these slots.)
        const int64_t ts = a.step > 0 ? now - now % a.step : now;
        // With step 3600 and now 7250, ts is 7200; a last time of 3600 then gives the window 3601
        // to 7200. A last time of 0 counts as never consolidated, and the window starts one step
        // before ts, or at 0 when ts is no later than one step.
        int64_t lower = a.lastTs;
        if (lower == 0)
            lower = ts > a.step ? ts - a.step : 0;
        const bool average = a.afunc == 1;
        const uint64_t from = static_cast<uint64_t>(lower), upto = static_cast<uint64_t>(ts);
        std::optional<Sample> aggregates =
            aggregate(conn, aggregateSql(kind, keyColumn, n, average, ">"), id, a, from, upto, n, average);
        // A level that no lower archive spans by more than its step (the
        // mail set's daily archive over the one-day ring of quarter hours)
        // consolidates from the finest lower archive that spans at least
        // its step. The other sets always have a source that spans more,
        // so they keep theirs.
        if (!aggregates && !hasSpanningSource(conn, kind, keyColumn, id, a))
            aggregates = aggregate(conn, aggregateSql(kind, keyColumn, n, average, ">="), id, a, from, upto, n, average);
        // Without aggregates the archive row is not touched, so it stays due. Once it has a last
        // time, the next attempt starts from that same point and takes in the stretch that yielded
        // nothing.
        if (aggregates) {
            uint32_t slot = a.hasSlot ? a.cur + 1 : 0;
            if (a.size > 0 && slot >= a.size)
                slot = 0;
            writeData(conn, kind, a.id, slot, static_cast<uint64_t>(ts), *aggregates);
            // The boundary ts is recorded rather than now, because it becomes the exclusive lower
            // end of the next window; storing now would leave out lower slots between the two.
            updateArchive(conn, kind, a.id, slot, static_cast<uint64_t>(ts), Sample(n));
        }
        // Trimming happens only when an unlimited higher archive is due, and in portions, so a
        // large backlog shrinks over several updates instead of burdening one.
        if (retention != 0 && a.size == -1) {
            Date cutoff;
            cutoff.subtractYMD(0, retention, 0);
            removeOld(conn, kind, a.id, static_cast<uint32_t>(cutoff.toEpoch()));
        }
    }
    return true;
}

// Merges slots as it reads them in time order and keeps only one bucket in memory. Points for
// which fn returns null or something empty are left out of the series.
nlohmann::json Rrd::getDataRows(DB::Connection& conn, const Date& from, const Date& to, uint64_t id,
    RowFunction fn) const
{
    const int64_t fromTs = static_cast<int64_t>(from.toEpoch());
    const int64_t toTs = static_cast<int64_t>(to.toEpoch());
    uint64_t archiveId = 0;
    int64_t step = 0;
    {
        // Takes the smallest step whose ring is long enough for the length of the range. Seven
        // days are 604800 s: 10080 slots of 60 s exceed 1800, but 1008 slots of 600 s fit into
        // 1152, so the 600 s archive is read.
        const std::string sql = "SELECT RRA_ID, RRA_STEP FROM RRA_" + _kind + " WHERE RRA_" + _keyColumn +
                                "=:1 AND (RRA_SIZE = -1 OR (:2 / RRA_STEP <= RRA_SIZE)) ORDER BY RRA_STEP";
        auto s = conn.prepare(sql.c_str());
        // An end before the start is a span no ring holds.
        uint64_t span = static_cast<uint64_t>(toTs - fromTs);
        s->bindUInt64(&id);
        s->bindUInt64(&span);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            throw Http::exception(Http::NOT_FOUND, "No RRD data found for requested server");
        archiveId = row->uint64("RRA_ID");
        step = row->int64("RRA_STEP");
    }
    nlohmann::json result{{"from", fromTs}, {"to", toTs}, {"data", nlohmann::json::array()}};
    nlohmann::json& data = result["data"];

    const std::string sql = "SELECT * FROM RRD_" + _kind +
                            " WHERE RRD_ARCHIVEID=:1 AND RRD_TIMESTAMP >= :2 AND RRD_TIMESTAMP <= :3 ORDER BY "
                            "RRD_TIMESTAMP";
    auto s = conn.prepare(sql.c_str());
    uint64_t lo = static_cast<uint64_t>(fromTs < 0 ? 0 : fromTs);
    uint64_t hi = static_cast<uint64_t>(toTs < 0 ? 0 : toTs);
    s->bindUInt64(&archiveId);
    s->bindUInt64(&lo);
    s->bindUInt64(&hi);
    s->execute();

    // Buckets are whole multiples of the step, chosen to give about 100 points. For 604800 s at
    // step 600, 1008 slots / 100 rounds up to 11, so a bucket is 6600 s wide. An empty or reversed
    // range keeps one slot per bucket.
    int64_t width = step;
    if (toTs > fromTs && step > 0)
        width = step * static_cast<int64_t>(std::ceil((static_cast<double>(toTs - fromTs) / step) / 100.0));
    if (width < 1)
        width = 1;
    const int64_t gapLimit = 2 * width;

    size_t n = 0;
    // One bucket's storage, kept from bucket to bucket.
    Bucket bucket;
    int64_t bucketStart = 0;
    uint64_t lastTs = 0;
    auto flush = [&] {
        // The first row normally arrives here with nothing collected yet, since bucketStart begins
        // at 0.
        if (bucket.size() == 0)
            return;
        nlohmann::json point = fn(bucket);
        bucket.clear();
        if (point.is_null() || ((point.is_object() || point.is_array()) && point.empty()))
            return;
        if (point.is_object() && point.contains("ts")) {
            const uint64_t ts = point["ts"].get<uint64_t>();
            // A distance of more than two bucket widths gets an extra point with a time but no
            // values, a quarter of the way in. With width 900, points at 1000 and 5000 get one at
            // 2000. A dropped point does not move lastTs, so empty stretches count toward the
            // distance.
            if (lastTs != 0 && ts > lastTs && static_cast<int64_t>(ts - lastTs) > gapLimit)
                data.push_back({{"ts", lastTs + (ts - lastTs) / 4}});
            lastTs = ts;
        }
        data.push_back(std::move(point));
    };
    // The value columns by position, looked up once.
    bool first = true;
    int tsColumn = -1;
    std::vector<unsigned short> columns;
    while (DB::Row* row = s->fetchRow()) {
        if (first) {
            first = false;
            // Counts the value columns from the result itself, stopping at the first number that
            // is missing. The width must be set before any slot is added, because Bucket finds a
            // value at slot * width + i.
            while (n < 255 && s->hasColumn(valueColumn("RRD_VALUE", n + 1).c_str())) {
                columns.push_back(static_cast<unsigned short>(s->colIndex(valueColumn("RRD_VALUE", n + 1).c_str())));
                ++n;
            }
            tsColumn = s->colIndex("RRD_TIMESTAMP");
            bucket.width = n;
        }
        const int64_t ts = row->int64(static_cast<unsigned short>(tsColumn));
        // A bucket starts at the first slot that falls outside the previous one, not at a fixed
        // multiple of width, so after a gap the next bucket begins right at the first slot found.
        if (ts >= bucketStart + width) {
            flush();
            bucketStart = ts;
        }
        for (size_t i = 0; i < n; ++i) {
            const bool null = row->isNull(columns[i]);
            bucket.nulls.push_back(null ? 1 : 0);
            bucket.values.push_back(null ? 0 : row->int64(columns[i]));
        }
        bucket.timestamps.push_back(static_cast<uint64_t>(ts));
    }
    // The loop closes a bucket only when a later one starts, so the last one is still open here.
    flush();
    return result;
}

// sums sets the number of value columns through its size and must not be empty, or the query would
// end in an empty condition. Its earlier contents are discarded.
void Rrd::getDataSums(DB::Connection& conn, Date& from, Date& to, uint64_t id, std::vector<int64_t>& sums) const
{
    for (auto& sum : sums)
        sum = 0;
    const size_t n = sums.size();
    std::vector<uint64_t> archives;
    {
        const std::string sql =
            "SELECT * FROM RRA_" + _kind + " WHERE RRA_" + _keyColumn + "=:1 ORDER BY RRA_LEVEL DESC";
        auto s = conn.prepare(sql.c_str());
        s->bindUInt64(&id);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            archives.push_back(row->uint64("RRA_ID"));
    }
    std::string sql = "SELECT MIN(RRD_TIMESTAMP) AS MINTS, MAX(RRD_TIMESTAMP) AS MAXTS";
    for (size_t i = 1; i <= n; ++i)
        sql += ", SUM(RRD_VALUE" + std::to_string(i) + ") AS SUM" + std::to_string(i);
    sql += " FROM RRD_" + _kind + " WHERE RRD_ARCHIVEID=:1 AND RRD_TIMESTAMP > :2 AND RRD_TIMESTAMP <= :3 AND (";
    for (size_t i = 1; i <= n; ++i)
        sql += (i > 1 ? " OR RRD_VALUE" : "RRD_VALUE") + std::to_string(i) + " IS NOT NULL";
    sql += ")";
    // The query excludes its lower bound, so one is subtracted to include a slot exactly at from.
    // For a from at the epoch this gives -1, which is why the bounds are bound as signed numbers.
    int64_t lower = static_cast<int64_t>(from.toEpoch()) - 1;
    int64_t upper = static_cast<int64_t>(to.toEpoch());
    int64_t first = 0, last = 0;
    for (uint64_t archive : archives) {
        auto s = conn.prepare(sql.c_str());
        s->bindUInt64(&archive);
        s->bindInt64(&lower);
        s->bindInt64(&upper);
        s->execute();
        DB::Row* row = s->fetchRow();
        // Without GROUP BY the query returns a row even when no slot matched, with MINTS NULL.
        // lower then stays where it was, and the next finer archive covers the same stretch.
        if (!row || row->isNull("MINTS"))
            continue;
        for (size_t i = 0; i < n; ++i) {
            const std::string column = "SUM" + std::to_string(i + 1);
            if (!row->isNull(column.c_str()))
                sums[i] = saturatingAdd(sums[i], row->int64(column.c_str()));
        }
        const int64_t minTs = row->int64("MINTS");
        if (first == 0 || minTs < first)
            first = minTs;
        // If the daily archive ends at 864000, the hourly one is asked only for slots after
        // 864000, and the finest only for those after the last hourly slot. This relies on the
        // descending level order of archives.
        last = row->int64("MAXTS");
        lower = last;
    }
    from.set(static_cast<time_t>(first));
    to.set(static_cast<time_t>(last));
}

namespace {

// An empty value is stored in the bucket as 0 and so adds nothing to the sum.
int64_t sumOf(const Bucket& bucket, const std::vector<size_t>& usable, size_t i)
{
    int64_t s = 0;
    for (size_t r : usable)
        s = saturatingAdd(s, bucket.value(r, i));
    return s;
}

// usable must hold at least one index, in ascending order; both callers return earlier when it is
// empty. Slots at 1000 and 1600 give 1300.
nlohmann::json midPoint(const std::vector<uint64_t>& times, const std::vector<size_t>& usable)
{
    const uint64_t first = times[usable.front()];
    const uint64_t last = times[usable.back()];
    return {{"ts", first + (last - first) / 2}};
}

nlohmann::json cpuRow(const Bucket& bucket)
{
    std::vector<size_t> usable;
    // Any other number of values yields no point. A slot counts when at least one of user and
    // idle, values 0 and 3, is present.
    if (bucket.width == 9)
        for (size_t r = 0; r < bucket.size(); ++r)
            if (!(bucket.isNull(r, 0) && bucket.isNull(r, 3)))
                usable.push_back(r);
    if (usable.empty())
        return nlohmann::json::object();
    nlohmann::json point = midPoint(bucket.timestamps, usable);
    int64_t sums[9];
    double total = 0;
    for (size_t i = 0; i < 9; ++i) {
        sums[i] = sumOf(bucket, usable, i);
        total += static_cast<double>(sums[i]);
    }
    static const char* const names[9] = {"user", "sys", "nice", "idle", "wait", "irq", "sirq", "steal", "guest"};
    for (size_t i = 0; i < 9; ++i) {
        // Every counter stood still: no share to give, all zero.
        const double x = total == 0 ? 0.0 : static_cast<double>(sums[i]) / total * 100.0 * 100.0;
        // x is the share in hundredths of a percent, rounded to the nearest whole number. A share
        // of one third gives 3333.33, then 3333, and is shown as 33.33.
        const int32_t rounded = static_cast<int32_t>(x >= 0 ? x + 0.5 : x - 0.5);
        point[names[i]] = rounded / 100.0;
    }
    return point;
}

// The means per usable slot of the first count values.
nlohmann::json meanRow(const Bucket& bucket, std::initializer_list<const char*> names)
{
    // names must follow the order in which the kind stores its values, since the first name labels
    // the first value.
    const size_t count = names.size();
    std::vector<size_t> usable;
    if (bucket.width >= count)
        for (size_t r = 0; r < bucket.size(); ++r) {
            bool anyValue = false;
            for (size_t i = 0; i < count; ++i)
                anyValue = anyValue || !bucket.isNull(r, i);
            if (anyValue)
                usable.push_back(r);
        }
    if (usable.empty())
        return nlohmann::json::object();
    nlohmann::json point = midPoint(bucket.timestamps, usable);
    size_t i = 0;
    for (const char* name : names) {
        // The divisor is the number of usable slots, even where this value was empty in some of
        // them. Two slots holding 7 and nothing give 7 / 2 = 3, as the division drops the
        // fraction.
        point[name] = static_cast<uint64_t>(sumOf(bucket, usable, i)) / usable.size();
        ++i;
    }
    return point;
}

nlohmann::json netRow(const Bucket& bucket)
{
    return meanRow(bucket, {"in", "out"});
}

// Traffic stores outgoing bytes first, whereas the network figures above store incoming bytes
// first; swapping names here would silently exchange the two curves.
nlohmann::json trafficRow(const Bucket& bucket)
{
    return meanRow(bucket, {"out", "in", "hits"});
}

} // namespace

nlohmann::json Cpu::getData(DB::Connection& conn, const Date& from, const Date& to, uint64_t id) const
{
    return getDataRows(conn, from, to, id, &cpuRow);
}

nlohmann::json Net::getData(DB::Connection& conn, const Date& from, const Date& to, uint64_t id) const
{
    return getDataRows(conn, from, to, id, &netRow);
}

nlohmann::json Traffic::getData(DB::Connection& conn, const Date& from, const Date& to, uint64_t id) const
{
    return getDataRows(conn, from, to, id, &trafficRow);
}

// from and to are taken by value because getDataSums overwrites them with the times of the slots
// it found; the caller's dates stay as they were.
nlohmann::json Traffic::getSums(DB::Connection& conn, Date from, Date to, uint64_t id) const
{
    std::vector<int64_t> sums(3, 0);
    getDataSums(conn, from, to, id, sums);
    // getDataSums sets to to the epoch when no slot was summed, which is how an empty range is
    // told from one whose sums are really zero.
    if (to.toEpoch() < 1)
        return nlohmann::json::object();
    return {{"out", sums[0]}, {"in", sums[1]}, {"hits", sums[2]}, {"ts", to.toIso8601()}};
}

} // namespace Rrd
