#pragma once
// The time-zone rows that upgrade step 2.16-41 writes into a 2.x panel
// database, made at build time by quintovale/sql/tzrows.py from the zic
// input the program's own zone table is built from, so that the names a
// database is given are always names that table knows. Plain aggregates:
// nothing runs before they can be read.

#include <cstddef>

namespace upgrade::tzrows {

struct RuleName {
    int id;
    const char* name;
};

struct Rule {
    int set;
    int from;
    int to;               // -1: the first year only; 9999: no end
    int month;            // 1..12
    const char* on;       // "15", "lastSun", "Sun>=8"
    const char* at;       // "2:00", "24:00"
    const char* timeType; // "w", "s" or "u"
    int save;             // minutes
    const char* letters;  // "S", "-" ...
};

struct Until {
    unsigned year, month, day, hour, minute, second;
};

struct Period {
    int zone;
    const char* format;   // "+00/+01", "WE%sT"
    int offset;           // minutes east of UTC
    int rules;            // rule-set id, -1 for none
    Until until;          // 9999-12-31 23:59:59: the open end
    const char* timeType;
};

struct Name {
    const char* name;
    int zone;
    const char* link;     // the zone a link name stands for; null for a zone
};

extern const char* const release;
extern const RuleName ruleNames[];
extern const std::size_t ruleNameCount;
extern const Rule rules[];
extern const std::size_t ruleCount;
extern const Period periods[];
extern const std::size_t periodCount;
extern const Name names[];
extern const std::size_t nameCount;

} // namespace upgrade::tzrows
