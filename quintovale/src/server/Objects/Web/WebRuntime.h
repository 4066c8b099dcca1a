#pragma once
// A PHP or other language runtime found on a managed server (WEBRUNTIMES).
// Least form until the runtime objects land here: built from a row, it
// knows its code, version and restriction; end-of-life dates and comments
// come with the runtime catalogue.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace DB {
class Connection;
class Row;
}

namespace Objects {

class Server;

class WebRuntime {
public:
    WebRuntime(DB::Row* row, const std::string& language);

    // "code", "version" and "restricted" of the short form.
    nlohmann::json compactJson() const;

    // The runtimes an agent reports: the catalogue is not part of this build.
    static void parseSysinfo(Server&, DB::Connection&, const nlohmann::json&) { notInBuild("WebRuntime::parseSysinfo"); }

private:
    uint64_t _id = 0;
    std::string _code;
    std::string _version;
    bool _restricted = false;
};

} // namespace Objects
