#pragma once
// The backup service of a managed server (BACKUPSVC, one row per server):
// whether the panel manages its daemon qvbackup (it can be switched on,
// never off), the default storage, how many backup and restore jobs may run
// at once, the nice and I/O nice values of the jobs, and the backup programs
// the agent reported. The daemon's login state lives in the server registry
// ("QV.backup.connected"/"disconnected").
//
// An object lives for one request on one worker; its rules point into the
// object itself, so it is neither copied nor moved. The Server it refers to
// is the shared registry entry.

#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class QvcpRequest;
class UserInfo;

namespace Objects {

class Server;

class BackupServer : public DbObject<BackupServer> {
public:
    // Only the field rules, for the API document.
    explicit BackupServer(DescribeRules);
    struct BackupSoftware {
        std::string packageVersion;
        std::string version;
    };

    // A server without a row gives the defaults and id 0.
    BackupServer(Server& server, DB::Connection& conn, const std::string& language);
    BackupServer(const BackupServer&) = delete;
    BackupServer& operator=(const BackupServer&) = delete;
    ~BackupServer() override;

    void edit(const nlohmann::json& body);
    // Inside the caller's transaction; "QV.backup.install" goes to the
    // agent after its COMMIT.
    void save(DB::Connection& conn, UserInfo& user);
    // "QV.backup.install" to the server's agent.
    void updateConfig(DB::Connection& conn);
    operator nlohmann::json() const override;

    bool managed(bool value);
    bool defaultStorage(uint64_t value);
    bool parallel(uint64_t value);
    bool nice(int64_t value);
    bool ioNice(int64_t value);

    uint64_t getId() const { return _id; }
    bool isManaged() const { return _managed; }
    uint64_t getDefaultStorage() const { return _defaultStorage; }
    uint64_t getParallel() const { return _parallel; }
    // The priorities of the job commands ("nice", "ionice").
    int getNice() const { return static_cast<int>(_nice); }
    int getIoNice() const { return static_cast<int>(_ioNice); }

    // The "backup" member of a system report.
    static void parseSysinfo(Server& server, DB::Connection& conn, const nlohmann::json& value);
    static void watchService(Server& server);
    // Whether one more backup or restore job may start on the server now;
    // freeSlots (may be null) gets how many.
    static bool canStartBackupRestore(Server& server, DB::Connection& conn, unsigned long* freeSlots);

    // Job queue; each acts on the server whose agent sent it.
    static void handleConnected(QvcpRequest& request, nlohmann::json& data);
    static void handleDisconnected(QvcpRequest& request, nlohmann::json& data);
    static void handleInstallStatus(QvcpRequest& request, nlohmann::json& data);

private:
    void store(DB::Connection& conn, UserInfo& user);
    void declare();

    uint64_t _defaultStorage = 0;
    uint64_t _id = 0;
    bool _switchOn = false;
    int64_t _ioNice = 7;
    bool _managed = false;
    int64_t _nice = 10;
    uint64_t _parallel = 5;
    Server& _server;
    std::map<std::string, BackupSoftware> _software;
    std::vector<FormRules> _rules;
};

} // namespace Objects
