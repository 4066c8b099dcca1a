#include "Version.h"

#include "libtessel/Util/StringUtil.h"

#include <list>

Version::Version(const std::string& text) : _text(text)
{
    for (const auto& part : StringUtil::split<std::list<std::string>>(text, ".", true, false))
        _value = _value * 100 + std::stol(part);
}
