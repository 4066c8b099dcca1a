#pragma once
// The agent's statistics for the panel: operating system ("STATS"), web
// server ("APACHESTATS"), disks ("DISKSTATS") and mail ("SMTPSTATS").
//
// The mail and web figures come from files that other programs replace
// whole: qvlogparse's smtp.stats and a web access-log program's
// accesslog.stats. Each file version is sent once. Loop thread only: the
// remembered modification times are not guarded.

#include <ctime>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

class EventWatcherTimer;

namespace Stats {

void os();
void web();
void disk();
// The DISKSTATS data: {"path", "total", "free"} per mounted file system of
// the mount table (free: the space unprivileged users may still take), in
// its order; empty when the table cannot be read whole.
nlohmann::json diskReport();
// Sets the timer's next interval itself.
void smtp(EventWatcherTimer& timer);

extern const char* const kSmtpStatsFile;
extern const char* const kWebStatsFile;

// One check of a mail statistics file at `now`: the SMTPSTATS data to send,
// if any, and the seconds until the next check. `lastSent` is the
// modification time of the version sent last; it is updated.
struct SmtpCheck {
    std::optional<nlohmann::json> data;
    long next = 900;
};
SmtpCheck checkSmtp(const std::string& path, time_t now, time_t& lastSent);

// One check of a web statistics file at `now`: the APACHESTATS data to
// send, if any. `lastTaken` is the modification time of the version taken
// up last; it is updated.
std::optional<nlohmann::json> checkWeb(const std::string& path, time_t now, time_t& lastTaken);

} // namespace Stats
