#include "server/Objects/Plans/Panel.h"

#include <stdexcept>

namespace Objects {

void Panel::sendSettings(Server&)
{
    throw std::runtime_error("Panel settings are not part of this build");
}

} // namespace Objects
