/*
 * Keeps the record of an application installed in a hosting contract: creates it, loads it,
 * renames it, shows it as JSON and marks it for removal. A new installation is built from an
 * account, a catalogue entry and the caller's input, then setVars checks the installer's
 * variables, and save creates a database, writes the APPS and APPVARS rows and points the
 * subdomain at the installation. Loading goes the other way, joining those tables and decrypting
 * the variables. The variable definitions come from a cache shared by all objects, read under its
 * mutex. Here the installer itself is not run; the status column tells how far the work has come.
 */
#include "server/Objects/Web/WebAppInstallation.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/Permissions.h"
#include "server/Objects/Core/SqlParts.h"
#include "server/Objects/Core/UserInfo.h"
#include "server/Objects/Db/Database.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Hosts/Subdomain.h"
#include "server/Objects/Core/HostNames.h"
#include "server/Objects/Web/WebApp.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/RegEx.h"
#include "libtessel/Util/StringUtil.h"

#include <tuple>

namespace Objects {

// Built in this order at start; only the cache changes later.
std::map<std::string, nlohmann::json> WebAppInstallation::getvarsResult;
// Held for as long as an entry of getvarsResult is in use, not just for the lookup, since setVars
// works on a reference into the map.
std::mutex WebAppInstallation::getvarsResultMtx;
const std::map<int32_t, std::string> WebAppInstallation::stateTexts = {
    {REMOVING_DATABASE, "removing database"},
    {UNINSTALLING, "uninstalling"},
    {ERROR, "error"},
    {NONE, "none"},
    {DOWNLOADING, "downloading"},
    {CREATING_DATABASE, "creating database"},
    {INSTALLING, "installing"},
    {DONE, "done"},
};
const std::vector<std::string> WebAppInstallation::forbiddenNames = {"builder"};

namespace appinst {

using nlohmann::json;

// A letter followed by one to eleven letters, digits, underscores or hyphens, in either case: "wp"
// passes, "w" is too short and "1shop" starts wrongly.
const char* const kInstallationNamePattern = "(?is)^[a-z][\\w\\-]{1,11}$";
// The lookaheads check the whole name first: 3 to 254 characters, at least two labels of 1 to 63
// characters, and a last label that is not digits only, so "shop.example" passes while "shop" and
// "shop.123" fail. The rest lets a label start and end with a letter, number or symbol of any
// script, with hyphens only inside.
const char* const kHostPattern =
    "(*UTF8)(?s)(?=^.{3,254}$)(?=^.{1,63}(\\..{1,63})+$)(?!^.*\\.\\d+$)^([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}"
    "\\p{S}]\\p{Mn}*|-)*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?(\\.([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}\\p{S}]\\p{Mn}*"
    "|-)*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?)+$";

// AVA_TYPE: the value encrypted; and also one the installer declared a
// password, which the installation's view leaves out. Any other type is
// a plain value of an earlier version.
const int32_t kSealed = 1;
const int32_t kSealedSecret = 2;

// The panel gives the installer these itself; the agent sets the others.
const char* const kReserved[] = {"QV_PHP", "QV_SRC", "QV_DST", "QV_RUN_AS_USER", "QV_DOMAIN"};

// The HC_ columns come from HOSTINGCONTRACTS, which kJoins does not name, so a query using both
// must list that table in its FROM as well.
const char* const kColumns = "DBS.*, DBSERVERS.*, APPS.*, HC_NAME, HC_ID, HC_SERVERID, D_NAME_IDN, D_NAME, SD_HOST, "
                             "SD_HOST_IDN";
// The left joins keep an installation whose database, subdomain or domain row is gone; its columns
// are then NULL, which load tests for.
const char* const kJoins = "APPS LEFT JOIN DBS ON (APP_DBID=DB_ID) LEFT JOIN DBSERVERS ON (DB_SERVERID=DBS_ID) LEFT "
                           "JOIN SUBDOMAINS ON (APP_SUBDOMAINID=SD_ID) LEFT JOIN DOMAINS ON (SD_DOMAINID=D_ID)";

// load uses this to keep such keys out of _vars, and so out of the JSON view.
bool reserved(const std::string& key)
{
    for (const char* r : kReserved)
        if (key == r)
            return true;
    return false;
}

// The permission query of the contracts the user may see with (2, 9),
// with a condition of its own bound after the five of the set.
std::unique_ptr<DB::Statement> visible(DB::Connection& conn, const std::string& condition,
                                       SqlParts::ContractRight& right)
{
    // The condition becomes part of the SQL as it stands, so it has to be fixed text with its
    // value left as :6. The caller binds that value after this returns, because the five of the
    // permission set are bound here first.
    const std::string sql = std::string("SELECT ") + kColumns + " FROM " + SqlParts::contractPermissionSet() +
                            ", HOSTINGCONTRACTS, " + kJoins +
                            " WHERE PERM.CP_OBJECTID=HC_ID AND HC_DELETED=0 AND APP_CONTRACTID=HC_ID AND " + condition +
                            " ORDER BY APP_ID";
    auto s = conn.prepare(sql.c_str());
    right.bind(*s);
    return s;
}

} // namespace appinst
using namespace appinst;

// The rules hold the addresses of this object's own _name and _domain, so they are built for each
// object in its constructor. The domain has no column: APPS stores only the subdomain's id, and
// load puts the host name together again from the joined tables.
void WebAppInstallation::declare()
{
    _rules = {
        {"name", TYPE_STRING, "APP_NAME", FLAG_REQUIRED, "Invalid input", &_name, &WebAppInstallation::name,
         FormCheck::regex(kInstallationNamePattern), {}},
        {"domain", TYPE_STRING, nullptr, FLAG_REQUIRED | FLAG_CREATE_ONLY, "Invalid input", &_domain,
         &WebAppInstallation::domain, FormCheck::regex(kHostPattern), {}},
    };
}

WebAppInstallation::WebAppInstallation(const std::string& lang) : DbObject(_rules, lang)
{
    declare();
}

// Gives an object that has its rules but no record behind it, without needing a connection.
WebAppInstallation::WebAppInstallation(DescribeRules) : WebAppInstallation(std::string("en")) {}

WebAppInstallation::~WebAppInstallation() = default;

// Finds the installation only within contracts the user has the hosting-apps right for; one
// outside them gives the same exception as a missing one. save keeps names unique per contract,
// not across contracts, so if two visible contracts both have a "shop", the one with the lower
// APP_ID is loaded.
WebAppInstallation::WebAppInstallation(DB::Connection& conn, const std::string& name, const UserInfo& user)
    : WebAppInstallation(user.getLanguage())
{
    SqlParts::ContractRight right(user, Rights::HOSTING_APPS.module(), Rights::HOSTING_APPS.permission());
    auto s = visible(conn, "APP_NAME=:6", right);
    s->bindString(name.c_str());
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw NotFoundException(tr("Object not found or not authorised for it"));
    load(conn, row);
}

// Takes no user and checks no right, only that the contract is not deleted. A caller acting for a
// user has to establish the right beforehand, as getList does by taking its ids from the
// permission query.
WebAppInstallation::WebAppInstallation(DB::Connection& conn, unsigned long id, const std::string& lang)
    : WebAppInstallation(lang)
{
    const std::string sql = std::string("SELECT ") + kColumns + " FROM HOSTINGCONTRACTS, " + kJoins +
                            " WHERE APP_ID=:1 AND APP_CONTRACTID=HC_ID AND HC_DELETED=0";
    auto s = conn.prepare(sql.c_str());
    uint64_t key = id;
    s->bindUInt64(&key);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw NotFoundException(tr("Object not found or not authorised for it"));
    load(conn, row);
}

// The row must carry the columns of kColumns, since load reads them by name.
WebAppInstallation::WebAppInstallation(DB::Connection& conn, DB::Row* row, const std::string& lang)
    : WebAppInstallation(lang)
{
    load(conn, row);
}

// Fills in a new installation without touching the database. The installer's variables are not
// read here: setVars has to follow, as it needs the _appId and _domain set here, and then save,
// which stores what setVars accepted.
WebAppInstallation::WebAppInstallation(const Account& account, const WebApp& app, const json& input,
                                       const std::string& lang)
    : WebAppInstallation(lang)
{
    _contractId = account.getId();
    _accountName = account.getName();
    _appId = app.getId();
    fromJson(input, JSON_IGNORE_UNKNOWN, false);
}

void WebAppInstallation::load(DB::Connection& conn, DB::Row* row)
{
    // Sets the members that have a column in the rules, which is the name; the others are read one
    // by one below.
    setValues(row, "");
    _id = row->uint64("APP_ID");
    _status = row->int32("APP_STATUS");
    _language = row->isNull("APP_LANGUAGE") ? "" : row->string("APP_LANGUAGE");
    _contractId = row->uint64("HC_ID");
    _accountName = row->isNull("HC_NAME") ? "" : row->string("HC_NAME");
    _appId = row->uint64("APP_APPID");
    if (!row->isNull("DB_ID"))
        _database = std::make_unique<Database>(conn, row->uint64("DB_ID"), language);
    _domain.clear();
    if (!row->isNull("SD_HOST_IDN"))
        _domain = row->string("SD_HOST_IDN");
    if (!row->isNull("D_NAME_IDN")) {
        if (!_domain.empty())
            _domain += ".";
        _domain += row->string("D_NAME_IDN");
    }
    _subdomainId = row->uint64("APP_SUBDOMAINID");
    if (!row->isNull("APP_INSTALLURL"))
        _installUrl = row->string("APP_INSTALLURL");
    if (!row->isNull("APP_ADMINURL"))
        _adminUrl = row->string("APP_ADMINURL");
    _statusMessage = row->isNull("APP_STATUSMSG") ? "" : row->string("APP_STATUSMSG");
    _vars.clear();
    _secretVars.clear();
    auto s = conn.prepare("SELECT * FROM APPVARS WHERE AVA_APPID=:1");
    // _id was read from the row above and must be set before this point, or the variables of
    // another installation would be looked up.
    s->bindUInt64(&_id);
    s->execute();
    while (DB::Row* v = s->fetchRow()) {
        if (v->isNull("AVA_KEY"))
            continue;
        const std::string key = v->string("AVA_KEY");
        if (reserved(key))
            continue;
        std::string value;
        const int32_t type = v->int32("AVA_TYPE");
        // Types 1 and 2 are decrypted and any other type is taken as it is stored. A NULL value
        // still gives an entry, with an empty string.
        if (!v->isNull("AVA_VALUE"))
            value = type == kSealed || type == kSealedSecret ? Crypt::decrypt(v->string("AVA_VALUE"))
                                                             : v->string("AVA_VALUE");
        if (type == kSealedSecret)
            _secretVars.insert(key);
        _vars[key] = value;
    }
}

// Permission is checked once, by the query for the ids; the objects are then built by id. An id
// whose row has gone in between makes that constructor throw, and the exception leaves this
// method.
std::list<WebAppInstallation> WebAppInstallation::getList(DB::Connection& conn, const UserInfo& user,
                                                          const Account& account)
{
    SqlParts::ContractRight right(user, Rights::HOSTING_APPS.module(), Rights::HOSTING_APPS.permission());
    auto s = visible(conn, "HC_ID=:6", right);
    uint64_t contract = account.getId();
    s->bindUInt64(&contract);
    s->execute();
    // Each row is loaded before the next is fetched: a load runs
    // statements of its own, which a driver may not interleave with an
    // open result. So the rows' ids come first.
    std::vector<uint64_t> ids;
    while (DB::Row* row = s->fetchRow())
        ids.push_back(row->uint64("APP_ID"));
    // Ends the statement and its result before the loads below start their own.
    s.reset();
    std::list<WebAppInstallation> out;
    for (uint64_t id : ids)
        out.emplace_back(conn, static_cast<unsigned long>(id), user.getLanguage());
    return out;
}

// Empty or unset parts are left out instead of being written as empty strings. Of the database
// only name and id are given, and secret variables are missing altogether, names included.
WebAppInstallation::operator json() const
{
    json out = toJson(*rules, {});
    if (!out.is_object())
        out = json::object();
    if (_name.empty())
        out.erase("name");
    if (_domain.empty())
        out.erase("domain");
    // A damaged row's state is shown as what it is, not a crash.
    auto state = stateTexts.find(_status);
    out["status"] = state != stateTexts.end() ? state->second : "unknown (" + std::to_string(_status) + ")";
    // Why a step failed, as the agent or the database creation said it:
    // the person who started the installation has no other way to learn it.
    if (_status == ERROR && !_statusMessage.empty())
        out["statusMsg"] = _statusMessage;
    out["language"] = _language;
    // A password the installer asked for (its administrator's, say) goes
    // to the installer only: whoever may read the installation must not
    // learn it here.
    json vars = json::object();
    for (const auto& [k, v] : _vars)
        if (!_secretVars.count(k))
            vars[k] = v;
    out["vars"] = std::move(vars);
    if (!_installUrl.empty())
        out["installUrl"] = _installUrl;
    if (!_adminUrl.empty())
        out["adminUrl"] = _adminUrl;
    if (_database)
        out["database"] = {{"name", _database->getName()}, {"id", _database->getId()}};
    out["appId"] = _appId;
    return out;
}

// Works on its own copy of vars, which must be a JSON object: erasing by key throws a type error
// on anything else, null included. Nothing is stored in the database here; the accepted values
// wait in _vars for save.
void WebAppInstallation::setVars(DB::Connection& conn, json vars)
{
    for (const char* k : {"QV_PHP", "QV_SRC", "QV_DST"})
        vars.erase(k);
    vars.erase("QV_RUN_AS_USER");
    // Loaded before the lock is taken, so other threads do not wait on this query. Only the
    // installer name is needed, which is the key of the cache.
    const WebApp app(conn, static_cast<unsigned long>(_appId), "en");
    std::lock_guard<std::mutex> lock(getvarsResultMtx);
    auto found = getvarsResult.find(app.getInstallerName());
    if (found == getvarsResult.end())
        // Asked for by the GET of the installation form, and kept in memory
        // only: not the server's fault, the caller's step to take again.
        throw Http::exception(Http::CONFLICT, "The installer's variables are not known yet: ask for them first");
    std::set<std::string> secret;
    for (const json& def : found->second) {
        const std::string key = def.at("name").get<std::string>();
        // The agent leaves out the columns an installer left empty: a
        // variable without a pattern takes any text.
        const std::string pattern = def.value("regex", "");
        if (def.contains("type") && def["type"].is_string() && def["type"].get<std::string>() == "password")
            secret.insert(key);
        if (!vars.contains(key)) {
            // Errors are gathered and the loop goes on, so the caller learns of all bad variables
            // in one answer.
            setError("vars", std::list<std::string>{"vars", key}, tr("Missing input"));
            continue;
        }
        if (!vars[key].is_string()) {
            setError("vars", std::list<std::string>{"vars", key}, tr("Invalid input"));
            continue;
        }
        std::string value = vars[key].get<std::string>();
        if (value == "###DOMAIN###") {
            value = _domain;
            vars[key] = value;
        }
        if (!pattern.empty() && !RegEx(pattern).match(value))
            setError("vars", std::list<std::string>{"vars", key}, tr("Invalid input"));
    }
    std::map<std::string, std::string> taken;
    // Goes over everything that was sent, not only what the installer declared: an undeclared key
    // is kept too, provided its value is a string.
    for (auto it = vars.begin(); it != vars.end(); ++it) {
        if (it.value().is_string())
            taken[it.key()] = it.value().get<std::string>();
        else
            setError("vars", std::list<std::string>{"vars", it.key()}, tr("Invalid input"));
    }
    // Must come before the two assignments: when an input was bad, the object keeps the variables
    // it had.
    throwOnError();
    _vars = std::move(taken);
    _secretVars = std::move(secret);
}

// Serves both creation and change, told apart by _id, which is 0 until the record exists. The name
// is checked first in both cases.
void WebAppInstallation::save(DB::Connection& conn, UserInfo& user)
{
    if (isModified("name")) {
        for (const std::string& forbidden : forbiddenNames)
            if (_name == forbidden) {
                setError("name", std::list<std::string>{}, tr("Invalid name (forbidden)"));
                throwOnError();
            }
        // The object's own id is excluded, so a record does not collide with itself. A new one has
        // id 0 and is compared with all installations of the contract.
        auto s = conn.prepare("SELECT APP_ID FROM APPS WHERE APP_CONTRACTID=:1 AND APP_NAME=:2 and APP_ID<>:3");
        s->bindUInt64(&_contractId);
        s->bindString(_name.c_str());
        s->bindUInt64(&_id);
        s->execute();
        if (s->fetchRow())
            throw ObjectExistsException("WebApp installation " + _name + " already exists");
    }
    // An existing installation gets only its changed APPS columns written. Its variables, database
    // and subdomain are left alone, so a setVars before this call has no effect on the stored
    // ones.
    if (_id != 0) {
        throwOnError();
        updateRecord(conn, "APPS", "APP_ID", _id, {}, false);
        DbLog::log(conn, user, LogEvents::APP_EDITED, DbLog::LEVEL_INFO, "WebApp installation edited", _name);
        return;
    }
    uint64_t domainId = 0, subdomainId = 0;
    // NotFoundException (a 404): the host is none of the caller's.
    std::tie(domainId, subdomainId) = HostNames::getIdsByName(conn, user.getCustomerId(), _domain, language, false, 0);
    const Account account(conn, static_cast<unsigned long>(_contractId), language, false);
    std::string why;
    // The account itself decides whether another installation is allowed, and the reason it gives
    // goes into the exception.
    if (!account.allowAppInstallation(conn, &why))
        throw NotAvailableException(why);
    const WebApp app(conn, static_cast<unsigned long>(_appId), "en");
    _subdomainId = subdomainId;
    _status = NONE;
    _language = user.getLanguage();

    const std::string prefix = account.dbPrefix();
    // The prefix and the random part share 16 characters: a prefix of 6 leaves 10 random ones and
    // a prefix of 15 leaves a single one. From 16 on nothing would be left for the random part, so
    // creation stops before a database exists.
    if (prefix.size() >= 16)
        throw NotAvailableException("Unable to create dbname. Resellerprefix to long");
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXZYabcdefghijklmnopqrstuvwxzy1234567890";
    const std::string dbName = StringUtil::createRandomString(static_cast<int>(16 - prefix.size()), alphabet);
    const std::string password = StringUtil::createRandomString(20, alphabet);
    // The random string serves as both database name and login. The comment names the application
    // and the installation, so the database can be matched to them later.
    const json dbInput{{"account", _accountName}, {"name", dbName}, {"login", dbName}, {"password", password},
                       {"comment", "APPINSTALLER: " + app.getName() + " " + _name}, {"sso", true}};
    _database = std::make_unique<Database>(conn, user, dbInput);
    // The database has to be saved before the APPS row is written, because that row stores its id
    // in APP_DBID.
    _database->save(conn, user);

    throwOnError();
    ExtraValues extra{{"APP_CONTRACTID", static_cast<unsigned long>(_contractId)},
                      {"APP_APPID", static_cast<unsigned long>(_appId)},
                      {"APP_SUBDOMAINID", static_cast<unsigned long>(_subdomainId)},
                      {"APP_STATUS", 0u},
                      {"APP_LANGUAGE", _language},
                      {"APP_DBID", static_cast<unsigned long>(_database->getId())}};
    // The new id is kept at once, as the variable rows below refer to it; it also makes a later
    // save of this object take the update path.
    _id = addRecord(conn, "APPS", extra, true, false);
    Log::logf(Log::INFO, 0, nullptr, 0, "WebApp installation '%s' successfully started.", _name.c_str());
    DbLog::log(conn, user, LogEvents::APP_STARTED, DbLog::LEVEL_INFO, "WebApp installation started", _name);
    // The values are encrypted whether or not the installer declared them secret. The type records
    // that difference, and load uses it to fill _secretVars again.
    for (const auto& [key, value] : _vars) {
        auto s = conn.prepare("INSERT INTO APPVARS (AVA_APPID, AVA_KEY, AVA_TYPE, AVA_VALUE) VALUES (:1, :2, :3, :4)");
        const std::string sealed = Crypt::encrypt(value);
        int32_t type = _secretVars.count(key) ? kSealedSecret : kSealed;
        s->bindUInt64(&_id);
        s->bindString(key.c_str());
        s->bindInt32(&type);
        s->bindString(sealed.c_str());
        s->execute();
    }
    // The host is switched over last, once the installation and its variables are written. On
    // failure the error is reported on the "domain" field; the method's own body has no rollback,
    // so what becomes of the rows written earlier depends on how the caller handles conn.
    try {
        const Domain dom(conn, domainId, user.getLanguage());
        Subdomain sub(conn, dom, subdomainId, user.getLanguage());
        sub.web_type("app");
        sub.web_target(_name);
        sub.save(conn, user, true);
    } catch (const std::exception& e) {
        // The log gets at most 200 characters with the unprintable ones escaped, so a line break
        // in the message cannot split the entry. The caller gets the full text.
        Log::logf(Log::ERR, 0, nullptr, 0, "Error while saving subdomain setting for app: %s",
                  StringUtil::hexEscapeNonPrintable(std::string(e.what()).substr(0, 200)).c_str());
        setError("domain", std::list<std::string>{}, e.what());
        throwOnError();
    }
}

// Deletes nothing: the installation is marked and its subdomain released, while the APPS and
// APPVARS rows and the database stay in place when this returns.
void WebAppInstallation::remove(DB::Connection& conn, UserInfo& user)
{
    {
        auto s = conn.prepare("UPDATE APPS SET APP_STATUS=-2 WHERE APP_ID=:1");
        s->bindUInt64(&_id);
        s->execute();
    }
    // Plain and SSL settings are released separately, each only if it still points at this
    // installation. If the plain side uses installation 12 and the SSL side 13, removing 12 leaves
    // the SSL side as it is.
    for (const char* sql : {"UPDATE SUBDOMAINS SET SD_WEBCONFIG=0, SD_WEBAPPID=NULL WHERE SD_ID=:1 AND "
                            "SD_WEBCONFIG=5 AND SD_WEBAPPID=:2",
                            "UPDATE SUBDOMAINS SET SD_SSL_WEBCONFIG=0, SD_SSL_WEBAPPID=NULL WHERE SD_ID=:1 AND "
                            "SD_SSL_WEBCONFIG=5 AND SD_SSL_WEBAPPID=:2"}) {
        auto s = conn.prepare(sql);
        s->bindUInt64(&_subdomainId);
        s->bindUInt64(&_id);
        s->execute();
    }
    // Set only after the statements have run, so a database error leaves the object with its
    // former status.
    _status = UNINSTALLING;
    Log::logf(Log::INFO, 0, nullptr, 0, "WebApp deinstallation '%s' successfully started.", _name.c_str());
    DbLog::log(conn, user, LogEvents::APP_REMOVED, DbLog::LEVEL_INFO, "WebApp deinstallation started", _name);
}

} // namespace Objects
