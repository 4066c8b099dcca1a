#pragma once
// A web server (Apache or NGINX) of a managed server as its agent reports
// it (WEBSERVERS), with the addresses it is to listen on (WEBSERVERIPS).
// The panel pushes the listen configuration, the TLS protocol set-up and the
// default certificate for SNI with "QV.web.configure" whenever its own
// revision (WS_COREVERSION) is ahead of the one the agent confirmed
// (WS_CLIENTVERSION).
//
// An object lives for one request on one job-queue worker. The Server it
// refers to is the shared registry entry: services, watch marks and the
// web flag are changed through the entry's own (locked) operations.

#include "server/Objects/Servers/IpAddress.h"

#include "server/Objects/Servers/AgentOutbox.h"

#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

class QvcpRequest;
class UserInfo;

namespace Objects {

class Server;

class WebServer : public DbObject<WebServer> {
public:
    // Only the field rules, for the API document.
    explicit WebServer(DescribeRules);
    // The web server of that name ("apache", "nginx") on the server;
    // NotFoundException (type "WebServer") when it has none.
    WebServer(DB::Connection& conn, Server& server, const std::string& name, const std::string& language);
    ~WebServer() override = default;

    // Management can only be switched on: {"managed": false} on a managed
    // web server is refused before anything is touched.
    void edit(const nlohmann::json& input);
    // Inside the caller's transaction; user may be null (first-start
    // deployment). NotAvailableException while the agent is away.
    // Inside the caller's transaction; the configuration goes to the agent
    // after its COMMIT (through waiter, when a request waits for the
    // agent's answer). NotAvailableException while the agent is away.
    void save(DB::Connection& conn, UserInfo* user, AgentOutbox::Waiter* waiter = nullptr);

    bool managed(bool value);
    bool reverseProxy(bool value);
    bool ips(const std::vector<std::string>& list);

    operator nlohmann::json() const override;
    // The server's found addresses that this web server does not have, with
    // "available" true where no web server has them.
    nlohmann::json getOtherIps(DB::Connection& conn) const;
    nlohmann::json getServerStats() const { return {{"name", _name}, {"version", _version}}; }

    // The found web servers of a server, by name.
    static std::list<WebServer> list(DB::Connection& conn, Server& server, const std::string& language);
    // The agent's SYSINFO member "webserver".
    static void parseSysinfo(Server& server, DB::Connection& conn, const nlohmann::json& webservers);
    // Sends the configuration of the named web server when it is due and
    // records the configuration status; a name the server has no web server
    // of is logged and skipped. True when the packet went to the agent;
    // with a task id the packet carries it, so that the agent's answer
    // names the request that waits for it.
    static bool updateConfig(Server& server, DB::Connection& conn, const std::string& name, unsigned taskId = 0);
    static void updateStatus(DB::Connection& conn, int status, const std::string& message, unsigned long id);
    // "QV.web.configure.status": only rows of the answering server.
    static void handleConfigureStatus(QvcpRequest& request, nlohmann::json& answer);

    uint64_t id = 0;

    const std::string& getName() const { return _name; }
    bool isManaged() const { return _managed; }
    bool isReverseProxy() const { return _reverseProxy; }
    int32_t getCoreVersion() const { return _coreVersion; }
    const std::vector<std::string>& getModules() const { return _modules; }
    const std::string& getHtdocsPath() const { return _htdocsPath; }
    const std::vector<IpAddress>& getIpAddresses() const { return _ipAddresses; }

private:
    void store(DB::Connection& conn, UserInfo* user);
    void declare();
    void loadIps(DB::Connection& conn);
    void createDefaultGroup(DB::Connection& conn, UserInfo* user, const std::vector<std::string>& addresses);

    Server& _server;
    std::vector<IpAddress> _ipAddresses;
    int32_t _coreVersion = 0;
    std::string _name;
    std::string _pkgVersion;
    std::string _version;
    std::vector<std::string> _modules;
    bool _managementEnabled = false;
    std::string _htdocsPath;
    bool _managed = false;
    std::vector<std::string> _ips;
    // The edit named "ips": only then are the assignments brought in line
    // with the list (an edit without it keeps every assigned address).
    bool _ipsGiven = false;
    bool _reverseProxy = false;
    std::vector<FormRules> _rules;
};

} // namespace Objects
