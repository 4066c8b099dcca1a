// Linked into every test program of the panel (servicehooks.cmake): the
// server registry reaches the services through hooks that the panel
// process installs at start, and the cases that call the registry without
// starting a process need the same ones.

#include "server/Objects/Changes/ServerChange.h"

namespace {

const bool kInstalled = [] {
    Objects::ServerChange::install();
    return true;
}();

} // namespace
