/*
 * Passes the hosts' save hook to the shared InstalledHooks store and reads it back.
 */
#include "server/Objects/Hosts/HostHooks.h"

#include "server/Objects/Core/InstalledHooks.h"

namespace Objects {

void HostHooks::install(HostHooks hooks)
{
    // Tested before the move, which may leave hooks.save empty.
    const bool complete = static_cast<bool>(hooks.save);
    InstalledHooks<HostHooks>::install(std::move(hooks), complete, "HostHooks::install: the save is needed");
}

const HostHooks& HostHooks::get()
{
    return InstalledHooks<HostHooks>::get("the hosts' change hook was not installed");
}

} // namespace Objects
