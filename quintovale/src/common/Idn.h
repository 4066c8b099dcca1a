#pragma once
// Domain names between their Unicode and their ASCII (punycode) form, over
// libidn2. Stateless; any thread.

#include <idn2.h>

#include <string>

class Idn {
public:
    Idn() = delete;

    // libidn2's IDN2_* bits, handed on unchanged; callers pass
    // IDN2_ALLOW_UNASSIGNED. Non-transitional processing is always added.
    using Flags = int;

    // Both throw std::runtime_error with libidn2's text on failure; a name
    // holding a NUL byte is refused rather than cut short at it.
    static std::string utf8DomainToPunycode(const std::string& domain, Flags flags);
    // The name is lower-cased first, so capital ACE labels decode too.
    static std::string punycodeDomainToUtf8(const std::string& domain, Flags flags);
};
