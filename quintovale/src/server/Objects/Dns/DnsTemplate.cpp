// DNS templates: loading a row with its primary and secondary entries, the
// two queries that return templates, the JSON form and the deletion.

#include "server/Objects/Dns/DnsTemplate.h"

#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Dns/DnsServer.h"
#include "server/Objects/Dns/ExtDnsServer.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"

namespace Objects {

namespace {

// Two constructors select their own row through kDtSelect and a third takes a row the caller
// fetched; all three hand it to load(). That copies the row out first and then resolves the
// primary and the secondaries with further queries, where a name server that is gone either ends
// the load or leaves an empty id. The domain count read along the way later decides whether
// remove() may delete. getList() builds no templates and returns light entries, while getBySrv()
// gathers ids and loads a full template for each.
constexpr DbLog::Event kDtDeletedEvent = LogEvents::DNS_TEMPLATE_DELETED;

// The LEFT JOIN keeps templates without domains, and COUNT(D_ID) skips the NULL of such a row, so
// an unused template counts 0, not 1. Users append their condition and GROUP BY DT_ID; without the
// grouping, the aggregate would return one row even when nothing matches, and the not-found checks
// would not fire.
const char* const kDtSelect = "SELECT DNSTEMPLATES.*, COUNT(D_ID) AS DOMAINCOUNT FROM DNSTEMPLATES LEFT JOIN DOMAINS ON "
                              "(D_DNSSETID=DT_ID) WHERE ";

} // namespace

// Fills the members directly instead of through the setters, so stored values do not pass the
// input checks. The flag isExt decides which table the server number belongs to.
DnsTemplate::SecondaryServer::SecondaryServer(DB::Connection& conn, unsigned long server, std::string entryName,
    unsigned long entryTtl, bool isExt, const std::string& lang, GoneServer gone)
    : Object(_rules, lang)
{
    // The base class is constructed before _rules and the bound members exist, so the rules can
    // only be filled here in the body.
    declare();
    serverId = server;
    _name = std::move(entryName);
    _ttl = entryTtl;
    _external = isExt;
    try {
        if (_external) {
            ExtDnsServer ext(conn, server, lang);
            _id = ext.getName();
        } else {
            std::unique_ptr<DnsServer> ns = DnsServer::getById(conn, server, "en");
            _id = ns->getServer().getHostId();
        }
    } catch (const NotFoundException&) {
        // Under ShowByName the number, name and TTL set above stay and only _id is empty. Other
        // exceptions still pass through.
        if (gone == GoneServer::Refuse)
            throw;
    }
}

DnsTemplate::DnsTemplate(DB::Connection& conn, unsigned long id, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    auto st = conn.prepare((std::string(kDtSelect) + "DT_ID=:1 GROUP BY DT_ID").c_str());
    const uint64_t id64 = id;
    st->bindUInt64(&id64);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw NotFoundException(lang, "DnsTemplate", id64);
    load(conn, row, lang);
}

DnsTemplate::DnsTemplate(DB::Connection& conn, const UserInfo& user, const std::string& templateName)
    : DbObject(_rules, user.getLanguage())
{
    declare();
    // Names are looked up within the user's customer, so another customer's template of the same
    // name is not found.
    auto st = conn.prepare((std::string(kDtSelect) + "DT_NAME=:1 AND DT_CUSTOMERID=:2 GROUP BY DT_ID").c_str());
    const uint32_t customer = user.getCustomerId();
    st->bindString(templateName.c_str());
    st->bindUInt32(&customer);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw NotFoundException(user.getLanguage(), "DnsTemplate", templateName);
    load(conn, row, user.getLanguage());
}

DnsTemplate::DnsTemplate(DB::Connection& conn, DB::Row* row, const std::string& lang, GoneServer gone)
    : DbObject(_rules, lang)
{
    declare();
    load(conn, row, lang, gone);
}

DnsTemplate::~DnsTemplate() = default;

void DnsTemplate::load(DB::Connection& conn, DB::Row* row, const std::string& lang, GoneServer gone)
{
    language = lang;
    // The rules name no column for the primary's id or for the secondaries, so both are filled by
    // hand below.
    setValues_rec(row, "", _rules, "");
    _id = row->uint64("DT_ID");
    _customerId = row->uint64("DT_CUSTOMERID");
    // A NULL count leaves _domainCountLoaded false: the JSON then omits the count and remove()
    // refuses the template.
    if (!row->isNull("DOMAINCOUNT")) {
        _domainCount = row->uint64("DOMAINCOUNT");
        _domainCountLoaded = true;
    }
    _usable = row->uint32("DT_STATUS") == 1;
    // The row's values first: the name servers are loaded with queries of
    // their own.
    const bool hasPrimary = !row->isNull("DT_PRISRV");
    const uint64_t primary = hasPrimary ? row->uint64("DT_PRISRV") : 0;
    struct Slot {
        uint64_t server;
        std::string name;
        uint64_t ttl;
        bool external;
    };
    std::vector<Slot> slots;
    // For n = 2 the columns are DT_SEC2SRV, DT_SEC2NAME, DT_SEC2TTL and DT_SEC2TYPE. Empty slots
    // close up: with slots 1 and 3 filled, the list has two entries, and a position no longer
    // tells the slot number.
    for (int n = 1; n <= 4; ++n) {
        const std::string prefix = "DT_SEC" + std::to_string(n);
        if (row->isNull((prefix + "SRV").c_str()))
            continue;
        // A std::string must not be built from a null pointer, so a NULL name becomes an empty
        // one.
        const char* entryName = row->isNull((prefix + "NAME").c_str()) ? nullptr : row->string((prefix + "NAME").c_str());
        slots.push_back({row->uint64((prefix + "SRV").c_str()), entryName ? entryName : "",
            row->uint64((prefix + "TTL").c_str()), row->uint32((prefix + "TYPE").c_str()) == 1});
    }

    if (hasPrimary) {
        // Set before the lookup, so the stored number survives even when the name server is gone
        // and _primaryId stays empty.
        _primaryServerId = primary;
        try {
            std::unique_ptr<DnsServer> ns = DnsServer::getById(conn, static_cast<unsigned long>(primary), language);
            _primaryId = ns->getServer().getHostId();
        } catch (const NotFoundException&) {
            if (gone == GoneServer::Refuse)
                throw;
        }
    }
    _secondaries.clear();
    for (const Slot& s : slots)
        _secondaries.push_back(std::make_shared<SecondaryServer>(conn, static_cast<unsigned long>(s.server), s.name,
            static_cast<unsigned long>(s.ttl), s.external, language, gone));
}

// A visible primary with one secondary passes; hidden, it needs two. The test is on the resolved
// id, so a primary whose row is gone fails too.
bool DnsTemplate::srvCfgUsable() const
{
    if (_primaryId.empty() || _secondaries.empty())
        return false;
    return !_primaryHidden || _secondaries.size() >= 2;
}

std::vector<DnsTemplate::ListEntry> DnsTemplate::getList(DB::Connection& conn, unsigned long customerId,
    unsigned long accountId)
{
    // Three ways in: the customer's own templates, those of the contract's customer, and those set
    // on the contract or a contract above it. The last uses nested ranges: a contract at 4 to 5
    // inherits from one at 2 to 9, but not from one at 6 to 7. The inner join drops templates
    // whose primary has no row.
    auto st = conn.prepare(
        "SELECT DISTINCT DT_ID, DT_NAME, DT_STATUS, NS_FEATURES FROM DNSTEMPLATES INNER JOIN NAMESERVERS ON "
        "(DT_PRISRV=NS_ID) WHERE DT_CUSTOMERID IN (SELECT HC_CUSTOMERID FROM HOSTINGCONTRACTS WHERE HC_ID=:2) OR "
        "DT_CUSTOMERID=:1 OR DT_ID IN (SELECT OUTER_HC.HC_DNSSETID FROM HOSTINGCONTRACTS OUTER_HC, HOSTINGCONTRACTS "
        "INNER_HC WHERE INNER_HC.HC_ID=:2 AND OUTER_HC.HC_RCIDLEFT <= INNER_HC.HC_RCIDLEFT AND OUTER_HC.HC_RCIDRIGHT "
        ">= INNER_HC.HC_RCIDRIGHT AND OUTER_HC.HC_DNSSETID IS NOT NULL) ORDER BY DT_NAME, DT_ID");
    const uint64_t customer = customerId, account = accountId;
    st->bindUInt64(&customer);
    st->bindUInt64(&account);
    st->execute();
    std::vector<ListEntry> out;
    while (DB::Row* row = st->fetchRow())
        out.push_back({row->uint64("DT_ID"), row->isNull("DT_NAME") ? "" : row->string("DT_NAME"),
            row->uint32("DT_STATUS") == 1, (row->uint32("NS_FEATURES") & DnsServer::kFeatureDnssec) != 0});
    return out;
}

std::list<DnsTemplate> DnsTemplate::getBySrv(DB::Connection& conn, const Server& server, const std::string& lang)
{
    std::vector<uint64_t> ids;
    {
        // A secondary's number counts only with type 0, since for an external entry it refers to
        // another table: external server 7 is not name server 7.
        auto st = conn.prepare(
            "SELECT DISTINCT DT_ID FROM DNSTEMPLATES, NAMESERVERS WHERE NS_SERVERID=:1 AND (DT_PRISRV=NS_ID OR "
            "(DT_SEC1SRV=NS_ID AND DT_SEC1TYPE=0) OR (DT_SEC2SRV=NS_ID AND DT_SEC2TYPE=0) OR (DT_SEC3SRV=NS_ID AND "
            "DT_SEC3TYPE=0) OR (DT_SEC4SRV=NS_ID AND DT_SEC4TYPE=0)) ORDER BY DT_ID");
        const uint64_t id = server.getId();
        st->bindUInt64(&id);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            ids.push_back(row->uint64("DT_ID"));
    }
    // Each template by itself: loading one runs the name servers' queries.
    std::list<DnsTemplate> out;
    // The list constructs each template in place, as the type can be neither copied nor moved.
    // Loading here refuses name servers that are gone, so one such template ends the whole call
    // with NotFoundException.
    for (uint64_t id : ids)
        out.emplace_back(conn, static_cast<unsigned long>(id), lang);
    return out;
}

DnsTemplate::operator nlohmann::json() const
{
    nlohmann::json out = toJson(_rules, {});
    if (_domainCountLoaded)
        out["domainCount"] = _domainCount;
    return out;
}

void DnsTemplate::remove(DB::Connection& conn, UserInfo& user)
{
    // A template not yet stored has id 0 and passes; for a stored one, a count that was never
    // loaded would read as 0 and look unused.
    if (_id != 0 && !_domainCountLoaded)
        throw std::runtime_error(tr("DNS template needs valid domaincount for editing"));
    if (_domainCount != 0)
        throw ObjectExistsException(tr("DNS template is still in use and cannot be deleted"));
    {
        auto st = conn.prepare("DELETE FROM DNSTEMPLATES WHERE DT_ID=:1 AND DT_CUSTOMERID=:2");
        const uint32_t customer = user.getCustomerId();
        st->bindUInt64(&_id);
        st->bindUInt32(&customer);
        st->execute();
    }
    DB::logfCommitted(conn, Log::INFO, "DNS template '%lu' successfully removed.", static_cast<unsigned long>(_id));
    DbLog::log(conn, user, kDtDeletedEvent, DbLog::LEVEL_INFO, "DNS template deleted", _name);
}

} // namespace Objects
