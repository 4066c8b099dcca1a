#pragma once
// What the socket's reading and writing halves both use of OpenSSL's error
// queue, and the record size their TLS writes and reads agree on.

#include <openssl/err.h>

#include <cstddef>
#include <string>

namespace socket_internal {

inline constexpr unsigned char kSocketLog = 1;
// Small pieces of output (an answer's head and body) are sealed together
// into one record up to this size: every record costs its own encryption,
// its own 22 bytes of framing and its own system call.
inline constexpr size_t kTlsRecordFill = 16384;

// The reason code of a packed OpenSSL 3 error: 23 bits, or 31 for system
// errors (top bit set).
inline int reasonOf(unsigned long err)
{
    if (err & 0x80000000UL)
        return static_cast<int>(err & 0x7FFFFFFFUL);
    return static_cast<int>(err & 0x7FFFFFUL);
}

inline std::string errText(unsigned long err)
{
    char buf[256];
    ERR_error_string_n(err, buf, sizeof buf);
    return buf;
}

// The error queue must be empty before an I/O call for SSL_get_error() to
// tell its outcome. It nearly always is: clearing all its slots on every
// read and write costs more than looking whether there is anything.
inline void clearTlsErrors()
{
    if (ERR_peek_error() != 0)
        ERR_clear_error();
}

} // namespace socket_internal
