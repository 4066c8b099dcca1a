#include "common/Idn.h"

#include "libtessel/Util/StringUtil.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace {

struct IdnFree {
    void operator()(char* p) const { idn2_free(p); }
};
using IdnText = std::unique_ptr<char, IdnFree>;

// libidn2 reads C strings: a NUL inside the name would silently convert only
// the part before it ("evil.example\0.customer.example" to "evil.example").
void refuseNul(const std::string& domain, const char* what)
{
    if (domain.find('\0') != std::string::npos)
        throw std::runtime_error(StringUtil::sprintf("IDN: conversion %s failed: %s", what, "string contains a NUL byte"));
}

// libidn2 passes a label that already is an A-label ("xn--...") through
// without decoding it, so one whose Unicode form holds a character the
// rules disallow would get in. Each must survive the way back to Unicode
// and forth again unchanged.
void checkALabels(const std::string& ascii, Idn::Flags flags)
{
    size_t start = 0;
    while (start <= ascii.size()) {
        size_t end = ascii.find('.', start);
        if (end == std::string::npos)
            end = ascii.size();
        std::string label = ascii.substr(start, end - start);
        StringUtil::toLower(label);
        if (label.compare(0, 4, "xn--") == 0) {
            char* unicode = nullptr;
            int rc = idn2_to_unicode_8z8z(label.c_str(), &unicode, flags | IDN2_NONTRANSITIONAL);
            IdnText ownedUnicode(unicode);
            char* back = nullptr;
            if (rc == IDN2_OK && unicode)
                rc = idn2_to_ascii_8z(unicode, &back, flags | IDN2_NONTRANSITIONAL);
            IdnText ownedBack(back);
            if (rc == IDN2_OK && (!back || label != back))
                rc = IDN2_ALABEL_ROUNDTRIP_FAILED;
            if (rc != IDN2_OK)
                throw std::runtime_error(
                    StringUtil::sprintf("IDN: conversion utf8 to punycode failed: %s", idn2_strerror(rc)));
        }
        start = end + 1;
    }
}

} // namespace

std::string Idn::utf8DomainToPunycode(const std::string& domain, Flags flags)
{
    refuseNul(domain, "utf8 to punycode");
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(domain.c_str(), &out, flags | IDN2_NONTRANSITIONAL);
    IdnText owned(out);
    if (rc != IDN2_OK || !out)
        throw std::runtime_error(StringUtil::sprintf("IDN: conversion utf8 to punycode failed: %s", idn2_strerror(rc)));
    std::string ascii(out);
    checkALabels(ascii, flags);
    return ascii;
}

std::string Idn::punycodeDomainToUtf8(const std::string& domain, Flags flags)
{
    refuseNul(domain, "punycode to utf8");
    std::string lower = domain;
    StringUtil::toLower(lower);
    char* out = nullptr;
    int rc = idn2_to_unicode_8z8z(lower.c_str(), &out, flags | IDN2_NONTRANSITIONAL);
    IdnText owned(out);
    if (rc != IDN2_OK || !out)
        throw std::runtime_error(StringUtil::sprintf("IDN: conversion punycode to utf8 failed: %s", idn2_strerror(rc)));
    return std::string(out);
}
