/*
 * Keeps the two report consents as rows of QUINTOVALE, where a row with a value means consent and
 * a missing row means none. The constructor reads both, the setters change only the object and
 * note which consent was touched, and save writes just the touched ones. A setter without a save
 * therefore has no effect outside the object.
 */
#include "server/Objects/Plans/Panel.h"

#include "server/WebApp/Frontend.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace Objects {

namespace {

using Stmt = std::unique_ptr<DB::Statement>;

bool rowWithValue(DB::Connection& conn, const char* key)
{
    Stmt s(conn.prepare("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY=:1"));
    s->bindString(key);
    s->execute();
    DB::Row* row = s->fetchRow();
    return row && !row->isNull("QV_VALUE");
}

bool rowExists(DB::Connection& conn, const char* key)
{
    Stmt s(conn.prepare("SELECT QV_KEY FROM QUINTOVALE WHERE QV_KEY=:1"));
    s->bindString(key);
    s->execute();
    return s->fetchRow() != nullptr;
}

// Deleting a key that has no row changes nothing, which lets save call this without looking first.
void deleteKey(DB::Connection& conn, const char* key)
{
    Stmt s(conn.prepare("DELETE FROM QUINTOVALE WHERE QV_KEY=:1"));
    s->bindString(key);
    s->execute();
}

// A consent row holds the time it was first given; a later save keeps it.
void storeConsent(DB::Connection& conn, const char* key, bool on, const char* revoked, const char* received)
{
    // Only a change of state writes and logs: on with a row present, or off without one, passes
    // both branches by.
    const bool exists = rowExists(conn, key);
    if (exists && !on) {
        deleteKey(conn, key);
        Log::log(Log::INFO, 0, nullptr, 0, revoked);
    } else if (!exists && on) {
        Date now;
        Stmt s(conn.prepare("INSERT INTO QUINTOVALE (QV_KEY, QV_VALUE) VALUES (:1, :2)"));
        s->bindString(key);
        s->bindDateTime(now);
        s->execute();
        Log::log(Log::INFO, 0, nullptr, 0, received);
    }
}

} // namespace

Panel::Panel(DB::Connection& conn, const std::string& language) : _language(language)
{
    _sendCrashInfo = rowWithValue(conn, "report_crash_info");
    _sendServerInfo = rowWithValue(conn, "report_server_info");
}

bool Panel::modified(const char* name) const
{
    return std::find(_modified.begin(), _modified.end(), name) != _modified.end();
}

bool Panel::sendCrashInfo(bool v)
{
    // A name is listed once and stays listed when the value is set back: starting without a row,
    // true and then false leaves it modified, and storeConsent finds nothing to do.
    if (v != _sendCrashInfo && !modified("sendCrashInfo"))
        _modified.emplace_back("sendCrashInfo");
    _sendCrashInfo = v;
    return true;
}

bool Panel::sendServerInfo(bool v)
{
    if (v != _sendServerInfo && !modified("sendServerInfo"))
        _modified.emplace_back("sendServerInfo");
    _sendServerInfo = v;
    return true;
}

void Panel::save(DB::Connection& conn)
{
    if (modified("sendCrashInfo"))
        storeConsent(conn, "report_crash_info", _sendCrashInfo, "Revoked permission to send crash infos",
                     "Received permission to send crash infos");
    if (modified("sendServerInfo"))
        storeConsent(conn, "report_server_info", _sendServerInfo, "Revoked permission to send server infos",
                     "Received permission to send server infos");
    // Checked even when neither consent was touched, so that no report id outlives the last
    // consent.
    if (!_sendCrashInfo && !_sendServerInfo)
        deleteKey(conn, "report_id");
    // Comes last, so that the reload follows the writes above.
    Frontend::reloadSettings(conn);
}

void Panel::sendSettings(Server&)
{
    throw std::runtime_error("Panel settings are not part of this build");
}

} // namespace Objects
