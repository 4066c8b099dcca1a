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
//
// By concern: Account.cpp loads, holds the field rules, the JSON views,
// edits and permits; AccountRows.cpp writes and deletes the contract's own
// rows; AccountQueries.cpp answers the queries over contracts. A save,
// removal or pending check tells several services: that work is
// Objects/Changes/ContractChange.h, reached from here through the hooks it
// installs (Objects/Core/ContractHooks.h). The web server's configuration
// document is in Objects/Web/WebServerDocument.*.

#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Accounts/AccountProperties.h"
#include "server/Objects/Core/ContractStatus.h"

#include "libtessel/DB/SqlFactory.h"
#include "libtessel/Util/Date.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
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
class PhpSettingAccount;
class IpGroup;

// The summed limits of the contracts under one reseller contract; -1 where
// one of them is unlimited.
struct AccountUsage {
    int64_t apps = 0, backupCount = 0, cronjobs = 0, customers = 0, databases = 0, dynDns = 0, extDomains = 0,
            ftpAccounts = 0, mailaddrs = 0, mailboxes = 0, mailquota = 0, shell = 0, subdomains = 0, users = 0,
            webspace = 0;
};

// The short form of a managed server that a contract's full view shows.
nlohmann::json getServerInfo(DB::Connection& db, unsigned long serverId);

class Account : public AccountProperties<Account> {
public:
    // Only the field rules, for the API document.
    explicit Account(DescribeRules);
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
    // From a row of a list query that selects the columns of the contract
    // query; runs only the statement of the backup plans.
    Account(DB::Connection& db, DB::Row* row, const std::string& language);
    ~Account() override;

    // The select list and joins every loading form uses, for list queries
    // that build contracts from their rows.
    static std::string contractQuery();
    // The same with columns after its own (", PAGE.N") and tables after its
    // joins (", (SELECT ...) PAGE").
    static std::string contractQuery(const std::string& moreColumns, const std::string& moreTables);

    void load(DB::Connection& db, DB::Row* row);
    void setValues_rec(DB::Row* row, const std::string& prefix, const std::vector<FormRules>& level,
                       const std::string& groupPrefix) override;
    operator nlohmann::json() const override;
    // The full view of the REST API: the plain JSON with its servers'
    // summaries, the screenshot and the deletion preview.
    nlohmann::json toJson(DB::Connection& db) const;

    // A change request: partial input in update mode; what it set becomes
    // the contract's own, what it nulled follows the plan again.
    void edit(const nlohmann::json& input);
    // The property (joined name) follows the plan again at the next save.
    void reset(const std::string& key);
    // Hands the contract to the session's own customer ("own"), to a direct
    // sub-customer ("customer", optionally below one of its reseller
    // contracts) or to the administrator ("admin"). Renumbers the reseller
    // trees in the caller's transaction; save follows.
    void move(DB::Connection& db, const UserInfo& user, const std::string& target, const std::string& customerNumber,
              const std::string& resellerAccountName);

    // ContractChange(*this).save and remove, for the records and services
    // beneath the changes (a plan carrying its change down, a reseller
    // contract carrying it to the ones below it).
    void save(DB::Connection& db, const UserInfo& user);
    void remove(DB::Connection& db, const UserInfo& user);
    // After the COMMIT of remove: rethrows what stopped the removal that
    // follows the mark at once (a contract without a server loses its rows
    // then), so that a caller does not report a removal that did not happen.
    void throwIfRemovalFailed() const;
    // The contract's rows and its place in the reseller tree, together:
    // in the caller's transaction, or else in one of its own that is run
    // again when the database gives it up for another one.
    static void deleteFromDb(DB::Connection& db, uint64_t id);
    // What deleting the contract removes, by kind; {} when nothing.
    nlohmann::json getDeleteObjects(DB::Connection& db) const;

    // A page of the contracts whose name or comment contains text literally.
    static nlohmann::json search(DB::Connection& db, const UserInfo& user, const std::string& text, uint32_t offset,
                                 uint32_t limit);

    // ContractChange::checkPendingOperations, for the services beneath the
    // changes.
    static void checkPendingOperations(DB::Connection& conn, uint64_t serverId, uint64_t accountId,
                                       uint64_t objectId, uint32_t taskId);

    // The PHP runtimes the contract may choose on its web server; keep is a
    // runtime listed even when restricted (0: none).
    nlohmann::json getPhpVersions(DB::Connection& db, uint64_t keep) const;
    // The PHP settings the caller may override; identifier is how the caller
    // addressed the contract (empty: by its own customer).
    std::list<std::shared_ptr<PhpSettingAccount>> loadAvailablePhpSettings(DB::Connection& db, const UserInfo& user,
                                                                          const std::string& identifier) const;
    // The finished installations of web applications: {"id", "name"}.
    nlohmann::json getAvailableApps(DB::Connection& db) const;

    // Setters the rules name.
    bool name(const std::string& v);
    bool comment(const std::string& v) { return set("comment", {}, _comment, v); }
    bool templateId(uint64_t v) { return set("templateId", {}, _templateId, v); }
    bool templateName(const std::string& v) { return set("templateName", {}, _templateName, v); }
    bool resellerAccount(const std::string& v) { return set("resellerAccount", {}, _resellerAccount, v); }
    bool webserver(const std::string& v) { return set("webserver", {}, _webserver, v); }
    bool overprovisioning(bool v) { return set("overprovisioning", {}, _overprovisioning, v); }
    bool mailserver(const std::string& v) { return set("mailserver", {}, _mailserver, v); }
    bool dbserver(const std::string& v) { return set("dbserver", {}, _dbserver, v); }
    bool primaryDomain(const std::string& v) { return set("primaryDomain", {}, _primaryDomain, v); }
    bool phpSettings_setter(const std::list<std::shared_ptr<basic_Object>>& v);
    bool backup_plans_setter(const std::list<std::shared_ptr<basic_Object>>& v);
    bool stats_software(const std::string& v) { return set("stats_software", {"stats", "software"}, _statsSoftware, v); }
    bool stats_subdomain(const std::string& v)
    {
        return set("stats_subdomain", {"stats", "subdomain"}, _statsSubdomain, v);
    }
    bool stats_user(const std::string& v) { return set("stats_user", {"stats", "user"}, _statsUser, v); }
    bool stats_password(const std::string& v) { return set("stats_password", {"stats", "password"}, _statsPassword, v); }
    bool stats_lang(const std::string& v) { return set("stats_lang", {"stats", "lang"}, _statsLang, v); }
    bool status_webspace(const std::string& v)
    {
        return set("status_webspace", {"status", "webspace"}, _statusWebspace, v);
    }
    bool status_ftp(const std::string& v) { return set("status_ftp", {"status", "ftp"}, _statusFtp, v); }
    bool status_email(const std::string& v) { return set("status_email", {"status", "email"}, _statusEmail, v); }

    // ---- paths of the web space (plain concatenations: only for contracts
    // with a web space)
    std::string tmpPath() const { return _path + "/tmp"; }
    std::string logPath() const { return _path + "/log"; }
    std::string confPath() const { return _path + "/conf"; }
    std::string privPath() const { return _path + "/priv"; }
    std::string htdocsDir() const { return _htdocsDir; }
    std::string htdocsPath() const { return _path + "/" + _htdocsDir; }
    std::string appDir() const { return "app"; }
    std::string appPath() const { return _path + "/app"; }
    std::vector<std::string> backupDirs() const { return {_htdocsDir, "priv", "apps"}; }
    std::string dbPrefix() const { return _dbPrefix; }
    std::string ftpPrefix() const { return _ftpPrefix; }
    // The prefix of a contract's database or FTP names from the setting of
    // the reseller above its customer (null when unset). Below the provider
    // it always names the contract: FTP logins and database names are one
    // name space per server for every customer, so a prefix without the
    // contract would let one customer take a name from another and learn
    // that the other holds it. A setting with "%c" has the contract's name
    // put in; one without (unset, empty or plain text) is followed by the
    // provider's own default form. The provider's own contracts (customer
    // 1, with nobody above) take none.
    enum class NameKind { Database, Ftp };
    static std::string namePrefix(uint64_t customerId, const char* setting, const std::string& contractName,
                                  NameKind kind);
    // The leading text of the name and the first number in it (all bits set
    // when the digits do not fit).
    void splitAccountName(std::string& text, unsigned long& number) const;

    // ---- servers; NotFoundException when the contract has none
    std::shared_ptr<Server> getWebServer(DB::Connection& db) const;
    std::shared_ptr<Server> getDbServer(DB::Connection& db) const;
    std::shared_ptr<Server> getMailServer(DB::Connection& db) const;

    // ---- feature tests and permits
    // Whether the service is suspended on this contract ("locked" is not:
    // it keeps the customer from changing the contract, not the service
    // from running).
    bool checkSuspended(ContractStatus::Service service) const;
    // Whether the contract's customer, or a customer above it, is
    // disabled: then none of the customer's services run.
    bool checkDisabled(DB::Connection& db) const;
    bool hasWebspace() const { return _webspace != 0; }
    bool hasMinisites() const { return _minisites; }
    bool hasPhp() const { return _php != "no"; }
    bool hasTls() const { return _tls; }
    bool hasShellAccess() const { return _shell == "webShell" && !_path.empty() && !_systemUserLogin.empty(); }
    bool hasMail() const { return _mailaddrs != 0; }
    bool hasDatabase() const { return _databases != 0; }
    bool hasExtDbAccess() const { return _dbExtAccess; }
    bool hasApps() const { return _apps != 0; }
    bool hasBackup() const { return _backupPlanCount != 0 || _backupCount != 0; }
    bool hasSiteBuilderSites() const { return _sitebuilderCfgId != 0; }
    // The site-builder extension configuration new sites are made with (0: none).
    uint64_t getSiteBuilderCfgId() const { return _sitebuilderCfgId; }
    bool hasLogs() const { return _logs; }
    // Whether another cron job may be made: the contract is not being
    // deleted and holds fewer jobs than its limit (-1: no limit, 0: none);
    // error gets the reason.
    bool allowCronjobCreation(DB::Connection& db, std::string* error) const;
    // Permits for one more object of a kind the contract limits (-1: no
    // limit, 0: none), for the transaction that stores it: refused while
    // the contract is being deleted, while its customer (or one above) is
    // disabled or the object's service is suspended, and when the contract
    // already holds its limit; error gets the reason. The limits bind
    // everyone but the contract's owner, who sets them (a provider or
    // reseller puts what it sold on a customer's contract). The count is
    // taken under the contract row's lock (see countHeld), so two
    // creations that race on one contract cannot both take its last
    // place. A zone counts against extDomains, a host other than a zone's
    // apex against subdomains.
    bool allowFtpAccountCreation(DB::Connection& db, uint64_t actingCustomer, std::string* error) const;
    bool allowDomainCreation(DB::Connection& db, uint64_t actingCustomer, std::string* error) const;
    bool allowSubdomainCreation(DB::Connection& db, uint64_t actingCustomer, std::string* error) const;
    // The mailbox's own save counts addresses and mailboxes (it knows which
    // of them an edit takes); this answers the rest of the permit.
    bool allowMailboxCreation(DB::Connection& db, std::string* error) const;
    // Holds the contract's row until the transaction ends, then runs the
    // counting sql (native text valid on both drivers, one "?" for the
    // contract id, one column) on the rows committed by now: on MariaDB
    // a plain read would see the transaction's snapshot, which may be
    // older than the other creation that just released the row. On SQLite
    // the write transaction's lock already orders the creations. Call it
    // inside a write transaction.
    int64_t countHeld(DB::Connection& db, const char* sql) const;
    // Whether another application may be installed: the contract is not
    // being deleted and holds fewer installations than its limit (-1: no
    // limit, 0: none); error gets the reason.
    bool allowAppInstallation(DB::Connection& db, std::string* error) const;
    bool allowSiteBuilderSiteCreation(std::string* error) const;
    // Whether the contract holds fewer site-builder sites than its plan's
    // limit (-1: no limit). A site is made only by the contract's own
    // customer (its hosts are looked up as that customer's), so no owner
    // passes here. Call it inside a write transaction (countHeld).
    bool allowAnotherSiteBuilderSite(DB::Connection& db, std::string* error) const;
    bool allowAddDynDns() const;
    // type: 1 web, 2 mail, 3 database (the backup jobs' BJ_TYPE).
    bool allowBackupCreation(DB::Connection& db, unsigned int type, unsigned long objectId) const;
    // Whether another database may be made; error gets the reason.
    bool allowDatabaseCreation(std::string* error) const;
    // Switches off what the user holds no object permission for on this
    // contract.
    void filterUserPermissions(DB::Connection& db, const UserInfo& user);

    // ---- queries over contracts
    AccountUsage loadUsage(DB::Connection& db, unsigned long excludedId) const;
    std::list<IpGroup> getIpGroups(DB::Connection& db) const;
    static bool markForUpdatesByIpGroupId(DB::Connection& db, unsigned long ipGroupId);
    static void updateSftponlyAccounts(Server& server, DB::Connection& db);
    static std::list<std::string> getAccountUsernames(DB::Connection& db, unsigned long serverId);

    uint64_t getId() const { return _id; }
    const std::string& getName() const { return _name; }
    uint64_t getCustomerId() const { return _customerId; }
    uint64_t getOwnerId() const { return _ownerId; }
    uint64_t getTemplateId() const { return _templateId; }
    uint64_t getServerId() const { return _serverId; }
    // The main host: its SUBDOMAINS id, full name and web scheme ("https",
    // "http", or empty without web space).
    uint64_t getPrimarySubdomainId() const { return _primarySdId; }
    const std::string& getPrimaryHost() const { return _primaryName; }
    const std::string& getPrimaryScheme() const { return _primaryLink; }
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
    const std::string& getPath() const { return _path; }
    uint64_t getSystemUserId() const { return _systemUserId; }
    const std::string& getSystemUserLogin() const { return _systemUserLogin; }
    // "no", "scponly", "shell" or "webShell".
    const std::string& getShell() const { return _shell; }
    // Bytes of mail quota its mailboxes hold (the sum of MB_QUOTASIZE).
    int64_t getMailquotaAssigned() const { return _mailquotaAssigned; }
    uint64_t getMailServerId() const { return _mailServerId; }
    uint64_t getDbServerId() const { return _dbServerId; }
    const std::string& getStatusWebspace() const { return _statusWebspace; }
    const std::string& getStatusEmail() const { return _statusEmail; }
    const std::string& getStatusFtp() const { return _statusFtp; }
    bool isWebStatusPending() const { return _webPending; }
    bool isMailStatusPending() const { return _mailPending; }
    bool isFtpStatusPending() const { return _ftpPending; }
    uint64_t getBackupPlanCount() const { return _backupPlanCount; }
    const std::list<std::shared_ptr<basic_Object>>& getBackupPlans() const { return _backupPlans; }
    // Whether the last save changed the hourly mail limit of an account that
    // is no reseller account: its mailboxes need their configuration again.
    bool isMailLimitChanged() const { return _mailLimitChanged; }

    // The joined names that a customer other than the owner may change.
    static const std::vector<std::string> _userEditWhitelist;

private:
    static void deleteRows(DB::Connection& db, uint64_t id);
    // The part of every creation permit that is not a count.
    bool mayCreateFor(DB::Connection& db, ContractStatus::Service service, std::string* error) const;
    // The overrides the input gave, written by save.
    void savePhpSettings(DB::Connection& db, const UserInfo& user);
    // The reseller propagation resets and saves derived contracts.
    template <class P>
    friend class AccountProperties;
    // The work of a change that tells other services, over these rows.
    friend class ContractChange;

    Account(const std::string& language);
    // The object the shared rule table is made from, once per process.
    struct Prototype {};
    explicit Account(Prototype);
    // Binds this object to the shared rule table.
    void declare();
    // Builds the rules into this object's own table (the prototype's).
    void declareOwn();
    void loadOne(DB::Connection& db, const std::string& where, const std::function<void(DB::Statement&)>& bind,
                 const std::string& language, const std::string& what);
    void checkResellerAccountLimits(DB::Connection& db, const Account& reseller);
    void allocateLacNetwork(DB::Connection& db, uint64_t serverId, const std::string& network);
    void writeLac(DB::Connection& db);
    // The servers that this save chose for a contract at the top of the
    // tree: their columns go into the update, and a reseller contract hands
    // them down to the contracts below it that have none.
    struct ChosenServers {
        bool web = false, mail = false, db = false;
    };
    ChosenServers chooseTopLevelServers(DB::Connection& db, const UserInfo& user);
    // The id of the server `name` when the acting user may place contracts
    // on it (and, with needsAgent, its agent is there); 0 with the finding
    // recorded on `field` otherwise. A name that is no server at all ends
    // saving with the registry's NotFoundException.
    uint64_t permittedServer(DB::Connection& db, const UserInfo& user, const std::string& name, const char* field,
                             bool needsAgent);
    void checkNamedServers(DB::Connection& db, const UserInfo& user, const ChosenServers& chosen,
                           const ChosenServers& inherited);
    void handDownServers(DB::Connection& db, const ChosenServers& chosen);
    void writeBackupPlans(DB::Connection& db);
    void writePermissions(DB::Connection& db, const UserInfo& user, bool isNew);
    // The columns that saving writes beyond the rule table, by column name;
    // a null text stands for NULL. Applied last: they win over the rule
    // table's columns.
    using ColumnValues = std::map<std::string, SqlFactory::Value>;
    // The checks of the LAC values, of the web server that turning LAC on
    // needs, and of the site-builder columns; findings go to the error
    // object.
    void checkLacValues();
    void siteBuilderColumns(DB::Connection& db, ColumnValues& values);
    // The coded columns, the subdomain references, the statistics login,
    // the log rotation and the status word; findings go to the error object.
    void codedColumns(DB::Connection& db, ColumnValues& values);
    void logRotateColumns(ColumnValues& values);
    void statusWordColumn(ColumnValues& values);
    void checkLacServer(DB::Connection& db, bool isNew, bool serverChosen, uint64_t chosenServer);
    // The HOSTINGCONTRACTS row: inserted (into the reseller's tree) or
    // updated and marked for the web server's configuration.
    void writeContractRow(DB::Connection& db, bool isNew, const ColumnValues& values, const ChosenServers& chosen);

    std::vector<std::string> _overwritten;
    uint64_t _id = 0;
    bool _deleted = false;
    std::shared_ptr<std::exception_ptr> _removalFailure;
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
    bool _mailLimitChanged = false;
    uint64_t _serverId = 0, _mailServerId = 0, _dbServerId = 0;
    std::string _lacNetwork;
    uint32_t _lacOffset = 0;
    std::string _name;
    std::string _comment;
    std::string _webserver;
    std::string _mailserver, _dbserver;
    std::vector<std::string> _warnings;

    // Filled by load from the contract query; never set by input.
    std::string _dbPrefix, _ftpPrefix;
    uint64_t _ipGroupId = 0;
    std::string _path;
    std::string _htdocsDir;
    std::string _systemUserLogin;
    uint64_t _systemUserId = 0;
    bool _logs = false;
    uint64_t _customerCount = 0;
    bool _dbCountLoaded = false;
    uint64_t _dbCount = 0;
    bool _usageLoaded = false;
    uint64_t _webspaceUsed = 0, _webspaceFiles = 0;
    Date _webspaceTs{static_cast<time_t*>(nullptr)};
    bool _mailCountsLoaded = false;
    uint64_t _mailboxCount = 0, _mailaddrCount = 0, _mailUsed = 0;
    bool _assignedLoaded = false;
    int64_t _mailboxesAssigned = 0, _mailaddrsAssigned = 0, _mailquotaAssigned = 0;
    bool _dynDnsLoaded = false;
    uint64_t _dynDnsCount = 0;
    uint64_t _backupPlanCount = 0;
    uint64_t _sitebuilderCfgId = 0;
    std::string _primaryLink, _primaryName;
    uint64_t _primarySdId = 0;
    std::string _statsLink;

    // Fields with rules beyond the shared properties.
    std::list<std::shared_ptr<basic_Object>> _phpSettings;
    std::list<std::shared_ptr<basic_Object>> _backupPlans;
    std::string _primaryDomain;
    std::string _statsSoftware, _statsSubdomain, _statsUser, _statsPassword, _statsLang;
    std::string _statusEmail = "active", _statusWebspace = "active", _statusFtp = "active";
    bool _mailPending = false, _webPending = false, _ftpPending = false;
    std::vector<FormRules> _rules;

public:
    // The UUIDs of the used panel-user web sessions whose customer and user
    // both hold the right (module, permission) on the contract of that name,
    // by the same rule as the sessions' own object check; empty when there is
    // no such contract. std::runtime_error for a stored UUID that does not
    // parse.
    static std::list<UUID> getSessions(DB::Connection& db, const std::string& name, uint32_t module,
        uint32_t permission);
    // The same for the contract of that id.
    static std::list<UUID> getSessions(DB::Connection& db, uint64_t contractId, uint32_t module,
        uint32_t permission);
    // The used panel-user web sessions of the users of the contract's
    // providers: the customers above its customer in the tree (its
    // reseller, theirs, the administrator), who may act for the users
    // below them. Whether such a user holds the right to do so is the
    // caller's to decide, by the session's rights.
    struct ProviderSession {
        UUID session;
        uint32_t customer, user;
    };
    static std::list<ProviderSession> providerSessions(DB::Connection& db, uint64_t contractId);
};

} // namespace Objects
