/*
 * Refuses every construction by throwing an InputException whose text is translated into the
 * caller's language.
 */
#include "server/Objects/PhpSettingAccount.h"

#include "libtessel/Util/I18n.h"

namespace Objects {

PhpSettingAccount::PhpSettingAccount(const nlohmann::json&, const std::string& language) : Object(_rules, language)
{
    throw basic_Object::InputException(I18n::gettext(language, "PHP settings are not part of this build"));
}

} // namespace Objects
