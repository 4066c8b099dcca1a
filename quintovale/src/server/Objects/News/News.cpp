#include "server/Objects/News/News.h"

#include "server/Objects/Core/Permissions.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

namespace Objects {

namespace {

const char* const kKeyPattern = "(?s)^(?=.{1,50}$)[[:print:]]*$";
const char* const kNewsTypePattern = "^(popup|news|both)$";
const char* const kSeverityPattern = "^(info|warn|critical)$";

// Kept by an item whose feed entry names no expiry of its own but a display
// end: it is cleaned up four weeks after it stopped showing.
const DateDiff kDefaultExpiry(28, 0, 0, 0);

const char* const kSelectOne = "SELECT N_ID, N_FEEDID, N_KEY, N_START, N_END, N_EXPIRE, N_TYPE, N_SEVERITY, "
                               "N_CONFIRMABLE, N_INHERIT, N_USERFILTER FROM NEWS WHERE N_ID=:1";

} // namespace

const char* const kNewsReachCondition =
    "(UC.CUST_ID=FC.CUST_ID OR UC.CUST_OWNER=FC.CUST_ID OR (N_INHERIT=1 AND UC.CUST_IDLEFT>FC.CUST_IDLEFT AND "
    "UC.CUST_IDRIGHT<FC.CUST_IDRIGHT))";

const std::map<std::string, uint32_t> News::_str2types = {{"news", 0}, {"popup", 1}, {"both", 2}};
const std::map<uint32_t, std::string> News::_types2str = {{0, "news"}, {1, "popup"}, {2, "both"}};
const std::map<std::string, uint32_t> News::_str2severity = {{"info", 0}, {"warn", 1}, {"critical", 2}};
const std::map<uint32_t, std::string> News::_severity2str = {{0, "info"}, {1, "warn"}, {2, "critical"}};

void News::makeRules()
{
    _rules = {
        {"id", TYPE_STRING, "N_KEY", FLAG_REQUIRED, "Invalid input", &_key, &News::id, FormCheck::regex(kKeyPattern),
         {}},
        {"displayStart", TYPE_DATE, "N_START", FLAG_REQUIRED, "Invalid input", &_start, &News::displayStart,
         FormCheck::none(), {}},
        {"displayEnd", TYPE_DATE, "N_END", FLAG_NULLABLE, "Invalid input", &_end, &News::displayEnd, FormCheck::none(),
         {}},
        {"expire", TYPE_DATE, "N_EXPIRE", FLAG_NULLABLE, "Invalid input", &_expire, &News::expire, FormCheck::none(),
         {}},
        {"type", TYPE_STRING, nullptr, FLAG_REQUIRED, "Invalid input", &_type, &News::type,
         FormCheck::regex(kNewsTypePattern), {}},
        {"severity", TYPE_STRING, nullptr, FLAG_REQUIRED, "Invalid input", &_severity, &News::severity,
         FormCheck::regex(kSeverityPattern), {}},
        {"confirmable", TYPE_BOOL, "N_CONFIRMABLE", 0, "Invalid input", &_confirmable, &News::confirmable,
         FormCheck::none(), {}},
        {"inherit", TYPE_BOOL, "N_INHERIT", 0, "Invalid input", &_inherit, &News::inherit, FormCheck::none(), {}},
        {"userFilter", TYPE_GROUP, nullptr, 0, "Invalid input", nullptr, {}, FormCheck::none(),
         {
             {"resellers", TYPE_BOOL, nullptr, 0, "Invalid input", &_resellers, &News::userFilter_resellers,
              FormCheck::none(), {}},
             {"endCustomers", TYPE_BOOL, nullptr, 0, "Invalid input", &_endCustomers, &News::userFilter_endCustomers,
              FormCheck::none(), {}},
             {"serverAdmins", TYPE_BOOL, nullptr, 0, "Invalid input", &_serverAdmins, &News::userFilter_serverAdmins,
              FormCheck::none(), {}},
             {"admins", TYPE_BOOL, nullptr, 0, "Invalid input", &_admins, &News::userFilter_admins, FormCheck::none(),
              {}},
         }},
        // Read by parseContent, never by the rules: the value type 0 makes
        // the key known without the framework reading or writing it.
        {"content", 0, nullptr, 0, "Invalid input", nullptr, {}, FormCheck::none(), {}},
    };
}

News::News(const nlohmann::json& entry, const std::string& language) : DbObject(_rules, language)
{
    makeRules();
    if (!entry.is_object() || !entry.contains("content"))
        setError("content", std::vector<const char*>{}, I18n::gettext(language, "Missing input"));
    fromJson(entry, JSON_UPDATE);
    parseContent(entry["content"]);
}

News::News(DB::Connection& conn, DB::Row* row, const std::string& language) : DbObject(_rules, language)
{
    makeRules();
    load(conn, row);
    loadContent(conn, language);
}

void News::load(DB::Connection&, DB::Row* row)
{
    setValues(row, "");
    _id = row->uint64("N_ID");
    _type = _types2str.at(row->uint32("N_TYPE"));
    _severity = _severity2str.at(row->uint32("N_SEVERITY"));
    const uint32_t bits = row->uint32("N_USERFILTER");
    _admins = bits & GROUP_ADMINS;
    _serverAdmins = bits & GROUP_SERVER_ADMINS;
    _endCustomers = bits & GROUP_END_CUSTOMERS;
    _resellers = bits & GROUP_RESELLERS;
}

void News::loadContent(DB::Connection& conn, const std::string& contentLanguage)
{
    {
        auto s =
            conn.prepare(contentLanguage.empty() ? "SELECT * FROM NEWSCONTENT WHERE NC_NEWSID=:1"
                                                 : "SELECT * FROM NEWSCONTENT WHERE NC_NEWSID=:1 AND NC_LANGUAGE=:2");
        s->bindUInt64(&_id);
        if (!contentLanguage.empty())
            s->bindString(contentLanguage.c_str());
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            const char* lang = row->string("NC_LANGUAGE");
            _contents.try_emplace(lang ? lang : "", row, "en");
        }
    }
    if (_contents.empty() && !contentLanguage.empty() && contentLanguage != "*")
        loadContent(conn, "*");
}

void News::parseContent(const nlohmann::json& content)
{
    if (!isModified("content"))
        modified.emplace_back("content");
    if (content.is_object()) {
        for (const auto& item : content.items()) {
            const std::string& key = item.key();
            if (key.size() != 2 && key != "*") {
                setError("content", std::vector<const char*>{}, "Invalid language key submitted");
                continue;
            }
            if (_contents.count(key) == 0)
                _contents.try_emplace(key, key, item.value(), language);
        }
    }
    if (_contents.empty())
        setError("content", std::vector<const char*>{},
                 "Empty content submitted or content not parsable (see other errors)");
}

void News::edit(const nlohmann::json& input)
{
    fromJson(input, JSON_PARTIAL);
    if (input.is_object() && input.contains("content")) {
        const nlohmann::json& c = input["content"];
        if (!c.is_null() && !((c.is_object() || c.is_array()) && c.empty()))
            parseContent(c);
    }
}

uint32_t News::userFilterBits() const
{
    return (_admins ? uint32_t(GROUP_ADMINS) : 0u) | (_serverAdmins ? uint32_t(GROUP_SERVER_ADMINS) : 0u) |
           (_endCustomers ? uint32_t(GROUP_END_CUSTOMERS) : 0u) | (_resellers ? uint32_t(GROUP_RESELLERS) : 0u);
}

void News::save(DB::Connection& conn, uint64_t feedId)
{
    {
        auto s = conn.prepare("SELECT N_ID FROM NEWS WHERE N_KEY=:1 AND N_FEEDID=:2");
        s->bindString(_key.c_str());
        s->bindUInt64(&feedId);
        s->execute();
        if (DB::Row* row = s->fetchRow()) {
            const uint64_t existing = row->uint64("N_ID");
            if (_id != 0 && existing != _id)
                throw basic_Object::ObjectExistsException(I18n::gettext(language, "Key already in use"));
            _id = existing;
        }
    }
    ExtraValues extra;
    if (isModified("type"))
        extra["N_TYPE"] = static_cast<unsigned int>(_str2types.at(_type));
    if (isModified("severity"))
        extra["N_SEVERITY"] = static_cast<unsigned int>(_str2severity.at(_severity));
    if (isModified("userFilter_admins") || isModified("userFilter_serverAdmins") ||
        isModified("userFilter_endCustomers") || isModified("userFilter_resellers"))
        extra["N_USERFILTER"] = static_cast<unsigned int>(userFilterBits());
    if (isModified("displayEnd") && !isNull("displayEnd") && isNull("expire")) {
        nullFields.remove("expire");
        set("expire", {}, _expire, _end + kDefaultExpiry);
    }
    if (_id != 0) {
        updateRecord(conn, "NEWS", "N_ID", _id, extra, false);
        Log::logf(Log::DEBUG, 0, nullptr, 0, "Successfully updated NEWS %lu", static_cast<unsigned long>(_id));
    } else {
        extra["N_FEEDID"] = static_cast<unsigned long>(feedId);
        _id = addRecord(conn, "NEWS", extra, true, false);
        Log::logf(Log::DEBUG, 0, nullptr, 0, "Successfully imported NEWS %lu", static_cast<unsigned long>(_id));
    }
    if (isModified("content"))
        for (auto& [lang, content] : _contents)
            content.save(conn, _id);
}

void News::cleanupExpired(DB::Connection& conn)
{
    const Date now;
    auto s = conn.prepare("DELETE FROM NEWS WHERE N_EXPIRE<:1");
    s->bindDateTime(now);
    s->execute();
}

std::list<News> News::getNews(DB::Connection& conn, const UserInfo& user)
{
    const uint64_t userId = user.getUserId();
    const uint64_t customerId = user.getCustomerId();
    const Date now;
    const bool admin = user.hasPermission(Rights::PANEL_USERS);
    const bool serverAdmin = user.hasPermission(Rights::SERVER_SERVERS);
    const bool reseller = user.hasPermission(Rights::SERVER_RESELLERS);
    const bool endCustomer = !admin && !serverAdmin && !reseller;
    const std::string sql =
        "SELECT N_ID, N_USERFILTER FROM NEWSFEEDS JOIN NEWS ON NF_ID=N_FEEDID "
        "JOIN CUSTOMERS FC ON FC.CUST_ID=NF_CUSTOMERID JOIN CUSTOMERS UC ON UC.CUST_ID=:2 "
        "LEFT JOIN NEWSCONFIRMATION ON NCF_NEWSID=N_ID AND NCF_USERID=:1 "
        "WHERE NF_ENABLED=1 AND (N_CONFIRMABLE=0 OR NCF_TS IS NULL) AND " +
        std::string(kNewsReachCondition) + " AND N_START<:3 AND (N_END IS NULL OR N_END>:4)";
    // The user-group bits decide in code: the permissions are the
    // session's, not rows the statement could join.
    std::vector<uint64_t> ids;
    {
        auto s = conn.prepare(sql.c_str());
        s->bindUInt64(&userId);
        s->bindUInt64(&customerId);
        s->bindDateTime(now);
        s->bindDateTime(now);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            const uint32_t bits = row->uint32("N_USERFILTER");
            const bool meant = ((bits & GROUP_ADMINS) && admin) || ((bits & GROUP_SERVER_ADMINS) && serverAdmin) ||
                               ((bits & GROUP_RESELLERS) && reseller) || ((bits & GROUP_END_CUSTOMERS) && endCustomer);
            if (meant)
                ids.push_back(row->uint64("N_ID"));
        }
    }
    std::list<News> out;
    for (uint64_t id : ids) {
        auto s = conn.prepare(kSelectOne);
        s->bindUInt64(&id);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            continue;
        out.emplace_back(conn, row, user.getLanguage());
        if (out.back()._contents.empty())
            out.pop_back();
    }
    return out;
}

News::operator nlohmann::json() const
{
    nlohmann::json out = toJson(_rules, {});
    nlohmann::json content = nlohmann::json::object();
    for (const auto& [lang, c] : _contents)
        content[lang] = static_cast<nlohmann::json>(c);
    out["content"] = std::move(content);
    return out;
}

nlohmann::json News::toUserJson() const
{
    nlohmann::json out = *this;
    out["id"] = _id;
    out["ts"] = _start.format("%Y-%m-%d");
    for (const char* gone : {"displayStart", "displayEnd", "inherit", "userFilter"})
        out.erase(gone);
    nlohmann::json content = std::move(out["content"]);
    out.erase("content");
    if (content.is_object() && !content.empty())
        for (const auto& item : content.begin()->items())
            out[item.key()] = item.value();
    return out;
}

} // namespace Objects
