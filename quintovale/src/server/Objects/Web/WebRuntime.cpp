#include "server/Objects/Web/WebRuntime.h"

#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/Util/JsonInput.h"
#include "libtessel/Util/Log.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace Objects {

namespace {

const char* const kRuntimeCommentPattern = "(*UTF8)(?s)^(?=.{0,30}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";

// A reported end-of-life date: a plain day or a date and time; anything
// else is no date (the column keeps NULL).
Date runtimeReportedDate(const std::string& text)
{
    try {
        if (text.size() == 10)
            return Date(text + " 00:00:00", Date::SQL);
        return Date(text, Date::RFC3339);
    } catch (const std::exception&) {
        return Date(static_cast<time_t*>(nullptr));
    }
}

} // namespace

const char* const WebRuntime::kQuery =
    "SELECT WEBRUNTIMES.*, (SELECT COUNT(DISTINCT SD_ID)   FROM HOSTINGCONTRACTS, DOMAINS, SUBDOMAINS   WHERE "
    "HC_SERVERID=:1 AND HC_DELETED=0 AND HC_ID=D_CONTRACTID AND D_ID=SD_DOMAINID     AND (SD_PHPVERSIONID=WR_ID OR "
    "(SD_PHPVERSIONID IS NULL AND WR_PRIO=0))     AND (SD_WEBCONFIG IN (1,5,7) OR SD_SSL_WEBCONFIG IN (1,5,7)))   AS "
    "USECOUNT FROM WEBRUNTIMES WHERE WR_SERVERID=:1 AND WR_FOUND=1";

void WebRuntime::declare()
{
    _rules = {
        {"eolDate", TYPE_DATE, "WR_EOL_DATE", FLAG_NULLABLE, "Invalid input", &_eolDate, &WebRuntime::eolDate,
         FormCheck::none(), {}},
        {"comment", TYPE_STRING, "WR_COMMENT", 0, "Invalid input", &_comment, &WebRuntime::comment,
         FormCheck::regex(kRuntimeCommentPattern), {}},
        {"restricted", TYPE_BOOL, "WR_RESTRICTED", 0, "Invalid input", &_restricted, &WebRuntime::restricted,
         FormCheck::none(), {}},
    };
}

WebRuntime::WebRuntime(Server& server, DB::Connection& conn, const UserInfo& user, const std::string& code)
    : DbObject(_rules, user.getLanguage())
{
    declare();
    std::string sql = kQuery;
    sql += code.empty() ? " AND WR_PRIO=0" : " AND WR_CODE=:2";
    auto st = conn.prepare(sql.c_str());
    const uint64_t sid = server.getId();
    st->bindUInt64(&sid);
    if (!code.empty())
        st->bindString(code.c_str());
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw NotFoundException(language, "WebRuntime", code);
    load(row);
}

WebRuntime::WebRuntime(DB::Row* row, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    load(row);
}

void WebRuntime::load(DB::Row* row)
{
    id = row->uint64("WR_ID");
    serverId = row->uint64("WR_SERVERID");
    _scriptLanguage = row->int32("WR_LANGUAGE");
    if (!row->isNull("WR_CODE"))
        _code = row->string("WR_CODE");
    if (!row->isNull("WR_VERSION"))
        _version = row->string("WR_VERSION");
    _prio = row->int32("WR_PRIO");
    _found = row->int32("WR_FOUND") == 1;
    _api = row->int32("WR_API");
    if (row->hasColumn("WR_EOL_DATE") && !row->isNull("WR_EOL_DATE"))
        _eolDate = Date(row->datetime("WR_EOL_DATE"));
    if (row->hasColumn("WR_COMMENT") && !row->isNull("WR_COMMENT"))
        _comment = row->string("WR_COMMENT");
    _restricted = row->int32("WR_RESTRICTED") == 1;
    if (row->hasColumn("USECOUNT") && !row->isNull("USECOUNT")) {
        _hasUsage = true;
        _usage = row->uint64("USECOUNT");
    }
}

void WebRuntime::edit(const nlohmann::json& input)
{
    fromJson(input, JSON_PARTIAL, false);
}

void WebRuntime::fromJson(const nlohmann::json& input, JsonFlags flags, bool noThrow)
{
    if (input.is_object() && input.contains("eolDate") && !input["eolDate"].is_null()) {
        const std::string& text = input["eolDate"].get_ref<const std::string&>();
        if (text.size() == 10) {
            nlohmann::json copy = input;
            copy["eolDate"] = text + "T00:00:00.000Z";
            ObjectBase::fromJson(copy, flags, noThrow);
            return;
        }
    }
    ObjectBase::fromJson(input, flags, noThrow);
}

bool WebRuntime::eolDate(const Date& value)
{
    return set("eolDate", {}, _eolDate, value);
}

bool WebRuntime::comment(const std::string& value)
{
    return set("comment", {}, _comment, value);
}

bool WebRuntime::restricted(bool value)
{
    return set("restricted", {}, _restricted, value);
}

void WebRuntime::save(DB::Connection& conn, UserInfo& user)
{
    if (id == 0)
        throw InputException(tr("Not authorised to create objects"));
    throwOnError();
    SqlFactory factory;
    updateEntry(factory, ENTRY_UPDATE);
    if (factory.size() != 0) {
        const std::string where = "WR_ID=:" + std::to_string(factory.size() + 1);
        auto st = factory.getUpdateStmt(conn, "WEBRUNTIMES", where.c_str(), 0);
        st->bindUInt64(&id);
        st->execute();
    }
    DbLog::log(conn, user, LogEvents::WEB_RUNTIME_EDITED, DbLog::LEVEL_INFO, "Webruntime edited", _code);
}

nlohmann::json WebRuntime::compactJson() const
{
    nlohmann::json j = {{"code", _code}, {"version", _version}, {"restricted", _restricted}};
    if (!_eolDate.empty())
        j["eolDate"] = _eolDate.toIso8601Date();
    if (!_comment.empty())
        j["comment"] = _comment;
    return j;
}

WebRuntime::operator nlohmann::json() const
{
    nlohmann::json j = compactJson();
    j["lang"] = _scriptLanguage == 1 ? "PHP" : "unknown";
    j["prio"] = _prio;
    j["found"] = _found;
    nlohmann::json api = nlohmann::json::array();
    if (_api & 1)
        api.push_back("FastCGI");
    if (_api & 2)
        api.push_back("FPM");
    j["api"] = api;
    if (_hasUsage)
        j["usage"] = _usage;
    return j;
}

void WebRuntime::parseSysinfo(Server& server, DB::Connection& conn, const nlohmann::json& webruntimes)
{
    if (!webruntimes.is_null() && !webruntimes.is_array())
        throw std::runtime_error("SYSINFO(webruntimes): array expected");
    const uint64_t sid = server.getId();
    {
        auto st = conn.prepare("UPDATE WEBRUNTIMES SET WR_FOUND=0 WHERE WR_SERVERID=:1");
        st->bindUInt64(&sid);
        st->execute();
    }
    if (webruntimes.is_null())
        return;
    for (const nlohmann::json& element : webruntimes) {
        if (!element.is_object() || !element.contains("lang") || !element.contains("api"))
            continue;
        // A report's number is cast only within the column's range.
        const std::optional<int64_t> langGiven = JsonInput::integerWithin(element["lang"], INT32_MIN, INT32_MAX);
        const std::optional<int64_t> apiGiven = JsonInput::integerWithin(element["api"], INT32_MIN, INT32_MAX);
        if (!langGiven || !apiGiven)
            continue;
        const int32_t lang = static_cast<int32_t>(*langGiven);
        const int32_t api = static_cast<int32_t>(*apiGiven);
        auto text = [&](const char* key) {
            std::string v = element.contains(key) && element[key].is_string() ? element[key].get<std::string>() : "";
            if (v.size() > 32)
                v.resize(32);
            return v;
        };
        const std::string code = text("code");
        const std::string version = text("version");
        const int32_t prio = element.contains("prio")
            ? static_cast<int32_t>(JsonInput::integerWithin(element["prio"], INT32_MIN, INT32_MAX).value_or(0))
            : 0;
        Date eol = element.contains("eol-date") && element["eol-date"].is_string()
            ? runtimeReportedDate(element["eol-date"].get<std::string>())
            : Date(static_cast<time_t*>(nullptr));
        bool exists = false;
        {
            auto st = conn.prepare("SELECT * FROM WEBRUNTIMES WHERE WR_CODE=:1 AND WR_SERVERID=:2");
            st->bindString(code.c_str());
            st->bindUInt64(&sid);
            st->execute();
            if (DB::Row* row = st->fetchRow()) {
                exists = true;
                // A date already stored (reported or the administrator's) stays.
                if (!row->isNull("WR_EOL_DATE"))
                    eol = Date(row->datetime("WR_EOL_DATE"));
            }
        }
        const DB_TIME eolTime = eol.empty() ? DB_TIME{} : eol.toDbTime();
        const DB_TIME* eolBind = eol.empty() ? nullptr : &eolTime;
        auto st = conn.prepare(
            exists ? "UPDATE WEBRUNTIMES SET WR_LANGUAGE=:1, WR_VERSION=:2, WR_PRIO=:3, WR_FOUND=1, WR_API=:4, "
                     "WR_EOL_DATE=:5 WHERE WR_CODE=:6 AND WR_SERVERID=:7"
                   : "INSERT INTO WEBRUNTIMES (WR_SERVERID, WR_LANGUAGE, WR_CODE, WR_VERSION, WR_PRIO, WR_FOUND, "
                     "WR_API, WR_EOL_DATE) VALUES (:1, :2, :3, :4, :5, 1, :6, :7)");
        if (exists) {
            st->bindInt32(&lang);
            st->bindString(version.c_str());
            st->bindInt32(&prio);
            st->bindInt32(&api);
            st->bindDateTime(eolBind);
            st->bindString(code.c_str());
            st->bindUInt64(&sid);
        } else {
            st->bindUInt64(&sid);
            st->bindInt32(&lang);
            st->bindString(code.c_str());
            st->bindString(version.c_str());
            st->bindInt32(&prio);
            st->bindInt32(&api);
            st->bindDateTime(eolBind);
        }
        st->execute();
    }
}

std::list<WebRuntime> WebRuntime::byServerId(DB::Connection& conn, unsigned long sid)
{
    std::list<WebRuntime> out;
    auto st = conn.prepare((std::string(kQuery) + " ORDER BY WR_PRIO, WR_VERSION").c_str());
    const uint64_t id64 = sid;
    st->bindUInt64(&id64);
    st->execute();
    while (DB::Row* row = st->fetchRow())
        out.emplace_back(row, "en");
    return out;
}

WebRuntime::WebRuntime(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

} // namespace Objects
