#pragma once
// The round-robin statistics archives (tables RRA_<kind> / RRD_<kind>).
// Least form until the statistics subsystem lands here: a sample fails with
// "not part of this build" instead of being dropped as if it were stored.

#include "server/Objects/NotInBuild.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace DB {
class Connection;
}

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
};

class Traffic {
public:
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
