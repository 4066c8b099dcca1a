#pragma once
// The daemon logs through the library's Log with no source positions: its
// messages are read by administrators on the console, not by developers.
#include "libtessel/Util/Log.h"

#define LP_LOG(level, ...) Log::logf(Log::level, 0, nullptr, 0, __VA_ARGS__)

#include <string>

namespace lp {
// strerror for an errno value, as text.
std::string errnoText(int err);
}
