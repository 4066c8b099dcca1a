#pragma once
// The procedural database interface: drivers, connections, statements.

#include <cstdint>

#ifdef __cplusplus
extern "C" {
#endif

// Date and time without a zone; all zero stands for "no value" (SQL NULL).
typedef struct DB_TIME {
    uint32_t year;
    uint32_t month;
    uint32_t day;
    uint32_t hour;
    uint32_t minute;
    uint32_t second;
} DB_TIME;

// Version of this interface, reported among the library versions.
const char* db_lib_version(void);

#ifdef __cplusplus
}
#endif
