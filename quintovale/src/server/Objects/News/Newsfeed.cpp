/*
 * Loads, validates, stores and lists the feeds of one customer. Each constructor builds the field
 * rules before a row or JSON goes through them, and load() adds the columns that no rule covers:
 * the id and the outcome of the last fetch. An _id of 0 marks a feed without a row, which decides
 * whether save() inserts or updates. Queries by name, the list and the delete are bound to the
 * caller's customer.
 */
#include "server/Objects/News/Newsfeed.h"

#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <memory>

namespace Objects {

namespace {

// One to 50 printable characters; the lookahead holds the length, the class after it the content.
const char* const kNewsfeedNamePattern = "(?s)^(?=.{1,50}$)[[:print:]]*$";
// \C counts bytes even in UTF mode, so the limit is 255 bytes, not characters. The whole address
// is optional, so an empty string passes and clears it. A port must lie between 1 and 65535, and a
// path needs its leading slash.
const char* const kUrlPattern =
    "(*UTF8)(?s)(?=^\\C{0,255}$)^(https?://[\\p{Xan}]([\\p{Xan}-]*[\\p{Xan}])?(\\.[\\p{Xan}]([\\p{Xan}-]*[\\p{Xan}])?)*"
    "(:([1-9]|[1-8][0-9]|9[0-9]|[1-8][0-9]{2}|9[0-8][0-9]|99[0-9]|[1-8][0-9]{3}|9[0-8][0-9]{2}|99[0-8][0-9]|999[0-9]|"
    "[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5]))?(/[^\\p{Cc}]*)?)?$";

// The refresh interval's bounds: at most as often as the panel's timer
// runs, and no longer than NF_REFRESH (32 bits on MariaDB) can hold.
constexpr uint64_t kMinRefresh = 900;

} // namespace

// The rules hold the addresses of this object's own fields, so they serve this one object only.
// The base class is handed _rules before that member is constructed; it can be filled only here,
// from the constructor's body.
void Newsfeed::makeRules()
{
    _rules = {
        {"name", TYPE_STRING, "NF_KEY", FLAG_REQUIRED, "Invalid input", &_name, &Newsfeed::name, FormCheck::regex(kNewsfeedNamePattern),
         {}},
        {"enabled", TYPE_BOOL, "NF_ENABLED", 0, "Invalid input", &_enabled, &Newsfeed::enabled, FormCheck::none(), {}},
        {"url", TYPE_STRING, "NF_URL", 0, "Invalid input", &_url, &Newsfeed::url, FormCheck::regex(kUrlPattern), {}},
        {"refreshInterval", TYPE_UINT, "NF_REFRESH", 0, "Invalid input", &_refresh, &Newsfeed::refreshInterval,
         FormCheck::urange(kMinRefresh, std::numeric_limits<uint32_t>::max()), {}},
    };
}

Newsfeed::Newsfeed(DescribeRules) : DbObject(_rules, "en")
{
    makeRules();
}

Newsfeed::Newsfeed(DB::Connection& conn, const std::string& feedName, const UserInfo& user)
    : DbObject(_rules, user.getLanguage())
{
    makeRules();
    const uint64_t customerId = user.getCustomerId();
    auto s = conn.prepare("SELECT * FROM NEWSFEEDS WHERE NF_CUSTOMERID=:1 AND NF_KEY=:2");
    s->bindUInt64(&customerId);
    s->bindString(feedName.c_str());
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(I18n::gettext(language, "Object not found or not authorised for it"));
    load(row);
}

Newsfeed::Newsfeed(DB::Row* row, const std::string& lang) : DbObject(_rules, lang)
{
    makeRules();
    load(row);
}

Newsfeed::Newsfeed(const nlohmann::json& input, const std::string& lang) : DbObject(_rules, lang)
{
    makeRules();
    fromJson(input, 0);
}

void Newsfeed::load(DB::Row* row)
{
    setValues(row, "");
    _id = row->uint64("NF_ID");
    // A null time becomes an empty Date, which updateNewsfeeds() takes as due at once.
    _lastUpdate = row->isNull("NF_LAST_UPDATE_TS") ? Date(static_cast<time_t*>(nullptr))
                                                   : Date(row->datetime("NF_LAST_UPDATE_TS"));
    if (!row->isNull("NF_LAST_ERROR_TS")) {
        _lastError = Date(row->datetime("NF_LAST_ERROR_TS"));
        if (const char* msg = row->string("NF_LAST_ERROR_MSG"))
            _lastErrorMsg = msg;
    }
}

void Newsfeed::edit(const nlohmann::json& input)
{
    fromJson(input, JSON_PARTIAL | JSON_UPDATE);
}

void Newsfeed::save(DB::Connection& conn, const UserInfo& user)
{
    // The name is the feed's key within its customer (a unique index): a
    // name in use is the caller's error, said at its field, as is an address
    // that no fetch would ask.
    if (_id == 0 || isModified("name")) {
        const uint64_t customerId = user.getCustomerId();
        // The feed's own row is left out by its id, so saving it under its present name is no
        // clash. A new feed binds 0 here.
        auto s = conn.prepare("SELECT NF_ID FROM NEWSFEEDS WHERE NF_CUSTOMERID=:1 AND NF_KEY=:2 AND NF_ID<>:3");
        s->bindUInt64(&customerId);
        s->bindString(_name.c_str());
        s->bindUInt64(&_id);
        s->execute();
        if (s->fetchRow())
            DbObject::setError("name", std::vector<const char*>{}, I18n::gettext(language, "Name already in use"));
    }
    std::string why;
    // Checked only for a new feed or a changed address, so a stored address that is no longer
    // fetchable does not block an edit of other fields. An empty address is allowed; such a feed
    // is passed over by the refresh.
    if ((_id == 0 || isModified("url")) && !_url.empty() && fetchScheme(_url, why).empty())
        DbObject::setError("url", std::vector<const char*>{}, I18n::gettext(language, why.c_str()));
    // Both checks only note their error, so a caller with a bad name and a bad address gets both
    // at once.
    throwOnError();
    if (_id != 0) {
        updateRecord(conn, "NEWSFEEDS", "NF_ID", _id, {}, false);
        DB::logfCommitted(conn, Log::INFO, "Newsfeed '%lu' successfully edited.", static_cast<unsigned long>(_id));
        DbLog::log(conn, user, LogEvents::NEWSFEED_EDITED, DbLog::LEVEL_INFO, "Newsfeed edited", _name);
        return;
    }
    _id = addRecord(conn, "NEWSFEEDS", {{"NF_CUSTOMERID", static_cast<unsigned int>(user.getCustomerId())}}, true,
                    false);
    DB::logfCommitted(conn, Log::INFO, "Newsfeed '%lu' successfully added.", static_cast<unsigned long>(_id));
    DbLog::log(conn, user, LogEvents::NEWSFEED_ADDED, DbLog::LEVEL_INFO, "Newsfeed added", _name);
}

void Newsfeed::remove(DB::Connection& conn, const UserInfo& user)
{
    const uint64_t customerId = user.getCustomerId();
    auto s = conn.prepare("DELETE FROM NEWSFEEDS WHERE NF_ID=:1 AND NF_CUSTOMERID=:2");
    s->bindUInt64(&_id);
    s->bindUInt64(&customerId);
    s->execute();
    // The statement is released before the log calls use the same connection.
    s.reset();
    DB::logfCommitted(conn, Log::INFO, "Newsfeed '%lu' successfully removed.", static_cast<unsigned long>(_id));
    DbLog::log(conn, user, LogEvents::NEWSFEED_DELETED, DbLog::LEVEL_INFO, "Newsfeed deleted", _name);
    // The object counts as new again: a later save() would insert a row.
    _id = 0;
}

Newsfeed::operator nlohmann::json() const
{
    nlohmann::json out = toJson(_rules, {});
    // Times that are not set leave their keys out of the answer instead of giving null; the error
    // text appears only together with its time.
    if (!_lastUpdate.empty())
        out["lastUpdate"] = _lastUpdate.toIso8601();
    if (!_lastError.empty()) {
        out["lastError"] = _lastError.toIso8601();
        out["lastErrorMsg"] = _lastErrorMsg;
    }
    return out;
}

std::list<Newsfeed> Newsfeed::getList(DB::Connection& conn, const UserInfo& user)
{
    const uint64_t customerId = user.getCustomerId();
    auto s = conn.prepare("SELECT * FROM NEWSFEEDS WHERE NF_CUSTOMERID=:1");
    s->bindUInt64(&customerId);
    s->execute();
    std::list<Newsfeed> out;
    while (DB::Row* row = s->fetchRow())
        out.emplace_back(row, user.getLanguage());
    return out;
}

} // namespace Objects
