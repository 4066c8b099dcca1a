/*
 * Reads catalogue entries with one shared SELECT and turns each row into a value object, which can
 * be written out as JSON. The constructor by id and getList append their own ending to that SELECT
 * and bind the language first, because it is :1 in the shared text. Both end in load, which takes
 * what it needs from the row and runs no statement itself.
 */
#include "server/Objects/Web/WebApp.h"

#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

namespace Objects {

std::vector<FormRules> WebApp::_rules;

namespace appcat {

// The catalogue's columns: the entry, its version, its source's address and
// its texts in the asked language, else English.
const char* const kCatalogueColumns =
    "SELECT APPREPO.*, APPVERSIONS.*, APPREPOSOURCE.AS_URL, COALESCE(AT1.AT_TITLE, AT2.AT_TITLE) AS AT_TITLE, "
    "COALESCE(AT1.AT_DESC_SHORT, AT2.AT_DESC_SHORT) AS AT_DESC_SHORT, COALESCE(AT1.AT_DESC_LONG, AT2.AT_DESC_LONG) AS "
    "AT_DESC_LONG, COALESCE(AT1.AT_VENDOR_URL, AT2.AT_VENDOR_URL) AS AT_VENDOR_URL FROM APPREPO, APPREPOSOURCE, "
    "APPVERSIONS LEFT JOIN APPTEXTS AT1 ON AV_APPID=AT1.AT_APPID AND AT1.AT_LANG=:1 LEFT JOIN APPTEXTS AT2 ON "
    "AV_APPID=AT2.AT_APPID AND AT2.AT_LANG='en' WHERE AS_ID=AR_REPOSOURCE AND AR_DISABLED=0 AND AR_ID=AV_APPID AND "
    "AV_INST_VERSION <= 4";

// A NULL column leaves the member as it was, so a freshly built entry keeps its empty string.
void text(DB::Row* row, const char* column, std::string& member)
{
    if (!row->isNull(column))
        member = row->string(column);
}

} // namespace appcat
using namespace appcat;

WebApp::WebApp(const std::string& lang) : DbObject(_rules, lang) {}

WebApp::WebApp(DB::Connection& conn, unsigned long id, const std::string& lang) : WebApp(lang)
{
    // The shared text ends inside its WHERE clause, so a further condition can follow directly. An
    // entry without a version of format 4 or lower yields no row and ends in the exception below.
    const std::string sql = std::string(kCatalogueColumns) + " AND AR_ID=:2 ORDER BY AR_NAME";
    auto s = conn.prepare(sql.c_str());
    uint64_t key = id;
    s->bindString(lang.c_str());
    s->bindUInt64(&key);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw NotFoundException(I18n::gettext(lang, "Object not found or not authorised for it"));
    load(row);
}

WebApp::WebApp(DB::Row* row, const std::string& lang) : WebApp(lang)
{
    load(row);
}

// Meant for a fresh object: nothing is cleared first, so a second load would keep old texts
// wherever the new row has NULL.
void WebApp::load(DB::Row* row)
{
    _id = row->uint64("AR_ID");
    _rev = row->int32("AR_REV");
    text(row, "AR_NAME", _name);
    text(row, "AR_ICON", _icon);
    text(row, "AV_VERSION_STR", _version);
    text(row, "AV_INST_NAME", _installerName);
    text(row, "AV_INST_SHA1", _installerSha1);
    if (!row->isNull("AV_RELEASEDATE"))
        _releaseDate = Date(row->datetime("AV_RELEASEDATE"));
    // Just the value 1 counts as needing a database; 0 or 2 gives false.
    _requiresDatabase = row->uint32("AV_RQ_DB") == 1;
    text(row, "AV_RQ_MYSQL_MIN", _mysqlMin);
    text(row, "AV_RQ_MYSQL_MAX", _mysqlMax);
    text(row, "AV_RQ_PHP_MIN", _phpMin);
    text(row, "AV_RQ_PHP_MAX", _phpMax);
    text(row, "AT_TITLE", _title);
    text(row, "AT_DESC_SHORT", _descriptionShort);
    text(row, "AT_DESC_LONG", _descriptionLong);
    text(row, "AT_VENDOR_URL", _vendorUrl);
    text(row, "AS_URL", _sourceUrl);
}

std::list<WebApp> WebApp::getList(DB::Connection& conn, const UserInfo& user)
{
    const std::string sql = std::string(kCatalogueColumns) + " ORDER BY AR_NAME";
    auto s = conn.prepare(sql.c_str());
    const std::string lang = user.getLanguage();
    s->bindString(lang.c_str());
    s->execute();
    std::list<WebApp> out;
    // Building an entry while the result is still open works because load reads from the row
    // alone.
    while (DB::Row* row = s->fetchRow())
        out.emplace_back(row, lang);
    return out;
}

WebApp::operator nlohmann::json() const
{
    return nlohmann::json{{"id", _id},
        {"name", _name},
        {"title", _title},
        {"descriptionShort", _descriptionShort},
        {"descriptionLong", _descriptionLong},
        {"vendorUrl", _vendorUrl},
        {"icon", _icon},
        {"releaseDate", _releaseDate.toIso8601Date()},
        {"version", _version}};
}

// "repo/apps/list.json" gives "repo/apps", and so does "repo/apps/". An address without a slash
// comes back unchanged.
std::string WebApp::repoDirectory(const std::string& sourceUrl)
{
    const size_t slash = sourceUrl.rfind('/');
    return slash == std::string::npos ? sourceUrl : sourceUrl.substr(0, slash);
}

} // namespace Objects
