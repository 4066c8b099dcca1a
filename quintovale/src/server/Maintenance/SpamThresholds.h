#pragma once
// A mailbox's spam scores (MB_SA_WARN, MB_SA_REJECT) are stored in
// hundredths, from one hundredth to a million: the spam filter's own
// bounds, which the mailbox's input rules hold to and the agent refuses
// past. An earlier build stored scores outside them, and such a mailbox's
// next change fails at the agent: `--db-check` reports the scores and
// `--db-repair mailboxes` brings each to the nearest bound.
//
// Threads: the caller's, on its connection.

#include <cstdint>
#include <string>
#include <vector>

namespace DB {
class Connection;
} // namespace DB

namespace SpamThresholds {

constexpr int64_t kHundredthsMin = 1;
constexpr int64_t kHundredthsMax = 100000000;

struct OutOfRange {
    uint64_t mailbox;
    std::string address;
    const char* column; // "MB_SA_WARN" or "MB_SA_REJECT"
    int64_t stored;     // hundredths
    int64_t mended;     // the nearest bound
};

// Every stored score outside the bounds, by mailbox id.
std::vector<OutOfRange> outOfRange(DB::Connection& conn);

// "0.00", "1000000.01": a score in hundredths as a person reads it.
std::string shown(int64_t hundredths);

} // namespace SpamThresholds
