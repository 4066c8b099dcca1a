// Linked into every test program of the panel (servicehooks.cmake): the
// server registry, the contracts, the hosts and the certificates reach the services
// through hooks that the panel process installs at start, and the cases
// that call them without starting a process need the same ones.

#include "server/Objects/Changes/CertificateChange.h"
#include "server/Objects/Changes/ContractChange.h"
#include "server/Objects/Changes/HostChange.h"
#include "server/Objects/Changes/ServerChange.h"

namespace {

const bool kInstalled = [] {
    Objects::ServerChange::install();
    Objects::ContractChange::install();
    Objects::CertificateChange::install();
    Objects::HostChange::install();
    return true;
}();

} // namespace
