#pragma once
// A managed server: its SERVERS row and, in the panel server process, its
// entry in the one process-wide registry through which every part of the
// panel reaches the server's agent.
//
// Ownership: the registry holds each entry through a shared handle and every
// lookup hands one out; removing a server takes the entry out of the map,
// and the object goes when its last holder lets go.
//
// Locks: the registry mutex (recursive: a load on a miss runs the row lookup,
// which takes it again) guards the map and every walk over it; each entry's
// own mutex guards its agent link, its services and every field that
// connected, edit, save and parseSysinfo change. The registry mutex is
// always taken before an entry's mutex, never the other way round.

#include "libtessel/Util/Date.h"
#include "libtessel/Util/Object/DbObject.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QvcpConnection;
class QvcpPacket;
class QvcpRequest;
class UserInfo;

namespace Objects {

class IpAddress;

class Server : public DbObject<Server> {
public:
    // Only the field rules, for the API document.
    explicit Server(DescribeRules);
    // A server of no values, for the services' rules: their objects hold
    // one by reference.
    static Server& rulesProbe();
    enum TerminalPermission : uint8_t { TERMINAL_NO = 0, TERMINAL_USERS = 1, TERMINAL_ROOT = 2, TERMINAL_ALL = 3 };

    struct ServiceStatus {
        enum serviceClass : uint8_t {
            WEB = 1,
            FTP = 2,
            SMTP = 3,
            IMAP = 4,
            DATABASE = 5,
            DNS = 6,
            BACKUP = 7,
        };
        // The unit states of systemd.
        enum state : uint8_t {
            UNKNOWN = 0,
            INVALID = 1,
            FAILED = 2,
            DEACTIVATING = 3,
            INACTIVE = 4,
            ACTIVATING = 5,
            ACTIVE = 6,
            RELOADING = 7,
        };

        state status = UNKNOWN;
        std::string title;
        std::string unit;
        std::string icon;
        // Untranslated message ids, translated on output.
        const char* description = nullptr;
        const char* impact = nullptr;
        serviceClass cls = WEB;
    };

    class Service : public ServiceStatus {
    public:
        // Marks the unit watched; with a server, also asks its agent to
        // monitor the unit (NotAvailableException when none is connected).
        void watch(Server* server);
        void unwatch(Server*) { watched = false; }
        bool isWatched() const { return watched; }

    private:
        friend class Server;
        bool watched = false;
    };

    using Ptr = std::shared_ptr<Server>;

    // state ↔ text; built before any thread starts, read-only afterwards.
    static const std::map<int, std::string> stateMap;
    static const std::map<std::string, int> stateTextMap;
    // The state of a reported text, UNKNOWN for texts not in the table.
    static ServiceStatus::state stateOf(const std::string& text);

    // From a row of the load query.
    Server(DB::Row* row, std::string language);
    // A new server from REST input; InputException with the field errors.
    Server(const nlohmann::json& input, std::string language);
    ~Server() override = default;

    // ---- the registry
    static Ptr get(DB::Connection& conn, unsigned long id, std::string language);
    static Ptr get(DB::Connection& conn, const std::string& hostId, std::string language);
    static Ptr get(DB::Row* row, std::string language);
    static Ptr get(const QvcpConnection* connection);
    static Ptr get(const QvcpRequest& request);
    static std::vector<Ptr> getList(bool onlyConnected);
    // Forgets every entry; for the end of the process and for tests.
    static void clearRegistry();

    // ---- the agent link
    void connected(DB::Connection& conn, QvcpConnection* connection, const nlohmann::json& hello);
    static void disconnect(const QvcpConnection* connection);
    // Packets for the agent go through AgentOutbox.
    void qvServiceConnected(std::string name, bool state);
    bool isQvServiceConnected(std::string name) const;
    bool isConnected() const;

    // ---- the record
    operator nlohmann::json() const override;
    // A PATCH body; on errors the entry keeps its earlier values.
    void edit(const nlohmann::json& input);
    void save(DB::Connection& conn, UserInfo& user);
    void remove(DB::Connection& conn, UserInfo& user, bool force, bool& dnsChanged);
    bool operator==(const Server& other) const { return this == &other || serverId == other.serverId; }

    bool id(const std::string& value);
    bool description(const std::string& value);

    // ---- services and unit states
    std::shared_ptr<Service> addService(ServiceStatus::serviceClass cls, const std::string& key, std::string title,
        std::string unit, const char* description, const char* impact, std::string icon);
    void watchService(const std::string& key);
    void unwatchService(const std::string& key);
    void updateServiceState(const std::string& unit, ServiceStatus::state state);
    ServiceStatus getServiceStatus(const std::string& key) const;
    std::map<std::string, ServiceStatus> getServiceStatus(ServiceStatus::serviceClass cls) const;
    std::map<std::string, Service> getServices(ServiceStatus::serviceClass cls) const;
    nlohmann::json getServiceStatusJson(ServiceStatus::serviceClass cls, const std::string& language) const;
    std::vector<std::string> getWatchedServices() const;

    // ---- the agent's system information and the detail view
    void parseSysinfo(DB::Connection& conn, const nlohmann::json& sysinfo);
    nlohmann::json getMemoryStats(DB::Connection& conn) const;
    nlohmann::json getDetails(DB::Connection& conn) const;
    std::vector<IpAddress> getIps(DB::Connection& conn) const;

    // Reads the counts of contracts, addresses, services and statistics
    // anew: the registry's entry keeps those of its first load otherwise.
    void refreshCounts(DB::Connection& conn);
    // The same counts from a row of the load or list query; the caller holds
    // the entry mutex.
    void takeCountsLocked(DB::Row* row);

    uint64_t getId() const { return serverId; }
    std::string getHostId() const;
    TerminalPermission getTerminal() const;
    bool hasWebService() const { return hasWeb; }
    bool hasMailService() const { return hasMail; }
    uint64_t getQvVersionInt() const;

    // Read by other subsystems; under the entry mutex once shared.
    uint64_t serverId = 0;
    std::string hostId;
    std::string serverDescription;
    std::string hostname;
    std::string osName, osRelease;
    std::string distName, distVersion, distDescription;
    std::string cpuInfo, cpuVendor;
    int64_t cpuCores = -1, cpuThreads = -1, cpuCache = -1;
    uint32_t accounts = 0;
    uint32_t ipv4Count = 0, ipv6Count = 0;
    bool hasWeb = false, hasMail = false, hasDb = false, hasDns = false;
    bool lacFound = false;
    std::string lacNetwork;
    std::string manufacturer, productName, hwVersion, hwSerial;
    bool statsLoaded = false;
    uint64_t statsAccounts = 0, statsDatabases = 0, statsMail = 0, statsDns = 0;
    TerminalPermission terminal = TERMINAL_ALL;

    QvcpConnection* connection = nullptr;
    bool clientConnected = false;
    Date connectTs{static_cast<time_t*>(nullptr)};
    std::string qvVersion;
    std::string qvVersionExtra;
    uint64_t qvVersionInt = 0;
    mutable std::mutex mutex;
    std::map<std::string, bool> qvServices;
    std::map<std::string, std::shared_ptr<Service>> services;

private:
    friend class AgentOutbox;
    // NotAvailableException "Server not connected" without an agent.
    void send(const QvcpPacket& packet);

    void declare();
    void load(DB::Row* row);
    nlohmann::json jsonLocked() const;
    // Back to the values last read or stored: a refused change must not
    // stay on the shared entry.
    void revertLocked();
    void updateLocked(DB::Connection& conn, const std::string& language);

    std::string _storedHostId;
    std::string _storedDescription;

    std::vector<FormRules> _rules;
};

} // namespace Objects
