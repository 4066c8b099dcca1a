/*
 * Ties the database record of each server to the live state of its agent. A process-wide registry
 * holds one shared object per server; the get() overloads find it there or load it from its row.
 * An agent's login, system report and service states change that object from worker threads, so
 * its fields are guarded by its own mutex and the map by registryMutex. Where both are needed, the
 * registry's comes first. The entry mutex isn't recursive: methods ending in Locked expect it to
 * be held, while the public getters and send() take it themselves. edit() changes the shared
 * object and save() then stores the change or reverts it.
 */
#include "server/Objects/Servers/Server.h"

#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Servers/IpAddress.h"
#include "server/Objects/Servers/ServerHooks.h"
#include "server/Objects/Core/Permissions.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/ExceptionTracer.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/IpAddress.h"
#include "libtessel/Util/IpNetwork.h"
#include "libtessel/Util/JsonInput.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <list>
#include <memory>

namespace Objects {

namespace {

// Host ids have 1 to 128 characters without spaces. Agents log in with this text, so it has to
// match exactly what the agent sends.
const char* const kHostIdPattern = "^[\\w\\d\\.\\-\\_]{1,128}$";
// May be empty and goes up to 128 code points. Control characters such as line breaks are refused.
const char* const kDescriptionPattern =
    "(*UTF8)(?s)^(?=.{0,128}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kLocalHost = "localhost";
// Taken by parseSysinfo() when LAC is installed and no network has been stored yet.
const char* const kLacNetwork = "100.64.0.0/10";

// The load query: every SERVERS column plus the counts of the registry.
// The outer SELECT turns "no such server" into no row instead of a row of
// NULLs from the aggregate.
std::string loadQuery(const char* condition)
{
    // The two joins multiply each other: two IPv4 and three IPv6 addresses give six rows, and only
    // DISTINCT brings the counts back to 2 and 3. The condition becomes part of the SQL text, so
    // it must be a constant with placeholders, never a value.
    return std::string(
               "SELECT * FROM (SELECT SERVERS.*, "
               "COUNT(DISTINCT IPV4.IP_ID) AS V4COUNT, COUNT(DISTINCT IPV6.IP_ID) AS V6COUNT, "
               "(SELECT COUNT(DISTINCT HC_ID) FROM HOSTINGCONTRACTS WHERE HC_SERVERID=SRV_ID OR "
               "HC_MAILSERVERID=SRV_ID OR HC_DBSERVERID=SRV_ID) AS ACCOUNTS, "
               "(SELECT COUNT(*) FROM WEBSERVERS WHERE WS_SERVERID=SRV_ID AND WS_MANAGED=1) AS WEBSVC, "
               "(SELECT COUNT(*) FROM MAILSERVERS WHERE MS_SERVERID=SRV_ID AND MS_MANAGED=1) AS MAILSVC, "
               "(SELECT COUNT(*) FROM DBSERVERS WHERE DBS_SERVERID=SRV_ID AND DBS_MANAGED=1) AS DBSVC, "
               "(SELECT COUNT(*) FROM NAMESERVERS WHERE NS_SERVERID=SRV_ID AND NS_MANAGED=1) AS NSSVC, "
               "(SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_SERVERID=SRV_ID) AS STATS_ACCOUNTS, "
               "(SELECT COUNT(*) FROM DBS, DBSERVERS WHERE DB_SERVERID=DBS_ID AND DBS_SERVERID=SRV_ID) AS "
               "STATS_DBS, "
               "(SELECT COUNT(*) FROM MAILBOXES, MAILSERVERS WHERE MB_MAILSERVERID=MS_ID AND MS_SERVERID=SRV_ID) "
               "AS STATS_MAIL, "
               "(SELECT COUNT(*) FROM NAMESERVERS, DNSTEMPLATES, DOMAINS WHERE NS_SERVERID=SRV_ID AND "
               "(DT_PRISRV=NS_ID OR (DT_SEC1TYPE=0 AND DT_SEC1SRV=NS_ID) OR (DT_SEC2TYPE=0 AND DT_SEC2SRV=NS_ID) "
               "OR (DT_SEC3TYPE=0 AND DT_SEC3SRV=NS_ID) OR (DT_SEC4TYPE=0 AND DT_SEC4SRV=NS_ID)) AND "
               "D_DNSSETID=DT_ID AND D_ENABLED=1) AS STATS_DNS "
               "FROM SERVERS "
               "LEFT JOIN IPS IPV4 ON (IPV4.IP_SERVERID=SRV_ID AND IPV4.IP_VERSION=4 AND IPV4.IP_FOUND=1) "
               "LEFT JOIN IPS IPV6 ON (IPV6.IP_SERVERID=SRV_ID AND IPV6.IP_VERSION=6 AND IPV6.IP_FOUND=1) "
               "WHERE ") +
           condition + " GROUP BY SRV_ID) S WHERE S.SRV_ID IS NOT NULL";
}

// Recursive, so that code run while it is held, such as the hook in remove(), can call get() on
// the same thread.
std::recursive_mutex registryMutex;
// Keyed by SRV_ID. A server appears here once it has been read for the first time, so the map is
// not a full list of the table.
std::map<uint32_t, Server::Ptr> registry;

// Gives the texts that parseSysinfo() accepts from the agent, so both places have to know the same
// names.
const char* terminalText(Server::TerminalPermission t)
{
    switch (t) {
    case Server::TERMINAL_NO:
        return "no";
    case Server::TERMINAL_USERS:
        return "users";
    case Server::TERMINAL_ROOT:
        return "root";
    default:
        return "all";
    }
}

std::string lower(std::string text)
{
    StringUtil::toLower(text);
    return text;
}

// The row lookup under the registry mutex: the entry of the row's server,
// made from the row when it is new.
Server::Ptr entryFromRow(DB::Row* row)
{
    const uint32_t key = row->uint32("SRV_ID");
    auto it = registry.find(key);
    if (it != registry.end()) {
        // The entry lives as long as the process; its counts are the row's,
        // not those of the first time the server was read.
        std::lock_guard<std::mutex> entryLock(it->second->mutex);
        // Nothing but the counts is taken from the row. The entry's other fields may be newer than
        // the row or hold an edit that is still to be saved.
        it->second->takeCountsLocked(row);
        return it->second;
    }
    // No lock is needed on the new object, since no other thread can reach it before it is in the
    // map. Its language is English whoever asked first, because all users share the entry.
    auto entry = std::make_shared<Server>(row, "en");
    registry.emplace(key, entry);
    return entry;
}

// An address's version or prefix length as T: a text is the library's type
// error, a number outside T (a float like 1e300, whose cast would be
// undefined) or with a fraction the bounded reader's.
template <class T>
T ipNumber(const nlohmann::json& value)
{
    if (!value.is_number())
        return value.get<T>();
    return JsonInput::integer<T>(value);
}

} // namespace

// The texts used in JSON. stateTextMap below is the reverse direction, so a new state has to be
// added to both.
const std::map<int, std::string> Server::stateMap = {
    {ServiceStatus::UNKNOWN, "unknown"},       {ServiceStatus::INVALID, "invalid"},
    {ServiceStatus::FAILED, "failed"},         {ServiceStatus::DEACTIVATING, "deactivating"},
    {ServiceStatus::INACTIVE, "inactive"},     {ServiceStatus::ACTIVATING, "activating"},
    {ServiceStatus::ACTIVE, "active"},         {ServiceStatus::RELOADING, "reloading"},
};

const std::map<std::string, int> Server::stateTextMap = {
    {"unknown", ServiceStatus::UNKNOWN},       {"invalid", ServiceStatus::INVALID},
    {"failed", ServiceStatus::FAILED},         {"deactivating", ServiceStatus::DEACTIVATING},
    {"inactive", ServiceStatus::INACTIVE},     {"activating", ServiceStatus::ACTIVATING},
    {"active", ServiceStatus::ACTIVE},         {"reloading", ServiceStatus::RELOADING},
};

// A text the map doesn't know, including one in different case such as "Active", becomes UNKNOWN
// instead of an error.
Server::ServiceStatus::state Server::stateOf(const std::string& text)
{
    auto it = stateTextMap.find(text);
    return it == stateTextMap.end() ? ServiceStatus::UNKNOWN : static_cast<ServiceStatus::state>(it->second);
}

// ------------------------------------------------------------------ record

void Server::declare()
{
    // Only these two fields can be set through input. Everything else comes from the row or from
    // the agent. The addresses are those of this object's members, so each constructor fills its
    // own table.
    _rules = {
        {"id", TYPE_STRING, "SRV_HOSTID", FLAG_REQUIRED, "Invalid input", &hostId, &Server::id,
         FormCheck::regex(kHostIdPattern), {}},
        {"description", TYPE_STRING, "SRV_DESCRIPTION", 0, "Invalid input", &serverDescription, &Server::description,
         FormCheck::regex(kDescriptionPattern), {}},
    };
}

Server::Server(DB::Row* row, std::string language) : DbObject(_rules, language)
{
    declare();
    load(row);
}

// Makes a server that isn't in the registry. save() inserts its row, and a later get() then
// creates the shared entry from that row.
Server::Server(const nlohmann::json& input, std::string language) : DbObject(_rules, language)
{
    declare();
    fromJson(input);
}

// A NULL column leaves the member at the value it had. The row constructor calls this before any
// other thread knows the object, which is why takeCountsLocked() may run here without the lock.
void Server::load(DB::Row* row)
{
    serverId = row->uint64("SRV_ID");
    auto text = [row](const char* column, std::string& member) {
        if (!row->isNull(column))
            member = row->string(column);
    };
    text("SRV_OSNAME", osName);
    text("SRV_OSRELEASE", osRelease);
    if (!row->isNull("SRV_CONNECTTS"))
        connectTs.set(row->datetime("SRV_CONNECTTS"));
    text("SRV_DISTNAME", distName);
    text("SRV_DISTVERSION", distVersion);
    text("SRV_DISTDESCRIPTION", distDescription);
    text("SRV_CPUINFO", cpuInfo);
    text("SRV_CPUVENDOR", cpuVendor);
    if (!row->isNull("SRV_CPUCORES"))
        cpuCores = row->int64("SRV_CPUCORES");
    if (!row->isNull("SRV_CPUTHREADS"))
        cpuThreads = row->int64("SRV_CPUTHREADS");
    if (!row->isNull("SRV_CPUCACHE"))
        cpuCache = row->int64("SRV_CPUCACHE");
    text("SRV_HOSTNAME", hostname);
    text("SRV_QVVERSION", qvVersion);
    if (!row->isNull("SRV_QVVERSION_INT"))
        qvVersionInt = row->uint64("SRV_QVVERSION_INT");
    text("SRV_QVVERSION_EXTRA", qvVersionExtra);
    if (!row->isNull("SRV_LAC_FOUND") && row->uint32("SRV_LAC_FOUND") != 0) {
        lacFound = true;
        text("SRV_LAC_NETWORK", lacNetwork);
    }
    takeCountsLocked(row);
    // Fills the host id and the description by the rule table, so it has to come before the copies
    // below are taken.
    setValues(row, "");
    // The last stored values, to which revertLocked() goes back when a save fails.
    _storedHostId = hostId;
    _storedDescription = serverDescription;
}

// The caller holds the entry's mutex or is the only one who knows the object. A NULL counts as 0,
// and a service flag is set as soon as one managed service of its kind exists.
void Server::takeCountsLocked(DB::Row* row)
{
    auto count = [row](const char* column) -> uint64_t { return row->isNull(column) ? 0 : row->uint64(column); };
    accounts = static_cast<uint32_t>(count("ACCOUNTS"));
    ipv4Count = static_cast<uint32_t>(count("V4COUNT"));
    ipv6Count = static_cast<uint32_t>(count("V6COUNT"));
    hasWeb = count("WEBSVC") != 0;
    hasMail = count("MAILSVC") != 0;
    hasDb = count("DBSVC") != 0;
    hasDns = count("NSSVC") != 0;
    // Only the single server's load reads the statistics' counts.
    if (row->hasColumn("STATS_ACCOUNTS")) {
        // Rows of other queries may lack these columns. The statistics of the last full load then
        // stay as they are, and the flag remains set.
        statsLoaded = true;
        statsAccounts = count("STATS_ACCOUNTS");
        statsDatabases = count("STATS_DBS");
        statsMail = count("STATS_MAIL");
        statsDns = count("STATS_DNS");
    }
}

// For callers that need current counts, as get() by id returns a known entry without reading its
// row again. The query runs without the lock, which is held just for the copying. If the server's
// row is gone, the old counts stay.
void Server::refreshCounts(DB::Connection& conn)
{
    auto st = conn.prepare(loadQuery("SRV_ID=:1").c_str());
    uint64_t id = getId();
    st->bindUInt64(&id);
    st->execute();
    if (DB::Row* row = st->fetchRow()) {
        std::lock_guard<std::mutex> lock(mutex);
        takeCountsLocked(row);
    }
}

// Needed because the object is shared: values that couldn't be stored would otherwise be shown to
// every other user of the entry, and leftover errors would make the next save fail.
void Server::revertLocked()
{
    hostId = _storedHostId;
    serverDescription = _storedDescription;
    modified.clear();
    errors = nlohmann::json();
}

// Takes no lock, since it runs inside edit(), which already holds the mutex. For the panel's own
// host even the unchanged name is refused with an error.
bool Server::id(const std::string& value)
{
    // The panel's own host is found by this name; it never changes.
    if (hostId == kLocalHost) {
        setError("id", std::vector<const char*>{}, tr("Value can't be modified"));
        return false;
    }
    return set("id", {}, hostId, value);
}

bool Server::description(const std::string& value)
{
    return set("description", {}, serverDescription, value);
}

// Returns a copy made under the lock, as another thread may change the text at any time. Calling
// this with the entry's mutex already held would deadlock.
std::string Server::getHostId() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return hostId;
}

Server::TerminalPermission Server::getTerminal() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return terminal;
}

uint64_t Server::getQvVersionInt() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return qvVersionInt;
}

// The answer can be outdated as soon as it is returned, so send() checks the connection again
// under the lock.
bool Server::isConnected() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return clientConnected;
}

Server::operator nlohmann::json() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return jsonLocked();
}

// The caller holds the mutex, which makes the result a consistent picture of one moment. Values
// that aren't known are left out rather than sent empty.
nlohmann::json Server::jsonLocked() const
{
    nlohmann::json j = toJson(*rules, {});
    j["accounts"] = accounts;
    j["connected"] = clientConnected;
    // The time of the last login is kept in the row after a disconnect as well, but it is shown
    // only while that connection stands.
    if (clientConnected && !connectTs.empty())
        j["connectTs"] = connectTs.toIso8601();
    auto text = [&j](const char* key, const std::string& value) {
        if (!value.empty())
            j[key] = value;
    };
    text("osName", osName);
    text("osRelease", osRelease);
    text("distName", distName);
    text("distVersion", distVersion);
    text("distDescription", distDescription);
    text("hostname", hostname);
    text("qvVersion", qvVersion);
    text("qvVersionExtra", qvVersionExtra);
    if (qvVersionInt != 0)
        j["qvVersionInt"] = qvVersionInt;
    j["ipv4"] = ipv4Count;
    j["ipv6"] = ipv6Count;
    nlohmann::json svc = nlohmann::json::array();
    if (hasWeb)
        svc.push_back("web");
    if (hasMail)
        svc.push_back("mail");
    if (hasDb)
        svc.push_back("db");
    if (hasDns)
        svc.push_back("dns");
    j["services"] = svc;
    if (lacFound) {
        nlohmann::json lac = {{"available", true}};
        if (!lacNetwork.empty())
            lac["network"] = lacNetwork;
        j["lac"] = lac;
    }
    nlohmann::json cpu = nlohmann::json::object();
    if (!cpuInfo.empty())
        cpu["name"] = cpuInfo;
    if (!cpuVendor.empty())
        cpu["vendor"] = cpuVendor;
    // A negative number means not reported, so a real 0 would still be shown.
    if (cpuCores >= 0)
        cpu["cores"] = cpuCores;
    if (cpuThreads >= 0)
        cpu["threads"] = cpuThreads;
    if (cpuCache >= 0)
        cpu["cache"] = cpuCache;
    if (!cpu.empty())
        j["cpu"] = cpu;
    // Without this flag, counts that were never read would look like a server without accounts or
    // databases.
    if (statsLoaded)
        j["stats"] = {{"accounts", statsAccounts}, {"databases", statsDatabases}, {"mail", statsMail},
            {"dns", statsDns}};
    j["terminal"] = terminalText(terminal);
    return j;
}

void Server::edit(const nlohmann::json& input)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The entry is shared by every worker: a body with errors must not leave
    // half of it applied, so it is tried on a copy of the fields first.
    const std::string oldHost = hostId, oldDescription = serverDescription;
    // Errors and modified marks are put back together with the values, or the next save() would
    // stumble over what this input left behind.
    const nlohmann::json oldErrors = errors;
    const auto oldModified = modified;
    try {
        // Works on the live members. After success the new values are visible to other threads at
        // once, although save() has yet to store them.
        fromJson(input, JSON_PARTIAL);
    } catch (...) {
        hostId = oldHost;
        serverDescription = oldDescription;
        errors = oldErrors;
        modified = oldModified;
        throw;
    }
}

// Called by save() with the mutex held. Anything thrown here makes save() revert the fields, so
// this method doesn't clean up after itself.
void Server::updateLocked(DB::Connection& conn, const std::string& language)
{
    if (hasErrors())
        throw InputException(errors);
    if (isModified("id")) {
        // Agents log in by their host id: a second server under a taken
        // one would receive the other's agent.
        auto st = conn.prepare("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID=:1 AND SRV_ID<>:2");
        st->bindString(hostId.c_str());
        st->bindUInt64(&serverId);
        st->execute();
        if (st->fetchRow()) {
            nlohmann::json e = {{"id", I18n::gettext(language, "Name already in use")}};
            throw InputException(e);
        }
    }
    SqlFactory factory;
    updateEntry(factory, ENTRY_UPDATE);
    // Without a modified field there is nothing to set, and the UPDATE is left out.
    if (factory.size() > 0) {
        // The id's placeholder comes after those of the columns: with both fields changed it is
        // :3.
        std::string where = "SRV_ID=:" + std::to_string(factory.size() + 1);
        auto st = factory.getUpdateStmt(conn, "SERVERS", where.c_str(), 0);
        st->bindUInt64(&serverId);
        st->execute();
    }
    // Done after the UPDATE, because a failure before this point has to find the old values for
    // the revert.
    _storedHostId = hostId;
    _storedDescription = serverDescription;
    modified.clear();
}

void Server::save(DB::Connection& conn, UserInfo& user)
{
    std::lock_guard<std::mutex> lock(mutex);
    const std::string& language = user.getLanguage();
    if (serverId != 0) {
        // An existing server is a shared registry entry, so a failed update must not leave its
        // unsaved values in memory. The branch for a new server below needs no revert, as that
        // object isn't registered.
        try {
            updateLocked(conn, language);
        } catch (...) {
            revertLocked();
            throw;
        }
        return;
    }

    {
        // Checked here because the agent is matched by host id. updateLocked() makes the same
        // check for a rename, leaving out the server's own row.
        auto st = conn.prepare("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID=:1");
        st->bindString(hostId.c_str());
        st->execute();
        if (st->fetchRow()) {
            nlohmann::json e = {{"id", I18n::gettext(language, "Name already in use")}};
            throw InputException(e);
        }
    }
    if (hasErrors())
        throw InputException(errors);
    SqlFactory factory;
    updateEntry(factory, ENTRY_ALL);
    // The new server belongs to the customer of the user who adds it.
    factory.add("SRV_CUSTOMERID", static_cast<unsigned long>(user.getCustomerId()));
    if (factory.size() == 0)
        throw InputException(tr("Trying to add empty record"));
    {
        auto st = factory.getInsertStmt(conn, "SERVERS");
        st->execute();
    }
    // From here on the object counts as stored, and the permission rows below refer to this id.
    serverId = conn.lastInsertId();
    const uint32_t id32 = static_cast<uint32_t>(serverId);
    // The rights go to the customer. A user other than the customer's main user gets them in his
    // own name as well.
    for (Permissions::Pair p : {Rights::SERVER_OBJECT, Rights::SERVER_USE, Rights::SERVER_USE_4, Rights::SERVER_USE_5})
        Permissions::addCustomerPermission(conn, p, Permissions::OBJ_SERVER, id32,
            user.getCustomerId(), false);
    if (!user.isMainUser(conn))
        for (Permissions::Pair p :
             {Rights::SERVER_OBJECT, Rights::SERVER_USE, Rights::SERVER_USE_4, Rights::SERVER_USE_5})
            Permissions::addUserPermission(conn, p, Permissions::OBJ_SERVER, id32,
                user.getUserId());
    DB::logfCommitted(conn, Log::INFO, "Server '%s' added (id=%lu).", hostId.c_str(),
        static_cast<unsigned long>(serverId));
    DbLog::log(conn, user, LogEvents::SERVER_ADDED, DbLog::LEVEL_INFO, "New server added", hostId);
    _storedHostId = hostId;
    _storedDescription = serverDescription;
    modified.clear();
}

// Refuses the panel's own host and a connected server even when forced. Force skips the check for
// accounts in use and has the hook detach what still refers to the server; dnsChanged reports the
// hook's answer and is false otherwise.
void Server::remove(DB::Connection& conn, UserInfo& user, bool force, bool& dnsChanged)
{
    const std::string& language = user.getLanguage();
    const std::string host = getHostId();
    if (host == kLocalHost)
        throw InputException(std::string(I18n::gettext(language, "Server 'localhost' may not be removed")));
    if (isConnected())
        throw InputException(
            std::string(I18n::gettext(language, "Server needs to be disconnected from Quintovale before removal")));
    // Held until the end, so that no get() can load the server again while its row is being
    // deleted. The getters above have released the entry's mutex by then, which keeps the lock
    // order.
    std::lock_guard<std::recursive_mutex> registryLock(registryMutex);
    if (!force) {
        // A contract that uses the server for web, mail and database alike is one row and counts
        // once.
        auto st = conn.prepare("SELECT COUNT(*) AS HCCOUNT FROM HOSTINGCONTRACTS WHERE "
                               "HC_SERVERID=:1 OR HC_MAILSERVERID=:1 OR HC_DBSERVERID=:1");
        st->bindUInt64(&serverId);
        st->execute();
        DB::Row* row = st->fetchRow();
        const int64_t used = row ? row->int64("HCCOUNT") : 0;
        if (used != 0)
            throw InputException(I18n::ngettextf(language, "Server still in use with one account",
                "Server still in use with %d accounts", static_cast<int>(used)));
    }
    Permissions::deleteObjectPermissions(conn, Permissions::MOD_SERVER, Permissions::OBJ_SERVER,
        static_cast<uint32_t>(serverId));
    dnsChanged = false;
    // A template that still names the server's name server must let go of
    // it first; a failure leaves the server where it is.
    if (force)
        dnsChanged = ServerHooks::get().removing(conn, *this, user);
    {
        auto st = conn.prepare("DELETE FROM SERVERS WHERE SRV_ID=:1");
        st->bindUInt64(&serverId);
        st->execute();
    }
    DB::logfCommitted(conn, Log::INFO, "Server '%s' successfully removed.", host.c_str());
    DbLog::log(conn, user, LogEvents::SERVER_DELETED, DbLog::LEVEL_INFO, "Server removed", host);
    // Comes last, so an exception in an earlier step leaves the entry registered. Others that hold
    // the pointer keep the object alive, but if the registry held the last reference, this line
    // destroys the object itself, and nothing may touch its members afterwards.
    registry.erase(static_cast<uint32_t>(serverId));
}

// ---------------------------------------------------------------- registry

Server::Ptr Server::get(DB::Connection& conn, unsigned long id, std::string language)
{
    std::lock_guard<std::recursive_mutex> lock(registryMutex);
    auto it = registry.find(static_cast<uint32_t>(id));
    // A known server costs no query, so its counts are those of the last row read for it;
    // refreshCounts() updates them.
    if (it != registry.end())
        return it->second;
    // The registry stays locked during the query. Otherwise two threads could each load the same
    // server and end up with two objects for it.
    auto st = conn.prepare(loadQuery("SRV_ID=:1").c_str());
    uint64_t id64 = id;
    st->bindUInt64(&id64);
    st->execute();
    if (DB::Row* row = st->fetchRow())
        return entryFromRow(row);
    Log::logf(Log::INFO, 0, nullptr, 0, "Server not found (unknown id %lu; call addr: %s)", id,
        ExceptionTracer::getCaller(1).c_str());
    throw NotFoundException(language, "Server", static_cast<uint64_t>(id));
}

Server::Ptr Server::get(DB::Connection& conn, const std::string& hostId, std::string language)
{
    std::lock_guard<std::recursive_mutex> lock(registryMutex);
    // Host ids can be changed, so they are no key of the map and the entries are searched one by
    // one. getHostId() locks each entry for the comparison.
    for (auto& [key, entry] : registry)
        if (entry->getHostId() == hostId)
            return entry;
    auto st = conn.prepare(loadQuery("SRV_HOSTID=:1").c_str());
    st->bindString(hostId.c_str());
    st->execute();
    if (DB::Row* row = st->fetchRow())
        return entryFromRow(row);
    // The host id may come from an agent: only a bounded piece of it goes
    // into the log.
    Log::log(Log::INFO, 0, nullptr, 0,
        "Server not found (unknown hostId '" + hostId.substr(0, 128) + "'; call addr: " +
            ExceptionTracer::getCaller(1) + ")");
    throw NotFoundException(language, "Server", hostId);
}

// For callers that go through their own query. The row needs the count columns for a known server
// and the columns of SERVERS as well for a new one. Unlike the lookup by id, this refreshes the
// counts of a known entry.
Server::Ptr Server::get(DB::Row* row, std::string)
{
    std::lock_guard<std::recursive_mutex> lock(registryMutex);
    return entryFromRow(row);
}

Server::Ptr Server::get(const QvcpConnection* connection)
{
    std::lock_guard<std::recursive_mutex> lock(registryMutex);
    for (auto& [key, entry] : registry) {
        std::lock_guard<std::mutex> entryLock(entry->mutex);
        // The second test matters because disconnected entries hold a null pointer: a null
        // argument would otherwise match the first of them.
        if (entry->connection == connection && connection)
            return entry;
    }
    throw NotFoundException("en", "Server", "(QvcpConnection)");
}

Server::Ptr Server::get(const QvcpRequest& request)
{
    return get(&request.getConnection<QvcpConnection>());
}

// Returns the servers this process has read so far, in the order of their ids, not the whole
// table. The list is a snapshot, and a server in it may disconnect before the caller gets to it.
std::vector<Server::Ptr> Server::getList(bool onlyConnected)
{
    std::lock_guard<std::recursive_mutex> lock(registryMutex);
    std::vector<Ptr> out;
    out.reserve(registry.size());
    for (auto& [key, entry] : registry)
        if (!onlyConnected || entry->isConnected())
            out.push_back(entry);
    return out;
}

void Server::clearRegistry()
{
    std::lock_guard<std::recursive_mutex> lock(registryMutex);
    // A server still held elsewhere keeps no connection that may go next:
    // its sends fail as "not connected" instead.
    for (auto& [key, entry] : registry) {
        std::lock_guard<std::mutex> entryLock(entry->mutex);
        entry->connection = nullptr;
        entry->clientConnected = false;
    }
    // Objects still held elsewhere live on but are no longer found; a later get() builds a new one
    // from the row.
    registry.clear();
}

// -------------------------------------------------------------- agent link

void Server::connected(DB::Connection& conn, QvcpConnection* newConnection, const nlohmann::json& hello)
{
    // Taken before the login is booked: a program that never installed the
    // hook refuses the login as every missing hook refuses its caller, not
    // with the warning the try below gives a hook that fails.
    const ServerHooks::LoggedIn& loggedIn = ServerHooks::get().loggedIn;
    // The values for the UPDATE are copied under the lock, so that the database work below doesn't
    // block other users of the entry.
    Date ts;
    std::string version, extra;
    uint64_t versionInt;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A second hello on the same connection changes nothing. A different connection takes the
        // entry over, and the later disconnect() of the old one no longer matches it.
        if (clientConnected && connection == newConnection)
            return;
        clientConnected = true;
        connection = newConnection;
        connectTs.setNow();
        // Services registered under an earlier login are dropped along with their last known
        // states, and have to be added again.
        services.clear();
        // A field that is missing or of the wrong type leaves the earlier value in place; it
        // doesn't refuse the login.
        if (hello.is_object()) {
            auto v = hello.find("version");
            if (v != hello.end() && v->is_string())
                qvVersion = v->get<std::string>();
            auto e = hello.find("versionextra");
            if (e != hello.end() && e->is_string())
                qvVersionExtra = e->get<std::string>();
            auto r = hello.find("revision_int");
            // A number that is no revision (negative, a fraction, a float
            // beyond 64 bits, whose cast would be undefined) counts as none:
            // what the revision opens (the terminal) stays shut.
            if (r != hello.end() && r->is_number())
                qvVersionInt = JsonInput::unsignedWithin(*r, std::numeric_limits<uint64_t>::max()).value_or(0);
        }
        ts = connectTs;
        version = qvVersion;
        extra = qvVersionExtra;
        versionInt = qvVersionInt;
    }
    auto st = conn.prepare(
        "UPDATE SERVERS SET SRV_CONNECTTS=:1, SRV_QVVERSION=:2, SRV_QVVERSION_LAST=:3, SRV_QVVERSION_EXTRA=:4, "
        "SRV_QVREVISION=NULL, SRV_QVVERSION_INT=:5 WHERE SRV_ID=:6");
    DB_TIME when = ts.toDbTime();
    st->bindDateTime(&when);
    // Bound twice on purpose, once for the current version and once for the last known one.
    st->bindString(version.c_str());
    st->bindString(version.c_str());
    st->bindString(extra.c_str());
    st->bindUInt64(&versionInt);
    st->bindUInt64(&serverId);
    st->execute();
    // Automated backup jobs still open from before the login can no longer
    // run as planned. The login itself stands whatever happens to them.
    try {
        loggedIn(conn, serverId);
    } catch (const DB::DBException&) {
        // A database error goes on to the caller, while any other failure of the hook ends as the
        // warning below.
        throw;
    } catch (const std::exception& e) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "Automated backups of server '%s' not cancelled: %s",
            getHostId().c_str(), e.what());
    }
}

void Server::disconnect(const QvcpConnection* closed)
{
    std::lock_guard<std::recursive_mutex> lock(registryMutex);
    for (auto& [key, entry] : registry) {
        std::lock_guard<std::mutex> entryLock(entry->mutex);
        // An entry that has moved to a newer connection is skipped, so the late end of an old
        // connection can't mark a server as offline that has logged in again. A null argument
        // matches nothing.
        if (!closed || entry->connection != closed)
            continue;
        if (entry->clientConnected)
            Log::logf(Log::INFO, 0, nullptr, 0, "QVCP client '%s' (%s) disconnected", entry->hostId.c_str(),
                closed->getPeerAddr().c_str());
        entry->connection = nullptr;
        entry->clientConnected = false;
        // What these lists say came over the connection that has just ended and would be outdated
        // from now on.
        entry->services.clear();
        entry->qvServices.clear();
    }
}

void Server::send(const QvcpPacket& packet)
{
    // Held during the send as well: disconnect() and clearRegistry() need the same mutex to clear
    // the pointer, so it can't change in between. Callers therefore must not hold it.
    std::lock_guard<std::mutex> lock(mutex);
    if (!connection)
        throw NotAvailableException(I18n::gettext(language, "Server not connected"));
    // A connection that is closing drops the packet: callers that wait for
    // an answer rely on their task's time-out.
    connection->send(packet);
}

void Server::qvServiceConnected(std::string name, bool state)
{
    // Names are compared without regard to case; isQvServiceConnected() folds them the same way,
    // so both have to keep doing it.
    name = lower(std::move(name));
    std::lock_guard<std::mutex> lock(mutex);
    qvServices[name] = state;
}

bool Server::isQvServiceConnected(std::string name) const
{
    name = lower(std::move(name));
    std::lock_guard<std::mutex> lock(mutex);
    auto it = qvServices.find(name);
    // A service that has never reported counts as not connected.
    return it != qvServices.end() && it->second;
}

// ---------------------------------------------------------------- services

void Server::Service::watch(Server* server)
{
    // Without a server only the flag is set and no agent is asked. Otherwise the request goes
    // through the outbox, whose way to the agent needs the entry's mutex, so the caller must have
    // released it.
    watched = true;
    if (!server)
        return;
    QvcpPacket packet("systemd.unit.status.monitor", nlohmann::json{{"services", nlohmann::json::array({unit})}}, 1);
    AgentOutbox::send(*server, packet);
}

// The first registration of a key wins: a second call returns the existing service and ignores its
// other arguments. The description is kept as a pointer, so the text has to outlive the service;
// it stays untranslated until it is shown.
std::shared_ptr<Server::Service> Server::addService(ServiceStatus::serviceClass cls, const std::string& key,
    std::string title, std::string unit, const char* description, const char* impact, std::string icon)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = services.find(key);
    if (it != services.end())
        return it->second;
    auto service = std::make_shared<Service>();
    service->cls = cls;
    service->title = std::move(title);
    service->unit = std::move(unit);
    service->description = description;
    service->impact = impact;
    service->icon = std::move(icon);
    services.emplace(key, service);
    return service;
}

void Server::watchService(const std::string& key)
{
    // The shared pointer keeps the service alive after the lock is released, even if a login or
    // disconnect clears the list in the meantime.
    std::shared_ptr<Service> service;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = services.find(key);
        if (it == services.end())
            return;
        service = it->second;
    }
    // send() takes the entry mutex itself.
    service->watch(this);
}

// Only stops the service from being listed. The agent isn't told.
void Server::unwatchService(const std::string& key)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = services.find(key);
    if (it != services.end())
        it->second->watched = false;
}

void Server::updateServiceState(const std::string& unit, ServiceStatus::state state)
{
    // The agent names a service unit without its ".service"; a service may
    // have registered its unit either way.
    std::lock_guard<std::mutex> lock(mutex);
    // A report for "web" matches a service registered as "web" or as "web.service". Just the first
    // match is updated, and a unit that nobody registered is ignored.
    for (auto& [key, service] : services)
        if (service->unit == unit || service->unit == unit + ".service") {
            service->status = state;
            return;
        }
}

Server::ServiceStatus Server::getServiceStatus(const std::string& key) const
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = services.find(key);
    if (it == services.end())
        return ServiceStatus{};
    // Copies only the status part of the service. An unknown key gives a default status instead of
    // an error.
    return *it->second;
}

std::map<std::string, Server::ServiceStatus> Server::getServiceStatus(ServiceStatus::serviceClass cls) const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::map<std::string, ServiceStatus> out;
    for (auto& [key, service] : services)
        if (service->cls == cls)
            out.emplace(key, *service);
    return out;
}

// Like the status map above, but with the complete services. These are copies, so changing them
// has no effect on the server.
std::map<std::string, Server::Service> Server::getServices(ServiceStatus::serviceClass cls) const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::map<std::string, Service> out;
    for (auto& [key, service] : services)
        if (service->cls == cls)
            out.emplace(key, *service);
    return out;
}

nlohmann::json Server::getServiceStatusJson(ServiceStatus::serviceClass cls, const std::string& language) const
{
    std::lock_guard<std::mutex> lock(mutex);
    nlohmann::json out = nlohmann::json::array();
    for (auto& [key, service] : services) {
        // Services that are registered but not watched stay out, as no status was asked for them.
        if (service->cls != cls || !service->watched)
            continue;
        // A state without a text in the map is shown as "unknown".
        auto state = stateMap.find(service->status);
        nlohmann::json j = {{"name", key}, {"title", service->title},
            {"description", service->description ? I18n::gettext(language, service->description) : ""},
            {"unit", service->unit}, {"status", state == stateMap.end() ? "unknown" : state->second}};
        if (!service->icon.empty())
            j["icon"] = service->icon;
        out.push_back(std::move(j));
    }
    return out;
}

// Collects the units of all classes, as they were registered and not by their keys.
std::vector<std::string> Server::getWatchedServices() const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (auto& [key, service] : services)
        if (service->watched)
            out.push_back(service->unit);
    return out;
}

// ------------------------------------------------------ system information

void Server::parseSysinfo(DB::Connection& conn, const nlohmann::json& sysinfo)
{
    // Takes the report in stages: members are filled under the lock while the factory collects the
    // columns, then the server row, the interfaces and the addresses are written without the lock,
    // and finally the terminal permission is set. A report that isn't an object still marks LAC as
    // not found and closes the terminal.
    SqlFactory factory;
    const bool isObject = sysinfo.is_object();
    bool lac = false;
    std::string network;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (isObject) {
            struct Number {
                const char* key;
                int64_t* member;
                const char* column;
            } numbers[] = {
                {"cpu_cache", &cpuCache, "SRV_CPUCACHE"},
                {"cpu_cores", &cpuCores, "SRV_CPUCORES"},
                {"cpu_threads", &cpuThreads, "SRV_CPUTHREADS"},
            };
            // Each table entry ties a key of the report to its member and column. A key that is
            // missing leaves both as they were.
            for (const auto& n : numbers) {
                auto it = sysinfo.find(n.key);
                if (it == sysinfo.end())
                    continue;
                // Counts, stored unsigned: a negative one or a float out of
                // range is refused before the cast.
                if (!it->is_number())
                    *n.member = it->get<int64_t>(); // a text: the library's type error
                else if (auto count = JsonInput::integerWithin(*it, 0, std::numeric_limits<int64_t>::max()))
                    *n.member = *count;
                else
                    throw JsonInput::Error(std::string("SYSINFO: '") + n.key + "' is not a count");
                // The cast to unsigned relies on the range check above, which lets no negative
                // number through.
                factory.add(n.column, static_cast<unsigned long>(*n.member));
            }
            struct Text {
                const char* key;
                std::string* member;
                const char* column;
            } texts[] = {
                {"cpu_model", &cpuInfo, "SRV_CPUINFO"},
                {"cpu_vendor", &cpuVendor, "SRV_CPUVENDOR"},
                {"distdescription", &distDescription, "SRV_DISTDESCRIPTION"},
                {"distribution", &distName, "SRV_DISTNAME"},
                {"distversion", &distVersion, "SRV_DISTVERSION"},
                {"hostname", &hostname, "SRV_HOSTNAME"},
                {"sysname", &osName, "SRV_OSNAME"},
                {"sysrelease", &osRelease, "SRV_OSRELEASE"},
                {"srv_manufacturer", &manufacturer, "SRV_MANUFACTURER"},
                {"srv_productname", &productName, "SRV_PRODUCTNAME"},
                {"srv_version", &hwVersion, "SRV_VERSION"},
                {"srv_serial", &hwSerial, "SRV_SERIAL"},
            };
            for (const auto& t : texts) {
                auto it = sysinfo.find(t.key);
                if (it == sysinfo.end())
                    continue;
                *t.member = it->get<std::string>();
                factory.add(t.column, *t.member);
            }
        }
        if (isObject && sysinfo.contains("lac")) {
            const auto& l = sysinfo["lac"];
            if (l.is_object() && l.contains("installed") && l["installed"].get<bool>()) {
                lacFound = true;
                factory.add("SRV_LAC_FOUND", 1);
                if (l.contains("version"))
                    factory.add("SRV_LAC_VERSION", l["version"].get<std::string>());
                // The default is used just once. A network that is already stored is neither
                // replaced nor written again.
                if (lacNetwork.empty()) {
                    lacNetwork = kLacNetwork;
                    factory.add("SRV_LAC_NETWORK", lacNetwork);
                }
            }
        } else {
            lacFound = false;
            factory.add("SRV_LAC_FOUND", 0);
        }
        // Copies for the address stage below, which runs without the lock.
        lac = lacFound;
        network = lacNetwork;
    }
    if (factory.size() == 0)
        return;

    {
        // The server's id takes the placeholder after the collected columns, for example :14 after
        // 13 of them.
        std::string where = "SRV_ID=:" + std::to_string(factory.size() + 1);
        auto st = factory.getUpdateStmt(conn, "SERVERS", where.c_str(), 0);
        st->bindUInt64(&serverId);
        st->execute();
    }

    if (isObject && sysinfo.contains("interfaces")) {
        {
            // All addresses are first marked as gone, and each one reported is then marked as
            // found. With A and B stored and B and C reported, A stays at 0, B returns to 1 and C
            // is inserted. Rows aren't deleted, so groups that refer to a vanished address keep
            // their reference.
            auto st = conn.prepare("UPDATE IPS SET IP_FOUND=0 WHERE IP_SERVERID=:1");
            st->bindUInt64(&serverId);
            st->execute();
        }
        std::unique_ptr<IpNetwork> container;
        if (lac && !network.empty())
            container = std::make_unique<IpNetwork>(network);
        const auto& interfaces = sysinfo["interfaces"];
        for (auto it = interfaces.begin(); it != interfaces.end(); ++it) {
            const std::string name = it.key();
            const nlohmann::json& iface = it.value();
            std::string mac;
            if (iface.is_object() && iface.contains("mac"))
                mac = iface["mac"].get<std::string>();
            // Stands in for a missing list, so that the loops below simply do nothing.
            const nlohmann::json empty = nlohmann::json::array();
            const nlohmann::json& ips = iface.is_object() && iface.contains("ips") ? iface["ips"] : empty;
            if (container) {
                // One address inside the LAC network is enough to leave out the whole interface.
                // Its stored addresses then stay marked as not found.
                bool skip = false;
                for (const auto& ip : ips)
                    if (container->contains(::IpAddress(ip["addr"].get<std::string>())))
                        skip = true;
                if (skip) {
                    Log::logf(Log::DEBUG, 0, nullptr, 0, "Skipping interface %s (LAC)", name.c_str());
                    continue;
                }
            }
            // An interface is known by server and name. 0 means that there is no row yet and one
            // has to be inserted.
            uint64_t ifId = 0;
            {
                auto st = conn.prepare("SELECT IF_ID FROM INTERFACES WHERE IF_SERVERID=:1 AND IF_NAME=:2");
                st->bindUInt64(&serverId);
                st->bindString(name.c_str());
                st->execute();
                if (DB::Row* row = st->fetchRow())
                    ifId = row->uint64("IF_ID");
            }
            if (ifId == 0) {
                auto st = conn.prepare("INSERT INTO INTERFACES (IF_SERVERID, IF_NAME, IF_MAC) VALUES (:1, :2, :3)");
                st->bindUInt64(&serverId);
                st->bindString(name.c_str());
                // An unknown hardware address is stored as NULL, which getDetails() relies on: two
                // interfaces without one must not be merged into a card.
                st->bindString(mac.empty() ? nullptr : mac.c_str());
                st->execute();
                ifId = conn.lastInsertId();
            }
            for (const auto& ip : ips) {
                uint32_t version = ipNumber<uint32_t>(ip["version"]);
                // The prefix length comes under "mask" for IPv4 and under "prefix" for IPv6. Any
                // other version gets 0.
                int32_t prefix = version == 4 ? ipNumber<int32_t>(ip["mask"]) : version == 6 ? ipNumber<int32_t>(ip["prefix"]) : 0;
                const std::string addr = ip["addr"].get<std::string>();
                uint64_t affected;
                {
                    auto st = conn.prepare(
                        "UPDATE IPS SET IP_FOUND=1, IP_INTERFACEID=:1, IP_NETMASK=:2 WHERE IP_SERVERID=:3 AND "
                        "IP_VERSION=:4 AND IP_ADDRESS=:5");
                    st->bindUInt64(&ifId);
                    st->bindInt32(&prefix);
                    st->bindUInt64(&serverId);
                    st->bindUInt32(&version);
                    st->bindString(addr.c_str());
                    st->execute();
                    // Zero means the address is new and has to be inserted. Since the sweep above
                    // set IP_FOUND to 0, the first report of a known address really changes its
                    // row and is counted, even by a database that counts only changed rows.
                    affected = st->affectedRows();
                }
                if (affected == 0) {
                    auto st = conn.prepare("INSERT INTO IPS (IP_SERVERID, IP_INTERFACEID, IP_VERSION, IP_ADDRESS, "
                                           "IP_NETMASK, IP_FOUND) VALUES (:1, :2, :3, :4, :5, 1)");
                    st->bindUInt64(&serverId);
                    st->bindUInt64(&ifId);
                    st->bindUInt32(&version);
                    st->bindString(addr.c_str());
                    st->bindInt32(&prefix);
                    st->execute();
                }
            }
        }
    }

    std::lock_guard<std::mutex> lock(mutex);
    // Starts closed with every report, so a permission that the agent no longer sends is
    // withdrawn.
    terminal = TERMINAL_NO;
    if (qvVersionInt > 29999999999ULL && isObject && sysinfo.contains("terminal") && sysinfo["terminal"].is_string()) {
        // An unknown text gives no permission. Note that terminalText() works the other way round
        // and ends in "all", so a new level has to be added to both.
        const std::string t = sysinfo["terminal"].get<std::string>();
        terminal = t == "all" ? TERMINAL_ALL : t == "root" ? TERMINAL_ROOT : t == "users" ? TERMINAL_USERS : TERMINAL_NO;
    }
}

// ------------------------------------------------------------- detail view

nlohmann::json Server::getMemoryStats(DB::Connection& conn) const
{
    // Stays null when the server has no memory row, and getDetails() then leaves the section out.
    nlohmann::json out;
    auto st = conn.prepare("SELECT RRA_VALUE1, RRA_VALUE2, RRA_VALUE3, RRA_VALUE4 FROM "
                           "RRA_MEM WHERE RRA_SERVERID=:1 AND RRA_LEVEL=0");
    uint64_t id = serverId;
    st->bindUInt64(&id);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        return out;
    auto v = [row](const char* c) -> int64_t { return row->isNull(c) ? 0 : row->int64(c); };
    if (v("RRA_VALUE2") > 0)
        out["ram"] = {{"total", v("RRA_VALUE1")}, {"free", v("RRA_VALUE2")}};
    if (v("RRA_VALUE4") > 0)
        out["swap"] = {{"total", v("RRA_VALUE3")}, {"free", v("RRA_VALUE4")}};
    return out;
}

nlohmann::json Server::getDetails(DB::Connection& conn) const
{
    // The conversion takes the lock and releases it again. The queries below run without it.
    nlohmann::json out = static_cast<nlohmann::json>(*this);
    uint64_t id = serverId;
    nlohmann::json memory = getMemoryStats(conn);
    if (memory.is_object() && !memory.empty())
        out["memory"] = memory;

    nlohmann::json disk = nlohmann::json::array();
    {
        auto st = conn.prepare("SELECT RRA_MOUNT, RRA_VALUE1, RRA_VALUE2 FROM RRA_DISK WHERE "
                               "RRA_SERVERID=:1 AND RRA_LEVEL=0 ORDER BY RRA_MOUNT");
        st->bindUInt64(&id);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            disk.push_back({{"mount", row->string("RRA_MOUNT") ? row->string("RRA_MOUNT") : ""},
                {"total", row->isNull("RRA_VALUE1") ? 0 : row->int64("RRA_VALUE1")},
                {"free", row->isNull("RRA_VALUE2") ? 0 : row->int64("RRA_VALUE2")}});
    }
    if (!disk.empty())
        out["disk"] = disk;

    nlohmann::json network = nlohmann::json::array();
    nlohmann::json group;
    uint64_t groupId = 0;
    // Finishes the current card and drops it if it has no address. A missing list reads as null
    // here, and null counts as empty. Resetting the group to null makes a second call harmless.
    auto close = [&network, &group]() {
        if (group.is_null())
            return;
        if (!group["ipv4"].empty() || !group["ipv6"].empty())
            network.push_back(group);
        group = nullptr;
    };
    // The grouping below depends on this order, which keeps the rows of one interface together. An
    // interface without addresses comes as one row with NULLs.
    auto st = conn.prepare(
        "SELECT IF_ID, IF_NAME, IF_MAC, IP_VERSION, IP_ADDRESS, IP_NETMASK FROM INTERFACES LEFT JOIN IPS ON "
        "(IF_ID=IP_INTERFACEID AND IP_FOUND=1) WHERE IF_SERVERID=:1 ORDER BY IF_NAME, IP_VERSION, IP_ADDRESS");
    st->bindUInt64(&id);
    st->execute();
    while (DB::Row* row = st->fetchRow()) {
        const uint64_t ifId = row->uint64("IF_ID");
        const std::string name = row->string("IF_NAME") ? row->string("IF_NAME") : "";
        const bool hasMac = !row->isNull("IF_MAC");
        const std::string mac = hasMac ? row->string("IF_MAC") : "";
        // Consecutive interfaces with one hardware address are one card.
        bool joins = !group.is_null() &&
                     (ifId == groupId || (hasMac && group.contains("mac") && group["mac"] == mac));
        // If "a" and "b" follow each other with the same hardware address, they form one card
        // named "a". groupId stays that of "a", so each row of "b" joins through the hardware
        // address.
        if (!joins) {
            close();
            group = {{"name", name}};
            if (hasMac)
                group["mac"] = mac;
            groupId = ifId;
        }
        if (!row->isNull("IP_ADDRESS") && !row->isNull("IP_NETMASK") && !row->isNull("IP_VERSION")) {
            nlohmann::json a = {{"address", row->string("IP_ADDRESS")},
                {"netmask", std::to_string(row->int32("IP_NETMASK"))}};
            // Only an address from another interface than the one the card is named after carries
            // its own name.
            if (name != group["name"].get<std::string>())
                a["ifName"] = name;
            const uint32_t version = row->uint32("IP_VERSION");
            if (version == 4)
                group["ipv4"].push_back(a);
            else if (version == 6)
                group["ipv6"].push_back(a);
        }
    }
    // The loop closes a card when the next one begins, so the last one has to be closed here.
    close();
    if (!network.empty())
        out["network"] = network;
    return out;
}

// The join leaves out addresses that have no interface row. IPv4 comes before IPv6.
std::vector<IpAddress> Server::getIps(DB::Connection& conn) const
{
    std::vector<IpAddress> out;
    auto st = conn.prepare("SELECT * FROM IPS, INTERFACES WHERE IP_SERVERID=:1 AND IP_FOUND=1 AND IP_INTERFACEID=IF_ID "
                           "ORDER BY IP_VERSION, IP_ADDRESS, IF_NAME");
    uint64_t id = serverId;
    st->bindUInt64(&id);
    st->execute();
    while (DB::Row* row = st->fetchRow())
        out.emplace_back(row, language);
    return out;
}

Server::Server(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

// One object for the whole process, made on the first call and never registered. It has the field
// rules but no server behind it.
Server& Server::rulesProbe()
{
    static Server probe{DescribeRules{}};
    return probe;
}

} // namespace Objects
