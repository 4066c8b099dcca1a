#pragma once
// One PHP setting override of a hosting contract. Least form until the PHP
// settings land here: no override can be made, so input that names one is
// refused with a field error instead of being dropped.

#include "libtessel/Util/Object/Object.h"

#include <string>
#include <vector>

namespace Objects {

class PhpSettingAccount : public Object<PhpSettingAccount> {
public:
    // Always InputException "PHP settings are not part of this build".
    PhpSettingAccount(const nlohmann::json& input, const std::string& language);
    ~PhpSettingAccount() override = default;

private:
    std::vector<FormRules> _rules;
};

} // namespace Objects
