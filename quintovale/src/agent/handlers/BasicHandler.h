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
    // The panel's "serverConfig" of the last login.
    static nlohmann::json serverConfig();
    // Points the transfer clients at the data port of the panel whose
    // "AUTH_OK" this is.
    static void initTransfers(EventLoop& loop, TlsContext* tls, const nlohmann::json& authOk);
};
