#include "server/Objects/Core/ContractHooks.h"

#include <atomic>
#include <stdexcept>
#include <utility>

namespace Objects {

namespace {

// Never freed: a reader may hold the previous set while it is swapped.
std::atomic<const ContractHooks*> installedContractHooks{nullptr};

} // namespace

void ContractHooks::install(ContractHooks hooks)
{
    if (!hooks.save || !hooks.remove || !hooks.pending)
        throw std::logic_error("ContractHooks::install: every hook is needed");
    installedContractHooks.store(new ContractHooks(std::move(hooks)), std::memory_order_release);
}

const ContractHooks& ContractHooks::get()
{
    const ContractHooks* hooks = installedContractHooks.load(std::memory_order_acquire);
    if (!hooks)
        throw std::logic_error("the contracts' change hooks were not installed");
    return *hooks;
}

} // namespace Objects
