#pragma once
// Application catalogue and extension programs as the panel server process
// calls them at start and from its timers. Least form until the web-server
// and application objects land here: there are no repository sources and no
// extension programs yet, so there is nothing to refresh or discover (the
// log says so once for the repositories).

#include "common/StandIn.h"

namespace DB {
class Connection;
}
class EventLoop;
class QvServerJobQueue;

namespace Objects {

class WebApp {
public:
    static void updateRepos(DB::Connection&) { notInBuildOnce("Application repositories (WebApp)"); }
};

class Extension {
public:
    static void discover(QvServerJobQueue&, EventLoop&, DB::Connection&) {}
    // Whether discover found an extension program: never in this build.
    static bool hasExtensions() { return false; }
};

} // namespace Objects
