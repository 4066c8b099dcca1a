/*
 * Loads a database service from its row, checks edits to it and writes them back with its list of
 * allowed external addresses. Input passes from edit() through the rule table built by declare()
 * into the setters, which screen the text and record errors; save() raises those errors before it
 * writes a row. Addresses take one text form on loading, input and saving, so that lists can be
 * compared as plain strings. A service that has just become managed carries a flag from edit() to
 * save(), which then picks the log event and has the server watch the unit. The TLS answer is read
 * separately, on first demand.
 */
#include "server/Objects/Db/DbServer.h"

#include "server/Objects/Db/Database.h"

#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/IpNetwork.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace Objects {

namespace {

// The whole URL is optional, so an empty string passes and clears the link. A host label has 1 to
// 63 characters, the port alternatives cover 1 to 65535 (65536 and 0 fail), and the path takes
// anything but control characters. In UTF-8 mode the limit of 255 counts characters, not bytes.
const char* const kDbsAdminUrl =
    "(*UTF8)(?is)(?=^.{0,255}$)^(https?://[0-9A-Za-z](?:(?:[0-9A-Za-z]|-){0,61}[0-9A-Za-z])?(?:\\.[0-9A-Za-z](?:(?:[0-9A-"
    "Za-z]|-){0,61}[0-9A-Za-z])?)*(:([1-9]|[1-8][0-9]|9[0-9]|[1-8][0-9]{2}|9[0-8][0-9]|99[0-9]|[1-8][0-9]{3}|9[0-8][0-9]"
    "{2}|99[0-8][0-9]|999[0-9]|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5]))?(/[^\\p{Cc}]*)?)?$";
// The second alternative lets an empty name through, which save() stores as NULL. The first has no
// place for a colon, so neither a port nor an IPv6 address can be given here.
const char* const kDbsHostname = "(^(?=.{1,255}$)[0-9A-Za-z](?:(?:[0-9A-Za-z]|-){0,61}[0-9A-Za-z])?(?:\\.[0-9A-Za-z](?:(?:"
                                 "[0-9A-Za-z]|-){0,61}[0-9A-Za-z])?)*$)|(^$)";
// Unlike the password, the name must have at least one character.
const char* const kDbsUsername = "(?s)^(?=.{1,64}$)[[:print:]]*$";
const char* const kDbsPassword = "(?s)^(?=.{0,45}$)[[:print:]]*$";
const char* const kDbsExtIp = "^[a-zA-Z0-9.:]{2,45}(/\\d{1,3})?$";

constexpr DbLog::Event kDbsEnabledEvent = LogEvents::DBS_ENABLED;
constexpr DbLog::Event kDbsChangedEvent = LogEvents::DBS_CHANGED;

// NULL and an empty column both come back as "", so a caller that must tell them apart has to ask
// isNull() itself.
std::string dbsColumn(DB::Row* row, const char* column)
{
    const char* v = row->isNull(column) ? nullptr : row->string(column);
    return v ? v : "";
}

// The login and password reach the agent's connection settings and the
// URL and host name the customers' pages; "$" in their patterns also
// matches before a final line feed, so control characters are refused
// here, where a line break could start a directive of its own.
bool dbsHasControl(const std::string& value)
{
    return std::any_of(value.begin(), value.end(), [](char ch) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below
        // 0x20; the cast keeps non-ASCII text from being refused as control characters.
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f;
    });
}

std::string lowered(std::string text)
{
    StringUtil::toLower(text);
    return text;
}

const char* statusTextOf(uint32_t status)
{
    switch (status) {
    case DbServer::STATUS_MANAGED:
        return "managed";
    case DbServer::STATUS_CONNECTING:
        return "connecting";
    case DbServer::STATUS_CONNECTED:
        return "connected";
    default:
        return "uninitialized";
    }
}

} // namespace

std::string DbServer::accessText(const std::string& address, unsigned prefix, bool ipv6)
{
    if (prefix == (ipv6 ? 128u : 32u))
        return address;
    return address + "/" + std::to_string(prefix);
}

// A rule with a column name ties the member to DBSERVERS. The two with nullptr are handled by
// hand: extIps lives in its own table, and the password has to be decrypted in load() and
// encrypted in save().
void DbServer::declare()
{
    const auto none = FormCheck::none();
    const char* const invalid = "Invalid input";
    _rules = {
        {"adminUrl", TYPE_STRING, "DBS_ADMINLINK", 0, invalid, &_adminUrl, &DbServer::adminUrl,
            FormCheck::regex(kDbsAdminUrl), {}},
        {"adminSso", TYPE_BOOL, "DBS_SSO", 0, invalid, &_adminSso, &DbServer::adminSso, none, {}},
        {"extAccess", TYPE_BOOL, "DBS_EXTACCESS", 0, invalid, &_extAccess, &DbServer::extAccess, none, {}},
        {"extIps", TYPE_STRING, nullptr, FLAG_ARRAY, "Invalid IP address", &_extIps, &DbServer::extIps,
            FormCheck::regex(kDbsExtIp), {}},
        {"hostname", TYPE_STRING, "DBS_HOSTNAME", 0, invalid, &_hostname, &DbServer::hostname,
            FormCheck::regex(kDbsHostname), {}},
        {"managed", TYPE_BOOL, "DBS_MANAGED", 0, invalid, &_managed, &DbServer::managed, none, {}},
        {"username", TYPE_STRING, "DBS_USER", 0, invalid, &_username, &DbServer::username,
            FormCheck::regex(kDbsUsername), {}},
        // Never part of a view: the framework leaves it out, and the view
        // removes it once more.
        {"password", TYPE_STRING, nullptr, FLAG_HIDDEN, invalid, &_password, &DbServer::password,
            FormCheck::regex(kDbsPassword), {}},
    };
}

// The base class is handed _rules while the table is still unfilled, so declare() has to come
// before load(), whose setValues() works with the rules.
DbServer::DbServer(Server& server, DB::Connection& db, const std::string& code, const std::string& lang)
    : DbObject(_rules, lang), _server(server)
{
    declare();
    const uint64_t serverId = _server.getId();
    // The outer join keeps a service without any allowed address: it yields one row whose DBA
    // columns are NULL, which addAccessRow() skips. With three addresses the service's columns
    // repeat in three rows, so load() reads just the first.
    auto st = db.prepare("SELECT * FROM DBSERVERS LEFT JOIN DBSERVERACCESS ON (DBS_ID=DBA_DBSID) WHERE DBS_CODE=:1 "
                         "AND DBS_SERVERID=:2");
    st->bindString(code.c_str());
    st->bindUInt64(&serverId);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw NotFoundException(language, "DbServer", code);
    load(row);
    // The first row is already fetched and holds an address too, hence the test at the end of the
    // loop.
    do
        addAccessRow(row);
    while ((row = st->fetchRow()));
}

DbServer::DbServer(Server& server, DB::Row* row, const std::string& lang) : DbObject(_rules, lang), _server(server)
{
    declare();
    load(row);
}

DbServer::~DbServer() = default;

void DbServer::load(DB::Row* row)
{
    _code = dbsColumn(row, "DBS_CODE");
    _id = row->uint64("DBS_ID");
    _name = dbsColumn(row, "DBS_NAME");
    _packageVersion = dbsColumn(row, "DBS_PKGVERSION");
    _status = static_cast<Status>(row->uint32("DBS_STATUS"));
    _statusText = statusTextOf(_status);
    _statusMsg = dbsColumn(row, "DBS_STATUSMSG");
    // With a NULL time the date stays empty, and the JSON view then leaves out "statusTs".
    if (!row->isNull("DBS_STATUSTS"))
        _statusTs = Date(row->datetime("DBS_STATUSTS"));
    _username = dbsColumn(row, "DBS_USER");
    _password = row->isNull("DBS_PASSWORD") ? std::string() : Crypt::decrypt(row->string("DBS_PASSWORD"));
    _version = dbsColumn(row, "DBS_VERSION");
    // Fills the members that have a column in the rules but no line above, such as _managed,
    // _hostname and _adminUrl.
    setValues(row, "");
}

void DbServer::addAccessRow(DB::Row* row)
{
    if (row->isNull("DBA_ADDRESS"))
        return;
    _extIps.push_back(accessText(row->string("DBA_ADDRESS"), row->uint32("DBA_NETMASK"), row->uint32("DBA_TYPE") == 1));
}

void DbServer::edit(const nlohmann::json& input)
{
    // A "managed" of another type is refused here, before anything is
    // assigned, as input (not as a fault of the panel).
    const bool hasManaged = input.is_object() && input.contains("managed");
    if (hasManaged && !input.at("managed").is_boolean()) {
        setError("managed", std::vector<const char*>{}, tr("Invalid input"));
        throw InputException(errors);
    }
    // On a managed service, "managed": false is refused, while true changes nothing and does not
    // count as newly managed. The stored state must be tested before fromJson() assigns the new
    // one.
    if (_managed) {
        if (hasManaged && !input.at("managed").get<bool>())
            throw InputException(tr("Disabling of this service not possible."));
    } else if (hasManaged && input.at("managed").get<bool>()) {
        _newlyManaged = true;
        // A name sent along with the switch wins. Without one, "root" replaces whatever name the
        // row held.
        if (!input.contains("username"))
            username("root");
    }
    fromJson(input, 0);
}

bool DbServer::adminSso(bool value) { return set("adminSso", {}, _adminSso, value); }
bool DbServer::extAccess(bool value) { return set("extAccess", {}, _extAccess, value); }
bool DbServer::managed(bool value) { return set("managed", {}, _managed, value); }

// A refused value leaves the member as it was and only records the error; throwOnError() in save()
// then keeps the record from being written. The other text setters work the same way.
bool DbServer::adminUrl(const std::string& value)
{
    if (dbsHasControl(value)) {
        setError("adminUrl", std::vector<const char*>{}, tr("Invalid input"));
        return false;
    }
    return set("adminUrl", {}, _adminUrl, value);
}

bool DbServer::hostname(const std::string& value)
{
    if (dbsHasControl(value)) {
        setError("hostname", std::vector<const char*>{}, tr("Invalid input"));
        return false;
    }
    return set("hostname", {}, _hostname, value);
}

bool DbServer::username(const std::string& value)
{
    if (dbsHasControl(value)) {
        setError("username", std::vector<const char*>{}, tr("Invalid input"));
        return false;
    }
    return set("username", {}, _username, value);
}

// An empty password is accepted and means none: save() writes NULL for it.
bool DbServer::password(const std::string& value)
{
    if (dbsHasControl(value)) {
        setError("password", std::vector<const char*>{}, tr("Invalid input"));
        return false;
    }
    return set("password", {}, _password, value);
}

bool DbServer::extIps(const std::vector<std::string>& value)
{
    if (!set("extIps", {}, _extIps, value))
        return false;
    for (std::string& element : _extIps) {
        const char* refusal = nullptr;
        std::string text;
        try {
            const IpNetwork network(element);
            const bool ipv6 = network.getVersion() == 6;
            const unsigned prefix = network.bitmask();
            // Zero needs its own test because 0 % 8 is 0. A /24 passes, while a /20 leaves 4 and
            // is refused.
            if (!ipv6 && (prefix == 0 || prefix % 8 != 0))
                refusal = "IPv4 bitmask must be multiple of /8 (/8 - /32)";
            else if (ipv6 && (prefix == 0 || prefix % 16 != 0))
                refusal = "IPv6 bitmask must be multiple of /16 (/16 - /128)";
            else
                text = accessText(static_cast<std::string>(network), prefix, ipv6);
        } catch (const InputException&) {
            throw;
        } catch (const std::exception&) {
            setError("extIps", std::vector<const char*>{}, std::string(tr("Invalid IP address:")) + " " + element);
            throw InputException(errors);
        }
        // Raised outside the try block, so that the handler for unparsable addresses cannot
        // replace this message with its own.
        if (refusal) {
            setError("extIps", std::vector<const char*>{}, tr(refusal));
            throw InputException(errors);
        }
        element = text;
    }
    return true;
}

void DbServer::save(DB::Connection& db, UserInfo& user)
{
    if (!_server.isConnected())
        throw NotAvailableException(tr("Server not connected"));
    // Holds column values that the rules cannot supply or that must differ from the member, such
    // as NULL in place of an empty string.
    ExtraValues extra;
    extra["DBS_HOST"] = std::string("localhost");
    // An unchanged password is left out, so its stored ciphertext stays untouched.
    if (isModified("password")) {
        if (_password.empty())
            extra["DBS_PASSWORD"] = static_cast<const char*>(nullptr);
        else
            extra["DBS_PASSWORD"] = Crypt::encrypt(_password);
    }
    if (_hostname.empty())
        extra["DBS_HOSTNAME"] = static_cast<const char*>(nullptr);
    // Last stop before the first write: errors recorded by the setters end the save here.
    throwOnError();
    updateRecord(db, "DBSERVERS", "DBS_ID", _id, extra, false);

    const std::string hostId = _server.getHostId();
    Log::log(Log::INFO, 0, nullptr, 0, "Updated db service settings for server " + hostId);
    const std::string data = _name + " (" + hostId + ")";
    if (_newlyManaged)
        DbLog::log(db, user, kDbsEnabledEvent, DbLog::LEVEL_INFO, "Enabled DB server management", data);
    else
        DbLog::log(db, user, kDbsChangedEvent, DbLog::LEVEL_INFO, "Modified DB server configuration", data);

    // An unchanged list is the stored one; an object built from a row never
    // read it, and must not take its empty list for an emptied one.
    if (isModified("extIps") && saveAccessList(db)) {
        // Every database of the service, customer databases and internal
        // logins alike, is sent its new list of allowed addresses with the
        // service's next run of pending jobs.
        Database::externalIpsChanged(db, _id);
    }

    if (_newlyManaged) {
        // The units are registered under the product's name in small
        // letters, whatever letter case the agent reported it in.
        _server.watchService(lowered(_name));
        // The server entry is shared between threads, so the flag is tested and set under one
        // lock.
        std::lock_guard<std::mutex> lock(_server.mutex);
        if (!_server.hasDb || _server.markAllModified) {
            _server.hasDb = true;
            _server.setModified("hasDb");
        }
    }
}

// Works on the difference of the two lists: with A and B stored and B and C wanted, B stays, A is
// deleted and C inserted. Rows that already match keep their DBA_ID.
bool DbServer::saveAccessList(DB::Connection& db)
{
    // The set drops duplicates, which can arise when two spellings of a network are brought to the
    // same normal form.
    std::set<std::string> wanted(_extIps.begin(), _extIps.end());
    std::vector<std::pair<uint64_t, std::string>> stored;
    {
        auto st = db.prepare("SELECT * FROM DBSERVERACCESS WHERE DBA_DBSID=:1");
        st->bindUInt64(&_id);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            stored.emplace_back(row->uint64("DBA_ID"),
                accessText(dbsColumn(row, "DBA_ADDRESS"), row->uint32("DBA_NETMASK"), row->uint32("DBA_TYPE") == 1));
    }
    bool changed = false;
    for (const auto& [id, text] : stored) {
        // Erasing marks the address as present, so what is left in the set afterwards is what must
        // be inserted. If a second row holds the same text, it finds nothing to erase and is
        // deleted as a duplicate.
        if (wanted.erase(text))
            continue;
        auto st = db.prepare("DELETE FROM DBSERVERACCESS WHERE DBA_ID=:1");
        st->bindUInt64(&id);
        st->execute();
        Log::log(Log::INFO, 0, nullptr, 0, "Removed IP from list of allowed external IPs: " + text);
        changed = true;
    }
    for (const std::string& text : wanted) {
        const IpNetwork network(text);
        const uint32_t type = network.getVersion() == 6 ? 1 : 0;
        const std::string address = static_cast<std::string>(network);
        const uint32_t prefix = network.bitmask();
        auto st = db.prepare("INSERT INTO DBSERVERACCESS (DBA_DBSID, DBA_TYPE, DBA_ADDRESS, DBA_NETMASK) VALUES (:1, "
                             ":2, :3, :4)");
        st->bindUInt64(&_id);
        st->bindUInt32(&type);
        st->bindString(address.c_str());
        st->bindUInt32(&prefix);
        st->execute();
        Log::log(Log::INFO, 0, nullptr, 0, "Added IP to list of allowed external IPs: " + text);
        changed = true;
    }
    return changed;
}

DbServer::operator nlohmann::json() const
{
    nlohmann::json out = toJson(_rules, {});
    out.erase("password");
    out["id"] = _code;
    out["name"] = _name;
    out["version"] = _version;
    out["packageVersion"] = _packageVersion;
    if (_managed) {
        out["status"] = _statusText;
        if (!_statusMsg.empty())
            out["statusMsg"] = _statusMsg;
        if (!_statusTs.empty())
            out["statusTs"] = _statusTs.format(Date::FMT_RFC3339);
        out["services"] = _server.getServiceStatusJson(Server::ServiceStatus::DATABASE, language);
    } else {
        // An unmanaged service shows neither its login name nor the settings for administration
        // and external access, though the members may hold values.
        for (const char* key : {"adminSso", "adminUrl", "extAccess", "username"})
            out.erase(key);
    }
    return out;
}

std::vector<std::unique_ptr<DbServer>> DbServer::list(Server& server, DB::Connection& db)
{
    std::vector<std::unique_ptr<DbServer>> out;
    const uint64_t serverId = server.getId();
    // Without the join each service gives exactly one row, so the row constructor fits and the
    // address lists stay empty.
    auto st = db.prepare("SELECT * FROM DBSERVERS WHERE DBS_SERVERID=:1 AND DBS_MANAGED=1 ORDER BY DBS_ID");
    st->bindUInt64(&serverId);
    st->execute();
    while (DB::Row* row = st->fetchRow())
        out.push_back(std::make_unique<DbServer>(server, row, "en"));
    return out;
}

// DBC_SERVERID holds the id of the database service (DBS_ID), not that of the server, so _id is
// the right key here.
void DbServer::loadConfig(DB::Connection& db)
{
    // Reset first, so that a repeated call does not keep an earlier "yes" after the variable has
    // changed or gone.
    _tls = false;
    auto st = db.prepare("SELECT DBC_KEY, DBC_VALUE FROM DBCONFIG WHERE DBC_SERVERID=:1");
    st->bindUInt64(&_id);
    st->execute();
    while (DB::Row* row = st->fetchRow())
        if (lowered(dbsColumn(row, "DBC_KEY")) == "have_ssl" &&
            lowered(dbsColumn(row, "DBC_VALUE")) == "yes")
            _tls = true;
    // Set only after the query has succeeded; if it throws, the next hasTls() reads again.
    _configLoaded = true;
}

// The answer is kept for the life of the object. Variables reported later show up only after
// another loadConfig().
bool DbServer::hasTls(DB::Connection& db)
{
    if (!_configLoaded)
        loadConfig(db);
    return _tls;
}

// Reads no row, and the reference to a server must still be bound to something, which is what the
// probe is for.
DbServer::DbServer(DescribeRules) : DbObject(_rules, "en"), _server(Server::rulesProbe())
{
    declare();
}

} // namespace Objects
