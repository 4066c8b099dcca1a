// Loading a zone (by id, by name or id within a user's reach, from a row or
// from request input), its field rules and its JSON view.

#include "server/Objects/Hosts/Domain.h"

#include "server/Dns/DnssecKey.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Core/SqlParts.h"
#include "server/Objects/Hosts/Subdomain.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Idn.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace Objects {

namespace {

// The patterns end in \z rather than $: "$" also matches before a final line
// feed, and a zone or template name with one would end a line of the name
// servers' configuration early.
const char* const kAccountPattern = "(?is)(?=^.{1,32}\\z)^[0-9]*[a-z_-][a-z0-9_-]*\\z";
const char* const kZoneNamePattern =
    "(*UTF8)(?s)(?=^.{3,254}\\z)(?=^.{1,63}(\\..{1,63})+\\z)(?!^.*\\.\\d+\\z)^([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}"
    "\\p{S}]\\p{Mn}*|-)*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?(\\.([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}\\p{S}]"
    "\\p{Mn}*|-)*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?)+\\z";
const char* const kTemplatePattern = "(?s)^(?=.{1,50}\\z)[[:print:]]*\\z";

// The columns every zone is loaded with.
const char* const kLoadColumns = "SELECT DOMAINS.*, DT_ID, DT_NAME, DT_RRTTL, HC_NAME, HC_OWNERID, NS_FEATURES FROM ";
// LEFT JOINs keep a zone that has no template, or whose template or name server row is gone; the
// columns are then NULL and load() tests for that. NS_FEATURES comes from the template's primary
// server.
const char* const kLoadJoins = " LEFT JOIN DNSTEMPLATES ON (D_DNSSETID=DT_ID) LEFT JOIN NAMESERVERS ON (DT_PRISRV=NS_ID)";

// Lowers A to Z alone and leaves other bytes as they are, independent of the locale. It has to run
// before zoneAsciiIsHostName(), which accepts no capitals.
std::string zoneLowerAscii(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
    return s;
}

// What the name servers, certificates and web servers get is the ASCII
// form: only letters, digits and inner hyphens in every label. The Unicode
// pattern admits symbols, which libidn2 hands through unchanged when they
// are ASCII ("$", "<", "|", "="): such a name would carry zone-file or
// configuration syntax.
bool zoneAsciiIsHostName(const std::string& ascii)
{
    if (ascii.empty() || ascii.size() > 253)
        return false;
    size_t start = 0;
    // The bound is <= so that a trailing dot is seen as an empty last label: for "a.de." start
    // reaches 5, the size, len is 0 and the name is refused. For "a.de" start ends at 5, past the
    // size of 4, and the loop stops.
    while (start <= ascii.size()) {
        size_t end = ascii.find('.', start);
        if (end == std::string::npos)
            end = ascii.size();
        const size_t len = end - start;
        // The length test comes first because for an empty label ascii[end - 1] would lie outside
        // the label, and before the string for a name like ".de".
        if (len == 0 || len > 63 || ascii[start] == '-' || ascii[end - 1] == '-')
            return false;
        for (size_t i = start; i < end; ++i) {
            const char c = ascii[i];
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
                return false;
        }
        start = end + 1;
    }
    return true;
}

// The key of a NotFoundException: a client's name, cut to a name's length.
std::string zoneKeyText(const std::string& name)
{
    return name.substr(0, 254);
}

} // namespace

// The base is handed _rules before that member is constructed, so the rules are filled in the
// body, once the members they point to exist. The other constructors that load or create a zone
// delegate here, so the rules stand before a field is set.
Domain::Domain(const std::string& language) : DbObject<Domain>(_rules, language)
{
    declare();
}

// Ties each input key to its member, its setter and its check. A rule with a null column has no
// column of its own to be read from: load() fills account, dnsSerial, dnsTemplate and disabled by
// hand.
void Domain::declare()
{
    const auto none = FormCheck::none();
    const char* const invalid = "Invalid input";
    auto text = [&](const char* key, const char* column, uint8_t flags, std::string* member,
                    bool (Domain::*setter)(const std::string&), const char* pattern) {
        return FormRules{key, TYPE_STRING, column, flags, invalid, member, setter, FormCheck::regex(pattern), {}};
    };
    auto flagRule = [&](const char* key, const char* column, bool* member, bool (Domain::*setter)(bool)) {
        return FormRules{key, TYPE_BOOL, column, 0, invalid, member, setter, none, {}};
    };
    auto keys = [&](const char* key, std::vector<unsigned long>* member,
                    bool (Domain::*setter)(const std::vector<unsigned long>&), uint64_t max) {
        return FormRules{key, TYPE_UINT, nullptr, FLAG_ARRAY, invalid, member, setter, FormCheck::urange(0, max), {}};
    };
    // The serial is held in 64 bits but limited to 4294967295 here, because getSerial() narrows it
    // to 32 bits.
    _rules = {
        text("account", nullptr, FLAG_REQUIRED | FLAG_CREATE_ONLY, &_account, &Domain::account, kAccountPattern),
        text("domain", "D_NAME_IDN", FLAG_REQUIRED | FLAG_CREATE_ONLY, &_domain, &Domain::domain, kZoneNamePattern),
        FormRules{"dnsSerial", TYPE_UINT, nullptr, 0, invalid, &_dnsSerial, &Domain::dnsSerial,
            FormCheck::urange(0, 4294967295ULL), {}},
        text("dnsTemplate", nullptr, FLAG_NULLABLE, &_dnsTemplate, &Domain::dnsTemplate, kTemplatePattern),
        FormRules{"dnssec", TYPE_GROUP, nullptr, 0, invalid, nullptr, FormSetter(), none,
            {flagRule("enabled", "D_DNSSEC", &_dnssecEnabled, &Domain::dnssec_enabled),
                keys("addKeys", &_addKeys, &Domain::dnssec_addKeys, 255),
                keys("delKeys", &_delKeys, &Domain::dnssec_delKeys, 65535)}},
        flagRule("disabled", nullptr, &_disabled, &Domain::disabled),
    };
}

// Records a switch as modified only when its value changes, or whenever markAllModified is set.
// Returns true in either case, since a bool that got this far has no invalid value.
bool Domain::flag(const char* name, bool& member, bool value)
{
    if (value != member || markAllModified) {
        modified.emplace_back(name);
        member = value;
    }
    return true;
}

// Looks at neither rights nor HC_DELETED, and the LEFT JOIN finds the zone even when its contract
// row is missing; loadVisible() is the strict counterpart.
Domain::Domain(DB::Connection& db, uint64_t id, const std::string& language) : Domain(language)
{
    auto s = db.prepare((std::string(kLoadColumns) + "DOMAINS LEFT JOIN HOSTINGCONTRACTS ON (HC_ID=D_CONTRACTID)"
                         + kLoadJoins + " WHERE D_ID=:1")
                            .c_str());
    s->bindUInt64(&id);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw NotFoundException(language, "Domain", id);
    load(db, row);
}

Domain::Domain(DB::Connection& db, DB::Row* row, const std::string& language) : Domain(language)
{
    load(db, row);
}

Domain::Domain(DB::Connection& db, const std::string& name, const UserInfo& user, const std::string& customerNumber)
    : Domain(user.getLanguage())
{
    std::string ascii;
    try {
        // The same conversion and lowering as in convertName(), so that a search for "EXAMPLE.de"
        // is compared with D_NAME as "example.de".
        ascii = zoneLowerAscii(Idn::utf8DomainToPunycode(name, IDN2_ALLOW_UNASSIGNED));
    } catch (const std::runtime_error&) {
        // Not convertible: it can only be the Unicode column's text.
    }
    loadVisible(db, user, customerNumber, "(D_NAME=:N1 OR D_NAME_IDN=:N2)",
                [&](DB::Statement& s) {
                    s.bindString(ascii.c_str());
                    s.bindString(name.c_str());
                },
                zoneKeyText(name), 0);
}

Domain::Domain(DB::Connection& db, uint64_t id, const UserInfo& user) : Domain(user.getLanguage())
{
    // The empty key text makes loadVisible() report the id in its NotFoundException.
    loadVisible(db, user, "", "D_ID=:N1", [&](DB::Statement& s) { s.bindUInt64(&id); }, "", id);
}

void Domain::loadVisible(DB::Connection& db, const UserInfo& user, const std::string& customerNumber,
                         const std::string& condition, const std::function<void(DB::Statement&)>& bindKey,
                         const std::string& notFoundKey, uint64_t notFoundId)
{
    // The bind calls take addresses, so these values need variables that live until execute().
    uint32_t customer = user.getCustomerId();
    uint32_t userId = user.getUserId();
    uint32_t module = Rights::HOSTING_CONTRACT.module(), type = Permissions::OBJ_HOSTINGCONTRACT,
             permission = Rights::HOSTING_CONTRACT.permission();
    std::string sql;
    unsigned next;
    if (customerNumber.empty()) {
        // The permission set uses placeholders 1 to 5, bound below in the order customer, module,
        // type, permission, user; the key therefore starts at 6.
        sql = std::string(kLoadColumns) + SqlParts::contractPermissionSet() +
              ", DOMAINS JOIN HOSTINGCONTRACTS ON (HC_ID=D_CONTRACTID)" + kLoadJoins +
              " WHERE PERM.CP_OBJECTID=HC_ID AND HC_DELETED=0 AND ";
        next = 6;
    } else {
        // Customers form a nested set: a descendant's left and right values lie inside those of
        // its ancestor, and the level test keeps direct children only. With C1 at 1 to 10 on level
        // 1, a customer at 2 to 5 on level 2 qualifies, and one at 3 to 4 on level 3 does not.
        sql = std::string(kLoadColumns) + "CUSTOMERS C1, CUSTOMERS C2, DOMAINS JOIN HOSTINGCONTRACTS ON "
                                          "(HC_ID=D_CONTRACTID)" +
              kLoadJoins +
              " WHERE C1.CUST_ID=:1 AND C2.CUST_IDLEFT > C1.CUST_IDLEFT AND C2.CUST_IDRIGHT < C1.CUST_IDRIGHT AND "
              "C2.CUST_IDLEVEL=C1.CUST_IDLEVEL+1 AND C2.CUST_CID=:2 AND HC_CUSTOMERID=C2.CUST_ID AND HC_DELETED=0 AND ";
        next = 3;
    }
    // The key's placeholders are numbered after the visibility's own.
    std::string cond = condition;
    // "(D_NAME=:N1 OR D_NAME_IDN=:N2)" becomes :6 and :7, or :3 and :4 with a customer number. A
    // condition with :N1 alone is left as it is in the second round. Only the first occurrence of
    // a mark is replaced, so a condition may use each mark once.
    for (unsigned i = 1; i <= 2; ++i) {
        const std::string mark = ":N" + std::to_string(i);
        const size_t at = cond.find(mark);
        if (at != std::string::npos)
            cond.replace(at, mark.size(), ":" + std::to_string(next + i - 1));
    }
    auto s = db.prepare((sql + cond).c_str());
    if (customerNumber.empty()) {
        s->bindUInt32(&customer);
        s->bindUInt32(&module);
        s->bindUInt32(&type);
        s->bindUInt32(&permission);
        s->bindUInt32(&userId);
    } else {
        s->bindUInt32(&customer);
        s->bindString(customerNumber.c_str());
    }
    // The key's values go last, matching the numbers given to its placeholders above.
    bindKey(*s);
    s->execute();
    DB::Row* row = s->fetchRow();
    // One exception serves both failures below, so the answer does not tell an unknown zone from
    // one the user may not see.
    auto notFound = [&] {
        return notFoundKey.empty() ? NotFoundException(language, "Domain", notFoundId)
                                   : NotFoundException(language, "Domain", notFoundKey);
    };
    if (!row)
        throw notFound();
    load(db, row);
    // Being allowed to see the zone is not enough: it is editable only for the customer that owns
    // the contract, and not at all when the contract has no owner. The row must be read before s
    // is reset, which ends the statement it came from.
    _editable = !row->isNull("HC_OWNERID") && row->uint64("HC_OWNERID") == user.getCustomerId();
    s.reset();
    // The contract as the user sees it (its features narrowed to the user's
    // rights), which the callers read.
    try {
        _accountObject = std::make_unique<Account>(db, user, _account, customerNumber);
    } catch (const NotFoundException&) {
        // The contract's own exception is replaced, so the answer speaks of the zone that was
        // asked for.
        throw notFound();
    }
}

Domain::Domain(DB::Connection& db, nlohmann::json& body, const UserInfo& user, const std::string& customerNumber)
    : Domain(user.getLanguage())
{
    // The order matters: fromJson() supplies _domain for convertName() and _account for the
    // contract lookup. A bad field or name is thus reported before the contract is looked up. _id
    // stays 0 until the row is inserted.
    fromJson(body);
    convertName();
    _accountObject = std::make_unique<Account>(db, user, _account, customerNumber);
    _contractId = _accountObject->getId();
}

Domain::Domain(const Account& account, const std::string& name, const std::string& language) : Domain(language)
{
    // Taken from a loaded contract, so it is stored without the setter and its check; the name
    // below does go through its rule.
    _account = account.getName();
    _contractId = account.getId();
    if (!domain(name))
        throwOnError();
    convertName();
}

Domain::~Domain() = default;

void Domain::convertName()
{
    try {
        _punycode = zoneLowerAscii(Idn::utf8DomainToPunycode(_domain, IDN2_ALLOW_UNASSIGNED));
    } catch (const std::runtime_error&) {
        // A failed conversion leaves an empty name, which the check below refuses, so both kinds
        // of bad name end in the same field error. "a$.de" is an example of the other kind: it
        // fits the Unicode pattern but is no host name.
        _punycode.clear();
    }
    if (!zoneAsciiIsHostName(_punycode)) {
        setError("domain", std::vector<const char*>{}, tr("Invalid input"));
        throwOnError();
    }
}

void Domain::load(DB::Connection& db, DB::Row* row)
{
    setValues(row, "");
    _account = row->isNull("HC_NAME") ? std::string() : row->string("HC_NAME");
    // The column says enabled and the member disabled; NULL counts as enabled.
    _disabled = !row->isNull("D_ENABLED") && row->uint64("D_ENABLED") == 0;
    _id = row->uint64("D_ID");
    _punycode = row->isNull("D_NAME") ? std::string() : row->string("D_NAME");
    // Without an entered name the ASCII name stands in, and the JSON view then leaves out
    // "punycode" because the two are equal.
    if (_domain.empty())
        _domain = _punycode;
    _dnsSerial = row->isNull("D_SERIAL") ? 0 : static_cast<uint32_t>(row->uint64("D_SERIAL"));
    _contractId = row->isNull("D_CONTRACTID") ? 0 : row->uint64("D_CONTRACTID");
    // The row's binding counts, also while its template row is missing: the
    // journal then reports the template as invalid instead of the zone
    // quietly passing for one the panel does not serve.
    if (!row->isNull("D_DNSSETID"))
        _templateId = row->uint64("D_DNSSETID");
    else if (!row->isNull("DT_ID"))
        _templateId = row->uint64("DT_ID");
    // The name stays empty when the template row is missing, even though _templateId is set.
    if (!row->isNull("DT_NAME"))
        _dnsTemplate = row->string("DT_NAME");
    _defaultRrTtl = row->isNull("DT_RRTTL") ? 0 : row->uint64("DT_RRTTL");
    _dnssecCapable = !row->isNull("NS_FEATURES") && (row->uint64("NS_FEATURES") & 1) != 0;
    _external = !row->isNull("D_TYPE") && row->uint64("D_TYPE") == 1;
    loadDnssecKeys(db);
    _dnsRefusal.clear();
    _secondariesWaiting = false;
    if (_templateId != 0) {
        // The zone's pending addZone rows: the latest refusal, and whether
        // own secondaries wait for a primary that has not confirmed it yet
        // (the push holds their rows until it has).
        auto s = db.prepare("SELECT OL_DATA, OL_SRVID, DT_PRISRV FROM OBJECTLOG LEFT JOIN DNSTEMPLATES ON "
                            "(DT_ID=:1) WHERE OL_OBJTYPE=1 AND OL_EVENT=1 AND OL_OBJID=:2 AND OL_SRVTYPE=1 "
                            "ORDER BY OL_ID DESC");
        s->bindUInt64(&_templateId);
        s->bindUInt64(&_id);
        s->execute();
        bool primaryPending = false, secondaryPending = false;
        while (DB::Row* r = s->fetchRow()) {
            // Rows come newest first, so the first text that is not empty is the latest refusal.
            // The loop still reads on, because the two pending marks need the remaining rows.
            if (_dnsRefusal.empty() && !r->isNull("OL_DATA") && r->string("OL_DATA"))
                _dnsRefusal = r->string("OL_DATA");
            // DT_PRISRV is the same in each row. With primary 7 and pending rows for servers 7 and
            // 9 both marks are set and the secondaries wait; once only the row for 9 is left they
            // no longer do. Without a template row it is NULL, each row counts as secondary and
            // nothing is reported as waiting.
            const bool primary = !r->isNull("DT_PRISRV") && r->uint64("DT_PRISRV") == r->uint64("OL_SRVID");
            (primary ? primaryPending : secondaryPending) = true;
        }
        _secondariesWaiting = primaryPending && secondaryPending;
    }
}

const Account& Domain::getAccount(DB::Connection& db) const
{
    // An object already present is returned as it is: after loadVisible() that is the contract as
    // the user sees it, otherwise one loaded here without a user. The reference is valid as long
    // as this zone. A contract id of 0 leaves the name as the only key.
    if (!_accountObject) {
        if (_contractId != 0)
            _accountObject = std::make_unique<Account>(db, static_cast<unsigned long>(_contractId), language, false);
        else
            _accountObject = std::make_unique<Account>(db, _account, language);
    }
    return *_accountObject;
}

void Domain::edit(DB::Connection&, const nlohmann::json& changes)
{
    // Changes the object only, not the row. The name is create-only in the rules, so its ASCII
    // form is not derived again.
    fromJson(changes, JSON_PARTIAL);
}

std::vector<std::string> Domain::getFlags() const
{
    std::vector<std::string> flags;
    if (_disabled)
        flags.emplace_back("disabled");
    // The stored switch can be on while no template is bound; without a served zone it is not
    // reported.
    if (_templateId != 0 && _dnssecEnabled)
        flags.emplace_back("dnssec");
    if (_editable)
        flags.emplace_back("editable");
    if (_external)
        flags.emplace_back("external");
    return flags;
}

bool Domain::needDnsUpdate() const
{
    // Must precede the template test: when a save takes the template away, _templateId is 0, yet
    // the name servers have to learn of it.
    if (isModified("dnsTemplate"))
        return true;
    if (_templateId == 0)
        return false;
    return isModified("dnsSerial") || isModified("dnssec_enabled") || !_addKeys.empty() || !_delKeys.empty();
}

Domain::operator nlohmann::json() const
{
    // Starts from the fields of the rules, then adds what they do not cover and removes what has
    // no meaning for a zone that is not served.
    nlohmann::json out = toJson(_rules, {});
    out["account"] = _account;
    if (!_punycode.empty() && _punycode != _domain)
        out["punycode"] = _punycode;
    out["flags"] = getFlags();
    if (!_external && _dnssecCapable)
        out["hasDnssec"] = true;
    if (_templateId != 0) {
        out["dnsSerial"] = _dnsSerial;
        out["dnsTemplate"] = _dnsTemplate;
        if (!_keys.empty()) {
            nlohmann::json ksk = nlohmann::json::array();
            for (const auto& key : _keys)
                ksk.push_back(static_cast<nlohmann::json>(*key));
            out["dnssec"]["ksk"] = std::move(ksk);
        }
        if (_defaultRrTtl != 0)
            out["dns"]["defaultRrTtl"] = _defaultRrTtl;
        if (!_dnsRefusal.empty())
            out["dns"]["refused"] = _dnsRefusal;
        if (_secondariesWaiting)
            out["dns"]["secondariesWaiting"] = true;
    } else {
        // Without a template there is no served zone to have a serial or keys; erasing a key that
        // is absent does nothing.
        out.erase("dnsSerial");
        out.erase("dnssec");
    }
    return out;
}

// Leaves in body the keys not listed here, for the host part of the request. All missing keys are
// collected before the exception is thrown, and by then the keys that were present have already
// left body, so a caller cannot use it again after a failure.
nlohmann::json Domain::extractPayload(nlohmann::json& body, JsonFlags flags)
{
    static const std::vector<std::pair<const char*, uint8_t>> keys = {{"account", FLAG_REQUIRED},
        {"domain", FLAG_REQUIRED}, {"dnsSerial", 0}, {"dnsTemplate", 0}, {"dnssec", 0}};
    nlohmann::json out = nlohmann::json::object();
    nlohmann::json errors = nlohmann::json::object();
    // A body that is no object holds none of the keys: the required ones are
    // missing input rather than a failure of the JSON library.
    const bool isObject = body.is_object();
    for (const auto& [key, keyFlags] : keys) {
        if ((keyFlags & FLAG_REQUIRED) && !(flags & JSON_PARTIAL) && (!isObject || !body.contains(key))) {
            errors[key] = "Missing input";
            continue;
        }
        if (isObject && body.contains(key)) {
            out[key] = std::move(body[key]);
            // Moving the value out leaves a null under the key, so the key itself has to go too.
            body.erase(key);
        }
    }
    if (!errors.empty())
        throw InputException(errors);
    return out;
}

// Builds the rules without a connection or a zone; the other members keep their defaults.
Domain::Domain(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

} // namespace Objects
