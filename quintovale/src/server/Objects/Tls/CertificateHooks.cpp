#include "server/Objects/Tls/CertificateHooks.h"

#include <atomic>
#include <stdexcept>
#include <utility>

namespace Objects {

namespace {

// Never freed: a reader may hold the previous one while it is swapped.
std::atomic<const CertificateHooks*> installedDeploy{nullptr};

} // namespace

void CertificateHooks::install(CertificateHooks hooks)
{
    if (!hooks.deploy)
        throw std::logic_error("CertificateHooks::install: the deployment is needed");
    installedDeploy.store(new CertificateHooks(std::move(hooks)), std::memory_order_release);
}

const CertificateHooks& CertificateHooks::get()
{
    const CertificateHooks* hooks = installedDeploy.load(std::memory_order_acquire);
    if (!hooks)
        throw std::logic_error("the certificates' change hook was not installed");
    return *hooks;
}

} // namespace Objects
