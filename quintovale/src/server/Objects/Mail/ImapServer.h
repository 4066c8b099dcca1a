#pragma once
// The POP3/IMAP service (Dovecot) of a managed server as its agent reports it
// (POP3IMAPSERVERS). Once an administrator switches management on, the
// panel sends the agent the service's configuration ("QV.popimap.configure")
// whenever its revision (PI_CONFIGVERSION) differs from the one the agent
// acknowledged (PI_CLIENTVERSION); a renewed certificate reaches every
// managed service that uses it ("QV.popimap.updateSSL").
//
// An object lives for one request or report on one worker; its rules point
// into the object itself, so it is neither copied nor moved. The Server it
// refers to is the shared registry entry.

#include "server/Objects/Servers/AgentOutbox.h"

#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QvcpRequest;
class UserInfo;

namespace Objects {

class Server;
class TlsCert;

class ImapServer : public DbObject<ImapServer> {
public:
    // Only the field rules, for the API document.
    explicit ImapServer(DescribeRules);
    // The server's service row that is found or managed (a found one
    // first, then a managed one); NotFoundException ("ImapServer", the
    // server id) when there is none, ("TlsCert", id) when its certificate
    // is gone.
    ImapServer(Server& server, DB::Connection& db, const std::string& language);
    // The same for the managed server of that id (looked up in the
    // registry, which this object then holds on to).
    ImapServer(DB::Connection& db, uint64_t serverId, const std::string& language);
    ImapServer(const ImapServer&) = delete;
    ImapServer& operator=(const ImapServer&) = delete;
    ~ImapServer() override;

    // Management can only be switched on.
    void edit(const nlohmann::json& input);
    // Inside the caller's transaction; the configuration goes to the agent
    // after its COMMIT (through waiter, when a request waits for the
    // agent's answer). NotAvailableException while the agent is away.
    void save(DB::Connection& db, UserInfo& user, AgentOutbox::Waiter* waiter = nullptr);
    // Sends "QV.popimap.configure" or records why nothing is sent; throws
    // what AgentOutbox::send throws.
    // With a task id, the agent's answer ends the request parked on it;
    // true when the command went out.
    bool updateConfig(DB::Connection& db, unsigned taskId = 0);
    // The body of "QV.popimap.configure" for the loaded settings.
    nlohmann::json configureBody() const;
    operator nlohmann::json() const override;

    static void updateTls(DB::Connection& db, const TlsCert& certificate);
    // The "popimapserver" section of a system report.
    static void parseSysinfo(Server& server, DB::Connection& db, const nlohmann::json& section);
    // "QV.popimap.configure.status": only rows of the answering server.
    static void handleConfigureStatus(QvcpRequest& request, nlohmann::json& answer);

    nlohmann::json getServerStats() const { return {{"name", _name}, {"version", _version}}; }
    // The host name mail clients use: the service's own, else the server's
    // reported host name, else its host id.
    std::string getServerName() const;

    bool managed(bool value);
    bool hostname(const std::string& value);
    bool tls_enabled(bool value);
    bool tls_certificate_id(unsigned long value);
    bool tls_force(bool value);
    bool tls_imaps(bool value);
    bool tls_ciphers(const std::string& value);
    bool limits_maxImapConnections(long value);
    bool limits_maxPop3Connections(long value);
    bool quotaWarning(bool value);
    bool autoFolders(bool value);
    bool webmailUrl(const std::string& value);

    uint64_t getId() const { return _id; }
    const std::string& getName() const { return _name; }
    bool isManaged() const { return _managed; }
    bool hasTlsCert() const { return _tlsEnabled; }
    // IMAPS on 993 and POP3S on 995.
    bool imaps() const { return _tlsEnabled && _tlsImaps; }
    bool tlsForced() const { return _tlsEnabled && _tlsForce; }
    // CRAM-MD5 switched off: clients send the password itself.
    bool noCram() const { return _noCram; }
    const std::string& getWebmailUrl() const { return _webmailUrl; }
    const TlsCert* tlsCert() const { return _tlsCert.get(); }
    uint64_t getConfigVersion() const { return _configVersion; }

private:
    void store(DB::Connection& db, UserInfo& user);
    void declare();
    void load(DB::Connection& db);

    std::shared_ptr<Server> _keep; // held when the object looked the server up itself
    Server& _server;
    uint64_t _id = 0;
    std::string _name, _configPath, _version, _packageVersion;
    bool _noCram = false;
    uint64_t _configVersion = 0, _clientVersion = 0;
    bool _enablingManagement = false;
    std::unique_ptr<TlsCert> _tlsCert;

    bool _managed = false;
    std::string _hostname;
    bool _tlsEnabled = false;
    uint64_t _tlsCertificateId = 0;
    bool _tlsForce = false;
    bool _tlsImaps = false;
    std::string _tlsCiphers = "compatible";
    int64_t _maxImapConnections = -1;
    int64_t _maxPop3Connections = -1;
    bool _quotaWarning = false;
    bool _autoFolders = false;
    std::string _webmailUrl;

    std::vector<FormRules> _rules;
};

} // namespace Objects
