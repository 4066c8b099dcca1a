#pragma once
// The built-in time zone table (zones and rules in force from 1970 on),
// compiled into the library from the IANA zic input; the host's zone files
// are never read. The tables are built at their first use (thread-safe) and
// never change, so any thread may use DateTimeZone objects without locks.

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "libtessel/Util/Date.h"

class DateTimeZone {
public:
    // One line of a zone; `until` is taken as written in the source (no
    // UTC / standard / wall-clock conversion); the last line ends at
    // 9999-12-31 23:59:59.
    struct tzData {
        int32_t stdoff;      // minutes east of UTC
        const char* format;  // "CE%sT", "GMT/BST", "%z", "UTC" ...
        Date until;
        int32_t rules;       // rule-set id, 0 for none
    };

    struct tzRule {
        int32_t from;
        int32_t to;          // -1: `from` only; 9999: no end
        int32_t in;          // month 1..12
        const char* on;      // "15", "lastSun", "Sun>=8", "Sat<=30"
        const char* at;      // "2:00", "24:00"
        int16_t save;        // minutes
        const char* letter;  // "" stands for none
    };

    static std::string _version;
    // Rule sets by id; the lines of each zone by zone id; zone ids by name
    // (links included); the names of the zones proper, in byte order.
    static const std::map<int, std::list<tzRule>>& zoneRules();
    static const std::map<int, std::list<tzData>>& zoneData();
    static const std::map<std::string, int>& zoneDataIds();
    static const std::vector<std::string>& zones();
    static DateTimeZone utcTz;

    // Exact, case-sensitive; links are accepted. Unknown names throw
    // std::out_of_range.
    DateTimeZone(const std::string& name);

    static bool isValidTzIdent(const std::string& name);

    // The zone a value of TZ names in this table ("Europe/Berlin" or
    // ":Europe/Berlin"), else UTC (also for null, a file name or a POSIX
    // rule such as "JST-9").
    static DateTimeZone fromTzVariable(const char* value);
    // The zone the process writes its own times in (log lines, the access
    // log): fromTzVariable of TZ, read at the first call and kept for the
    // process's life. No zone file of the system is read for it.
    static const DateTimeZone& local();

    // Standard offset (minutes), abbreviation format, daylight saving
    // (minutes) and rule letter in force at `date`. Throws std::runtime_error
    // when no zone line reaches the date; trouble while evaluating the rules
    // leaves the saving found so far.
    void getConversionVars(const Date& date, short* offset, std::string& format, short* save,
                           std::string& letter) const;

private:
    explicit DateTimeZone(int zone) : _zone(zone) {}

    int _zone;
};
