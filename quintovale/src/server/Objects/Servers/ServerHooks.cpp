#include "server/Objects/Servers/ServerHooks.h"

#include <atomic>
#include <stdexcept>
#include <utility>

namespace Objects {

namespace {

// Never freed: a reader may hold the previous set while it is swapped.
std::atomic<const ServerHooks*> installed{nullptr};

} // namespace

void ServerHooks::install(ServerHooks hooks)
{
    if (!hooks.removing || !hooks.loggedIn || !hooks.ipGroupChanged)
        throw std::logic_error("ServerHooks::install: every hook is needed");
    installed.store(new ServerHooks(std::move(hooks)), std::memory_order_release);
}

const ServerHooks& ServerHooks::get()
{
    const ServerHooks* hooks = installed.load(std::memory_order_acquire);
    if (!hooks)
        throw std::logic_error("the services' server hooks were not installed");
    return *hooks;
}

} // namespace Objects
