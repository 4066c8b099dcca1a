#include "server/Objects/News/CustomLink.h"

#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/UserInfo.h"
#include "server/Objects/News/CustomSection.h"

#include "common/Crypt.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace Objects {

namespace {

const char* const kText50 = "(*UTF8)(?s)^(?=.{1,50}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kText40 = "(*UTF8)(?s)^(?=.{1,40}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kName = "(?is)^[\\w.\\-_]{1,50}$";
// Empty, or http(s):// with a host of letter-and-digit labels (inner
// hyphens), a port from 1 to 65535 without leading zeros and a path from
// "/": what lies before that "/" is always the page's origin. The length
// in bytes is checked by the setter. No control character anywhere: the
// address goes into the menu, frames and the cross-origin list.
const char* const kAddress =
    "(*UTF8)(?s)^(https?://[\\p{Xan}]([\\p{Xan}-]*[\\p{Xan}])?(\\.[\\p{Xan}]([\\p{Xan}-]*[\\p{Xan}])?)*"
    "(:([1-9]|[1-8][0-9]|9[0-9]|[1-8][0-9]{2}|9[0-8][0-9]|99[0-9]|[1-8][0-9]{3}|9[0-8][0-9]{2}|99[0-8][0-9]|"
    "999[0-9]|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5]))?(/[^\\p{Cc}]*)?)?$";
constexpr size_t kMaxAddressBytes = 200;

std::string column(DB::Row* row, const std::string& name)
{
    const char* v = row->string(name.c_str());
    return v ? v : "";
}

} // namespace

void CustomLink::declareRules()
{
    _rules = {
        {"icon", TYPE_STRING, "CL_ICON", FLAG_REQUIRED, "Invalid input", &_icon, &CustomLink::icon,
         FormCheck::regex(kText50), {}},
        {"title", TYPE_STRING, "CL_TITLE", FLAG_REQUIRED, "Invalid input", &_title, &CustomLink::title,
         FormCheck::regex(kText50), {}},
        {"uri", TYPE_STRING, "CL_URI", FLAG_REQUIRED, "Invalid input", &_uri, &CustomLink::uri,
         FormCheck::regex(kName), {}},
        {"section", TYPE_STRING, nullptr, 0, "Invalid input", &_section, &CustomLink::section,
         FormCheck::regex(kName), {}},
        {"sortOrder", TYPE_UINT, "CL_SORT", FLAG_REQUIRED, "Invalid input", &_sortOrder, &CustomLink::sortOrder,
         FormCheck::urange(0, UINT64_MAX), {}},
        {"url", TYPE_STRING, "CL_URL", FLAG_REQUIRED, "Invalid input", &_url, &CustomLink::url,
         FormCheck::regex(kAddress), {}},
        {"password", TYPE_STRING, nullptr, FLAG_REQUIRED | FLAG_HIDDEN, "Invalid input", &_password,
         &CustomLink::password, FormCheck::regex(kText40), {}},
    };
}

CustomLink::CustomLink(DescribeRules) : DbObject(_rules, "en")
{
    declareRules();
}

CustomLink::CustomLink(DB::Connection& conn, const CustomSection& section, const std::string& uri, UserInfo& user)
    : DbObject(_rules, user.getLanguage())
{
    declareRules();
    auto s = conn.prepare("SELECT * FROM CUSTOMLINKS WHERE CL_TYPE=1 AND CL_CUSTOMERID=:1 AND CL_PARENT=:2 AND "
                          "CL_URI=:3");
    const uint32_t customer = user.getCustomerId();
    const uint64_t parent = section.getId();
    s->bindUInt32(&customer);
    s->bindUInt64(&parent);
    s->bindString(uri.c_str());
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(user.getLanguage(), "CustomLink", uri);
    load(row, "");
}

CustomLink::CustomLink(DB::Row* row, const std::string& language, const std::string& prefix)
    : DbObject(_rules, language)
{
    declareRules();
    load(row, prefix);
}

CustomLink::CustomLink(const CustomSection& section, const nlohmann::json& input, const std::string& language)
    : DbObject(_rules, language), _sectionId(section.getId())
{
    declareRules();
    fromJson(input, 0, false);
}

CustomLink::~CustomLink() = default;

bool CustomLink::url(const std::string& v)
{
    if (v.size() > kMaxAddressBytes) {
        setError("url", std::vector<const char*>{}, tr("Invalid input"));
        return false;
    }
    return set("url", {}, _url, v);
}

void CustomLink::load(DB::Row* row, const std::string& prefix)
{
    setValues(row, prefix);
    _id = row->uint64((prefix + "CL_ID").c_str());
    _sectionId = row->uint64((prefix + "CL_PARENT").c_str());
    if (!row->isNull((prefix + "CL_KEY").c_str()))
        _password = Crypt::decrypt(column(row, prefix + "CL_KEY"));
    _module = row->uint32((prefix + "CL_MODULEID").c_str());
    _permission = row->uint32((prefix + "CL_PERMISSIONID").c_str());
}

void CustomLink::edit(const nlohmann::json& input)
{
    fromJson(input, JSON_PARTIAL);
}

void CustomLink::save(DB::Connection& conn, UserInfo& user)
{
    ExtraValues extra;
    if (isModified("section")) {
        try {
            const CustomSection target(conn, _section, user);
            _sectionId = target.getId();
            extra["CL_PARENT"] = static_cast<unsigned long>(_sectionId);
        } catch (const basic_Object::NotFoundException&) {
            setError("section", std::vector<const char*>{}, tr("Invalid input"));
        }
    }
    // A link moved into another section must not take a URI a link there
    // already has: the check runs for a moved link as for a renamed one.
    if (isModified("uri") || isModified("section")) {
        auto s = conn.prepare("SELECT CL_ID FROM CUSTOMLINKS WHERE CL_TYPE=1 AND CL_URI=:1 AND CL_ID<>:2 AND "
                              "CL_PARENT=:3");
        s->bindString(_uri.c_str());
        s->bindUInt64(&_id);
        s->bindUInt64(&_sectionId);
        s->execute();
        if (s->fetchRow())
            setError("uri", std::vector<const char*>{}, I18n::gettext(user.getLanguage(), "Name already in use"));
    }
    if (isModified("password"))
        extra["CL_KEY"] = Crypt::encrypt(_password);
    throwOnError();
    if (_id == 0) {
        extra["CL_TYPE"] = 1;
        extra["CL_CUSTOMERID"] = static_cast<unsigned int>(user.getCustomerId());
        extra["CL_PARENT"] = static_cast<unsigned long>(_sectionId);
        _id = addRecord(conn, "CUSTOMLINKS", extra, true, false);
        DB::logfCommitted(conn, Log::INFO, "Custom Link '%lu' successfully added.", static_cast<unsigned long>(_id));
        DbLog::log(conn, user, LogEvents::CUSTOM_LINK_ADDED, DbLog::LEVEL_INFO, "Custom link added", _title);
        return;
    }
    updateRecord(conn, "CUSTOMLINKS", "CL_ID", _id, extra, false);
    DB::logfCommitted(conn, Log::INFO, "Custom Link '%lu' successfully edited.", static_cast<unsigned long>(_id));
    DbLog::log(conn, user, LogEvents::CUSTOM_LINK_EDITED, DbLog::LEVEL_INFO, "Custom link edited", _title);
}

void CustomLink::remove(DB::Connection& conn, UserInfo& user)
{
    auto s = conn.prepare("DELETE FROM CUSTOMLINKS WHERE CL_TYPE=1 AND CL_CUSTOMERID=:1 AND CL_ID=:2");
    const uint32_t customer = user.getCustomerId();
    s->bindUInt32(&customer);
    s->bindUInt64(&_id);
    s->execute();
    DB::logfCommitted(conn, Log::INFO, "Custom Link '%lu' successfully removed.", static_cast<unsigned long>(_id));
    DbLog::log(conn, user, LogEvents::CUSTOM_LINK_DELETED, DbLog::LEVEL_INFO, "Custom link deleted", _title);
}

std::string CustomLink::checksum(const std::string& ts, const std::string& sessionRef, const std::string& password)
{
    // Outside applications check this digest themselves, from the three
    // values in the address and the password they were given: its form is
    // theirs as much as ours and stays the plain digest of the three.
    const std::string data = ts + sessionRef + password;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr) || len != 20)
        throw std::runtime_error("SHA-1 failed");
    return StringUtil::toHex(md, len, false);
}

std::string CustomLink::getLink(const std::string& sessionRef, time_t now) const
{
    const std::string ts = std::to_string(static_cast<int64_t>(now));
    const size_t hash = _url.find('#');
    std::string out = _url.substr(0, hash);
    if (out.find('?') == std::string::npos)
        out += '?';
    else if (out.back() != '?' && out.back() != '&')
        out += '&';
    out += "sid=" + sessionRef + "&ts=" + ts + "&chk=" + checksum(ts, sessionRef, _password);
    if (hash != std::string::npos)
        out += _url.substr(hash);
    return out;
}

std::list<CustomLink> CustomLink::getList(DB::Connection& conn, const CustomSection& section, UserInfo& user)
{
    auto s = conn.prepare("SELECT CUSTOMLINKS.* FROM CUSTOMLINKS WHERE CL_TYPE=1 AND CL_CUSTOMERID=:1 AND "
                          "CL_PARENT=:2 ORDER BY CL_SORT, CL_TITLE, CL_URI");
    const uint32_t customer = user.getCustomerId();
    const uint64_t parent = section.getId();
    s->bindUInt32(&customer);
    s->bindUInt64(&parent);
    s->execute();
    std::list<CustomLink> list;
    while (DB::Row* row = s->fetchRow())
        list.emplace_back(row, user.getLanguage(), "");
    return list;
}

std::list<std::string> CustomLink::getCorsList(DB::Connection conn)
{
    auto s = conn.prepare("SELECT DISTINCT CL_URL FROM CUSTOMLINKS WHERE CL_TYPE=1 AND CL_URL IS NOT NULL AND "
                          "CL_URL <> ''");
    s->execute();
    std::list<std::string> list;
    while (DB::Row* row = s->fetchRow()) {
        std::string url = column(row, "CL_URL");
        const size_t scheme = url.find("://");
        if (scheme != std::string::npos) {
            const size_t path = url.find('/', scheme + 3);
            if (path != std::string::npos)
                url.erase(path);
        }
        list.push_back(std::move(url));
    }
    return list;
}

CustomLink::operator nlohmann::json() const
{
    return toJson(_rules, {});
}

} // namespace Objects
