/*
 * Runs the four change classes' install() calls one after another; it takes no arguments and
 * returns nothing.
 */
#include "server/Objects/Changes/InstallChanges.h"

#include "server/Objects/Changes/CertificateChange.h"
#include "server/Objects/Changes/ContractChange.h"
#include "server/Objects/Changes/HostChange.h"
#include "server/Objects/Changes/ServerChange.h"

namespace Objects {

void installChanges()
{
    ServerChange::install();
    ContractChange::install();
    CertificateChange::install();
    // Subdomain::save reaches HostChange through this hook; without it the hook's get() throws
    // std::logic_error.
    HostChange::install();
}

} // namespace Objects
