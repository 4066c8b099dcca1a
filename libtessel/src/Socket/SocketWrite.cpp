// The socket's writes, plain and TLS, its shutdown with the lingering close,
// the client's TLS handshake and the peer's certificate.
#include "libtessel/Socket/Socket.h"

#include "SocketInternal.h"

#include "libtessel/Util/Log.h"
#include "libtessel/Util/TlsCert.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

using socket_internal::clearTlsErrors;
using socket_internal::errText;
using socket_internal::kSocketLog;
using socket_internal::kTlsRecordFill;
using socket_internal::reasonOf;

namespace {

constexpr unsigned long kLegacyNegotiationError = 0x0A0000F4;
// A file goes out over TLS a record's worth at a time, read with pread: a
// record the peer could not take yet is offered again from the same
// offset, with the same bytes, as the TLS object requires of a retry.
constexpr size_t kTlsFileStep = 16384;
// What of a file one turn of the write handler seals and sends over TLS:
// each costs its encryption, so other connections get their turns between.
constexpr size_t kTlsFileTurn = 16 * kTlsFileStep;

bool kernelHoldsInput(int fd)
{
    int n = 0;
    return ioctl(fd, FIONREAD, &n) != 0 || n > 0;
}

bool quietHandshakeReason(int reason)
{
    return reason == 155 || reason == 229 || reason == 252 || reason == 267 || reason == 1042;
}

} // namespace

// ---------------------------------------------------------------- writing

// What a plain write that failed returns: 0 when it may be tried again or
// the peer is gone (then closed without a word), -1 on any other failure.
ssize_t Socket::plainWriteFailed(const char* call)
{
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)
        return 0;
    if (err == EPIPE) {
        close();
        return 0;
    }
    Log::logf(Log::INFO, kSocketLog, nullptr, 0, "%s() failed (%d): %s", call, err, strerror(err));
    close();
    return -1;
}

ssize_t Socket::write(const void* data, size_t length)
{
    if (length == 0)
        return 0;
    int fd = _fd.load();
    if (fd == -1)
        return -1;
    if (_tls)
        return tlsWrite(data, length);
    ssize_t r = ::send(fd, data, length, MSG_NOSIGNAL);
    if (r >= 0)
        return r;
    return plainWriteFailed("write");
}

ssize_t Socket::tlsWrite(const void* data, size_t length)
{
    clearTlsErrors();
    int r = SSL_write(_tls, data, static_cast<int>(std::min<size_t>(length, INT32_MAX)));
    if (r > 0)
        return r;
    int e = SSL_get_error(_tls, r);
    switch (e) {
    case SSL_ERROR_WANT_READ:
        _writeWantsRead = true;
        wantRead(true);
        return 0;
    case SSL_ERROR_WANT_WRITE:
        return 0;
    case SSL_ERROR_ZERO_RETURN:
        close();
        return 0;
    default: {
        unsigned long err;
        while ((err = ERR_get_error()) != 0) {
            Log::level_t level = err == kLegacyNegotiationError ? Log::DEBUG : Log::INFO;
            Log::logf(level, kSocketLog, nullptr, 0, "SSL write error: %i / %s", e, errText(err).c_str());
            _lastTlsErr = err;
        }
        close();
        return -1;
    }
    }
}

ssize_t Socket::tlsWriteOnce(const void* data, size_t length)
{
    if (length == 0 || _fd.load() == -1)
        return 0;
    clearTlsErrors();
    int r = SSL_write(_tls, data, static_cast<int>(std::min<size_t>(length, INT32_MAX)));
    return r > 0 ? r : 0;
}

ssize_t Socket::tlsWritev(const struct iovec* iov, int count, bool once)
{
    auto writeOne = [&](const void* data, size_t length) { return once ? tlsWriteOnce(data, length) : write(data, length); };
    int first = 0;
    while (first < count && iov[first].iov_len == 0)
        ++first;
    if (first == count)
        return 0;
    // A retried write must offer at least the bytes of the attempt before:
    // the fill depends only on the queue's front, which only grows behind.
    if (iov[first].iov_len >= kTlsRecordFill) {
        ssize_t total = 0;
        for (int i = first; i < count; ++i) {
            if (iov[i].iov_len == 0)
                continue;
            ssize_t r = writeOne(iov[i].iov_base, iov[i].iov_len);
            if (r == 0)
                return total;
            if (r < 0)
                return total > 0 ? total : r;
            total += r;
            if (static_cast<size_t>(r) < iov[i].iov_len)
                return total;
        }
        return total;
    }
    unsigned char record[kTlsRecordFill];
    size_t filled = 0;
    for (int i = first; i < count && filled < sizeof record; ++i) {
        // An empty part may have no base at all, which memcpy must not see
        // even for no bytes.
        if (iov[i].iov_len == 0)
            continue;
        size_t n = std::min(iov[i].iov_len, sizeof record - filled);
        std::memcpy(record + filled, iov[i].iov_base, n);
        filled += n;
    }
    return writeOne(record, filled);
}

ssize_t Socket::writev(const struct iovec* iov, int count)
{
    int fd = _fd.load();
    if (fd == -1)
        return -1;
    if (_tls)
        return tlsWritev(iov, count, false);
    ssize_t r = socket_internal::sendPieces(fd, iov, count);
    if (r >= 0)
        return r;
    return plainWriteFailed("writev");
}

size_t Socket::fileStep() const
{
    return _tls ? kTlsFileTurn : plainFileStep;
}

ssize_t Socket::fileEndedEarly(const char* why)
{
    // The answer announced more than the file now holds (cut shorter while
    // it was sent): the stream cannot be completed, and waiting for bytes
    // that never come would keep the connection, and the loop, busy for
    // good. It is closed, short of what it announced.
    Log::logf(Log::INFO, kSocketLog, nullptr, 0, "A file being sent ended early: %s", why);
    close();
    return -1;
}

ssize_t Socket::sendfile(int fd, off_t offset, size_t count)
{
    int out = _fd.load();
    if (out == -1)
        return -1;
    if (_tls) {
        size_t total = 0;
        char piece[kTlsFileStep];
        while (total < count) {
            const size_t want = std::min(kTlsFileStep, count - total);
            ssize_t got;
            do {
                got = ::pread(fd, piece, want, offset + static_cast<off_t>(total));
            } while (got < 0 && errno == EINTR);
            if (got <= 0 && total > 0)
                break; // the next turn meets it first
            if (got < 0)
                return fileEndedEarly(strerror(errno));
            if (got == 0)
                return fileEndedEarly("the file is shorter than announced");
            ssize_t r = write(piece, static_cast<size_t>(got));
            if (r <= 0)
                return total > 0 ? static_cast<ssize_t>(total) : r;
            total += static_cast<size_t>(r);
        }
        return static_cast<ssize_t>(total);
    }
    // Without an offset the kernel reads from the file's own position, which
    // the queue's offset follows from 0.
    ssize_t r = ::sendfile(out, fd, nullptr, count);
    if (r > 0)
        return r;
    if (r == 0 && count > 0)
        return fileEndedEarly("the file is shorter than announced");
    if (r == 0)
        return 0;
    return plainWriteFailed("sendfile");
}

// ---------------------------------------------------------------- closing

void Socket::shutdown()
{
    _shutdownRequested = true;
    if (_fd.load() == -1) {
        timeouts().remove(this);
        runCloseCb();
        return;
    }
    if (!_out.empty())
        return;
    // Inside the read callback the buffer still holds what the callback is
    // taking; whether input waits is known once it has returned.
    if (_peerDone && _inReadCb && !_tls) {
        _shutdownAfterReadCb = true;
        return;
    }
    doShutdown();
}

void Socket::endOfInput()
{
    // Answers still queued go out first; the peer said it is done sending,
    // not that it stopped reading.
    _shutdownRequested = true;
    if (_out.empty())
        close();
    else
        wantWrite(true);
}

void Socket::doShutdown()
{
    _lingering = true;
    timeouts().remove(this);
    bool closeNow = false;
    if (_tls) {
        ERR_clear_error();
        int r = SSL_shutdown(_tls);
        if (r == 1) {
            closeNow = true;
        } else if (r < 0) {
            int e = SSL_get_error(_tls, r);
            if (e == SSL_ERROR_WANT_WRITE) {
                wantWrite(true);
            } else if (e != SSL_ERROR_WANT_READ) {
                unsigned long err;
                while ((err = ERR_get_error()) != 0)
                    Log::logf(Log::INFO, kSocketLog, nullptr, 0, "SSL shutdown error: %i / %s", e, errText(err).c_str());
                closeNow = true;
            }
        }
    } else if (_inputEnded) {
        // Both sides are done: nothing to linger for.
        closeNow = true;
    } else if (_peerDone && _buffered == 0 && !kernelHoldsInput(_fd.load())) {
        // A close answers unread input with a reset; with none there, the
        // answer and the end of the stream reach the peer as they would
        // after lingering, without the peer's end and a loop turn awaited.
        closeNow = true;
    } else if (::shutdown(_fd.load(), SHUT_WR) != 0) {
        int err = errno;
        if (err != ENOTCONN)
            Log::logf(Log::INFO, kSocketLog, nullptr, 0, "shutdown() failed (%d): %s", err, strerror(err));
        closeNow = true;
    }
    if (closeNow) {
        close();
        runCloseCb();
        return;
    }
    // Lingering: a close right after our last write could make the kernel
    // answer the peer's still-arriving data with a reset, which can destroy
    // the response before the peer has read it. So read and discard for a
    // while and close once the peer has closed its side.
    time_t now = time(nullptr);
    _lingerEnd = now + lingerMax;
    deadline = static_cast<int64_t>(now + lingerIdle);
    timeouts().add(this);
    wantRead(true);
}

void Socket::timeoutHandler()
{
    if (!_lingering) {
        std::string addr;
        try {
            addr = getPeerAddr();
        } catch (const std::exception&) {
        }
        Log::log(Log::INFO, kSocketLog, nullptr, 0, "Socket timeout (" + addr + ")");
    }
    close();
    runCloseCb();
}

void Socket::forceTlsConnect()
{
    if (!_tls)
        throw std::runtime_error("Not a tls socket. can't force connect state!");
    if (SSL_is_server(_tls))
        SSL_set_ssl_method(_tls, TLS_client_method());
    SSL_set_connect_state(_tls);
    ERR_clear_error();
    int r = SSL_do_handshake(_tls);
    if (r == 1)
        return;
    int e = SSL_get_error(_tls, r);
    switch (e) {
    case SSL_ERROR_WANT_WRITE:
        wantWrite(true);
        return;
    case SSL_ERROR_WANT_READ:
        wantRead(true);
        return;
    case SSL_ERROR_ZERO_RETURN:
        close();
        runCloseCb();
        return;
    default: {
        unsigned long err;
        while ((err = ERR_get_error()) != 0) {
            Log::level_t level = quietHandshakeReason(reasonOf(err)) ? Log::DEBUG : Log::INFO;
            Log::logf(level, kSocketLog, nullptr, 0, "SSL handshake error: %i / %s", e, errText(err).c_str());
        }
        close();
        timeouts().remove(this);
        runCloseCb();
    }
    }
}

unsigned long Socket::getLastTlsErrno() const
{
    return _tls ? _lastTlsErr : 0;
}

TlsCert Socket::getPeerCertificate() const
{
    if (!_tls)
        throw std::runtime_error("TLS certificate requested from non-TLS connection");
    X509* cert = SSL_get1_peer_certificate(_tls);
    if (!cert)
        throw std::runtime_error("TLS connection returned no certificate");
    TlsCert result(cert, SSL_get_peer_cert_chain(_tls));
    X509_free(cert);
    return result;
}
