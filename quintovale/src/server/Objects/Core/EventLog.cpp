/*
 * Copies a joined row of the event log into members when constructed and gives them out as JSON on
 * conversion. The message is translated once, in load(), so the object keeps only the translated
 * text.
 */
#include "server/Objects/Core/EventLog.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/I18n.h"

namespace Objects {

EventLog::EventLog(DB::Row* row, std::string language) : DbObject(_rules, language)
{
    load(row);
}

void EventLog::load(DB::Row* row)
{
    // A NULL column reads as an empty string, which the JSON conversion relies on to leave out
    // absent names.
    auto text = [row](const char* column) -> std::string {
        return row->isNull(column) ? std::string() : std::string(row->string(column));
    };
    _level = row->isNull("LOG_LEVEL") ? 0 : row->uint64("LOG_LEVEL");
    _customer = text("CUST_CID");
    _user = text("USER");
    _realUser = text("REAL_USER");
    if (!row->isNull("LOG_TIMESTAMP"))
        _timestamp.set(row->datetime("LOG_TIMESTAMP"));
    _moduleId = row->isNull("LOG_MODULEID") ? 0 : row->uint64("LOG_MODULEID");
    _eventId = row->isNull("LOG_EVENTID") ? 0 : row->uint64("LOG_EVENTID");
    const std::string stored = text("LOG_MESSAGE");
    _message = I18n::gettext(language, stored.c_str());
    _data = text("LOG_DATA");
}

EventLog::operator nlohmann::json() const
{
    nlohmann::json j = toJson(*rules, {});
    // Setting a key on a JSON value such as an array or a string would throw, so anything but an
    // object is replaced first.
    if (!j.is_object())
        j = nlohmann::json::object();
    j["level"] = _level;
    if (!_customer.empty())
        j["customer"] = _customer;
    if (!_user.empty())
        j["user"] = _user;
    if (!_realUser.empty())
        j["realUser"] = _realUser;
    j["timestamp"] = _timestamp.toIso8601();
    j["moduleId"] = _moduleId;
    j["eventId"] = _eventId;
    j["message"] = _message;
    j["data"] = _data;
    return j;
}

} // namespace Objects
