// The round-robin statistics archives on SQLite and on the private MariaDB
// server: samples stored at given times (the clock is the caller's), the
// consolidated levels, old slots removed, and the series and sums read back.
// Covers server/Stats/Rrd.cpp (filed here for the object fixtures it uses).

#include "PanelSchema.h"
#include "server/Objects/Core/QvDefaults.h"
#include "server/Stats/Rrd.h"

#include "mariadb/DbBackends.h"

#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Util/Date.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <memory>

namespace rrd_test {

using nlohmann::json;
using Rrd::Sample;

class RrdStore : public dbbackend::OnBothBackends {
protected:
    void SetUp() override
    {
        OnBothBackends::SetUp();
        panelschema::create(*driver, *conn);
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID) VALUES (2, 'web1')");
        exec("INSERT INTO INTERFACES (IF_ID, IF_SERVERID, IF_NAME) VALUES (5, 2, 'eth0')");
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (7, 1, 'web7', 2)");
        exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID) VALUES (8, 2)");
        exec("INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN) VALUES "
             "(9, 8, 7, 'info', 'example.org')");
        QvDefaults::_defaults.erase("rrd.retention");
    }
    void TearDown() override
    {
        QvDefaults::_defaults.erase("rrd.retention");
        OnBothBackends::TearDown();
    }

    // The rows of a query, "a|b" per row, NULL as "-".
    std::string rows(const std::string& sql)
    {
        auto s = conn->prepare(sql.c_str());
        s->execute();
        std::string out;
        while (DB::Row* row = s->fetchRow()) {
            for (int i = 0; i < s->colCount(); ++i) {
                const char* v = row->string(static_cast<unsigned short>(i));
                out += (i ? "|" : "") + std::string(v ? v : "-");
            }
            out += "\n";
        }
        return out;
    }
    int64_t number(const std::string& sql)
    {
        auto s = conn->prepare(sql.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        return row && !row->isNull(static_cast<unsigned short>(0)) ? row->int64(static_cast<unsigned short>(0)) : -1;
    }

    static Sample cpu(int64_t user, int64_t idle)
    {
        return Sample{user, 0, 0, idle, 0, 0, 0, 0, 0};
    }

    bool cpuAt(int64_t t, const Sample& s)
    {
        return Rrd::Rrd::update(*conn, "CPU", "SERVERID", 2, t, Rrd::Rrd::COUNTER, s, &Rrd::Rrd::createDefaultArchives);
    }

    // A long run of samples is one transaction: MariaDB commits every
    // statement of its own otherwise.
    template <typename F>
    void inTransaction(F fn)
    {
        conn->begin();
        fn();
        conn->commit();
    }

    std::string archiveId(const std::string& kind, const std::string& key, int level)
    {
        return std::to_string(number("SELECT RRA_ID FROM RRA_" + kind + " WHERE RRA_" + key + "=" +
                                     (kind == "MAIL" ? "9" : kind == "NET" ? "5" : kind == "TRAFFIC" || kind == "WEBSPACE" ? "7" : "2") +
                                     " AND RRA_LEVEL=" + std::to_string(level)));
    }
};

// 2026-01-01 00:00:00 UTC, a multiple of every step of the sets.
constexpr int64_t kT0 = 1767225600;

TEST_P(RrdStore, FirstSampleMakesTheSetAndFillsSlotZero)
{
    // A counter: its first slot has no increase yet, and nothing above
    // level 0 qualifies.
    ASSERT_TRUE(cpuAt(kT0 + 29, cpu(100, 1000)));
    EXPECT_EQ(rows("SELECT RRA_LEVEL, RRA_STEP, RRA_SIZE, RRA_AFUNC, RRA_SLOTPOS, RRA_LASTTS, RRA_VALUE1, RRA_VALUE4 "
                   "FROM RRA_CPU WHERE RRA_SERVERID=2 ORDER BY RRA_LEVEL"),
        "0|60|1800|0|0|" + std::to_string(kT0 + 29) + "|100|1000\n1|600|1152|0|-|-|-|-\n2|3600|840|0|-|-|-|-\n"
        "3|43200|-1|0|-|-|-|-\n");
    EXPECT_EQ(rows("SELECT RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE1, RRD_VALUE4 FROM RRD_CPU"),
        "0|" + std::to_string(kT0) + "|-|-\n");

    // A gauge: a higher slot is the average of the level-0 slots up to
    // the last boundary of its step, so the first sample (its slot at the
    // next minute) fills none; at the boundary the ten-minute archive takes
    // both, their average cut to a whole number.
    auto mem = [&](int64_t t, const Sample& s) {
        return Rrd::Rrd::update(*conn, "MEM", "SERVERID", 2, t, Rrd::Rrd::GAUGE, s, &Rrd::Rrd::createDefaultArchives);
    };
    ASSERT_TRUE(mem(kT0 + 31, Sample{8001, 3000, 100, std::nullopt}));
    EXPECT_EQ(rows("SELECT RRA_LEVEL, RRA_AFUNC, RRD_SLOTID, RRD_TIMESTAMP - " + std::to_string(kT0) +
                   ", RRD_VALUE1, RRD_VALUE4 FROM RRA_MEM, RRD_MEM WHERE RRA_ID=RRD_ARCHIVEID ORDER BY RRA_LEVEL"),
        "0|1|0|60|8001|-\n");
    ASSERT_TRUE(mem(kT0 + 600, Sample{6000, 3001, 100, std::nullopt}));
    EXPECT_EQ(rows("SELECT RRA_LEVEL, RRD_SLOTID, RRD_TIMESTAMP - " + std::to_string(kT0) +
                   ", RRD_VALUE1, RRD_VALUE2, RRD_VALUE4, RRA_LASTTS - " + std::to_string(kT0) +
                   " FROM RRA_MEM, RRD_MEM WHERE RRA_ID=RRD_ARCHIVEID ORDER BY RRA_LEVEL, RRD_SLOTID"),
        "0|0|60|8001|3000|-|600\n0|1|600|6000|3001|-|600\n1|0|600|7000|3000|-|600\n");
    // An archive creator that makes nothing leaves the object without one.
    EXPECT_FALSE(Rrd::Rrd::update(*conn, "MEM", "SERVERID", 1, kT0, Rrd::Rrd::GAUGE, Sample{1, 2, 3, 4},
        [](DB::Connection&, const std::string&, const std::string&, uint64_t, bool) {}));
}

TEST_P(RrdStore, CounterSlotsAreIncreasesAndDoubtfulOnesNull)
{
    ASSERT_TRUE(cpuAt(kT0, cpu(100, 1000)));
    // Same minute, and the same time: ignored, raw values kept.
    ASSERT_TRUE(cpuAt(kT0 + 20, cpu(150, 1050)));
    ASSERT_TRUE(cpuAt(kT0, cpu(160, 1060)));
    EXPECT_EQ(rows("SELECT RRA_SLOTPOS, RRA_VALUE1 FROM RRA_CPU WHERE RRA_LEVEL=0"), "0|100\n");
    // The next minute: the increases.
    ASSERT_TRUE(cpuAt(kT0 + 60, cpu(130, 1060)));
    // A late sample whose slot is not after the current one: ignored.
    ASSERT_TRUE(cpuAt(kT0 + 55, cpu(999, 9999)));
    // The user counter went back (reset): only it is NULL.
    ASSERT_TRUE(cpuAt(kT0 + 120, cpu(10, 1100)));
    // Exactly five steps later: still an increase; one second more: NULL.
    ASSERT_TRUE(cpuAt(kT0 + 420, cpu(40, 1400)));
    ASSERT_TRUE(cpuAt(kT0 + 721, cpu(70, 1700)));
    // An absent value is NULL in the slot and in the raw values.
    ASSERT_TRUE(cpuAt(kT0 + 780, Sample{std::nullopt, 0, 0, 1760, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(cpuAt(kT0 + 840, cpu(90, 1820)));
    const std::string a = archiveId("CPU", "SERVERID", 0);
    EXPECT_EQ(rows("SELECT RRD_SLOTID, RRD_TIMESTAMP - " + std::to_string(kT0) +
                   ", RRD_VALUE1, RRD_VALUE4 FROM RRD_CPU WHERE RRD_ARCHIVEID=" + a + " ORDER BY RRD_SLOTID"),
        "0|0|-|-\n1|60|30|60\n2|120|-|40\n3|420|30|300\n4|720|-|-\n5|780|-|60\n6|840|-|60\n");
    EXPECT_EQ(rows("SELECT RRA_SLOTPOS, RRA_VALUE1, RRA_VALUE4 FROM RRA_CPU WHERE RRA_LEVEL=0"), "6|90|1820\n");
}

// A ring wraps to slot 0 and updates its row; the unlimited archive grows.
TEST_P(RrdStore, RingWrapsAndOverwritesItsOldestSlot)
{
    auto small = [](DB::Connection& c, const std::string& kind, const std::string& key, uint64_t id, bool gauge) {
        c.exec(("INSERT INTO RRA_" + kind + " (RRA_" + key + ", RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC) VALUES (" +
                   std::to_string(id) + ", 60, 3, 0, " + (gauge ? "1" : "0") + ")")
                   .c_str());
    };
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(Rrd::Rrd::update(*conn, "MEM", "SERVERID", 2, kT0 + 60 * i, Rrd::Rrd::GAUGE,
            Sample{i, i, i, i}, small));
    EXPECT_EQ(rows("SELECT RRD_SLOTID, RRD_TIMESTAMP - " + std::to_string(kT0) +
                   ", RRD_VALUE1 FROM RRD_MEM ORDER BY RRD_SLOTID"),
        "0|180|3\n1|240|4\n2|120|2\n");
    EXPECT_EQ(rows("SELECT RRA_SLOTPOS FROM RRA_MEM"), "1\n");
}

// Two hours of one-minute counters with the clock compressed: every level
// holds consolidations of what level 0 took, and nothing is counted twice.
TEST_P(RrdStore, HigherLevelsConsolidateLevelZero)
{
    inTransaction([&] {
        for (int i = 0; i <= 120; ++i)
            ASSERT_TRUE(cpuAt(kT0 + 60 * i, cpu(1000 + 7 * i, 5000 + 53 * i)));
    });
    const std::string l0 = archiveId("CPU", "SERVERID", 0);
    const std::string l1 = archiveId("CPU", "SERVERID", 1);
    const std::string l2 = archiveId("CPU", "SERVERID", 2);
    // Each ten-minute slot sums the minutes after the one before it.
    EXPECT_EQ(rows("SELECT RRD_TIMESTAMP - " + std::to_string(kT0) + ", RRD_VALUE1, RRD_VALUE4 FROM RRD_CPU WHERE "
                   "RRD_ARCHIVEID=" + l1 + " ORDER BY RRD_TIMESTAMP LIMIT 3"),
        "600|70|530\n1200|70|530\n1800|70|530\n");
    EXPECT_EQ(number("SELECT COUNT(*) FROM RRD_CPU WHERE RRD_ARCHIVEID=" + l1), 12);
    EXPECT_EQ(number("SELECT SUM(RRD_VALUE1) FROM RRD_CPU WHERE RRD_ARCHIVEID=" + l1),
        number("SELECT SUM(RRD_VALUE1) FROM RRD_CPU WHERE RRD_ARCHIVEID=" + l0));
    // The hourly archive reads the minutes too (their ring spans 30 hours).
    EXPECT_EQ(rows("SELECT RRD_TIMESTAMP - " + std::to_string(kT0) + ", RRD_VALUE1 FROM RRD_CPU WHERE RRD_ARCHIVEID=" +
                   l2 + " ORDER BY RRD_TIMESTAMP"),
        "3600|420\n7200|420\n");
}

// The mail set's daily archive has no lower archive spanning more than a
// day: it consolidates from the quarter hours, whose ring spans exactly one.
// The traffic set's daily archive keeps its hourly source.
TEST_P(RrdStore, DailyArchivesHaveTheirSources)
{
    inTransaction([&] {
        for (int i = 0; i <= 2 * 96; ++i)
            ASSERT_TRUE(Rrd::Rrd::update(*conn, "MAIL", "MBID", 9, kT0 + 900 * i, Rrd::Rrd::COUNTER,
                Sample{2 * i, 100 * i, i, 10 * i}, &Rrd::Mail::createDefaultArchives));
        for (int i = 0; i <= 2 * 288; ++i)
            ASSERT_TRUE(Rrd::Rrd::update(*conn, "TRAFFIC", "CONTRACTID", 7, kT0 + 300 * i, Rrd::Rrd::COUNTER,
                Sample{1000 * i, 10 * i, i}, &Rrd::Traffic::createDefaultArchives));
    });
    const std::string daily = archiveId("MAIL", "MBID", 1);
    // The first day after the first (empty) slot: 96 quarter hours of 2
    // mails and 100 bytes in each; the first daily slot lacks the first
    // quarter hour, which has no increase.
    EXPECT_EQ(rows("SELECT RRD_TIMESTAMP - " + std::to_string(kT0) +
                   ", RRD_VALUE1, RRD_VALUE2, RRD_VALUE3, RRD_VALUE4 FROM RRD_MAIL WHERE RRD_ARCHIVEID=" + daily +
                   " ORDER BY RRD_TIMESTAMP"),
        "86400|192|9600|96|960\n172800|192|9600|96|960\n");
    const std::string tDaily = archiveId("TRAFFIC", "CONTRACTID", 2);
    EXPECT_EQ(rows("SELECT RRD_TIMESTAMP - " + std::to_string(kT0) + ", RRD_VALUE1, RRD_VALUE3 FROM RRD_TRAFFIC WHERE "
                   "RRD_ARCHIVEID=" + tDaily + " ORDER BY RRD_TIMESTAMP"),
        "86400|288000|288\n172800|288000|288\n");

    // The month's sums take the daily slots, then the hourly and five-minute
    // slots after them, each slot once: the counters' whole increase.
    Rrd::Traffic traffic;
    json sums = traffic.getSums(*conn, Date(static_cast<time_t>(kT0)), Date(static_cast<time_t>(kT0 + 2 * 86400)), 7);
    EXPECT_EQ(sums, (json{{"out", 576000}, {"in", 5760}, {"hits", 576}, {"ts", "2026-01-03T00:00:00Z"}}));
    // Part of the way into the third day: the newer levels add the rest.
    inTransaction([&] {
        for (int i = 2 * 288 + 1; i <= 2 * 288 + 30; ++i)
            ASSERT_TRUE(Rrd::Rrd::update(*conn, "TRAFFIC", "CONTRACTID", 7, kT0 + 300 * i, Rrd::Rrd::COUNTER,
                Sample{1000 * i, 10 * i, i}, &Rrd::Traffic::createDefaultArchives));
    });
    sums = traffic.getSums(*conn, Date(static_cast<time_t>(kT0)), Date(static_cast<time_t>(kT0 + 3 * 86400)), 7);
    EXPECT_EQ(sums["hits"], 606) << sums;
    EXPECT_EQ(sums["out"], 606000) << sums;
    EXPECT_TRUE(traffic.getSums(*conn, Date(static_cast<time_t>(kT0 - 7200)), Date(static_cast<time_t>(kT0 - 10)), 7)
                    .empty());
    EXPECT_TRUE(traffic.getSums(*conn, Date(static_cast<time_t>(kT0)), Date(static_cast<time_t>(kT0 + 86400)), 99)
                    .empty());
}

// With a retention, a due unlimited archive loses at most 250 of its slots
// older than the retention per sample; rings keep theirs.
TEST_P(RrdStore, RetentionRemovesOldSlotsOfUnlimitedArchivesInPortions)
{
    const int64_t now = Date().toEpoch();
    // Samples more than five steps apart: their slots hold no increase, so
    // nothing is consolidated and the higher archives stay due.
    ASSERT_TRUE(cpuAt(now - 2000, cpu(1, 1)));
    const std::string unlimited = archiveId("CPU", "SERVERID", 3);
    const std::string ring = archiveId("CPU", "SERVERID", 2);
    // Back-dated rows: 300 half days more than a year ago and 5 recent ones
    // in the unlimited archive, 10 old ones in a ring.
    const int64_t old = now - 400LL * 86400 - 300LL * 43200 + 7;
    inTransaction([&] {
        for (int i = 0; i < 305; ++i) {
            const int64_t t = i < 300 ? old + 43200LL * i : now - 86400LL * (10 - i + 300);
            exec("INSERT INTO RRD_CPU (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE1) VALUES (" + unlimited +
                 ", " + std::to_string(i + 100) + ", " + std::to_string(t) + ", 1)");
        }
        for (int i = 0; i < 10; ++i)
            exec("INSERT INTO RRD_CPU (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE1) VALUES (" + ring + ", " +
                 std::to_string(i + 100) + ", " + std::to_string(old + 3600 * i) + ", 1)");
    });
    // Without a retention nothing goes.
    ASSERT_TRUE(cpuAt(now - 1600, cpu(2, 2)));
    EXPECT_EQ(number("SELECT COUNT(*) FROM RRD_CPU WHERE RRD_SLOTID >= 100 AND RRD_ARCHIVEID=" + unlimited), 305);

    QvDefaults::_defaults["rrd.retention"] = "12";
    ASSERT_TRUE(cpuAt(now - 1200, cpu(3, 3)));
    EXPECT_EQ(number("SELECT COUNT(*) FROM RRD_CPU WHERE RRD_SLOTID >= 100 AND RRD_ARCHIVEID=" + unlimited), 55);
    // The oldest went first.
    EXPECT_EQ(number("SELECT MIN(RRD_TIMESTAMP) FROM RRD_CPU WHERE RRD_ARCHIVEID=" + unlimited), old + 43200LL * 250);
    ASSERT_TRUE(cpuAt(now - 800, cpu(4, 4)));
    EXPECT_EQ(number("SELECT COUNT(*) FROM RRD_CPU WHERE RRD_ARCHIVEID=" + unlimited + " AND RRD_TIMESTAMP < " +
                     std::to_string(now - 366LL * 86400)),
        0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM RRD_CPU WHERE RRD_SLOTID >= 100 AND RRD_ARCHIVEID=" + unlimited), 5);
    EXPECT_EQ(number("SELECT COUNT(*) FROM RRD_CPU WHERE RRD_ARCHIVEID=" + ring + " AND RRD_SLOTID >= 100"), 10);
}

// The series of the last hour, day and week, thinned to about 100 points.
TEST_P(RrdStore, SeriesOfCpuAndNetwork)
{
    Rrd::Cpu cpuKind;
    Rrd::Net netKind;
    const Date to(static_cast<time_t>(kT0 + 8 * 86400));
    Date hourAgo = to;
    hourAgo.subtractHMS(1, 0, 0);
    EXPECT_THROW(cpuKind.getData(*conn, hourAgo, to, 2), Http::exception);

    // Eight days of minutes: 20 % user, 80 % idle, with a pause of 40
    // minutes 3 hours before the end.
    const int64_t pauseFrom = kT0 + 8 * 86400 - 3 * 3600, pauseTo = pauseFrom + 2400;
    inTransaction([&] {
        int64_t user = 0, idle = 0;
        for (int64_t t = kT0; t <= kT0 + 8 * 86400; t += 60) {
            user += 12;
            idle += 48;
            if (t > pauseFrom && t < pauseTo)
                continue;
            ASSERT_TRUE(cpuAt(t, cpu(user, idle)));
            ASSERT_TRUE(Rrd::Rrd::update(*conn, "NET", "INTERFACEID", 5, t, Rrd::Rrd::COUNTER,
                Sample{(t - kT0) * 100, (t - kT0) * 10, std::nullopt, std::nullopt},
                &Rrd::Rrd::createDefaultArchives));
        }
    });
    try {
        json hour = cpuKind.getData(*conn, hourAgo, to, 2);
        EXPECT_EQ(hour["from"], kT0 + 8 * 86400 - 3600);
        EXPECT_EQ(hour["to"], kT0 + 8 * 86400);
        ASSERT_EQ(hour["data"].size(), 61u) << hour;
        EXPECT_EQ(hour["data"][5], (json{{"ts", hourAgo.toEpoch() + 300}, {"user", 20.0}, {"sys", 0.0},
                                      {"nice", 0.0}, {"idle", 80.0}, {"wait", 0.0}, {"irq", 0.0}, {"sirq", 0.0},
                                      {"steal", 0.0}, {"guest", 0.0}}));

        Date dayAgo = to;
        dayAgo.subtractYMD(0, 0, 1);
        json day = cpuKind.getData(*conn, dayAgo, to, 2);
        size_t points = 0, markers = 0;
        for (const auto& p : day["data"])
            (p.size() == 1 ? markers : points)++;
        EXPECT_GE(points, 90u);
        EXPECT_LE(points, 97u);
        // 15-minute buckets: the 40-minute pause makes one bucket-less
        // stretch of more than two widths, marked once; the slot after the
        // pause has no increase (more than five steps) and gives none.
        EXPECT_EQ(markers, 1u) << day;

        // A week reads the ten-minute archive, 6600 s a point.
        Date weekAgo = to;
        weekAgo.subtractYMD(0, 0, 7);
        json week = cpuKind.getData(*conn, weekAgo, to, 2);
        EXPECT_GE(week["data"].size(), 90u);
        EXPECT_LE(week["data"].size(), 93u);
        EXPECT_EQ(week["data"][1]["ts"].get<int64_t>() - week["data"][0]["ts"].get<int64_t>(), 6600);
        EXPECT_EQ(week["data"][1]["user"], 20.0);

        // Network: the mean bytes per minute slot.
        json net = netKind.getData(*conn, hourAgo, to, 5);
        ASSERT_EQ(net["data"].size(), 61u);
        EXPECT_EQ(net["data"][10], (json{{"ts", hourAgo.toEpoch() + 600}, {"in", 6000}, {"out", 600}}));

        // An end before the start: only an unlimited archive qualifies, and
        // it has nothing in such a range.
        json reversed = cpuKind.getData(*conn, to, hourAgo, 2);
        EXPECT_TRUE(reversed["data"].empty());
    } catch (const Http::exception& e) {
        FAIL() << e.status() << " " << e.what();
    }
    // An interface without archives.
    EXPECT_THROW(netKind.getData(*conn, hourAgo, to, 6), Http::exception);
}

// Agents' counters and times at the edges of what 64 bits hold: a time
// before 1970 or past the year 9999 is taken by no archive, an increase that
// does not fit is no value, sums of slots saturate, and an average at the
// top of the range stays there.
TEST_P(RrdStore, ValuesAtTheEdgesOfTheRangeNeitherOverflowNorWrap)
{
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
    for (int64_t t : {int64_t(-60), Rrd::Rrd::kLatestTime + 1, kMax}) {
        EXPECT_TRUE(cpuAt(t, cpu(1, 1))) << t;
        EXPECT_EQ(number("SELECT COUNT(*) FROM RRA_CPU"), 0) << t;
    }
    EXPECT_TRUE(cpuAt(Rrd::Rrd::kLatestTime, cpu(1, 1)));
    EXPECT_EQ(number("SELECT COUNT(*) FROM RRD_CPU"), 1);
    exec("DELETE FROM RRD_CPU");
    exec("DELETE FROM RRA_CPU");

    inTransaction([&] {
        // From the bottom of the range to the top: no increase fits.
        ASSERT_TRUE(cpuAt(kT0, cpu(kMin, 0)));
        ASSERT_TRUE(cpuAt(kT0 + 60, cpu(kMax, 0)));
        // Then two increases of 9e18 each, which no sum holds.
        ASSERT_TRUE(cpuAt(kT0 + 120, cpu(-9000000000000000000, 0)));
        ASSERT_TRUE(cpuAt(kT0 + 180, cpu(0, 1000000000000000000)));
        ASSERT_TRUE(cpuAt(kT0 + 240, cpu(9000000000000000000, 2000000000000000000)));
    });
    EXPECT_EQ(rows("SELECT RRD_TIMESTAMP - " + std::to_string(kT0) + ", RRD_VALUE1 FROM RRD_CPU WHERE RRD_ARCHIVEID=" +
                   archiveId("CPU", "SERVERID", 0) + " ORDER BY RRD_TIMESTAMP"),
        "0|-\n60|-\n120|-\n180|9000000000000000000\n240|9000000000000000000\n");
    // Buckets of two minutes: the two increases fall into one, whose user
    // share is its saturated sum against the idle time, never below zero.
    Rrd::Cpu cpuKind;
    json series = cpuKind.getData(*conn, Date(static_cast<time_t>(kT0)), Date(static_cast<time_t>(kT0 + 12000)), 2);
    size_t points = 0;
    for (const auto& p : series["data"])
        if (p.contains("user")) {
            ++points;
            EXPECT_GE(p["user"].get<double>(), 0.0) << series;
            EXPECT_LE(p["user"].get<double>(), 100.0) << series;
            EXPECT_GE(p["idle"].get<double>(), 0.0) << series;
        }
    EXPECT_GE(points, 1u) << series;

    // A gauge at the top of the range: its average is the top again.
    ASSERT_TRUE(Rrd::Rrd::update(*conn, "MEM", "SERVERID", 2, kT0, Rrd::Rrd::GAUGE, Sample{kMax, kMax, 0, 0},
        &Rrd::Rrd::createDefaultArchives));
    EXPECT_EQ(rows("SELECT RRA_LEVEL, RRD_VALUE1 FROM RRA_MEM, RRD_MEM WHERE RRA_ID=RRD_ARCHIVEID AND RRA_LEVEL=1"),
        "1|9223372036854775807\n");
}

QV_ON_BOTH_BACKENDS(RrdStore);

} // namespace rrd_test
