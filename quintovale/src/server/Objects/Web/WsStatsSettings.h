#pragma once
// The web statistics settings of one managed server (table WEBANALYTICS, at
// most one row per server): which statistics programs are enabled there,
// the default one and the statistics path. The hosting contracts' web
// configuration hands the path to the agent. An object lives for one
// request, inside the caller's transaction.

#include "libtessel/Util/Object/DbObject.h"

#include <cstdint>
#include <string>
#include <vector>

namespace DB {
class Transaction;
}

namespace Objects {

class Server;

class WsStatsSettings : public DbObject<WsStatsSettings> {
public:
    // Only the field rules, for the API document.
    explicit WsStatsSettings(DescribeRules);
    // The settings of that server; a server without a row has none enabled.
    WsStatsSettings(DB::Connection& conn, const Server& server, const std::string& language);
    WsStatsSettings(DB::Row* row, const std::string& language);
    ~WsStatsSettings() override = default;

    void load(DB::Row* row);
    void edit(const nlohmann::json& input);
    // An empty or null list of programs removes the row. With a default
    // program, the web servers' configuration (which carries the path to
    // the web spaces' hosts) goes to the agent after the COMMIT.
    void save(DB::Connection& conn);
    // That sending alone, kept for after tx's COMMIT.
    void offerWebConfig(DB::Transaction& tx, DB::Connection& conn) const;
    operator nlohmann::json() const override;

    bool enabledSoftware(const std::vector<std::string>& value) { return set("enabledSoftware", {}, _enabledSoftware, value); }
    bool path(const std::string& value) { return set("path", {}, _path, value); }
    bool defaultSoftware(const std::string& value) { return set("defaultSoftware", {}, _defaultSoftware, value); }

    uint64_t getId() const { return id; }
    uint64_t getServerId() const { return serverId; }
    // "Webalizer" and/or "AWStats", in that order.
    const std::vector<std::string>& getEnabledSoftware() const { return _enabledSoftware; }
    const std::string& getDefaultSoftware() const { return _defaultSoftware; }
    const std::string& getPath() const { return _path; }

    uint64_t id = 0;
    uint64_t serverId = 0;

private:
    void store(DB::Connection& conn);
    void declare();

    std::vector<std::string> _enabledSoftware;
    std::string _path;
    std::string _defaultSoftware;
    std::vector<FormRules> _rules;
};

} // namespace Objects
