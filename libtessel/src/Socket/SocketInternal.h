#pragma once
// What the socket's reading and writing halves both use of OpenSSL's error
// queue, the record size their TLS writes and reads agree on, and how plain
// output in pieces is handed to the kernel.

#include <openssl/err.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace socket_internal {

inline constexpr unsigned char kSocketLog = 1;
// Small pieces of output (an answer's head and body) are sealed together
// into one record up to this size: every record costs its own encryption,
// its own 22 bytes of framing and its own system call.
inline constexpr size_t kTlsRecordFill = 16384;
// A plain socket's small output in a few pieces is joined into one buffer
// up to this size and sent whole: the kernel takes one buffer by send for
// less than the message header and vector of pieces a sendmsg has it copy
// in and check, more than copying up to 4 KiB here costs; past 8 KiB the
// copy costs more.
inline constexpr size_t kJoinedSendMax = 4096;
inline constexpr int kJoinedSendPieces = 8;

// What the kernel takes, as sendmsg would: a part of the pieces' bytes in
// their order, or -1 with errno.
inline ssize_t sendPieces(int fd, const struct iovec* iov, int count)
{
    if (count == 1)
        return ::send(fd, iov[0].iov_base, iov[0].iov_len, MSG_NOSIGNAL);
    if (count <= kJoinedSendPieces) {
        size_t total = 0;
        for (int i = 0; i < count; ++i)
            total += iov[i].iov_len;
        if (total <= kJoinedSendMax) {
            unsigned char joined[kJoinedSendMax];
            size_t at = 0;
            for (int i = 0; i < count; ++i) {
                // An empty piece may have no base (an empty vector's data()).
                if (iov[i].iov_len == 0)
                    continue;
                std::memcpy(joined + at, iov[i].iov_base, iov[i].iov_len);
                at += iov[i].iov_len;
            }
            return ::send(fd, joined, total, MSG_NOSIGNAL);
        }
    }
    struct msghdr msg {};
    msg.msg_iov = const_cast<struct iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}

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
