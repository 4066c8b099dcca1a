#pragma once
// The panel-wide settings kept in the settings table QUINTOVALE. This form
// carries the two report consents that the first-run dialog sets; the
// agent push fails with "not part of this build" instead of sending
// settings that were never read.

#include <string>
#include <vector>

namespace DB {
class Connection;
}

namespace Objects {

class Server;

class Panel {
public:
    // Loads the consents: each is given while its row exists with a value.
    Panel(DB::Connection& conn, const std::string& language);

    // Each records itself as changed only when the value differs.
    bool sendCrashInfo(bool v);
    bool sendServerInfo(bool v);
    bool getSendCrashInfo() const { return _sendCrashInfo; }
    bool getSendServerInfo() const { return _sendServerInfo; }

    // Inserts a consent with the time it was given, or deletes a revoked
    // one; without any consent the report id goes too. Then the front end
    // reloads its cached settings.
    void save(DB::Connection& conn);

    // Sends "QV.panel.settings" to the server's agent.
    void sendSettings(Server& server);

private:
    bool modified(const char* name) const;

    std::string _language;
    bool _sendCrashInfo = false;
    bool _sendServerInfo = false;
    std::vector<std::string> _modified;
};

} // namespace Objects
