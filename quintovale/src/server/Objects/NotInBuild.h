#pragma once
// The one failure of every stand-in for an object whose subsystem is not
// built yet: the caller's error handling logs it, and nothing pretends that
// the work was done. Its own type lets a caller that goes on with other work
// (the system information of an agent) tell it from a real failure.

#include "libtessel/Util/Log.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace Objects {

// A not-available failure: an HTTP or WebSocket request that reaches a
// stand-in is answered 503 and logged as what it is, not as a fault of the
// panel (500 with emergency lines).
class NotInBuildError : public basic_Object::NotAvailableException {
public:
    explicit NotInBuildError(const std::string& what)
        : basic_Object::NotAvailableException(what + ": not part of this build")
    {
    }
};

[[noreturn]] inline void notInBuild(const std::string& what)
{
    throw NotInBuildError(what);
}

// The answer of a deletion that would have to reach an agent: true when
// the contract has none of these objects; otherwise they stay, and the
// caller waits as it would for an agent that has not answered yet. Never
// reports objects gone that are still there.
inline bool nothingLeftToDelete(uint64_t left, const char* what, uint64_t contractId)
{
    if (left == 0)
        return true;
    Log::logf(Log::DEBUG, 0, nullptr, 0, "%lu %s of account %lu wait: deleting them is not part of this build",
              static_cast<unsigned long>(left), what, static_cast<unsigned long>(contractId));
    return false;
}

} // namespace Objects
