#pragma once
// The one failure of every stand-in for an object whose subsystem is not
// built yet: the caller's error handling logs it, and nothing pretends that
// the work was done.

#include <stdexcept>
#include <string>

namespace Objects {

[[noreturn]] inline void notInBuild(const std::string& what)
{
    throw std::runtime_error(what + ": not part of this build");
}

} // namespace Objects
