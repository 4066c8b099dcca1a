#pragma once
// The database service (MySQL or MariaDB) of a managed server as its agent
// reports it (DBSERVERS), with the addresses allowed to reach customers'
// logins from outside (DBSERVERACCESS) and the variables the database
// server reported at the agent's last connection (DBCONFIG). A managed
// service is the one the panel creates customer databases on; the panel
// keeps its administrative login, which leaves the panel only in the
// "QV.db.connect" command to the agent (stored encrypted, never in a JSON
// view or a log line).
//
// The record, its input and saving: DbServer.cpp; the agent's report, the
// connect request and the agent's answers: DbServerAgent.cpp.
//
// An object lives for one request or job on one worker; its rules point
// into the object itself, so it is neither copied nor moved. The Server it
// refers to is the shared registry entry, changed only through the entry's
// own (locked) operations.

#include "libtessel/Util/Date.h"
#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

class QvcpRequest;
class UserInfo;

namespace Objects {

class Server;

class DbServer : public DbObject<DbServer> {
public:
    // Only the field rules, for the API document.
    explicit DbServer(DescribeRules);
    // The states of the agent's connection to the database server.
    enum Status : uint32_t {
        STATUS_UNINITIALIZED = 0,
        STATUS_MANAGED = 1,
        STATUS_CONNECTING = 2,
        STATUS_CONNECTED = 3,
        STATUS_FAILED = 4,
    };

    // The service of that code on the server with its external-access
    // list; NotFoundException ("DbServer", the code) when there is none.
    DbServer(Server& server, DB::Connection& db, const std::string& code, const std::string& language);
    // From a row the caller selected (the DBSERVERS columns); the
    // external-access list is not read.
    DbServer(Server& server, DB::Row* row, const std::string& language);
    DbServer(const DbServer&) = delete;
    DbServer& operator=(const DbServer&) = delete;
    ~DbServer() override;

    void load(DB::Row* row);
    // A PATCH body (missing keys keep their values). Management can only be
    // switched on; switching it on without a user name takes "root".
    void edit(const nlohmann::json& changes);
    // Inside the caller's transaction; the connect request goes out after
    // the commit (connectDb). NotAvailableException while the agent is away.
    void save(DB::Connection& db, UserInfo& user);
    operator nlohmann::json() const override;

    // The managed services of a server, without their access lists.
    static std::vector<std::unique_ptr<DbServer>> list(Server& server, DB::Connection& db);
    nlohmann::json getServerStats() const { return {{"name", _name}, {"version", _version}}; }
    // Whether the database server reported TLS support ("have_ssl").
    bool hasTls(DB::Connection& db);
    void loadConfig(DB::Connection& db);

    // ---- the agent side (DbServerAgent.cpp)
    // The "dbserver" member of a system report.
    static void parseSysinfo(Server& server, DB::Connection& db, const nlohmann::json& section);
    // Sends "QV.db.connect"; the name is not sent. Throws what AgentOutbox::send
    // throws.
    static void connectDb(Server& server, const std::string& code, const std::string& name, const std::string& host,
        const std::string& login, const std::string& password);
    // The same for this service, then the monitor requests of the server's
    // database units.
    void connectDb();
    // "QV.db.connect.status": only the answering server's service.
    static void handleDbConnectStatus(QvcpRequest& request, nlohmann::json& answer);
    // "MYSQLSTATS": only databases of the answering server's managed
    // service.
    static void handleDbStats(QvcpRequest& request, nlohmann::json& report);

    // ---- setters of the input rules
    bool adminUrl(const std::string& value);
    bool adminSso(bool value);
    bool extAccess(bool value);
    bool extIps(const std::vector<std::string>& value);
    bool hostname(const std::string& value);
    bool managed(bool value);
    bool username(const std::string& value);
    bool password(const std::string& value);

    // ---- read by the customer databases, backups and lists
    uint64_t getId() const { return _id; }
    Server& getServer() const { return _server; }
    const std::string& getCode() const { return _code; }
    const std::string& getName() const { return _name; }
    // Where the agent reaches the database server.
    const std::string& getHost() const { return _host; }
    // The host name customers connect to; empty when none is set.
    const std::string& getHostname() const { return _hostname; }
    const std::string& getAdminUrl() const { return _adminUrl; }
    bool offersSso() const { return _adminSso; }
    bool allowsExternalAccess() const { return _extAccess; }
    const std::vector<std::string>& getExtIps() const { return _extIps; }
    bool isManaged() const { return _managed; }
    const std::string& getVersion() const { return _version; }
    Status getStatus() const { return _status; }

    // "192.0.2.0/24", or the address alone for a host network: the one text
    // form of input, the stored rows and their comparison.
    static std::string accessText(const std::string& address, unsigned prefix, bool ipv6);

private:
    void declare();
    // The access list's text form of each row of the load query.
    void addAccessRow(DB::Row* row);
    // Brings the stored access list to the object's; true when a row
    // changed.
    bool saveAccessList(DB::Connection& db);

    Server& _server;
    uint64_t _id = 0;
    std::string _code;
    std::string _name;
    std::string _host = "localhost";
    std::string _hostname;
    std::string _username;
    std::string _password;
    std::string _adminUrl;
    bool _adminSso = false;
    bool _extAccess = false;
    std::vector<std::string> _extIps;
    bool _managed = false;
    bool _newlyManaged = false;
    std::string _version;
    std::string _packageVersion;
    Status _status = STATUS_UNINITIALIZED;
    std::string _statusText = "uninitialized";
    std::string _statusMsg;
    Date _statusTs{static_cast<time_t*>(nullptr)};
    bool _configLoaded = false;
    bool _tls = false;

    std::vector<FormRules> _rules;
};

} // namespace Objects
