#include "Socket/Http/HttpDate.h"
#include "Util/ThreadLocal.h"

#include "libtessel/Util/Date.h"

#include <array>

namespace HttpDate {

const std::string& format(time_t when)
{
    struct Entry {
        time_t when = -1;
        std::string text;
    };
    // Asked for every answer.
    static QV_FAST_TLS std::array<Entry, 4> cache;
    static QV_FAST_TLS size_t next = 0;
    for (const Entry& e : cache)
        if (e.when == when)
            return e.text;
    Entry& e = cache[next];
    next = (next + 1) % cache.size();
    // Set after formatting: a throw leaves no half-made entry.
    // IMF-fixdate: HTTP dates are always in GMT and say so by name.
    e.text = Date(when).format("%a, %d %b %Y %H:%M:%S GMT");
    e.when = when;
    return e.text;
}

} // namespace HttpDate
