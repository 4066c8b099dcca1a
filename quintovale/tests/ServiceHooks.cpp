// Linked into every test program of the panel (servicehooks.cmake): the
// server registry, the contracts, the hosts and the certificates reach the
// services through hooks that the panel process installs at start, and the
// cases that call them without starting a process need the same ones, from
// the same list.

#include "server/Objects/Changes/InstallChanges.h"

namespace {

const bool kInstalled = [] {
    Objects::installChanges();
    return true;
}();

} // namespace
