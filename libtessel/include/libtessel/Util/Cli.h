#pragma once
// Terminal locale and charset helpers of the interactive command-line
// dialogs. Single-threaded use only: the static members carry no lock.

#include <iconv.h>
#include <map>
#include <string>

namespace libtessel {

class Cli {
public:
    // One converter from UTF-8 to a target character set; without a handle
    // texts pass unchanged.
    class IConvHandler {
    public:
        explicit IConvHandler(const std::string& charset);
        ~IConvHandler();
        IConvHandler(const IConvHandler&) = delete;
        IConvHandler& operator=(const IConvHandler&) = delete;

        std::string convert(const std::string& text);

    private:
        iconv_t _cd = reinterpret_cast<iconv_t>(-1);
    };

    // Reads the character set and language of the locale in effect; the
    // getters call it on first use.
    static void loadLocale();
    static const std::string& getCharset();
    static const std::string& getLanguage();

    static std::string utf8ToLocal(const std::string& text);
    // A red "Error:" label, the text and a line end on standard error.
    static void error(const std::string& text);

    static bool _initialized;
    static std::string _charset;
    static std::string _language;
    static std::map<std::string, IConvHandler> _iconvMap;
};

} // namespace libtessel
