#include "libtessel/Util/Date.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <type_traits>

#include "libtessel/Util/DateTimeZone.h"
#include "libtessel/Util/StringUtil.h"

const char* const Date::FMT_SQL = "%Y-%m-%d %H:%M:%S";
const char* const Date::FMT_RFC3339 = "%Y-%m-%dT%H:%M:%S%z";
const char* const Date::FMT_RFC2822 = "%a, %d %b %Y %H:%M:%S %z";

namespace {

constexpr size_t DATETIME_MAX_LEN = 200;

const char* const ERR_CALC = "Date calculation failed! Invalid date!?";
const char* const ERR_SPACE =
    "not enough space for datetime conversion (max. resulting length allowed: DATETIME_MAX_LEN)";

constexpr int kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr int kDaysOfMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Offsets of the North American zone names that mail still carries; every
// other name reads as UTC.
struct ZoneAbbreviation {
    const char* name;
    long offset;
};
constexpr ZoneAbbreviation kRfc2822Zones[] = {
    {"EST", -18000}, {"EDT", -14400}, {"CST", -21600}, {"CDT", -18000},
    {"MST", -25200}, {"MDT", -21600}, {"PST", -28800}, {"PDT", -25200},
};

bool leapYear(int64_t y) {
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

int daysOfMonth(int64_t y, int m) {
    return m == 2 && leapYear(y) ? 29 : kDaysOfMonth[m - 1];
}

int daysBeforeMonth(int64_t y, int m) {
    return kDaysBeforeMonth[m - 1] + (m > 2 && leapYear(y) ? 1 : 0);
}

// Days of the years 1 .. y.
int64_t daysOfYears(int64_t y) {
    return 365 * y + y / 4 - y / 100 + y / 400;
}

// Month and day in range; the year only must not be 0, because moves may
// legitimately leave the 1..9999 range that the rest of the class checks.
bool monthDayValid(int64_t y, int m, int d) {
    return y >= 1 && m >= 1 && m <= 12 && d >= 1 && d <= daysOfMonth(y, m);
}

bool dateValid(int64_t y, int m, int d) {
    return y <= 9999 && monthDayValid(y, m, d);
}

bool fullValid(const Date& dt) {
    return dateValid(dt.getYear(), dt.getMonth(), dt.getDay()) && dt.getHour() <= 23 && dt.getMinute() <= 59 &&
           dt.getSecond() <= 59;
}

int64_t rawDayNumber(int64_t y, int m, int d) {
    return daysOfYears(y - 1) + daysBeforeMonth(y, m) + d;
}

int64_t dayNumber(const Date& dt) {
    if (!dateValid(dt.getYear(), dt.getMonth(), dt.getDay()))
        return 0;
    return rawDayNumber(dt.getYear(), dt.getMonth(), dt.getDay());
}

int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

int64_t floorMod(int64_t a, int64_t b) {
    // From the remainder itself: multiplying the quotient back overflows for
    // amounts near the ends of the range, which callers may pass.
    int64_t r = a % b;
    return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

// Moves year/month/day by n days; false (fields untouched) when the start
// is not a date or the result lies before 0001-01-01 or beyond what the
// 16-bit year can hold.
bool AddDays(uint16_t& year, uint8_t& month, uint8_t& day, int64_t n) {
    if (n == 0)
        return true;
    if (!monthDayValid(year, month, day))
        return false;
    int64_t d;
    if (__builtin_add_overflow(rawDayNumber(year, month, day), n, &d) || d <= 0)
        return false;
    if (d > rawDayNumber(65535, 12, 31))
        return false;
    int64_t y = static_cast<int64_t>(static_cast<double>(d) / 365.2425);
    int64_t r = d - daysOfYears(y);
    if (r < 1) {
        r = d - daysOfYears(y - 1);
    } else {
        ++y;
    }
    int yearDays = leapYear(y) ? 366 : 365;
    if (r > yearDays) {
        r -= yearDays;
        ++y;
    }
    int m = 12;
    while (m > 1 && daysBeforeMonth(y, m) >= r)
        --m;
    year = static_cast<uint16_t>(y);
    month = static_cast<uint8_t>(m);
    day = static_cast<uint8_t>(r - daysBeforeMonth(y, m));
    return true;
}

// 1 Monday .. 7 Sunday, 0 when not a weekday.
int str2dow(const char* s) {
    if (!s || !s[0])
        return 0;
    switch (s[0]) {
    case 'F':
    case 'f':
        return 5;
    case 'M':
    case 'm':
        return 1;
    case 'W':
    case 'w':
        return 3;
    case 'S':
    case 's':
        return s[1] == 'a' ? 6 : s[1] == 'u' ? 7 : 0;
    case 'T':
    case 't':
        return s[1] == 'h' ? 4 : s[1] == 'u' ? 2 : 0;
    default:
        return 0;
    }
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Leading decimal digits; false when there are none. Saturates instead of
// wrapping so that absurd numbers stay absurd.
bool readNumber(const char*& p, unsigned long& out) {
    if (!isDigit(*p))
        return false;
    unsigned long v = 0;
    while (isDigit(*p)) {
        if (v < 100000000UL)
            v = v * 10 + static_cast<unsigned long>(*p - '0');
        ++p;
    }
    out = v;
    return true;
}

// A two-character group; one that does not begin with a digit counts 0.
int offsetGroup(const char* p) {
    if (!isDigit(p[0]))
        return 0;
    if (!isDigit(p[1]))
        return p[0] - '0';
    return (p[0] - '0') * 10 + (p[1] - '0');
}

// "+hhmm" or "+hh:mm" (p at the sign) -> seconds east of UTC.
long parseOffset(const char* p) {
    if (strnlen(p + 1, 4) < 4)
        throw std::runtime_error("Invalid offset supplied!");
    int hours = offsetGroup(p + 1);
    const char* q = p + 3;
    if (*q == ':')
        ++q;
    int minutes = offsetGroup(q);
    long secs = (hours * 60L + minutes) * 60L;
    return *p == '-' ? -secs : secs;
}

std::string formatError(const char* what, const char* text) {
    return std::string(what) + "'" + (text ? text : "") + "'";
}

bool mayBeEmpty(const char* fmt) {
    return fmt[0] == '\0' || std::strncmp(fmt, "%p", 2) == 0;
}

// The zone's abbreviation for this instant from the table's format column.
std::string abbreviation(std::string fmt, const std::string& letter, short save, long totalMinutes) {
    size_t z = fmt.find("%z");
    if (z != std::string::npos) {
        // Newer releases write numeric abbreviations as "%z": the offset in
        // force, "+05" or "+0530".
        long a = totalMinutes < 0 ? -totalMinutes : totalMinutes;
        char num[24];
        if (a % 60)
            snprintf(num, sizeof num, "%c%02ld%02ld", totalMinutes < 0 ? '-' : '+', a / 60, a % 60);
        else
            snprintf(num, sizeof num, "%c%02ld", totalMinutes < 0 ? '-' : '+', a / 60);
        StringUtil::replaceAll("%z", num, fmt);
        return fmt;
    }
    StringUtil::replaceAll("%s", letter, fmt);
    size_t slash = fmt.find('/');
    if (slash != std::string::npos)
        return save == 0 ? fmt.substr(0, slash) : fmt.substr(slash + 1);
    return fmt;
}

tm fieldsToTm(const Date& d) {
    tm t{};
    t.tm_sec = d.getSecond();
    t.tm_min = d.getMinute();
    t.tm_hour = d.getHour();
    t.tm_mday = d.getDay();
    t.tm_mon = d.getMonth() - 1;
    t.tm_year = d.getYear() - 1900;
    t.tm_wday = d.dayOfWeek() % 7;
    int m = d.getMonth();
    if (m >= 1 && m <= 12 && d.getDay() >= 1)
        t.tm_yday = daysBeforeMonth(d.getYear(), m) + d.getDay() - 1;
    t.tm_isdst = 0;
    return t;
}

std::string errnoText(const char* what) {
    return std::string(what) + strerror(errno);
}

struct LocaleFree {
    void operator()(locale_t l) const { freelocale(l); }
};
using LocalePtr = std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleFree>;

time_t dateNowSeconds() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        throw std::runtime_error(errnoText("clock_gettime failed: "));
    return ts.tv_sec;
}

// What a zone says about one instant; shift is its whole distance from UTC in
// minutes, daylight saving included.
struct ZoneState {
    short save = 0;
    long shift = 0;
    std::string format;
    std::string letter;
};

ZoneState zoneState(const Date& d, const DateTimeZone& zone) {
    ZoneState z;
    short offset = 0;
    try {
        zone.getConversionVars(d, &offset, z.format, &z.save, z.letter);
    } catch (const std::exception&) {
        throw std::runtime_error("no viable timezone data found conversion not possible!");
    }
    z.shift = static_cast<long>(offset) + z.save;
    return z;
}

// strftime's zero is both "no room" and a legitimately empty result; only
// formats that can come out empty may return it.
template <typename Strftime>
std::string formatLocalEpoch(time_t epoch, const char* fmt, Strftime strftimeFn) {
    if (!fmt)
        fmt = "";
    tzset();
    tm t{};
    if (!localtime_r(&epoch, &t))
        throw std::runtime_error(errnoText("gmtime_r failed: "));
    char buf[DATETIME_MAX_LEN];
    size_t n = strftimeFn(buf, sizeof buf, fmt, t);
    if (n == 0 && !mayBeEmpty(fmt))
        throw std::runtime_error(ERR_SPACE);
    return std::string(buf, n);
}

} // namespace

// ---- DateDiff ----

DateDiff::DateDiff(long days, long hours, long minutes, long seconds)
    : _days(days), _hours(hours), _minutes(minutes), _seconds(seconds) {}

long DateDiff::toDays() const {
    return _days + (_hours > 12 ? 1 : 0);
}

long DateDiff::toHours() const {
    return _days * 24 + _hours + (_minutes > 30 ? 1 : 0);
}

long DateDiff::toMinutes() const {
    return _days * 1440 + _hours * 60 + _minutes + (_seconds > 30 ? 1 : 0);
}

long DateDiff::toSeconds() const {
    return _days * 86400 + _hours * 3600 + _minutes * 60 + _seconds;
}

// ---- construction ----

Date::Date() {
    setNow();
}

Date::Date(time_t epoch) {
    set(epoch);
}

Date::Date(time_t* epoch) {
    if (epoch)
        set(*epoch);
}

Date::Date(unsigned short year, unsigned char month, unsigned char day, unsigned char hour, unsigned char minute,
           unsigned char second)
    : _year(year), _month(month), _day(day), _hour(hour), _minute(minute), _second(second) {}

Date::Date(unsigned short year, unsigned char month, unsigned char day) : _year(year), _month(month), _day(day) {}

Date::Date(unsigned char hour, unsigned char minute, unsigned char second)
    : _hour(hour), _minute(minute), _second(second) {}

Date::Date(DB_TIME t) {
    set(t);
}

Date::Date(const tm& t) {
    set(&t);
}

Date::Date(const char* text, parseFormats form) {
    set(text, form);
}

Date::Date(const std::string& text, parseFormats form) {
    set(text.c_str(), form);
}

void Date::set(time_t epoch) {
    tm t{};
    if (!gmtime_r(&epoch, &t))
        throw std::runtime_error(errnoText("gmtime_r failed: "));
    set(&t);
}

void Date::set(DB_TIME t) {
    _year = static_cast<uint16_t>(t.year);
    _month = static_cast<uint8_t>(t.month);
    _day = static_cast<uint8_t>(t.day);
    _hour = static_cast<uint8_t>(t.hour);
    _minute = static_cast<uint8_t>(t.minute);
    _second = static_cast<uint8_t>(t.second);
}

void Date::set(const tm* t) {
    if (!t)
        return;
    _year = static_cast<uint16_t>(t->tm_year + 1900);
    _month = static_cast<uint8_t>(t->tm_mon + 1);
    _day = static_cast<uint8_t>(t->tm_mday);
    _hour = static_cast<uint8_t>(t->tm_hour);
    _minute = static_cast<uint8_t>(t->tm_min);
    _second = static_cast<uint8_t>(t->tm_sec);
    if (t->tm_gmtoff != 0)
        calc(0, 0, 0, 0, 0, -static_cast<int64_t>(t->tm_gmtoff));
}

void Date::set(const char* text, parseFormats form) {
    switch (form) {
    case RFC2822:
        setRfc2822(text);
        break;
    case RFC3339:
        setRfc3339(text);
        break;
    case SQL:
        setSql(text);
        break;
    }
}

void Date::setNow() {
    set(dateNowSeconds());
}

void Date::setSql(const char* text) {
    tm t{};
    if (text)
        strptime(text, FMT_SQL, &t);
    set(&t);
}

void Date::setRfc3339(const char* text) {
    tm t{};
    const char* p = text ? strptime(text, "%Y-%m-%dT%H:%M:%S", &t) : nullptr;
    if (!p)
        throw std::runtime_error(formatError("Failed to parse RFC3339 datetime string: ", text));
    if (*p == '.') {
        while (*p == '.' || isDigit(*p))
            ++p;
    }
    if (*p == '+' || *p == '-')
        t.tm_gmtoff = parseOffset(p);
    else if (*p != 'Z')
        throw std::runtime_error(formatError("Failed to parse RFC3339 datetime string (no offset or Z): ", text));
    set(&t);
}

void Date::setRfc2822(const char* text) {
    tm t{};
    const char* p = text ? strptime(text, "%a, %d %b %Y %H:%M:%S", &t) : nullptr;
    if (!p || *p != ' ')
        throw std::runtime_error(formatError("Failed to parse RFC2822 timestring: ", text));
    while (*p == ' ')
        ++p;
    if (*p == '+' || *p == '-') {
        t.tm_gmtoff = parseOffset(p);
    } else if (strnlen(p, 3) == 3) {
        for (const auto& z : kRfc2822Zones) {
            if (std::strncmp(p, z.name, 3) == 0) {
                t.tm_gmtoff = z.offset;
                break;
            }
        }
    }
    set(&t);
}

// ---- queries ----

bool Date::empty() const {
    return _year == 0 && _month == 0 && _day == 0 && _hour == 0 && _minute == 0 && _second == 0;
}

bool Date::isLeapYear() const {
    return leapYear(_year);
}

int Date::dayOfWeek() const {
    int64_t n = dayNumber(*this);
    if (n == 0)
        return 0;
    return static_cast<int>((n - 1) % 7) + 1;
}

int Date::_cmp(const Date& o) const {
    const unsigned a[6] = {_year, _month, _day, _hour, _minute, _second};
    const unsigned b[6] = {o._year, o._month, o._day, o._hour, o._minute, o._second};
    for (int i = 0; i < 6; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

// ---- arithmetic ----

void Date::calc(int64_t years, int64_t months, int64_t days, int64_t hours, int64_t minutes, int64_t seconds) {
    if (hours != 0 || minutes != 0 || seconds != 0) {
        if (!fullValid(*this))
            throw std::runtime_error(ERR_CALC);
        // Amounts come from callers as full 64-bit values; an overflowing
        // sum must fail rather than wrap into some other date.
        int64_t t = _hour * 3600L + _minute * 60L + _second;
        int64_t h, m;
        if (__builtin_mul_overflow(hours, 3600, &h) || __builtin_mul_overflow(minutes, 60, &m) ||
            __builtin_add_overflow(t, h, &t) || __builtin_add_overflow(t, m, &t) ||
            __builtin_add_overflow(t, seconds, &t))
            throw std::runtime_error(ERR_CALC);
        int64_t tod = floorMod(t, 86400);
        if (!AddDays(_year, _month, _day, floorDiv(t, 86400)))
            throw std::runtime_error(ERR_CALC);
        _hour = static_cast<uint8_t>(tod / 3600);
        _minute = static_cast<uint8_t>(tod / 60 % 60);
        _second = static_cast<uint8_t>(tod % 60);
    }
    if (years != 0 || months != 0 || days != 0) {
        if (!dateValid(_year, _month, _day))
            throw std::runtime_error(ERR_CALC);
        int64_t y;
        if (__builtin_add_overflow(static_cast<int64_t>(_year), years, &y))
            throw std::runtime_error(ERR_CALC);
        int64_t mon = _month;
        if (months != 0) {
            int64_t k;
            if (__builtin_add_overflow(static_cast<int64_t>(_month) - 1, months, &k) ||
                __builtin_add_overflow(y, floorDiv(k, 12), &y))
                throw std::runtime_error(ERR_CALC);
            mon = floorMod(k, 12) + 1;
        }
        // A year the field cannot hold would wrap into an unrelated date.
        if (y < 1 || y > 65535)
            throw std::runtime_error(ERR_CALC);
        int64_t n;
        if (__builtin_add_overflow(static_cast<int64_t>(_day) - 1, days, &n))
            throw std::runtime_error(ERR_CALC);
        _year = static_cast<uint16_t>(y);
        _month = static_cast<uint8_t>(mon);
        _day = 1;
        if (!AddDays(_year, _month, _day, n))
            throw std::runtime_error(ERR_CALC);
    }
}

namespace {
// Two's-complement view of an unsigned amount: the subtracting forms pass the
// negation, so "subtract 1" and "add ULONG_MAX" are the same call.
int64_t amount(unsigned long v) {
    return static_cast<int64_t>(v);
}
int64_t negated(unsigned long v) {
    return static_cast<int64_t>(0UL - v);
}
} // namespace

void Date::addHMS(unsigned long hours, unsigned long minutes, unsigned long seconds) {
    calc(0, 0, 0, amount(hours), amount(minutes), amount(seconds));
}

void Date::subtractHMS(unsigned long hours, unsigned long minutes, unsigned long seconds) {
    calc(0, 0, 0, negated(hours), negated(minutes), negated(seconds));
}

void Date::addYMD(unsigned long years, unsigned long months, unsigned long days) {
    calc(amount(years), amount(months), amount(days), 0, 0, 0);
}

void Date::subtractYMD(unsigned long years, unsigned long months, unsigned long days) {
    calc(negated(years), negated(months), negated(days), 0, 0, 0);
}

void Date::addYMDHMS(unsigned long years, unsigned long months, unsigned long days, unsigned long hours,
                     unsigned long minutes, unsigned long seconds) {
    calc(amount(years), amount(months), amount(days), amount(hours), amount(minutes), amount(seconds));
}

void Date::subtractYMDHMS(unsigned long years, unsigned long months, unsigned long days, unsigned long hours,
                          unsigned long minutes, unsigned long seconds) {
    calc(negated(years), negated(months), negated(days), negated(hours), negated(minutes), negated(seconds));
}

DateDiff Date::operator-(const Date& other) const {
    if (!fullValid(*this) || !fullValid(other))
        throw std::runtime_error("DateDiff calculation failed!");
    int64_t dd = dayNumber(*this) - dayNumber(other);
    int64_t s = (_hour * 3600L + _minute * 60L + _second) - (other._hour * 3600L + other._minute * 60L + other._second);
    if (dd > 0 && s < 0) {
        --dd;
        s += 86400;
    } else if (dd < 0 && s > 0) {
        ++dd;
        s -= 86400;
    }
    return DateDiff(dd, s / 3600, s / 60 % 60, s % 60);
}

Date Date::operator+(const DateDiff& diff) const {
    Date d(*this);
    d += diff;
    return d;
}

Date& Date::operator+=(const DateDiff& diff) {
    calc(0, 0, diff.days(), diff.hours(), diff.minutes(), diff.seconds());
    return *this;
}

Date Date::operator-(const DateDiff& diff) const {
    Date d(*this);
    d -= diff;
    return d;
}

Date& Date::operator-=(const DateDiff& diff) {
    calc(0, 0, negated(static_cast<unsigned long>(diff.days())), negated(static_cast<unsigned long>(diff.hours())),
         negated(static_cast<unsigned long>(diff.minutes())), negated(static_cast<unsigned long>(diff.seconds())));
    return *this;
}

// ---- output ----

size_t Date::format(char* buf, size_t len, const char* fmt, const DateTimeZone& zone) const {
    if (!fmt)
        fmt = "";
    ZoneState z = zoneState(*this, zone);
    Date local(*this);
    if (z.shift != 0)
        local.calc(0, 0, 0, 0, z.shift, 0);
    std::string abbr = abbreviation(std::move(z.format), z.letter, z.save, z.shift);
    tm t = fieldsToTm(local);
    t.tm_gmtoff = z.shift * 60;
    t.tm_zone = abbr.c_str();
    size_t n = strftime(buf, len, fmt, &t);
    if (n == 0 && !mayBeEmpty(fmt))
        throw std::runtime_error(ERR_SPACE);
    return n;
}

size_t Date::format(char* buf, size_t len, const char* fmt) const {
    return format(buf, len, fmt, DateTimeZone::utcTz);
}

std::string Date::format(const char* fmt, const DateTimeZone& zone) const {
    char buf[DATETIME_MAX_LEN];
    size_t n = format(buf, sizeof buf, fmt, zone);
    return std::string(buf, n);
}

std::string Date::format(const char* fmt) const {
    return format(fmt, DateTimeZone::utcTz);
}

Date::operator std::string() const {
    return format(FMT_SQL);
}

std::ostream& operator<<(std::ostream& os, const Date& date) {
    return os << date.format(Date::FMT_SQL);
}

namespace {
std::string isoText(const Date& d, const char* fmt, size_t bufLen) {
    char buf[32];
    tm t = fieldsToTm(d);
    t.tm_zone = "UTC";
    size_t n = strftime(buf, bufLen, fmt, &t);
    if (n == 0)
        throw std::runtime_error("Invalid date");
    return std::string(buf, n);
}
} // namespace

std::string Date::toIso8601() const {
    return isoText(*this, "%Y-%m-%dT%H:%M:%SZ", 21);
}

std::string Date::toIso8601Date() const {
    return isoText(*this, "%Y-%m-%d", 11);
}

time_t Date::toEpoch() const {
    if (_year < 1970 || _month == 0 || _month > 12 || _day == 0 || _day > 31 || _hour > 23 || _minute > 59 ||
        _second > 59)
        return -1;
    tm t{};
    t.tm_year = _year - 1900;
    t.tm_mon = _month - 1;
    t.tm_mday = _day;
    t.tm_hour = _hour;
    t.tm_min = _minute;
    t.tm_sec = _second;
    return timegm(&t);
}

DB_TIME Date::toDbTime() const {
    return DB_TIME{_year, _month, _day, _hour, _minute, _second};
}

Date::operator DB_TIME const*() const {
    _dbTime = toDbTime();
    return &_dbTime;
}

void Date::convertFromTz(const DateTimeZone& zone) {
    long shift = zoneState(*this, zone).shift;
    if (shift != 0)
        calc(0, 0, 0, 0, -shift, 0);
}

// ---- process-local time ----

std::string Date::formatEpochLocal(time_t epoch, const char* fmt) {
    return formatLocalEpoch(epoch, fmt, [](char* buf, size_t len, const char* f, const tm& t) {
        return strftime(buf, len, f, &t);
    });
}

std::string Date::formatEpochLocal(time_t epoch, const char* fmt, const char* localeName) {
    return formatLocalEpoch(epoch, fmt, [localeName](char* buf, size_t len, const char* f, const tm& t) {
        LocalePtr loc(newlocale(LC_ALL_MASK, localeName ? localeName : "", static_cast<locale_t>(nullptr)));
        if (!loc)
            throw std::runtime_error(errnoText("failed to allocate locale: "));
        return strftime_l(buf, len, f, &t, loc.get());
    });
}

std::string Date::localtime(const char* fmt) {
    return formatEpochLocal(dateNowSeconds(), fmt);
}

std::string Date::localtime(const char* fmt, const char* localeName) {
    return formatEpochLocal(dateNowSeconds(), fmt, localeName);
}

// ---- rule transitions ----

void Date::_setDayHour(const char* on, const char* at) {
    if (!on || !at)
        return;
    if (isDigit(on[0]) && (on[1] == '\0' || isDigit(on[1]))) {
        _day = static_cast<uint8_t>((on[0] - '0') * (on[1] ? 10 : 1) + (on[1] ? on[1] - '0' : 0));
    } else if (std::strncmp(on, "last", 4) == 0) {
        int dow = str2dow(on + 4);
        if (dow == 0)
            return;
        _day = 1;
        addYMD(0, 1, 0);
        do {
            subtractYMD(0, 0, 1);
        } while (dayOfWeek() != dow);
    } else if (strnlen(on, 6) == 6 && (on[3] == '>' || on[3] == '<') && on[4] == '=') {
        int dow = str2dow(on);
        const char* p = on + 5;
        unsigned long n = 0;
        if (dow == 0 || !readNumber(p, n))
            return;
        // A day beyond any month makes the Date invalid, so the first step
        // throws instead of wandering off.
        _day = static_cast<uint8_t>(n > 31 ? 0 : n);
        while (dayOfWeek() != dow) {
            if (on[3] == '>')
                addYMD(0, 0, 1);
            else
                subtractYMD(0, 0, 1);
        }
    } else {
        return;
    }

    const char* p = at;
    unsigned long hours = 0;
    if (!readNumber(p, hours))
        return;
    unsigned long minutes = _minute;
    if (std::strchr(at, ':')) {
        if (*p != ':')
            return;
        ++p;
        if (!readNumber(p, minutes) || minutes >= 60)
            return;
    }
    // "24:00" is the next day's midnight; larger hours carry the same way
    // rather than leaving an hour the Date cannot hold.
    if (hours >= 24) {
        addYMD(0, 0, hours / 24);
        hours %= 24;
    }
    _hour = static_cast<uint8_t>(hours);
    _minute = static_cast<uint8_t>(minutes);
}
