/*
 * Passes the roll-out hook on to InstalledHooks and supplies the error texts for an incomplete
 * installation and for a read before the first one.
 */
#include "server/Objects/Tls/CertificateHooks.h"

#include "server/Objects/Core/InstalledHooks.h"

namespace Objects {

void CertificateHooks::install(CertificateHooks hooks)
{
    // Has to be evaluated before the move below, after which the state of hooks.deploy is
    // unspecified.
    const bool complete = static_cast<bool>(hooks.deploy);
    InstalledHooks<CertificateHooks>::install(std::move(hooks), complete,
                                              "CertificateHooks::install: the deployment is needed");
}

const CertificateHooks& CertificateHooks::get()
{
    return InstalledHooks<CertificateHooks>::get("the certificates' change hook was not installed");
}

} // namespace Objects
