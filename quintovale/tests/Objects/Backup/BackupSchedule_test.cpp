// Backup schedules on SQLite and on the suite's MariaDB: their input, their
// times (weekday 0 every day, 1 Monday to 7 Sunday), saving, listing and
// removal with everything that hangs on a schedule, and which contracts a
// run finds due at a minute, with which keep count, the current minute
// included.

#include "PanelSchema.h"
#include "server/Objects/Backup/BackupSchedule.h"
#include "server/Process/QvServerJobQueue.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Crypt.h"

#include "LoopThread.h"
#include "ServiceObjectFixture.h"
#include "TestSupport.h"
#include "mariadb/DbBackends.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/Log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace backupschedule_test {

using nlohmann::json;
using Objects::BackupSchedule;

namespace {

// Fills the inherited fields directly, so no user row has to be loaded for an identity. Customer 1
// is also the owner that contracts() gives its plans and contracts.
struct Admin : UserInfo {
    Admin()
    {
        _customerId = 1;
        _userId = 1;
        _userLanguage = "en";
    }
};

// Turns a refusal into a value that can be compared. Field errors come back as an object such as
// {"name": "Invalid input"}, a refusal without them as the bare message, and a call that throws
// nothing as "<accepted>". Other exception types pass through and fail the test.
json refusalOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const basic_Object::InputException& e) {
        return e.errors.is_null() || e.errors.empty() ? json(e.message) : e.errors;
    }
    return "<accepted>";
}

// Each test gets the panel's tables on the backend under test and goes through BackupSchedule for
// the schedules. Plans, contracts and links are written with plain SQL, and results are read back
// with text() or dueAt().
class ScheduleDb : public dbbackend::OnBothBackends {
protected:
    void SetUp() override
    {
        // The base goes first, because the two calls below work on its driver and connection.
        // Crypt::init comes last, since it is handed the connection and should find the tables in
        // place.
        OnBothBackends::SetUp();
        panelschema::create(*driver, *conn);
        Crypt::init(*conn);
    }

    // Flattens a result into one string: ":" between columns, ";" between rows, "<null>" for NULL.
    // The rows (0, 7, 30) and (1, 7, 30) give "0:7:30;1:7:30", and no rows give "". The order is
    // the query's, so a query for several rows needs ORDER BY.
    std::string text(const std::string& sql)
    {
        auto s = conn->prepare(sql.c_str());
        s->execute();
        std::string out;
        while (DB::Row* row = s->fetchRow()) {
            if (!out.empty())
                out += ";";
            for (int i = 0; i < s->colCount(); ++i) {
                const auto c = static_cast<unsigned short>(i);
                out += std::string(i ? ":" : "") + (row->isNull(c) ? "<null>" : row->string(c));
            }
        }
        return out;
    }

    // Takes the way of a new schedule's input: the constructor checks it, save() writes it, and
    // the id is read only afterwards. Refused input throws here and ends the test, so this helper
    // is for valid input.
    uint64_t create(const json& input)
    {
        BackupSchedule s(input, "en");
        s.save(*conn, admin);
        return s.getId();
    }

    // Plans 1 and 2; contracts c1..c4 on plan 1, c5 on plan 2.
    void contracts()
    {
        for (int plan : {1, 2})
            exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID) VALUES (" + std::to_string(plan) +
                 ", 'p" + std::to_string(plan) + "', 1)");
        // The number in the name is the contract's id, so tests can write HC_ID 5 in their SQL and
        // expect 'c5' in the output.
        for (int c = 1; c <= 5; ++c)
            exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_NAME, HC_CUSTOMERID, HC_PLANID) VALUES (" +
                 std::to_string(c) + ", 'c" + std::to_string(c) + "', 1, " + (c == 5 ? "2" : "1") + ")");
    }

    // "schedule:contract:keep" of what is due, sorted.
    std::string dueAt(uint32_t weekday, uint32_t hour, uint32_t minute)
    {
        // The order in which due() returns its entries is left open, so they are sorted before
        // joining. Duplicates are kept on purpose: a contract reported twice for one schedule
        // shows up twice and breaks the comparison.
        std::vector<std::string> rows;
        for (const auto& d : BackupSchedule::due(*conn, weekday, hour, minute))
            rows.push_back(d.scheduleName + ":" + d.contractName + ":" + std::to_string(d.keep));
        std::sort(rows.begin(), rows.end());
        std::string out;
        for (const auto& r : rows)
            out += (out.empty() ? "" : ",") + r;
        return out;
    }

    // Daily times for this minute and the next: a run reads the clock
    // itself, and the minute may turn between here and there.
    static json nowAndNext()
    {
        // At 23:59:30 this gives 23:59 and 00:00. Both are daily times, so it does not matter that
        // the weekday changes between them. A run that starts more than a minute after this call
        // can still miss both.
        const time_t now = ::time(nullptr);
        json intervals = json::array();
        for (time_t t : {now, now + 60}) {
            tm local{};
            localtime_r(&t, &local);
            char hhmm[8];
            std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", local.tm_hour, local.tm_min);
            // The buffer's text is copied into a JSON string here, so the next round may use a
            // buffer of its own.
            intervals.push_back({{"day", "daily"}, {"time", hhmm}});
        }
        return intervals;
    }

    // The identity behind each save and removal in these tests.
    Admin admin;
};

TEST_P(ScheduleDb, TimesAreStoredOnceAndShownInOrder)
{
    // Four times go in, out of order, with the daily 7:30 given twice and the hour written with
    // one digit. Three rows must come out.
    const uint64_t id = create({{"name", "nightly"},
                                {"coverage", {"web", "db"}},
                                {"intervals",
                                 {{{"day", "sunday"}, {"time", "02:30"}},
                                  {{"day", "daily"}, {"time", "7:30"}},
                                  {{"day", "daily"}, {"time", "7:30"}},
                                  {{"day", "monday"}, {"time", "7:30"}}}}});
    // The three flags are web space, mail space and databases, so "web" and "db" give 1:0:1.
    EXPECT_EQ(text("SELECT BP_NAME, BP_WEBSPACE, BP_MAILSPACE, BP_DATABASES FROM BACKUPPLANS"), "nightly:1:0:1");
    // Sorting by weekday alone is enough, since each weekday is left with one row. The doubled
    // daily time would otherwise show as a second "0:7:30".
    EXPECT_EQ(text("SELECT BT_WEEKDAY, BT_HOUR, BT_MINUTE FROM BACKUPTIMES ORDER BY BT_WEEKDAY"),
              "0:7:30;1:7:30;7:2:30");
    // Reading the schedule back pads the hour, "7:30" to "07:30", and sorts by the stored weekday:
    // daily is 0, Monday 1, Sunday 7. That is why Sunday, first in the input, comes last. The
    // order of intervals counts in this comparison, the order of object keys does not.
    const json shown = BackupSchedule(*conn, id, "en");
    EXPECT_EQ(shown, (json{{"id", id},
                           {"name", "nightly"},
                           {"coverage", {"web", "db"}},
                           {"accounts", 0},
                           {"intervals",
                            {{{"day", "daily"}, {"time", "07:30"}},
                             {{"day", "monday"}, {"time", "07:30"}},
                             {{"day", "sunday"}, {"time", "02:30"}}}}}));
    // Only one schedule exists, so the next id is free. Loading it must throw instead of giving an
    // empty schedule.
    EXPECT_THROW(BackupSchedule(*conn, id + 1, "en"), basic_Object::NotFoundException);
}

TEST_P(ScheduleDb, InputTable)
{
    const json invalid = "Invalid input";
    // The smallest input that is accepted: a name and a coverage list. Times may be left out.
    const json ok = {{"name", "n"}, {"coverage", {"web"}}};
    // Lays the given keys over the valid input, replacing those of the same name, so that a case
    // differs from acceptable input only in what it is about.
    auto with = [&](const json& more) {
        json j = ok;
        j.update(more);
        return j;
    };
    // A list with one interval. The nested braces matter: one level less would build an object
    // instead of a list, which is the mistake the case "intervals not a list" makes on purpose.
    auto at = [](const char* day, const char* time) { return json{{"intervals", {{{"day", day}, {"time", time}}}}}; };
    struct Case {
        const char* what;
        json input;
        json refusal;
    };
    // The cases sit on both sides of the limits: a name of 128 characters passes and 129 fails,
    // 23:59 passes while 24:00 and 07:60 fail. An hour may have one digit ("0:00"), a minute may
    // not ("7:5"). A bad interval is refused inside a list, naming the part at fault, "time" or
    // "day". When several fields are missing, the refusal names all of them at once.
    const std::vector<Case> cases = {
        {"a name of 128", with({{"name", std::string(128, 'n')}}), "<accepted>"},
        {"a name of 129", with({{"name", std::string(129, 'n')}}), {{"name", invalid}}},
        {"a name with a newline", with({{"name", "a\nb"}}), {{"name", invalid}}},
        {"24:00", with(at("daily", "24:00")), {{"intervals", json::array({{{"time", invalid}}})}}},
        {"7:5", with(at("daily", "7:5")), {{"intervals", json::array({{{"time", invalid}}})}}},
        {"07:60", with(at("daily", "07:60")), {{"intervals", json::array({{{"time", invalid}}})}}},
        {"0:00 and 23:59", with({{"intervals", {{{"day", "daily"}, {"time", "0:00"}}, {{"day", "sunday"},
                                                                                        {"time", "23:59"}}}}}),
         "<accepted>"},
        {"a day of its own", with(at("weekdays", "01:00")), {{"intervals", json::array({{{"day", invalid}}})}}},
        {"a day as a number", with({{"intervals", {{{"day", 7}, {"time", "01:00"}}}}}),
         {{"intervals", json::array({{{"day", invalid}}})}}},
        {"coverage of a kind of its own", with({{"coverage", {"web", "tape"}}}), {{"coverage", "Invalid input (tape)"}}},
        {"coverage not a list", with({{"coverage", "web"}}), {{"coverage", "Array expected"}}},
        {"intervals not a list", with({{"intervals", {{"day", "daily"}}}}), {{"intervals", "Array expected"}}},
        {"only intervals", at("daily", "01:00"), {{"name", "Missing input"}, {"coverage", "Missing input"}}},
        {"an unknown key", with({{"owner", 1}}), {{"owner", "Unexpected input"}}},
    };
    // Only the constructor runs, and it takes no connection, so the whole check of the input
    // happens before any database work. A failing case prints its name and the rest still run.
    for (const Case& c : cases)
        EXPECT_EQ(refusalOf([&] { BackupSchedule s(c.input, "en"); }), c.refusal) << c.what;
    // Accepted cases leave no row either, because writing is left to save(), which is not called
    // here.
    EXPECT_EQ(text("SELECT COUNT(*) FROM BACKUPPLANS"), "0");
}

TEST_P(ScheduleDb, ChangesReplaceTimesAndCoverageAsGiven)
{
    // A new schedule without coverage covers nothing.
    const uint64_t bare = create({{"name", "bare"}, {"coverage", json::array()}});
    // No WHERE is needed yet, as this is the only schedule so far. The queries further down name
    // the id, because then there are two.
    EXPECT_EQ(text("SELECT BP_WEBSPACE, BP_MAILSPACE, BP_DATABASES FROM BACKUPPLANS"), "0:0:0");
    // Empty coverage and missing times are left out of the output instead of being shown as empty
    // lists. The contract count stays, even at 0.
    EXPECT_EQ(static_cast<json>(BackupSchedule(*conn, bare, "en")),
              (json{{"id", bare}, {"name", "bare"}, {"accounts", 0}}));

    const uint64_t id = create({{"name", "s"}, {"coverage", {"mail"}}, {"intervals", {{{"day", "daily"},
                                                                                        {"time", "01:00"}}}}});
    // Loads the schedule anew for each change, so an edit starts from what the database holds and
    // not from the state of an object used before.
    const auto change = [&](const json& body) {
        BackupSchedule s(*conn, id, "en");
        s.edit(body);
        s.save(*conn, admin);
    };
    const std::string plan = "SELECT BP_NAME, BP_WEBSPACE, BP_MAILSPACE, BP_DATABASES FROM BACKUPPLANS WHERE BP_ID=" +
                             std::to_string(id);
    const std::string times = "SELECT BT_WEEKDAY, BT_HOUR, BT_MINUTE FROM BACKUPTIMES WHERE BT_PLANID=" +
                              std::to_string(id) + " ORDER BY BT_WEEKDAY";
    // Without "intervals" the times stay.
    change({{"name", "s2"}, {"coverage", {"mail", "web"}}});
    // The coverage list replaces the old one as a whole. "mail" is still covered only because this
    // change names it again.
    EXPECT_EQ(text(plan), "s2:1:1:0");
    // The time from the creation, daily at 01:00, stored as plain numbers without padding.
    EXPECT_EQ(text(times), "0:1:0");
    // The same name and coverage with new times: only the times change.
    change({{"name", "s2"}, {"coverage", {"mail", "web"}}, {"intervals", {{{"day", "friday"}, {"time", "23:05"}}}}});
    EXPECT_EQ(text(plan), "s2:1:1:0");
    // Friday is 5, and the minute "05" is stored as 5. The daily row is gone: given times replace
    // the old ones, they are not added to them.
    EXPECT_EQ(text(times), "5:23:5");
    // Empty lists clear coverage and times.
    change({{"name", "s2"}, {"coverage", json::array()}, {"intervals", json::array()}});
    EXPECT_EQ(text(plan), "s2:0:0:0");
    // An empty list and a missing key differ: the first change left "intervals" out and kept the
    // times, this one gave an empty list and lost them.
    EXPECT_EQ(text(times), "");
    // A refused change writes nothing.
    BackupSchedule s(*conn, id, "en");
    // An edit needs name and coverage just as a new schedule does, so a body that only clears the
    // times is refused with both fields named.
    EXPECT_EQ(refusalOf([&] { s.edit({{"intervals", json::array()}}); }),
              (json{{"name", "Missing input"}, {"coverage", "Missing input"}}));
}

TEST_P(ScheduleDb, RemovalTakesTimesAndLinksButKeepsTheJobs)
{
    contracts();
    const uint64_t id = create({{"name", "gone"}, {"coverage", {"web"}}, {"intervals", {{{"day", "daily"},
                                                                                        {"time", "03:00"}}}}});
    // A twin with the same coverage and time. If the removal matched on anything but the
    // schedule's id, this one would lose rows too.
    const uint64_t kept = create({{"name", "kept"}, {"coverage", {"web"}}, {"intervals", {{{"day", "daily"},
                                                                                          {"time", "03:00"}}}}});
    const std::string sid = std::to_string(id), skept = std::to_string(kept);
    exec("INSERT INTO HOSTINGPLANSBACKUP (HPB_HOSTINGPLANID, HPB_BACKUPPLANID, HPB_KEEP) VALUES (1, " + sid + ", 3)");
    exec("INSERT INTO HOSTINGPLANSBACKUP (HPB_HOSTINGPLANID, HPB_BACKUPPLANID, HPB_KEEP) VALUES (1, " + skept +
         ", 3)");
    // The only link a contract has of its own here, and it points to the schedule that will be
    // removed. The check after the removal can therefore count the whole table and expect 0.
    exec("INSERT INTO HOSTINGCONTRACTSBACKUP (HCB_CONTRACTID, HCB_BACKUPPLANID, HCB_KEEP) VALUES (5, " + sid + ", 2)");
    // A job that was made by the schedule. Its row has to outlive the schedule, with status 6 as
    // it is.
    exec("INSERT INTO BACKUPJOBS (BJ_TYPE, BJ_CONTRACTID, BJ_PLANID, BJ_STATUS) VALUES (1, 1, " + sid + ", 6)");
    // Four contracts on plan 1; the own link of c5 does not count.
    EXPECT_EQ(static_cast<json>(BackupSchedule(*conn, id, "en"))["accounts"], 4);

    BackupSchedule(*conn, id, "en").remove(*conn, admin);
    EXPECT_EQ(text("SELECT COUNT(*) FROM BACKUPPLANS WHERE BP_ID=" + sid), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM BACKUPTIMES WHERE BT_PLANID=" + sid), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM HOSTINGPLANSBACKUP WHERE HPB_BACKUPPLANID=" + sid), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM HOSTINGCONTRACTSBACKUP"), "0");
    // The job stays, but its reference to the schedule becomes NULL, which COALESCE shows as -1 so
    // that it can't be taken for an id.
    EXPECT_EQ(text("SELECT BJ_STATUS, COALESCE(BJ_PLANID, -1) FROM BACKUPJOBS"), "6:-1");
    // The other schedule keeps all of its own.
    EXPECT_EQ(text("SELECT COUNT(*) FROM BACKUPTIMES WHERE BT_PLANID=" + skept), "1");
    // Two links existed on plan 1. The one left belongs to the twin.
    EXPECT_EQ(text("SELECT COUNT(*) FROM HOSTINGPLANSBACKUP"), "1");

    // A schedule without times is listed too, without a contract count.
    create({{"name", "a-first"}, {"coverage", {"db"}}});
    // Converted to JSON one by one, since the checks below are about what the list shows.
    std::vector<json> listed;
    for (const BackupSchedule& s : BackupSchedule::getList(*conn, "en"))
        listed.push_back(static_cast<json>(s));
    // ASSERT and not EXPECT, because the lines below index the first two entries.
    ASSERT_EQ(listed.size(), 2u);
    // The list is in order of name: "a-first" was created last and still comes before "kept".
    EXPECT_EQ(listed[0]["name"], "a-first");
    EXPECT_FALSE(listed[0].contains("intervals"));
    EXPECT_EQ(listed[1]["intervals"], (json{{{"day", "daily"}, {"time", "03:00"}}}));
    // The contract count belongs to a schedule loaded by its id, as in the check for 4 above. The
    // list leaves the key out.
    for (const json& s : listed)
        EXPECT_FALSE(s.contains("accounts")) << s;
}

TEST_P(ScheduleDb, WhatIsDueAtAMinute)
{
    contracts();
    const uint64_t sunday = create({{"name", "sunday"}, {"coverage", {"web"}},
                                    {"intervals", {{{"day", "sunday"}, {"time", "2:30"}}}}});
    // On a Sunday both of its times match at 2:30. This is the case in which a plain join of
    // schedules and times would report each contract twice.
    const uint64_t daily = create({{"name", "daily"}, {"coverage", {"web"}},
                                   {"intervals", {{{"day", "daily"}, {"time", "2:30"}},
                                                  {{"day", "sunday"}, {"time", "2:30"}}}}});
    const uint64_t monday = create({{"name", "monday"}, {"coverage", {"web"}},
                                    {"intervals", {{{"day", "monday"}, {"time", "2:30"}}}}});
    auto link = [&](const std::string& sql) { exec(sql); };
    const std::string s = std::to_string(sunday), d = std::to_string(daily), m = std::to_string(monday);
    // Plan 1 links "sunday" (keep 3) and "daily" (keep 2), plan 2 nothing.
    link("INSERT INTO HOSTINGPLANSBACKUP (HPB_HOSTINGPLANID, HPB_BACKUPPLANID, HPB_KEEP) VALUES (1, " + s + ", 3)");
    link("INSERT INTO HOSTINGPLANSBACKUP (HPB_HOSTINGPLANID, HPB_BACKUPPLANID, HPB_KEEP) VALUES (1, " + d + ", 2)");
    // "monday" hangs on plan 1 as well, with keep 1, so on a Sunday only its weekday can keep it
    // out of the result.
    link("INSERT INTO HOSTINGPLANSBACKUP (HPB_HOSTINGPLANID, HPB_BACKUPPLANID, HPB_KEEP) VALUES (1, " + m + ", 1)");
    // c2 switches "sunday" off; c3 keeps 5 of it; c4 is deleted; c5 links
    // "sunday" on its own (keep 4) and "daily" only switched off.
    link("INSERT INTO HOSTINGCONTRACTSBACKUP (HCB_CONTRACTID, HCB_BACKUPPLANID, HCB_KEEP, HCB_DISABLED) VALUES (2, " +
         s + ", 1, 1)");
    // c3 is linked to "sunday" twice, by its plan with keep 3 and by itself with keep 5. The
    // contract's own row has to win.
    link("INSERT INTO HOSTINGCONTRACTSBACKUP (HCB_CONTRACTID, HCB_BACKUPPLANID, HCB_KEEP) VALUES (3, " + s + ", 5)");
    // Deletion is only a flag here: c4's row and its plan's links stay, so the query itself has to
    // leave it out.
    exec("UPDATE HOSTINGCONTRACTS SET HC_DELETED=1 WHERE HC_ID=4");
    link("INSERT INTO HOSTINGCONTRACTSBACKUP (HCB_CONTRACTID, HCB_BACKUPPLANID, HCB_KEEP) VALUES (5, " + s + ", 4)");
    // Plan 2 does not link "daily", so this row switches off something c5 never had. If the flag
    // were ignored, "daily:c5:7" would appear.
    link("INSERT INTO HOSTINGCONTRACTSBACKUP (HCB_CONTRACTID, HCB_BACKUPPLANID, HCB_KEEP, HCB_DISABLED) VALUES (5, " +
         d + ", 7, 1)");

    // Sunday 02:30: "daily" once per contract although two of its times
    // match, "sunday" for c1, c3 (own keep) and c5 (own link); not the
    // Monday schedule, not the deleted contract, not c2's switched-off one.
    EXPECT_EQ(dueAt(7, 2, 30), "daily:c1:2,daily:c2:2,daily:c3:2,sunday:c1:3,sunday:c3:5,sunday:c5:4");
    // Monday: the daily and the Monday times.
    EXPECT_EQ(dueAt(1, 2, 30), "daily:c1:2,daily:c2:2,daily:c3:2,monday:c1:1,monday:c2:1,monday:c3:1");
    // One minute late and, below, one hour late: the time must match exactly. A minute that has
    // passed is not made up for by a later call.
    EXPECT_EQ(dueAt(7, 2, 31), "");
    EXPECT_EQ(dueAt(7, 3, 30), "");
}

TEST_P(ScheduleDb, TheRunAtTheCurrentMinuteTakesUpTheDueContracts)
{
    contracts();
    const uint64_t id = create({{"name", "now"}, {"coverage", {"web"}}, {"intervals", nowAndNext()}});
    // Plan 2 has c5 as its only contract, so exactly one trigger is expected.
    exec("INSERT INTO HOSTINGPLANSBACKUP (HPB_HOSTINGPLANID, HPB_BACKUPPLANID, HPB_KEEP) VALUES (2, " +
         std::to_string(id) + ", 3)");

    // The run is judged by its log lines alone, so the capture must be in place before it starts.
    testsupport::CaptureChannel log(Log::DEBUG);
    BackupSchedule::cron(*conn);
    std::vector<std::string> triggered;
    // Other lines logged during the run are let through; only those that begin with the trigger's
    // text are collected.
    for (const auto& [level, line] : log.got)
        if (line.rfind("Triggering backupjob", 0) == 0)
            triggered.push_back(line);
    // Comparing the whole list also shows that the schedule's two times did not trigger the
    // contract twice.
    EXPECT_EQ(triggered, (std::vector<std::string>{"Triggering backupjob 'now' for account 'c5'"}));
}

// The timer's call only queues the run; a worker of the panel's job queue
// runs it with a connection of the pool and goes on with the next job.
TEST_P(ScheduleDb, TheTimerQueuesTheRunOnTheJobQueue)
{
    contracts();
    const uint64_t id = create({{"name", "queued"}, {"coverage", {"web"}}, {"intervals", nowAndNext()}});
    exec("INSERT INTO HOSTINGPLANSBACKUP (HPB_HOSTINGPLANID, HPB_BACKUPPLANID, HPB_KEEP) VALUES (2, " +
         std::to_string(id) + ", 1)");
    // The worker takes its connection from the pool and not from the test's own, so the pool has
    // to be opened on the same backend before anything is queued.
    serviceobjecttest::openPool(*backend);
    testsupport::CaptureChannel log(Log::DEBUG);
    {
        // Declared before the queue, which holds a pointer to its loop. At the end of the block
        // the queue is therefore destroyed first.
        LoopThread lt;
        QvServerJobQueue queue(&lt.loop, 1, 1, 1);
        queue.run([] { return std::make_unique<QvServerJobQueueWorker>(); });
        // Returns once the run is queued. What happens after that is seen only through the marker
        // job and the log.
        BackupSchedule::runCron(&queue);
        // One worker: the marker runs after the run.
        std::promise<void> done;
        // The marker is a database job too, so it also shows that the worker can still get a
        // connection after the run.
        queue.push(Payload(DbJob([&done](DB::Connection&) { done.set_value(); })));
        // The time limit turns a worker that hangs into a failed test instead of one that never
        // ends.
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        // The worker has to be stopped before the pool is closed and before the log is read below.
        queue.stop();
    }
    DbPool::cleanup();
    bool triggered = false;
    // One pass for two checks: the trigger line must occur at least once, and no line may report
    // something that escaped a job.
    for (const auto& [level, line] : log.got) {
        triggered = triggered || line == "Triggering backupjob 'queued' for account 'c5'";
        EXPECT_EQ(line.find("escaped a job"), std::string::npos) << line;
    }
    EXPECT_TRUE(triggered);
}

// The minute's job while another writer holds the jobs' table past the
// statement's wait (InnoDB's lock wait, SQLite's busy time-out): the job is
// made by a run again once the writer let go, and made once. Given up, the
// minute would pass without its backup.
TEST_P(ScheduleDb, TheMinutesJobIsMadeOnceWhenTheDatabaseGaveItsWriteUp)
{
    contracts();
    // Here a job row has to be written, which needs more than the log tests do: a server, a
    // storage, a managed backup service pointing to that storage, and c5 placed on that server
    // with web space, a path and a login. The service names storage 1, so the storage is inserted
    // before it.
    for (const char* sql : {
             "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (2, 'host2', 1)",
             "INSERT INTO BACKUPSTORAGE (BST_ID, BST_TYPE, BST_PROTOCOL, BST_PATH, BST_AUTH, BST_STATUS) VALUES "
             "(1, 1, 0, '/srv/backup', 0, 2)",
             "INSERT INTO BACKUPSVC (BS_SERVERID, BS_MANAGED, BS_PARALLEL, BS_NICE, BS_IO_NICE, BS_STORAGEID) "
             "VALUES (2, 1, 2, 5, 3, 1)",
             "UPDATE HOSTINGCONTRACTS SET HC_SERVERID=2, HC_WEBSPACE=1000, HC_PATH='/var/www/c5' WHERE HC_ID=5",
             "INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_SERVERID, AC_LOGIN, AC_TYPE) VALUES (5, 2, 'c5', 0)",
         })
        exec(sql);
    const uint64_t id = create({{"name", "held"}, {"coverage", {"web"}}, {"intervals", nowAndNext()}});
    exec("INSERT INTO HOSTINGPLANSBACKUP (HPB_HOSTINGPLANID, HPB_BACKUPPLANID, HPB_KEEP) VALUES (2, " +
         std::to_string(id) + ", 3)");

    testsupport::CaptureChannel log(Log::DEBUG);
    // Runs on the connection that plays the other writer. It does not commit, as the locks would
    // end with its transaction.
    const auto holdTheJobs = [](DB::Connection& c) {
        // Every row and the gap after them: an insert waits.
        auto s = c.prepare("SELECT BJ_ID FROM BACKUPJOBS FOR UPDATE");
        s->execute();
        // Reads to the end so that the locking read is complete. No job exists yet, so it is the
        // gap and not a row that the insert has to wait for.
        while (s->fetchRow()) {
        }
    };
    // The result is checked as well as the row, because a row alone could also come from a run
    // that was never held up.
    EXPECT_TRUE(holdUntilRunAgain(log, "scheduled backup job", holdTheJobs, [&] { BackupSchedule::cron(*conn); }))
        << "the job's write never met the held table";
    // A second job would be joined on with ";" and break the equality, so this one comparison
    // proves both that the job exists and that it was made once.
    EXPECT_EQ(text("SELECT BJ_CONTRACTID, BJ_TYPE, BJ_OBJECTNAME, BJ_PLANID FROM BACKUPJOBS"),
              "5:1:c5:" + std::to_string(id));
}

// Value-parameterised tests run only when their suite is instantiated. Without this line none of
// the tests above would run.
QV_ON_BOTH_BACKENDS(ScheduleDb);

} // namespace

} // namespace backupschedule_test
