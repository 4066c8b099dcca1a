/*
 * Finds, creates and deletes the DOMAINS rows of hosting contracts, together with the hosts below
 * them. A zone comes either from a stored row through load() or from a checked name, and _id tells
 * the two apart: it stays 0 until save() inserts the row. Lookup and creation convert names the
 * same way, so both work on lower-case Punycode. Both deletion paths refuse zones that have a DNS
 * template and remove the hosts before the zone row.
 */
#include "server/Objects/Dns/Domain.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Accounts/SearchGroup.h"
#include "server/Objects/NotInBuild.h"
#include "server/Objects/Web/Subdomain.h"
#include "server/Session/UserInfo.h"

#include "common/Idn.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Object/basic_Object.h"
#include "libtessel/Util/RegEx.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace Objects {

namespace {

using Stmt = std::unique_ptr<DB::Statement>;

// 3 to 254 characters, at least two labels of 1 to 63, the last one not
// all digits: no control character, space or quote can pass, so the name
// is safe wherever a configuration quotes a host name.
const char* const kZoneNamePattern =
    "(*UTF8)(?s)(?=^.{3,254}\\z)(?=^.{1,63}(\\..{1,63})+\\z)(?!^.*\\.\\d+\\z)^([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}"
    "\\p{S}]\\p{Mn}*|-)*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?(\\.([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}\\p{S}]"
    "\\p{Mn}*|-)*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?)+\\z";

// Only A to Z are changed, by adding 32 ('A' 65 becomes 'a' 97), whatever the locale. Bytes from
// 128 up pass through untouched.
std::string zoneLowerAscii(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
    return s;
}

// load() reads these columns by name, so a column it needs must be listed here. The text has to
// end with the table list, since callers append either a WHERE clause or another table.
const char* const kZoneColumns = "SELECT D_ID, D_NAME, D_NAME_IDN, D_DNSSETID, D_CONTRACTID, D_ENABLED, D_TYPE FROM DOMAINS";

} // namespace

Domain::Domain(DB::Connection& db, uint64_t id, const std::string& language) : _language(language)
{
    Stmt s(db.prepare((std::string(kZoneColumns) + " WHERE D_ID=:1").c_str()));
    s->bindUInt64(&id);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(language, "Domain", id);
    load(row);
}

// A name that cannot be converted, a zone that is missing or on a deleted contract, and a contract
// the user may not reach all end in the same NotFoundException, so the answer does not reveal
// which it was.
Domain::Domain(DB::Connection& db, const UserInfo& user, const std::string& name, const std::string& customerNumber)
    : _language(user.getLanguage())
{
    std::string ascii;
    try {
        ascii = zoneLowerAscii(Idn::utf8DomainToPunycode(name, IDN2_ALLOW_UNASSIGNED));
    } catch (const std::runtime_error&) {
        throw basic_Object::NotFoundException(_language, "Domain", name.substr(0, 254));
    }
    std::string contract;
    {
        Stmt s(db.prepare((std::string(kZoneColumns) + ", HOSTINGCONTRACTS WHERE D_NAME=:1 AND D_CONTRACTID=HC_ID AND "
                                                   "HC_DELETED=0")
                              .c_str()));
        s->bindString(ascii.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            throw basic_Object::NotFoundException(_language, "Domain", name.substr(0, 254));
        load(row);
    }
    // The contract's own rights check decides whether the zone is seen; a
    // contract out of reach reads as an unknown zone.
    try {
        // The account is first loaded by id just to learn its name, which the constructor with the
        // rights check needs. That second object is kept, so getAccount() has nothing left to
        // load.
        Account plain(db, _contractId, _language, false);
        _account = std::make_unique<Account>(db, user, plain.getName(), customerNumber);
    } catch (const basic_Object::NotFoundException&) {
        throw basic_Object::NotFoundException(_language, "Domain", name.substr(0, 254));
    }
}

// The name is checked as typed, before conversion. "Example.COM" stays so in _nameIdn and becomes
// "example.com" in _name, the form that save() tests for duplicates. Nothing is written here.
Domain::Domain(const Account& account, const std::string& name, const std::string& language)
    : _contractId(account.getId()), _language(language)
{
    static const RegEx pattern(kZoneNamePattern);
    if (!pattern.match(name))
        throw basic_Object::InputException(nlohmann::json{{"domain", I18n::gettext(language, "Invalid input")}});
    _nameIdn = name;
    try {
        _name = zoneLowerAscii(Idn::utf8DomainToPunycode(name, IDN2_ALLOW_UNASSIGNED));
    } catch (const std::runtime_error&) {
        throw basic_Object::InputException(nlohmann::json{{"domain", I18n::gettext(language, "Invalid input")}});
    }
}

// Defined here because the header only declares Account, and deleting the unique_ptr's object
// needs the complete type.
Domain::~Domain() = default;

// NULL columns get defaults: no template, no contract, enabled, not external. _name must be set
// before _nameIdn, which falls back to it.
void Domain::load(DB::Row* row)
{
    _id = row->uint64("D_ID");
    _name = row->isNull("D_NAME") ? std::string() : row->string("D_NAME");
    _nameIdn = row->isNull("D_NAME_IDN") ? _name : row->string("D_NAME_IDN");
    _templateId = row->isNull("D_DNSSETID") ? 0 : row->uint64("D_DNSSETID");
    _contractId = row->isNull("D_CONTRACTID") ? 0 : row->uint64("D_CONTRACTID");
    _enabled = row->isNull("D_ENABLED") || row->int64("D_ENABLED") != 0;
    _external = !row->isNull("D_TYPE") && row->int64("D_TYPE") == 1;
}

// The first call fills the mutable cache, even on a const zone; later calls ignore db. The
// reference is valid only as long as this Domain lives.
const Account& Domain::getAccount(DB::Connection& db) const
{
    if (!_account)
        _account = std::make_unique<Account>(db, _contractId, _language, false);
    return *_account;
}

// Only inserts: a zone that already has an id returns at once, so changed fields of a stored zone
// are not written. A new row starts enabled and with template 0.
void Domain::save(DB::Connection& db, const UserInfo&)
{
    if (_id != 0)
        return;
    {
        Stmt s(db.prepare("SELECT D_ID FROM DOMAINS WHERE D_NAME=:1"));
        s->bindString(_name.c_str());
        s->execute();
        if (s->fetchRow())
            throw basic_Object::ObjectExistsException(I18n::gettext(_language, "Domain already exists"));
    }
    Stmt s(db.prepare("INSERT INTO DOMAINS (D_NAME, D_NAME_IDN, D_CONTRACTID, D_DNSSETID, D_ENABLED, D_TYPE) VALUES "
                      "(:1, :2, :3, 0, 1, :4)"));
    int32_t type = _external ? 1 : 0;
    s->bindString(_name.c_str());
    s->bindString(_nameIdn.c_str());
    s->bindUInt64(&_contractId);
    s->bindInt32(&type);
    s->execute();
    s.reset();
    // Must be read before anything else inserts on this connection. From here on the object counts
    // as stored.
    _id = db.lastInsertId();
    Log::logf(Log::INFO, 0, nullptr, 0, "Domain '%s' (%lu) added.", _name.c_str(), static_cast<unsigned long>(_id));
}

// The template check comes first, so a refused zone keeps all its hosts. mailAction is cast
// straight to Subdomain::MailAction and must hold one of its values.
void Domain::remove(DB::Connection& db, UserInfo& user, uint8_t mailAction, bool keepCerts)
{
    if (_templateId != 0)
        notInBuild("Removing a zone the panel serves");
    // The ids are collected and the statement closed before the hosts are removed through the same
    // connection.
    std::vector<uint64_t> hosts;
    {
        Stmt s(db.prepare("SELECT SD_ID FROM SUBDOMAINS WHERE SD_DOMAINID=:1 ORDER BY SD_ID"));
        s->bindUInt64(&_id);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            hosts.push_back(row->uint64("SD_ID"));
    }
    for (uint64_t host : hosts) {
        Subdomain sub(db, *this, host, _language);
        sub.remove(db, user, static_cast<Subdomain::MailAction>(mailAction), keepCerts, false);
    }
    Stmt s(db.prepare("DELETE FROM DOMAINS WHERE D_ID=:1"));
    s->bindUInt64(&_id);
    s->execute();
}

// The text is matched against both name columns, so the ASCII and the Unicode form each find the
// zone. MAX skips NULLs, so a customer value in any of a zone's grouped rows survives.
nlohmann::json Domain::search(DB::Connection& db, const UserInfo& user, const std::string& text, uint32_t offset,
                              uint32_t limit)
{
    // A zone found both through a right and as a zone below appears once,
    // as the one below (its link names the customer).
    static const SearchGroup zones = {"domains", "Domains", "domains", "D_ID", ", DOMAINS",
        "D_CONTRACTID=HC_ID AND (D_NAME LIKE :6 OR D_NAME_IDN LIKE :6)", "D_ID, D_NAME",
        "SELECT D_ID, MAX(D_NAME) AS D_NAME, MAX(HC_OWNERID) AS HC_OWNERID, MAX(CUST_ID) AS CUST_ID, MAX(CUST_CID) "
        "AS CUST_CID",
        "GROUP BY D_ID ORDER BY D_NAME, D_ID", "D_NAME"};
    return searchGroup(db, user, text, offset, limit, zones);
}

void Domain::deleteByAccount(DB::Connection& conn, uint64_t contractId)
{
    // A served zone needs its deletion journalled for the name servers,
    // which this build cannot: then nothing of the contract's zones goes.
    {
        // All zones are checked before the first delete, so one served zone stops the whole call.
        // NULL and 0 both count as no template, as in load().
        Stmt s(conn.prepare("SELECT COUNT(*) AS DCOUNT FROM DOMAINS WHERE D_CONTRACTID=:1 AND D_DNSSETID > 0"));
        s->bindUInt64(&contractId);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (row && row->uint64("DCOUNT") != 0)
            notInBuild("Removing the served zones of account " + std::to_string(contractId));
    }
    std::vector<uint64_t> zones;
    {
        Stmt s(conn.prepare("SELECT D_ID FROM DOMAINS WHERE D_CONTRACTID=:1"));
        s->bindUInt64(&contractId);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            zones.push_back(row->uint64("D_ID"));
    }
    // Hosts go through deleteByDomain here, not through Subdomain::remove as in remove(). No
    // transaction is opened, so undoing a failure halfway is up to the caller.
    for (uint64_t zone : zones) {
        Subdomain::deleteByDomain(conn, zone);
        Stmt s(conn.prepare("DELETE FROM DOMAINS WHERE D_ID=:1"));
        s->bindUInt64(&zone);
        s->execute();
    }
}

// Stand-ins until the zone object reads and shows its DNS settings.
Domain::Domain(DB::Connection&, DB::Row*, const std::string&)
{
    notInBuild("Domain from a list row");
}

Domain::Domain(DB::Connection&, nlohmann::json&, const UserInfo&, const std::string&)
{
    notInBuild("Domain from API input");
}

std::vector<std::string> Domain::getFlags() const
{
    notInBuild("Domain::getFlags");
}

Domain::operator nlohmann::json() const
{
    notInBuild("Domain JSON form");
}

void Domain::edit(DB::Connection&, const nlohmann::json&)
{
    notInBuild("Domain::edit");
}

bool Domain::needDnsUpdate() const
{
    notInBuild("Domain::needDnsUpdate");
}

nlohmann::json Domain::getUsage(DB::Connection&) const
{
    notInBuild("Domain::getUsage");
}

std::vector<std::unique_ptr<Subdomain>> Domain::getSubdomains(DB::Connection&) const
{
    notInBuild("Domain::getSubdomains");
}

} // namespace Objects
