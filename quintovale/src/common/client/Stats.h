#pragma once
// The agent's statistics for the panel: operating system ("STATS"), web
// server ("APACHESTATS"), disks ("DISKSTATS") and mail ("SMTPSTATS").
// Not part of this build yet: the timers call these and nothing is sent.

class EventWatcherTimer;

namespace Stats {

void os();
void web();
void disk();
// Sets the timer's next interval itself.
void smtp(EventWatcherTimer& timer);

} // namespace Stats
