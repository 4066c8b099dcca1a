#pragma once
// A hosting contract: one customer's web space on a plan, with the limits
// and features it inherits from the plan or sets itself, its place in the
// tree of reseller contracts and the marks of work still due on the agents.
//
// Built for one request on the worker that serves it, with that worker's
// connection; never shared between threads. Callers own the transaction:
// nothing here begins or commits one. Work for the agents never happens in
// a save: saving leaves marks (HC_UPDATESTATUS, HC_LOCKED_V3) that
// checkPendingOperations turns into commands after the caller committed.

#include "server/MessageBus/MessageBus.h"
#include "server/Objects/AccountProperties.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace DB {
class Connection;
class Row;
} // namespace DB
class UserInfo;
class QvcpRequest;
class QvcpPacket;

namespace Objects {

class Server;
class Template;

class Account : public AccountProperties<Account> {
public:
    // The live contract of that name, whoever owns it.
    Account(DB::Connection& db, const std::string& name, const std::string& language);
    Account(DB::Connection& db, unsigned long id, const std::string& language, bool includeDeleted);
    // The live contract of that name that the user may see: with an empty
    // customer number through the user's object permissions, otherwise among
    // the contracts of that direct sub-customer.
    Account(DB::Connection& db, const UserInfo& user, const std::string& name, const std::string& customerNumber);
    // A new contract from request JSON for that customer; the plan named in
    // the input supplies every value the input leaves out.
    Account(DB::Connection& db, const UserInfo& user, const nlohmann::json& input, unsigned long customerId);
    ~Account() override;

    void load(DB::Connection& db, DB::Row* row);
    void setValues_rec(DB::Row* row, const std::string& prefix, const std::vector<FormRules>& level,
                       const std::string& groupPrefix) override;
    operator nlohmann::json() const override;

    // Validates and stores the contract with its LAC row and its place in
    // the reseller tree. Throws InputException with every field error.
    void save(DB::Connection& db, const UserInfo& user);

    // Marks the contract deleted; its rows go once its web server confirmed
    // the removal (handleDeletionStatus).
    void remove(DB::Connection& db, const UserInfo& user);
    static void deleteFromDb(DB::Connection& db, uint64_t id);

    // A page of the contracts whose name or comment contains text literally.
    static nlohmann::json search(DB::Connection& db, const UserInfo& user, const std::string& text, uint32_t offset,
                                 uint32_t limit);

    // Sends what the marks of the contracts say is due to the agents of
    // their servers. With every id 0: the pending work of every server.
    static void checkPendingOperations(DB::Connection& conn, uint64_t serverId, uint64_t accountId,
                                       uint64_t objectId, uint32_t taskId);

    // Sets again the system users of the server that need SFTP-only access,
    // for agents whose system configuration predates it.
    static void updateSftponlyAccounts(Server& server, DB::Connection& conn);

    // Rebuilds the whole web server configuration of the contract and sends
    // it to the agent of its web server; the answer comes later. Nothing is
    // sent for a contract without a web path.
    static void updateVhostConfig(uint64_t serverId, DB::Connection& db, uint64_t id, uint32_t taskId);
    static void disableVhostConfig(uint64_t serverId, DB::Connection& db, uint64_t id, uint32_t taskId);
    // The document of "QV.web.vhostConfig"; null without a web path.
    static nlohmann::json vhostConfigDocument(DB::Connection& db, uint64_t id);

    // The agents' answers, run on job-queue workers. The forms with a
    // server id are what the request forms call once they know which
    // server's agent answered: only that server's contracts are touched.
    static void handleVhostConfigStatus(QvcpRequest& request, nlohmann::json& data);
    static void handleDeletionStatus(QvcpRequest& request, nlohmann::json& data);
    static void vhostConfigStatus(DB::Connection& db, uint64_t serverId, const nlohmann::json& data);
    static void deletionStatus(DB::Connection& db, uint64_t serverId, const nlohmann::json& data);

    // How the panel reaches an agent: set once by the server registry at
    // start-up. Returns false when the server has no connected agent.
    using AgentLink = std::function<bool(uint64_t serverId, const QvcpPacket& packet)>;
    static void setAgentLink(AgentLink link);

    // Bus callbacks (deletion events of a contract's objects; a created FTP
    // or web-space account). They leave the status at 0: long-lived.
    static void handleAccountObjectDeletion(nlohmann::json payload, QvMessageBus::status& status);
    static void handleFtpAccountCreated(nlohmann::json payload, QvMessageBus::status& status);

    // Setters the rules name.
    bool name(const std::string& v);
    bool comment(const std::string& v) { return set("comment", {}, _comment, v); }
    bool templateId(uint64_t v) { return set("templateId", {}, _templateId, v); }
    bool templateName(const std::string& v) { return set("templateName", {}, _templateName, v); }
    bool resellerAccount(const std::string& v) { return set("resellerAccount", {}, _resellerAccount, v); }
    bool webserver(const std::string& v) { return set("webserver", {}, _webserver, v); }
    bool overprovisioning(bool v) { return set("overprovisioning", {}, _overprovisioning, v); }

    uint64_t getId() const { return _id; }
    const std::string& getName() const { return _name; }
    uint64_t getCustomerId() const { return _customerId; }
    uint64_t getOwnerId() const { return _ownerId; }
    uint64_t getTemplateId() const { return _templateId; }
    uint64_t getServerId() const { return _serverId; }
    uint64_t getResellerId() const { return _rcid; }
    bool isDeleted() const { return _deleted; }
    const std::string& getLacNetwork() const { return _lacNetwork; }
    uint32_t getLacNetworkOffset() const { return _lacOffset; }
    const std::vector<std::string>& getOverwritten() const { return _overwritten; }
    bool isOverwritten(const std::string& name) const;
    // std::runtime_error "No template available!" for a contract without a
    // plan.
    const Template& getTemplate() const;
    const std::vector<std::string>& getWarnings() const { return _warnings; }

    // The joined names that a customer other than the owner may change.
    static const std::vector<std::string> _userEditWhitelist;

private:
    Account(const std::string& language);
    void declare();
    void loadOne(DB::Connection& db, const std::string& where, const std::function<void(DB::Statement&)>& bind,
                 const std::string& language, const std::string& what);
    void checkResellerAccountLimits(DB::Connection& db, const Account& reseller);
    void allocateLacNetwork(DB::Connection& db, uint64_t serverId, const std::string& network);
    void writeLac(DB::Connection& db);
    void writeCodedColumns(SqlFactory& factory) const;
    void updateDerivedAccounts(DB::Connection& db, const UserInfo& user);

    std::vector<std::string> _overwritten;
    uint64_t _id = 0;
    bool _deleted = false;
    uint64_t _customerId = 0;
    uint64_t _ownerId = 0;
    uint64_t _templateId = 0;
    uint64_t _loadedTemplateId = 0;
    std::string _templateName;
    std::string _loadedTemplateName;
    std::unique_ptr<Template> _plan;
    std::string _resellerAccount;
    uint64_t _rcid = 0, _rcidRoot = 0, _rcidLeft = 0, _rcidRight = 0;
    bool _overprovisioning = false;
    // Set while a change is carried down from a reseller contract: the
    // restrictions on a customer that is not the owner do not apply.
    bool _moving = false;
    uint64_t _serverId = 0, _mailServerId = 0, _dbServerId = 0;
    std::string _lacNetwork;
    uint32_t _lacOffset = 0;
    std::string _name;
    std::string _comment;
    std::string _webserver;
    std::vector<std::string> _warnings;
    std::vector<FormRules> _rules;
};

} // namespace Objects
