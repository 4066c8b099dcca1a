#include "libtessel/Util/Cli.h"

#include "Util/FormatCheck.h"
#include "libtessel/Util/Log.h"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <langinfo.h>
#include <libintl.h>
#include <vector>

namespace libtessel {

bool Cli::_initialized = false;
std::string Cli::_charset;
std::string Cli::_language;
std::map<std::string, Cli::IConvHandler> Cli::_iconvMap;

namespace {

const iconv_t kNoHandle = reinterpret_cast<iconv_t>(-1);

} // namespace

Cli::IConvHandler::IConvHandler(const std::string& charset)
{
    if (charset == "UTF-8")
        return;
    std::string target = charset + "//TRANSLIT";
    _cd = iconv_open(target.c_str(), "UTF-8");
    if (_cd != kNoHandle)
        return;
    if (errno == EINVAL) {
        const char* fmt = ::gettext("output charset '%s' not supported");
        // The text comes from a catalogue: a translation that does not take
        // one string must not become the format.
        if (!FormatCheck::fitsOneArgument(fmt, "s"))
            fmt = "output charset '%s' not supported";
        Log::logf(Log::INFO, 0, nullptr, 0, fmt, target.c_str());
    } else {
        Log::log(Log::INFO, 0, nullptr, 0, ::gettext("can't initialize charset conversion"));
    }
}

Cli::IConvHandler::~IConvHandler()
{
    if (_cd != kNoHandle)
        iconv_close(_cd);
}

std::string Cli::IConvHandler::convert(const std::string& text)
{
    if (_cd == kNoHandle || text.empty())
        return text;
    // A failed earlier conversion may have left a shift state behind.
    iconv(_cd, nullptr, nullptr, nullptr, nullptr);
    std::vector<char> out(text.size() * 4);
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char* outp = out.data();
    size_t outLeft = out.size();
    if (iconv(_cd, &in, &inLeft, &outp, &outLeft) == static_cast<size_t>(-1))
        return text;
    // Stateful targets end with a sequence back to the initial state.
    if (iconv(_cd, nullptr, nullptr, &outp, &outLeft) == static_cast<size_t>(-1))
        return text;
    return std::string(out.data(), outp - out.data());
}

void Cli::loadLocale()
{
    const char* cs = nl_langinfo(_NL_IDENTIFICATION_CODESET);
    _charset = cs && *cs ? cs : "ANSI_X3.4-1968";
    const char* lang = nl_langinfo(_NL_ADDRESS_LANG_AB);
    _language = lang && *lang ? lang : "en";
    _initialized = true;
}

const std::string& Cli::getCharset()
{
    if (!_initialized)
        loadLocale();
    return _charset;
}

const std::string& Cli::getLanguage()
{
    if (!_initialized)
        loadLocale();
    return _language;
}

std::string Cli::utf8ToLocal(const std::string& text)
{
    const std::string& charset = getCharset();
    if (charset == "UTF-8")
        return text;
    auto it = _iconvMap.find(charset);
    if (it == _iconvMap.end())
        it = _iconvMap.emplace(std::piecewise_construct, std::forward_as_tuple(charset), std::forward_as_tuple(charset))
                 .first;
    return it->second.convert(text);
}

void Cli::error(const std::string& text)
{
    std::cerr << "\x1b[31m" << ::gettext("Error:") << "\x1b[0m " << text << std::endl;
}

} // namespace libtessel
