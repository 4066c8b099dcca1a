/*
 * Reads and writes a user's stored preferences and builds the list of time zones to choose from.
 * Preferences live in two separate tables: PREFERENCES, keyed by module and number, and
 * PREFERENCES_V3, keyed by text; a value written to one is not seen through the methods of the
 * other. The preference methods take the user id from the session, so they touch only that user's
 * rows. Both setters look for the row first and then update or insert, and they open no
 * transaction themselves.
 */
#include "server/Objects/Preferences.h"

#include "server/Objects/StandIns31.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/DateTimeZone.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace Objects {

namespace {

using Stmt = std::unique_ptr<DB::Statement>;

} // namespace

// A missing row and a stored NULL both come back as an empty string, so a caller cannot tell an
// unset preference from an empty one.
std::string Preferences::getPref(DB::Connection& conn, const UserInfo& session, Permissions::ModulePermission module,
                                 uint32_t keyId)
{
    uint32_t user = session.getUserId(), m = module;
    Stmt s(conn.prepare(
        "SELECT PREF_VALUE FROM PREFERENCES WHERE PREF_USERID=:1 AND PREF_MODULEID=:2 AND PREF_KEYID=:3"));
    s->bindUInt32(&user);
    s->bindUInt32(&m);
    s->bindUInt32(&keyId);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        return {};
    const char* v = row->string("PREF_VALUE");
    return v ? v : "";
}

void Preferences::setPref(DB::Connection& conn, const UserInfo& session, Permissions::ModulePermission module,
                          uint32_t keyId, const std::string& value)
{
    uint32_t user = session.getUserId(), m = module;
    bool exists;
    {
        Stmt s(conn.prepare(
            "SELECT PREF_VALUE FROM PREFERENCES WHERE PREF_USERID=:1 AND PREF_MODULEID=:2 AND PREF_KEYID=:3"));
        s->bindUInt32(&user);
        s->bindUInt32(&m);
        s->bindUInt32(&keyId);
        s->execute();
        // Only the flag leaves the block, so the lookup statement is gone before the write starts
        // on the same connection.
        exists = s->fetchRow() != nullptr;
    }
    // An empty value is stored as NULL and the row stays, unlike in setV3Preference. The pointer
    // refers into value, which outlives both statements.
    const char* v = value.empty() ? nullptr : value.c_str();
    if (exists) {
        Stmt s(conn.prepare(
            "UPDATE PREFERENCES SET PREF_VALUE=:1 WHERE PREF_USERID=:2 AND PREF_MODULEID=:3 AND PREF_KEYID=:4"));
        s->bindString(v);
        s->bindUInt32(&user);
        s->bindUInt32(&m);
        s->bindUInt32(&keyId);
        s->execute();
    } else {
        Stmt s(conn.prepare("INSERT INTO PREFERENCES (PREF_USERID, PREF_MODULEID, PREF_KEYID, PREF_VALUE) VALUES "
                            "(:1, :2, :3, :4)"));
        s->bindUInt32(&user);
        s->bindUInt32(&m);
        s->bindUInt32(&keyId);
        s->bindString(v);
        s->execute();
    }
}

void Preferences::setV3Preference(DB::Connection& conn, const UserInfo& session, const std::string& key,
                                  const std::string& value)
{
    uint64_t user = session.getUserId();
    // Here an empty value removes the row, so the key vanishes from getV3Preference; for a key
    // that was never set, the DELETE matches nothing.
    if (value.empty()) {
        Stmt s(conn.prepare("DELETE FROM PREFERENCES_V3 WHERE PREF3_USERID=:1 AND PREF3_KEY=:2"));
        s->bindUInt64(&user);
        s->bindString(key.c_str());
        s->execute();
        return;
    }
    bool exists;
    {
        Stmt s(conn.prepare("SELECT * FROM PREFERENCES_V3 WHERE PREF3_USERID=:1 AND PREF3_KEY=:2"));
        s->bindUInt64(&user);
        s->bindString(key.c_str());
        s->execute();
        exists = s->fetchRow() != nullptr;
    }
    if (exists) {
        Stmt s(conn.prepare("UPDATE PREFERENCES_V3 SET PREF3_VALUE=:1 WHERE PREF3_USERID=:2 AND PREF3_KEY=:3"));
        s->bindString(value.c_str());
        s->bindUInt64(&user);
        s->bindString(key.c_str());
        s->execute();
    } else {
        Stmt s(conn.prepare("INSERT INTO PREFERENCES_V3 (PREF3_USERID, PREF3_KEY, PREF3_VALUE) VALUES (:1, :2, :3)"));
        s->bindUInt64(&user);
        s->bindString(key.c_str());
        s->bindString(value.c_str());
        s->execute();
    }
}

nlohmann::json Preferences::getV3Preference(DB::Connection& conn, const UserInfo& session)
{
    uint64_t user = session.getUserId();
    Stmt s(conn.prepare("SELECT PREF3_KEY, PREF3_VALUE FROM PREFERENCES_V3 WHERE PREF3_USERID=:1"));
    s->bindUInt64(&user);
    s->execute();
    nlohmann::json out = nlohmann::json::object();
    while (DB::Row* row = s->fetchRow()) {
        const char* k = row->string("PREF3_KEY");
        const char* v = row->string("PREF3_VALUE");
        out[k ? k : ""] = v ? v : "";
    }
    return out;
}

nlohmann::json Preferences::timezones(DB::Connection& conn, uint64_t ownZoneId)
{
    // Zones with a TZ_LINK are left out, except the one given by ownZoneId, which stays in the
    // list even if it is a link.
    Stmt s(conn.prepare("SELECT TZ_NAME FROM TIMEZONES WHERE TZ_LINK IS NULL OR TZ_ID=:1 ORDER BY TZ_NAME"));
    s->bindUInt64(&ownZoneId);
    s->execute();
    // One instant serves the whole list, so the offsets of all zones can be compared.
    const Date now;
    nlohmann::json out = nlohmann::json::array();
    while (DB::Row* row = s->fetchRow()) {
        const std::string name = row->string("TZ_NAME") ? row->string("TZ_NAME") : "";
        DateTimeZone zone(name);
        short offset = 0, save = 0;
        std::string format, letter;
        zone.getConversionVars(now, &offset, format, &save, letter);
        // The offset is the one in force now, the base offset plus the current saving: 60 and 60
        // give 120.
        nlohmann::json item = {{"name", name}, {"offset", static_cast<int>(offset) + static_cast<int>(save)}};
        // Numeric abbreviations ("+03", or "%z" in newer zone data, which
        // stands for the same) give no code.
        const bool numeric = format.empty() || format[0] == '+' || format[0] == '-' ||
                             format.find("%z") != std::string::npos;
        if (!numeric) {
            // The letter takes the place of %s: CE%sT with S becomes CEST, and with an empty
            // letter CET.
            StringUtil::replaceAll("%s", letter, format);
            item["code"] = format;
        }
        out.push_back(std::move(item));
    }
    return out;
}

} // namespace Objects
