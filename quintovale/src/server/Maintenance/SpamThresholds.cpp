/*
 * Finds mailboxes with a score outside the bounds and pairs each such score with the nearest
 * bound. The query picks a row if either score is off, so both columns are checked again one by
 * one, and a mailbox can give two entries.
 */
#include "server/Maintenance/SpamThresholds.h"

#include "server/Maintenance/Diag.h"

#include "libtessel/DB/DB.h"

#include <cstdio>

namespace SpamThresholds {

std::vector<OutOfRange> outOfRange(DB::Connection& conn)
{
    std::vector<OutOfRange> found;
    // Read as signed numbers: SQLite keeps what it was given, a negative
    // score included.
    auto st = conn.prepare("SELECT MB_ID, MB_NAME, MB_DOMAIN, MB_SA_WARN, MB_SA_REJECT FROM MAILBOXES WHERE "
                           "MB_SA_WARN < :1 OR MB_SA_WARN > :2 OR MB_SA_REJECT < :3 OR MB_SA_REJECT > :4 "
                           "ORDER BY MB_ID");
    // Passed by address, one variable for each placeholder, so they must stay in scope until
    // execute().
    int64_t min = kHundredthsMin, max = kHundredthsMax, min2 = kHundredthsMin, max2 = kHundredthsMax;
    st->bindInt64(&min);
    st->bindInt64(&max);
    st->bindInt64(&min2);
    st->bindInt64(&max2);
    st->execute();
    while (DB::Row* row = st->fetchRow()) {
        const std::string address =
            Maintenance::columnText(*row, "MB_NAME") + "@" + Maintenance::columnText(*row, "MB_DOMAIN");
        for (const char* column : {"MB_SA_WARN", "MB_SA_REJECT"}) {
            // A NULL score never matches the query itself, but the other column may have selected
            // the row.
            if (row->isNull(column))
                continue;
            const int64_t stored = row->int64(column);
            if (stored >= kHundredthsMin && stored <= kHundredthsMax)
                continue;
            // A stored 0 gets 1, and 100000001 gets 100000000.
            found.push_back({row->uint64("MB_ID"), address, column, stored,
                             stored < kHundredthsMin ? kHundredthsMin : kHundredthsMax});
        }
    }
    return found;
}

std::string shown(int64_t hundredths)
{
    char text[32];
    // Negated as unsigned, which also holds for the lowest 64-bit value; -5 becomes "-0.05".
    const uint64_t magnitude = hundredths < 0 ? 0 - static_cast<uint64_t>(hundredths) : static_cast<uint64_t>(hundredths);
    std::snprintf(text, sizeof text, "%s%llu.%02llu", hundredths < 0 ? "-" : "",
                  static_cast<unsigned long long>(magnitude / 100), static_cast<unsigned long long>(magnitude % 100));
    return text;
}

} // namespace SpamThresholds
