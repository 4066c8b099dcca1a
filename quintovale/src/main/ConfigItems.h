#pragma once
// The complete vocabulary of quintovale.conf: every key the main program
// knows, with its default. The file is loaded with unknown keys as errors.

#include "libtessel/Util/Configuration.h"

#include <list>

namespace ConfigItems {

std::list<Configuration::cfgItems> mainProgram();

} // namespace ConfigItems
