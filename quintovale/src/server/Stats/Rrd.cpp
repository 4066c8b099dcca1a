#include "server/Stats/Rrd.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Date.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace Rrd {

void Rrd::getDataSums(DB::Connection& conn, Date& from, Date& to, uint64_t id, std::vector<int64_t>& sums) const
{
    for (auto& sum : sums)
        sum = 0;
    const size_t n = sums.size();
    std::vector<uint64_t> archives;
    {
        const std::string sql =
            "SELECT * FROM RRA_" + _kind + " WHERE RRA_" + _keyColumn + "=:1 ORDER BY RRA_LEVEL DESC";
        std::unique_ptr<DB::Statement> s(conn.prepare(sql.c_str()));
        s->bindUInt64(&id);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            archives.push_back(row->uint64("RRA_ID"));
    }
    std::string sql = "SELECT MIN(RRD_TIMESTAMP) AS MINTS, MAX(RRD_TIMESTAMP) AS MAXTS";
    for (size_t i = 1; i <= n; ++i)
        sql += ", SUM(RRD_VALUE" + std::to_string(i) + ") AS SUM" + std::to_string(i);
    sql += " FROM RRD_" + _kind + " WHERE RRD_ARCHIVEID=:1 AND RRD_TIMESTAMP > :2 AND RRD_TIMESTAMP <= :3 AND (";
    for (size_t i = 1; i <= n; ++i)
        sql += (i > 1 ? " OR RRD_VALUE" : "RRD_VALUE") + std::to_string(i) + " IS NOT NULL";
    sql += ")";
    int64_t lower = static_cast<int64_t>(from.toEpoch()) - 1;
    int64_t upper = static_cast<int64_t>(to.toEpoch());
    int64_t first = 0, last = 0;
    for (uint64_t archive : archives) {
        std::unique_ptr<DB::Statement> s(conn.prepare(sql.c_str()));
        s->bindUInt64(&archive);
        s->bindInt64(&lower);
        s->bindInt64(&upper);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row || row->isNull("MINTS"))
            continue;
        for (size_t i = 0; i < n; ++i) {
            const std::string column = "SUM" + std::to_string(i + 1);
            if (!row->isNull(column.c_str()))
                sums[i] += row->int64(column.c_str());
        }
        const int64_t minTs = row->int64("MINTS");
        if (first == 0 || minTs < first)
            first = minTs;
        last = row->int64("MAXTS");
        lower = last;
    }
    from.set(static_cast<time_t>(first));
    to.set(static_cast<time_t>(last));
}

nlohmann::json Traffic::getSums(DB::Connection& conn, Date from, Date to, uint64_t id) const
{
    std::vector<int64_t> sums(3, 0);
    getDataSums(conn, from, to, id, sums);
    if (to.toEpoch() < 1)
        return nlohmann::json::object();
    return {{"out", sums[0]}, {"in", sums[1]}, {"hits", sums[2]}, {"ts", to.toIso8601()}};
}

} // namespace Rrd
