#include "server/Objects/Web/PhpSettingAccount.h"

#include "server/Objects/NotInBuild.h"

#include "libtessel/Util/I18n.h"

#include <stdexcept>

namespace Objects {

PhpSettingAccount::PhpSettingAccount(const nlohmann::json&, const std::string& language) : Object(_rules, language)
{
    throw basic_Object::InputException(I18n::gettext(language, "PHP settings are not part of this build"));
}

std::list<std::shared_ptr<PhpSettingAccount>> PhpSettingAccount::getList(DB::Connection&, uint64_t, modifyBy,
                                                                         const std::string&)
{
    notInBuild("PHP settings");
}

} // namespace Objects
