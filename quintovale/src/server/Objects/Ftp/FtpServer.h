#pragma once
// The FTP service (ProFTPD or vsftpd) of a managed server as its agent
// reports it (FTPSERVERS, one row per server and software). Once an
// administrator switches management on, the panel sends the agent the
// service's limits, passive ports and TLS settings ("QV.ftp.configure");
// a redeployed certificate reaches every managed service that uses it
// ("QV.ftp.updateSSL"). A managed row whose last configuration was not
// confirmed gets it again with the agent's next system report.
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

class FtpServer : public DbObject<FtpServer> {
public:
    // Only the field rules, for the API document.
    explicit FtpServer(DescribeRules);
    // FTP_STATUS.
    static constexpr int32_t kStatusUnconfirmed = 0;
    static constexpr int32_t kStatusConfigured = 1;
    static constexpr int32_t kStatusFailed = 2;

    // The server's preferred row: a managed one before an unmanaged one,
    // then one found by the last report. NotFoundException ("FtpServer",
    // the server id) when there is none, the certificate's when its
    // certificate is gone.
    FtpServer(Server& server, DB::Connection& db, const std::string& language);
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;
    ~FtpServer() override;

    // Management can only be switched on.
    void edit(const nlohmann::json& body);
    // Inside the caller's transaction; the configuration is sent afterwards
    // with updateConfig. NotAvailableException while the agent is away.
    void save(DB::Connection& db, UserInfo& user, AgentOutbox::Waiter* waiter = nullptr);
    // Sends "QV.ftp.configure" for a managed service (nothing for one the
    // panel does not manage); throws what AgentOutbox::send throws.
    // With a task id, the agent's answer ends the request parked on it;
    // true when the command went out.
    bool updateConfig(DB::Connection& db, unsigned taskId = 0);
    // The body of "QV.ftp.configure" for the loaded settings.
    nlohmann::json configureBody() const;
    operator nlohmann::json() const override;

    // "QV.ftp.updateSSL" to every managed service using the certificate.
    static void updateTls(DB::Connection& db, const TlsCert& certificate);
    // The "ftpserver" member of a system report.
    static void parseSysinfo(Server& server, DB::Connection& db, const nlohmann::json& list);
    // "QV.ftp.configure.status": only rows of the answering server.
    static void handleConfigureStatus(QvcpRequest& request, nlohmann::json& answer);

    nlohmann::json getServerStats() const { return {{"name", _name}, {"version", _version}}; }

    bool managed(bool value);
    bool maxConnections(unsigned long value);
    bool maxConnectionsPerIp(unsigned long value);
    bool pasvFrom(unsigned long value);
    bool pasvTo(unsigned long value);
    bool tls_certificate_id(unsigned long value);
    bool tls_enabled(bool value);
    bool tls_onlyTls(bool value);
    bool tls_sessionReuse(bool value);

    uint64_t getId() const { return _id; }
    const std::string& getName() const { return _name; }
    bool isManaged() const { return _managed; }

private:
    void store(DB::Connection& db, UserInfo& user);
    void declare();
    void load(DB::Connection& db);

    Server& _server;
    uint64_t _id = 0;
    std::string _name, _version, _packageVersion;
    bool _newlyManaged = false;
    std::unique_ptr<TlsCert> _certificate;

    bool _managed = false;
    uint64_t _maxConnections = 100;
    uint64_t _maxConnectionsPerIp = 5;
    uint64_t _pasvFrom = 0;
    uint64_t _pasvTo = 0;
    uint64_t _tlsCertificateId = 0;
    bool _tlsEnabled = false;
    bool _tlsOnlyTls = false;
    bool _tlsSessionReuse = false;

    std::vector<FormRules> _rules;
};

} // namespace Objects
