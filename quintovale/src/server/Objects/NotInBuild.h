#pragma once
// The one failure of every stand-in for an object whose subsystem is not
// built yet: the caller's error handling logs it, and nothing pretends that
// the work was done. Its own type lets a caller that goes on with other work
// (the system information of an agent) tell it from a real failure.

#include <stdexcept>
#include <string>

namespace Objects {

class NotInBuildError : public std::runtime_error {
public:
    explicit NotInBuildError(const std::string& what) : std::runtime_error(what + ": not part of this build") {}
};

[[noreturn]] inline void notInBuild(const std::string& what)
{
    throw NotInBuildError(what);
}

} // namespace Objects
