#pragma once
// The round-robin statistics archives (tables RRA_<kind> / RRD_<kind>).
//
// Every series belongs to one object (server, interface, contract,
// mailbox) and lives in archives of fixed-width slots: level 0 takes the
// samples, the higher levels hold coarser consolidations of them. A ring
// archive overwrites its oldest slot, an unlimited one (size -1) grows and
// loses only what the retention setting "rrd.retention" (months, 0 = keep
// everything) removes. The archive set of an object is made with its first
// sample.
//
// Everything lives in the database: no state in memory, no lock, no
// transaction of its own. Each call runs on its caller's connection and
// transaction; the statement texts depend only on the kind and the number
// of values, so the connection's statement cache serves them again.
//
// The kind and key column are pasted into table and column names: they are
// constants of the callers, never input.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace DB {
class Connection;
}
class Date;

namespace Rrd {

// One value per entry, empty where the sample has none (stored as NULL).
using Sample = std::vector<std::optional<int64_t>>;
using ArchiveCreator = void (*)(DB::Connection&, const std::string& kind, const std::string& keyColumn,
    uint64_t objectId, bool gauge);

// The slots of one bucket of a series, in time order: each slot's values
// side by side in one array (NULL read as 0, flagged in nulls), so that a
// series of a year reads its rows without an allocation per slot.
struct Bucket {
    size_t width = 0; // values per slot
    std::vector<int64_t> values;
    std::vector<char> nulls;
    std::vector<uint64_t> timestamps;

    size_t size() const { return timestamps.size(); }
    int64_t value(size_t slot, size_t i) const { return values[slot * width + i]; }
    bool isNull(size_t slot, size_t i) const { return nulls[slot * width + i] != 0; }
    void clear()
    {
        values.clear();
        nulls.clear();
        timestamps.clear();
    }
};

// Turns the slots of one bucket into one point of a series. An empty
// object yields no point.
using RowFunction = nlohmann::json (*)(const Bucket& bucket);

class Rrd {
public:
    // A counter's slot is its increase since the previous accepted sample
    // (consolidated by sum); a gauge's slot is the value itself (by
    // average).
    enum Type : int { COUNTER = 0, GAUGE = 1 };

    // The last sample time update takes: 9999-12-31 23:59:59 UTC.
    static constexpr int64_t kLatestTime = 253402300799;

    // Stores one sample of object id taken at now (seconds since 1970
    // UTC): makes the object's archives with create when it has none, then
    // writes the level-0 slots, consolidates the higher levels that are due
    // and removes slots past the retention. False only when the object has
    // no level-0 archive even after create; a sample that no archive takes
    // (a repeat within a slot, a late one, one timed before 1970 or after
    // kLatestTime) is true and changes nothing. The time is the caller's to
    // judge: one ahead of the clock holds every later sample out until
    // then.
    static bool update(DB::Connection&, const std::string& kind, const std::string& keyColumn, uint64_t objectId,
        int64_t now, Type, const Sample&, ArchiveCreator create);

    // The standard set of processor, memory and network figures: 60 s x
    // 1800, 600 s x 1152, 3600 s x 840, 43200 s unlimited.
    static void createDefaultArchives(DB::Connection&, const std::string& kind, const std::string& keyColumn,
        uint64_t objectId, bool gauge);

    // Writes one slot, replacing what it held.
    static void writeData(DB::Connection&, const std::string& kind, uint64_t archiveId, uint32_t slotId,
        uint64_t timestamp, const Sample& values);
    // Records an archive's current slot, last time and raw values.
    static void updateArchive(DB::Connection&, const std::string& kind, uint64_t archiveId, uint32_t slotPos,
        uint64_t lastTs, const Sample& values);

    // round(t, step): to the nearest multiple of step, ties down.
    static int64_t roundToSlot(int64_t t, int64_t step);

    virtual ~Rrd() = default;

    // The series of object id between from and to, both included, in at
    // most about 100 points: {"from", "to", "data"}. Http::exception 404
    // when no archive of the object covers the range.
    virtual nlohmann::json getData(DB::Connection& conn, const Date& from, const Date& to, uint64_t id) const = 0;

    nlohmann::json getDataRows(DB::Connection& conn, const Date& from, const Date& to, uint64_t id,
        RowFunction fn) const;

    // Adds up the slot values of object id between from and to (sums holds
    // one entry per value of the kind); from and to become the times of the
    // first and last slot summed, the epoch when none was. The coarse
    // archives cover the older part of the range, each finer one only what
    // follows the last slot already counted, so no slot counts twice.
    void getDataSums(DB::Connection& conn, Date& from, Date& to, uint64_t id, std::vector<int64_t>& sums) const;

protected:
    Rrd(const char* kind, const char* keyColumn) : _kind(kind), _keyColumn(keyColumn) {}

private:
    std::string _kind;
    std::string _keyColumn;
};

// Processor time of a server: the nine counters' shares in percent.
class Cpu : public Rrd {
public:
    Cpu() : Rrd("CPU", "SERVERID") {}
    nlohmann::json getData(DB::Connection& conn, const Date& from, const Date& to, uint64_t id) const override;
};

// Bytes in and out of one network interface, means per slot.
class Net : public Rrd {
public:
    Net() : Rrd("NET", "INTERFACEID") {}
    nlohmann::json getData(DB::Connection& conn, const Date& from, const Date& to, uint64_t id) const override;
};

class Traffic : public Rrd {
public:
    Traffic() : Rrd("TRAFFIC", "CONTRACTID") {}

    // Bytes out, bytes in and hits of a contract, means per slot.
    nlohmann::json getData(DB::Connection& conn, const Date& from, const Date& to, uint64_t id) const override;

    // The traffic of contract id in the range: {"out", "in", "hits", "ts"
    // (the last slot summed)}, or an empty object when nothing was summed.
    nlohmann::json getSums(DB::Connection& conn, Date from, Date to, uint64_t id) const;

    // 300 s x 96, 3600 s x 168, 86400 s unlimited.
    static void createDefaultArchives(DB::Connection&, const std::string& kind, const std::string& keyColumn,
        uint64_t objectId, bool gauge);
};

// Mail counters of a mailbox: only its archive set is used here.
class Mail {
public:
    // 900 s x 96, 86400 s x 31.
    static void createDefaultArchives(DB::Connection&, const std::string& kind, const std::string& keyColumn,
        uint64_t objectId, bool gauge);
};

// Web space in use of a contract: only its archive set is used here.
class Webspace {
public:
    // 900 s x 96, 14400 s x 42, 86400 s unlimited.
    static void createDefaultArchives(DB::Connection&, const std::string& kind, const std::string& keyColumn,
        uint64_t objectId, bool gauge);
};

} // namespace Rrd
