#include "server/Stats/Reports.h"
#include "server/Objects/Core/ContractStatus.h"

#include "server/Lists/List.h"
#include "server/Objects/Core/Permissions.h"
#include "server/Stats/Rrd.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/DateTimeZone.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using Stmt = std::unique_ptr<DB::Statement>;

struct Bounds {
    uint64_t left = 0, right = 0, level = 0;
};

// The caller's place in the customer tree; all 0 without a row, which
// selects nothing.
Bounds boundsOf(DB::Connection& conn, uint64_t customerId)
{
    Bounds b;
    auto s = conn.prepare("SELECT CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL FROM CUSTOMERS WHERE CUST_ID=:1");
    s->bindUInt64(&customerId);
    s->execute();
    if (DB::Row* row = s->fetchRow()) {
        b.left = row->uint64("CUST_IDLEFT");
        b.right = row->uint64("CUST_IDRIGHT");
        b.level = row->uint64("CUST_IDLEVEL");
    }
    return b;
}

// The contracts of the customers whose left bound lies in [:1, :2]: the
// whole subtree of a customer with its own bounds, the customer alone with
// its left bound twice.
const char* const kScope =
    "HOSTINGCONTRACTS.HC_CUSTOMERID IN (SELECT CUST_ID FROM CUSTOMERS WHERE CUST_IDLEFT >= :1 AND CUST_IDLEFT <= :2)";

uint64_t count(DB::Connection& conn, const std::string& sql, uint64_t lo, uint64_t hi)
{
    auto s = conn.prepare(sql.c_str());
    s->bindUInt64(&lo);
    s->bindUInt64(&hi);
    s->execute();
    DB::Row* row = s->fetchRow();
    return row && !row->isNull(static_cast<unsigned short>(0)) ? row->uint64(static_cast<unsigned short>(0)) : 0;
}

// The first second of this month in the caller's zone, in UTC.
int64_t monthStart(const UserInfo& user)
{
    Date start;
    start.setDay(1);
    start.setHour(0);
    start.setMinute(0);
    start.setSecond(0);
    short offset = 0, save = 0;
    try {
        // A session without a zone of its own reads UTC.
        const DateTimeZone zone(user.getTimeZone().empty() ? std::string("Etc/UTC") : user.getTimeZone());
        std::string format, letter;
        zone.getConversionVars(start, &offset, format, &save, letter);
    } catch (const std::exception&) {
        throw std::runtime_error("No viable timezone data found conversion not possible!");
    }
    return static_cast<int64_t>(start.toEpoch()) - (static_cast<int64_t>(offset) + save) * 60;
}

} // namespace

std::string Reports::getname(const char* first, const char* last)
{
    const std::string f = first ? first : "", l = last ? last : "";
    if (l.empty())
        return f;
    if (f.empty())
        return l;
    return l + ", " + f;
}

nlohmann::json Reports::overview(DB::Connection& conn, const UserInfo& user)
{
    nlohmann::json out = nlohmann::json::object();
    const Bounds b = boundsOf(conn, user.getCustomerId());
    const bool subtree = user.hasPermission(Rights::PANEL_CUSTOMERS);
    const uint64_t lo = b.left, hi = subtree ? b.right : b.left;
    if (subtree) {
        if (b.right > b.left)
            out["customers"] = (b.right - b.left - 1) / 2;
        for (const auto& [key, test] : {std::pair<const char*, const char*>{"resellers",
                                            "(HC_MAXCUSTOMERS IS NOT NULL OR HP_MAXCUSTOMERS IS NOT NULL)"},
                 {"endCustomers", "(HC_MAXCUSTOMERS IS NULL AND HP_MAXCUSTOMERS IS NULL)"}}) {
            const std::string sql = "SELECT COUNT(DISTINCT CUST_ID) FROM CUSTOMERS INNER JOIN HOSTINGCONTRACTS ON "
                                    "(HC_CUSTOMERID=CUST_ID) LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID) WHERE "
                                    "CUST_IDLEFT > :1 AND CUST_IDRIGHT < :2 AND CUST_IDLEVEL = :3 AND HC_DELETED=0 AND " +
                                    std::string(test);
            auto s = conn.prepare(sql.c_str());
            uint64_t l = b.left, r = b.right, level = b.level + 1;
            s->bindUInt64(&l);
            s->bindUInt64(&r);
            s->bindUInt64(&level);
            s->execute();
            DB::Row* row = s->fetchRow();
            out[key] = row ? row->uint64(static_cast<unsigned short>(0)) : 0;
        }
    }
    out["domains"] = count(conn,
        std::string("SELECT COUNT(*) FROM DOMAINS, HOSTINGCONTRACTS WHERE D_CONTRACTID=HC_ID AND ") + kScope, lo, hi);
    {
        const std::string sql = std::string("SELECT SUM(RRA_VALUE1) AS KB, SUM(RRA_VALUE2) AS FILES FROM RRA_WEBSPACE, "
                                            "HOSTINGCONTRACTS WHERE RRA_CONTRACTID=HC_ID AND RRA_LEVEL=0 AND "
                                            "HC_DELETED=0 AND ") +
                                kScope;
        auto s = conn.prepare(sql.c_str());
        uint64_t l = lo, h = hi;
        s->bindUInt64(&l);
        s->bindUInt64(&h);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (row && !row->isNull("KB") && row->int64("KB") > 0)
            out["webspace"] = {{"bytes", row->int64("KB") * 1024}, {"files", row->int64("FILES")}};
    }
    out["databases"] = count(conn,
        std::string("SELECT COUNT(*) FROM DBS, HOSTINGCONTRACTS WHERE DB_CONTRACTID=HC_ID AND ") + kScope, lo, hi);

    // This month's traffic: the coarse levels first, each finer one only
    // after the last slot the coarser one holds.
    int64_t lower = monthStart(user) - 1;
    const int64_t upper = static_cast<int64_t>(Date().toEpoch());
    std::vector<int64_t> levels;
    {
        const std::string sql = std::string("SELECT DISTINCT RRA_LEVEL FROM RRA_TRAFFIC, HOSTINGCONTRACTS WHERE "
                                            "RRA_CONTRACTID=HC_ID AND ") +
                                kScope + " ORDER BY RRA_LEVEL DESC";
        auto s = conn.prepare(sql.c_str());
        uint64_t l = lo, h = hi;
        s->bindUInt64(&l);
        s->bindUInt64(&h);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            levels.push_back(row->int64("RRA_LEVEL"));
    }
    int64_t totals[3] = {0, 0, 0};
    const std::string sql =
        std::string("SELECT MIN(RRD_TIMESTAMP) AS MINTS, MAX(RRD_TIMESTAMP) AS MAXTS, SUM(RRD_VALUE1) AS S1, "
                    "SUM(RRD_VALUE2) AS S2, SUM(RRD_VALUE3) AS S3 FROM RRD_TRAFFIC, RRA_TRAFFIC, HOSTINGCONTRACTS WHERE "
                    "RRD_ARCHIVEID=RRA_ID AND RRA_CONTRACTID=HC_ID AND RRA_LEVEL=:3 AND RRD_TIMESTAMP > :4 AND "
                    "RRD_TIMESTAMP <= :5 AND (RRD_VALUE1 IS NOT NULL OR RRD_VALUE2 IS NOT NULL OR RRD_VALUE3 IS NOT "
                    "NULL) AND ") +
        kScope;
    for (int64_t level : levels) {
        auto s = conn.prepare(sql.c_str());
        uint64_t l = lo, h = hi;
        int64_t lv = level, from = lower, to = upper;
        s->bindUInt64(&l);
        s->bindUInt64(&h);
        s->bindInt64(&lv);
        s->bindInt64(&from);
        s->bindInt64(&to);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row || row->isNull("MINTS"))
            continue;
        const char* sums[3] = {"S1", "S2", "S3"};
        for (int i = 0; i < 3; ++i)
            if (!row->isNull(sums[i]))
                totals[i] += row->int64(sums[i]);
        lower = row->int64("MAXTS");
    }
    if (totals[0] > 0 || totals[1] > 0 || totals[2] > 0)
        out["traffic"] = {{"bytes", totals[0] + totals[1]}, {"hits", totals[2]}};
    return out;
}

nlohmann::json Reports::topAccounts(DB::Connection& conn, const UserInfo& user, const std::string& criterion)
{
    int pick = 0;
    if (criterion == "traffic")
        pick = 1;
    else if (criterion == "mails")
        pick = 2;
    else if (criterion != "hits")
        throw std::invalid_argument("Unknown criterion for top accounts: " + criterion.substr(0, 32));

    const Bounds b = boundsOf(conn, user.getCustomerId());
    // One part of a traffic figure: the slots of the archive of one step
    // after a reference time (the coarser archive's last slot; a coarser
    // archive that has none yet hands everything of the last day down).
    auto part = [](const char* values, const char* step, const std::string& reference) {
        return std::string("(SELECT COALESCE(") + values +
               ", 0) FROM RRA_TRAFFIC AS A INNER JOIN RRD_TRAFFIC ON (RRD_ARCHIVEID=A.RRA_ID) WHERE "
               "A.RRA_CONTRACTID=X.HC_ID AND A.RRA_STEP=" +
               step + " AND RRD_TIMESTAMP > " + reference + ")";
    };
    auto figure = [&](const char* values) {
        const std::string daily = "(SELECT COALESCE(D.RRA_LASTTS, :1) FROM RRA_TRAFFIC AS D WHERE "
                                  "D.RRA_CONTRACTID=X.HC_ID AND D.RRA_STEP=86400)";
        const std::string hourly = "(SELECT COALESCE(H.RRA_LASTTS, " + daily +
                                   ") FROM RRA_TRAFFIC AS H WHERE H.RRA_CONTRACTID=X.HC_ID AND H.RRA_STEP=3600)";
        return "(" + part(values, "86400", ":1") + " + " + part(values, "3600", "COALESCE(" + daily + ", :1)") +
               " + " + part(values, "300", "COALESCE(" + hourly + ", :1)") + ")";
    };
    const std::string sql =
        "SELECT X.HC_ID, X.HC_NAME, CON_FIRSTNAME, CON_LASTNAME, CON_COMPANY, " + figure("SUM(RRD_VALUE3)") +
        " AS HITS, " + figure("SUM(RRD_VALUE1) + SUM(RRD_VALUE2)") +
        " AS TRAFFIC, (SELECT COALESCE(SUM(RRD_VALUE1) + SUM(RRD_VALUE3), 0) FROM MAILBOXES INNER JOIN RRA_MAIL ON "
        "(RRA_MBID=MB_ID AND RRA_LEVEL=0) INNER JOIN RRD_MAIL ON (RRD_ARCHIVEID=RRA_ID) WHERE MB_CONTRACTID=X.HC_ID "
        "AND RRD_TIMESTAMP > :1) AS MAILS, (SELECT MIN(R.HC_NAME) FROM HOSTINGCONTRACTS AS R WHERE R.HC_OWNERID=:4 "
        "AND R.HC_RCIDROOT=X.HC_RCIDROOT AND R.HC_RCIDLEFT < X.HC_RCIDLEFT AND R.HC_RCIDRIGHT > X.HC_RCIDRIGHT) AS "
        "RESELLER FROM HOSTINGCONTRACTS AS X LEFT JOIN CUSTOMERS ON (X.HC_CUSTOMERID=CUST_ID) LEFT JOIN CONTACTS ON "
        "(CUST_OWNER_C=CON_ID) WHERE CUST_IDLEFT >= :2 AND CUST_IDRIGHT <= :3";
    struct Line {
        int64_t values[3];
        nlohmann::json element;
    };
    std::vector<Line> lines;
    int64_t totals[3] = {0, 0, 0};
    {
        auto s = conn.prepare(sql.c_str());
        int64_t since = static_cast<int64_t>(Date().toEpoch()) - 86400;
        uint64_t l = b.left, r = b.right, owner = user.getCustomerId();
        s->bindInt64(&since);
        s->bindUInt64(&l);
        s->bindUInt64(&r);
        s->bindUInt64(&owner);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            Line line;
            const char* columns[3] = {"HITS", "TRAFFIC", "MAILS"};
            for (int i = 0; i < 3; ++i) {
                line.values[i] = row->isNull(columns[i]) ? 0 : row->int64(columns[i]);
                totals[i] += line.values[i];
            }
            if (line.values[pick] <= 0)
                continue;
            const char* name = row->string("HC_NAME");
            nlohmann::json contact{{"name", getname(row->string("CON_FIRSTNAME"), row->string("CON_LASTNAME"))}};
            if (const char* company = row->string("CON_COMPANY"))
                contact["company"] = company;
            line.element = {{"hits", line.values[0]}, {"traffic", line.values[1]}, {"mails", line.values[2]},
                {"account", name ? name : ""}, {"contact", std::move(contact)}};
            if (const char* reseller = row->string("RESELLER"))
                line.element["resellerAccount"] = reseller;
            lines.push_back(std::move(line));
        }
    }
    std::stable_sort(lines.begin(), lines.end(),
        [pick](const Line& a, const Line& b) { return a.values[pick] > b.values[pick]; });
    if (lines.size() > 10)
        lines.resize(10);
    nlohmann::json accounts = nlohmann::json::array();
    int64_t listed = 0;
    for (Line& line : lines) {
        line.element["percent"] = static_cast<double>(line.values[pick]) / static_cast<double>(totals[pick]) * 100.0;
        listed += line.values[pick];
        accounts.push_back(std::move(line.element));
    }
    nlohmann::json out{{"accounts", std::move(accounts)}};
    if (totals[pick] - listed > 0)
        out["others"] = totals[pick] - listed;
    return out;
}

namespace {

// One service's lock state from the contract's status word.
nlohmann::json lockStatus(const Objects::ContractStatus& bits, Objects::ContractStatus::Service service)
{
    const char* state = bits.locked(service) ? "locked" : bits.suspended(service) ? "suspended" : "active";
    return {{"status", state},
            {"pending", bits.pending(service)}};
}

void addLocks(nlohmann::json& element, const Objects::ContractStatus& bits)
{
    using Service = Objects::ContractStatus::Service;
    element["webspace"] = lockStatus(bits, Service::Webspace);
    element["mail"] = lockStatus(bits, Service::Mail);
    element["ftp"] = lockStatus(bits, Service::Ftp);
}

nlohmann::json contactOf(DB::Row& row, bool full)
{
    nlohmann::json contact{{"name", Reports::getname(row.string("CON_FIRSTNAME"), row.string("CON_LASTNAME"))}};
    const char* keys[][2] = {{"company", "CON_COMPANY"}, {"city", "CON_CITY"}, {"country", "CNT_COUNTRYCODE"}};
    for (size_t i = 0; i < (full ? 3u : 1u); ++i)
        if (const char* v = row.string(keys[i][1]))
            contact[keys[i][0]] = v;
    return contact;
}

std::string text(DB::Row& row, const char* column)
{
    const char* v = row.string(column);
    return v ? v : "";
}

// A statement over the direct sub-customers of the caller: :1 left, :2
// right, :3 the level below the caller's.
Stmt subCustomers(DB::Connection& conn, const UserInfo& user, const std::string& sql, Bounds& b)
{
    b = boundsOf(conn, user.getCustomerId());
    auto s = conn.prepare(sql.c_str());
    b.level += 1;
    s->bindUInt64(&b.left);
    s->bindUInt64(&b.right);
    s->bindUInt64(&b.level);
    s->execute();
    return s;
}

// A statement over the caller's own contracts with the contract right
// (2, 3) on them: the binds of the permission scope.
struct OwnScope {
    uint32_t customer, module = 2, type = Permissions::OBJ_HOSTINGCONTRACT, permission = 3, user;
};

Stmt ownContracts(DB::Connection& conn, const UserInfo& user, const std::string& sql, OwnScope& scope)
{
    scope.customer = user.getCustomerId();
    scope.user = user.getUserId();
    auto s = conn.prepare(sql.c_str());
    s->bindUInt32(&scope.customer);
    s->bindUInt32(&scope.module);
    s->bindUInt32(&scope.type);
    s->bindUInt32(&scope.permission);
    s->bindUInt32(&scope.user);
    s->execute();
    return s;
}

const char* const kSubCustomers = "CUST_IDLEFT > :1 AND CUST_IDRIGHT < :2 AND CUST_IDLEVEL = :3";

} // namespace

nlohmann::json Reports::allCustomers(DB::Connection& conn, const UserInfo& user)
{
    Bounds b;
    Stmt s = subCustomers(conn, user,
        std::string("SELECT CUST_ID, CUST_CID, CUST_LOCKED, CON_FIRSTNAME, CON_LASTNAME, CON_COMPANY, CON_CITY, "
                    "CNT_COUNTRYCODE, (SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_CUSTOMERID=CUST_ID AND "
                    "HC_DELETED=0) AS ACCOUNTS FROM CUSTOMERS INNER JOIN CONTACTS ON (CUST_OWNER_C=CON_ID) LEFT JOIN "
                    "COUNTRIES ON (CON_COUNTRYID=CNT_ID) WHERE ") +
            kSubCustomers + " ORDER BY CON_LASTNAME, CON_FIRSTNAME, CON_COMPANY, CON_CITY, CNT_COUNTRYCODE",
        b);
    nlohmann::json out = nlohmann::json::array();
    while (DB::Row* row = s->fetchRow()) {
        const int64_t locked = row->int64("CUST_LOCKED");
        out.push_back({{"id", text(*row, "CUST_CID")},
            {"status", locked == 1 ? "locked" : locked == 2 ? "disabled" : "active"},
            {"accounts", row->uint64("ACCOUNTS")}, {"contact", contactOf(*row, true)}});
    }
    return out;
}

nlohmann::json Reports::customerDomains(DB::Connection& conn, const UserInfo& user)
{
    Bounds b;
    Stmt s = subCustomers(conn, user,
        std::string("SELECT D_NAME_IDN, D_NAME, CUST_CID, HC_NAME, CON_FIRSTNAME, CON_LASTNAME, CON_COMPANY FROM "
                    "CUSTOMERS INNER JOIN HOSTINGCONTRACTS ON (HC_CUSTOMERID=CUST_ID) INNER JOIN DOMAINS ON "
                    "(D_CONTRACTID=HC_ID) LEFT JOIN CONTACTS ON (CUST_OWNER_C=CON_ID) WHERE ") +
            kSubCustomers + " ORDER BY D_NAME",
        b);
    nlohmann::json out = nlohmann::json::array();
    while (DB::Row* row = s->fetchRow()) {
        const char* idn = row->string("D_NAME_IDN");
        out.push_back({{"domain", idn ? idn : text(*row, "D_NAME")}, {"customer", text(*row, "CUST_CID")},
            {"account", text(*row, "HC_NAME")}, {"contact", contactOf(*row, false)}});
    }
    return out;
}

nlohmann::json Reports::lockedCustomerAccounts(DB::Connection& conn, const UserInfo& user)
{
    Bounds b;
    Stmt s = subCustomers(conn, user,
        std::string("SELECT HC_NAME, HC_LOCKED_V3, HP_NAME, CUST_CID, CON_FIRSTNAME, CON_LASTNAME, CON_COMPANY FROM "
                    "CUSTOMERS INNER JOIN HOSTINGCONTRACTS ON (HC_CUSTOMERID=CUST_ID) LEFT JOIN HOSTINGPLANS ON "
                    "(HC_PLANID=HP_ID) LEFT JOIN CONTACTS ON (CUST_OWNER_C=CON_ID) WHERE HC_DELETED=0 AND "
                    "HC_LOCKED_V3 <> 0 AND ") +
            kSubCustomers + " ORDER BY HC_SORT1, HC_SORT2, HC_NAME",
        b);
    nlohmann::json out = nlohmann::json::array();
    while (DB::Row* row = s->fetchRow()) {
        const Objects::ContractStatus bits(row->uint64("HC_LOCKED_V3"));
        // Only pending changes: nothing is locked for the customer.
        if (!bits.anyRestricted())
            continue;
        nlohmann::json element{{"account", text(*row, "HC_NAME")}, {"customer", text(*row, "CUST_CID")},
            {"contact", contactOf(*row, false)}};
        if (const char* plan = row->string("HP_NAME"))
            element["template"] = plan;
        addLocks(element, bits);
        out.push_back(std::move(element));
    }
    return out;
}

nlohmann::json Reports::ownDomains(DB::Connection& conn, const UserInfo& user)
{
    OwnScope scope;
    Stmt s = ownContracts(conn, user,
        std::string("SELECT HC_NAME, D_NAME_IDN, D_NAME FROM HOSTINGCONTRACTS INNER JOIN DOMAINS ON "
                    "(D_CONTRACTID=HC_ID) WHERE HC_DELETED=0 AND HC_ID IN (SELECT CP_OBJECTID FROM ") +
            Lists::List::permissionScopeSql() + ") ORDER BY D_NAME_IDN",
        scope);
    nlohmann::json out = nlohmann::json::array();
    while (DB::Row* row = s->fetchRow()) {
        const char* idn = row->string("D_NAME_IDN");
        out.push_back({{"account", text(*row, "HC_NAME")}, {"domain", idn ? idn : text(*row, "D_NAME")}});
    }
    return out;
}

nlohmann::json Reports::lockedOwnAccounts(DB::Connection& conn, const UserInfo& user)
{
    OwnScope scope;
    Stmt s = ownContracts(conn, user,
        std::string("SELECT HC_NAME, HC_LOCKED_V3, HP_NAME FROM HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON "
                    "(HC_PLANID=HP_ID) WHERE HC_DELETED=0 AND HC_LOCKED_V3 <> 0 AND HC_ID IN (SELECT CP_OBJECTID "
                    "FROM ") +
            Lists::List::permissionScopeSql() + ") ORDER BY HC_SORT1, HC_SORT2, HC_NAME",
        scope);
    nlohmann::json out = nlohmann::json::array();
    while (DB::Row* row = s->fetchRow()) {
        nlohmann::json element{{"account", text(*row, "HC_NAME")}};
        if (const char* plan = row->string("HP_NAME"))
            element["template"] = plan;
        addLocks(element, Objects::ContractStatus(row->uint64("HC_LOCKED_V3")));
        out.push_back(std::move(element));
    }
    return out;
}

nlohmann::json Reports::servers(DB::Connection& conn, const UserInfo& user)
{
    OwnScope scope;
    scope.module = 3;
    scope.type = Permissions::OBJ_SERVER;
    scope.permission = 3;
    Stmt s = ownContracts(conn, user,
        std::string("SELECT SRV_ID, SRV_HOSTID, SRV_HOSTNAME, SRV_DESCRIPTION, SRV_OSNAME, SRV_OSRELEASE, "
                    "SRV_DISTDESCRIPTION, SRV_QVVERSION, SRV_QVREVISION, SRV_QVVERSION_EXTRA, (SELECT COUNT(DISTINCT "
                    "HC_CUSTOMERID) FROM HOSTINGCONTRACTS WHERE HC_SERVERID=SRV_ID OR HC_MAILSERVERID=SRV_ID OR "
                    "HC_DBSERVERID=SRV_ID) AS CUSTOMERS FROM SERVERS WHERE SRV_ID IN (SELECT CP_OBJECTID FROM ") +
            Lists::List::permissionScopeSql() + ") ORDER BY SRV_HOSTID",
        scope);
    nlohmann::json out = nlohmann::json::array();
    std::vector<uint64_t> ids;
    while (DB::Row* row = s->fetchRow()) {
        nlohmann::json element{{"id", text(*row, "SRV_HOSTID")}, {"customers", row->uint64("CUSTOMERS")}};
        for (const auto& [key, column] : {std::pair<const char*, const char*>{"hostname", "SRV_HOSTNAME"},
                 {"description", "SRV_DESCRIPTION"}})
            if (const char* v = row->string(column))
                element[key] = v;
        nlohmann::json os = nlohmann::json::object();
        for (const auto& [key, column] : {std::pair<const char*, const char*>{"name", "SRV_OSNAME"},
                 {"release", "SRV_OSRELEASE"}, {"description", "SRV_DISTDESCRIPTION"}})
            if (const char* v = row->string(column))
                os[key] = v;
        if (!os.empty())
            element["os"] = std::move(os);
        if (const char* version = row->string("SRV_QVVERSION")) {
            const char* suffix = row->string("SRV_QVREVISION");
            if (!suffix)
                suffix = row->string("SRV_QVVERSION_EXTRA");
            std::string v = version;
            if (suffix)
                v = v.empty() ? std::string(suffix) : v + "-" + suffix;
            element["qv"] = {{"version", v}};
        }
        ids.push_back(row->uint64("SRV_ID"));
        out.push_back(std::move(element));
    }
    s.reset();
    for (size_t i = 0; i < ids.size(); ++i) {
        auto m = conn.prepare("SELECT RRA_MOUNT, RRA_VALUE1, RRA_VALUE2 FROM RRA_DISK WHERE RRA_SERVERID=:1 ORDER BY "
                              "RRA_MOUNT");
        m->bindUInt64(&ids[i]);
        m->execute();
        nlohmann::json mounts = nlohmann::json::array();
        while (DB::Row* row = m->fetchRow()) {
            nlohmann::json mount{{"mountpoint", text(*row, "RRA_MOUNT")}};
            for (const auto& [key, column] : {std::pair<const char*, const char*>{"total", "RRA_VALUE1"},
                     {"free", "RRA_VALUE2"}})
                if (!row->isNull(column))
                    mount[key] = row->int64(column);
            mounts.push_back(std::move(mount));
        }
        if (!mounts.empty())
            out[i]["mounts"] = std::move(mounts);
    }
    return out;
}

namespace {

// Figures of one contract, NULL sums as absent.
struct Figures {
    std::optional<int64_t> mailCount, mailSize, dbSize, lastMonth;
    int64_t domains = 0, databases = 0;
};

std::optional<int64_t> optionalOf(DB::Row* row, const char* column)
{
    if (!row || row->isNull(column))
        return std::nullopt;
    return row->int64(column);
}

void add(std::optional<int64_t>& to, const std::optional<int64_t>& v)
{
    if (v)
        to = to.value_or(0) + *v;
}

Figures figuresOf(DB::Connection& conn, uint64_t id, int64_t lastStart, int64_t lastEnd)
{
    Figures f;
    {
        auto s =
            conn.prepare("SELECT SUM(MB_STATCOUNT) AS C, SUM(MB_STATSIZE) AS S FROM MAILBOXES WHERE MB_CONTRACTID=:1");
        s->bindUInt64(&id);
        s->execute();
        DB::Row* row = s->fetchRow();
        f.mailCount = optionalOf(row, "C");
        f.mailSize = optionalOf(row, "S");
    }
    {
        auto s = conn.prepare("SELECT COUNT(*) AS C FROM DOMAINS WHERE D_CONTRACTID=:1");
        s->bindUInt64(&id);
        s->execute();
        f.domains = optionalOf(s->fetchRow(), "C").value_or(0);
    }
    {
        auto s = conn.prepare("SELECT COUNT(*) AS C, SUM(DB_STAT_SIZE) AS S FROM DBS WHERE DB_CONTRACTID=:1");
        s->bindUInt64(&id);
        s->execute();
        DB::Row* row = s->fetchRow();
        f.databases = optionalOf(row, "C").value_or(0);
        f.dbSize = optionalOf(row, "S");
    }
    {
        auto s =
            conn.prepare("SELECT SUM(RRD_VALUE1) AS O, SUM(RRD_VALUE2) AS I FROM RRA_TRAFFIC, RRD_TRAFFIC WHERE "
                         "RRA_CONTRACTID=:1 AND RRA_STEP=86400 AND RRD_ARCHIVEID=RRA_ID AND RRD_TIMESTAMP >= :2 AND "
                         "RRD_TIMESTAMP <= :3");
        s->bindUInt64(&id);
        s->bindInt64(&lastStart);
        s->bindInt64(&lastEnd);
        s->execute();
        DB::Row* row = s->fetchRow();
        add(f.lastMonth, optionalOf(row, "O"));
        add(f.lastMonth, optionalOf(row, "I"));
    }
    return f;
}

} // namespace

nlohmann::json Reports::customerAccounts(DB::Connection& conn, const UserInfo& user)
{
    Date start;
    start.setDay(1);
    start.setHour(0);
    start.setMinute(0);
    start.setSecond(0);
    const int64_t t0 = static_cast<int64_t>(start.toEpoch());
    Date lastStart = start;
    lastStart.subtractYMD(0, 1, 0);
    const int64_t t1 = static_cast<int64_t>(lastStart.toEpoch()), t2 = t0 - 1;
    const Date now;
    const Rrd::Traffic traffic;

    struct Contract {
        uint64_t id;
        std::optional<uint64_t> root;
        uint64_t left, right;
        nlohmann::json element;
        std::optional<int64_t> quota, limit;
    };
    std::vector<Contract> contracts;
    {
        Bounds b;
        Stmt s = subCustomers(conn, user,
            std::string("SELECT HC_ID, HC_NAME, HC_RCIDROOT, HC_RCIDLEFT, HC_RCIDRIGHT, HC_WEBSPACE, HP_WEBSPACE, "
                        "HC_TRAFFIC, HP_TRAFFIC, HP_NAME, RRA_VALUE1, CUST_CID, CON_FIRSTNAME, CON_LASTNAME, "
                        "CON_COMPANY FROM CUSTOMERS INNER JOIN HOSTINGCONTRACTS ON (HC_CUSTOMERID=CUST_ID) LEFT JOIN "
                        "HOSTINGPLANS ON (HC_PLANID=HP_ID) LEFT JOIN RRA_WEBSPACE ON (RRA_CONTRACTID=HC_ID AND "
                        "RRA_LEVEL=0) LEFT JOIN CONTACTS ON (CUST_OWNER_C=CON_ID) WHERE HC_DELETED=0 AND ") +
                kSubCustomers + " ORDER BY HC_SORT1, HC_SORT2, HC_NAME",
            b);
        while (DB::Row* row = s->fetchRow()) {
            Contract c;
            c.id = row->uint64("HC_ID");
            if (!row->isNull("HC_RCIDROOT"))
                c.root = row->uint64("HC_RCIDROOT");
            c.left = row->uint64("HC_RCIDLEFT");
            c.right = row->uint64("HC_RCIDRIGHT");
            c.element = {{"customer", text(*row, "CUST_CID")}, {"account", text(*row, "HC_NAME")},
                {"contact", contactOf(*row, false)}};
            if (const char* plan = row->string("HP_NAME"))
                c.element["template"] = plan;
            c.quota = optionalOf(row, "HC_WEBSPACE");
            if (!c.quota)
                c.quota = optionalOf(row, "HP_WEBSPACE");
            nlohmann::json webspace{{"quota", c.quota && *c.quota > 0 ? *c.quota * 1048576 : c.quota.value_or(0)}};
            if (auto used = optionalOf(row, "RRA_VALUE1"))
                webspace["used"] = *used * 1024;
            c.element["webspace"] = std::move(webspace);
            // A contract without a limit of its own has its plan's.
            c.limit = optionalOf(row, "HC_TRAFFIC");
            if (!c.limit)
                c.limit = optionalOf(row, "HP_TRAFFIC");
            contracts.push_back(std::move(c));
        }
    }
    nlohmann::json out = nlohmann::json::array();
    for (Contract& c : contracts) {
        // The contract itself and then its sub-contracts, deleted ones too.
        std::vector<uint64_t> ids{c.id};
        if (c.root) {
            auto s = conn.prepare("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_RCIDROOT=:1 AND HC_RCIDLEFT > :2 AND "
                                  "HC_RCIDRIGHT < :3");
            s->bindUInt64(&*c.root);
            s->bindUInt64(&c.left);
            s->bindUInt64(&c.right);
            s->execute();
            while (DB::Row* row = s->fetchRow())
                ids.push_back(row->uint64("HC_ID"));
        }
        Figures total;
        int64_t thisMonth = 0;
        for (uint64_t id : ids) {
            const Figures f = figuresOf(conn, id, t1, t2);
            add(total.mailCount, f.mailCount);
            add(total.mailSize, f.mailSize);
            add(total.dbSize, f.dbSize);
            add(total.lastMonth, f.lastMonth);
            total.domains += f.domains;
            total.databases += f.databases;
            // This month's traffic by the coarse archives first, each finer
            // one after the coarser one's last slot, as the contract's own
            // figures are summed.
            const nlohmann::json sums = traffic.getSums(conn, Date(static_cast<time_t>(t0)), now, id);
            if (!sums.empty())
                thisMonth += sums["out"].get<int64_t>() + sums["in"].get<int64_t>();
        }
        nlohmann::json& e = c.element;
        if (total.mailCount)
            e["mails"] = {{"count", *total.mailCount}, {"size", total.mailSize.value_or(0)}};
        e["domains"] = total.domains;
        nlohmann::json databases{{"count", total.databases}};
        if (total.dbSize)
            databases["size"] = *total.dbSize * 1024;
        e["databases"] = std::move(databases);
        e["traffic"] = {{"lastMonth", total.lastMonth.value_or(0)}, {"currentMonth", thisMonth}};
        if (c.limit)
            e["traffic"]["limit"] = *c.limit;
        out.push_back(std::move(e));
    }
    return out;
}
