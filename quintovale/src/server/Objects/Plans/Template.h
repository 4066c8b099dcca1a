#pragma once
// A hosting plan: a named set of limits and features of one customer (the
// provider or a reseller), from which hosting contracts are made. Contracts
// on the plan take every value their own row leaves NULL from it; the plan
// owns a permission group that hands its features to those contracts, and
// a change of the plan is carried over to them. A plan may only promise
// what its creator may give (TemplateFeatures, and for a reseller its own
// reseller contracts).

#include "server/Objects/Accounts/AccountProperties.h"
#include "server/Objects/Core/Permissions.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>

class SqlFactory;
class UserInfo;

namespace Objects {

class Account;
class PermissionGroup;

class Template : public AccountProperties<Template> {
public:
    // Only the field rules, for the API document.
    explicit Template(DescribeRules);
    // From the HP_ columns of a row (a plan list row, or a contract's query
    // that joins them in).
    Template(DB::Connection& conn, DB::Row* row, std::string language);
    // By HP_ID; with ownCustomerOnly only among the caller's customer's
    // plans. basic_Object::NotFoundException ("Template", id) when there is
    // none; another customer's plan is answered the same way.
    Template(DB::Connection& conn, const UserInfo& user, unsigned long id, bool ownCustomerOnly);
    // By name among the caller's customer's plans; InputException when two
    // share the name.
    Template(DB::Connection& conn, const UserInfo& user, const std::string& name);
    // A new plan from input (every required key present, no unknown key);
    // InputException with the field errors.
    Template(const nlohmann::json& input, std::string language);
    ~Template() override;

    void load(DB::Connection& conn, DB::Row* row);
    // Applies a change document (absent keys keep their values);
    // InputException with the field errors. Stores nothing.
    void edit(const nlohmann::json& change);
    // The one write path of a plan, inside the caller's transaction: checks
    // what the caller may put into a plan, that the caller's reseller
    // contracts can carry it and that the contracts on it would not break;
    // then writes the plan, its backup plans and its permission group, and
    // carries the change over to the plans and contracts that follow it.
    void save(DB::Connection& conn, const UserInfo& user);
    // The contracts that this plan's current values would leave exceeding
    // their limits: [{"account", "properties": [names]}], empty when none.
    nlohmann::json exceedingAccounts(DB::Connection& conn) const;
    // The name of one of the caller's reseller contracts that together can
    // carry this plan; empty when they cannot (or there are none).
    std::list<std::string> matchingResellerAccounts(DB::Connection& conn, const UserInfo& user) const;
    // Moves the plan's contracts to target (or, without one, gives them the
    // plan's values as their own), then deletes the plan and its group.
    void remove(DB::Connection& conn, const UserInfo& user, Template* target);

    // Brings the group in line with the plan's features: grants what the
    // plan now has, withdraws what it lost (stored values against the new).
    void updatePermissionGroup(DB::Connection& conn, PermissionGroup& group);
    // Deletes the right from the users of the plan's contracts that take
    // the feature from the plan (their own column NULL); column is one of
    // the fixed contract column names.
    void clearUserPermissions(DB::Connection& conn, Permissions::ModulePermission module,
                              Permissions::Permission permission, const char* column);

    // The plan's contracts that are not marked deleted, by name.
    std::list<unsigned long> getAccountIds(DB::Connection& conn) const;

    uint64_t getId() const { return _id; }
    const std::string& getName() const { return _name; }
    uint64_t getPermissionGroupId() const { return _permissionGroupId; }
    bool hasStats() const { return _statsPresent; }
    uint64_t getAccountCount() const { return _accounts; }
    bool isMailLimitChanged() const { return _mailLimitChanged; }
    const std::list<std::shared_ptr<basic_Object>>& getBackupPlans() const { return _backupPlans; }

    bool name(const std::string& v) { return set("name", {}, _name, v); }
    bool backup_plans_setter(const std::list<std::shared_ptr<basic_Object>>& v);

    operator nlohmann::json() const override;

    bool checkExceeding = true;

    // (plan id, plan name) of the customer's reseller plans (those with a
    // customer limit) or end-customer plans, by name.
    static std::list<std::pair<unsigned long, std::string>> getTemplateNameList(DB::Connection& conn,
                                                                               unsigned long customerId,
                                                                               bool reseller);

private:
    // The object the shared rule table is made from, once per process.
    struct Prototype {};
    explicit Template(Prototype);
    // Binds this object to the shared rule table.
    void declare();
    // Builds the rules into this object's own table (the prototype's).
    void declareOwn();
    void checkFeatures(DB::Connection& conn, const UserInfo& user);
    void writeBackupPlans(DB::Connection& conn);
    // The plan's values as a change document for a contract that leaves
    // it: everything the contract took from the plan, nothing it set itself.
    nlohmann::json detachedValues(const Account& contract) const;
    void loadBy(DB::Connection& conn, const std::string& sql, const UserInfo& user, bool byName,
                const std::string& name, uint64_t id, bool ownCustomerOnly);

    uint64_t _id = 0;
    std::string _name;
    uint64_t _permissionGroupId = 0;
    bool _mailLimitChanged = false;
    bool _statsPresent = false;
    uint64_t _accounts = 0;
    std::list<std::shared_ptr<basic_Object>> _backupPlans;
    std::vector<FormRules> _rules;
};

// The features, shell level and hourly mail limit a user may put into a
// hosting plan (and so into the contracts made from it): the union of the
// managed servers the user may use, the provider's own grants and the
// user's own reseller contracts with their plans. Built from the database
// on construction; never changes afterwards.
class TemplateFeatures {
public:
    TemplateFeatures(DB::Connection& conn, const UserInfo& user);
    operator nlohmann::json() const;

    bool hasApi() const { return _api; }
    bool hasApps() const { return _apps; }
    bool hasBackupPlans() const { return _backupPlans; }
    bool hasCgi() const { return _cgi; }
    bool hasCron() const { return _cron; }
    bool hasDatabases() const { return _databases; }
    bool hasDbExtAccess() const { return _dbExtAccess; }
    bool hasDns() const { return _dns; }
    bool hasDynDns() const { return _dynDns; }
    bool hasExtDomains() const { return _extDomains; }
    bool hasLac() const { return _lac; }
    bool hasMail() const { return _mail; }
    bool hasManualBackup() const { return _manualBackup; }
    bool hasMinisites() const { return _minisites; }
    bool hasPhp() const { return _php; }
    bool hasPhpRestricted() const { return _phpRestricted; }
    bool hasResale() const { return _resale; }
    bool hasSitebuilder() const { return _sitebuilder; }
    bool hasSsi() const { return _ssi; }
    bool hasSubdomains() const { return _subdomains; }
    bool hasTls() const { return _tls; }
    bool hasTlsManagement() const { return _tls && _tlsManagement; }
    bool hasWebspace() const { return _webspace; }
    // "no", "scponly", "shell" or "webShell".
    std::string maxShell() const;

private:
    bool _api = false, _apps = false, _backupPlans = false, _cgi = false, _cron = false, _databases = false,
         _dbExtAccess = false, _dns = false, _dynDns = false, _extDomains = false, _lac = false, _mail = false,
         _mailLimitAvailable = false, _manualBackup = false, _minisites = false, _php = false, _phpRestricted = false,
         _resale = false, _tls = false, _tlsManagement = false, _sitebuilder = false, _ssi = false,
         _subdomains = false, _webspace = false;
    int64_t _mailLimit = 0;
    uint8_t _shell = 0;
    nlohmann::json _backupPlanList;
    nlohmann::json _sitebuilderList;
};

} // namespace Objects
