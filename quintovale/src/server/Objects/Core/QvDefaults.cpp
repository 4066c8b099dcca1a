/*
 * Loads the settings table into one process-wide map, from which lookups hand out pointers into
 * the stored strings.
 */
#include "server/Objects/Core/QvDefaults.h"

#include "libtessel/DB/DB.h"

#include <cstdlib>
#include <memory>

std::map<std::string, std::string> QvDefaults::_defaults;

void QvDefaults::init(DB::Connection& connection)
{
    auto stmt = connection.prepare("SELECT * FROM QVDEFAULTS ORDER BY LD_KEY");
    stmt->execute();
    while (DB::Row* row = stmt->fetchRow()) {
        const char* key = row->string("LD_KEY");
        const char* value = row->string("LD_VALUE");
        // A NULL value is stored as empty text, so get returns that and not the caller's default;
        // emplace keeps the first row of a repeated key.
        if (key)
            _defaults.emplace(key, value ? value : "");
    }
}

const char* QvDefaults::get(const char* key, const char* defaultValue)
{
    auto it = _defaults.find(key);
    return it == _defaults.end() ? defaultValue : it->second.c_str();
}

uint32_t QvDefaults::getUInt32(const char* key, const char* defaultValue)
{
    const char* text = get(key, defaultValue);
    if (!text)
        return 0;
    return static_cast<uint32_t>(strtoul(text, nullptr, 10));
}
