#pragma once
// One override of a php.ini variable of the default template (template 1)
// for one hosting contract: a row of PHPSETTINGS, with what it stands
// against (the variable's type and default) read from PHPVARS. Whether a
// contract may override a variable, and who may, is the variable's
// modification level: the contract's owner acts at level 1, anyone else at
// level 2, and a variable is open at a level when its PV_MODIFY is at least
// that level. The contract's web server configuration takes the overrides
// in place of the defaults.

#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

class UserInfo;
namespace DB {
class Connection;
class Row;
}

namespace Objects {

class Account;

class PhpSettingAccount : public DbObject<PhpSettingAccount> {
public:
    // Only the field rules, for the API document.
    explicit PhpSettingAccount(DescribeRules);
    enum Units : uint8_t { UNIT_NONE = 0, UNIT_KILO = 1, UNIT_MEGA = 2, UNIT_GIGA = 3 };
    enum modifyBy : uint8_t { MODIFY_NONE = 0, MODIFY_ACCOUNT = 1, MODIFY_USER = 2 };
    static const std::map<std::string, Units> txt2Unit;

    // One element of a contract's "phpSettings" input; InputException.
    PhpSettingAccount(const nlohmann::json& input, const std::string& language);
    // A template-1 variable row with the contract's PHPSETTINGS columns.
    PhpSettingAccount(DB::Row* row, const std::string& language);
    ~PhpSettingAccount() override = default;

    void load(DB::Row* row);
    // Checks the override against its variable and writes, changes or
    // (for a null value) removes the contract's row.
    void save(DB::Connection& db, const UserInfo& actor, const Account& contract);
    operator nlohmann::json() const override;

    bool name(const std::string& v) { return set("name", {}, _name, v); }
    bool minVersion(const std::string& v) { return set("minVersion", {}, _minVersion, v); }
    bool maxVersion(const std::string& v) { return set("maxVersion", {}, _maxVersion, v); }
    bool unit(const std::string& v) { return set("unit", {}, _unit, v); }
    bool value(const std::string& v) { return set("value", {}, _value, v); }
    bool enabled(bool v);

    const std::string& getName() const { return _name; }
    const std::string& getMinVersion() const { return _minVersion; }
    const std::string& getMaxVersion() const { return _maxVersion; }

    // The variables of template 1 open at that level, each with the
    // contract's override.
    static std::list<std::shared_ptr<PhpSettingAccount>> getList(DB::Connection& db, uint64_t contractId,
                                                                 modifyBy level, const std::string& language);

    // php.ini variable vocabulary shared with the templates.
    static int64_t str2version(const std::string& text);
    static std::string version2str(uint64_t v);
    static bool str2bool(std::string text);

private:
    void declare();

    std::string _name, _minVersion, _maxVersion, _unit, _value;
    bool _enabled = false;
    int32_t _type = 0;
    bool _differing = false;
    std::string _defaultUnit, _defaultValue;
    bool _defaultEnabled = false;
    std::vector<FormRules> _rules;
};

} // namespace Objects
