#pragma once
// A backup schedule: a named, panel-wide set of times (every day or one
// weekday, local time of the panel host) and what it covers of a hosting
// contract (web space, mailboxes, databases). Plans and contracts link to
// schedules with a keep count (HOSTINGPLANSBACKUP, HOSTINGCONTRACTSBACKUP);
// removing a schedule takes its times and those links with it.
//
// The panel server's timer queues one run (runCron) every minute, or as
// often as the setting "backup.schedule.tick" (seconds) asks; each minute
// of the clock is handled once however often the timer fires (cron): a
// backup job per covered object of every contract due at that minute, and
// the oldest finished backup beyond the keep count marked for deletion.
//
// An object lives for one request on one worker; its rules point into the
// object itself, so it is neither copied nor moved.

#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

class QvServerJobQueue;
class UserInfo;

namespace Objects {

class BackupSchedule : public DbObject<BackupSchedule> {
public:
    // Only the field rules, for the API document.
    explicit BackupSchedule(DescribeRules);
    // One time of a schedule: a day word ("daily", "monday" .. "sunday")
    // and "H:MM" or "HH:MM".
    class Interval : public DbObject<Interval> {
    public:
        Interval(DB::Row* row, const std::string& lang);
        Interval(const nlohmann::json& input, const std::string& lang);
        Interval(const Interval&) = delete;
        Interval& operator=(const Interval&) = delete;
        ~Interval() override;

        bool day(const std::string& value);
        bool time(const std::string& value);

        // 0 daily, 1 Monday .. 7 Sunday.
        uint32_t weekday() const;
        uint32_t hour() const;
        uint32_t minute() const;
        const std::string& getDay() const { return _day; }
        const std::string& getTime() const { return _time; }

    private:
        explicit Interval(const std::string& lang);
        void declare();

        std::string _day = "daily";
        std::string _time;
        std::vector<FormRules> _rules;
    };

    // NotFoundException ("BackupSchedule", id) when there is none.
    BackupSchedule(DB::Connection& conn, unsigned long id, const std::string& lang);
    // From a row of BACKUPPLANS left-joined with BACKUPTIMES (and ACCOUNTS
    // when the query counts the contracts).
    BackupSchedule(DB::Row* row, const std::string& lang);
    // A new schedule from input; InputException with the field errors.
    BackupSchedule(const nlohmann::json& input, const std::string& lang);
    BackupSchedule(const BackupSchedule&) = delete;
    BackupSchedule& operator=(const BackupSchedule&) = delete;
    ~BackupSchedule() override;

    // A change is read as a whole schedule: "name" and "coverage" are
    // required; without "intervals" the stored times stay.
    void edit(const nlohmann::json& input);
    // Inside the caller's transaction.
    void save(DB::Connection& conn, UserInfo& user);
    void remove(DB::Connection& conn, UserInfo& user);

    // Every schedule with its times, without contract counts.
    static std::list<BackupSchedule> getList(DB::Connection& conn, const std::string& lang);

    void load(DB::Row* row);
    void addIntervalRow(DB::Row* row);
    operator nlohmann::json() const override;

    bool name(const std::string& value);
    bool coverage(const std::vector<std::string>& value);
    bool intervals_setter(const std::list<std::shared_ptr<basic_Object>>& value);

    uint64_t getId() const { return _id; }
    const std::string& getName() const { return _name; }
    const std::vector<std::string>& getCoverage() const { return _coverage; }
    std::vector<const Interval*> getIntervals() const;

    // Event-loop thread, from the panel server's minute timer: queues one
    // run and the start of the pending backups of every server after it.
    static void runCron(QvServerJobQueue* queue);
    static void runCron(QvServerJobQueue& queue) { runCron(&queue); }
    // One run for the minute the clock reads now (local time); an object
    // whose job of the schedule was made in this minute gets no other.
    static void cron(DB::Connection& conn);
    // What is due at a local weekday (1 Monday .. 7 Sunday), hour and
    // minute: one entry per schedule and contract, with the keep count (the
    // contract's own, else its plan's).
    struct Due {
        uint64_t scheduleId = 0;
        uint64_t contractId = 0;
        bool web = false, mail = false, db = false;
        uint32_t keep = 0;
        std::string scheduleName, contractName;
    };
    static std::vector<Due> due(DB::Connection& conn, uint32_t weekday, uint32_t hour, uint32_t minute);
    // One run for that local weekday (1 Monday .. 7 Sunday), hour and
    // minute; cron reads the clock and calls it.
    static void cronAt(DB::Connection& conn, uint32_t weekday, uint32_t hour, uint32_t minute);

private:
    void declare();

    bool _accountsKnown = false;
    uint64_t _accounts = 0;
    std::vector<std::string> _coverage;
    uint64_t _id = 0;
    std::list<std::shared_ptr<basic_Object>> _intervals;
    std::string _name;
    std::vector<FormRules> _rules;
};

} // namespace Objects
