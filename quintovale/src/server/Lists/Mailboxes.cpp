#include "server/Lists/Mailboxes.h"

#include "server/Objects/Mail/Mailbox.h"
#include "server/Session/AuthSession.h"

#include "libtessel/Util/Date.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <memory>
#include <utility>
#include <vector>

namespace Lists {

const std::vector<std::string> Mailboxes::showOptions{"customers"};
const std::vector<std::string> Mailboxes::sortOptions{"account", "address", "io", "quota", "size"};
const std::map<std::string, const char*> Mailboxes::filterOptions;

namespace {

const char* mailboxesOrderBy(const std::string& key, bool desc)
{
    struct Order {
        const char* key;
        const char* asc;
        const char* desc;
    };
    static const Order orders[] = {
        {"account", "HC_NAME, MB_NAME, MB_DOMAIN", "HC_NAME DESC, MB_NAME DESC, MB_DOMAIN DESC"},
        {"io", "IO, MB_NAME, MB_DOMAIN", "IO DESC, MB_NAME DESC, MB_DOMAIN DESC"},
        {"quota", "MB_QUOTASIZE, MB_NAME, MB_DOMAIN", "MB_QUOTASIZE DESC, MB_NAME DESC, MB_DOMAIN DESC"},
        {"size", "MB_STATSIZE, MB_NAME, MB_DOMAIN", "MB_STATSIZE DESC, MB_NAME DESC, MB_DOMAIN DESC"},
    };
    for (const Order& o : orders)
        if (key == o.key)
            return desc ? o.desc : o.asc;
    return desc ? "MB_NAME DESC, MB_DOMAIN DESC" : "MB_NAME, MB_DOMAIN";
}

} // namespace

Mailboxes::Mailboxes(DB::Connection& connection, const AuthSession* s, const TableQuery& q) : List(connection, s, q)
{
    reachBelow(q);
}

std::string Mailboxes::fromWhere(Binds& binds) const
{
    // Counted and listed alike: a contract marked deleted hides its
    // mailboxes from both, so that "count" is what the pages deliver (the
    // mailbox loader finds none of them either).
    const std::string belowScope =
        below ? ownOrBelowScope(binds, Rights::HOSTING_MAIL, Permissions::OBJ_HOSTINGCONTRACT) : std::string();
    std::string sql = below ? std::string(" FROM HOSTINGCONTRACTS, MAILBOXES")
                            : " FROM " + permissionScope(binds, Rights::HOSTING_MAIL, Permissions::OBJ_HOSTINGCONTRACT) +
                                  " , HOSTINGCONTRACTS, MAILBOXES";
    // The joins multiply a mailbox's rows by its aliases and forwards; only
    // a search needs them, and DISTINCT folds the rows back.
    if (!searchPattern.empty())
        sql += " LEFT JOIN MAILALIASES ON (MB_ID=MA_MAILBOXID AND MA_DELETE=0)"
               " LEFT JOIN MAILFORWARDS ON (MB_ID=MF_MAILBOXID AND MF_DELETE=0)";
    sql += below ? " WHERE " + belowScope : std::string(" WHERE PERM.CP_OBJECTID=HC_ID");
    sql += " AND HC_DELETED=0 AND HC_ID=MB_CONTRACTID";
    std::vector<std::string> searched{"MB_NAME", "MB_DOMAIN", "MB_DESCRIPTION", "MA_NAME", "MF_ADDRESS", "HC_NAME"};
    if (below)
        searched.push_back(customerNumberColumn());
    return sql + searchSql(binds, searched);
}

uint32_t Mailboxes::count(DB::Connection& connection)
{
    if (rowCountValid)
        return rowCount;
    Binds binds;
    return runCount(connection, "SELECT COUNT(DISTINCT MB_ID) AS ROWCOUNT" + fromWhere(binds), binds,
                    "Got no database result");
}

nlohmann::json Mailboxes::query(DB::Connection& connection)
{
    nlohmann::json out = nlohmann::json::array();
    if (knownEmpty())
        return out;
    Binds binds;
    const std::string from = fromWhere(binds);
    // The sort columns are selected too: they depend on the mailbox alone,
    // so DISTINCT still yields one row per mailbox, and a database that
    // wants every ORDER BY column of a DISTINCT in its select list has it.
    std::string sql = "SELECT DISTINCT MB_ID, MB_NAME, MB_DOMAIN, HC_NAME, HC_CUSTOMERID, MB_QUOTASIZE, MB_STATSIZE";
    if (sort == "io") {
        sql += ", (SELECT SUM(RRD_VALUE1+RRD_VALUE3) FROM RRA_MAIL LEFT JOIN RRD_MAIL ON (RRA_ID=RRD_ARCHIVEID AND "
               "RRD_TIMESTAMP >= :" +
               std::to_string(binds.next()) + ") WHERE RRA_MBID=MB_ID AND RRA_LEVEL=0) AS IO";
        Date since(time(nullptr));
        since.subtractYMD(0, 0, 1);
        binds.add(static_cast<uint32_t>(since.toEpoch()));
    }
    sql += from;
    sql += std::string(" ORDER BY ") + mailboxesOrderBy(sort, sortDesc);
    sql += limitSql(binds);
    std::vector<std::pair<uint64_t, uint64_t>> ids;
    {
        auto st = connection.prepare(sql.c_str());
        binds.bind(*st);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            ids.emplace_back(row->uint64("MB_ID"), row->uint64("HC_CUSTOMERID"));
    }
    // Each of the caller's own entries is loaded in its scope again: a
    // mailbox moved out of it between the two statements fails the request
    // rather than show. A customer's below is loaded as the customer's,
    // which the caller reaches through the tree, not through its own rights
    // (the same transaction found it there).
    for (const auto& [id, owner] : ids) {
        const std::unique_ptr<Objects::Mailbox> mailbox =
            owner == customerId ? std::make_unique<Objects::Mailbox>(connection, *session, static_cast<unsigned long>(id))
                                : std::make_unique<Objects::Mailbox>(connection, id, session->getLanguage());
        nlohmann::json j = *mailbox;
        j["id"] = session->encryptId(static_cast<uint32_t>(id));
        noteCustomer(out.size(), owner);
        out.push_back(std::move(j));
    }
    markBelow(connection, out);
    return out;
}

} // namespace Lists
