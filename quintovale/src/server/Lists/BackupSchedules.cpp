/*
 * Lists the backup schedules with their run times, paging by schedule although the data arrives as
 * one joined row per run time. query picks the page's ids in a subquery, joins the times to them
 * and folds neighbouring rows with the same id into one object. count applies the same name search
 * to the schedules alone, so both mean the same thing by one entry.
 */
#include "server/Lists/BackupSchedules.h"

#include "server/Objects/Backup/BackupSchedule.h"
#include "server/Session/AuthSession.h"

#include <nlohmann/json.hpp>

#include <list>
#include <memory>

namespace Lists {

const std::vector<std::string> BackupSchedules::showOptions;
const std::vector<std::string> BackupSchedules::sortOptions{"name"};
const std::map<std::string, const char*> BackupSchedules::filterOptions;

namespace {

// Only the name is reversed: a schedule's times stay in week order.
const char* schedulesOrderBy(bool desc)
{
    // BP_ID keeps the rows of two schedules with the same name apart, which the folding in query
    // relies on: ids 4 and 7, both named "Daily", could otherwise arrive as 4, 7, 4 and become
    // three entries. It ascends in both directions, as it does in the page subquery.
    return desc ? "BP_NAME DESC, BP_ID, BT_WEEKDAY, BT_HOUR, BT_MINUTE" : "BP_NAME, BP_ID, BT_WEEKDAY, BT_HOUR, BT_MINUTE";
}

} // namespace

uint32_t BackupSchedules::count(DB::Connection& connection)
{
    if (rowCountValid)
        return rowCount;
    Binds binds;
    std::string sql = "SELECT COUNT(BP_ID) AS ROWCOUNT FROM BACKUPPLANS";
    if (!search.empty()) {
        sql += " WHERE (BP_NAME LIKE :" + std::to_string(binds.next()) + ")";
        binds.add(searchPattern);
    }
    return runCount(connection, sql, binds, "Got no result");
}

nlohmann::json BackupSchedules::query(DB::Connection& connection)
{
    nlohmann::json out = nlohmann::json::array();
    if (knownEmpty())
        return out;
    // The page is cut in schedules, not in joined rows: a page of joined rows
    // would hold fewer schedules than asked for and could split one
    // schedule's times over two pages, so "count" would not add up.
    Binds binds;
    std::string where;
    if (!search.empty()) {
        where = " WHERE (BP_NAME LIKE :" + std::to_string(binds.next()) + ")";
        binds.add(searchPattern);
    }
    std::string page = "SELECT BP_ID FROM BACKUPPLANS" + where + " ORDER BY " +
                       (sortDesc ? "BP_NAME DESC, BP_ID" : "BP_NAME, BP_ID") + limitSql(binds);
    // The LEFT JOIN keeps a schedule without run times as one row. ACCOUNTS is a subquery of its
    // own, so the joined times don't multiply it. The sort is repeated outside because IN passes
    // on no order.
    std::string sql = "SELECT BACKUPPLANS.*, BACKUPTIMES.*, (SELECT COUNT(DISTINCT HC_ID) FROM HOSTINGPLANSBACKUP, "
                      "HOSTINGPLANS, HOSTINGCONTRACTS WHERE HPB_BACKUPPLANID=BP_ID AND HPB_HOSTINGPLANID=HP_ID AND "
                      "HP_ID=HC_PLANID) AS ACCOUNTS FROM BACKUPPLANS LEFT JOIN BACKUPTIMES ON (BP_ID=BT_PLANID) "
                      "WHERE BP_ID IN (SELECT BP_ID FROM (" + page + ") P) ORDER BY " + schedulesOrderBy(sortDesc);
    auto st = connection.prepare(sql.c_str());
    binds.bind(*st);
    st->execute();
    std::list<Objects::BackupSchedule> schedules;
    const std::string& language = session->getLanguage();
    while (DB::Row* row = st->fetchRow()) {
        if (!schedules.empty() && schedules.back().getId() == row->uint64("BP_ID"))
            schedules.back().addIntervalRow(row);
        else
            schedules.emplace_back(row, language);
    }
    for (const Objects::BackupSchedule& s : schedules) {
        nlohmann::json j = s;
        j["id"] = session->encryptId(static_cast<uint32_t>(s.getId()));
        out.push_back(std::move(j));
    }
    return out;
}

} // namespace Lists
