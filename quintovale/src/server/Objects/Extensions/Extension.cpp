#include "server/Objects/Extensions/Extension.h"

#include "server/Objects/Core/UserInfo.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/JsonInput.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace Objects {

std::atomic<bool> Extension::g_found{false};

namespace {

const char* const kExtName = "^[a-zA-Z0-9\\.\\-_]{1,200}$";
const char* const kExtType = "^(sitebuilder)$";
const char* const kText20 = "(*UTF8)(?s)^(?=.{1,20}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kText4096 = "(*UTF8)(?s)^(?=.{1,4096}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kText200 = "(*UTF8)(?s)^(?=.{1,200}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";

std::string extColumn(DB::Row* row, const std::string& name)
{
    const char* v = row->string(name.c_str());
    return v ? v : "";
}

bool extHasColumn(DB::Row* row, const std::string& name)
{
    try {
        return !row->isNull(name.c_str());
    } catch (const std::exception&) {
        // A query that does not select the column (the list's).
        return false;
    }
}

// A rule set as the JSON view shows it: without the fields the program
// fills itself.
nlohmann::json visibleRules(const nlohmann::json& rules)
{
    nlohmann::json out = nlohmann::json::array();
    if (!rules.is_array())
        return out;
    for (const auto& rule : rules) {
        if (rule.is_object() && rule.contains("auto") && rule["auto"] != false)
            continue;
        out.push_back(rule);
    }
    return out;
}

bool isPasswordRule(const nlohmann::json& rule)
{
    if (!rule.is_object() || !rule.contains("name") || !rule["name"].is_string())
        return false;
    const auto type = rule.find("type");
    if (type != rule.end() && *type == "ftpaccount")
        return true;
    const auto flag = rule.find("password");
    return flag != rule.end() && *flag == true;
}

} // namespace

void Extension::declareRules()
{
    _rules = {
        {"name", TYPE_STRING, "E_NAME", FLAG_REQUIRED, "Invalid input", &_name, &Extension::name,
         FormCheck::regex(kExtName), {}},
        {"type", TYPE_STRING, "E_TYPE", FLAG_REQUIRED, "Invalid input", &_type, &Extension::type,
         FormCheck::regex(kExtType), {}},
        {"version", TYPE_STRING, "E_VERSION", FLAG_REQUIRED, "Invalid input", &_version, &Extension::version,
         FormCheck::regex(kText20), {}},
        {"description", TYPE_STRING, "E_DESCRIPTION", FLAG_REQUIRED, "Invalid input", &_description,
         &Extension::description, FormCheck::regex(kText4096), {}},
        {"logo", TYPE_STRING, "E_LOGO", FLAG_REQUIRED, "Invalid input", &_logo, &Extension::logo,
         FormCheck::regex(kText200), {}},
        {"logoDark", TYPE_STRING, "E_LOGODARK", FLAG_REQUIRED, "Invalid input", &_logoDark, &Extension::logoDark,
         FormCheck::regex(kText200), {}},
        {"vendorUrl", TYPE_STRING, "E_VENDORURL", FLAG_REQUIRED, "Invalid input", &_vendorUrl,
         &Extension::vendorUrl, FormCheck::regex(kText200), {}},
        {"multiCfg", TYPE_BOOL, "E_MULTICFG", 0, "Invalid input", &_multiCfg, &Extension::multiCfg,
         FormCheck::none(), {}},
    };
}

Extension::Extension(const nlohmann::json& description) : DbObject(_rules, "en")
{
    declareRules();
    nlohmann::json copy = description;
    for (const char* key : {"globalCfgRules", "objectCfgRules"}) {
        if (!copy.is_object() || !copy.contains(key))
            continue;
        nlohmann::json& target = std::string(key) == "globalCfgRules" ? _globalCfgRules : _objectCfgRules;
        target = validateConfigRules(key, copy[key]);
        setModified(key);
        copy.erase(key);
    }
    fromJson(copy, 0, false);
}

Extension::Extension(DB::Connection& conn, const std::string& name, UserInfo& user)
    : DbObject(_rules, user.getLanguage())
{
    declareRules();
    auto s = conn.prepare("SELECT EXTENSIONS.*, (SELECT COUNT(EC_ID) FROM EXTENSIONCONFIGS WHERE "
                          "EC_EXTENSIONID=E_ID) AS CFGCOUNT FROM EXTENSIONS WHERE E_NAME=:1 ORDER BY E_ID");
    s->bindString(name.c_str());
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(tr("Extension not found"));
    load(conn, row, "");
}

Extension::Extension(DB::Connection& conn, DB::Row* row, const std::string& language, const std::string& prefix)
    : DbObject(_rules, language)
{
    declareRules();
    load(conn, row, prefix);
}

Extension::Extension(DB::Connection& conn, const std::string& name, const std::string& language)
    : DbObject(_rules, language)
{
    declareRules();
    loadCommand(conn, "SELECT E_COMMAND FROM EXTENSIONS WHERE E_NAME=:1",
                [&name](DB::Statement& s) { s.bindString(name.c_str()); });
}

Extension::Extension(DB::Connection& conn, uint64_t id, const std::string& language) : DbObject(_rules, language)
{
    declareRules();
    loadCommand(conn, "SELECT E_COMMAND FROM EXTENSIONS WHERE E_ID=:1", [&id](DB::Statement& s) { s.bindUInt64(&id); });
}

Extension::~Extension() = default;

void Extension::loadCommand(DB::Connection& conn, const char* sql, const std::function<void(DB::Statement&)>& bind)
{
    auto s = conn.prepare(sql);
    bind(*s);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(tr("Extension not found"));
    _command = extColumn(row, "E_COMMAND");
}

void Extension::load(DB::Connection& conn, DB::Row* row, const std::string& prefix)
{
    _id = row->uint64((prefix + "E_ID").c_str());
    _command = extColumn(row, prefix + "E_COMMAND");
    _found = extHasColumn(row, prefix + "E_FOUND") && row->uint64((prefix + "E_FOUND").c_str()) == 1;
    _hidden = extHasColumn(row, prefix + "E_HIDDEN") && row->uint64((prefix + "E_HIDDEN").c_str()) == 1;
    _configCount = extHasColumn(row, prefix + "CFGCOUNT") ? static_cast<uint32_t>(row->uint64((prefix + "CFGCOUNT").c_str())) : 0;
    _enabled = _configCount != 0;
    // Our own compact text: a stored rule set is trusted as JSON, but read
    // with the same bound as any other document.
    if (extHasColumn(row, prefix + "E_GLOBALCFGRULES"))
        _globalCfgRules = JsonInput::parse(extColumn(row, prefix + "E_GLOBALCFGRULES"));
    if (extHasColumn(row, prefix + "E_OBJECTCFGRULES"))
        _objectCfgRules = JsonInput::parse(extColumn(row, prefix + "E_OBJECTCFGRULES"));
    setValues(row, prefix);
    auto s = conn.prepare("SELECT EC_NAME FROM EXTENSIONCONFIGS WHERE EC_EXTENSIONID=:1 ORDER BY EC_NAME");
    s->bindUInt64(&_id);
    s->execute();
    while (DB::Row* r = s->fetchRow())
        _configNames.push_back(extColumn(r, "EC_NAME"));
}

bool Extension::multiCfg(bool v)
{
    if (v != _multiCfg || markAllModified)
        setModified("multiCfg");
    _multiCfg = v;
    return true;
}

void Extension::intSave(DB::Connection& conn, const std::string& command)
{
    {
        auto s = conn.prepare("SELECT E_ID FROM EXTENSIONS WHERE E_NAME=:1");
        s->bindString(_name.c_str());
        s->execute();
        if (DB::Row* row = s->fetchRow(); row && !row->isNull("E_ID"))
            _id = row->uint64("E_ID");
    }
    ExtraValues extra;
    extra["E_FOUND"] = 1;
    extra["E_COMMAND"] = command;
    if (isModified("globalCfgRules"))
        extra["E_GLOBALCFGRULES"] = _globalCfgRules.dump();
    if (isModified("objectCfgRules"))
        extra["E_OBJECTCFGRULES"] = _objectCfgRules.dump();
    if (_id == 0)
        _id = addRecord(conn, "EXTENSIONS", extra, true, false);
    else
        updateRecord(conn, "EXTENSIONS", "E_ID", _id, extra, false);
    _command = command;
    _found = true;
}

std::list<Extension> Extension::getList(DB::Connection& conn, UserInfo& user, const std::string& type)
{
    // The count as a subquery rather than GROUP BY E_ID: MariaDB in its
    // strict mode refuses the other selected columns of a grouped query.
    std::string sql = "SELECT E_ID, E_NAME, E_TYPE, E_VERSION, E_COMMAND, E_DESCRIPTION, E_LOGO, E_LOGODARK, "
                      "E_VENDORURL, E_FOUND, E_MULTICFG, (SELECT COUNT(EC_ID) FROM EXTENSIONCONFIGS WHERE "
                      "EC_EXTENSIONID=E_ID) AS CFGCOUNT FROM EXTENSIONS WHERE E_HIDDEN=0 AND E_FOUND=1 ";
    if (!type.empty())
        sql += "AND E_TYPE=:1 ";
    sql += "ORDER BY E_NAME, E_ID";
    auto s = conn.prepare(sql.c_str());
    if (!type.empty())
        s->bindString(type.c_str());
    s->execute();
    // Each entry reads its configuration names with a statement of its own,
    // while this one is open: the drivers allow that on one connection.
    std::list<Extension> out;
    while (DB::Row* row = s->fetchRow())
        out.emplace_back(conn, row, user.getLanguage(), "");
    return out;
}

bool Extension::configExists(DB::Connection& conn, const std::string& configName) const
{
    auto s = conn.prepare("SELECT EC_ID FROM EXTENSIONCONFIGS WHERE EC_EXTENSIONID=:1 AND EC_NAME=:2");
    s->bindUInt64(&_id);
    s->bindString(configName.c_str());
    s->execute();
    return s->fetchRow() != nullptr;
}

nlohmann::json Extension::getConfig(DB::Row* row)
{
    return JsonInput::parse(Crypt::decrypt(extColumn(row, "EC_CONFIG")));
}

nlohmann::json Extension::getConfig(DB::Connection& conn, const std::string& configName) const
{
    auto s = conn.prepare("SELECT EC_CONFIG, E_GLOBALCFGRULES FROM EXTENSIONCONFIGS, EXTENSIONS WHERE "
                          "EC_EXTENSIONID=:1 AND EC_NAME=:2 AND EC_EXTENSIONID=E_ID");
    s->bindUInt64(&_id);
    s->bindString(configName.c_str());
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row || row->isNull("EC_CONFIG"))
        throw basic_Object::NotFoundException(tr("Extension configuration not found"));
    return getConfig(row);
}

nlohmann::json Extension::getConfig(DB::Connection& conn, uint64_t configId, const std::string& language)
{
    auto s = conn.prepare("SELECT EC_CONFIG, E_GLOBALCFGRULES FROM EXTENSIONCONFIGS, EXTENSIONS WHERE EC_ID=:1 AND "
                          "EC_EXTENSIONID=E_ID");
    s->bindUInt64(&configId);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row || row->isNull("EC_CONFIG"))
        throw basic_Object::NotFoundException(I18n::gettext(language, "Extension configuration not found"));
    return getConfig(row);
}

nlohmann::json Extension::getConfigUser(DB::Connection& conn, const std::string& configName) const
{
    return getConfig(conn, configName).at("global");
}

nlohmann::json Extension::maskedGlobal(const nlohmann::json& global) const
{
    nlohmann::json out = global;
    if (!out.is_object() || !_globalCfgRules.is_array())
        return out;
    for (const auto& rule : _globalCfgRules) {
        if (!isPasswordRule(rule))
            continue;
        const std::string field = rule["name"].get<std::string>();
        auto it = out.find(field);
        if (it == out.end())
            continue;
        if (rule.value("type", "") == "ftpaccount") {
            if (it->is_object())
                it->erase("password");
        } else {
            out.erase(it);
        }
    }
    return out;
}

nlohmann::json Extension::keepPasswords(const nlohmann::json& update, const nlohmann::json& stored) const
{
    nlohmann::json out = update;
    if (!out.is_object() || !stored.is_object() || !_globalCfgRules.is_array())
        return out;
    for (const auto& rule : _globalCfgRules) {
        if (!isPasswordRule(rule) || rule.value("type", "") != "ftpaccount")
            continue;
        const std::string field = rule["name"].get<std::string>();
        auto given = out.find(field);
        auto kept = stored.find(field);
        if (given == out.end() || !given->is_object() || given->contains("password") || kept == stored.end() ||
            !kept->is_object() || !kept->contains("password"))
            continue;
        (*given)["password"] = (*kept)["password"];
    }
    return out;
}

Extension::operator nlohmann::json() const
{
    nlohmann::json out = {{"name", _name},         {"type", _type}, {"version", _version},
                          {"description", _description}, {"logo", _logo}, {"logoDark", _logoDark},
                          {"vendorUrl", _vendorUrl}, {"multiCfg", _multiCfg}, {"enabled", _enabled}};
    if (_multiCfg)
        out["activeConfigs"] = _configCount;
    nlohmann::json global = visibleRules(_globalCfgRules);
    if (!global.empty())
        out["globalCfgRules"] = std::move(global);
    nlohmann::json object = visibleRules(_objectCfgRules);
    if (!object.empty())
        out["objectCfgRules"] = std::move(object);
    if (!_configNames.empty())
        out["configs"] = _configNames;
    return out;
}

} // namespace Objects
