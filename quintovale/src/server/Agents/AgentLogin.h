#pragma once
// The panel's side of an agent's login: "external" agents come over the
// control-protocol TCP listeners with TLS and a client certificate of the
// configured CA, the local agent over the internal socket. A login ties the
// connection to the server's registry entry, answers AUTH_OK with the
// settings the agent takes over from its panel, tells the message bus and
// pushes the panel-wide settings.
//
// Any certificate of the CA opens the TLS connection, so the certificate is
// also what proves which server is calling: an external login is accepted
// only for a host id that the certificate names (a commonName or a DNS
// subject alternative name equal to the host id). The names are read on the
// loop thread when the first packet arrives (notePeerCertificate), so the
// worker that runs the login never touches the TLS object.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

class QvcpConnection;
class QvcpRequest;
class QvcpRouter;

class AgentLogin {
public:
    // Configuration items whose values agents take over (AUTH_OK
    // "serverConfig").
    static const char* const clientCfgNames[];

    // Registers both login handlers on the job queue.
    static void addRoutes(QvcpRouter& router);

    // Loop thread, before an external connection's first packet is routed:
    // keeps the names of the verified peer certificate with the connection.
    static void notePeerCertificate(QvcpConnection& connection);
    // The names kept for the connection (empty without a certificate).
    static std::vector<std::string> certificateNames(const QvcpConnection& connection);

    static void qvclientAuthHandler(QvcpRequest& request, const nlohmann::json& data);
    static void qvclientLocalAuthHandler(QvcpRequest& request, const nlohmann::json& data);

    // " (3.3.0 [build 42])", " (3.3.0)", " [build 42]" or "".
    static std::string versionSuffix(const std::string& version, const std::string& extra);
};
