#pragma once
// Web runtimes (PHP and the like) an agent found. Least form until the
// web-runtime objects land here.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

namespace DB {
class Connection;
}

namespace Objects {

class Server;

class WebRuntime {
public:
    static void parseSysinfo(Server&, DB::Connection&, const nlohmann::json&) { notInBuild("WebRuntime::parseSysinfo"); }
};

} // namespace Objects
