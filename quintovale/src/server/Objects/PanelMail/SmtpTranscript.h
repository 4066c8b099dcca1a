#pragma once
// The SMTP dialogue of a finished transfer as the panel keeps it (log lines,
// the spool's M_LOG): the transport has replaced every authentication
// exchange by a redaction mark already; here the peer's bytes are made
// printable and the whole is cut to a bound, since a hostile or broken server
// chooses how long its replies are and which bytes they hold (a MariaDB
// TEXT column refuses both what is too long and what is no UTF-8, and the
// mail's status would then never be stored).

#include <cstdio>
#include <string>

namespace mailtext {

// Printable ASCII and line feeds stay; other bytes become "\xNN". At most
// limit bytes, ending in " [...]" when cut.
inline std::string boundedTranscript(const std::string& log, size_t limit)
{
    static const char* const kCut = " [...]";
    std::string out;
    out.reserve(log.size() < limit ? log.size() : limit);
    for (unsigned char c : log) {
        if (out.size() + 10 > limit) {
            out += kCut;
            return out;
        }
        if (c == '\n' || (c >= 0x20 && c < 0x7f)) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// What a log line carries of a transcript.
constexpr size_t kLogLineLimit = 8192;
// What the spool stores of one (below the 65535 bytes of a MariaDB TEXT).
constexpr size_t kStoredLimit = 60000;

} // namespace mailtext
