#include "server/Stats/Reports.h"

#include "server/Objects/Users/Permissions.h"
#include "server/Session/UserInfo.h"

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
    Stmt s(conn.prepare("SELECT CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL FROM CUSTOMERS WHERE CUST_ID=:1"));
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
    Stmt s(conn.prepare(sql.c_str()));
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
            Stmt s(conn.prepare(sql.c_str()));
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
        Stmt s(conn.prepare(sql.c_str()));
        uint64_t l = lo, h = hi;
        s->bindUInt64(&l);
        s->bindUInt64(&h);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (row && !row->isNull("KB") && row->int64("KB") > 0)
            out["webspace"] = {{"bytes", row->int64("KB") * 1024}, {"files", row->isNull("FILES") ? 0 : row->int64("FILES")}};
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
        Stmt s(conn.prepare(sql.c_str()));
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
        Stmt s(conn.prepare(sql.c_str()));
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
        Stmt s(conn.prepare(sql.c_str()));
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
