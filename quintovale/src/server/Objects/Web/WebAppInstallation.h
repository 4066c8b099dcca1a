#pragma once
// One catalogue application installed into a contract's web space and
// served on one of its subdomains (a row of APPS with its installer
// variables in APPVARS), and the state machine over APP_STATUS that the
// agent's answers drive on:
//
//   0 none -> 1 downloading -> 2 creating database -> 3 installing -> 10 done
//   any -> -2 uninstalling -> -3 removing database -> (row deleted)
//   a failed step -> -1 error (APP_STATUSMSG says why)
//
// Every state is written before the request it stands for is sent, and each
// UPDATE names the state it leaves, so a late or repeated answer writes
// nothing. An answer counts only from the agent of the server that holds
// the installation's contract: an agent can name any APP_ID.
//
// Threads: objects live for one request or one step. The answer handlers
// and the bus handler run on job-queue workers, each with its own pooled
// connection and no transaction; checkPendingOperations runs on its
// caller's connection outside any transaction (it sends). The installer
// variables cache is process-wide under getvarsResultMtx.

#include "server/MessageBus/MessageBus.h"

#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class QvcpRequest;
class UserInfo;
namespace DB {
class Connection;
class Row;
}

namespace Objects {

class Account;
class Database;
class WebApp;

class WebAppInstallation : public DbObject<WebAppInstallation> {
public:
    enum stati : int32_t {
        REMOVING_DATABASE = -3,
        UNINSTALLING = -2,
        ERROR = -1,
        NONE = 0,
        DOWNLOADING = 1,
        CREATING_DATABASE = 2,
        INSTALLING = 3,
        DONE = 10,
    };
    static const std::map<int32_t, std::string> stateTexts;
    static const std::vector<std::string> forbiddenNames;
    // Installer name -> the variable definitions its installer reported.
    static std::map<std::string, nlohmann::json> getvarsResult;
    static std::mutex getvarsResultMtx;

    // Only the field rules, for the API document.
    explicit WebAppInstallation(DescribeRules);
    // By name among the contracts the user may see (2, 9);
    // NotFoundException otherwise.
    WebAppInstallation(DB::Connection& conn, const std::string& name, const UserInfo& user);
    WebAppInstallation(DB::Connection& conn, unsigned long id, const std::string& lang);
    WebAppInstallation(DB::Connection& conn, DB::Row* row, const std::string& lang);
    // A new installation from a request body; InputException.
    WebAppInstallation(const Account& account, const WebApp& app, const nlohmann::json& input,
                       const std::string& lang);
    ~WebAppInstallation() override;

    void load(DB::Connection& conn, DB::Row* row);
    static std::list<WebAppInstallation> getList(DB::Connection& conn, const UserInfo& user, const Account& account);
    operator nlohmann::json() const override;

    // Checks the request's variables against the installer's definitions.
    void setVars(DB::Connection& conn, nlohmann::json vars);
    // Stores a new installation (its database, variables and the
    // subdomain's switch to it) in the caller's transaction.
    void save(DB::Connection& conn, UserInfo& user);
    // Marks the installation for removal; the caller commits, then runs
    // checkPendingOperations.
    void remove(DB::Connection& conn, UserInfo& user);

    bool name(const std::string& v) { return set("name", {}, _name, v); }
    bool domain(const std::string& v) { return set("domain", {}, _domain, v); }

    uint64_t getId() const { return _id; }
    int32_t getStatus() const { return _status; }
    const std::string& getName() const { return _name; }
    const std::string& getDomain() const { return _domain; }
    uint64_t getAppId() const { return _appId; }
    uint64_t getContractId() const { return _contractId; }
    const Database* getDb() const { return _database.get(); }
    const std::map<std::string, std::string>& getVars() const { return _vars; }

    // ---- the state machine (WebAppSteps.cpp)
    // One pass over the installations with work: appId 0 = all of them.
    static void checkPendingOperations(DB::Connection& conn, unsigned long appId);
    // When the server's agent reports in: the installations of its
    // contracts whose request never left (0, and 2 once its database is
    // there) or whose removal waits (-2) are sent again, each on its own.
    static void checkPendingOperationsOfServer(DB::Connection& conn, uint64_t serverId);
    static void handleDownloadResponse(QvcpRequest& request, nlohmann::json& answer);
    static void handleInstallResponse(QvcpRequest& request, nlohmann::json& answer);
    static void handleUninstallResponse(QvcpRequest& request, nlohmann::json& answer);
    // Topic 4: an installation's database was created, or not.
    static void handleDbCreatedMsgBus(const nlohmann::json& payload, QvMessageBus::status& status);

private:
    explicit WebAppInstallation(const std::string& lang);
    void declare();

    std::vector<FormRules> _rules;
    uint64_t _id = 0;
    int32_t _status = NONE;
    std::string _language;
    uint64_t _contractId = 0;
    std::string _accountName;
    uint64_t _appId = 0;
    std::unique_ptr<Database> _database;
    uint64_t _subdomainId = 0;
    std::string _installUrl, _adminUrl, _statusMessage;
    std::string _name, _domain;
    std::map<std::string, std::string> _vars;
    // The variables the installer declared passwords: kept for it, never shown.
    std::set<std::string> _secretVars;
};

} // namespace Objects
