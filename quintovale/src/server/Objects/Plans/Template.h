#pragma once
// A hosting plan: the property set that contracts on the plan inherit.
// Least form until the plan objects land here: a plan can be read (from a
// contract's joined row or by id) so that contracts inherit its values, and
// a stored plan can be changed where its feature set is not needed (what
// reseller changes take away from it); creating and removing plans is not
// part of this build.

#include "server/Objects/Accounts/AccountProperties.h"

#include <cstdint>
#include <list>
#include <string>
#include <utility>

class SqlFactory;
class UserInfo;

namespace Objects {

class Template : public AccountProperties<Template> {
public:
    // From the HP_ columns of a row (a contract's query joins them in).
    Template(DB::Connection& conn, DB::Row* row, std::string language);
    // By HP_ID; with restrict only among the session customer's plans.
    // basic_Object::NotFoundException ("Template", id) when there is none.
    Template(DB::Connection& conn, const UserInfo& user, unsigned long id, bool restrict);
    Template(DB::Connection& conn, const UserInfo& user, const std::string& name);
    ~Template() override;

    void load(DB::Connection& conn, DB::Row* row);
    // Stores the changes of a stored plan; with checkExceeding first refuses
    // a change that contracts on the plan or their resellers would exceed
    // (the error "exceeded"), and for a reseller plan takes what it lost
    // away from the plans and contracts below its contracts. Making a new
    // plan is not part of this build.
    void save(DB::Connection& conn, const UserInfo& user);
    // The contracts that this plan's current values would leave exceeding
    // their limits: [{"account", "properties": [names]}], empty when none.
    nlohmann::json exceedingAccounts(DB::Connection& conn) const;
    void remove(DB::Connection& conn, const UserInfo& user, Template* replacement);

    uint64_t getId() const { return _id; }
    const std::string& getName() const { return _name; }
    uint64_t getPermissionGroupId() const { return _permissionGroupId; }

    bool name(const std::string& v) { return set("name", {}, _name, v); }

    bool checkExceeding = true;

    // (plan id, plan name) of the customer's reseller plans (those with a
    // customer limit) or end-customer plans, by name.
    static std::list<std::pair<unsigned long, std::string>> getTemplateNameList(DB::Connection& conn,
                                                                               unsigned long customerId,
                                                                               bool reseller);

private:
    void declare();
    void checkFeatures();
    void writeCodedColumns(SqlFactory& f) const;
    // Whether the caller's reseller contracts together hold every limit of
    // this plan.
    bool fitsResellerAccounts(DB::Connection& conn, const UserInfo& user) const;
    void loadWhere(DB::Connection& conn, const char* condition, const UserInfo& user, const std::string* name,
                   uint64_t id, bool restrict);

    uint64_t _id = 0;
    std::string _name;
    uint64_t _permissionGroupId = 0;
    std::vector<FormRules> _rules;
};

// The features a user may put into a hosting plan, from the user's own
// contract or plan, and the servers the user may use. Least form until the
// plan objects land here: building the set fails with "not part of this
// build".
class TemplateFeatures {
public:
    TemplateFeatures(DB::Connection& conn, const UserInfo& user);
    operator nlohmann::json() const;
    bool hasResale() const;
};

} // namespace Objects
