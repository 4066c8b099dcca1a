#pragma once
// The panel-wide settings as the agent login pushes them. Least form until
// the panel settings objects land here: there is nothing to load, and the
// push fails with "not part of this build" instead of sending settings that
// were never read.

#include <string>

namespace DB {
class Connection;
}

namespace Objects {

class Server;

class Panel {
public:
    Panel(DB::Connection&, const std::string&) {}

    // Sends "QV.panel.settings" to the server's agent.
    void sendSettings(Server& server);
};

} // namespace Objects
