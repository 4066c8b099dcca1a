/*
 * Builds one host of a domain from a joined database row or from request JSON, keeps it as checked
 * fields and gives it back as JSON. Each constructor runs declare() before it loads or parses,
 * since fromJson() works from the rules built there. The loading constructors add their WHERE to
 * loadQuery(), and loadFirst() hands the row to load(), which leaves the web columns to loadWeb()
 * and may run that again over the www partner's row. Setters change the object and note the
 * field's name as modified; nothing in these functions writes to the database.
 */
#include "server/Objects/Hosts/Subdomain.h"

#include "server/Objects/Hosts/DnsRr.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Hosts/DynDns.h"
#include "server/Objects/Servers/IpGroup.h"
#include "server/Objects/Web/WebRuntime.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Crypt.h"
#include "common/Idn.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/TlsKey.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <stdexcept>

namespace Objects {

namespace {

// Every pattern ends in \z, not $: "$" also matches before a final line
// feed, which would carry a newline into a configuration file.
//
// Labels of letters, digits and symbols with inner "-" and "_", one
// leading "_" allowed, the first label may be "*": no space, quote,
// control character or line feed can reach a configuration through it.
const char* const kHostNamePattern =
    "(*UTF8)(?s)(?=^.{0,250}\\z)(?=^(.{1,63}(\\..{1,63})*)?\\z)^(((_?([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}\\p{S}]"
    "\\p{Mn}*|[-_])*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?)|\\*)(\\._?([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}\\p{S}]"
    "\\p{Mn}*|[-_])*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?)*)?\\z";
// Lower-case only and without a dot, so a selector stays a single label of the DKIM record's name.
const char* const kHostSelectorPattern = "(?s)^[a-z0-9_-]{1,64}\\z";
// An SPF record is printable ASCII: a control character would break the
// zone's TXT record.
const char* const kHostSpfPattern = "^(v=spf1 [[:print:]]{1,247})?\\z";
// Letters, digits, punctuation, symbols and spaces: no control character,
// so no line feed; the web server's configuration quotes what remains.
const char* const kHostTargetPattern = "(*UTF8)(?s)^(?=.{0,255}\\z)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*\\z";
// The look-ahead sets the length, 1 to 64 characters, so an empty text is refused.
const char* const kHostProductPattern = "(?s)^(?=.{1,64}\\z)[[:print:]]*\\z";
// These are the words loadWeb() puts in _webType, and one more: redirect_primary is taken as
// input, but no stored mode reads back as it.
const char* const kHostModePattern =
    "^(disabled|webspace|redirect_301|redirect_302|redirect_primary|proxy|app|builder|minisite)\\z";
const char* const kHostRuntimePattern = "(?s)^(?=.{1,10}\\z)[[:print:]]*\\z";
// The same three words that load() makes of D_AUTOWWW 1, 3 and 2, in this order.
const char* const kHostWwwSyncPattern = "^(preferNone|preferNoWww|preferWww)\\z";
const char* const kHostGroupNamePattern = "(*UTF8)(?s)^(?=.{1,50}\\z)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*\\z";
const char* const kHostSoftwarePattern = "^(apache|nginx)\\z";
const char* const kHostBad = "Invalid input";

// The dynamic-DNS login of a host.
std::shared_ptr<basic_Object> hostDynDnsFactory(const nlohmann::json& input, const std::string& language)
{
    return Object<DynDns>::sharedFromJson(input, language);
}

// NULL and empty text both come back as "", so a caller that must tell them apart asks isNull()
// first, as load() does for SD_HOST_IDN.
std::string hostText(DB::Row* row, const char* column)
{
    const char* v = row->isNull(column) ? nullptr : row->string(column);
    return v ? v : "";
}

// NULL reads as 0, which the members use for "none": no mail server, no IP group, no HSTS value.
uint64_t hostNumber(DB::Row* row, const char* column)
{
    return row->isNull(column) ? 0 : row->uint64(column);
}

} // namespace

// Fills the rule table, in which an entry ties a JSON key to its check, its member and its setter.
// The table holds addresses of this object's members, so it belongs to one object and cannot be
// shared. The base class is handed _rules before that member is constructed, which is why the
// table is filled from the constructor's body. A key inside a group is named without the group
// here, while its setter reports both, as in "web_type".
void Subdomain::declare()
{
    // 0 is refused as an HSTS value or certificate id, because those members use 0 for "not set".
    const auto u = FormCheck::urange(1, std::numeric_limits<uint64_t>::max());
    _rules = {
        {"host", TYPE_STRING, "SD_HOST_IDN", FLAG_REQUIRED | FLAG_CREATE_ONLY, kHostBad, &_host, &Subdomain::host,
         FormCheck::regex(kHostNamePattern), {}},
        {"dns", TYPE_GROUP, nullptr, 0, kHostBad, nullptr, {}, FormCheck::none(),
         {
             {"noAutoA", TYPE_BOOL, nullptr, 0, kHostBad, &_dnsNoAutoA, &Subdomain::dns_noAutoA, FormCheck::none(), {}},
             {"noAutoMx", TYPE_BOOL, nullptr, 0, kHostBad, &_dnsNoAutoMx, &Subdomain::dns_noAutoMx, FormCheck::none(), {}},
             {"rr", TYPE_OBJECT, nullptr, FLAG_ARRAY, kHostBad, &_dnsRr, &Subdomain::dns_rr_setter,
              FormCheck::make(&Object<DnsRr>::sharedFromJson), {}},
         }},
        {"mail", TYPE_GROUP, nullptr, 0, kHostBad, nullptr, {}, FormCheck::none(),
         {
             {"autoconfig", TYPE_BOOL, nullptr, 0, kHostBad, &_mailAutoconfig, &Subdomain::mail_autoconfig,
              FormCheck::none(), {}},
             {"dkim", TYPE_BOOL, nullptr, 0, kHostBad, &_mailDkim, &Subdomain::mail_dkim, FormCheck::none(), {}},
             {"dkimSelector", TYPE_STRING, nullptr, FLAG_NULLABLE, kHostBad, &_mailDkimSelector,
              &Subdomain::mail_dkimSelector, FormCheck::regex(kHostSelectorPattern), {}},
             {"dkimTest", TYPE_BOOL, nullptr, 0, kHostBad, &_mailDkimTest, &Subdomain::mail_dkimTest, FormCheck::none(),
              {}},
             {"enabled", TYPE_BOOL, nullptr, 0, kHostBad, &_mailEnabled, &Subdomain::mail_enabled, FormCheck::none(), {}},
             {"rejectExternal", TYPE_BOOL, nullptr, 0, kHostBad, &_mailRejectExternal, &Subdomain::mail_rejectExternal,
              FormCheck::none(), {}},
             {"spf", TYPE_STRING, nullptr, FLAG_NULLABLE, kHostBad, &_mailSpf, &Subdomain::mail_spf,
              FormCheck::regex(kHostSpfPattern), {}},
         }},
        {"web", TYPE_GROUP, nullptr, 0, kHostBad, nullptr, {}, FormCheck::none(),
         {
             {"enabled", TYPE_BOOL, nullptr, 0, kHostBad, &_webEnabled, &Subdomain::web_enabled, FormCheck::none(), {}},
             {"hsts", TYPE_UINT, nullptr, FLAG_NULLABLE, kHostBad, &_webHsts, &Subdomain::web_hsts, u, {}},
             {"target", TYPE_STRING, nullptr, 0, kHostBad, &_webTarget, &Subdomain::web_target,
              FormCheck::regex(kHostTargetPattern), {}},
             {"tlsCertificate", TYPE_UINT, nullptr, FLAG_NULLABLE, kHostBad, &_webTlsCertificate,
              &Subdomain::web_tlsCertificate, u, {}},
             {"tlsEnforce", TYPE_BOOL, nullptr, 0, kHostBad, &_webTlsEnforce, &Subdomain::web_tlsEnforce,
              FormCheck::none(), {}},
             {"tlsProduct", TYPE_STRING, nullptr, 0, kHostBad, &_webTlsProduct, &Subdomain::web_tlsProduct,
              FormCheck::regex(kHostProductPattern), {}},
             {"type", TYPE_STRING, nullptr, 0, kHostBad, &_webType, &Subdomain::web_type, FormCheck::regex(kHostModePattern),
              {}},
             {"php", TYPE_STRING, nullptr, FLAG_NULLABLE, kHostBad, &_webPhp, &Subdomain::web_php,
              FormCheck::regex(kHostRuntimePattern), {}},
             {"wwwSync", TYPE_STRING, nullptr, FLAG_NULLABLE, kHostBad, &_webWwwSync, &Subdomain::web_wwwSync,
              FormCheck::regex(kHostWwwSyncPattern), {}},
         }},
        {"ipGroup", TYPE_GROUP, nullptr, 0, kHostBad, nullptr, {}, FormCheck::none(),
         {
             {"name", TYPE_STRING, nullptr, 0, kHostBad, &_ipGroupName, &Subdomain::ipGroup_name,
              FormCheck::regex(kHostGroupNamePattern), {}},
             {"software", TYPE_STRING, nullptr, FLAG_CREATE_ONLY, kHostBad, &_ipGroupSoftware,
              &Subdomain::ipGroup_software, FormCheck::regex(kHostSoftwarePattern), {}},
         }},
        {"dyndns", TYPE_OBJECT, nullptr, 0, kHostBad, &_dyndns, &Subdomain::dyndns_setter, FormCheck::make(&hostDynDnsFactory),
         {}},
    };
}

// The WHERE is the caller's. load() and loadWeb() read these columns by name, so a column dropped
// or renamed here has to change there too.
std::string Subdomain::loadQuery(bool withWwwSync)
{
    // Explicit joins: MariaDB binds LEFT JOIN tighter than a comma, so an
    // ON that names an earlier comma-joined table would not resolve there.
    std::string sql =
        "SELECT SUBDOMAINS.*, WEBRUNTIMES.*, D_CONTRACTID, D_NAME, HC_SERVERID, APPS.APP_NAME AS APP_NAME, "
        "APPREPO.AR_NAME AS AR_NAME, SSLAPPS.APP_NAME AS SSL_APP_NAME, SSLREPO.AR_NAME AS SSL_AR_NAME, "
        "SBSITES.SBS_DOMAIN AS SBS_DOMAIN, SSLSBS.SBS_DOMAIN AS SSL_SBS_DOMAIN";
    // WWWCOUNT tells load() whether the bare domain has a www host to pair with. Without these
    // columns the www synchronisation stays off for the loaded object.
    if (withWwwSync)
        sql += ", D_AUTOWWW, (SELECT COUNT(*) FROM SUBDOMAINS WWW WHERE WWW.SD_DOMAINID=D_ID AND WWW.SD_HOST='www') AS "
               "WWWCOUNT";
    // The runtime is the host's own PHP version, or, where that is NULL, the one of the contract's
    // server with language 1, found and priority 0. Applications (mode 5) and builder sites (mode
    // 7) are joined twice, for the plain and the TLS side. These are LEFT joins, so a host whose
    // runtime, application or site is gone still loads, with NULL in their columns.
    sql += " FROM SUBDOMAINS JOIN DOMAINS ON (SD_DOMAINID=D_ID) JOIN HOSTINGCONTRACTS ON (D_CONTRACTID=HC_ID) LEFT "
           "JOIN WEBRUNTIMES ON ((SD_PHPVERSIONID IS NOT NULL AND SD_PHPVERSIONID=WR_ID) OR (SD_PHPVERSIONID IS NULL "
           "AND WR_SERVERID=HC_SERVERID AND WR_LANGUAGE=1 AND WR_FOUND=1 AND WR_PRIO=0)) LEFT JOIN APPS ON "
           "(SD_WEBCONFIG=5 AND SD_WEBAPPID=APPS.APP_ID) LEFT JOIN APPREPO ON (APPS.APP_APPID=APPREPO.AR_ID) LEFT JOIN "
           "APPS SSLAPPS ON (SD_SSL_WEBCONFIG=5 AND SD_SSL_WEBAPPID=SSLAPPS.APP_ID) LEFT JOIN APPREPO SSLREPO ON "
           "(SSLAPPS.APP_APPID=SSLREPO.AR_ID) LEFT JOIN SBSITES ON (SD_WEBCONFIG=7 AND SD_WEBAPPID=SBSITES.SBS_ID) LEFT "
           "JOIN SBSITES SSLSBS ON (SD_SSL_WEBCONFIG=7 AND SD_SSL_WEBAPPID=SSLSBS.SBS_ID)";
    return sql;
}

Subdomain::Subdomain(DB::Connection& db, const Domain& domain, uint64_t id, const UserInfo& user)
    : DbObject(_rules, user.getLanguage()), _domain(domain)
{
    declare();
    // The rights are those on the domain's contract: a host the caller may
    // not see reads as one that does not exist.
    const uint64_t contract = domain.getContractId();
    // The id is checked against 32 bits before the cast, which would otherwise cut it: 4294967297
    // would become 1, and the rights would be asked for another contract. This runs before the
    // query, so a refused caller gets the same error as for an unknown id.
    if (contract == 0 || contract > std::numeric_limits<uint32_t>::max()
        || !user.hasObjectPermission(db, Rights::HOSTING_CONTRACT, Permissions::OBJ_HOSTINGCONTRACT,
                                     static_cast<uint32_t>(contract)))
        throw NotFoundException(language, "Subdomain", id);
    // D_ID is matched as well, so the id of another domain's host reads as not found.
    auto st = db.prepare((loadQuery(true) + " WHERE SD_ID=:1 AND D_ID=:2").c_str());
    uint64_t domainId = domain.getId();
    st->bindUInt64(&id);
    st->bindUInt64(&domainId);
    st->execute();
    loadFirst(db, *st, std::to_string(id));
}

// Since the query lacks the www columns, the object shows the web settings stored for this very
// host, never those of its www partner.
Subdomain::Subdomain(DB::Connection& db, const Domain& domain, uint64_t id, const std::string& lang)
    : DbObject(_rules, lang), _domain(domain)
{
    declare();
    auto st = db.prepare((loadQuery(false) + " WHERE SD_ID=:1 AND D_ID=:2").c_str());
    uint64_t domainId = domain.getId();
    st->bindUInt64(&id);
    st->bindUInt64(&domainId);
    st->execute();
    loadFirst(db, *st, std::to_string(id));
}

Subdomain::Subdomain(DB::Connection& db, const Domain& domain, const std::string& hostName, const std::string& lang,
                     Records records)
    : DbObject(_rules, lang), _domain(domain)
{
    // Must come before loadFirst(), as load() looks at it to decide whether to read the DNS
    // records.
    _records = records;
    declare();
    // One name is bound for both columns, so either spelling finds the host; an empty name finds
    // the bare domain.
    auto st = db.prepare((loadQuery(true) + " WHERE D_ID=:1 AND (SD_HOST=:2 OR SD_HOST_IDN=:3)").c_str());
    uint64_t domainId = domain.getId();
    st->bindUInt64(&domainId);
    st->bindString(hostName.c_str());
    st->bindString(hostName.c_str());
    st->execute();
    // Only the key in the not-found error is shortened; the query was given the whole name.
    loadFirst(db, *st, hostName.substr(0, 250));
}

// The row must come from loadQuery(). Whether the www synchronisation can apply depends on the
// flag that query was built with.
Subdomain::Subdomain(DB::Connection& db, const Domain& domain, DB::Row* row, const std::string& lang)
    : DbObject(_rules, lang), _domain(domain)
{
    declare();
    load(db, row);
}

Subdomain::Subdomain(const Domain& domain, nlohmann::json& input, const std::string& lang)
    : DbObject(_rules, lang), _domain(domain)
{
    declare();
    fromJson(input, JSON_MARK_ALL);
    // A new www host can carry the preference at once. The bare domain gets it only in load(),
    // after a www row has been counted.
    _wwwSyncApplies = _host == "www";
}

Subdomain::~Subdomain() = default;

// Takes the first row and ignores further ones; key serves only the error text.
void Subdomain::loadFirst(DB::Connection& db, DB::Statement& st, const std::string& key)
{
    DB::Row* row = st.fetchRow();
    if (!row)
        throw NotFoundException(language, "Subdomain", key);
    load(db, row);
}

// The order matters: the host name decides whether the www preference applies, and that decides at
// the end whether the partner's web settings are laid over those loadWeb() has just read.
void Subdomain::load(DB::Connection& db, DB::Row* row)
{
    _id = row->uint64("SD_ID");
    _mailserverId = hostNumber(row, "SD_MAILSERVERID");
    _hostPunycode = hostText(row, "SD_HOST");
    // A NULL Unicode name means the ASCII one serves for both.
    _host = row->isNull("SD_HOST_IDN") ? _hostPunycode : hostText(row, "SD_HOST_IDN");
    // Three switches share this number: 5 (binary 101) sets noAutoA and rejectExternal and leaves
    // noAutoMx off.
    const uint64_t flags = hostNumber(row, "SD_FLAGS");
    _dnsNoAutoA = flags & 1;
    _dnsNoAutoMx = flags & 2;
    _mailRejectExternal = flags & 4;
    _mailAutoconfig = hostNumber(row, "SD_AUTOCONFIG") == 1;
    // Bit 1 switches DKIM on and bit 2 marks test mode, so 3 is DKIM in test mode.
    const uint64_t dkim = hostNumber(row, "SD_DKIM");
    _mailDkim = dkim & 1;
    _mailDkimTest = dkim & 2;
    // The key stays with the host: a save only makes one where none is.
    if (!row->isNull("SD_DKIM_KEY"))
        _dkimKey = Crypt::decrypt(row->string("SD_DKIM_KEY"));
    // With NULL or an empty text the member keeps its default, "mail".
    if (!hostText(row, "SD_DKIM_SELECTOR").empty())
        _mailDkimSelector = hostText(row, "SD_DKIM_SELECTOR");
    // Copied after the default has had its say, so it holds the selector in effect at load,
    // whatever a later edit puts in _mailDkimSelector.
    _dkimSelectorLoaded = _mailDkimSelector;
    // There is no switch of its own in the row: mail is on when a mail server is assigned.
    _mailEnabled = _mailserverId != 0;
    // All three columns must be set. A mode of 0 is not NULL, so such a host counts as enabled and
    // has the type "disabled".
    _webEnabled = !row->isNull("SD_WEBSERVERID") && !row->isNull("SD_IPGROUPID") && !row->isNull("SD_WEBCONFIG");
    // Queries without the www columns leave them absent: read as NULL.
    auto has = [row](const char* column) {
        try {
            return !row->isNull(column);
        } catch (const std::exception&) {
            return false;
        }
    };
    // A www host always qualifies; the bare domain does only when exactly one www host exists.
    // has() is asked first because a row from the shorter query has no WWWCOUNT to read.
    if (has("D_AUTOWWW") && (_host == "www" || (_host.empty() && has("WWWCOUNT") && row->uint64("WWWCOUNT") == 1))) {
        _wwwSyncApplies = true;
        switch (row->uint64("D_AUTOWWW")) {
        case 1:
            _webWwwSync = "preferNone";
            break;
        case 2:
            _webWwwSync = "preferWww";
            break;
        case 3:
            _webWwwSync = "preferNoWww";
            break;
        default:
            // Cleared because the member starts as "preferNone": an unknown setting must not read
            // as that choice. The JSON then leaves wwwSync out.
            _webWwwSync.clear();
        }
        _wwwSyncLoaded = _webWwwSync;
    }
    _ipGroupId = hostNumber(row, "SD_IPGROUPID");
    if (_ipGroupId != 0) {
        // The group is loaded whole because the JSON output shows it; its name also fills the
        // field that a request may set.
        _ipGroup = std::make_unique<IpGroup>(db, static_cast<unsigned long>(_ipGroupId), language);
        _ipGroupName = _ipGroup->getName();
    }
    // A certificate counts only together with a mode for the TLS side.
    if (!row->isNull("SD_SSL_WEBCONFIG") && !row->isNull("SD_SSL_CERTID"))
        _webTlsCertificate = row->uint64("SD_SSL_CERTID");
    _webHsts = hostNumber(row, "SD_SSL_HSTS");
    loadWeb(row);
    // With Records::Leave the list stays empty. _hasDnsRecords then stays false and the JSON shows
    // no records, which does not mean the host has none.
    if (_records == Records::Load)
        _dnsRr = DnsRr::loadAllBySubdomain(db, *this, true, true, language);
    for (const auto& r : _dnsRr) {
        const auto& rr = static_cast<const DnsRr&>(*r);
        // The list can also hold records of names below the host, and entries without an id;
        // neither makes this host one with DNS records.
        if (rr.getId() != 0 && rr.getHost() == _hostPunycode)
            _hasDnsRecords = true;
    }
    // The preferred host of a www pair shows its settings on the other.
    if (_wwwSyncApplies && ((_webWwwSync == "preferWww" && _host.empty()) || (_webWwwSync == "preferNoWww" && _host == "www"))) {
        // With preferWww the bare domain reads the www row, with preferNoWww the www host reads
        // the bare domain's. Only loadWeb() runs over that row, so the id, IP group, certificate,
        // HSTS value and mail settings remain this host's own.
        auto st = db.prepare((loadQuery(false) + " WHERE SD_DOMAINID=:1 AND SD_HOST=:2").c_str());
        uint64_t domainId = row->uint64("SD_DOMAINID");
        const char* partner = _webWwwSync == "preferWww" ? "www" : "";
        st->bindUInt64(&domainId);
        st->bindString(partner);
        st->execute();
        // Without a partner row the load still succeeds: the host keeps its own web settings and
        // the log gets an entry.
        if (DB::Row* other = st->fetchRow())
            loadWeb(other);
        else
            Log::log(Log::ERR, 0, nullptr, 0, "Broken D_AUTOWWW setting for subdomain");
    }
}

// Shows a host's two sides as one mode. With a certificate the TLS side gives type and target, and
// the plain side only tells whether it redirects to TLS. Example: SD_WEBCONFIG 6, SD_SSL_CERTID 12
// and SD_SSL_WEBCONFIG 1 give tlsEnforce true, type "webspace" and the target from
// SD_SSL_WEBDESTINATION.
void Subdomain::loadWeb(DB::Row* row)
{
    // Stays 0 for a host that chose no version, even though the join may still supply the server's
    // default runtime below.
    if (!row->isNull("SD_PHPVERSIONID"))
        _phpVersionId = row->uint64("SD_PHPVERSIONID");
    if (!row->isNull("WR_ID"))
        _webRuntime = std::make_unique<WebRuntime>(row, language);
    int64_t mode = row->isNull("SD_WEBCONFIG") ? 0 : row->int64("SD_WEBCONFIG");
    std::string destination = hostText(row, "SD_WEBDESTINATION");
    const bool tls = hostNumber(row, "SD_SSL_CERTID") != 0;
    // Has to be worked out before mode is overwritten with that of the TLS side.
    _webTlsEnforce = tls && mode == MODE_TLS_REDIRECT;
    if (tls) {
        mode = row->isNull("SD_SSL_WEBCONFIG") ? 0 : row->int64("SD_SSL_WEBCONFIG");
        destination = hostText(row, "SD_SSL_WEBDESTINATION");
    }
    switch (mode) {
    case MODE_WEBSPACE:
        _webType = "webspace";
        _webTarget = destination;
        break;
    case MODE_REDIRECT_301:
        _webType = "redirect_301";
        _webTarget = destination;
        break;
    case MODE_REDIRECT_302:
        _webType = "redirect_302";
        _webTarget = destination;
        break;
    case MODE_PROXY:
        _webType = "proxy";
        _webTarget = destination;
        break;
    case MODE_APP:
        _webType = "app";
        // The target is the application's name from the join, not the destination column.
        // SSL_APP_NAME is filled only when the TLS side is in mode 5; otherwise the plain side's
        // application is taken.
        if (!row->isNull("SSL_APP_NAME")) {
            _webTarget = hostText(row, "SSL_APP_NAME");
            if (!row->isNull("SSL_AR_NAME"))
                _appRepoName = hostText(row, "SSL_AR_NAME");
        } else if (!row->isNull("APP_NAME")) {
            _webTarget = hostText(row, "APP_NAME");
            if (!row->isNull("AR_NAME"))
                _appRepoName = hostText(row, "AR_NAME");
        }
        break;
    case MODE_BUILDER:
        _webType = "builder";
        // As with applications, the TLS side's site goes first, and the target is the site's
        // domain.
        if (!row->isNull("SSL_SBS_DOMAIN"))
            _webTarget = hostText(row, "SSL_SBS_DOMAIN");
        else if (!row->isNull("SBS_DOMAIN"))
            _webTarget = hostText(row, "SBS_DOMAIN");
        break;
    case MODE_MINISITE:
        _webType = "minisite";
        break;
    // Reached with 0 or NULL, with an unknown number, and with MODE_TLS_REDIRECT where no
    // certificate is set.
    default:
        _webType = "disabled";
    }
}

// The switches' counterpart to set(): an unchanged value is not noted as modified unless all
// fields are to be marked. The result is true either way, since a bool has nothing to refuse.
bool Subdomain::flag(const char* name, bool& member, bool value)
{
    if (member != value || markAllModified) {
        setModified(name);
        member = value;
    }
    return true;
}

bool Subdomain::host(const std::string& v)
{
    set("host", {}, _host, v);
    // Needs the member set just before. Look-ups and full names use the ASCII form, so the two
    // must change together.
    _hostPunycode = Idn::utf8DomainToPunycode(_host, IDN2_ALLOW_UNASSIGNED);
    return true;
}

// Replaces the whole list without comparing it, so sending the same records again, or an empty
// list, also counts as a change.
bool Subdomain::dns_rr_setter(const std::list<std::shared_ptr<basic_Object>>& v)
{
    _dnsRr = v;
    setModified("dns_rr");
    return true;
}

bool Subdomain::dyndns_setter(const std::shared_ptr<basic_Object>& v)
{
    _dyndns = v;
    setModified("dyndns");
    return true;
}

// The bare domain has no host part, so the dot is left out with it.
std::string Subdomain::fullName() const
{
    return _hostPunycode.empty() ? _domain.getName() : _hostPunycode + "." + _domain.getName();
}

// Splits a combined body in two: the host's keys move to the result and everything else stays in
// body for the caller.
nlohmann::json Subdomain::extractPayload(nlohmann::json& body, JsonFlags flags)
{
    static const std::vector<std::pair<const char*, uint8_t>> keys = {
        {"host", FLAG_REQUIRED | FLAG_CREATE_ONLY}, {"dns", 0}, {"web", 0}, {"mail", 0}, {"ipGroup", 0}, {"dyndns", 0}};
    nlohmann::json out = nlohmann::json::object();
    nlohmann::json errors = nlohmann::json::object();
    for (const auto& [key, keyFlags] : keys) {
        // A missing key is noted and the loop goes on, so the error raised after it can name all
        // of them. Of the flags in the table only FLAG_REQUIRED is looked at here.
        if ((keyFlags & FLAG_REQUIRED) && !(flags & JSON_PARTIAL) && (!body.is_object() || !body.contains(key))) {
            errors[key] = "Missing input";
            continue;
        }
        // For a body that is no object this wins over "Missing input": "host" is noted, then "dns"
        // gets here and throws.
        if (!body.is_object())
            throw std::runtime_error(std::string("cannot use erase() with ") + body.type_name());
        if (body.contains(key)) {
            // The move leaves a null under the key, so the key itself has to be erased too.
            out[key] = std::move(body[key]);
            body.erase(key);
        }
    }
    // By now the other host keys have left body, so after this exception it is no longer what the
    // caller passed in.
    if (!errors.empty())
        throw InputException(errors);
    return out;
}

void Subdomain::edit(DB::Connection& db, const nlohmann::json& document)
{
    (void)db;
    // Keys missing from the document keep their values. Only the object changes; storing it takes
    // a save.
    fromJson(document, JSON_PARTIAL);
}

nlohmann::json Subdomain::getUsage(DB::Connection& db) const
{
    nlohmann::json out = nlohmann::json::object();
    // Counts mailboxes of type 1 only, whereas getMailAddrCount() counts the rows of every type.
    auto s = db.prepare("SELECT COUNT(MB_ID) AS MBCOUNT FROM MAILBOXES WHERE MB_SUBDOMAINID=:1 AND MB_TYPE=1");
    uint64_t id = _id;
    s->bindUInt64(&id);
    s->execute();
    if (DB::Row* row = s->fetchRow())
        out["mailboxes"] = row->uint64("MBCOUNT");
    return out;
}

uint64_t Subdomain::getMailAddrCount(DB::Connection& db) const
{
    auto s = db.prepare("SELECT COUNT(*) AS ADDRCOUNT FROM MAILBOXES WHERE MB_SUBDOMAINID=:1");
    uint64_t id = _id;
    s->bindUInt64(&id);
    s->execute();
    DB::Row* row = s->fetchRow();
    // COUNT(*) without grouping gives a row even when nothing matches, so no row is a failure and
    // must not pass as zero addresses.
    if (!row)
        throw std::runtime_error("No data from mailbox count");
    return row->uint64("ADDRCOUNT");
}

// Leaves out what is off or unset instead of writing false or null, so a reader has to take a
// missing key as the default.
Subdomain::operator nlohmann::json() const
{
    nlohmann::json j = nlohmann::json::object();
    j["host"] = _host;
    // Shown only where it differs from the Unicode name, thus not for plain ASCII hosts.
    if (!_hostPunycode.empty() && _hostPunycode != _host)
        j["hostPunycode"] = _hostPunycode;
    nlohmann::json flags = nlohmann::json::array();
    if (_webEnabled)
        flags.push_back("web");
    if (_mailEnabled)
        flags.push_back("mail");
    if (_hasDnsRecords)
        flags.push_back("dns");
    j["flags"] = std::move(flags);
    nlohmann::json web = {{"enabled", _webEnabled}};
    // With web off, only "enabled": false and possibly the www keys are shown, even if the row
    // still holds a type or target.
    if (_webEnabled) {
        web["type"] = _webType;
        // For an application _webTarget holds its name, given out as "id"; "name" is that of its
        // repository entry and may be empty.
        if (_webType == "app")
            web["app"] = {{"id", _webTarget}, {"name", _appRepoName}};
        else if (_webType != "disabled")
            web["target"] = _webTarget;
        // Goes beside "web" and not into it, matching the place of ipGroup in the input rules.
        if (_ipGroup)
            j["ipGroup"] = _ipGroup->compactJson();
        if (_webRuntime)
            web["php"] = _webRuntime->compactJson();
        // HSTS and the forced redirect mean nothing without a certificate and are shown only with
        // one.
        if (_webTlsCertificate != 0) {
            web["tlsCertificate"] = _webTlsCertificate;
            if (_webHsts != 0)
                web["hsts"] = _webHsts;
            if (_webTlsEnforce)
                web["tlsEnforce"] = true;
        }
    }
    // For the bare domain load() sets this mark only after counting one www host, so the mark
    // itself proves that host exists.
    if (_host.empty() && _wwwSyncApplies)
        web["hasWww"] = true;
    if (_wwwSyncApplies && !_webWwwSync.empty())
        web["wwwSync"] = _webWwwSync;
    j["web"] = std::move(web);
    nlohmann::json mail = {{"enabled", _mailEnabled}};
    if (_mailEnabled) {
        if (_mailRejectExternal)
            mail["rejectExternal"] = true;
        if (!_mailSpf.empty())
            mail["spf"] = _mailSpf;
        if (_mailAutoconfig)
            mail["autoconfig"] = true;
        if (_mailDkim) {
            mail["dkim"] = true;
            mail["dkimSelector"] = _mailDkimSelector;
            if (_mailDkimTest)
                mail["dkimTest"] = true;
            // Only the public half leaves, as the record publishes it.
            if (!_dkimKey.empty()) {
                const std::unique_ptr<TlsKey> key = TlsKey::loadString(_dkimKey.data(), _dkimKey.size(), nullptr);
                mail["dkimKey"] = Base64::encode(key->derPublicSpki());
                // Any type other than RSA is given as "ec".
                mail["dkimKeyType"] = key->getType() == TlsKey::RSA ? "rsa" : "ec";
            }
        }
    }
    j["mail"] = std::move(mail);
    if (!_dnsRr.empty()) {
        nlohmann::json rr = nlohmann::json::array();
        for (const auto& r : _dnsRr)
            rr.push_back(static_cast<nlohmann::json>(*r));
        j["dns"] = {{"rr", std::move(rr)}};
    }
    if (_dyndns)
        j["dyndns"] = static_cast<nlohmann::json>(*_dyndns);
    return j;
}

namespace {

// A host's rules name no zone's values; the zone only has to outlive it.
const Domain& describedZone()
{
    // A local static is built once, on first use, and lives until the program ends; _domain is a
    // reference and would dangle with a temporary.
    static const Domain zone{DescribeRules{}};
    return zone;
}

} // namespace

// No row is read, so the id stays 0 and the fields keep their defaults.
Subdomain::Subdomain(DescribeRules) : DbObject(_rules, "en"), _domain(describedZone())
{
    declare();
}

} // namespace Objects
