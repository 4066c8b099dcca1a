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

} // namespace

std::string Idn::utf8DomainToPunycode(const std::string& domain, Flags flags)
{
    refuseNul(domain, "utf8 to punycode");
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(domain.c_str(), &out, flags | IDN2_NONTRANSITIONAL);
    IdnText owned(out);
    if (rc != IDN2_OK || !out)
        throw std::runtime_error(StringUtil::sprintf("IDN: conversion utf8 to punycode failed: %s", idn2_strerror(rc)));
    return std::string(out);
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
