#include "libtessel/Util/DateTimeZone.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "Util/tz/TzTables.h"

// The version and UTC are ready before any default-priority static
// constructor of the library runs, so that code run during start-up (and at
// exit, in reverse) may already format dates. The maps are built at their
// first use and never freed, for the same reason: most runs of a short
// program never convert a date to a zone, and building them cost it more
// than the rest of its start.
#define QV_TZ_INIT __attribute__((init_priority(200)))

namespace {

std::map<int, std::list<DateTimeZone::tzRule>> buildRules() {
    std::map<int, std::list<DateTimeZone::tzRule>> out;
    // Sets whose rules all ended before 1970 stay present, empty.
    for (std::size_t i = 0; i < tzgen::ruleSetCount; ++i)
        out[tzgen::ruleSetIds[i]];
    for (std::size_t i = 0; i < tzgen::ruleCount; ++i) {
        const tzgen::Rule& r = tzgen::rules[i];
        out[r.set].push_back(DateTimeZone::tzRule{r.from, r.to, r.in, r.on, r.at, r.save, r.letter});
    }
    return out;
}

std::map<int, std::list<DateTimeZone::tzData>> buildData() {
    std::map<int, std::list<DateTimeZone::tzData>> out;
    for (std::size_t i = 0; i < tzgen::lineCount; ++i) {
        const tzgen::Line& l = tzgen::lines[i];
        Date until(l.until.year, l.until.month, l.until.day, l.until.hour, l.until.minute, l.until.second);
        out[l.zone].push_back(DateTimeZone::tzData{l.stdoff, l.format, until, l.rules});
    }
    return out;
}

std::map<std::string, int> buildIds() {
    std::map<std::string, int> out;
    for (std::size_t i = 0; i < tzgen::nameCount; ++i)
        out.emplace(tzgen::names[i].name, tzgen::names[i].zone);
    return out;
}

std::vector<std::string> buildZones() {
    std::vector<std::string> out;
    // The generator lists names in byte order already.
    for (std::size_t i = 0; i < tzgen::nameCount; ++i) {
        if (tzgen::names[i].isZone)
            out.emplace_back(tzgen::names[i].name);
    }
    return out;
}

struct Tables {
    std::map<int, std::list<DateTimeZone::tzRule>> rules = buildRules();
    std::map<int, std::list<DateTimeZone::tzData>> data = buildData();
    std::map<std::string, int> ids = buildIds();
    std::vector<std::string> zones = buildZones();
};

const Tables& tables() {
    static const Tables* const built = new Tables;
    return *built;
}

// The zone of a name, from the constant table itself (no map needed).
int zoneOfConstant(const char* name) {
    const tzgen::Name* end = tzgen::names + tzgen::nameCount;
    const tzgen::Name* found = std::lower_bound(tzgen::names, end, name, [](const tzgen::Name& n, const char* key) {
        return std::strcmp(n.name, key) < 0;
    });
    if (found == end || std::strcmp(found->name, name) != 0)
        throw std::out_of_range(std::string("no time zone ") + name);
    return found->zone;
}

} // namespace

std::string DateTimeZone::_version QV_TZ_INIT(tzgen::version);
DateTimeZone DateTimeZone::utcTz QV_TZ_INIT(zoneOfConstant("Etc/UTC"));

const std::map<int, std::list<DateTimeZone::tzRule>>& DateTimeZone::zoneRules() {
    return tables().rules;
}

const std::map<int, std::list<DateTimeZone::tzData>>& DateTimeZone::zoneData() {
    return tables().data;
}

const std::map<std::string, int>& DateTimeZone::zoneDataIds() {
    return tables().ids;
}

const std::vector<std::string>& DateTimeZone::zones() {
    return tables().zones;
}

DateTimeZone::DateTimeZone(const std::string& name) : _zone(zoneDataIds().at(name)) {}

bool DateTimeZone::isValidTzIdent(const std::string& name) {
    return zoneDataIds().find(name) != zoneDataIds().end();
}

DateTimeZone DateTimeZone::fromTzVariable(const char* value) {
    std::string name = value ? value : "";
    if (!name.empty() && name[0] == ':')
        name.erase(0, 1);
    return isValidTzIdent(name) ? DateTimeZone(name) : utcTz;
}

const DateTimeZone& DateTimeZone::local() {
    static const DateTimeZone zone = fromTzVariable(getenv("TZ"));
    return zone;
}

void DateTimeZone::getConversionVars(const Date& date, short* offset, std::string& format, short* save,
                                     std::string& letter) const {
    const tzData* line = nullptr;
    for (const tzData& l : zoneData().at(_zone)) {
        if (!(l.until < date)) {
            line = &l;
            break;
        }
    }
    if (!line)
        throw std::runtime_error("No matching time zone data found!");

    *offset = static_cast<short>(line->stdoff);
    format = line->format;
    *save = 0;
    letter.clear();
    if (line->rules == 0)
        return;
    auto set = zoneRules().find(line->rules);
    if (set == zoneRules().end())
        return;

    try {
        // A rule's transitions grow with the year, so its latest one not
        // after the date lies in the last year it can hold up to the date's
        // year, or in the year before: two placements per rule instead of
        // one per year since 1970.
        const int year = date.getYear();
        Date best(static_cast<unsigned short>(0), 0, 0);
        bool found = false;
        for (const tzRule& r : set->second) {
            int last = r.to == -1 ? r.from : r.to;
            if (last > year)
                last = year;
            for (int y = last; y >= r.from && y >= last - 1; --y) {
                Date t(static_cast<unsigned short>(y), static_cast<unsigned char>(r.in), 1);
                t._setDayHour(r.on, r.at);
                if (t <= date) {
                    // Equal transitions: the rule later in the set wins.
                    if (!found || best <= t) {
                        best = t;
                        found = true;
                        *save = r.save;
                        letter = r.letter;
                    }
                    break;
                }
            }
        }
        if (!found) {
            // Before the set's first change the zone keeps its standard
            // time; its name is that of the set's first standard-time rule
            // ("AEST" in Sydney until October 1971, not "AET").
            for (const tzRule& r : set->second) {
                if (r.save == 0) {
                    letter = r.letter;
                    break;
                }
            }
        }
    } catch (const std::exception&) {
        // A transition that cannot be placed keeps what was found so far.
    }
}
