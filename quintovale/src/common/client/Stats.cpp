#include "common/client/Stats.h"

#include "libtessel/Socket/EventWatcher.h"

namespace Stats {

void os() {}
void web() {}
void disk() {}

void smtp(EventWatcherTimer& timer)
{
    timer.set(900);
}

} // namespace Stats
