/*
 * Checks that all three hooks are callable before moving the set into the holder that get() reads,
 * since a moved-from set could no longer be tested.
 */
#include "server/Objects/Servers/ServerHooks.h"

#include "server/Objects/Core/InstalledHooks.h"

namespace Objects {

void ServerHooks::install(ServerHooks hooks)
{
    const bool complete = hooks.removing && hooks.loggedIn && hooks.ipGroupChanged;
    InstalledHooks<ServerHooks>::install(std::move(hooks), complete, "ServerHooks::install: every hook is needed");
}

const ServerHooks& ServerHooks::get()
{
    return InstalledHooks<ServerHooks>::get("the services' server hooks were not installed");
}

} // namespace Objects
