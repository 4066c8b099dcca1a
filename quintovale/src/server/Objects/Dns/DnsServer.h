#pragma once
// The name server software ("bind") of a managed server as its agent
// reports it (NAMESERVERS), with the addresses it serves on
// (NAMESERVERIPS). Once an administrator switches management on, the panel
// sends the agent the name server's configuration ("QV.dns.configure")
// whenever its revision (NS_CONFIGVERSION) differs from the one the agent
// applied (NS_CLIENTVERSION), and DNS templates name it as primary or
// secondary.
//
// Loading, input, JSON and save: DnsServer.cpp; the agent's report:
// DnsServerSysinfo.cpp; the configure command and its answer:
// DnsServerConfig.cpp.
//
// An object lives for one request or job on one worker; its rules point
// into the object itself, so it is neither copied nor moved. The Server it
// refers to is the shared registry entry, changed only through the entry's
// own (locked) operations.

#include "server/Objects/Servers/IpAddress.h"

#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

class QvcpRequest;
class UserInfo;

namespace Objects {

class Server;

class DnsServer : public DbObject<DnsServer> {
public:
    // Only the field rules, for the API document.
    explicit DnsServer(DescribeRules);
    // NS_FEATURES and NS_FLAGS bits.
    static constexpr uint32_t kFeatureDnssec = 1;
    static constexpr uint32_t kFeatureDnssecPolicy = 2;
    static constexpr uint32_t kFlagDnssec = 1;
    static constexpr uint32_t kFlagDnssecPolicy = 2;

    // The server's found name server; NotFoundException ("DnsServer", the
    // server id) when there is none.
    DnsServer(Server& server, DB::Connection& conn, const std::string& language);
    // From a NAMESERVERS row of that server.
    DnsServer(Server& server, DB::Connection& conn, DB::Row* row, const std::string& language);
    // From a row, holding on to the registry entry.
    DnsServer(std::shared_ptr<Server> server, DB::Connection& conn, DB::Row* row, const std::string& language);
    DnsServer(const DnsServer&) = delete;
    DnsServer& operator=(const DnsServer&) = delete;
    ~DnsServer() override;

    // By NS_ID (found or not); NotFoundException ("DnsServer", id). The
    // object holds on to the registry entry it looked up.
    static std::unique_ptr<DnsServer> getById(DB::Connection& conn, unsigned long id, const std::string& language);
    // The managed, found name servers the user may use for DNS templates.
    static std::list<DnsServer> getList(DB::Connection& conn, const UserInfo& user);

    void load(DB::Connection& conn, DB::Row* row, const std::string& language);

    // The server's found addresses this name server does not hold, each with
    // "available" (no name server holds it).
    nlohmann::json getOtherIps(DB::Connection& conn) const;
    operator nlohmann::json() const override;

    // A change set (missing keys keep their values). Management can only be
    // switched on.
    void edit(const nlohmann::json& input);
    // Inside the caller's transaction; the configuration is sent afterwards
    // with updateConfig. NotAvailableException while the agent is away.
    void save(DB::Connection& conn, UserInfo& user);

    // ---- the configure command (DnsServerConfig.cpp)
    // Sends "QV.dns.configure" when the agent is behind, else records why
    // nothing goes out. Throws what AgentOutbox::send throws.
    // With a task id, the agent's answer ends the request parked on it;
    // true when the command went out.
    bool updateConfig(DB::Connection& conn, unsigned taskId = 0);
    // The body of "QV.dns.configure".
    nlohmann::json configureBody() const;
    // "QV.dns.configure.status": only the rows of the answering server.
    static void handleConfigureStatus(QvcpRequest& request, nlohmann::json& answer);

    // ---- the agent's report (DnsServerSysinfo.cpp)
    // The "dnsserver" section: an array, or null when the report has none.
    static void parseSysinfo(Server& server, DB::Connection& conn, const nlohmann::json& list);

    nlohmann::json getServerStats() const { return {{"name", _name}, {"version", _version}}; }

    // ---- setters of the input rules
    bool dnssec(bool value);
    bool managed(bool value);
    bool ips(const std::vector<std::string>& value);

    uint64_t getId() const { return _id; }
    Server& getServer() const { return _server; }
    const std::string& getName() const { return _name; }
    bool isManaged() const { return _managed; }
    bool isDnssec() const { return _dnssec; }
    bool dnssecPolicyAvailable() const { return _dnssecPolicyAvailable; }
    bool dnssecPolicyActive() const { return _dnssecPolicyActive; }
    int32_t getConfigVersion() const { return _configVersion; }
    int32_t getClientVersion() const { return _clientVersion; }
    const std::vector<IpAddress>& getAssignedIps() const { return _assignedIps; }

private:
    void declare();

    std::shared_ptr<Server> _keep; // held when the object looked the server up itself
    Server& _server;
    std::vector<IpAddress> _assignedIps;
    uint64_t _id = 0;
    std::string _version, _packageVersion, _name;
    int32_t _configVersion = -1;
    int32_t _clientVersion = -1;
    bool _enableManagement = false;
    bool _managed = false;
    bool _dnssec = false;
    bool _dnssecPolicyAvailable = false;
    bool _dnssecPolicyActive = false;
    std::vector<std::string> _ips;

    std::vector<FormRules> _rules;
};

} // namespace Objects
