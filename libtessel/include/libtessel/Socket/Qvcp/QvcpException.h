#pragma once
// The failure a command handler throws to end a command with a status. The
// handler runner logs it, and answers it or aborts the waiting task with it.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace Qvcp {

// Plain HTTP status numbers, so that the panel can hand them on to a waiting
// HTTP request unchanged.
enum Status : int32_t {
    BadRequest = 400,
    Unauthorized = 401,
    InternalError = 500,
    ServiceUnavailable = 503,
};

class exception : public std::runtime_error {
public:
    exception(Status status, const std::string& text) : std::runtime_error(text), _status(status) {}
    Status status() const { return _status; }

private:
    Status _status;
};

} // namespace Qvcp
