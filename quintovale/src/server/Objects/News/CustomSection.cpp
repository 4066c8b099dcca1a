#include "server/Objects/News/CustomSection.h"

#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace Objects {

namespace {

const char* const kTitle = "(*UTF8)(?s)^(?=.{1,50}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kUri = "(?is)^[\\w.\\-_]{1,50}$";

} // namespace

void CustomSection::declareRules()
{
    _rules = {
        {"title", TYPE_STRING, "CL_TITLE", FLAG_REQUIRED, "Invalid input", &_title, &CustomSection::title,
         FormCheck::regex(kTitle), {}},
        {"uri", TYPE_STRING, "CL_URI", FLAG_REQUIRED, "Invalid input", &_uri, &CustomSection::uri,
         FormCheck::regex(kUri), {}},
        {"sortOrder", TYPE_UINT, "CL_SORT", FLAG_REQUIRED, "Invalid input", &_sortOrder, &CustomSection::sortOrder,
         FormCheck::urange(0, UINT64_MAX), {}},
    };
}

void CustomSection::takeRow(DB::Row* row)
{
    setValues(row, "");
    _id = row->uint64("CL_ID");
}

CustomSection::CustomSection(DescribeRules) : DbObject(_rules, "en")
{
    declareRules();
}

CustomSection::CustomSection(DB::Connection& conn, const std::string& uri, UserInfo& user)
    : DbObject(_rules, user.getLanguage())
{
    declareRules();
    auto s = conn.prepare("SELECT * FROM CUSTOMLINKS WHERE CL_TYPE=0 AND CL_CUSTOMERID=:1 AND CL_URI=:2");
    const uint32_t customer = user.getCustomerId();
    s->bindUInt32(&customer);
    s->bindString(uri.c_str());
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(user.getLanguage(), "CustomSection", uri);
    takeRow(row);
}

CustomSection::CustomSection(DB::Connection& conn, uint64_t id, const std::string& language)
    : DbObject(_rules, language)
{
    declareRules();
    auto s = conn.prepare("SELECT * FROM CUSTOMLINKS WHERE CL_TYPE=0 AND CL_ID=:1");
    s->bindUInt64(&id);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(language, "CustomSection", id);
    takeRow(row);
}

CustomSection::CustomSection(const nlohmann::json& input, const std::string& language) : DbObject(_rules, language)
{
    declareRules();
    fromJson(input, 0, false);
}

CustomSection::CustomSection(DB::Row* row, const std::string& language) : DbObject(_rules, language)
{
    declareRules();
    takeRow(row);
}

CustomSection::~CustomSection() = default;

void CustomSection::edit(const nlohmann::json& input)
{
    fromJson(input, JSON_PARTIAL);
}

void CustomSection::save(DB::Connection& conn, UserInfo& user)
{
    if (isModified("uri")) {
        auto s = conn.prepare("SELECT CL_ID FROM CUSTOMLINKS WHERE CL_TYPE=0 AND CL_URI=:1 AND CL_ID<>:2");
        s->bindString(_uri.c_str());
        s->bindUInt64(&_id);
        s->execute();
        if (s->fetchRow())
            throw basic_Object::ObjectExistsException(tr("A section with this URI already exists"));
    }
    throwOnError();
    if (_id == 0) {
        ExtraValues extra;
        extra["CL_TYPE"] = 0;
        extra["CL_CUSTOMERID"] = static_cast<unsigned int>(user.getCustomerId());
        _id = addRecord(conn, "CUSTOMLINKS", extra, true, false);
        DB::logfCommitted(conn, Log::INFO, "Custom section '%lu' successfully added.",
                  static_cast<unsigned long>(_id));
        DbLog::log(conn, user, LogEvents::CUSTOM_SECTION_ADDED, DbLog::LEVEL_INFO, "Custom section added", _title);
        return;
    }
    updateRecord(conn, "CUSTOMLINKS", "CL_ID", _id, {}, false);
    DB::logfCommitted(conn, Log::INFO, "Custom section '%lu' successfully edited.", static_cast<unsigned long>(_id));
    DbLog::log(conn, user, LogEvents::CUSTOM_SECTION_EDITED, DbLog::LEVEL_INFO, "Custom section edited", _title);
}

void CustomSection::remove(DB::Connection& conn, UserInfo& user)
{
    // The links first: a driver that does not enforce the table's key must
    // not keep them (their passwords among them) under a section id that
    // is gone.
    const uint32_t customer = user.getCustomerId();
    {
        auto s = conn.prepare("DELETE FROM CUSTOMLINKS WHERE CL_TYPE=1 AND CL_CUSTOMERID=:1 AND CL_PARENT=:2");
        s->bindUInt32(&customer);
        s->bindUInt64(&_id);
        s->execute();
    }
    auto s = conn.prepare("DELETE FROM CUSTOMLINKS WHERE CL_TYPE=0 AND CL_CUSTOMERID=:1 AND CL_ID=:2");
    s->bindUInt32(&customer);
    s->bindUInt64(&_id);
    s->execute();
    DB::logfCommitted(conn, Log::INFO, "Custom Section '%lu' successfully removed.", static_cast<unsigned long>(_id));
    DbLog::log(conn, user, LogEvents::CUSTOM_SECTION_DELETED, DbLog::LEVEL_INFO, "Custom section deleted", _title);
}

std::list<CustomSection> CustomSection::getList(DB::Connection& conn, UserInfo& user, bool withLinks, bool ownOnly)
{
    std::list<CustomSection> list;
    const uint32_t customer = user.getCustomerId();
    const std::string& lang = user.getLanguage();
    if (!withLinks) {
        auto s = conn.prepare("SELECT * FROM CUSTOMLINKS WHERE CL_TYPE=0 AND CL_CUSTOMERID=:1 ORDER BY CL_SORT, "
                              "CL_TITLE, CL_URI");
        s->bindUInt32(&customer);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            if (list.empty() || list.back().getId() != row->uint64("CL_ID"))
                list.emplace_back(row, lang);
        return list;
    }
    // One query for all sections and their links, grouped by consecutive
    // section ids. A link must belong to the section's own customer: a row
    // that names another customer's section is never shown under it.
    std::string sql =
        "SELECT S.CL_ID, S.CL_TITLE, S.CL_URI, S.CL_SORT, L.CL_ID AS JCL_ID, L.CL_ICON AS JCL_ICON, L.CL_TITLE AS "
        "JCL_TITLE, L.CL_URI AS JCL_URI, L.CL_URL AS JCL_URL, L.CL_KEY AS JCL_KEY, L.CL_MODULEID AS JCL_MODULEID, "
        "L.CL_PERMISSIONID AS JCL_PERMISSIONID, L.CL_SORT AS JCL_SORT, L.CL_PARENT AS JCL_PARENT FROM CUSTOMERS C "
        "JOIN CUSTOMLINKS S ON (S.CL_TYPE=0 AND (S.CL_CUSTOMERID=C.CUST_ID";
    sql += ownOnly ? "))" : " OR S.CL_CUSTOMERID=C.CUST_OWNER))";
    sql += " LEFT JOIN CUSTOMLINKS L ON (L.CL_TYPE=1 AND L.CL_PARENT=S.CL_ID AND L.CL_CUSTOMERID=S.CL_CUSTOMERID) "
           "WHERE C.CUST_ID=:1 ORDER BY S.CL_SORT, S.CL_ID, L.CL_SORT, L.CL_ID";
    auto s = conn.prepare(sql.c_str());
    s->bindUInt32(&customer);
    s->execute();
    while (DB::Row* row = s->fetchRow()) {
        if (list.empty() || list.back().getId() != row->uint64("CL_ID"))
            list.emplace_back(row, lang);
        if (row->isNull("JCL_ID"))
            continue;
        list.back()._links.emplace_back(row, lang, "J");
    }
    return list;
}

CustomSection::operator nlohmann::json() const
{
    nlohmann::json out = toJson(_rules, {});
    if (!_links.empty()) {
        nlohmann::json links = nlohmann::json::array();
        for (const CustomLink& link : _links)
            links.push_back(nlohmann::json(link));
        out["links"] = std::move(links);
    }
    return out;
}

} // namespace Objects
