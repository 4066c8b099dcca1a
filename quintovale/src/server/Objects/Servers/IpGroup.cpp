/*
 * Loads, edits, stores and deletes address groups of a web server, together with their member
 * rows. The loading constructors meet in loadBy(), which reads the group row and then its
 * addresses; input instead goes through the rule table to the setters, which note what was
 * modified. store() relies on those marks to decide which checks and writes are due, and an id of
 * 0 tells it to insert rather than update. Texts from input are kept in _ips, while _loaded holds
 * the address rows read from the database. save() wraps store() in a transaction and queues the
 * message for the agent.
 */
#include "server/Objects/Servers/IpGroup.h"

#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/UserInfo.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/ServerHooks.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/IpAddress.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <algorithm>
#include <memory>
#include <set>

namespace Objects {

namespace {

// One to 50 characters, counted as code points rather than bytes. The lookahead checks the length;
// the rest admits letters, digits, punctuation and symbols with their combining marks, plus space
// separators. Tabs and line breaks fall in none of these classes and are refused.
const char* const kIpGroupNamePattern = "(*UTF8)(?s)^(?=.{1,50}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kIpGroupTypePattern = "^(exclusive|shared)$";
const char* const kCipherPattern = "^(compatible|strong)$";
// Case-insensitive, 1 to 32 characters, and not digits alone: after any leading digits a letter,
// hyphen or underscore must follow. "12ab" passes, "123" does not.
const char* const kAccountPattern = "(?is)(?=^.{1,32}$)^[0-9]*[a-z_-][a-z0-9_-]*$";

// Ends in WHERE so that loadBy() can append its condition. The LEFT JOINs keep a group that has no
// contract, as a shared one has, with HC_NAME as NULL. A domain counts once however many of its
// subdomains use the group.
const char* const kGroupQuery =
    "SELECT IPGROUPS.*, WS_NAME, WS_ID, WS_TYPE, WS_HTTP2, WS_SERVERID, HC_NAME, "
    "(SELECT COUNT(DISTINCT SD_DOMAINID) FROM SUBDOMAINS WHERE SD_IPGROUPID=IG_ID) AS DOMAINCOUNT, "
    "(SELECT COUNT(DISTINCT SD_DOMAINID) FROM SUBDOMAINS WHERE SD_IPGROUPID=IG_ID AND SD_SSL_WEBCONFIG IS NOT NULL) "
    "AS SSLDOMAINCOUNT "
    "FROM IPGROUPS LEFT JOIN HOSTINGCONTRACTS ON HC_ID=IG_CONTRACTID LEFT JOIN WEBSERVERS ON IG_SERVERID=WS_ID "
    "WHERE ";

} // namespace

// Each constructor has to call this before it loads or parses anything, because the table holds
// the addresses of this very object's members. The base class is constructed before _rules is, so
// the table can't be filled any earlier than in the constructor's body.
void IpGroup::declare()
{
    // A null column marks a field without a plain column of its own: store() packs or resolves
    // type, account and the TLS options, and writes ips and noDns to the member rows. The cast on
    // ips picks the setter, since the getter has the same name.
    _rules = {
        {"name", TYPE_STRING, "IG_NAME", FLAG_REQUIRED, "Invalid input", &_name, &IpGroup::name,
         FormCheck::regex(kIpGroupNamePattern), {}},
        {"type", TYPE_STRING, nullptr, FLAG_REQUIRED, "Invalid input", &_type, &IpGroup::type,
         FormCheck::regex(kIpGroupTypePattern), {}},
        {"tls", TYPE_BOOL, nullptr, FLAG_REQUIRED, "Invalid input", &_tls, &IpGroup::tls, FormCheck::none(), {}},
        {"tlsCiphers", TYPE_STRING, nullptr, 0, "Invalid input", &_tlsCiphers, &IpGroup::tlsCiphers,
         FormCheck::regex(kCipherPattern), {}},
        {"disableTls1", TYPE_BOOL, nullptr, 0, "Invalid input", &_disableTls1, &IpGroup::disableTls1,
         FormCheck::none(), {}},
        {"http2", TYPE_BOOL, "IG_HTTP2", 0, "Invalid input", &_http2, &IpGroup::http2, FormCheck::none(), {}},
        {"noDns", TYPE_BOOL, nullptr, 0, "Invalid input", &_noDns, &IpGroup::noDns, FormCheck::none(), {}},
        {"ips", TYPE_STRING, nullptr, FLAG_REQUIRED | FLAG_ARRAY, "Invalid input", &_ips,
         static_cast<bool (IpGroup::*)(const std::vector<std::string>&)>(&IpGroup::ips),
         FormCheck::regex(IpAddress::kPattern), {}},
        {"account", TYPE_STRING, nullptr, 0, "Invalid input", &_account, &IpGroup::account,
         FormCheck::regex(kAccountPattern), {}},
        {"allowReverseProxy", TYPE_BOOL, "IG_REVPROXY", 0, "Invalid input", &_allowReverseProxy,
         &IpGroup::allowReverseProxy, FormCheck::none(), {}},
    };
}

// The condition's placeholders start at :1 and bind must supply their values in that order. When
// no row matches, the exception names the text key, or idKey if the key is empty, so the lookup by
// id passes an empty key.
void IpGroup::loadBy(DB::Connection& conn, const std::string& condition,
    const std::function<void(DB::Statement&)>& bind, const std::string& key, uint64_t idKey)
{
    auto st = conn.prepare((std::string(kGroupQuery) + condition).c_str());
    bind(*st);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row) {
        if (key.empty())
            throw NotFoundException(language, "IpGroup", idKey);
        throw NotFoundException(language, "IpGroup", key);
    }
    // This order matters: load() sets the id that loadIps() binds.
    load(row);
    loadIps(conn, language);
}

// The condition tests columns of the joined web server, so a group whose web server row is gone
// can't match here, although the LEFT JOIN would keep it. The numbers are copied to 64-bit locals
// because binding takes their address, and they outlive the execution inside loadBy().
IpGroup::IpGroup(DB::Connection& conn, unsigned long customerId, unsigned long server,
    const std::string& webServer, const std::string& groupName, const std::string& lang)
    : DbObject(_rules, lang)
{
    declare();
    uint64_t customer = customerId, srv = server;
    loadBy(
        conn, "IG_NAME=:1 AND IG_CUSTOMERID=:2 AND WS_SERVERID=:3 AND WS_NAME=:4",
        [&](DB::Statement& st) {
            st.bindString(groupName.c_str());
            st.bindUInt64(&customer);
            st.bindUInt64(&srv);
            st.bindString(webServer.c_str());
        },
        groupName, 0);
}

// Neither id nor webServerId is set, so store() first looks up the web server by its name on this
// server and then inserts the group.
IpGroup::IpGroup(unsigned long server, std::string webServer, const nlohmann::json& input, const std::string& lang)
    : DbObject(_rules, lang)
{
    declare();
    serverId = server;
    webServerName = std::move(webServer);
    fromJson(input);
}

IpGroup::IpGroup(DB::Connection& conn, unsigned long groupId, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    uint64_t gid = groupId;
    loadBy(conn, "IG_ID=:1", [&](DB::Statement& st) { st.bindUInt64(&gid); }, "", gid);
}

// The name is assigned directly and so passes by its setter and the name pattern; the caller
// answers for its form. With webServerId given, store() needs no lookup of the web server.
IpGroup::IpGroup(unsigned long server, unsigned long webServer, std::string webServerName_, std::string groupName,
    bool exclusive, const std::string& lang)
    : DbObject(_rules, lang)
{
    declare();
    serverId = server;
    webServerId = webServer;
    webServerName = std::move(webServerName_);
    _name = std::move(groupName);
    // The setter marks the type as modified, which leads store() into its contract step. For an
    // exclusive group that step demands an account, so account() has to be called before the group
    // is stored.
    type(exclusive ? "exclusive" : "shared");
}

// The pair is enough to identify a group, as store() refuses a new name that another group of the
// same web server already has.
IpGroup::IpGroup(DB::Connection& conn, const std::string& groupName, unsigned long webServer, const std::string& lang)
    : DbObject(_rules, lang)
{
    declare();
    uint64_t ws = webServer;
    loadBy(
        conn, "IG_NAME=:1 AND IG_SERVERID=:2",
        [&](DB::Statement& st) {
            st.bindString(groupName.c_str());
            st.bindUInt64(&ws);
        },
        groupName, 0);
}

// Writes the members directly instead of calling the setters, so a freshly loaded group doesn't
// count as modified.
void IpGroup::load(DB::Row* row)
{
    setValues(row, "");
    id = row->uint64("IG_ID");
    serverId = row->isNull("WS_SERVERID") ? 0 : row->uint64("WS_SERVERID");
    if (!row->isNull("WS_NAME"))
        webServerName = row->string("WS_NAME");
    _type = row->uint32("IG_TYPE") == 0 ? "shared" : "exclusive";
    // IG_SSL packs three options: bit 1 is TLS on, bit 2 strong ciphers, bit 4 TLS 1 disabled. A
    // value of 5 means TLS on, compatible ciphers and TLS 1 disabled. NULL reads as 0, everything
    // off. store() packs the same bits and must stay in step.
    const uint32_t ssl = row->isNull("IG_SSL") ? 0 : row->uint32("IG_SSL");
    _tls = ssl & 1;
    _tlsCiphers = (ssl & 2) ? "strong" : "compatible";
    _disableTls1 = ssl & 4;
    // -1 stands for a count that the row didn't supply, as opposed to a group without domains.
    domainCount = row->isNull("DOMAINCOUNT") ? -1 : row->int32("DOMAINCOUNT");
    tlsDomainCount = row->isNull("SSLDOMAINCOUNT") ? -1 : row->int32("SSLDOMAINCOUNT");
    webServerId = row->uint64("IG_SERVERID");
    contractId = row->isNull("IG_CONTRACTID") ? 0 : row->uint64("IG_CONTRACTID");
    if (!row->isNull("HC_NAME"))
        _account = row->string("HC_NAME");
    _allowReverseProxy = !row->isNull("IG_REVPROXY") && row->uint32("IG_REVPROXY") != 0;
}

// Needs id to be set. The list is cleared first because store() calls this again on the same
// object after changing the members. Addresses no longer found on the server are read as well;
// compactJson() leaves them out.
void IpGroup::loadIps(DB::Connection& conn, const std::string& lang)
{
    _loaded.clear();
    auto st = conn.prepare("SELECT IPS.* FROM IPS, IPGROUPADDRS WHERE IGA_IPID=IP_ID AND IGA_GROUPID=:1");
    st->bindUInt64(&id);
    st->execute();
    while (DB::Row* row = st->fetchRow())
        _loaded.emplace_back(row, lang);
}

// Fields missing from the input keep their values, unlike in the constructor from input. The
// change stays in memory until save() or store().
void IpGroup::edit(const nlohmann::json& input)
{
    fromJson(input, JSON_PARTIAL);
}

bool IpGroup::ips(const std::vector<std::string>& v)
{
    bool accepted = set("ips", {}, _ips, v);
    if (!accepted)
        return false;
    // The canonical text, so that the lookup in IPS compares like with like;
    // an address named twice is one member.
    std::vector<std::string> canonical;
    for (const std::string& element : _ips) {
        std::string text;
        // A parse failure leaves the text empty, so it ends in the same error below as an address
        // without a canonical text, and the message can quote the element as it was entered.
        try {
            text = static_cast<std::string>(::IpAddress(element));
        } catch (const std::exception&) {
        }
        if (text.empty()) {
            setError("ips", std::vector<const char*>{}, std::string(tr("Invalid IP address:")) + " " + element);
            throw InputException(errors);
        }
        if (std::find(canonical.begin(), canonical.end(), text) == canonical.end())
            canonical.push_back(text);
    }
    _ips = std::move(canonical);
    // Set again for the replaced list: store() compares the members with the database only when
    // "ips" counts as modified.
    setModified("ips");
    return accepted;
}

std::list<IpGroup> IpGroup::list(DB::Connection& conn, unsigned long server, const std::string& webServer,
    unsigned long customerId, const std::string& lang)
{
    // The ids are collected first and the statement ends with its block, so the queries that load
    // each group don't run while this result is still being read. Three groups take seven queries:
    // this one, then two per group.
    std::vector<uint64_t> ids;
    {
        auto st =
            conn.prepare("SELECT DISTINCT IG_ID FROM IPGROUPS, WEBSERVERS WHERE WS_ID=IG_SERVERID AND WS_SERVERID=:1 "
                         "AND WS_FOUND=1 AND WS_MANAGED=1 AND WS_NAME=:2 AND IG_SERVICE=1 AND IG_CUSTOMERID=:3");
        uint64_t srv = server, customer = customerId;
        st->bindUInt64(&srv);
        st->bindString(webServer.c_str());
        st->bindUInt64(&customer);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            ids.push_back(row->uint64("IG_ID"));
    }
    // A std::list builds each group in place and doesn't move it when it grows. That matters
    // because a group's rule table points at the group's own members.
    std::list<IpGroup> out;
    for (uint64_t gid : ids)
        out.emplace_back(conn, static_cast<unsigned long>(gid), lang);
    return out;
}

// Offers the addresses found on the group's web server, each with a flag telling whether another
// service group of the same customer uses it. The group itself is left out of the count, so its
// own addresses still show as exclusive. With webServerId at 0 nothing would match.
nlohmann::json IpGroup::getAvailableIps(DB::Connection& conn, unsigned long customerId) const
{
    nlohmann::json out = nlohmann::json::array();
    auto st = conn.prepare(
        "SELECT IPS.*, (SELECT COUNT(*) FROM IPGROUPADDRS, IPGROUPS WHERE IGA_IPID=IP_ID AND IGA_GROUPID=IG_ID AND "
        "IG_CUSTOMERID=:1 AND IG_SERVICE=1 AND IGA_GROUPID<>:2) AS USECOUNT FROM IPS, WEBSERVERIPS WHERE "
        "WI_IPID=IP_ID AND WI_WEBSERVERID=:3 AND IP_FOUND=1 ORDER BY IP_VERSION, IP_ADDRESS");
    uint64_t customer = customerId, gid = id, ws = webServerId;
    st->bindUInt64(&customer);
    st->bindUInt64(&gid);
    st->bindUInt64(&ws);
    st->execute();
    while (DB::Row* row = st->fetchRow()) {
        nlohmann::json j = static_cast<nlohmann::json>(IpAddress(row, language));
        j["exclusive"] = row->uint64("USECOUNT") == 0;
        out.push_back(std::move(j));
    }
    return out;
}

IpGroup::operator nlohmann::json() const
{
    nlohmann::json j = toJson(*rules, {});
    // Clients can rely on these keys being present, even where the value is empty.
    for (const char* key : {"name", "type", "tlsCiphers", "account"})
        if (!j.contains(key))
            j[key] = "";
    nlohmann::json list = nlohmann::json::array();
    for (const IpAddress& a : _loaded)
        list.push_back(static_cast<nlohmann::json>(a));
    // Replaces whatever the rule table put under this key: the answer shows the loaded address
    // rows as objects, not the texts of the input.
    j["ips"] = list;
    // Leaves out both an unknown count (-1) and a count of zero.
    if (domainCount > 0)
        j["domainCount"] = domainCount;
    if (tlsDomainCount > 0)
        j["tlsDomainCount"] = tlsDomainCount;
    return j;
}

// The short form gives just the addresses that are currently found on the server, in their
// published form; the full JSON lists the others too.
nlohmann::json IpGroup::compactJson() const
{
    nlohmann::json list = nlohmann::json::array();
    for (const IpAddress& a : _loaded)
        if (a.isFound())
            list.push_back({{"address", a.published()}, {"version", a.getVersion()}});
    return {{"name", _name}, {"software", webServerName}, {"ips", list}};
}

void IpGroup::save(DB::Connection& conn, UserInfo* user)
{
    // Taken before anything is stored: a program that never installed the
    // hook refuses the save here, not in a send after the COMMIT, where the
    // failure would only be logged as an agent's absence.
    ServerHooks::IpGroupChanged changed = ServerHooks::get().ipGroupChanged;
    // Joins a transaction the caller has already opened, so that the group and the caller's other
    // changes stand or fall together.
    DB::Transaction tx(conn, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    store(conn, user);
    // The callback gets its own copies of the hook and the name, since it may run after the
    // COMMIT, when this object can be gone.
    AgentOutbox::offer(tx, conn, serverId,
                       [changed = std::move(changed), name = webServerName](Server& server, DB::Connection& db) {
                           changed(server, db, name);
                       });
    tx.commit();
}

// The steps build on each other: the web server's id is needed for the name check and the insert,
// the contract for the group row, and the group's id for the member rows. It opens no transaction
// itself, so the caller's must undo the earlier writes if a later step throws.
void IpGroup::store(DB::Connection& conn, UserInfo* user)
{
    if (webServerId == 0) {
        auto st = conn.prepare("SELECT WS_ID FROM WEBSERVERS WHERE WS_SERVERID=:1 AND WS_NAME=:2");
        st->bindUInt64(&serverId);
        st->bindString(webServerName.c_str());
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row)
            throw NotFoundException(language, "WebServer", webServerName + "/" + std::to_string(serverId));
        webServerId = row->uint64("WS_ID");
    }
    if (isModified("name")) {
        std::string sql = "SELECT IG_ID FROM IPGROUPS WHERE IG_SERVERID=:1 AND IG_NAME=:2";
        // An existing group has to be excluded, or saving it under its own name would find itself.
        // The third placeholder exists only in that case, hence the matching condition at the
        // bind.
        if (id != 0)
            sql += " AND IG_ID<>:3";
        auto st = conn.prepare(sql.c_str());
        st->bindUInt64(&webServerId);
        st->bindString(_name.c_str());
        if (id != 0)
            st->bindUInt64(&id);
        st->execute();
        if (st->fetchRow())
            throw ObjectExistsException(tr("Ipgroup with this name already exists"));
    }
    // A shared group gives up its contract, while an exclusive one can't be stored without an
    // account. Without a user the contract isn't looked up and contractId keeps the value it has.
    if (isModified("type") || isModified("account")) {
        if (_type == "shared") {
            contractId = 0;
        } else if (_account.empty()) {
            setError("account", std::vector<const char*>{}, tr("Missing input"));
            throw InputException(errors);
        } else if (user) {
            // The contract must be one of the user's customer tree.
            auto st = conn.prepare("SELECT HC_ID FROM HOSTINGCONTRACTS, CUSTOMERS C, CUSTOMERS U WHERE HC_NAME=:1 AND "
                                   "HC_CUSTOMERID=C.CUST_ID AND U.CUST_ID=:2 AND C.CUST_IDLEFT>=U.CUST_IDLEFT AND "
                                   "C.CUST_IDRIGHT<=U.CUST_IDRIGHT");
            // Customers form a nested set: a user's customer with bounds 10 and 19 covers itself
            // and a customer with 12 and 13, but not one with 20 and 21. An account outside that
            // range is reported as not found.
            uint64_t customer = user->getCustomerId();
            st->bindString(_account.c_str());
            st->bindUInt64(&customer);
            st->execute();
            DB::Row* row = st->fetchRow();
            if (!row)
                throw NotFoundException("", "Account", _account);
            contractId = row->uint64("HC_ID");
        }
    }
    // These columns have no entry in the rule table. TLS on with strong ciphers and TLS 1 still
    // allowed gives 0 + 2 + 1 = 3, which load() takes apart again.
    ExtraValues extra{
        {"IG_TYPE", _type == "shared" ? 0 : 1},
        {"IG_SSL", (_disableTls1 ? 4 : 0) + (_tlsCiphers == "strong" ? 2 : 0) + (_tls ? 1 : 0)},
    };
    // No contract is stored as NULL, not as 0; load() turns it back into 0.
    if (contractId != 0)
        extra["IG_CONTRACTID"] = static_cast<unsigned long>(contractId);
    else
        extra["IG_CONTRACTID"] = static_cast<const char*>(nullptr);

    if (id != 0) {
        throwOnError();
        SqlFactory factory;
        updateEntry(factory, ENTRY_UPDATE);
        factory.set(extra);
        // The WHERE placeholder follows those of the SET list: with five columns it is :6, and the
        // id is bound after them.
        std::string where = "IG_ID=:" + std::to_string(factory.size() + 1);
        auto st = factory.getUpdateStmt(conn, "IPGROUPS", where.c_str(), 0);
        st->bindUInt64(&id);
        st->execute();
        Log::logf(Log::INFO, 0, nullptr, 0, "Updated IP group for webserver %lu", static_cast<unsigned long>(webServerId));
        if (user)
            DbLog::log(conn, *user, LogEvents::IP_GROUP_SAVED, DbLog::LEVEL_INFO, "IP group modified", _name);
    } else {
        // Without a user the group goes to customer 1. IG_SERVICE has to be 1 for list() and
        // getAvailableIps() to see the group.
        extra["IG_CUSTOMERID"] = static_cast<unsigned long>(user ? user->getCustomerId() : 1);
        extra["IG_SERVICE"] = 1;
        extra["IG_SERVERID"] = static_cast<unsigned long>(webServerId);
        throwOnError();
        SqlFactory factory;
        updateEntry(factory, ENTRY_ALL);
        factory.set(extra);
        auto st = factory.getInsertStmt(conn, "IPGROUPS");
        st->execute();
        id = conn.lastInsertId();
        Log::logf(Log::INFO, 0, nullptr, 0, "Created Ip Group for webserver %lu", static_cast<unsigned long>(webServerId));
        if (user)
            DbLog::log(conn, *user, LogEvents::IP_GROUP_SAVED, DbLog::LEVEL_INFO, "IP group created", _name);
    }

    if (isModified("ips")) {
        std::vector<uint64_t> wanted;
        // An address must be both found and assigned to this web server. The first one that isn't
        // ends the store with an error, after the group row has been written.
        for (const std::string& text : _ips) {
            auto st = conn.prepare(
                "SELECT IP_ID FROM IPS, WEBSERVERIPS WHERE WI_IPID=IP_ID AND WI_WEBSERVERID=:1 AND IP_ADDRESS=:2 "
                "AND IP_FOUND=1");
            st->bindUInt64(&webServerId);
            st->bindString(text.c_str());
            st->execute();
            DB::Row* row = st->fetchRow();
            if (!row)
                throw InputException(StringUtil::sprintf(tr("Unknown IP address '%s'"), text.c_str()));
            uint64_t ipId = row->uint64("IP_ID");
            // Two texts of one address (never two rows): one member.
            if (std::find(wanted.begin(), wanted.end(), ipId) == wanted.end())
                wanted.push_back(ipId);
        }
        std::vector<uint64_t> current;
        {
            auto st = conn.prepare("SELECT IP_ID FROM IPS, IPGROUPADDRS WHERE IGA_IPID=IP_ID AND IGA_GROUPID=:1");
            st->bindUInt64(&id);
            st->execute();
            while (DB::Row* row = st->fetchRow())
                current.push_back(row->uint64("IP_ID"));
        }
        // Reduces the two lists to their difference. With 3 and 5 wanted and 5 and 8 stored, 5
        // stays untouched and leaves the wanted list, 8 is deleted, and 3 remains to be inserted
        // below.
        for (uint64_t ipId : current) {
            auto it = std::find(wanted.begin(), wanted.end(), ipId);
            if (it != wanted.end()) {
                wanted.erase(it);
                continue;
            }
            auto st = conn.prepare("DELETE FROM IPGROUPADDRS WHERE IGA_IPID=:1 AND IGA_GROUPID=:2");
            st->bindUInt64(&ipId);
            st->bindUInt64(&id);
            st->execute();
            ipsChanged = true;
        }
        for (uint64_t ipId : wanted) {
            auto st = conn.prepare("INSERT INTO IPGROUPADDRS (IGA_GROUPID, IGA_IPID, IGA_NODNS) VALUES (:1, :2, :3)");
            int32_t noDnsValue = _noDns ? 1 : 0;
            st->bindUInt64(&id);
            st->bindUInt64(&ipId);
            st->bindInt32(&noDnsValue);
            st->execute();
            ipsChanged = true;
        }
        // Brings _loaded up to date, so that JSON made after the save shows the new members.
        loadIps(conn, language);
    }

    // Raises the web server's configuration version once, however many of these fields changed;
    // the break sees to that. A change of name, type or account alone leaves it as it is.
    for (const char* key : {"tls", "tlsCiphers", "disableTls1", "http2", "allowReverseProxy", "ips"}) {
        if (!isModified(key))
            continue;
        auto st = conn.prepare("UPDATE WEBSERVERS SET WS_COREVERSION=WS_COREVERSION+1 WHERE WS_ID=:1");
        st->bindUInt64(&webServerId);
        st->execute();
        break;
    }
    modified.clear();
}

void IpGroup::remove(DB::Connection& conn, UserInfo& user)
{
    {
        // UNION merges equal ids from the two tables, so contract 7 and subdomain 7 count as one.
        // That does no harm, as the code only asks whether the count is zero.
        auto st = conn.prepare(
            "SELECT COUNT(*) AS USAGECOUNT FROM (SELECT HC_ID AS UID FROM HOSTINGCONTRACTS WHERE HC_IPGROUPID=:1 "
            "UNION SELECT SD_ID AS UID FROM SUBDOMAINS WHERE SD_IPGROUPID=:1) U");
        st->bindUInt64(&id);
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row)
            throw std::runtime_error("Got no USAGECOUNT result!");
        if (row->isNull("USAGECOUNT") || row->uint64("USAGECOUNT") > 0)
            throw NotAvailableException("Ipgroup can't be deleted, still in use");
    }
    // The member rows go with the group (also where the store has no
    // cascading key), so that no later group inherits them.
    {
        auto st = conn.prepare("DELETE FROM IPGROUPADDRS WHERE IGA_GROUPID=:1");
        st->bindUInt64(&id);
        st->execute();
    }
    {
        auto st = conn.prepare("DELETE FROM IPGROUPS WHERE IG_ID=:1");
        st->bindUInt64(&id);
        st->execute();
    }
    DB::logfCommitted(conn, Log::INFO, "IpGroup '%lu' successfully removed.", static_cast<unsigned long>(id));
    DbLog::log(conn, user, LogEvents::IP_GROUP_DELETED, DbLog::LEVEL_INFO, "IP group deleted", _name);
}

IpGroup::IpGroup(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

} // namespace Objects
