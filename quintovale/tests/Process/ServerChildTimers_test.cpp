// When the panel server's timers fire: the daily autoresponder check and the
// period of the certificate expiry check taken from the defaults table.

#include "server/Objects/Core/QvDefaults.h"
#include "server/Process/ServerChild.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

time_t utc(int year, int month, int day, int hour, int minute, int second)
{
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

TEST(ServerChildTimers, AutoresponderCheckIsAtTenPastMidnightOfTheNextDay)
{
    struct Case {
        const char* what;
        time_t now;
        time_t expected;
    } cases[] = {
        // Before 00:10 it is still the next day's run, not today's.
        {"just after midnight", utc(2026, 3, 4, 0, 5, 7), utc(2026, 3, 5, 0, 10, 7)},
        {"at the check itself", utc(2026, 3, 4, 0, 10, 0), utc(2026, 3, 5, 0, 10, 0)},
        {"late evening", utc(2026, 3, 4, 23, 59, 59), utc(2026, 3, 5, 0, 10, 59)},
        {"end of a month", utc(2026, 4, 30, 12, 0, 1), utc(2026, 5, 1, 0, 10, 1)},
        {"end of a leap February", utc(2028, 2, 28, 8, 0, 0), utc(2028, 2, 29, 0, 10, 0)},
        {"end of the year", utc(2026, 12, 31, 18, 30, 30), utc(2027, 1, 1, 0, 10, 30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ServerChild::nextAutoresponderCheck(c.now), c.expected);
    }
}

TEST(ServerChildTimers, CertificateCheckPeriodComesFromTheDefaults)
{
    struct Case {
        const char* what;
        const char* stored; // null: no row
        uint32_t seconds;
    } cases[] = {
        {"no row", nullptr, 3600},
        {"set", "600", 600},
        // A period of 0 would make the timer fire on every loop run.
        {"zero", "0", 3600},
        {"not a number", "hourly", 3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QvDefaults::_defaults.clear();
        if (c.stored)
            QvDefaults::_defaults["tls.expireCheck"] = c.stored;
        EXPECT_EQ(ServerChild::tlsExpireCheckSeconds(), c.seconds);
    }
    QvDefaults::_defaults.clear();
}

} // namespace
