#pragma once
// One PHP setting override of a hosting contract. Least form until the PHP
// settings land here: no override can be made, so input that names one is
// refused with a field error instead of being dropped.

#include "libtessel/Util/Object/Object.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace DB {
class Connection;
}

namespace Objects {

class PhpSettingAccount : public Object<PhpSettingAccount> {
public:
    // Always InputException "PHP settings are not part of this build".
    PhpSettingAccount(const nlohmann::json& input, const std::string& language);
    ~PhpSettingAccount() override = default;

    enum modifyBy : uint8_t { MODIFY_NONE = 0, MODIFY_ACCOUNT = 1, MODIFY_USER = 2 };
    // The settings a contract may override at that level: not part of this
    // build, NotInBuildError "PHP settings: not part of this build".
    static std::list<std::shared_ptr<PhpSettingAccount>> getList(DB::Connection& db, uint64_t contractId,
                                                                 modifyBy level, const std::string& language);

private:
    std::vector<FormRules> _rules;
};

} // namespace Objects
