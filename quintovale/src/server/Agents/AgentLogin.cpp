/*
 * Turns a connection that is not yet authenticated into a server's logged-in control connection,
 * by a certificate check for external peers and a user id check for local ones. For an external
 * peer, the names read from its certificate are first stored as the connection's session, and the
 * login handler later compares the claimed host id with them. Both handlers then take the same
 * path: load the server by host id, hand it the connection, mark that authenticated, announce it
 * on the bus, answer AUTH_OK and push the panel settings. A refusal shuts the connection down and
 * leaves by exception, so none of the later steps run.
 */
#include "server/Agents/AgentLogin.h"

#include "common/TransferHeader.h"
#include "common/Version.h"
#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Panel/Panel.h"
#include "server/Objects/Servers/Server.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpException.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Object/basic_Object.h"
#include "libtessel/Util/TlsCert.h"
#include "libtessel/Util/UUID.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <algorithm>

// serverConfig() walks this list up to the null pointer, so new names go before it.
const char* const AgentLogin::clientCfgNames[] = {"qvcp_data_port_offset", nullptr};

namespace {

const char* const kLocalHost = "localhost";

// What the TLS layer verified about the peer of an external connection.
class PeerIdentity : public QvcpConnection::Session {
public:
    // Stays empty when no certificate could be read, which makes every external login on the
    // connection fail.
    std::vector<std::string> names;
};

// Never returns, and the callers rely on that: they carry on after the check without a return of
// their own.
[[noreturn]] void refuse(QvcpConnection& connection, const std::string& text)
{
    connection.shutdown();
    throw Qvcp::exception(Qvcp::Unauthorized, text);
}

std::string hostIdOf(QvcpConnection& connection, const nlohmann::json& data)
{
    // The order matters: operator[] on a const json object is undefined for a missing key, so
    // contains() has to come first.
    if (!data.is_object() || !data.contains("host_id") || !data["host_id"].is_string())
        refuse(connection, "AUTH payload malformed (unable to get host_id)");
    return data["host_id"].get<std::string>();
}

// The host id cut for the texts that go back and into the log: it comes
// from the peer.
std::string shown(const std::string& hostId)
{
    // Only for messages: an id of 300 bytes is shown as its first 128, while comparison and lookup
    // use the full one.
    return hostId.size() > 128 ? hostId.substr(0, 128) : hostId;
}

std::string textOf(const nlohmann::json& data, const char* key)
{
    // A missing key and a value of another type both give an empty string, so a version sent as
    // the number 3 is left out of the log line and does not fail the login.
    auto it = data.find(key);
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

nlohmann::json serverConfig()
{
    nlohmann::json c = nlohmann::json::object();
    for (const char* const* name = AgentLogin::clientCfgNames; *name; ++name)
        c[*name] = (*cfg)[*name];
    return c;
}

// After AUTH_OK: the login has succeeded whatever happens here, so a
// failure is logged instead of being answered as a failed command.
void sendPanelSettings(QvcpRequest& request, const std::string& hostId)
{
    try {
        // Taken inside the try, so that a failure to get a connection is also just logged.
        DB::Connection conn = DbPool::getConnection();
        Objects::Server::Ptr server = Objects::Server::get(request);
        Objects::Panel panel(conn, "en");
        panel.sendSettings(*server);
    } catch (const std::exception& e) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "Panel settings not sent to '%s': %s", shown(hostId).c_str(),
            e.what());
    }
}

} // namespace

void AgentLogin::addRoutes(QvcpRouter& router)
{
    router.addAuthType("external", true,
        [](QvcpRequest& r, nlohmann::json& data) { qvclientAuthHandler(r, data); });
    router.addAuthType("internal", true,
        [](QvcpRequest& r, nlohmann::json& data) { qvclientLocalAuthHandler(r, data); });
}

void AgentLogin::notePeerCertificate(QvcpConnection& connection)
{
    // The first reading stands: later calls leave the stored names as they are.
    if (connection.getSession())
        return;
    auto identity = std::make_unique<PeerIdentity>();
    try {
        TlsCert cert = connection.getPeerCertificate();
        for (const std::string& cn : TlsCert::getName(X509_get_subject_name(cert.x509()), NID_commonName))
            identity->names.push_back(cn);
        for (const std::string& san : cert.getSan())
            identity->names.push_back(san);
    } catch (const std::exception&) {
        // No TLS or no certificate: no name, and so no external login.
    }
    // Stored even when reading failed, so the empty list marks the connection as done and the
    // certificate is not tried again.
    connection.setSession(std::move(identity));
}

std::vector<std::string> AgentLogin::certificateNames(const QvcpConnection& connection)
{
    // Without a session, or with one of another type, the cast gives null and the caller gets an
    // empty list.
    auto* identity = dynamic_cast<PeerIdentity*>(connection.getSession());
    return identity ? identity->names : std::vector<std::string>{};
}

std::string AgentLogin::versionSuffix(const std::string& version, const std::string& extra)
{
    std::string s;
    if (!version.empty())
        s += " (" + version;
    if (!extra.empty())
        s += " [" + extra + "]";
    // Closed only here because the extra text belongs inside the parentheses; without a version
    // there are none.
    if (!version.empty())
        s += ")";
    return s;
}

void AgentLogin::qvclientAuthHandler(QvcpRequest& request, const nlohmann::json& data)
{
    QvcpConnection& connection = request.getConnection<QvcpConnection>();
    const std::string hostId = hostIdOf(connection, data);
    // The peer gets this same text for a certificate that does not name the host id and for a
    // server that does not exist; only the log tells the two apart.
    const std::string unknown = "Unknown host id '" + shown(hostId) + "'";

    // A certificate of the CA is only a ticket to the listener; the host id
    // must be one the certificate was issued for, or any agent could act as
    // every server.
    const std::vector<std::string> names = certificateNames(connection);
    // The match is exact, with no wildcard handling: a certificate for "*.example.com" does not
    // admit "a.example.com".
    if (std::find(names.begin(), names.end(), hostId) == names.end()) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "QVCP login from %s refused: certificate not issued for host id '%s'",
            connection.getPeerAddr().c_str(), shown(hostId).c_str());
        refuse(connection, unknown);
    }

    try {
        DB::Connection conn = DbPool::getConnection();
        Objects::Server::Ptr server = Objects::Server::get(conn, hostId, "en");
        // Comes before setAuthenticated, so if it throws, the connection is still unauthenticated
        // and no "connected" event goes out.
        server->connected(conn, &connection, data);
        connection.setAuthenticated(true);
        Log::logf(Log::INFO, 0, nullptr, 0, "QVClient connected: %s%s", hostId.c_str(),
            versionSuffix(textOf(data, "version"), textOf(data, "versionextra")).c_str());
        msgBus.send(MessageBusTypes::ServerConnectionChanged, UUID(),
            nlohmann::json{{"event", "connected"}, {"hostId", hostId}});
    } catch (const basic_Object::NotFoundException&) {
        // Only an unknown server is refused here; other exceptions, such as database errors, pass
        // to the caller without this shutdown.
        refuse(connection, unknown);
    }
    // By now the try block has given up its database connection, so sendPanelSettings does not
    // hold a second one beside it.
    request.answer(QvcpPacket("AUTH_OK", nlohmann::json{{"server", std::string("Quintovale ") + Version::kRelease},
        {"serverConfig", serverConfig()}, {TransferHeader::panelReadsEndMarks, true}}));
    sendPanelSettings(request, hostId);
}

void AgentLogin::qvclientLocalAuthHandler(QvcpRequest& request, const nlohmann::json& data)
{
    QvcpConnection& connection = request.getConnection<QvcpConnection>();
    // Only a peer process running as root may log in here; this stands in for the certificate
    // check of the external login.
    if (connection.getPeerUid() != 0)
        refuse(connection, "Wrong user id");
    const std::string hostId = hostIdOf(connection, data);
    // Fixes the id to the local server, so this route cannot log in as another one.
    if (hostId != kLocalHost)
        refuse(connection, "AUTH invalid host_id for local connection");
    try {
        DB::Connection conn = DbPool::getConnection();
        Objects::Server::Ptr server = Objects::Server::get(conn, hostId, "en");
        server->connected(conn, &connection, data);
        connection.setAuthenticated(true);
        msgBus.send(MessageBusTypes::ServerConnectionChanged, UUID(),
            nlohmann::json{{"event", "connected"}, {"hostId", kLocalHost}});
    } catch (const basic_Object::NotFoundException&) {
        refuse(connection, "Unknown host id '" + hostId + "'");
    }
    request.answer(QvcpPacket("AUTH_OK",
        nlohmann::json{{"serverConfig", serverConfig()}, {TransferHeader::panelReadsEndMarks, true}}));
    sendPanelSettings(request, hostId);
}
