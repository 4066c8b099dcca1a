#include "libtessel/Util/DateTimeZone.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

Date D(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return Date(static_cast<unsigned short>(y), static_cast<unsigned char>(mo), static_cast<unsigned char>(d),
                static_cast<unsigned char>(h), static_cast<unsigned char>(mi), static_cast<unsigned char>(s));
}

struct Vars {
    short offset;
    std::string format;
    short save;
    std::string letter;
};

Vars varsOf(const std::string& zone, const Date& d) {
    Vars v{-1, "junk", -1, "junk"};
    DateTimeZone(zone).getConversionVars(d, &v.offset, v.format, &v.save, v.letter);
    return v;
}

TEST(DateTimeZoneTest, ConversionVarsTable) {
    struct {
        const char* zone;
        Date when;
        short offset;
        const char* format;
        short save;
        const char* letter;
    } cases[] = {
        {"Europe/Berlin", D(2024, 7, 1, 10), 60, "CE%sT", 60, "S"},
        {"Europe/Berlin", D(2024, 1, 15, 10), 60, "CE%sT", 0, ""},
        {"Europe/Berlin", D(2024, 3, 31, 0, 59, 59), 60, "CE%sT", 0, ""},
        {"Europe/Berlin", D(2024, 3, 31, 1, 0, 0), 60, "CE%sT", 60, "S"},
        // Last Sunday of March 2018 was the 25th (April 1 was a Sunday).
        {"Europe/Berlin", D(2018, 3, 28, 12), 60, "CE%sT", 60, "S"},
        {"Europe/Berlin", D(1975, 7, 1), 60, "CE%sT", 0, ""},  // no summer time in those years
        {"America/New_York", D(2024, 1, 15, 12), -300, "E%sT", 0, "S"},
        {"America/New_York", D(2024, 7, 1, 12), -300, "E%sT", 60, "D"},
        {"Australia/Sydney", D(2024, 1, 15), 600, "AE%sT", 60, "D"},
        {"Etc/UTC", D(2024, 7, 1), 0, "UTC", 0, ""},
        {"UTC", D(2024, 7, 1), 0, "UTC", 0, ""},
        {"Zulu", D(1970, 1, 1), 0, "UTC", 0, ""},
        {"Africa/Algiers", D(1977, 6, 1), 0, "WE%sT", 60, "S"},
        {"Europe/London", D(2024, 7, 1, 12), 0, "GMT/BST", 60, "S"},
        {"Europe/Dublin", D(2024, 1, 15, 12), 60, "IST/GMT", -60, ""},
        {"Asia/Kolkata", D(2024, 7, 1), 330, "IST", 0, ""},
        {"Asia/Kathmandu", D(2024, 7, 1), 345, "%z", 0, ""},
        {"Europe/Moscow", D(2024, 7, 1), 180, "MSK", 0, ""},
        {"W-SU", D(2024, 7, 1), 180, "MSK", 0, ""},
        {"W-SU", D(2010, 7, 1), 180, "MSK/MSD", 60, "S"},
        // Sets whose last change was before 1970 still name standard time.
        {"Asia/Tokyo", D(2024, 7, 1), 540, "J%sT", 0, "S"},
        {"Asia/Seoul", D(1980, 7, 1), 540, "K%sT", 0, "S"},
        // Before a set's first change: the first standard-time rule's letter.
        {"Australia/Sydney", D(1971, 7, 1), 600, "AE%sT", 0, "S"},
    };
    for (auto& c : cases) {
        Vars v = varsOf(c.zone, c.when);
        std::string what = std::string(c.zone) + " " + c.when.format(Date::FMT_SQL);
        EXPECT_EQ(v.offset, c.offset) << what;
        EXPECT_EQ(v.format, c.format) << what;
        EXPECT_EQ(v.save, c.save) << what;
        EXPECT_EQ(v.letter, c.letter) << what;
    }
}

// The library's UTC is found in the constant table before the maps exist:
// it must be the zone that the name and its links give through the maps.
TEST(DateTimeZoneTest, TheLibrarysUtcIsTheTablesEtcUtc) {
    const Date when = D(2024, 7, 1);
    short offset = -1, save = -1;
    std::string format, letter;
    DateTimeZone::utcTz.getConversionVars(when, &offset, format, &save, letter);
    for (const char* name : {"Etc/UTC", "UTC", "Zulu"}) {
        Vars v = varsOf(name, when);
        EXPECT_EQ(v.offset, offset) << name;
        EXPECT_EQ(v.format, format) << name;
        EXPECT_EQ(v.save, save) << name;
    }
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(format, "UTC");
}

TEST(DateTimeZoneTest, NamesAreExactAndLinksShareTheirZone) {
    EXPECT_TRUE(DateTimeZone::isValidTzIdent("Europe/Berlin"));
    EXPECT_TRUE(DateTimeZone::isValidTzIdent("W-SU"));
    EXPECT_TRUE(DateTimeZone::isValidTzIdent("Zulu"));
    EXPECT_FALSE(DateTimeZone::isValidTzIdent("europe/berlin"));
    EXPECT_FALSE(DateTimeZone::isValidTzIdent(""));
    EXPECT_FALSE(DateTimeZone::isValidTzIdent("Europe/Berlin "));
    EXPECT_FALSE(DateTimeZone::isValidTzIdent("../../etc/passwd"));
    EXPECT_THROW(DateTimeZone("Mars/Olympus"), std::out_of_range);
    EXPECT_THROW(DateTimeZone(""), std::out_of_range);

    const auto& ids = DateTimeZone::zoneDataIds();
    EXPECT_EQ(ids.at("W-SU"), ids.at("Europe/Moscow"));
    EXPECT_EQ(ids.at("UTC"), ids.at("Etc/UTC"));
    EXPECT_EQ(ids.at("Universal"), ids.at("Etc/UTC"));
    EXPECT_EQ(ids.at("Zulu"), ids.at("Etc/UTC"));
    EXPECT_NE(ids.at("Europe/Berlin"), ids.at("Europe/Moscow"));
}

TEST(DateTimeZoneTest, TablesAreConsistentAndCarryTheCommittedRelease) {
    const auto& zones = DateTimeZone::zones();
    ASSERT_FALSE(zones.empty());
    EXPECT_EQ(zones.front(), "Africa/Abidjan");
    EXPECT_EQ(zones.back(), "WET");
    EXPECT_TRUE(std::is_sorted(zones.begin(), zones.end()));
    EXPECT_TRUE(std::binary_search(zones.begin(), zones.end(), "Europe/Berlin"));
    EXPECT_FALSE(std::binary_search(zones.begin(), zones.end(), "W-SU"));  // a link, not a zone
    EXPECT_GT(DateTimeZone::zoneDataIds().size(), zones.size());

    std::set<int> zoneIds;
    for (const auto& [name, id] : DateTimeZone::zoneDataIds()) {
        ASSERT_TRUE(DateTimeZone::zoneData().count(id)) << name;
        zoneIds.insert(id);
    }
    EXPECT_EQ(zoneIds.size(), zones.size());
    EXPECT_EQ(DateTimeZone::zoneData().size(), zones.size());

    const Date start1970 = D(1970, 1, 1);
    for (const auto& [id, lines] : DateTimeZone::zoneData()) {
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().until, D(9999, 12, 31, 23, 59, 59)) << id;
        Date prev = start1970;
        for (const auto& l : lines) {
            // Lines are kept in source order from 1970 on, with complete dates.
            EXPECT_GE(l.until, prev) << id;
            EXPECT_NE(l.until.dayOfWeek(), 0) << id;
            prev = l.until;
            if (l.rules != 0) {
                EXPECT_TRUE(DateTimeZone::zoneRules().count(l.rules)) << id;
            }
        }
    }
    EXPECT_FALSE(DateTimeZone::zoneRules().count(0));
    for (const auto& [id, rules] : DateTimeZone::zoneRules()) {
        // Besides the rules that hold from 1970 on, a set keeps only the one
        // rule whose change was in force when 1970 began.
        int before1970 = 0;
        for (const auto& r : rules) {
            if (r.to == -1 ? r.from < 1970 : r.to < 1970)
                ++before1970;
        }
        EXPECT_LE(before1970, 1) << id;
        for (const auto& r : rules) {
            EXPECT_TRUE(r.in >= 1 && r.in <= 12) << id;
            // Every rule must be placeable in a year it holds.
            Date t = D(std::max(r.from, 1970), r.in, 1);
            EXPECT_NO_THROW(t._setDayHour(r.on, r.at)) << r.on << " " << r.at;
            EXPECT_NE(t.dayOfWeek(), 0) << r.on << " " << r.at;
        }
    }

    std::ifstream zi(std::string(QV_TEST_SOURCE_DIR) + "/../src/Util/tz/tzdata.zi");
    std::string first;
    ASSERT_TRUE(std::getline(zi, first));
    EXPECT_EQ(first, "# version " + DateTimeZone::_version);
}

TEST(DateTimeZoneTest, FormattingInAZone) {
    const DateTimeZone berlin("Europe/Berlin");
    struct {
        const char* zone;
        Date utc;
        const char* fmt;
        const char* expect;
    } cases[] = {
        {"Europe/Berlin", D(2024, 7, 1, 10), "%H:%M %Z", "12:00 CEST"},
        {"Europe/Berlin", D(2024, 1, 15, 10), "%H:%M %Z", "11:00 CET"},
        {"Europe/Berlin", D(2024, 12, 31, 23, 30), "%Y-%m-%d %H:%M %z %a %j", "2025-01-01 00:30 +0100 Wed 001"},
        {"Europe/London", D(2024, 1, 15, 10), "%H:%M %Z", "10:00 GMT"},
        {"Europe/London", D(2024, 7, 1, 10), "%H:%M %Z", "11:00 BST"},
        {"Europe/Dublin", D(2024, 1, 15, 10), "%H:%M %Z %z", "10:00 GMT +0000"},
        {"Europe/Dublin", D(2024, 7, 1, 10), "%H:%M %Z %z", "11:00 IST +0100"},
        {"America/New_York", D(2024, 3, 1, 3), "%F %T %Z %z", "2024-02-29 22:00:00 EST -0500"},
        {"America/New_York", D(2024, 7, 4, 16), Date::FMT_RFC2822, "Thu, 04 Jul 2024 12:00:00 -0400"},
        {"Asia/Kathmandu", D(2024, 7, 1), "%H:%M %Z", "05:45 +0545"},
        {"Asia/Dubai", D(2024, 7, 1), "%H:%M %Z", "04:00 +04"},
        {"America/Sao_Paulo", D(2024, 7, 1), "%H:%M %Z", "21:00 -03"},
        {"Etc/GMT+5", D(2024, 7, 1), "%H:%M %Z", "19:00 -05"},
        {"Asia/Tokyo", D(2024, 7, 1), "%H:%M %Z", "09:00 JST"},
        {"Asia/Shanghai", D(2024, 7, 1), "%H:%M %Z", "08:00 CST"},
        {"America/Mexico_City", D(1980, 7, 1), "%H:%M %Z", "18:00 CST"},
        {"Australia/Lord_Howe", D(2024, 1, 15), "%H:%M %Z", "11:00 +11"},
        {"Australia/Lord_Howe", D(2024, 7, 1), "%H:%M %Z", "10:30 +1030"},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.utc.format(c.fmt, DateTimeZone(c.zone)), c.expect) << c.zone << " " << c.fmt;

    char buf[6];
    EXPECT_EQ(D(2024, 7, 1, 10).format(buf, sizeof buf, "%H:%M", berlin), 5u);
    EXPECT_STREQ(buf, "12:00");

    EXPECT_EQ(D(2024, 7, 1, 10).format("%H:%M %Z"), "10:00 UTC");
    Date far = D(10000, 1, 1);
    EXPECT_THROW(
        {
            try {
                far.format("%F", berlin);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "no viable timezone data found conversion not possible!");
                throw;
            }
        },
        std::runtime_error);
    Date invalid = D(2024, 2, 30, 10);  // a shift needs a valid date
    EXPECT_THROW(invalid.format("%F", berlin), std::runtime_error);
}

TEST(DateTimeZoneTest, YearBeyondTheTableThrows) {
    short offset, save;
    std::string format, letter;
    try {
        DateTimeZone("Europe/Berlin").getConversionVars(D(10000, 1, 1), &offset, format, &save, letter);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No matching time zone data found!");
    }
}

TEST(DateTimeZoneTest, ConvertFromZoneLocalTime) {
    struct {
        const char* zone;
        Date local;
        const char* utc;
    } cases[] = {
        {"Europe/Berlin", D(2024, 7, 1, 12), "2024-07-01 10:00:00"},
        {"Europe/Berlin", D(2024, 1, 1, 0, 30), "2023-12-31 23:30:00"},
        {"America/New_York", D(2024, 2, 29, 22), "2024-03-01 03:00:00"},
        {"Asia/Kolkata", D(2024, 7, 1, 5, 30), "2024-07-01 00:00:00"},
        {"UTC", D(2024, 7, 1, 5, 30), "2024-07-01 05:30:00"},
    };
    for (auto& c : cases) {
        Date d = c.local;
        d.convertFromTz(DateTimeZone(c.zone));
        EXPECT_EQ(d.format(Date::FMT_SQL), c.utc) << c.zone;
    }
    Date far = D(10000, 1, 1);
    EXPECT_THROW(far.convertFromTz(DateTimeZone("Europe/Berlin")), std::runtime_error);
    Date invalidUtc = D(2024, 2, 30);  // no shift in UTC: nothing to validate
    EXPECT_NO_THROW(invalidUtc.convertFromTz(DateTimeZone::utcTz));
}

// ---- the host's compiled zone files as an independent oracle ----

std::string oracleText(time_t t, long* gmtoff, std::string* abbr) {
    tm lt{};
    if (!localtime_r(&t, &lt))
        return "?";
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &lt);
    if (gmtoff)
        *gmtoff = lt.tm_gmtoff;
    if (abbr)
        *abbr = lt.tm_zone ? lt.tm_zone : "";
    return buf;
}

// The table keeps offsets in whole minutes (Monrovia's -0:44:30 of 1971 is
// -0:44), so instants under such an offset are not compared either.
bool steady(time_t t, long margin) {
    long o0, o1, o2;
    std::string a0, a1, a2;
    oracleText(t - margin, &o0, &a0);
    oracleText(t, &o1, &a1);
    oracleText(t + margin, &o2, &a2);
    return o0 == o1 && o1 == o2 && a0 == a1 && a1 == a2 && o1 % 60 == 0;
}

TEST(DateTimeZoneTest, AgreesWithHostZoneFilesAwayFromTransitions) {
    struct stat st{};
    if (stat("/usr/share/zoneinfo/Europe/Berlin", &st) != 0)
        GTEST_SKIP() << "no compiled zone files on this host";

    // The table compares transitions with UTC as written in the source, so
    // instants within two days of a change may legitimately differ; every
    // instant where the host shows the same offset two days before and after
    // must agree exactly, abbreviation included.
    const long margin = 2 * 86400;
    const time_t from = 31536000 + 12345;    // early 1971
    const time_t to = 2145916800;            // 2038
    const time_t step = 11 * 86400 + 3671;   // walks through all seasons and hours
    int compared = 0;
    std::ostringstream failures;
    int failureCount = 0;
    for (const auto& [name, id] : DateTimeZone::zoneDataIds()) {
        (void)id;
        std::string path = "/usr/share/zoneinfo/" + name;
        if (stat(path.c_str(), &st) != 0 || name.rfind("posix", 0) == 0 || name.rfind("right", 0) == 0)
            continue;
        setenv("TZ", (":" + name).c_str(), 1);
        tzset();
        const DateTimeZone zone(name);
        for (time_t t = from; t < to; t += step) {
            if (!steady(t, margin))
                continue;
            std::string expect = oracleText(t, nullptr, nullptr);
            std::string got = Date(t).format("%Y-%m-%d %H:%M:%S %Z", zone);
            ++compared;
            if (got != expect && ++failureCount <= 20)
                failures << name << " at " << t << ": table " << got << ", host " << expect << "\n";
        }
    }
    unsetenv("TZ");
    tzset();
    EXPECT_GT(compared, 100000);
    EXPECT_EQ(failureCount, 0) << failures.str();
}

} // namespace
