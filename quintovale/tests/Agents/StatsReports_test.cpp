// The statistics reports of an agent (STATS, SMTPSTATS) as they arrive on
// its control-protocol connection, on SQLite and on the suite's MariaDB:
// times and counters no clock or counter has are bounded before they reach
// the archives, so that neither the panel's arithmetic nor the server's own
// series breaks over them.

#include "server/Agents/InternalStats.h"
#include "server/Stats/Rrd.h"

#include "ServiceObjectFixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>

namespace statsreports_test {

using nlohmann::json;

class StatsReports : public serviceobjecttest::TwoAgentsDb {
protected:
    void seed() override
    {
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (2, 'web1', 1)");
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (3, 'web2', 1)");
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (7, 1, 'web7', 2)");
        exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_TYPE, MS_FOUND, MS_MANAGED) VALUES (8, 2, 0, 1, 1)");
        exec("INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN) VALUES "
             "(9, 8, 7, 'info', 'example.org')");
    }

    void stats(const json& data) { Internal::Stats::os(answerOn(link1, "STATS"), data); }

    // The level-0 processor archive's last sample time and raw user counter.
    std::string cpuArchive() { return text("SELECT RRA_LASTTS, RRA_VALUE1 FROM RRA_CPU WHERE RRA_LEVEL=0"); }
    int64_t cpuLastTs() { return std::stoll(text("SELECT RRA_LASTTS FROM RRA_CPU WHERE RRA_LEVEL=0")); }
};

json cpuAt(json ts, json user)
{
    json j = {{"cpu_user", std::move(user)}, {"cpu_idle", 10}};
    if (!ts.is_null())
        j["ts"] = std::move(ts);
    return j;
}

// A time far ahead of the panel's clock (or past any clock, or before 1970)
// is stored at the panel's time: the next sample of a correct clock still
// finds its slot. A time a little ahead, within what clocks drift, is kept.
TEST_P(StatsReports, ASampleTimeNoClockHasDoesNotStopTheSeries)
{
    const int64_t now = time(nullptr);
    struct Case {
        const char* what;
        json ts;
    } cases[] = {
        {"a day ahead, as a number", now + 86400},
        {"in the year 2200, as a text", "2200-01-01T00:00:00Z"},
        {"past the signed range", 18446744073709551615ULL},
        {"a fraction past every range", 1e300},
        {"before 1970", -86400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM RRD_CPU");
        exec("DELETE FROM RRA_CPU");
        stats(cpuAt(c.ts, 100));
        const int64_t stored = cpuLastTs();
        EXPECT_GE(stored, now);
        EXPECT_LE(stored, static_cast<int64_t>(time(nullptr)));
        // A correct clock's next minute is taken.
        stats(cpuAt(stored + 60, 160));
        EXPECT_EQ(cpuArchive(), std::to_string(stored + 60) + ":160");
        EXPECT_EQ(text("SELECT RRD_VALUE1 FROM RRD_CPU, RRA_CPU WHERE RRD_ARCHIVEID=RRA_ID AND RRA_LEVEL=0 AND "
                       "RRD_TIMESTAMP=" + std::to_string(Rrd::Rrd::roundToSlot(stored + 60, 60))),
            "60");
    }
    exec("DELETE FROM RRD_CPU");
    exec("DELETE FROM RRA_CPU");
    stats(cpuAt(now + 120, 100));
    EXPECT_EQ(cpuLastTs(), now + 120);
}

// Counters the store cannot hold as signed 64-bit numbers end the report
// before anything is stored, as a value of the wrong type does.
TEST_P(StatsReports, CountersBeyondTheRangeAreRefused)
{
    const int64_t now = time(nullptr);
    for (const json& user : {json(18446744073709551615ULL), json(1e300), json(-1e300), json(9.3e18)}) {
        EXPECT_THROW(stats(cpuAt(now, user)), std::invalid_argument) << user.dump();
        EXPECT_EQ(text("SELECT COUNT(*) FROM RRA_CPU"), "0") << user.dump();
    }
    // The edges of the range are numbers like any other.
    stats(cpuAt(now, -9223372036854775807LL - 1));
    stats(cpuAt(now + 60, 9223372036854775807LL));
    EXPECT_EQ(cpuArchive(), std::to_string(now + 60) + ":9223372036854775807");
    // The increase between the two does not fit: the slot has no value.
    EXPECT_EQ(text("SELECT COUNT(*) FROM RRD_CPU, RRA_CPU WHERE RRD_ARCHIVEID=RRA_ID AND RRA_LEVEL=0 AND "
                   "RRD_VALUE1 IS NULL"),
        "2");
}

// The mail counters' time: the same bound.
TEST_P(StatsReports, AMailSampleFarAheadIsStoredAtThePanelsTime)
{
    const int64_t now = time(nullptr);
    json report = {{"ts", 18446744073709551615ULL},
        {"data", json::array({{{"addr", "info@example.org"}, {"m_in", 1}, {"b_in", 2}, {"m_out", 3}, {"b_out", 4}}})}};
    Internal::Stats::mailStats(answerOn(link1, "SMTPSTATS"), report);
    const int64_t stored = std::stoll(text("SELECT RRA_LASTTS FROM RRA_MAIL WHERE RRA_LEVEL=0"));
    EXPECT_GE(stored, now);
    EXPECT_LE(stored, static_cast<int64_t>(time(nullptr)));
}

QV_ON_BOTH_BACKENDS(StatsReports);

} // namespace statsreports_test
