#include "server/Objects/Hosts/HostHooks.h"

#include <atomic>
#include <stdexcept>
#include <utility>

namespace Objects {

namespace {

// Never freed: a reader may hold the previous one while it is swapped.
std::atomic<const HostHooks*> installedHostHooks{nullptr};

} // namespace

void HostHooks::install(HostHooks hooks)
{
    if (!hooks.save)
        throw std::logic_error("HostHooks::install: the save is needed");
    installedHostHooks.store(new HostHooks(std::move(hooks)), std::memory_order_release);
}

const HostHooks& HostHooks::get()
{
    const HostHooks* hooks = installedHostHooks.load(std::memory_order_acquire);
    if (!hooks)
        throw std::logic_error("the hosts' change hook was not installed");
    return *hooks;
}

} // namespace Objects
