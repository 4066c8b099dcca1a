#pragma once
// The daemon logs through the library's Log with no source positions: its
// messages are read by administrators on the console, not by developers.
#include "libtessel/Util/Log.h"

// The level is checked first: debug lines are written per matching log line,
// and formatting them for no channel would cost more than the matching.
#define LP_LOG(level, ...)                                                                                             \
    do {                                                                                                               \
        if (Log::wants(Log::level, 0))                                                                                 \
            Log::logf(Log::level, 0, nullptr, 0, __VA_ARGS__);                                                         \
    } while (0)

#include <string>

namespace lp {
// strerror for an errno value, as text.
std::string errnoText(int err);
}
