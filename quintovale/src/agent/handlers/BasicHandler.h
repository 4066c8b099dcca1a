#pragma once
// The panel's acceptance of the agent ("AUTH_OK"): the agent keeps the
// panel's server configuration, sends its system information document
// ("SYSINFO") and the local services already connected, and opens the
// panel connection's gate for everything that waited.

#include <string>

#include <nlohmann/json.hpp>

class EventLoop;
class QvcpRouter;
class TlsContext;

class BasicHandler {
public:
    static void addRoutes(QvcpRouter& router, EventLoop& loop, TlsContext* tls, const nlohmann::json& sysinfo);
    // Any thread.
    static void qvServiceConnected(const std::string& service, bool connected);
    // The panel's "serverConfig" of the last login that carried one.
    static nlohmann::json serverConfig();
    // What an "AUTH_OK" leaves: its "serverConfig" object replaces the
    // stored one (every value a text, else the JSON library's type error
    // and the stored one stays); a packet without one keeps it. Returns the
    // transfer data address the stored "qvcp_data_port_offset" gives with
    // the agent's `server` setting, empty without an offset; a data port
    // outside 1 to 65535 throws "Invalid port …". Whether the panel reads
    // transfer end marks is taken from each packet ("transferEndMark": true;
    // anything else, or nothing, is a panel that does not). A throw ends the login's
    // handling: no SYSINFO, and the connection stays closed to ordinary
    // packets.
    static std::string takeAuthOk(const nlohmann::json& authOk, const std::string& serverSetting, int supervisorPid);
};
