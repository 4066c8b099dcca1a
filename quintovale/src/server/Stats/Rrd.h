#pragma once
// The round-robin statistics archives (tables RRA_<kind> / RRD_<kind>).
// Least form until the statistics subsystem lands here: a sample fails with
// "not part of this build" instead of being dropped as if it were stored;
// the sums of what the archives hold are read.

#include "server/Objects/NotInBuild.h"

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

using Sample = std::vector<std::optional<int64_t>>;
using ArchiveCreator = void (*)(DB::Connection&, const std::string& kind, const std::string& keyColumn,
    uint64_t objectId, bool gauge);

class Rrd {
public:
    enum Type : int { COUNTER = 0, GAUGE = 1 };

    static void update(DB::Connection&, const std::string& kind, const std::string& /*keyColumn*/,
        uint64_t /*objectId*/, int64_t /*time*/, Type, const Sample&, ArchiveCreator)
    {
        Objects::notInBuild("statistics archive " + kind);
    }
    static void createDefaultArchives(DB::Connection&, const std::string& kind, const std::string&, uint64_t, bool)
    {
        Objects::notInBuild("statistics archive " + kind);
    }

    virtual ~Rrd() = default;

    // Adds up the slot values of object id between from and to (sums holds
    // one entry per value of the kind); from and to become the times of the
    // first and last slot summed, the epoch when none was. The coarse
    // archives cover the older part of the range, each finer one only what
    // follows the last slot already counted, so no slot counts twice.
    void getDataSums(DB::Connection& conn, Date& from, Date& to, uint64_t id, std::vector<int64_t>& sums) const;

protected:
    // The kind's tables (RRA_<kind>, RRD_<kind>) and key column: constants
    // of the kinds' classes, never input.
    Rrd(const char* kind, const char* keyColumn) : _kind(kind), _keyColumn(keyColumn) {}

private:
    std::string _kind;
    std::string _keyColumn;
};

class Traffic : public Rrd {
public:
    Traffic() : Rrd("TRAFFIC", "CONTRACTID") {}

    // The traffic of contract id in the range: {"out", "in", "hits", "ts"
    // (the last slot summed)}, or an empty object when nothing was summed.
    nlohmann::json getSums(DB::Connection& conn, Date from, Date to, uint64_t id) const;

    static void createDefaultArchives(DB::Connection& c, const std::string& k, const std::string& col, uint64_t id,
        bool gauge)
    {
        Rrd::createDefaultArchives(c, k, col, id, gauge);
    }
};

class Mail {
public:
    static void createDefaultArchives(DB::Connection& c, const std::string& k, const std::string& col, uint64_t id,
        bool gauge)
    {
        Rrd::createDefaultArchives(c, k, col, id, gauge);
    }
};

class Webspace {
public:
    static void createDefaultArchives(DB::Connection& c, const std::string& k, const std::string& col, uint64_t id,
        bool gauge)
    {
        Rrd::createDefaultArchives(c, k, col, id, gauge);
    }
};

} // namespace Rrd
