#pragma once
// News feeds as the panel server process calls them. Least form until
// those objects land here: no feed is configured.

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

} // namespace Objects
