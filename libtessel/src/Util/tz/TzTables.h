#pragma once
// Constant tables produced at build time from tzdata.zi by gen_tztables.py.
// Plain aggregates only, so that they are ready before any constructor runs;
// DateTimeZone copies them into its maps during start-up.

#include <cstddef>

namespace tzgen {

struct Rule {
    int set;
    int from;
    int to;        // -1 "only", 9999 "max"
    int in;
    const char* on;
    const char* at;
    short save;    // minutes
    const char* letter;
};

struct Until {
    unsigned short year;
    unsigned char month, day, hour, minute, second;
};

struct Line {
    int zone;
    int stdoff;    // minutes east of UTC
    const char* format;
    Until until;
    int rules;     // 0: none
};

struct Name {
    const char* name;
    int zone;
    bool isZone;   // false for a link
};

extern const char* const version;
extern const Rule rules[];
extern const std::size_t ruleCount;
extern const int ruleSetIds[];
extern const std::size_t ruleSetCount;
extern const Line lines[];
extern const std::size_t lineCount;
extern const Name names[];
extern const std::size_t nameCount;

} // namespace tzgen
