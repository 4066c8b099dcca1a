#pragma once
// News feeds and custom links as the panel server process calls them. Least
// form until those objects land here: no feed is configured and no custom
// link adds an origin.

#include "common/StandIn.h"

#include <list>
#include <string>

namespace DB {
class Connection;
}
class QvServerJobQueue;

namespace Objects {

class Newsfeed {
public:
    static void updateNewsfeeds(QvServerJobQueue&, DB::Connection&) { notInBuildOnce("News feeds (Newsfeed)"); }
};

class CustomLink {
public:
    // The distinct scheme://host[:port] origins of the custom links.
    static std::list<std::string> getCorsList(DB::Connection&) { return {}; }
};

} // namespace Objects
