#include "Text.h"

#include "libtessel/Util/Cli.h"
#include "libtessel/Util/I18n.h"

#include <clocale>

namespace qvdbbackup {

void initText()
{
    std::setlocale(LC_ALL, "");
    I18n::bindTextDomain("qvdbbackup", "/usr/share/locale");
    I18n::addLanguage(libtessel::Cli::getLanguage());
}

const char* tr(const char* msgid)
{
    return I18n::gettext(libtessel::Cli::getLanguage(), msgid);
}

} // namespace qvdbbackup
