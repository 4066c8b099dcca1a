#pragma once
// The SMTP service (Postfix) of a managed server as its agent reports it
// (MAILSERVERS), with the supporting software found beside it (virus
// scanner, spam filter, greylisting; DKIM, SRS and DANE as SERVICEFEATURES
// rows) and the addresses it listens on (MAILSERVERIPS). Once an
// administrator switches management on, the panel sends the agent the
// service's configuration ("QV.smtp.configure") whenever its revision
// (MS_CONFIGVERSION) is ahead of the one the agent applied
// (MS_CLIENTVERSION).
//
// Input rules and setters: SmtpServerInput.cpp; the agent commands and
// their answers: SmtpServerConfig.cpp; the agent's report:
// SmtpServerSysinfo.cpp.
//
// An object lives for one request or job on one worker; its rules point
// into the object itself, so it is neither copied nor moved. The Server it
// refers to is the shared registry entry, changed only through the entry's
// own (locked) operations.

#include "server/Objects/Servers/IpAddress.h"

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

class SmtpServer : public DbObject<SmtpServer> {
public:
    // MS_STATUS: the agent took the configuration (or nothing needed
    // sending), or it refused it and kept the one before.
    static constexpr int kStatusApplied = 3;
    static constexpr int kStatusRefused = 4;

    // Only the field rules, for the API document.
    explicit SmtpServer(DescribeRules);
    // The server's SMTP service row that is found or managed;
    // NotFoundException ("SmtpServer", the server id) when there is none.
    SmtpServer(Server& server, DB::Connection& db, const std::string& language);
    // The same for the managed server of that id (looked up in the
    // registry, which this object then holds on to).
    SmtpServer(DB::Connection& db, uint64_t serverId, const std::string& language);
    SmtpServer(const SmtpServer&) = delete;
    SmtpServer& operator=(const SmtpServer&) = delete;
    ~SmtpServer() override;

    // A change set (missing keys keep their values). Management can only be
    // switched on; switching it on without a default SPF record sets one.
    void edit(const nlohmann::json& changes);
    // Inside the caller's transaction; the configuration is sent afterwards
    // with updateConfig. NotAvailableException while the agent is away.
    void save(DB::Connection& db, UserInfo& user, AgentOutbox::Waiter* waiter = nullptr);
    operator nlohmann::json() const override;

    nlohmann::json getServerStats() const { return {{"name", _name}, {"version", _version}}; }
    // The host name mail clients use: the service's own, else the server's
    // reported host name, else its host id.
    std::string getServerName() const;
    const TlsCert* tlsCert() const { return _tlsCertificate.get(); }
    void reloadIps(DB::Connection& db);

    // ---- agent commands (SmtpServerConfig.cpp)
    // Sends "QV.smtp.configure" when the agent is behind, else records why
    // nothing goes out. Throws what AgentOutbox::send throws.
    // With a task id, the agent's answer ends the request parked on it;
    // true when the command went out.
    bool updateConfig(DB::Connection& db, unsigned taskId = 0);
    // "QV.smtp.updateSSL" to every managed service using the certificate;
    // failed sends are logged.
    static void updateTls(DB::Connection& db, const TlsCert& certificate);
    // "QV.smtp.fixAliases" with the alias and forward map of the service's
    // mail domains; failed sends are logged.
    void fixAliases(DB::Connection& db);
    // "QV.smtp.configure.status": only rows of the answering server.
    static void handleConfigureStatus(QvcpRequest& request, nlohmann::json& answer);
    // The body of "QV.smtp.configure" for the loaded settings.
    nlohmann::json configureBody() const;
    // The body of "QV.smtp.fixAliases"; entries that could break out of a
    // map line are left out (and logged).
    nlohmann::json aliasMap(DB::Connection& db) const;

    // ---- the agent's report (SmtpServerSysinfo.cpp)
    // The "smtpserver" section; configVersion is the agent's QV_CFGVERSION
    // (-1 when it has none).
    static void parseSysinfo(Server& server, DB::Connection& db, const nlohmann::json& section, int configVersion);

    // ---- setters of the input rules (SmtpServerInput.cpp)
    bool managed(bool value);
    bool hostname(const std::string& value);
    // The switch of the mail filter at that index of mailFilters().
    template <size_t I>
    bool filterEnabled(bool value);
    bool denylists_enabled(bool value);
    bool denylists_lists(const std::vector<std::string>& value);
    bool allowlists_enabled(bool value);
    bool allowlists_lists(const std::vector<std::string>& value);
    bool defaultSpfRecord(const std::string& value);
    bool tls_enabled(bool value);
    bool tls_certificate_id(unsigned long value);
    bool tls_force(bool value);
    bool tls_ciphers(const std::string& value);
    bool tls_smtps(bool value);
    bool autodiscovery_enabled(bool value);
    bool autodiscovery_host(const std::string& value);
    bool ips_inbound_mode(const std::string& value);
    bool ips_inbound_addresses(const std::vector<std::string>& value);
    bool ips_outbound_v4(const std::string& value);
    bool ips_outbound_v6(const std::string& value);
    bool hideSenderIp(bool value);
    bool maxSize(unsigned long value);
    bool allowCatchall(bool value);
    bool allowSuffixExtension(bool value);
    bool allowArchivingInbound(bool value);
    bool allowArchivingOutbound(bool value);
    bool differingMx_enabled(bool value);
    bool differingMx_mx1_host(const std::string& value);
    bool differingMx_mx1_prio(long value);
    bool differingMx_mx2_host(const std::string& value);
    bool differingMx_mx2_prio(long value);

    // ---- read by the mailbox, mail-client and DNS objects
    uint64_t getId() const { return _id; }
    Server& getServer() const { return _server; }
    const std::string& getName() const { return _name; }
    bool isManaged() const { return _managed; }
    bool isFound() const { return _found; }
    bool hasTlsCert() const { return _tlsEnabled; }
    uint64_t getTlsCertId() const { return _tlsEnabled ? _tlsCertificateId : 0; }
    // Implicit TLS on 465.
    bool implicitTls() const { return _tlsEnabled && _tlsSmtps; }
    bool discovery() const { return _autodiscoveryEnabled; }
    const std::string& getAutodiscoveryHost() const { return _autodiscoveryHost; }
    bool greylistingOffered() const { return filter("greylisting").enabled; }
    bool spamfilterOffered() const { return filter("spamfilter").enabled; }
    bool srsOffered() const { return filter("srs").enabled; }
    bool dkimOffered() const { return filter("dkim").enabled; }
    bool limitsOutbound() const { return filter("limitOutbound").enabled; }
    bool catchallAllowed() const { return _allowCatchall; }
    bool suffixExtensionAllowed() const { return _allowSuffixExtension; }
    bool archivingInboundAllowed() const { return _allowArchivingInbound; }
    bool archivingOutboundAllowed() const { return _allowArchivingOutbound; }
    const std::string& getDefaultSpfRecord() const { return _defaultSpfRecord; }
    uint64_t getConfigVersion() const { return _configVersion; }
    uint64_t getClientVersion() const { return _clientVersion; }
    // MX records of the served mail domains were journalled by the last
    // save.
    bool dnsChanged() const { return _dnsChanged; }

private:
    // A mail filter's switch and what the agent reported of its software
    // (found: reported at all, with a name or as a yes).
    struct FilterState {
        bool enabled = false;
        bool found = false;
        std::string name, version;
    };
    const FilterState& filter(const char* key) const;
    std::vector<FormRules> filterRules();
    void loadFilters(DB::Row* row);
    void storeFilters(DB::Connection& db);
    void watchFilters();
    void store(DB::Connection& db, UserInfo& user);
    void declare();
    void load(DB::Connection& db);
    // An address setter's parse: the canonical text, or the error recorded
    // at path and thrown (version 0: either family).
    std::string canonicalAddress(const std::string& text, int version, const std::vector<const char*>& path);

    std::shared_ptr<Server> _keep; // held when the object looked the server up itself
    Server& _server;
    uint64_t _id = 0;
    int32_t _type = -1;
    std::string _name, _configPath, _version, _packageVersion;
    bool _found = false;
    uint64_t _configVersion = 0, _clientVersion = 0;
    std::vector<IpAddress> _inboundIps;
    std::unique_ptr<IpAddress> _outboundV4Ip, _outboundV6Ip;
    bool _enableManagement = false;
    bool _dnsChanged = false;
    // The agent's last answer (MS_STATUS, MS_STATUSMSG): a refusal keeps the
    // host on the configuration before it, so the switches stored here are
    // only asked for.
    bool _refused = false;
    std::string _refusal;

    // Rule-bound members, in the order of the rules.
    bool _managed = false;
    std::string _hostname;
    // In the order of mailFilters(); the rules point into it, so its size
    // never changes.
    std::vector<FilterState> _filters;
    bool _denylistsEnabled = false;
    std::vector<std::string> _denylists;
    bool _allowlistsEnabled = false;
    std::vector<std::string> _allowlists;
    std::string _defaultSpfRecord;
    bool _tlsEnabled = false;
    uint64_t _tlsCertificateId = 0;
    // A certificate named by the request (not only the stored one).
    bool _tlsCertificateGiven = false;
    std::unique_ptr<TlsCert> _tlsCertificate;
    bool _tlsForce = false;
    std::string _tlsCiphers = "compatible";
    bool _tlsSmtps = false;
    bool _autodiscoveryEnabled = false;
    std::string _autodiscoveryHost;
    std::string _inboundMode = "all";
    std::vector<std::string> _inboundAddresses;
    std::string _outboundV4 = "default", _outboundV6 = "default";
    bool _hideSenderIp = false;
    uint64_t _maxSize = 25;
    bool _allowCatchall = false;
    bool _allowSuffixExtension = false;
    bool _allowArchivingInbound = false;
    bool _allowArchivingOutbound = false;
    bool _differingMxEnabled = false;
    std::string _mx1Host, _mx2Host;
    int64_t _mx1Prio = 0, _mx2Prio = 0;

    std::vector<FormRules> _rules;
};

// Marks the feature row of the SMTP service as found with that version,
// creating it switched off when there is none; sets enabled when the
// existing row is switched on and leaves it unchanged otherwise.
void registerServiceFeature(DB::Connection& db, uint64_t serviceId, const char* feature, const char* software,
    const std::string& version, bool& enabled);

} // namespace Objects
