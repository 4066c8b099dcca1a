#pragma once
// The agent's statistics for the panel: operating system ("STATS"), web
// server ("APACHESTATS"), disks ("DISKSTATS") and mail ("SMTPSTATS").
// Operating-system statistics go to the panel; the web, disk and mail
// statistics are not part of this build yet and send nothing.

class EventWatcherTimer;

namespace Stats {

void os();
void web();
void disk();
// Sets the timer's next interval itself.
void smtp(EventWatcherTimer& timer);

} // namespace Stats
