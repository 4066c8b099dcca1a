#pragma once
// A PHP template: a named set of php.ini variable definitions of one
// customer (PHPTEMPLATES). "default" always means template 1, the
// administrator's, from which every contract's php.ini is built; another
// template lists the default variables with its own in place of those of
// the same name and the same version bounds, and its own others beside.

#include "libtessel/Util/Date.h"
#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

class TableQuery;
class UserInfo;
namespace DB {
class Connection;
class Row;
}

namespace Objects {

class PhpSetting;

class PhpTemplate : public DbObject<PhpTemplate> {
public:
    // Only the field rules, for the API document.
    explicit PhpTemplate(DescribeRules);
    // The caller's template with its merged variables; NotFoundException.
    // A query orders them by its sort key ("key" or "name", "value",
    // "modifiableBy", "maxVersion") and keeps those whose name or value
    // holds its search text; a search that keeps none is NotFoundException.
    PhpTemplate(DB::Connection& db, const UserInfo& caller, const std::string& name,
                const TableQuery* query = nullptr);
    PhpTemplate(DB::Connection& db, const UserInfo& caller, uint64_t id);
    // A PHPTEMPLATES row, without variables.
    PhpTemplate(DB::Row* row, const std::string& language);
    // A new template from a request body; InputException.
    PhpTemplate(const nlohmann::json& input, const std::string& language);
    ~PhpTemplate() override;

    void edit(const nlohmann::json& input);
    // ObjectExistsException for a name the customer already uses.
    void save(DB::Connection& db, const UserInfo& caller);
    void remove(DB::Connection& db, const UserInfo& caller);
    // Marks the caller's template applied and its variables no longer
    // pending. Only template 1 feeds contracts' php.ini, so only applying it
    // rebuilds the web server configuration of the contracts with PHP.
    static void apply(DB::Connection& db, const UserInfo& caller, uint64_t id);
    // The contracts with PHP whose web server has not yet confirmed their
    // configuration since it was last sent (an agent away keeps them
    // waiting): "applied" is the panel's send, these are what it does not
    // know to be done. Always 0 for a template other than 1.
    static uint64_t contractsWaiting(DB::Connection& db, uint64_t id);
    operator nlohmann::json() const override;

    bool name(const std::string& v) { return set("name", {}, _name, v); }

    uint64_t getId() const { return _id; }
    const std::string& getName() const { return _name; }

    // The caller's template of that name; NotFoundException for a name the
    // caller's customer has no template of ("default" only for its owner).
    static uint64_t getId(DB::Connection& db, const UserInfo& caller, const std::string& name);

private:
    void declare();
    void loadValues(DB::Row* row);
    void loadSettings(DB::Connection& db, const TableQuery* query);

    uint64_t _id = 0;
    std::string _name;
    Date _changed, _applied;
    bool _isApplied = false;
    std::list<std::shared_ptr<PhpSetting>> _settings;
    std::vector<FormRules> _rules;
};

} // namespace Objects
