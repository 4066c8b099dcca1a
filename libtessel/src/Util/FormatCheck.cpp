#include "Util/FormatCheck.h"

#include <cctype>
#include <cstring>

namespace {

// Widths and precisions of up to three digits: a translated "%999999999d"
// would otherwise ask for a gigabyte.
bool skipNumber(const char*& p)
{
    int digits = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        ++p;
        ++digits;
    }
    return digits <= 3;
}

} // namespace

bool FormatCheck::fitsOneArgument(const char* fmt, const char* allowed)
{
    int plain = 0;
    int positional = 0;
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;

        const char* q = p;
        while (isdigit(static_cast<unsigned char>(*q)))
            ++q;
        if (*q == '$') {
            // Only the one argument there is may be named.
            if (q - p != 1 || *p != '1')
                return false;
            ++positional;
            p = q + 1;
        } else {
            ++plain;
        }

        while (*p && strchr("-+ #0'I", *p))
            ++p;
        if (!skipNumber(p))
            return false;
        if (*p == '.') {
            ++p;
            if (!skipNumber(p))
                return false;
        }
        if (*p == '\0' || !strchr(allowed, *p))
            return false;
    }
    if (plain && positional)
        return false;
    return plain <= 1;
}
