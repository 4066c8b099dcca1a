// Queries over contracts: the usage under a reseller contract, the IP
// groups, PHP runtimes, settings and applications a contract may use, the
// system users of a server, a server's summary, the search box's group and
// the web sessions to tell about a contract.

#include "server/Objects/Accounts/Account.h"

#include "server/Objects/Accounts/SearchGroup.h"
#include "server/Objects/Servers/IpGroup.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/Permissions.h"
#include "server/Objects/Web/PhpSettingAccount.h"
#include "server/Objects/Web/WebRuntime.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"

#include <mutex>

namespace Objects {

// Adds up what the contracts sharing this contract's _rcid may use; _rcid, not _id, selects them.
// A nonzero excludedId leaves that contract out, so a caller can count the others without it; 0
// leaves none out.
AccountUsage Account::loadUsage(DB::Connection& db, unsigned long excludedId) const
{
    // Each pair is the column name without its HC_ or HP_ prefix, then the alias read back below.
    // The entry with a null first member marks shell access, which is a level and cannot be
    // summed.
    static const char* const columns[][2] = {
        {"APPS", "APPS"},         {"MAXCUSTOMERS", "MAXCUSTOMERS"}, {"CRONJOBS", "CRONJOBS"},
        {"DATABASES", "DBS"},     {"DYNDNS", "DYNDNS"},             {"EXTDOMAINS", "EXTDOMAINS"},
        {"FTPACCOUNTS", "FTPACCOUNTS"}, {"MAILADDRS", "MAILADDRS"}, {"MAILBOXES", "MAILBOXES"},
        {"MAILQUOTA", "MAILQUOTA"}, {"BACKUP_MANUAL", "BACKUP_MANUAL"}, {nullptr, "SHELL"},
        {"SUBDOMAINS", "SUBDOMAINS"}, {"MAXUSERS", "MAXUSERS"},   {"WEBSPACE", "WEBSPACE"},
    };
    std::string sql = "SELECT ";
    bool first = true;
    for (const auto& c : columns) {
        sql += first ? "" : ", ";
        first = false;
        if (!c[0]) {
            // The highest level among the contracts is taken, since adding levels would give a
            // meaningless number.
            sql += "MAX(COALESCE(HC_SHELLACCESS, HP_SHELLACCESS)) AS SHELL";
            continue;
        }
        // The contract's own column wins; where it is NULL the plan's value counts.
        const std::string e = std::string("COALESCE(HC_") + c[0] + ", HP_" + c[0] + ")";
        // -1 means unlimited and must not enter the sum. Limits 5 and 3 give 8, while 5, -1 and 3
        // give -1 and not 7.
        sql += "IF(MIN(" + e + ") = -1, -1, SUM(" + e + ")) AS " + c[1];
    }
    sql += " FROM HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID) WHERE HC_RCID=:1";
    if (excludedId)
        sql += " AND HC_ID <> :2";
    // The text holds :2 only with an exclusion, so the second bind below depends on the same
    // condition.
    auto s = db.prepare(sql.c_str());
    uint64_t rcid = _rcid, excluded = excludedId;
    s->bindUInt64(&rcid);
    if (excludedId)
        s->bindUInt64(&excluded);
    s->execute();
    AccountUsage u;
    if (DB::Row* row = s->fetchRow()) {
        // An aggregate without matching contracts still returns one row, with NULL in its columns;
        // these count as 0.
        auto v = [row](const char* c) { return row->isNull(c) ? int64_t(0) : row->int64(c); };
        u.apps = v("APPS");
        u.backupCount = v("BACKUP_MANUAL");
        u.cronjobs = v("CRONJOBS");
        u.customers = v("MAXCUSTOMERS");
        u.databases = v("DBS");
        u.dynDns = v("DYNDNS");
        u.extDomains = v("EXTDOMAINS");
        u.ftpAccounts = v("FTPACCOUNTS");
        u.mailaddrs = v("MAILADDRS");
        u.mailboxes = v("MAILBOXES");
        u.mailquota = v("MAILQUOTA");
        u.shell = v("SHELL");
        u.subdomains = v("SUBDOMAINS");
        u.users = v("MAXUSERS");
        u.webspace = v("WEBSPACE");
    }
    return u;
}

// Lists the IP groups on the contract's web server that it may use, by name, leaving out groups
// without an address. With no group of its own (_ipGroupId 0) it gets the type 0 groups, its own
// type 1 groups and those opened to it or its reseller contract by IPGROUPCONFIG; otherwise its
// fixed group and its own type 1 groups.
std::list<IpGroup> Account::getIpGroups(DB::Connection& db) const
{
    std::string sql = "SELECT IG_ID, IG_NAME, (SELECT COUNT(*) FROM IPGROUPADDRS WHERE IGA_GROUPID=IG_ID) AS IPCOUNT "
                      "FROM WEBSERVERS, IPGROUPS";
    uint64_t server = _serverId, id = _id, rcid = _rcid, own = _ipGroupId;
    // The join can yield a group once per matching configuration row; GROUP BY folds these into
    // one.
    if (_ipGroupId == 0)
        sql += " LEFT JOIN IPGROUPCONFIG ON (IG_ID=IGC_IGID) WHERE WS_SERVERID=:1 AND WS_ID=IG_SERVERID AND (IG_TYPE=0 "
               "OR (IG_CONTRACTID=:2 AND IG_TYPE=1) OR (IGC_CONTRACTID_TO=:2 AND IGC_TYPE=1) OR "
               "(IGC_CONTRACTID_FROM=:3 AND IGC_TYPE=0)) GROUP BY IG_ID, IG_NAME";
    else
        sql += " WHERE WS_SERVERID=:1 AND WS_ID=IG_SERVERID AND (IG_ID=:2 OR (IG_CONTRACTID=:3 AND IG_TYPE=1)) GROUP "
               "BY IG_ID, IG_NAME";
    // The address count is an alias of the inner query, which its own WHERE could not test, hence
    // the outer SELECT.
    sql = "SELECT IG_ID FROM (" + sql + ") G WHERE IPCOUNT>0 ORDER BY IG_NAME";
    auto s = db.prepare(sql.c_str());
    s->bindUInt64(&server);
    // The placeholders change meaning with the case: :2 is the contract and :3 the reseller
    // contract here, but :2 is the fixed group and :3 the contract in the other. The binds must
    // follow the same condition as the text.
    if (_ipGroupId == 0) {
        s->bindUInt64(&id);
        s->bindUInt64(&rcid);
    } else {
        s->bindUInt64(&own);
        s->bindUInt64(&id);
    }
    s->execute();
    // The ids are read to the end first, because building each group is handed the same
    // connection.
    std::vector<uint64_t> ids;
    while (DB::Row* row = s->fetchRow())
        ids.push_back(row->uint64("IG_ID"));
    std::list<IpGroup> groups;
    for (uint64_t g : ids)
        groups.emplace_back(db, static_cast<unsigned long>(g), language);
    return groups;
}

// Raises the update counter of the contracts that have a subdomain in the group. Returns false
// when no contract uses it. COALESCE is needed because NULL + 1 stays NULL, which would lose the
// mark.
bool Account::markForUpdatesByIpGroupId(DB::Connection& db, unsigned long ipGroupId)
{
    auto s = db.prepare("UPDATE HOSTINGCONTRACTS SET HC_UPDATESTATUS=COALESCE(HC_UPDATESTATUS, 0)+1 WHERE HC_ID IN ("
                        "SELECT DISTINCT D_CONTRACTID FROM SUBDOMAINS, DOMAINS WHERE SD_IPGROUPID=:1 AND "
                        "SD_DOMAINID=D_ID)");
    uint64_t group = ipGroupId;
    s->bindUInt64(&group);
    s->execute();
    return s->affectedRows() > 0;
}

// Sets bit 8 in the status of the type 0 accounts on this server whose contract or plan has shell
// access 1. The other bits are kept and a second run changes nothing: 3 becomes 11, and 11 stays
// 11.
void Account::updateSftponlyAccounts(Server& server, DB::Connection& db)
{
    // The rows are collected in a block of their own, so the SELECT is finished before the updates
    // use the connection.
    std::vector<std::pair<uint64_t, uint64_t>> rows;
    {
        auto s = db.prepare("SELECT AC_ID, AC_STATUS FROM ACCOUNTS LEFT JOIN HOSTINGCONTRACTS ON "
                            "(ACCOUNTS.AC_CONTRACTID=HC_ID) LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID) WHERE "
                            "ACCOUNTS.AC_TYPE=0 AND (HP_SHELLACCESS=1 OR HC_SHELLACCESS=1) AND HC_SERVERID=:1 AND "
                            "AC_DELETED=0 AND HC_DELETED=0");
        uint64_t id = server.getId();
        s->bindUInt64(&id);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            rows.emplace_back(row->uint64("AC_ID"), row->uint64("AC_STATUS"));
    }
    for (auto& [id, status] : rows) {
        uint64_t next = status | 8;
        auto s = db.prepare("UPDATE ACCOUNTS SET AC_STATUS=:1 WHERE AC_ID=:2");
        s->bindUInt64(&next);
        s->bindUInt64(&id);
        s->execute();
    }
}

// NULL logins are dropped in the query, so each row read below has a text to copy.
std::list<std::string> Account::getAccountUsernames(DB::Connection& db, unsigned long serverId)
{
    auto s = db.prepare("select AC_LOGIN from HOSTINGCONTRACTS, ACCOUNTS WHERE AC_CONTRACTID=HC_ID AND AC_TYPE=0 AND "
                        "AC_LOGIN IS NOT NULL AND HC_SERVERID=:1");
    uint64_t id = serverId;
    s->bindUInt64(&id);
    s->execute();
    std::list<std::string> out;
    while (DB::Row* row = s->fetchRow())
        out.emplace_back(row->string("AC_LOGIN"));
    return out;
}

// Keys without content are left out instead of being sent empty or false, so a reader must take a
// missing key as no hostname, no description, no flags or no terminal.
nlohmann::json getServerInfo(DB::Connection& db, unsigned long serverId)
{
    auto server = Server::get(db, serverId, "en");
    nlohmann::json out = nlohmann::json::object();
    // Held until the return, so that the fields come from one state of the server with respect to
    // others taking this mutex.
    std::lock_guard<std::mutex> lock(server->mutex);
    out["id"] = server->hostId;
    if (!server->hostname.empty())
        out["hostname"] = server->hostname;
    if (!server->serverDescription.empty())
        out["description"] = server->serverDescription;
    nlohmann::json flags = nlohmann::json::array();
    if (!server->clientConnected)
        flags.push_back("offline");
    if (server->lacFound)
        flags.push_back("lac");
    if (!flags.empty())
        out["flags"] = std::move(flags);
    // Other terminal modes leave the key out.
    if (server->terminal == Server::TERMINAL_USERS || server->terminal == Server::TERMINAL_ALL)
        out["terminal"] = true;
    return out;
}

nlohmann::json Account::search(DB::Connection& db, const UserInfo& user, const std::string& text, uint32_t offset,
                               uint32_t limit)
{
    // The condition is handed over as text, so its :6 must stay the number under which searchGroup
    // binds the search text. The group is constant and built once, on the first call.
    static const SearchGroup contracts = {"accounts", "Accounts", "accounts", "HC_NAME", "",
        "(HC_NAME LIKE :6 OR HC_COMMENT LIKE :6)", "DISTINCT HC_NAME", "SELECT *", "ORDER BY HC_NAME", "HC_NAME"};
    return searchGroup(db, user, text, offset, limit, contracts);
}

// Lists the PHP runtimes found on the contract's server that fit its PHP mode. A restricted
// runtime is offered when the contract has _phpRestricted, or when its id is keep, so that a
// runtime already in use can stay in the list.
nlohmann::json Account::getPhpVersions(DB::Connection& db, uint64_t keep) const
{
    std::string sql = "SELECT * FROM WEBRUNTIMES WHERE WR_SERVERID=:1 AND WR_LANGUAGE=1 AND WR_FOUND=1";
    // With _phpRestricted there is no filter that keep would have to get past. This flag steers
    // both the text and the bind, which must agree on whether :2 exists.
    const bool withKeep = !_phpRestricted && keep != 0;
    if (!_phpRestricted)
        sql += std::string(" AND (WR_RESTRICTED=0") + (withKeep ? " OR WR_ID=:2" : "") + ")";
    sql += " ORDER BY WR_PRIO, WR_VERSION";
    auto s = db.prepare(sql.c_str());
    uint64_t server = _serverId;
    s->bindUInt64(&server);
    if (withKeep)
        s->bindUInt64(&keep);
    s->execute();
    nlohmann::json out = nlohmann::json::array();
    while (DB::Row* row = s->fetchRow()) {
        const uint64_t api = row->uint64("WR_API");
        // WR_API is a bit field: bit 1 is needed for suPHP and FastCGI, bit 2 for FPM. A runtime
        // with 2 is skipped under FastCGI and kept under FPM, one with 3 passes both; other modes
        // are not filtered.
        if ((_php == "suPHP" || _php == "FastCGI") && !(api & 1))
            continue;
        if (_php == "FPM" && !(api & 2))
            continue;
        nlohmann::json runtime = WebRuntime(row, language).compactJson();
        // Tested after the mode filter, so the mark goes to the first runtime really listed, and
        // just when its priority is 0. Priorities 0, 0, 10 mark the first entry; 10, 20 mark none.
        if (row->uint64("WR_PRIO") == 0 && out.empty())
            runtime["default"] = true;
        out.push_back(std::move(runtime));
    }
    return out;
}

// A non-empty identifier gives the account level whoever the user is; with an empty one the user's
// customer must be the contract's owner.
std::list<std::shared_ptr<PhpSettingAccount>> Account::loadAvailablePhpSettings(DB::Connection& db,
                                                                                const UserInfo& user,
                                                                                const std::string& identifier) const
{
    // The owner acts at level 1, as the overrides' save judges it; the
    // contract's own customer below a reseller does not.
    const auto level = !identifier.empty() || user.getCustomerId() == _ownerId ? PhpSettingAccount::MODIFY_ACCOUNT
                                                                                   : PhpSettingAccount::MODIFY_USER;
    return PhpSettingAccount::getList(db, _id, level, language);
}

// Lists the contract's applications with status 10 as id and name. An entry lacking either is
// skipped; without applications the result is an empty array, not null.
nlohmann::json Account::getAvailableApps(DB::Connection& db) const
{
    auto s = db.prepare("SELECT APP_NAME, AR_NAME FROM APPS, APPREPO WHERE APP_CONTRACTID=:1 AND APP_STATUS=10 AND "
                        "APP_APPID=AR_ID ORDER BY AR_NAME");
    uint64_t id = _id;
    s->bindUInt64(&id);
    s->execute();
    nlohmann::json out = nlohmann::json::array();
    while (DB::Row* row = s->fetchRow()) {
        if (row->isNull("APP_NAME") || row->isNull("AR_NAME"))
            continue;
        out.push_back({{"id", row->string("APP_NAME")}, {"name", row->string("AR_NAME")}});
    }
    return out;
}

// A customer holds the right through a group unless its own row for it is
// negative, or through its own positive row; its user through a group or
// an own row, or as the customer's main user. Sessions of other user types
// (API, command line, onboarding) never get browser pushes.
std::list<UUID> Account::getSessions(DB::Connection& db, const std::string& name, uint32_t module, uint32_t permission)
{
    // Copied out of the row inside the block, so this statement is finished before the overload
    // below runs its query. An unknown contract name gives an empty list, not an error.
    uint64_t contractId = 0;
    {
        auto st = db.prepare("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME=:1");
        st->bindString(name.c_str());
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row)
            return {};
        contractId = row->uint64("HC_ID");
    }
    return getSessions(db, contractId, module, permission);
}

std::list<UUID> Account::getSessions(DB::Connection& db, uint64_t contractId, uint32_t module, uint32_t permission)
{
    uint32_t type = Permissions::OBJ_HOSTINGCONTRACT;
    // A session must pass both lists: its customer holds the right on this contract, and its user
    // holds it too. The pair 0/0 in the user list is the main user's, so it is matched without
    // looking at the object.
    auto st = db.prepare(
        "SELECT S_UUID FROM SESSIONS, USERS WHERE S_FREE=0 AND S_USERTYPE=0 AND S_USERID=U_ID AND U_CUSTOMERID IN ("
        "SELECT GC_CUSTOMERID FROM (GROUPCUSTOMERS, GROUPPERMISSIONS) LEFT JOIN CUSTOMERPERMISSIONS ON "
        "(CP_CUSTOMERID=GC_CUSTOMERID AND CP_MODULEID=GP_MODULEID AND CP_PERMISSIONID=GP_PERMISSIONID AND "
        "CP_OBJECTTYPE=GC_OBJECTTYPE AND CP_OBJECTID=GC_OBJECTID) WHERE GC_GROUPID=GP_GROUPID AND GP_MODULEID=:3 AND "
        "GP_PERMISSIONID=:4 AND GC_OBJECTTYPE=:1 AND GC_OBJECTID=:2 AND (CP_NEG IS NULL OR CP_NEG=0) "
        "UNION SELECT CP_CUSTOMERID FROM CUSTOMERPERMISSIONS WHERE CP_MODULEID=:3 AND CP_PERMISSIONID=:4 AND "
        "CP_OBJECTTYPE=:1 AND CP_OBJECTID=:2 AND CP_NEG=0) AND U_ID IN ("
        "SELECT GU_USERID FROM GROUPUSERS, GROUPPERMISSIONS WHERE GU_GROUPID=GP_GROUPID AND ((GP_MODULEID=0 AND "
        "GP_PERMISSIONID=0) OR (GP_MODULEID=:3 AND GP_PERMISSIONID=:4 AND GU_OBJECTTYPE=:1 AND GU_OBJECTID=:2)) "
        "UNION SELECT UP_USERID FROM USERPERMISSIONS WHERE (UP_MODULEID=0 AND UP_PERMISSIONID=0) OR (UP_MODULEID=:3 "
        "AND UP_PERMISSIONID=:4 AND UP_OBJECTTYPE=:1 AND UP_OBJECTID=:2)) ORDER BY S_ID");
    // Bound by placeholder number, not by first appearance in the text: type, contract, module,
    // permission. Each value is bound once though the text repeats it.
    st->bindUInt32(&type);
    st->bindUInt64(&contractId);
    st->bindUInt32(&module);
    st->bindUInt32(&permission);
    st->execute();
    std::list<UUID> sessions;
    while (DB::Row* row = st->fetchRow()) {
        if (row->isNull("S_UUID"))
            continue;
        const std::string text = row->string("S_UUID");
        if (!text.empty())
            sessions.emplace_back(text);
    }
    return sessions;
}

std::list<Account::ProviderSession> Account::providerSessions(DB::Connection& db, uint64_t contractId)
{
    auto st = db.prepare(
        "SELECT S_UUID, U_ID, U_CUSTOMERID FROM HOSTINGCONTRACTS, CUSTOMERS OWN, CUSTOMERS UP, USERS, SESSIONS WHERE "
        "HC_ID=:1 AND OWN.CUST_ID=HC_CUSTOMERID AND UP.CUST_IDLEFT < OWN.CUST_IDLEFT AND UP.CUST_IDRIGHT > "
        "OWN.CUST_IDRIGHT AND U_CUSTOMERID=UP.CUST_ID AND U_DELETED=0 AND S_USERID=U_ID AND S_FREE=0 AND "
        "S_USERTYPE=0 ORDER BY S_ID");
    st->bindUInt64(&contractId);
    st->execute();
    std::list<ProviderSession> sessions;
    while (DB::Row* row = st->fetchRow()) {
        if (row->isNull("S_UUID"))
            continue;
        const std::string text = row->string("S_UUID");
        // The customer comes before the user here, the reverse of their order in the SELECT.
        if (!text.empty())
            sessions.push_back({UUID(text), row->uint32("U_CUSTOMERID"), row->uint32("U_ID")});
    }
    return sessions;
}

} // namespace Objects
