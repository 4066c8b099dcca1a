#pragma once
// Application catalogue and extension programs as the panel server process
// calls them at start and from its timers. Least form until the web-server
// and application objects land here: there are no repository sources and no
// extension programs yet, so there is nothing to refresh or discover (the
// log says so once for the repositories).

#include "common/StandIn.h"
#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <string>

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

    // The program's answer, later, on a job-queue worker: its connection,
    // whether the program ran, and its answer document.
    using Result = std::function<void(DB::Connection&, bool, const nlohmann::json&)>;
    // The object commands of a configuration (a site-builder site under
    // it). They return once the program is started; without programs
    // they refuse before anything runs.
    static void addObjectConfig(QvServerJobQueue&, EventLoop&, DB::Connection&, uint64_t, const nlohmann::json&,
                                Result, const std::string&)
    {
        notInBuild("Extension programs (addObjectConfig)");
    }
    static void updateObjectConfig(QvServerJobQueue&, EventLoop&, DB::Connection&, uint64_t, const nlohmann::json&,
                                   Result, const std::string&)
    {
        notInBuild("Extension programs (updateObjectConfig)");
    }
    static void deleteObjectConfig(QvServerJobQueue&, EventLoop&, DB::Connection&, uint64_t, const nlohmann::json&,
                                   Result, const std::string&)
    {
        notInBuild("Extension programs (deleteObjectConfig)");
    }
    static void createObjectUrl(QvServerJobQueue&, EventLoop&, DB::Connection&, uint64_t, const nlohmann::json&,
                                Result, const std::string&)
    {
        notInBuild("Extension programs (createObjectUrl)");
    }
};

} // namespace Objects
