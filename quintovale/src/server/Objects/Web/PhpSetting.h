#pragma once
// One php.ini variable definition of a PHP template: a row of PHPVARS.
// Template 1 ("default") holds the variables every contract's web server
// configuration is built from; other templates replace or add variables.
// Saving or removing a definition sends nothing: it marks the definition
// pending and its template changed until the template is applied.

#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

class UserInfo;
namespace DB {
class Connection;
class Row;
}

namespace Objects {

class PhpSetting : public DbObject<PhpSetting> {
public:
    // Only the field rules, for the API document.
    explicit PhpSetting(DescribeRules);
    // The caller's definition of `variable` with exactly these bounds (empty
    // or "-": none) in its template `templateName` ("default" is template
    // 1, reachable only by its owner); NotFoundException.
    PhpSetting(DB::Connection& db, const UserInfo& caller, const std::string& templateName,
               const std::string& variable, const std::string& minVersion, const std::string& maxVersion);
    // A row whose PHPVARS columns carry the prefix, for a template's list.
    PhpSetting(DB::Row* row, const std::string& language, const std::string& prefix, bool isDefault);
    // A new definition of the template from a request body; InputException.
    PhpSetting(uint64_t templateId, const nlohmann::json& input, const std::string& language);
    ~PhpSetting() override = default;

    void load(DB::Row* row, const std::string& prefix);
    // A change set; keys left out keep their values.
    void edit(const nlohmann::json& input);
    // ObjectExistsException when another definition of the name in the
    // template covers these bounds.
    void save(DB::Connection& db, const UserInfo& caller);
    void remove(DB::Connection& db, const UserInfo& caller);
    operator nlohmann::json() const override;

    bool name(const std::string& v) { return set("name", {}, _name, v); }
    bool type(const std::string& v) { return set("type", {}, _type, v); }
    bool unit(const std::string& v) { return set("unit", {}, _unit, v); }
    bool value(const std::string& v) { return set("value", {}, _value, v); }
    bool modifiableBy(const std::string& v) { return set("modifiableBy", {}, _modifiableBy, v); }
    bool min(int64_t v) { return set("min", {}, _min, v); }
    bool max(int64_t v) { return set("max", {}, _max, v); }
    bool minVersion(const std::string& v) { return set("minVersion", {}, _minVersion, v); }
    bool maxVersion(const std::string& v) { return set("maxVersion", {}, _maxVersion, v); }
    bool order(int64_t v) { return set("order", {}, _order, v); }
    bool enabled(bool v);

    uint64_t getId() const { return _id; }
    uint64_t getTemplateId() const { return _templateId; }
    const std::string& getName() const { return _name; }
    const std::string& getValue() const { return _value; }
    const std::string& getModifiableBy() const { return _modifiableBy; }

    static std::string version2str(uint64_t v);
    static int64_t str2version(const std::string& text);
    static bool str2bool(std::string text);

private:
    void declare();
    void markTemplateChanged(DB::Connection& db);

    uint64_t _id = 0, _templateId = 0;
    bool _isDefault = false, _isDefaultKnown = false;
    std::string _name, _type, _unit, _value, _modifiableBy, _minVersion, _maxVersion;
    int64_t _min = 0, _max = 0, _order = 0;
    bool _enabled = false;
    std::vector<FormRules> _rules;
};

} // namespace Objects
