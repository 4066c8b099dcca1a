#pragma once
// The panel-wide settings: maintenance mode and the consents to send crash
// reports and server information, with the facts other parts record and
// this object only shows (the report id, the latest available version and
// when it was looked up). Every value is one row of the key/value table
// QUINTOVALE; a missing row stands for the default (off, empty).
//
// An object lives for one request or job on one thread. save() takes no
// lock and opens no transaction: each row is written on its own, then the
// front end's cached settings are reloaded and the connected agents get the
// stored state ("QV.panel.settings").

#include "libtessel/Util/Date.h"
#include "libtessel/Util/Object/Object.h"

#include <cstdint>
#include <string>
#include <vector>

namespace DB {
class Connection;
}

namespace Objects {

class Server;

class Panel : public Object<Panel> {
public:
    // Only the field rules, for the API document.
    explicit Panel(DescribeRules);
    // Loads the settings; lang is the language of error texts.
    Panel(DB::Connection& conn, const std::string& lang);
    // From a PATCH body: every key given counts as modified, the others keep
    // the defaults (the database is not read). InputException on bad input.
    Panel(const nlohmann::json& input, const std::string& lang);
    ~Panel() override = default;

    operator nlohmann::json() const override;

    bool maintenance(bool v);
    bool sendCrashInfo(bool v);
    bool sendServerInfo(bool v);

    bool getMaintenance() const { return _maintenance; }
    bool getSendCrashInfo() const { return _sendCrashInfo; }
    bool getSendServerInfo() const { return _sendServerInfo; }
    const std::string& getReportId() const { return _reportId; }
    const std::string& getVersionAvailable() const { return _versionAvailable; }
    const Date& getVersionChecked() const { return _versionChecked; }

    // Writes the modified settings, reloads the front end's cached settings
    // and informs every connected agent. Database errors pass on; an agent
    // that went away meanwhile ends it with NotAvailableException after the
    // rows are written.
    void save(DB::Connection& conn);

    // Sends the stored settings to the agent of serverId, or to every
    // connected agent for 0.
    static void informClients(DB::Connection& conn, unsigned long serverId);
    // Sends this object's settings to one server's agent; no answer comes.
    void sendSettings(Server& server) const;

private:
    void buildRules();

    bool _maintenance = false;
    std::string _reportId;
    bool _sendCrashInfo = false;
    bool _sendServerInfo = false;
    std::string _versionAvailable;
    Date _versionChecked{static_cast<time_t*>(nullptr)};
    std::vector<FormRules> _rules;
};

} // namespace Objects
