#pragma once
// Settings an administrator tunes in the QVDEFAULTS table. Every reader
// brings its own default, so a missing row means that default applies.
//
// Filled once by init() on the main thread before workers start; read from
// any thread without a lock afterwards.

#include <cstdint>
#include <map>
#include <string>

namespace DB {
class Connection;
}

class QvDefaults {
public:
    QvDefaults() = delete;

    static void init(DB::Connection& connection);
    // The stored value, or `defaultValue` (which may be null) when the key
    // has no row. Lives as long as the process.
    static const char* get(const char* key, const char* defaultValue);
    // The stored value or else the default, read as a decimal number the way
    // strtoul reads it: a text that is no number gives 0.
    static uint32_t getUInt32(const char* key, const char* defaultValue);

    static std::map<std::string, std::string> _defaults;
};
