/*
 * Keeps the dynamic DNS login of a host as one DYNAMICDNS row, where the row's existence is what
 * enabled means. An object is filled from the stored row or from a request body, and the request's
 * values pass through the rules set up in declare. It must be bound to a host before save, which
 * then inserts, updates or deletes the row depending on the enabled switch and on whether a row
 * was found. Passwords are hashed on the way into the row and are not read back from it.
 */
#include "server/Objects/Hosts/DynDns.h"

#include "server/Objects/Core/HashedAhead.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Users/PasswordHash.h"
#include "server/Objects/Hosts/Subdomain.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Util.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>

namespace Objects {

namespace {

// "\z", not "$": a final line feed would otherwise pass.
const char* const kDynLoginPattern = "(?s)^(?=.{1,40}\\z)[[:print:]]*\\z";
// The UTF mode makes the limit count code points, not bytes: a letter with a separate combining
// accent uses two of the 100. A combining mark must follow a visible character, so it cannot come
// first or after a space. Control characters, line feeds included, match none of the classes.
const char* const kDynPasswordPattern = "(*UTF8)(?s)^(?=.{1,100}\\z)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*\\z";
const char* const kDynBad = "Invalid input";

} // namespace

// The base class is handed _rules while the member is still empty, so each constructor calls this
// before it reads a body. Only the login names a column: enabled is the row itself, and the
// password reaches its column as a hash through save.
void DynDns::declare()
{
    _rules = {
        {"enabled", TYPE_BOOL, nullptr, 0, kDynBad, &_enabled, &DynDns::enabled, FormCheck::none(), {}},
        {"login", TYPE_STRING, "DD_LOGIN", 0, kDynBad, &_login, &DynDns::login, FormCheck::regex(kDynLoginPattern), {}},
        {"password", TYPE_STRING, nullptr, FLAG_HIDDEN, kDynBad, &_password, &DynDns::password,
         FormCheck::regex(kDynPasswordPattern), {}},
    };
}

// False is marked as a change even on an object that is already disabled, so save gets past its
// check for changes and reaches remove. True on an enabled login marks nothing unless
// markAllModified is set.
bool DynDns::enabled(bool v)
{
    // A login read from a request starts disabled: switching it off must
    // still count as a change, or save would keep the stored login.
    if (v != _enabled || markAllModified || !v) {
        setModified("enabled");
        _enabled = v;
    }
    return true;
}

void DynDns::bindHost(const Subdomain& host)
{
    _subdomainId = host.getId();
    const std::string& zone = host.getDomain().getNameIdn();
    _hostName = host.getHost().empty() ? zone : host.getHost() + "." + zone;
}

DynDns::DynDns(DB::Connection& db, const Subdomain& host, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    bindHost(host);
    uint64_t id = _subdomainId;
    auto s = db.prepare("SELECT * FROM DYNAMICDNS WHERE DD_SUBDOMAINID=:1");
    s->bindUInt64(&id);
    s->execute();
    if (DB::Row* row = s->fetchRow())
        load(row);
}

// The subdomain id stays 0 here, and save throws until setSubdomain has bound a host.
DynDns::DynDns(const nlohmann::json& body, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    fromJson(body);
}

DynDns::DynDns(DB::Connection& db, const Subdomain& host, const nlohmann::json& body, const std::string& lang)
    : DbObject(_rules, lang)
{
    declare();
    _subdomainId = host.getId();
    fromJson(body);
    setSubdomain(db, host);
}

// The fields are set directly, not through the setters, so a loaded login does not count as
// modified. A NULL login becomes an empty one.
void DynDns::load(DB::Row* row)
{
    _subdomainId = row->uint64("DD_SUBDOMAINID");
    const char* v = row->string("DD_LOGIN");
    _login = v ? v : "";
    _rowExists = true;
    _enabled = true;
}

void DynDns::edit(const nlohmann::json& body)
{
    fromJson(body, JSON_PARTIAL);
}

// Only the row's existence is taken over, not its login, so the values of the request stay as they
// are. It decides between insert and update in save.
void DynDns::setSubdomain(DB::Connection& db, const Subdomain& host)
{
    bindHost(host);
    uint64_t id = _subdomainId;
    auto s = db.prepare("SELECT DD_SUBDOMAINID FROM DYNAMICDNS WHERE DD_SUBDOMAINID=:1");
    s->bindUInt64(&id);
    s->execute();
    if (DB::Row* row = s->fetchRow())
        if (!row->isNull("DD_SUBDOMAINID"))
            _rowExists = true;
}

std::string DynDns::hashPassword(const std::string& password)
{
    std::vector<unsigned char> salt(8);
    common::Util::fillRandom(salt);
    const std::string derived = PasswordHash::pbkdf2(password, salt, kHashIterations);
    // An empty derivation would store a hash that no password matches and
    // report the login as set: refuse instead.
    if (derived.empty())
        throw std::runtime_error("The dynamic DNS password could not be hashed");
    return "{PBKDF2}" + derived;
}

void DynDns::save(DB::Connection& db, UserInfo& user)
{
    if (_subdomainId == 0)
        throw std::runtime_error("Invalid subdomain id for dyndns");
    // Both checks run before the throw, so one answer can name both missing fields. An existing
    // row may go without a new password, as its stored hash is then left alone, but the login must
    // not be empty.
    if (_enabled) {
        if (!_rowExists && _password.empty())
            setError("password", std::vector<const char*>{}, tr("Missing input"));
        if (_login.empty())
            setError("login", std::vector<const char*>{}, tr("Missing input"));
    } else if (!_rowExists && (isModified("login") || isModified("password"))) {
        // A login for a host that has none, without the switch: dropping it
        // would answer success for a login that was never stored.
        setError("enabled", std::vector<const char*>{}, tr("Missing input"));
    }
    throwOnError();
    if (modified.empty())
        return;
    if (!_enabled) {
        remove(db, user);
        return;
    }
    ExtraValues extra;
    // The password's rule has no column, so the hash is added by hand and only when a new password
    // came.
    if (isModified("password"))
        extra["DD_PASSWORD"] = HashedAhead::take(&DynDns::hashPassword, _password);
    if (!_rowExists) {
        extra["DD_SUBDOMAINID"] = static_cast<unsigned long>(_subdomainId);
        extra["DD_TTL"] = 60;
        addRecord(db, "DYNAMICDNS", extra, false, false);
        // A second save of the same object must update this row, not insert another.
        _rowExists = true;
        DB::logfCommitted(db, Log::INFO, "Dynamic DNS for subdomain '%s' successfully enabled.", _hostName.c_str());
        DbLog::log(db, user, LogEvents::DYNDNS_ENABLED, DbLog::LEVEL_INFO, "Dynamic DNS enabled", _hostName);
        return;
    }
    updateRecord(db, "DYNAMICDNS", "DD_SUBDOMAINID", _subdomainId, extra, false);
    DB::logfCommitted(db, Log::INFO, "Dynamic DNS for subdomain '%s' successfully edited.", _hostName.c_str());
    DbLog::log(db, user, LogEvents::DYNDNS_LOGIN, DbLog::LEVEL_INFO, "Dynamic DNS login and/or password edited",
               _hostName);
}

void DynDns::remove(DB::Connection& db, UserInfo& user)
{
    uint64_t id = _subdomainId;
    auto s = db.prepare("DELETE FROM DYNAMICDNS WHERE DD_SUBDOMAINID=:1");
    s->bindUInt64(&id);
    s->execute();
    s.reset();
    // The delete runs in any case, but without a known row there was nothing to disable, so
    // nothing is logged.
    if (!_rowExists)
        return;
    _enabled = false;
    _rowExists = false;
    DB::logfCommitted(db, Log::INFO, "Dynamic DNS for subdomain '%s' successfully disabled.", _hostName.c_str());
    DbLog::log(db, user, LogEvents::DYNDNS_DISABLED, DbLog::LEVEL_INFO, "Dynamic DNS disabled", _hostName);
}

DynDns::operator nlohmann::json() const
{
    nlohmann::json out = toJson(*rules, {});
    // The switch has no column of its own and is written here from the object's state.
    out["enabled"] = _enabled;
    return out;
}

DynDns::DynDns(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

} // namespace Objects
