#pragma once
// Date: the system's point in time, six plain calendar fields, by convention
// in UTC. The calendar arithmetic is the class's own (proleptic Gregorian,
// day 1 = 0001-01-01) and never depends on the process time zone; zones are
// applied only when formatting, through the built-in table of DateTimeZone.
//
// A Date is a value without locks: one thread per object. Fields are not
// validated when stored; the arithmetic and the conversions check them and
// throw std::runtime_error.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <string>

#include "libtessel/DB/db.h"

class DateTimeZone;

// Difference of two Dates. Parts keep their full width: a difference of
// 300 days must add 300 days back, not a truncated byte of it.
class DateDiff {
public:
    DateDiff(long days, long hours, long minutes, long seconds);

    long days() const { return _days; }
    long hours() const { return _hours; }
    long minutes() const { return _minutes; }
    long seconds() const { return _seconds; }
    void days(long v) { _days = v; }
    void hours(long v) { _hours = v; }
    void minutes(long v) { _minutes = v; }
    void seconds(long v) { _seconds = v; }

    // Totals; a positive remainder above half a unit rounds up, a negative
    // difference is never rounded.
    long toDays() const;
    long toHours() const;
    long toMinutes() const;
    long toSeconds() const;

private:
    int64_t _days;
    int64_t _hours;
    int64_t _minutes;
    int64_t _seconds;
};

class Date {
public:
    enum parseFormats { RFC2822 = 0, RFC3339 = 1, SQL = 2 };

    static const char* const FMT_SQL;
    static const char* const FMT_RFC3339;
    static const char* const FMT_RFC2822;

    // Now, in UTC.
    Date();
    Date(time_t epoch);
    // A null pointer gives the empty Date (how a database NULL arrives).
    Date(time_t* epoch);
    Date(unsigned short year, unsigned char month, unsigned char day, unsigned char hour, unsigned char minute,
         unsigned char second);
    Date(unsigned short year, unsigned char month, unsigned char day);
    // A time of day; year, month and day stay 0.
    Date(unsigned char hour, unsigned char minute, unsigned char second);
    Date(DB_TIME t);
    Date(const tm& t);
    Date(const char* text, parseFormats form);
    Date(const std::string& text, parseFormats form);
    Date(const Date&) = default;
    Date& operator=(const Date&) = default;

    void set(time_t epoch);
    void set(DB_TIME t);
    // tm_gmtoff != 0 marks a local time, which is turned into UTC.
    void set(const tm* t);
    // An unknown selector leaves the Date as it is.
    void set(const char* text, parseFormats form);
    void setNow();
    // Unchecked: a text that does not match leaves whatever strptime read.
    void setSql(const char* text);
    void setRfc3339(const char* text);
    void setRfc2822(const char* text);

    unsigned short getYear() const { return _year; }
    unsigned char getMonth() const { return _month; }
    unsigned char getDay() const { return _day; }
    unsigned char getHour() const { return _hour; }
    unsigned char getMinute() const { return _minute; }
    unsigned char getSecond() const { return _second; }
    void setYear(unsigned short v) { _year = v; }
    void setMonth(unsigned char v) { _month = v; }
    void setDay(unsigned char v) { _day = v; }
    void setHour(unsigned char v) { _hour = v; }
    void setMinute(unsigned char v) { _minute = v; }
    void setSecond(unsigned char v) { _second = v; }

    bool empty() const;
    bool isLeapYear() const;
    // 1 Monday .. 7 Sunday; 0 for an invalid date.
    int dayOfWeek() const;

    int _cmp(const Date& other) const;
    bool operator==(const Date& o) const { return _cmp(o) == 0; }
    bool operator!=(const Date& o) const { return _cmp(o) != 0; }
    bool operator<(const Date& o) const { return _cmp(o) < 0; }
    bool operator<=(const Date& o) const { return _cmp(o) <= 0; }
    bool operator>(const Date& o) const { return _cmp(o) > 0; }
    bool operator>=(const Date& o) const { return _cmp(o) >= 0; }

    // Amounts are unsigned; the subtracting forms add the two's-complement
    // negation, so every form is one signed addition. Days are never clamped
    // to the month: 31 January plus one month is 3 March (2 in a leap year).
    void addHMS(unsigned long hours, unsigned long minutes, unsigned long seconds);
    void subtractHMS(unsigned long hours, unsigned long minutes, unsigned long seconds);
    void addYMD(unsigned long years, unsigned long months, unsigned long days);
    void subtractYMD(unsigned long years, unsigned long months, unsigned long days);
    void addYMDHMS(unsigned long years, unsigned long months, unsigned long days, unsigned long hours,
                   unsigned long minutes, unsigned long seconds);
    void subtractYMDHMS(unsigned long years, unsigned long months, unsigned long days, unsigned long hours,
                        unsigned long minutes, unsigned long seconds);

    DateDiff operator-(const Date& other) const;
    Date operator+(const DateDiff& diff) const;
    Date& operator+=(const DateDiff& diff);
    Date operator-(const DateDiff& diff) const;
    Date& operator-=(const DateDiff& diff);

    // strftime patterns; without a zone the text is UTC ("%Z" "UTC", "%z"
    // "+0000"). The string forms hold at most 199 characters.
    std::string format(const char* fmt) const;
    std::string format(const char* fmt, const DateTimeZone& zone) const;
    size_t format(char* buf, size_t len, const char* fmt) const;
    size_t format(char* buf, size_t len, const char* fmt, const DateTimeZone& zone) const;
    operator std::string() const;

    std::string toIso8601() const;
    std::string toIso8601Date() const;
    // -1 for years before 1970 and out-of-range fields.
    time_t toEpoch() const;
    DB_TIME toDbTime() const;
    // Address of an internal copy for binding as a statement parameter; valid
    // while this Date lives and is not changed.
    operator DB_TIME const*() const;

    // Takes the fields as the zone's wall-clock time and makes them UTC.
    void convertFromTz(const DateTimeZone& zone);

    // In the process's own zone (TZ or the system setting), not the built-in
    // table: for messages meant for the local administrator.
    static std::string formatEpochLocal(time_t epoch, const char* fmt);
    static std::string formatEpochLocal(time_t epoch, const char* fmt, const char* localeName);
    static std::string localtime(const char* fmt);
    static std::string localtime(const char* fmt, const char* localeName);

    // For DateTimeZone: moves a Date set to the 1st of a rule's month to the
    // rule's transition ("lastSun", "Sun>=8", "Sat<=30" or a day; "2:00").
    void _setDayHour(const char* on, const char* at);

private:
    void calc(int64_t years, int64_t months, int64_t days, int64_t hours, int64_t minutes, int64_t seconds);

    uint16_t _year = 0;
    uint8_t _month = 0;
    uint8_t _day = 0;
    uint8_t _hour = 0;
    uint8_t _minute = 0;
    uint8_t _second = 0;
    mutable DB_TIME _dbTime{};
};

std::ostream& operator<<(std::ostream& os, const Date& date);
