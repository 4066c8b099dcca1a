#include "server/Objects/Backup/BackupSchedule.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Backup/Backup.h"
#include "server/Objects/Db/Database.h"
#include "server/Objects/Mail/Mailbox.h"
#include "server/Process/QvServerJobQueue.h"


#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/DB/DBException.h"
#include "libtessel/DB/RunAgain.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <set>

namespace Objects {

namespace {

const char* const kDayWords[] = {"daily", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday",
                                 "sunday"};

const char* const kScheduleNamePattern = "(*UTF8)(?s)^(?=.{1,128}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";

// The times of one plan in list order; the list query and the one-schedule
// query share it so that both fold their rows the same way.
const char* const kScheduleColumns =
    "BACKUPPLANS.BP_ID, BACKUPPLANS.BP_NAME, BACKUPPLANS.BP_WEBSPACE, BACKUPPLANS.BP_MAILSPACE, "
    "BACKUPPLANS.BP_DATABASES, BT_PLANID, BT_WEEKDAY, BT_HOUR, BT_MINUTE";

} // namespace

// ---- Interval

void BackupSchedule::Interval::declare()
{
    const char* const invalid = "Invalid input";
    _rules = {
        {"day", TYPE_STRING, nullptr, FLAG_REQUIRED, invalid, &_day, &Interval::day,
         FormCheck::regex("^(daily|monday|tuesday|wednesday|thursday|friday|saturday|sunday)$"), {}},
        {"time", TYPE_STRING, nullptr, FLAG_REQUIRED, invalid, &_time, &Interval::time,
         FormCheck::regex("^(2[0-3]|[01]?[0-9]):([0-5][0-9])$"), {}},
    };
}

BackupSchedule::Interval::Interval(const std::string& lang) : DbObject(_rules, lang)
{
    declare();
}

BackupSchedule::Interval::Interval(DB::Row* row, const std::string& lang) : Interval(lang)
{
    const uint32_t weekday = row->uint32("BT_WEEKDAY");
    if (weekday < std::size(kDayWords))
        _day = kDayWords[weekday];
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u", row->uint32("BT_HOUR") % 100, row->uint32("BT_MINUTE") % 100);
    _time = text;
}

BackupSchedule::Interval::Interval(const nlohmann::json& input, const std::string& lang) : Interval(lang)
{
    fromJson(input, 0);
}

BackupSchedule::Interval::~Interval() = default;

bool BackupSchedule::Interval::day(const std::string& value)
{
    return set("day", {}, _day, value);
}

bool BackupSchedule::Interval::time(const std::string& value)
{
    return set("time", {}, _time, value);
}

uint32_t BackupSchedule::Interval::weekday() const
{
    for (uint32_t i = 0; i < std::size(kDayWords); ++i)
        if (_day == kDayWords[i])
            return i;
    return 0;
}

uint32_t BackupSchedule::Interval::hour() const
{
    return static_cast<uint32_t>(std::stoul(_time.substr(0, _time.find(':'))));
}

uint32_t BackupSchedule::Interval::minute() const
{
    return static_cast<uint32_t>(std::stoul(_time.substr(_time.find(':') + 1)));
}

// ---- BackupSchedule

void BackupSchedule::declare()
{
    const char* const invalid = "Invalid input";
    _rules = {
        {"coverage", TYPE_STRING, nullptr, FLAG_REQUIRED | FLAG_ARRAY, invalid, &_coverage, &BackupSchedule::coverage,
         FormCheck::regex("^(web|mail|db)$"), {}},
        {"intervals", TYPE_OBJECT, nullptr, FLAG_ARRAY, invalid, &_intervals, &BackupSchedule::intervals_setter,
         FormCheck::make(&Object<Interval>::sharedFromJson), {}},
        {"name", TYPE_STRING, "BP_NAME", FLAG_REQUIRED, invalid, &_name, &BackupSchedule::name,
         FormCheck::regex(kScheduleNamePattern), {}},
    };
}

BackupSchedule::BackupSchedule(DB::Connection& conn, unsigned long id, const std::string& lang)
    : DbObject(_rules, lang)
{
    declare();
    const uint64_t planId = id;
    auto st =
        conn.prepare((std::string("SELECT ") + kScheduleColumns
                      + ", (SELECT COUNT(DISTINCT HC_ID) FROM HOSTINGPLANSBACKUP, HOSTINGCONTRACTS WHERE "
                        "HPB_BACKUPPLANID=BACKUPPLANS.BP_ID AND HC_PLANID=HPB_HOSTINGPLANID) AS ACCOUNTS FROM "
                        "BACKUPPLANS LEFT JOIN BACKUPTIMES ON (BT_PLANID=BACKUPPLANS.BP_ID) WHERE BACKUPPLANS.BP_ID=:1 "
                        "ORDER BY BP_NAME, BT_WEEKDAY, BT_HOUR, BT_MINUTE")
                         .c_str());
    st->bindUInt64(&planId);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw NotFoundException(language, "BackupSchedule", planId);
    load(row);
    while ((row = st->fetchRow()))
        addIntervalRow(row);
}

BackupSchedule::BackupSchedule(DB::Row* row, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    load(row);
}

BackupSchedule::BackupSchedule(const nlohmann::json& input, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    fromJson(input, 0);
}

BackupSchedule::~BackupSchedule() = default;

void BackupSchedule::load(DB::Row* row)
{
    setValues(row, "");
    if (row->hasColumn("ACCOUNTS") && !row->isNull("ACCOUNTS")) {
        _accounts = row->uint64("ACCOUNTS");
        _accountsKnown = true;
    }
    _id = row->uint64("BP_ID");
    _coverage.clear();
    if (row->uint32("BP_WEBSPACE") == 1)
        _coverage.emplace_back("web");
    if (row->uint32("BP_MAILSPACE") == 1)
        _coverage.emplace_back("mail");
    if (row->uint32("BP_DATABASES") == 1)
        _coverage.emplace_back("db");
    _intervals.clear();
    if (!row->isNull("BT_PLANID"))
        addIntervalRow(row);
}

void BackupSchedule::addIntervalRow(DB::Row* row)
{
    _intervals.push_back(std::make_shared<Interval>(row, language));
}

void BackupSchedule::edit(const nlohmann::json& input)
{
    fromJson(input, 0);
}

bool BackupSchedule::name(const std::string& value)
{
    return set("name", {}, _name, value);
}

bool BackupSchedule::coverage(const std::vector<std::string>& value)
{
    return set("coverage", {}, _coverage, value);
}

bool BackupSchedule::intervals_setter(const std::list<std::shared_ptr<basic_Object>>& value)
{
    // Always a change: the times are replaced as a whole on every request
    // that names them, also with the same list.
    _intervals = value;
    setModified("intervals");
    return true;
}

std::vector<const BackupSchedule::Interval*> BackupSchedule::getIntervals() const
{
    std::vector<const Interval*> out;
    for (const auto& element : _intervals)
        if (auto* interval = dynamic_cast<const Interval*>(element.get()))
            out.push_back(interval);
    return out;
}

void BackupSchedule::save(DB::Connection& conn, UserInfo&)
{
    ExtraValues extra;
    if (isModified("coverage")) {
        auto has = [this](const char* kind) {
            return std::find(_coverage.begin(), _coverage.end(), kind) != _coverage.end() ? 1 : 0;
        };
        extra["BP_WEBSPACE"] = has("web");
        extra["BP_MAILSPACE"] = has("mail");
        extra["BP_DATABASES"] = has("db");
    }
    if (_id != 0) {
        updateRecord(conn, "BACKUPPLANS", "BP_ID", _id, extra, false);
        Log::log(Log::INFO, 0, nullptr, 0, "Updated backup schedule " + std::to_string(_id));
    } else {
        _id = addRecord(conn, "BACKUPPLANS", extra, true, false);
        Log::log(Log::INFO, 0, nullptr, 0, "Created backup schedule " + std::to_string(_id));
    }

    if (!isModified("intervals"))
        return;
    {
        auto del = conn.prepare("DELETE FROM BACKUPTIMES WHERE BT_PLANID=:1");
        del->bindUInt64(&_id);
        del->execute();
    }
    std::set<std::string> seen;
    for (const Interval* interval : getIntervals()) {
        if (!seen.insert(interval->getDay() + "-" + interval->getTime()).second)
            continue;
        const uint32_t weekday = interval->weekday(), hour = interval->hour(), minute = interval->minute();
        auto ins =
            conn.prepare("INSERT INTO BACKUPTIMES (BT_PLANID, BT_WEEKDAY, BT_HOUR, BT_MINUTE) VALUES (:1, :2, :3, :4)");
        ins->bindUInt64(&_id);
        ins->bindUInt32(&weekday);
        ins->bindUInt32(&hour);
        ins->bindUInt32(&minute);
        ins->execute();
    }
}

void BackupSchedule::remove(DB::Connection& conn, UserInfo&)
{
    // The schema removes times and links with the schedule; they are
    // deleted here as well so that a database whose foreign keys are not
    // enforced keeps no links to a schedule that is gone (a plan or
    // contract would otherwise name it, and a new schedule could take its
    // id over).
    for (const char* sql : {"DELETE FROM BACKUPTIMES WHERE BT_PLANID=:1",
                            "DELETE FROM HOSTINGPLANSBACKUP WHERE HPB_BACKUPPLANID=:1",
                            "DELETE FROM HOSTINGCONTRACTSBACKUP WHERE HCB_BACKUPPLANID=:1",
                            "DELETE FROM BACKUPPLANS WHERE BP_ID=:1"}) {
        auto st = conn.prepare(sql);
        st->bindUInt64(&_id);
        st->execute();
    }
    DB::logfCommitted(conn, Log::INFO, "Backup schedule '%lu' successfully removed.",
              static_cast<unsigned long>(_id));
}

std::list<BackupSchedule> BackupSchedule::getList(DB::Connection& conn, const std::string& lang)
{
    auto st =
        conn.prepare((std::string("SELECT ") + kScheduleColumns
                      + " FROM BACKUPPLANS LEFT JOIN BACKUPTIMES ON (BT_PLANID=BACKUPPLANS.BP_ID) ORDER BY BP_NAME, "
                        "BACKUPPLANS.BP_ID, BT_WEEKDAY, BT_HOUR, BT_MINUTE")
                         .c_str());
    st->execute();
    std::list<BackupSchedule> out;
    while (DB::Row* row = st->fetchRow()) {
        if (!out.empty() && out.back().getId() == row->uint64("BP_ID"))
            out.back().addIntervalRow(row);
        else
            out.emplace_back(row, lang);
    }
    return out;
}

BackupSchedule::operator nlohmann::json() const
{
    nlohmann::json out = toJson(_rules, {});
    if (_accountsKnown)
        out["accounts"] = _accounts;
    out["id"] = _id;
    return out;
}

// ---- the scheduled run

void BackupSchedule::runCron(QvServerJobQueue* queue)
{
    queue->push(Payload(DbJob([](DB::Connection& conn) {
        cron(conn);
        Backup::checkPendingBackups(conn, 0, 0, 0);
    })));
}

void BackupSchedule::cron(DB::Connection& conn)
{
    const time_t now = ::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    const uint32_t weekday = local.tm_wday == 0 ? 7 : static_cast<uint32_t>(local.tm_wday);
    cronAt(conn, weekday, static_cast<uint32_t>(local.tm_hour), static_cast<uint32_t>(local.tm_min));
}

namespace {

// The kind of object in the log lines of one backup.
const char* scheduleObjectKind(Backup::types type)
{
    switch (type) {
    case Backup::TYPE_WEB: return "webspace";
    case Backup::TYPE_MAIL: return "mailbox";
    default: return "database";
    }
}

// Steps 1 to 4 for one object: its count, the oldest beyond the keep
// count, the new job. Only making and saving the job is caught here; the
// rest ends the contract's row.
void scheduleBackupObject(DB::Connection& conn, Account& contract, const BackupSchedule::Due& due, Backup::types type,
                  const std::string& objectName)
{
    const char* kind = scheduleObjectKind(type);
    // A tick faster than a minute, a late one, a run queued behind a busy
    // worker or a restarted panel would each make the minute's job again
    // (and delete one more of the oldest backups): a job of the schedule
    // for the object made since the minute began is the minute's.
    {
        Date minuteStart;
        minuteStart.subtractHMS(0, 0, static_cast<unsigned long>(::time(nullptr) % 60));
        DB_TIME since = minuteStart.toDbTime();
        const uint32_t kindValue = type;
        uint64_t schedule = due.scheduleId, contractId = contract.getId();
        auto s = conn.prepare("SELECT COUNT(*) AS N FROM BACKUPJOBS WHERE BJ_CONTRACTID=:1 AND BJ_TYPE=:2 AND "
                              "BJ_OBJECTNAME=:3 AND BJ_PLANID=:4 AND BJ_CREATED>=:5");
        s->bindUInt64(&contractId);
        s->bindUInt32(&kindValue);
        s->bindString(objectName.c_str());
        s->bindUInt64(&schedule);
        s->bindDateTime(&since);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (row && row->uint64("N") > 0)
            return;
    }
    const uint64_t count = Backup::getCount(conn, contract, type, objectName, due.scheduleId);
    Log::logf(Log::DEBUG, 0, nullptr, 0, "Found %d/%d existing backups for %s '%s'", static_cast<int>(count),
              static_cast<int>(due.keep), kind, objectName.c_str());
    if (count >= due.keep)
        Backup::deleteOldest(conn, contract, type, objectName, due.scheduleId);
    try {
        Backup job(type, objectName, nlohmann::json(), "en");
        job.planId(due.scheduleId);
        job.saveInternal(conn, contract, "en");
        DB::logfCommitted(conn, Log::INFO, "Successfully created backupjob for %s '%s'", kind, objectName.c_str());
    } catch (const DB::TransactionConflict&) {
        // For the caller's run again: the minute is not run a second time.
        throw;
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to create backupjob for %s '%s': %s", kind, objectName.c_str(),
                  e.what());
    }
}

} // namespace

std::vector<BackupSchedule::Due> BackupSchedule::due(DB::Connection& conn, uint32_t weekday, uint32_t hour,
                                                     uint32_t minute)
{
    // (a) the contract's plan links the schedule and the contract did not
    // switch it off; (b) the contract links it itself and its plan does
    // not. Several times of one schedule at the minute make one row.
    static const char* const kDue =
        "SELECT BP_ID, BP_NAME, BP_WEBSPACE, BP_MAILSPACE, BP_DATABASES, HC_ID, HC_NAME, "
        "COALESCE(HCB_KEEP, HPB_KEEP) AS KEEP FROM BACKUPPLANS JOIN HOSTINGPLANSBACKUP ON (HPB_BACKUPPLANID=BP_ID) "
        "JOIN HOSTINGCONTRACTS ON (HC_PLANID=HPB_HOSTINGPLANID AND HC_DELETED=0) LEFT JOIN HOSTINGCONTRACTSBACKUP ON "
        "(HCB_CONTRACTID=HC_ID AND HCB_BACKUPPLANID=BP_ID) WHERE (HCB_DISABLED IS NULL OR HCB_DISABLED=0) AND BP_ID "
        "IN (SELECT BT_PLANID FROM BACKUPTIMES WHERE (BT_WEEKDAY=0 OR BT_WEEKDAY=:1) AND BT_HOUR=:2 AND "
        "BT_MINUTE=:3) "
        "UNION SELECT BP_ID, BP_NAME, BP_WEBSPACE, BP_MAILSPACE, BP_DATABASES, HC_ID, HC_NAME, HCB_KEEP AS KEEP FROM "
        "BACKUPPLANS JOIN HOSTINGCONTRACTSBACKUP ON (HCB_BACKUPPLANID=BP_ID AND HCB_DISABLED=0) JOIN "
        "HOSTINGCONTRACTS ON (HC_ID=HCB_CONTRACTID AND HC_DELETED=0) WHERE BP_ID NOT IN (SELECT HPB_BACKUPPLANID "
        "FROM HOSTINGPLANSBACKUP WHERE HPB_HOSTINGPLANID=HC_PLANID) AND BP_ID IN (SELECT BT_PLANID FROM "
        "BACKUPTIMES WHERE (BT_WEEKDAY=0 OR BT_WEEKDAY=:1) AND BT_HOUR=:2 AND BT_MINUTE=:3)";

    // The rows are read before any job is made: the statement is not held
    // open across the work of each row, which runs statements of its own on
    // the same connection.
    std::vector<Due> rows;
    {
        auto st = conn.prepare(kDue);
        st->bindUInt32(&weekday);
        st->bindUInt32(&hour);
        st->bindUInt32(&minute);
        st->execute();
        while (DB::Row* row = st->fetchRow()) {
            Due d;
            d.scheduleId = row->uint64("BP_ID");
            d.contractId = row->uint64("HC_ID");
            d.web = row->uint32("BP_WEBSPACE") == 1;
            d.mail = row->uint32("BP_MAILSPACE") == 1;
            d.db = row->uint32("BP_DATABASES") == 1;
            d.keep = row->isNull("KEEP") ? 0 : row->uint32("KEEP");
            d.scheduleName = row->isNull("BP_NAME") ? "" : row->string("BP_NAME");
            d.contractName = row->isNull("HC_NAME") ? "" : row->string("HC_NAME");
            rows.push_back(std::move(d));
        }
    }
    return rows;
}

void BackupSchedule::cronAt(DB::Connection& conn, uint32_t weekday, uint32_t hour, uint32_t minute)
{
    for (const Due& d : due(conn, weekday, hour, minute)) {
        Log::logf(Log::DEBUG, 0, nullptr, 0, "Triggering backupjob '%s' for account '%s'", d.scheduleName.c_str(),
                  d.contractName.c_str());
        try {
            Account contract(conn, d.contractId, "en", false);
            // Each object's job from its start when the database gave its
            // statement up: the schedule's minute comes once, and the check
            // of a job made since it began keeps a second run from making
            // two.
            auto schedule = [&](Backup::types type, const std::string& name) {
                DB::runAgainOnConflict("scheduled backup job",
                    [&] { scheduleBackupObject(conn, contract, d, type, name); });
            };
            if (d.web && contract.hasWebspace())
                schedule(Backup::TYPE_WEB, contract.getName());
            if (d.mail && contract.hasMail())
                for (const std::string& address : Mailbox::getActiveNamesByAccountId(conn, d.contractId))
                    schedule(Backup::TYPE_MAIL, address);
            if (d.db && contract.hasDatabase())
                for (const std::string& database : Database::getActiveNamesByAccountId(conn, d.contractId))
                    schedule(Backup::TYPE_DB, database);
        } catch (const std::exception& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Failed to create backupjob '%s' for account '%s': %s",
                      d.scheduleName.c_str(), d.contractName.c_str(), e.what());
        }
    }
}

BackupSchedule::BackupSchedule(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

} // namespace Objects
