#include "libtessel/Util/Date.h"
#include "libtessel/Util/DateTimeZone.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace date_test {

namespace {

using namespace std::chrono;

const char* const ERR_CALC = "Date calculation failed! Invalid date!?";

Date D(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return Date(static_cast<unsigned short>(y), static_cast<unsigned char>(mo), static_cast<unsigned char>(d),
                static_cast<unsigned char>(h), static_cast<unsigned char>(mi), static_cast<unsigned char>(s));
}

std::string sql(const Date& d) {
    return d.format(Date::FMT_SQL);
}

// Runs f and returns the runtime_error text, or "" when nothing was thrown.
template <class F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

Date fromChrono(year_month_day ymd) {
    return D(int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

// ---- calendar arithmetic against the standard library's civil calendar ----

TEST(DateCalendar, DayByDayWalkMatchesCivilCalendarOverTheWholeRange) {
    Date d = D(1, 1, 1);
    sys_days ref = sys_days(year{1} / January / 1);
    const sys_days end = sys_days(year{9999} / December / 31);
    while (ref < end) {
        d.addYMD(0, 0, 1);
        ref += days{1};
        year_month_day ymd(ref);
        ASSERT_EQ(d, fromChrono(ymd)) << "after " << sql(d);
        ASSERT_EQ(d.dayOfWeek(), int(weekday(ref).iso_encoding())) << sql(d);
    }
    EXPECT_EQ(sql(d), "9999-12-31 00:00:00");
}

TEST(DateCalendar, LargeMovesAndDifferencesMatchCivilCalendar) {
    std::mt19937_64 rng(20240506);
    const sys_days lo = sys_days(year{1} / January / 1);
    const sys_days hi = sys_days(year{9999} / December / 31);
    std::uniform_int_distribution<long> pick(0, (hi - lo).count());
    for (int i = 0; i < 20000; ++i) {
        sys_days a = lo + days{pick(rng)};
        sys_days b = lo + days{pick(rng)};
        Date da = fromChrono(year_month_day(a));
        Date db = fromChrono(year_month_day(b));
        long n = (b - a).count();
        Date moved = da;
        if (n >= 0)
            moved.addYMD(0, 0, static_cast<unsigned long>(n));
        else
            moved.subtractYMD(0, 0, static_cast<unsigned long>(-n));
        ASSERT_EQ(moved, db) << sql(da) << " + " << n;
        ASSERT_EQ((db - da).days(), n);
    }
}

TEST(DateCalendar, LeapYearsAndWeekdays) {
    struct {
        int y;
        bool leap;
    } years[] = {{1900, false}, {2000, true}, {2023, false}, {2024, true}, {2100, false}, {2400, true}};
    for (auto& c : years)
        EXPECT_EQ(D(c.y, 1, 1).isLeapYear(), c.leap) << c.y;

    EXPECT_EQ(D(2024, 5, 6).dayOfWeek(), 1);  // a Monday
    EXPECT_EQ(D(2024, 5, 12).dayOfWeek(), 7);
    EXPECT_EQ(D(1, 1, 1).dayOfWeek(), 1);
    const Date invalid[] = {D(0, 1, 1), D(2024, 0, 1), D(2024, 13, 1), D(2024, 5, 0), D(2023, 2, 29), D(2024, 4, 31)};
    for (const Date& d : invalid)
        EXPECT_EQ(d.dayOfWeek(), 0) << sql(d);
    EXPECT_EQ(D(2024, 2, 29).dayOfWeek(), 4);
}

// ---- additions ----

TEST(DateArithmetic, MonthAndYearAdditionsReapplyTheDayWithoutClamping) {
    struct {
        const char* what;
        Date start;
        long years, months, days;
        const char* expect;
    } cases[] = {
        {"Jan 31 + 1 month", D(2023, 1, 31), 0, 1, 0, "2023-03-03 00:00:00"},
        {"Jan 31 + 1 month, leap", D(2024, 1, 31), 0, 1, 0, "2024-03-02 00:00:00"},
        {"Feb 29 + 1 year", D(2024, 2, 29), 1, 0, 0, "2025-03-01 00:00:00"},
        {"Mar 31 - 1 month", D(2023, 3, 31), 0, -1, 0, "2023-03-03 00:00:00"},
        {"Jan 15 - 13 months", D(2024, 1, 15), 0, -13, 0, "2022-12-15 00:00:00"},
        {"Dec + 1 month", D(2023, 12, 10, 5, 6, 7), 0, 1, 0, "2024-01-10 05:06:07"},
        {"+ 25 months", D(2023, 11, 30), 0, 25, 0, "2025-12-30 00:00:00"},
        {"year end + 1 day", D(2023, 12, 31), 0, 0, 1, "2024-01-01 00:00:00"},
        {"- 366 days across Feb 29", D(2025, 3, 1), 0, 0, -366, "2024-02-29 00:00:00"},
        {"all three", D(2020, 2, 29), 1, 1, 1, "2021-03-30 00:00:00"},
    };
    for (auto& c : cases) {
        Date d = c.start;
        d.addYMD(static_cast<unsigned long>(c.years), static_cast<unsigned long>(c.months),
                 static_cast<unsigned long>(c.days));
        EXPECT_EQ(sql(d), c.expect) << c.what;
        Date s = c.start;
        s.subtractYMD(static_cast<unsigned long>(-c.years), static_cast<unsigned long>(-c.months),
                      static_cast<unsigned long>(-c.days));
        EXPECT_EQ(sql(s), c.expect) << c.what << " (as subtraction)";
    }
}

TEST(DateArithmetic, TimeAdditionsCarryIntoTheDate) {
    struct {
        const char* what;
        Date start;
        long h, m, s;
        const char* expect;
    } cases[] = {
        {"-90 min across Feb 29", D(2024, 3, 1, 0, 30, 0), 0, -90, 0, "2024-02-29 23:00:00"},
        {"+86400 s", D(2024, 5, 6, 7, 8, 9), 0, 0, 86400, "2024-05-07 07:08:09"},
        {"+25 h at 23:30", D(2024, 5, 6, 23, 30, 0), 25, 0, 0, "2024-05-08 00:30:00"},
        {"-1 s at midnight Jan 1", D(2024, 1, 1), 0, 0, -1, "2023-12-31 23:59:59"},
        {"mixed signs", D(2024, 5, 6, 12, 0, 0), 1, -61, 30, "2024-05-06 11:59:30"},
        {"-48 h exactly", D(2024, 3, 1, 6, 0, 0), -48, 0, 0, "2024-02-28 06:00:00"},
    };
    for (auto& c : cases) {
        Date d = c.start;
        d.addHMS(static_cast<unsigned long>(c.h), static_cast<unsigned long>(c.m), static_cast<unsigned long>(c.s));
        EXPECT_EQ(sql(d), c.expect) << c.what;
    }
    Date both = D(2024, 1, 31, 23, 0, 0);
    both.addYMDHMS(0, 1, 0, 2, 0, 0);  // time first: Feb 1 01:00, then + 1 month
    EXPECT_EQ(sql(both), "2024-03-01 01:00:00");
    both.subtractYMDHMS(0, 1, 0, 2, 0, 0);  // Feb 29 23:00, then Jan 1 + 28 days
    EXPECT_EQ(sql(both), "2024-01-29 23:00:00");
}

TEST(DateArithmetic, InvalidDatesAndImpossibleResultsThrow) {
    struct {
        const char* what;
        Date start;
        void (*op)(Date&);
    } cases[] = {
        {"empty + 1 h", Date(static_cast<time_t*>(nullptr)), [](Date& d) { d.addHMS(1, 0, 0); }},
        {"before year 1", D(1, 1, 1), [](Date& d) { d.subtractYMD(0, 0, 1); }},
        {"before year 1 by time", D(1, 1, 1), [](Date& d) { d.subtractHMS(0, 0, 1); }},
        {"Feb 30 + 1 day", D(2024, 2, 30), [](Date& d) { d.addYMD(0, 0, 1); }},
        {"hour 24 + 1 s", D(2024, 2, 3, 24, 0, 0), [](Date& d) { d.addHMS(0, 0, 1); }},
        {"year 10000 + 1 day", D(10000, 1, 1), [](Date& d) { d.addYMD(0, 0, 1); }},
        // The year field holds 16 bits; a sum beyond it must not wrap.
        {"+70000 years", D(2024, 1, 1), [](Date& d) { d.addYMD(70000, 0, 0); }},
        {"to year 0", D(2024, 1, 1), [](Date& d) { d.subtractYMD(2024, 0, 0); }},
        {"+ LONG_MAX days", D(2024, 1, 1), [](Date& d) { d.addYMD(0, 0, LONG_MAX); }},
        {"+ 2^62 hours", D(2024, 1, 1), [](Date& d) { d.addHMS(1UL << 62, 0, 0); }},
        {"- LONG_MAX months", D(2024, 1, 1), [](Date& d) { d.subtractYMD(0, LONG_MAX, 0); }},
        {"- LONG_MAX seconds", D(2024, 1, 1), [](Date& d) { d.subtractHMS(0, 0, LONG_MAX); }},
        {"+ LONG_MAX seconds", D(2024, 1, 1, 23, 59, 59), [](Date& d) { d.addHMS(0, 0, LONG_MAX); }},
    };
    for (auto& c : cases) {
        Date d = c.start;
        EXPECT_EQ(errorOf([&] { c.op(d); }), ERR_CALC) << c.what;
    }

    Date invalid = D(2024, 2, 30, 25, 61, 61);
    EXPECT_NO_THROW(invalid.addYMDHMS(0, 0, 0, 0, 0, 0));
    EXPECT_EQ(invalid, D(2024, 2, 30, 25, 61, 61));
}

TEST(DateArithmetic, MovesMayLeaveTheValidYearRangeButNotTheField) {
    Date d = D(9999, 12, 31, 23, 59, 59);
    d.addHMS(0, 0, 1);
    EXPECT_EQ(d.getYear(), 10000);
    EXPECT_EQ(d.getMonth(), 1);
    EXPECT_EQ(d.getDay(), 1);
}

// ---- differences ----

TEST(DateDiffTest, PartsCarryTheSignOfTheWholeDifference) {
    DateDiff back = D(2024, 1, 1) - D(2024, 1, 2, 12, 0, 0);
    EXPECT_EQ(back.days(), -1);
    EXPECT_EQ(back.hours(), -12);
    EXPECT_EQ(back.minutes(), 0);
    EXPECT_EQ(back.seconds(), 0);
    EXPECT_EQ(back.toSeconds(), -129600);
    EXPECT_EQ(back.toDays(), -1);

    DateDiff fwd = D(2024, 1, 2, 12, 0, 0) - D(2024, 1, 1);
    EXPECT_EQ(fwd.days(), 1);
    EXPECT_EQ(fwd.hours(), 12);
    EXPECT_EQ(fwd.toDays(), 1);
    EXPECT_EQ((D(2024, 1, 2, 13, 0, 0) - D(2024, 1, 1)).toDays(), 2);

    DateDiff mixed = D(2024, 3, 1, 0, 0, 10) - D(2024, 2, 28, 23, 59, 50);
    EXPECT_EQ(mixed.days(), 1);
    EXPECT_EQ(mixed.hours(), 0);
    EXPECT_EQ(mixed.minutes(), 0);
    EXPECT_EQ(mixed.seconds(), 20);

    DateDiff sameDay = D(2024, 3, 1, 1, 0, 0) - D(2024, 3, 1, 2, 30, 45);
    EXPECT_EQ(sameDay.days(), 0);
    EXPECT_EQ(sameDay.hours(), -1);
    EXPECT_EQ(sameDay.minutes(), -30);
    EXPECT_EQ(sameDay.seconds(), -45);
    EXPECT_EQ(sameDay.toMinutes(), -90);  // negative: never rounded

    EXPECT_EQ(errorOf([] { (void)(D(2024, 2, 30) - D(2024, 1, 1)); }), "DateDiff calculation failed!");
    EXPECT_EQ(errorOf([] { (void)(D(2024, 1, 1) - Date(static_cast<time_t*>(nullptr))); }),
              "DateDiff calculation failed!");
}

TEST(DateDiffTest, TotalsRoundUpAboveHalfAUnit) {
    struct {
        DateDiff diff;
        long days, hours, minutes, seconds;
    } cases[] = {
        {DateDiff(2, 12, 30, 30), 2, 60, 3630, 217830},
        {DateDiff(2, 13, 31, 31), 3, 62, 3692, 221491},
        {DateDiff(0, 0, 0, 0), 0, 0, 0, 0},
        {DateDiff(-3, -13, -31, -31), -3, -85, -5131, -307891},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.diff.toDays(), c.days);
        EXPECT_EQ(c.diff.toHours(), c.hours);
        EXPECT_EQ(c.diff.toMinutes(), c.minutes);
        EXPECT_EQ(c.diff.toSeconds(), c.seconds);
    }
}

TEST(DateDiffTest, DifferencesOfAnySizeAddBackExactly) {
    // A difference wider than a byte (300 days, ten years, 1000 hours of a
    // built DateDiff) must come back unchanged, not modulo 256.
    const Date base = D(2024, 1, 15, 8, 30, 0);
    const Date others[] = {D(2024, 11, 10, 9, 0, 0), D(2034, 6, 1), D(2020, 2, 29, 23, 59, 59), D(1970, 1, 1)};
    for (const Date& o : others) {
        DateDiff diff = o - base;
        EXPECT_EQ(base + diff, o) << sql(o);
        EXPECT_EQ(o - diff, base) << sql(o);
        Date b = base;
        b += diff;
        b -= diff;
        EXPECT_EQ(b, base);
    }
    EXPECT_EQ((D(2024, 11, 10) - D(2024, 1, 15)).days(), 300);

    Date d = D(2024, 1, 1);
    d += DateDiff(0, 1000, 0, 0);
    EXPECT_EQ(sql(d), "2024-02-11 16:00:00");
    DateDiff set(0, 0, 0, 0);
    set.days(300);
    set.minutes(-5);
    EXPECT_EQ(set.days(), 300);
    EXPECT_EQ(set.minutes(), -5);
    EXPECT_EQ(sql(D(2024, 1, 1) + set), "2024-10-26 23:55:00");
}

TEST(DateDiffTest, ComparisonIsFieldOrderAndIgnoresTheBindingCopy) {
    Date a = D(2024, 5, 6, 7, 8, 9);
    Date b = a;
    b.setYear(1999);
    const DB_TIME* bound = b;
    EXPECT_EQ(bound->year, 1999u);
    b.setYear(2024);
    EXPECT_TRUE(a == b);
    EXPECT_EQ(D(2024, 5, 6)._cmp(D(2023, 12, 31, 23, 59, 59)), 1);
    EXPECT_EQ(D(2024, 5, 6)._cmp(D(2024, 5, 6, 0, 0, 1)), -1);
    EXPECT_TRUE(D(2024, 5, 6) < D(2024, 5, 7));
    EXPECT_TRUE(D(2024, 5, 6) <= D(2024, 5, 6));
    EXPECT_TRUE(D(2024, 6, 1) > D(2024, 5, 31, 23, 0, 0));
    EXPECT_TRUE(D(2024, 6, 1) != D(2024, 6, 2));
}

// ---- text forms ----

TEST(DateParse, TextFormsTable) {
    struct {
        const char* text;
        Date::parseFormats form;
        const char* expect;  // SQL text, or the error text
        bool throws;
    } cases[] = {
        {"2024-05-06 07:08:09", Date::SQL, "2024-05-06 07:08:09", false},
        {"2024-05-06", Date::SQL, "2024-05-06 00:00:00", false},
        {"2024-05-06T07:08:09.123+0200", Date::RFC3339, "2024-05-06 05:08:09", false},
        {"2024-05-06T07:08:09+02:00", Date::RFC3339, "2024-05-06 05:08:09", false},
        {"2024-05-06T07:08:09.5.5-05:30 trailing", Date::RFC3339, "2024-05-06 12:38:09", false},
        {"2024-05-06T07:08:09Z", Date::RFC3339, "2024-05-06 07:08:09", false},
        {"2024-01-01T00:30:00+01:00", Date::RFC3339, "2023-12-31 23:30:00", false},
        {"2024-05-06T07:08:09", Date::RFC3339,
         "Failed to parse RFC3339 datetime string (no offset or Z): '2024-05-06T07:08:09'", true},
        {"2024-05-06T07:08:09z", Date::RFC3339,
         "Failed to parse RFC3339 datetime string (no offset or Z): '2024-05-06T07:08:09z'", true},
        {"2024-05-06T07:08:09+02", Date::RFC3339, "Invalid offset supplied!", true},
        {"2024-05-06 07:08:09Z", Date::RFC3339, "Failed to parse RFC3339 datetime string: '2024-05-06 07:08:09Z'",
         true},
        {"yesterday", Date::RFC3339, "Failed to parse RFC3339 datetime string: 'yesterday'", true},
        {"2024-02-30T10:00:00+01:00", Date::RFC3339, "Date calculation failed! Invalid date!?", true},
        {"Mon, 06 May 2024 07:08:09 EST", Date::RFC2822, "2024-05-06 12:08:09", false},
        {"Mon, 06 May 2024 07:08:09 -0500", Date::RFC2822, "2024-05-06 12:08:09", false},
        {"Mon, 06 May 2024 07:08:09 PDT", Date::RFC2822, "2024-05-06 14:08:09", false},
        {"Mon, 06 May 2024 07:08:09    +0130", Date::RFC2822, "2024-05-06 05:38:09", false},
        {"Mon, 06 May 2024 07:08:09 GMT", Date::RFC2822, "2024-05-06 07:08:09", false},
        {"Mon, 06 May 2024 07:08:09 UT", Date::RFC2822, "2024-05-06 07:08:09", false},
        {"Mon, 06 May 2024 07:08:09 est", Date::RFC2822, "2024-05-06 07:08:09", false},
        {"Mon, 06 May 2024 07:08:09 CET", Date::RFC2822, "2024-05-06 07:08:09", false},
        {"Tue, 06 May 2024 07:08:09 ", Date::RFC2822, "2024-05-06 07:08:09", false},
        {"06 May 2024 07:08:09 +0000", Date::RFC2822, "Failed to parse RFC2822 timestring: '06 May 2024 07:08:09 +0000'",
         true},
        {"Mon, 06 May 2024 07:08:09", Date::RFC2822, "Failed to parse RFC2822 timestring: 'Mon, 06 May 2024 07:08:09'",
         true},
        {"Mon, 06 May 2024 07:08:09 +01", Date::RFC2822, "Invalid offset supplied!", true},
    };
    for (auto& c : cases) {
        if (c.throws) {
            EXPECT_EQ(errorOf([&] { Date d(c.text, c.form); }), c.expect) << c.text;
        } else {
            Date d(std::string(c.text), c.form);
            EXPECT_EQ(sql(d), c.expect) << c.text;
        }
    }
}

TEST(DateParse, SqlKeepsWhatItCouldReadAndUnknownSelectorsChangeNothing) {
    Date d = D(2000, 1, 1);
    d.setSql("nonsense");
    EXPECT_EQ(d.getYear(), 1900);
    EXPECT_EQ(d.getMonth(), 1);
    EXPECT_EQ(d.getDay(), 0);
    EXPECT_EQ(d.getHour(), 0);

    Date keep = D(2000, 1, 2, 3, 4, 5);
    keep.set("2024-05-06 07:08:09", static_cast<Date::parseFormats>(7));
    EXPECT_EQ(keep, D(2000, 1, 2, 3, 4, 5));
}

// ---- construction and conversions ----

TEST(DateConvert, EpochRoundTripsAndRange) {
    struct {
        Date d;
        time_t epoch;
    } cases[] = {
        {D(1970, 1, 1), 0},
        {D(1969, 12, 31, 23, 59, 59), -1},
        {D(2024, 2, 31), D(2024, 3, 2).toEpoch()},
        {D(2024, 5, 6, 7, 8, 9), 1714979289},
        {D(2038, 1, 19, 3, 14, 8), 2147483648},
        {D(2024, 0, 1), -1},
        {D(2024, 1, 32), -1},
        {D(2024, 1, 1, 24, 0, 0), -1},
        {Date(static_cast<time_t*>(nullptr)), -1},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.d.toEpoch(), c.epoch) << sql(c.d);

    std::mt19937_64 rng(7);
    std::uniform_int_distribution<time_t> pick(0, 253402300799);  // through 9999-12-31 23:59:59
    for (int i = 0; i < 20000; ++i) {
        time_t t = pick(rng);
        Date d(t);
        ASSERT_EQ(d.toEpoch(), t);
        Date p(&t);
        ASSERT_EQ(p, d);
    }
    time_t now = time(nullptr);
    Date current;
    EXPECT_LE(std::llabs(current.toEpoch() - now), 2);
}

TEST(DateConvert, EmptyDateAndFieldConstructors) {
    Date e(static_cast<time_t*>(nullptr));
    EXPECT_TRUE(e.empty());
    EXPECT_EQ(e.dayOfWeek(), 0);
    EXPECT_EQ(e.toEpoch(), -1);
    EXPECT_NO_THROW(e.format(Date::FMT_SQL));
    EXPECT_FALSE(D(1, 1, 1).empty());

    Date t(static_cast<unsigned char>(7), 8, 9);
    EXPECT_EQ(t.getYear(), 0);
    EXPECT_EQ(t.getDay(), 0);
    EXPECT_EQ(t.getHour(), 7);
    EXPECT_EQ(t.getSecond(), 9);

    Date day(static_cast<unsigned short>(2024), 5, 6);
    EXPECT_EQ(day, D(2024, 5, 6, 0, 0, 0));

    tm broken{};
    broken.tm_year = 124;
    broken.tm_mon = 4;
    broken.tm_mday = 6;
    broken.tm_hour = 1;
    broken.tm_gmtoff = 3 * 3600;  // local time three hours east
    EXPECT_EQ(Date(broken), D(2024, 5, 5, 22, 0, 0));
}

TEST(DateConvert, DbTimeInBothDirections) {
    DB_TIME in{2024, 5, 6, 7, 8, 9};
    Date d(in);
    EXPECT_EQ(d, D(2024, 5, 6, 7, 8, 9));
    DB_TIME out = d.toDbTime();
    EXPECT_EQ(out.year, 2024u);
    EXPECT_EQ(out.second, 9u);

    const DB_TIME* bound = d;
    EXPECT_EQ(bound->year, 2024u);
    EXPECT_EQ(bound->month, 5u);
    EXPECT_EQ(bound->minute, 8u);
    d.setYear(2030);
    bound = d;
    EXPECT_EQ(bound->year, 2030u);
    Date copy(d);
    d.setYear(1999);
    const DB_TIME* copyBound = copy;
    EXPECT_NE(copyBound, static_cast<const DB_TIME*>(d));
    EXPECT_EQ(copyBound->year, 2030u);

    Date null(DB_TIME{0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(null.empty());
}

// ---- output ----

TEST(DateFormat, UtcPatternsAndIsoForms) {
    Date d = D(2024, 5, 6, 7, 8, 9);
    EXPECT_EQ(d.format(Date::FMT_RFC2822), "Mon, 06 May 2024 07:08:09 +0000");
    EXPECT_EQ(d.format(Date::FMT_RFC3339), "2024-05-06T07:08:09+0000");
    EXPECT_EQ(d.format("%Z %j %u %A"), "UTC 127 1 Monday");
    EXPECT_EQ(D(2024, 12, 31).format("%j %a"), "366 Tue");
    EXPECT_EQ(d.toIso8601(), "2024-05-06T07:08:09Z");
    EXPECT_EQ(d.toIso8601Date(), "2024-05-06");
    EXPECT_EQ(static_cast<std::string>(d), "2024-05-06 07:08:09");
    std::ostringstream os;
    os << d;
    EXPECT_EQ(os.str(), "2024-05-06 07:08:09");

    Date far = D(10000, 1, 1);
    EXPECT_EQ(errorOf([&] { far.toIso8601(); }), "Invalid date");
    EXPECT_EQ(errorOf([&] { far.toIso8601Date(); }), "Invalid date");
    EXPECT_EQ(errorOf([&] { far.format(Date::FMT_SQL); }), "no viable timezone data found conversion not possible!");
}

TEST(DateFormat, ResultLengthLimits) {
    Date d = D(2024, 5, 6, 7, 8, 9);
    EXPECT_EQ(d.format(std::string(199, 'x').c_str()), std::string(199, 'x'));
    const std::string tooLong =
        "not enough space for datetime conversion (max. resulting length allowed: DATETIME_MAX_LEN)";
    EXPECT_EQ(errorOf([&] { d.format(std::string(200, 'x').c_str()); }), tooLong);
    EXPECT_EQ(d.format(""), "");

    char small[8];
    EXPECT_EQ(d.format(small, sizeof small, "%H:%M"), 5u);
    EXPECT_STREQ(small, "07:08");
    EXPECT_EQ(errorOf([&] { d.format(small, sizeof small, "%Y-%m-%d"); }), tooLong);
    EXPECT_EQ(d.format(small, 0, "%p"), 0u);  // may legitimately be empty
}

TEST(DateFormat, ProcessLocalTimeFollowsTzAndLocale) {
    // POSIX rule strings need no zone files: this is the C library's view.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    EXPECT_EQ(Date::formatEpochLocal(1719828000, "%Y-%m-%d %H:%M %Z"), "2024-07-01 12:00 CEST");
    EXPECT_EQ(Date::formatEpochLocal(1705312800, "%H:%M %Z", "C"), "11:00 CET");
    setenv("TZ", "UTC0", 1);
    EXPECT_EQ(Date::formatEpochLocal(1705312800, "%H:%M %Z"), "10:00 UTC");
    std::string err = errorOf([] { Date::formatEpochLocal(0, "%F", "xx_NOPE.UTF-8"); });
    EXPECT_EQ(err.rfind("failed to allocate locale: ", 0), 0u) << err;
    EXPECT_EQ(errorOf([] { Date::formatEpochLocal(0, std::string(200, 'y').c_str()); }),
              "not enough space for datetime conversion (max. resulting length allowed: DATETIME_MAX_LEN)");
    EXPECT_EQ(Date::localtime("%Y").size(), 4u);
    EXPECT_EQ(Date::localtime("%Y", "C").size(), 4u);
    unsetenv("TZ");
}

// ---- rule transitions ----

TEST(DateTransition, SetDayHourPlacesRuleDays) {
    struct {
        int y, m;
        const char* on;
        const char* at;
        const char* expect;
    } cases[] = {
        {2024, 3, "lastSun", "1:00", "2024-03-31 01:00:00"},
        {2024, 10, "lastSun", "1:00", "2024-10-27 01:00:00"},
        // April 1 2018 was a Sunday: the last Sunday of March is the 25th,
        // not the first day of the next month.
        {2018, 3, "lastSun", "2:00", "2018-03-25 02:00:00"},
        {2024, 12, "lastSat", "0:00", "2024-12-28 00:00:00"},
        {2024, 3, "Sun>=8", "2:00", "2024-03-10 02:00:00"},
        {2024, 3, "Sun>=10", "2:00", "2024-03-10 02:00:00"},
        {2024, 9, "Fri>=28", "2:00", "2024-10-04 02:00:00"},
        {2024, 3, "Sat<=30", "2:30", "2024-03-30 02:30:00"},
        {2024, 3, "Thu<=1", "2:30", "2024-02-29 02:30:00"},
        {2024, 4, "15", "2:00", "2024-04-15 02:00:00"},
        {2024, 4, "7", "23:30", "2024-04-07 23:30:00"},
        {2024, 12, "lastSun", "24:00", "2024-12-30 00:00:00"},
        {2024, 4, "15", "3u", "2024-04-15 03:00:00"},
        {2024, 4, "15", "25:00", "2024-04-16 01:00:00"},
        {2024, 4, "15", "2:60", "2024-04-15 00:00:00"},  // minutes out of range: time kept
        {2024, 4, "15", "x", "2024-04-15 00:00:00"},
        {2024, 4, "lastXyz", "2:00", "2024-04-01 00:00:00"},  // unknown weekday: nothing moves
        {2024, 4, "Sun=>8", "2:00", "2024-04-01 00:00:00"},
        {2024, 4, "Su>=8", "2:00", "2024-04-01 00:00:00"},
    };
    for (auto& c : cases) {
        Date d = D(c.y, c.m, 1);
        d._setDayHour(c.on, c.at);
        EXPECT_EQ(sql(d), c.expect) << c.on << " " << c.at;
    }
    Date bad = D(2024, 2, 1);
    EXPECT_EQ(errorOf([&] { bad._setDayHour("Sun>=40", "2:00"); }), ERR_CALC);
}

} // namespace

} // namespace date_test
