#pragma once
// The web statistics settings of one managed server (table WEBANALYTICS):
// which statistics programs are enabled there, the default one and the
// statistics path. Least form until the web server objects land here: the
// settings are loaded; editing and saving them is not part of this build.

#include <cstdint>
#include <string>
#include <vector>

namespace DB {
class Connection;
}

namespace Objects {

class Server;

class WsStatsSettings {
public:
    // The settings of that server; a server without a row has none enabled.
    WsStatsSettings(DB::Connection& conn, const Server& server, const std::string& language);

    uint64_t getId() const { return _id; }
    uint64_t getServerId() const { return _serverId; }
    // "Webalizer" and/or "AWStats", in that order.
    const std::vector<std::string>& getEnabledSoftware() const { return _enabledSoftware; }
    const std::string& getDefaultSoftware() const { return _defaultSoftware; }
    const std::string& getPath() const { return _path; }

private:
    uint64_t _id = 0;
    uint64_t _serverId = 0;
    std::vector<std::string> _enabledSoftware;
    std::string _defaultSoftware;
    std::string _path;
    std::string _language;
};

} // namespace Objects
