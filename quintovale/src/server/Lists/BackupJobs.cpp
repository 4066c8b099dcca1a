/*
 * Lists backup jobs as JSON in two ways: an overview over all contracts the caller may reach, and
 * the jobs of one kind under a single account. Both take the caller's rights set, named PERM, from
 * permissionScope and join the jobs to it; the overview adds the jobs of customers below the
 * caller as a second part of a UNION. In each list count and query must select the same rows, or
 * the pages don't add up to the total. Placeholders are numbered in the order of the binds, so the
 * scope comes first, then the filters, then the limit.
 */
#include "server/Lists/BackupJobs.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Backup/Backup.h"
#include "server/Session/AuthSession.h"

#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace Lists {

const std::vector<std::string> BackupJobs::showOptions;
const std::vector<std::string> BackupJobs::sortOptions{"created", "started", "name"};
const std::map<std::string, const char*> BackupJobs::filterOptions;

const std::vector<std::string> Backups::showOptions;
const std::vector<std::string> Backups::sortOptions;
const std::map<std::string, const char*> Backups::filterOptions;

namespace {

// The caller's key is only compared with the table, and fixed text goes into the SQL. An unknown
// or empty key sorts by newest first, whatever the direction asked for. Creation time breaks ties
// between equal names or start times.
const char* jobsOrderBy(const std::string& key, bool desc)
{
    struct Order {
        const char* key;
        const char* asc;
        const char* desc;
    };
    static const Order orders[] = {
        {"created", "BJ_CREATED", "BJ_CREATED DESC"},
        {"started", "BJ_STARTED, BJ_CREATED", "BJ_STARTED DESC, BJ_CREATED DESC"},
        {"name", "BJ_OBJECTNAME, BJ_CREATED", "BJ_OBJECTNAME DESC, BJ_CREATED DESC"},
    };
    for (const Order& o : orders)
        if (key == o.key)
            return desc ? o.desc : o.asc;
    // Newest first.
    return "BJ_CREATED DESC";
}

// The customer part of the overview: the contracts of every customer below
// the caller, whatever the depth. :1 is the caller's customer.
const char kCustomerPart[] = " FROM CUSTOMERS C1, CUSTOMERS C2, HOSTINGCONTRACTS, BACKUPJOBS";
// Customers are a nested set: those below the caller have left and right bounds strictly inside
// the caller's, so the caller's own contracts are not in this part. Nothing here binds :1; it
// relies on the scope having bound the caller's customer first.
const char kCustomerWhere[] = " WHERE C1.CUST_ID=:1 AND C2.CUST_IDLEFT > C1.CUST_IDLEFT AND C2.CUST_IDRIGHT < "
                              "C1.CUST_IDRIGHT AND C2.CUST_ID=HC_CUSTOMERID AND HC_ID=BJ_CONTRACTID";

// Gives an empty text for a NULL or empty date, which makes query leave the key out.
std::string timeText(DB::Row* row, const char* column)
{
    if (row->isNull(column))
        return std::string();
    Date d(row->datetime(column));
    return d.empty() ? std::string() : d.toIso8601();
}

// A code without a name gives nullptr, and query then shows the number itself: 7 comes out as "7".
const char* overviewStatus(uint32_t status)
{
    switch (status) {
    case 0: return "queued";
    case 5: return "running";
    case 6: return "ok";
    case 8: return "error";
    case 10: return "aborted";
    default: return nullptr;
    }
}

} // namespace

// Decides for count and query alike whether the customer part is added.
bool BackupJobs::withCustomers() const
{
    return session->hasPermission(Rights::PANEL_CUSTOMERS);
}

uint32_t BackupJobs::count(DB::Connection& connection)
{
    if (rowCountValid)
        return rowCount;
    Binds binds;
    std::string scope = permissionScope(binds, Rights::HOSTING_BACKUP, Permissions::OBJ_HOSTINGCONTRACT);
    std::string permSearch, custSearch;
    // One bound pattern serves both parts, so its number is taken before it is added: after five
    // scope values each LIKE reads :6. The customer part also searches the customer number.
    if (!search.empty()) {
        const std::string n = std::to_string(binds.next());
        binds.add(searchPattern);
        permSearch = " AND BJ_OBJECTNAME LIKE :" + n;
        custSearch = " AND (BJ_OBJECTNAME LIKE :" + n + " OR C2.CUST_CID LIKE :" + n + ")";
    }
    // Counted as the rows come: a job that both parts find is listed twice
    // (once with its customer's number), so it is counted twice.
    std::string sql = "SELECT COUNT(*) AS ROWCOUNT FROM (SELECT DISTINCT BJ_ID, 0 AS PART FROM " + scope +
                      " , BACKUPJOBS WHERE PERM.CP_OBJECTID=BJ_CONTRACTID" + permSearch;
    // UNION drops equal rows; the differing PART value, 0 or 1, is what keeps a job found by both
    // parts as two.
    if (withCustomers())
        sql += std::string(" UNION SELECT BJ_ID, 1 AS PART") + kCustomerPart + kCustomerWhere + custSearch;
    sql += ") A";
    return runCount(connection, sql, binds, "Got no account result");
}

// Repeats the scope and search of count with full rows. A change to a condition in one has to be
// made in the other as well.
nlohmann::json BackupJobs::query(DB::Connection& connection)
{
    nlohmann::json out = nlohmann::json::array();
    if (knownEmpty())
        return out;
    Binds binds;
    std::string scope = permissionScope(binds, Rights::HOSTING_BACKUP, Permissions::OBJ_HOSTINGCONTRACT);
    std::string permSearch, custSearch;
    if (!search.empty()) {
        const std::string n = std::to_string(binds.next());
        binds.add(searchPattern);
        permSearch = " AND BJ_OBJECTNAME LIKE :" + n;
        custSearch = " AND (BJ_OBJECTNAME LIKE :" + n + " OR C2.CUST_CID LIKE :" + n + ")";
    }
    // The NULL columns stand in for the customer number and levels, as both sides of a UNION need
    // the same columns. They also mark the rows that came through the caller's rights.
    std::string sql = "SELECT * FROM (SELECT DISTINCT BACKUPJOBS.*, BP_NAME, NULL AS CUST_CID, NULL AS CUST1_IDLEVEL, "
                      "NULL AS CUST2_IDLEVEL FROM " + scope +
                      " , BACKUPJOBS LEFT JOIN BACKUPPLANS ON (BJ_PLANID=BP_ID) WHERE PERM.CP_OBJECTID=BJ_CONTRACTID" +
                      permSearch + ") A";
    if (withCustomers())
        sql += std::string(" UNION SELECT BACKUPJOBS.*, BP_NAME, C2.CUST_CID, C1.CUST_IDLEVEL AS CUST1_IDLEVEL, "
                           "C2.CUST_IDLEVEL AS CUST2_IDLEVEL FROM CUSTOMERS C1, CUSTOMERS C2, HOSTINGCONTRACTS, "
                           "BACKUPJOBS LEFT JOIN BACKUPPLANS ON (BJ_PLANID=BP_ID)") +
               kCustomerWhere + custSearch;
    // Placed after the UNION, the order and the limit apply to both parts together. The limit's
    // values are bound last, behind the search pattern.
    sql += std::string(" ORDER BY ") + jobsOrderBy(sort, sortDesc);
    sql += limitSql(binds);
    auto st = connection.prepare(sql.c_str());
    binds.bind(*st);
    st->execute();
    static const char* const typeTexts[] = {nullptr, "webspace", "email", "database"};
    while (DB::Row* row = st->fetchRow()) {
        nlohmann::json j = nlohmann::json::object();
        j["id"] = session->encryptId(static_cast<uint32_t>(row->uint64("BJ_ID")));
        for (auto [key, column] : {std::pair{"created", "BJ_CREATED"}, std::pair{"started", "BJ_STARTED"},
                                   std::pair{"finished", "BJ_FINISHED"}}) {
            // A job that has not started or finished simply lacks that key.
            std::string t = timeText(row, column);
            if (!t.empty())
                j[key] = t;
        }
        if (!row->isNull("BJ_OBJECTNAME"))
            j["name"] = row->string("BJ_OBJECTNAME");
        if (!row->isNull("BJ_MESSAGE"))
            j["message"] = row->string("BJ_MESSAGE");
        if (row->uint32("BJ_DELETE") == 1)
            j["delete"] = true;
        const uint32_t type = row->uint32("BJ_TYPE");
        // The range check guards the array: entry 0 holds no text, and a type above 3 would read
        // past its end. Such jobs are listed without a type.
        if (type >= 1 && type <= 3)
            j["type"] = typeTexts[type];
        const uint32_t status = row->uint32("BJ_STATUS");
        const char* statusText = overviewStatus(status);
        j["status"] = statusText ? std::string(statusText) : std::to_string(status);
        if (!row->isNull("BJ_DATASIZE"))
            j["dataSize"] = row->uint64("BJ_DATASIZE");
        if (!row->isNull("BJ_ARCHIVESIZE"))
            j["archiveSize"] = row->uint64("BJ_ARCHIVESIZE");
        if (!row->isNull("BP_NAME"))
            j["schedule"] = row->string("BP_NAME");
        // A level is present only on rows of the customer part, so the caller's own jobs get no
        // customer number.
        if (!row->isNull("CUST1_IDLEVEL")) {
            std::string number = row->isNull("CUST_CID") ? std::string() : std::string(row->string("CUST_CID"));
            // Depth counts the levels between caller and customer. With the caller on level 2, a
            // direct customer on level 3 has depth 1 and shows as 1001; one on level 4 has depth 2
            // and shows as (1001).
            const int64_t depth = row->int64("CUST2_IDLEVEL") - row->int64("CUST1_IDLEVEL");
            j["customerId"] = depth == 0 || depth == 1 ? number : "(" + number + ")";
        }
        out.push_back(std::move(j));
    }
    return out;
}

Backups::Backups(DB::Connection& connection, const AuthSession* s, const TableQuery& q,
                 const std::map<std::string, std::string>& uriVariables)
    : List(connection, s, q)
{
    auto notFound = [this] {
        return Http::exception(Http::NOT_FOUND,
                               I18n::gettext(session->getLanguage(), "Object not found or not authorised for it"));
    };
    auto type = uriVariables.find("type");
    if (type == uriVariables.end())
        throw notFound();
    // A type other than "mail" or "db" counts as web space. The number is both the BJ_TYPE value
    // and, less one, the index into the kinds tables: "db" gives 3 and so the entry for databases.
    objectType = type->second == "mail" ? 2 : type->second == "db" ? 3 : 1;
    auto account = uriVariables.find("account");
    if (account == uriVariables.end())
        throw notFound();
    // The account text from the route is resolved to its id before the rights check, which needs
    // the id.
    accountId = Objects::Account(connection, account->second, session->getLanguage()).getId();
    static constexpr Permissions::Pair kinds[] = {Rights::HOSTING_WEBSPACE, Rights::HOSTING_MAIL,
                                                  Rights::HOSTING_DATABASES};
    // An account the caller may not see is answered as not found, so the answer doesn't confirm
    // that it exists.
    if (!callerSees(connection, *session, accountId, kinds[objectType - 1]))
        throw basic_Object::NotFoundException(session->getLanguage(), "Account", account->second);
    auto object = uriVariables.find("object");
    if (object != uriVariables.end())
        objectName = object->second;
}

// One of the three rights on the contract is enough, and the search stops at the first that holds.
// This only opens the list: fromWhere still draws its rows from the scope of the kind's own right.
bool Backups::callerSees(DB::Connection& connection, const UserInfo& caller, uint64_t contractId,
                         Permissions::Pair kindRight)
{
    const auto id = static_cast<uint32_t>(contractId);
    for (Permissions::Pair right : {Rights::HOSTING_CONTRACT, Rights::HOSTING_BACKUP, kindRight})
        if (caller.hasObjectPermission(connection, right, Permissions::OBJ_HOSTINGCONTRACT, id))
            return true;
    return false;
}

std::string Backups::fromWhere(Binds& binds) const
{
    // The order must match the object types 1 to 3. Each text names the account as :6, so the
    // scope before it has to bind exactly five values. Mailboxes and databases reach the contract
    // through their own tables, and internal databases are left out.
    static const struct {
        Permissions::Pair right;
        const char* tables;
    } kinds[] = {
        {Rights::HOSTING_WEBSPACE,
         " , HOSTINGCONTRACTS, BACKUPJOBS WHERE PERM.CP_OBJECTID=HC_ID AND BJ_TYPE=1 AND HC_ID=BJ_OBJECTID AND "
         "HC_ID=:6"},
        {Rights::HOSTING_MAIL,
         " , MAILBOXES, BACKUPJOBS WHERE PERM.CP_OBJECTID=MB_CONTRACTID AND BJ_TYPE=2 AND MB_ID=BJ_OBJECTID AND "
         "MB_CONTRACTID=:6"},
        {Rights::HOSTING_DATABASES,
         " , DBS, BACKUPJOBS WHERE PERM.CP_OBJECTID=DB_CONTRACTID AND BJ_TYPE=3 AND DB_ID=BJ_OBJECTID AND "
         "DB_INTERNAL=0 AND DB_CONTRACTID=:6"},
    };
    const auto& kind = kinds[objectType - 1];
    std::string sql = " FROM " + permissionScope(binds, kind.right, Permissions::OBJ_HOSTINGCONTRACT) + kind.tables;
    binds.add(static_cast<uint32_t>(accountId));
    if (!objectName.empty()) {
        // The number is read before the name is added: with the account at :6 the object name
        // becomes :7. The name must match in full, unlike the overview's search.
        sql += " AND BJ_OBJECTNAME=:" + std::to_string(binds.next());
        binds.add(objectName);
    }
    return sql;
}

uint32_t Backups::count(DB::Connection& connection)
{
    if (rowCountValid)
        return rowCount;
    // Queued jobs are counted as they are listed: the pages must add up to
    // "count".
    Binds binds;
    // Uses the same fromWhere as query, so the account and object filters can't drift apart.
    return runCount(connection, "SELECT COUNT(BJ_ID) AS ROWCOUNT" + fromWhere(binds), binds,
                    "Got no database result");
}

nlohmann::json Backups::query(DB::Connection& connection)
{
    nlohmann::json out = nlohmann::json::array();
    if (knownEmpty())
        return out;
    Binds binds;
    // Groups the jobs of one mailbox or database together, each group in the order the jobs
    // started.
    std::string sql = "SELECT BACKUPJOBS.*" + fromWhere(binds) + " ORDER BY BJ_OBJECTID, BJ_STARTED";
    sql += limitSql(binds);
    auto st = connection.prepare(sql.c_str());
    binds.bind(*st);
    st->execute();
    while (DB::Row* row = st->fetchRow()) {
        nlohmann::json j = Objects::Backup(row, "en");
        // The object gives plain row ids; they are replaced here so that the answer carries
        // encrypted ones.
        j["id"] = session->encryptId(static_cast<uint32_t>(j["id"].get<uint64_t>()));
        // A job may come without a storage, and only a numeric id can be encrypted.
        if (j.contains("storage") && j["storage"].is_number())
            j["storage"] = session->encryptId(static_cast<uint32_t>(j["storage"].get<uint64_t>()));
        out.push_back(std::move(j));
    }
    return out;
}

} // namespace Lists
