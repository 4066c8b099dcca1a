#pragma once
// The application catalogue as the panel server process calls it from its
// timers. Least form until the application objects land here: there are no
// repository sources yet, so there is nothing to refresh (the log says so
// once).

#include "common/StandIn.h"

namespace DB {
class Connection;
}

namespace Objects {

class WebApp {
public:
    static void updateRepos(DB::Connection&) { notInBuildOnce("Application repositories (WebApp)"); }
};

} // namespace Objects
