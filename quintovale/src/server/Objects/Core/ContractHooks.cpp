/*
 * Passes a set of contract hooks to InstalledHooks, which keeps the set for get() to return.
 */
#include "server/Objects/Core/ContractHooks.h"

#include "server/Objects/Core/InstalledHooks.h"

namespace Objects {

void ContractHooks::install(ContractHooks hooks)
{
    // Tested before the move below, after which the three members may be empty.
    const bool complete = hooks.save && hooks.remove && hooks.pending;
    InstalledHooks<ContractHooks>::install(std::move(hooks), complete, "ContractHooks::install: every hook is needed");
}

const ContractHooks& ContractHooks::get()
{
    return InstalledHooks<ContractHooks>::get("the contracts' change hooks were not installed");
}

} // namespace Objects
