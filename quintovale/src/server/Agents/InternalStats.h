#pragma once
// The agents' quota statistics, as the panel server's timer asks for them.
// Least form until the panel-side control-protocol services land here: no
// remote agent is registered yet, so there is nobody to ask.

namespace DB {
class Connection;
}

namespace Internal {

class Stats {
public:
    static void requestQuotaStats(DB::Connection&) {}
};

} // namespace Internal
