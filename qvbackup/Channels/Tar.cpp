#include "Channels/Tar.h"

#include <stdexcept>

namespace Channels {

void Tar::refuse()
{
    throw std::runtime_error("tar storages are not part of this build");
}

} // namespace Channels
