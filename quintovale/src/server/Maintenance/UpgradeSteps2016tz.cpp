// Step 2.16-41: a 2.x database's time-zone tables brought to the release
// of the zone database this program carries, and the table of rule-set
// names. The zone names (TIMEZONES) are what users' settings refer to by
// id: rows are added or turned into links, never removed or renumbered.
//
// A 2.x panel also kept its own copy of the zone rules and periods
// (TZ_RULES, TZ_DATA). This program reads its zone data from its built-in
// table instead, so a database of this build has neither; where a database
// still has them, they are made to hold exactly the release's rows, and a
// later patch drops them.

#include "server/Maintenance/UpgradeSteps.h"

#include "server/Maintenance/DbSchema.h"
#include "server/Maintenance/UpgradePatches.h"
#include "server/Maintenance/UpgradeStepSupport.h"
#include "server/Maintenance/UpgradeTzRows.h"

#include "libtessel/DB/DB.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace upgrade {

namespace {

using Value = std::optional<std::string>;
using Record = std::vector<Value>;

// A table of zone rows compared, inserted and deleted by every column; the
// one date-time column is read and bound as a date-time, so that each
// database's own spelling of it compares equal.
struct ZoneTable {
    const char* name;
    std::vector<const char*> columns;
    int dateTimeColumn;
};

// The records of a 2.x database: the rule-set id, first and last year,
// type, month, day rule, time of day, its time type, saving and letters.
const ZoneTable kRules{"TZ_RULES",
                       {"TZR_RULEID", "TZR_FROM", "TZR_TO", "TZR_TYPE", "TZR_MONTH", "TZR_DAY", "TZR_TIME",
                        "TZR_TIMETYPE", "TZR_SAVE", "TZR_LETTERS"},
                       -1};
// The zone's data id, format, offset, rule-set id, end and its time type.
const ZoneTable kPeriods{"TZ_DATA",
                         {"TZD_DATAID", "TZD_CODE", "TZD_OFFSET", "TZD_RULEID", "TZD_UNTIL", "TZD_TIMETYPE"},
                         4};

std::string dateTimeText(const DB_TIME& t)
{
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

DB_TIME dateTimeOf(const std::string& text)
{
    DB_TIME t{};
    std::sscanf(text.c_str(), "%u-%u-%u %u:%u:%u", &t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second);
    return t;
}

std::string columnList(const ZoneTable& table)
{
    std::string list;
    for (const char* column : table.columns)
        list += std::string(list.empty() ? "" : ", ") + column;
    return list;
}

std::vector<Record> recordsOf(StepContext& c, const ZoneTable& table)
{
    auto st = c.connection.prepare(("SELECT " + columnList(table) + " FROM " + table.name).c_str());
    st->execute();
    std::vector<Record> records;
    while (DB::Row* row = st->fetchRow()) {
        Record record;
        for (unsigned short i = 0; i < table.columns.size(); ++i) {
            if (row->isNull(i))
                record.emplace_back(std::nullopt);
            else if (i == table.dateTimeColumn)
                record.emplace_back(dateTimeText(row->datetime(i)));
            else
                record.emplace_back(row->string(i));
        }
        records.push_back(std::move(record));
    }
    return records;
}

// Values stay alive in `record` and `times` until the statement has run.
void bindRecord(DB::Statement& st, const ZoneTable& table, const Record& record, std::vector<DB_TIME>& times)
{
    times.reserve(record.size());
    for (size_t i = 0; i < record.size(); ++i) {
        if (!record[i])
            continue;
        if (static_cast<int>(i) == table.dateTimeColumn) {
            times.push_back(dateTimeOf(*record[i]));
            st.bindDateTime(&times.back());
        } else {
            st.bindString(record[i]->c_str());
        }
    }
}

void insertRecord(StepContext& c, const ZoneTable& table, const Record& record)
{
    // The placeholders are numbered in order over the bound values only.
    std::string sql = "INSERT INTO " + std::string(table.name) + " (" + columnList(table) + ") VALUES (";
    int n = 0;
    for (size_t i = 0; i < record.size(); ++i)
        sql += std::string(i ? ", " : "") + (record[i] ? ":" + std::to_string(++n) : "NULL");
    sql += ")";
    auto st = c.connection.prepare(sql.c_str());
    std::vector<DB_TIME> times;
    bindRecord(*st, table, record, times);
    st->execute();
}

// By every column; a NULL matches a NULL.
void deleteRecord(StepContext& c, const ZoneTable& table, const Record& record)
{
    std::string sql = "DELETE FROM " + std::string(table.name) + " WHERE ";
    int n = 0;
    for (size_t i = 0; i < record.size(); ++i) {
        sql += std::string(i ? " AND " : "") + table.columns[i];
        sql += record[i] ? "=:" + std::to_string(++n) : " IS NULL";
    }
    auto st = c.connection.prepare(sql.c_str());
    std::vector<DB_TIME> times;
    bindRecord(*st, table, record, times);
    st->execute();
}

// The release's rows are added where missing, then the rows it lacks (an
// older release's) are deleted. Comparing with what is there makes a run
// after one cut short, or on a database already at this release, add and
// delete nothing twice.
void bringToRelease(StepContext& c, const ZoneTable& table, const std::vector<Record>& release)
{
    const std::vector<Record> stored = recordsOf(c, table);
    const std::set<Record> have(stored.begin(), stored.end());
    const std::set<Record> want(release.begin(), release.end());
    std::set<Record> added;
    for (const Record& record : release)
        if (!have.count(record) && added.insert(record).second)
            insertRecord(c, table, record);
    std::set<Record> deleted;
    for (const Record& record : stored)
        if (!want.count(record) && deleted.insert(record).second)
            deleteRecord(c, table, record);
}

std::string text(int value)
{
    return std::to_string(value);
}

std::vector<Record> releaseRules()
{
    std::vector<Record> out;
    for (size_t i = 0; i < tzrows::ruleCount; ++i) {
        const tzrows::Rule& r = tzrows::rules[i];
        out.push_back({text(r.set), text(r.from), r.to == -1 ? Value() : text(r.to), std::nullopt, text(r.month),
                       std::string(r.on), std::string(r.at), std::string(r.timeType), text(r.save),
                       std::string(r.letters)});
    }
    return out;
}

std::vector<Record> releasePeriods()
{
    std::vector<Record> out;
    for (size_t i = 0; i < tzrows::periodCount; ++i) {
        const tzrows::Period& p = tzrows::periods[i];
        const DB_TIME until{p.until.year, p.until.month, p.until.day, p.until.hour, p.until.minute, p.until.second};
        out.push_back({text(p.zone), std::string(p.format), text(p.offset), p.rules == -1 ? Value() : text(p.rules),
                       dateTimeText(until), std::string(p.timeType)});
    }
    return out;
}

void ruleNames(StepContext& c)
{
    runStatement(c.driver, c.connection,
                 "CREATE TABLE TZ_RULENAMES (TZRN_ID INTEGER AUTO_INCREMENT PRIMARY KEY NOT NULL, TZRN_NAME "
                 "VARCHAR(50) NOT NULL)");
    runStatement(c.driver, c.connection, "CREATE UNIQUE INDEX TZRN_IDX ON TZ_RULENAMES (TZRN_ID, TZRN_NAME)");
    // Where the table was made and committed by itself before a failure,
    // the names it holds already are not inserted again.
    const auto stored =
        rowsOf<uint32_t>(c.connection, "SELECT TZRN_ID FROM TZ_RULENAMES", [](DB::Row& r) { return r.uint32("TZRN_ID"); });
    const std::set<uint32_t> have(stored.begin(), stored.end());
    for (size_t i = 0; i < tzrows::ruleNameCount; ++i) {
        const uint32_t id = static_cast<uint32_t>(tzrows::ruleNames[i].id);
        if (have.count(id))
            continue;
        auto st = c.connection.prepare("INSERT INTO TZ_RULENAMES (TZRN_ID, TZRN_NAME) VALUES (:1, :2)");
        st->bindUInt32(&id);
        st->bindString(tzrows::ruleNames[i].name);
        st->execute();
    }
}

// New names are added (the new zones, the link names); a name that the
// release keeps only as a link is turned into one, keeping its row and so
// the id users' settings hold. The data id names the release's periods,
// and is left alone where the database keeps no periods.
void zoneNames(StepContext& c, bool withPeriods)
{
    struct Stored {
        Value dataId, link;
    };
    std::map<std::string, Stored> stored;
    {
        auto st = c.connection.prepare("SELECT TZ_NAME, TZ_DATAID, TZ_LINK FROM TIMEZONES");
        st->execute();
        while (DB::Row* row = st->fetchRow()) {
            Stored s;
            if (!row->isNull(1))
                s.dataId = row->string(1);
            if (!row->isNull(2))
                s.link = row->string(2);
            stored.emplace(textOf(*row, "TZ_NAME"), std::move(s));
        }
    }
    for (size_t i = 0; i < tzrows::nameCount; ++i) {
        const tzrows::Name& n = tzrows::names[i];
        const uint32_t dataId = static_cast<uint32_t>(n.zone);
        const auto found = stored.find(n.name);
        if (found == stored.end()) {
            auto st = c.connection.prepare("INSERT INTO TIMEZONES (TZ_DATAID, TZ_NAME, TZ_LINK) VALUES (:1, :2, :3)");
            st->bindUInt32(withPeriods ? &dataId : nullptr);
            st->bindString(n.name);
            st->bindString(n.link);
            st->execute();
            continue;
        }
        const bool relink = n.link && found->second.link != Value(n.link);
        const bool renumber = withPeriods && found->second.dataId != Value(text(n.zone));
        if (!relink && !renumber)
            continue;
        if (relink) {
            auto st = c.connection.prepare("UPDATE TIMEZONES SET TZ_LINK=:1 WHERE TZ_NAME=:2");
            st->bindString(n.link);
            st->bindString(n.name);
            st->execute();
        }
        if (renumber) {
            auto st = c.connection.prepare("UPDATE TIMEZONES SET TZ_DATAID=:1 WHERE TZ_NAME=:2");
            st->bindUInt32(&dataId);
            st->bindString(n.name);
            st->execute();
        }
    }
}

void timeZoneData(StepContext& c)
{
    ruleNames(c);
    if (hasTable(c, kRules.name))
        bringToRelease(c, kRules, releaseRules());
    const bool withPeriods = hasTable(c, kPeriods.name);
    if (withPeriods)
        bringToRelease(c, kPeriods, releasePeriods());
    zoneNames(c, withPeriods);
}

// Before the step's transaction: where each schema change commits by
// itself it would end that transaction. A database that has the column
// already (a run cut short) fails here, which is not a fault.
void linkColumn(StepContext& c)
{
    try {
        c.connection.exec("ALTER TABLE TIMEZONES ADD TZ_LINK VARCHAR(100)");
    } catch (const DB::DBException&) {
    }
}

} // namespace

std::vector<Step> steps2016tz()
{
    return {{216041, "2.16-41", 216040, false, timeZoneData, linkColumn}};
}

} // namespace upgrade
