// The socket's own and its peer's addresses, ports and credentials.
#include "libtessel/Socket/Socket.h"

#include "libtessel/Util/IpAddress.h"
#include "libtessel/Util/StringUtil.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

// ---------------------------------------------------------------- addresses

namespace {

void addrPortOf(const sockaddr* sa, std::string& addr, std::string& port)
{
    char text[46];
    const void* src;
    unsigned short p;
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        src = &in->sin_addr;
        p = ntohs(in->sin_port);
    } else {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        src = &in6->sin6_addr;
        p = ntohs(in6->sin6_port);
    }
    if (sa->sa_family == AF_INET) {
        // Every new connection: the library's formatter goes through printf.
        const auto* b = static_cast<const unsigned char*>(src);
        char* out = text;
        char* const end = text + sizeof text;
        // Fifteen characters at most; the bound is for the compiler, which
        // cannot see that the numbers fit.
        for (int i = 0; i < 4 && out != end; ++i) {
            if (i)
                *out++ = '.';
            out = std::to_chars(out, end, b[i]).ptr;
        }
        addr.assign(text, out);
    } else {
        if (!inet_ntop(sa->sa_family, src, text, sizeof text))
            throw std::runtime_error(strerror(errno));
        addr = text;
    }
    port = std::to_string(p);
}

// The path of a UNIX address up to its first NUL: empty for an abstract name
// and for an unnamed end.
std::string unixPath(const sockaddr_storage& ss, socklen_t len)
{
    auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
    size_t max = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    max = std::min(max, sizeof un->sun_path);
    return std::string(un->sun_path, strnlen(un->sun_path, max));
}

} // namespace

void Socket::loadPeerAddrPort() const
{
    sockaddr_storage ss {};
    socklen_t len = 128;
    if (getpeername(_fd.load(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        if (errno == ENOTCONN)
            return;
        throw std::runtime_error(strerror(errno));
    }
    switch (ss.ss_family) {
    case AF_INET:
    case AF_INET6:
        addrPortOf(reinterpret_cast<sockaddr*>(&ss), _peerAddr, _peerPort);
        _peerSockaddr.assign(reinterpret_cast<const unsigned char*>(&ss),
                             reinterpret_cast<const unsigned char*>(&ss) + len);
        break;
    case AF_UNIX: {
        // The connecting end of a UNIX connection is normally unnamed, so the
        // listening path, our own name, says more.
        sockaddr_storage local {};
        socklen_t llen = sizeof local;
        if (getsockname(_fd.load(), reinterpret_cast<sockaddr*>(&local), &llen) != 0)
            throw std::runtime_error(strerror(errno));
        _peerAddr = unixPath(local, llen);
        _peerPort.clear();
        struct ucred cred {};
        socklen_t clen = sizeof cred;
        if (getsockopt(_fd.load(), SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0)
            throw std::runtime_error(std::string("can't get peer credentials: ") + strerror(errno));
        _peerPid = cred.pid;
        _peerUid = static_cast<int32_t>(cred.uid);
        _peerGid = static_cast<int32_t>(cred.gid);
        break;
    }
    default:
        break;
    }
    _peerLoaded = true;
}

void Socket::loadServerAddrPort() const
{
    sockaddr_storage ss {};
    socklen_t len = sizeof ss;
    if (getsockname(_fd.load(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        throw std::runtime_error(strerror(errno));
    switch (ss.ss_family) {
    case AF_INET:
    case AF_INET6:
        addrPortOf(reinterpret_cast<sockaddr*>(&ss), _serverAddr, _serverPort);
        break;
    case AF_UNIX:
        _serverAddr = unixPath(ss, len);
        _serverPort.clear();
        break;
    default:
        break;
    }
    _serverLoaded = true;
}

bool Socket::peerKnown() const
{
    if (_peerLoaded)
        return true;
    if (isClosed())
        return false;
    loadPeerAddrPort();
    return _peerLoaded;
}

const std::string& Socket::getPeerAddr() const
{
    return peerKnown() ? _peerAddr : StringUtil::emptyString;
}

const std::string& Socket::getPeerPort() const
{
    return peerKnown() ? _peerPort : StringUtil::emptyString;
}

int32_t Socket::getPeerPid() const
{
    return peerKnown() ? _peerPid : -1;
}

int32_t Socket::getPeerUid() const
{
    return peerKnown() ? _peerUid : -1;
}

int32_t Socket::getPeerGid() const
{
    return peerKnown() ? _peerGid : -1;
}

const std::string& Socket::getServerAddr() const
{
    if (isClosed())
        return StringUtil::emptyString;
    if (!_serverLoaded)
        loadServerAddrPort();
    return _serverAddr;
}

const std::string& Socket::getServerPort() const
{
    if (isClosed())
        return StringUtil::emptyString;
    if (!_serverLoaded)
        loadServerAddrPort();
    return _serverPort;
}

void Socket::setPeerAddress(const struct sockaddr* address, unsigned int length)
{
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6))
        return;
    addrPortOf(address, _peerAddr, _peerPort);
    _peerSockaddr.assign(reinterpret_cast<const unsigned char*>(address),
                         reinterpret_cast<const unsigned char*>(address) + length);
    _peerLoaded = true;
}

std::string Socket::getPeerAddrMasked(uint8_t ipv4Bits, uint8_t ipv6Bits) const
{
    if (!peerKnown())
        return std::string();
    if (!_peerSockaddr.empty()) {
        const auto* sa = reinterpret_cast<const sockaddr*>(_peerSockaddr.data());
        IpAddress ip(sa);
        ip.mask(sa->sa_family == AF_INET ? ipv4Bits : ipv6Bits);
        return ip;
    }
    return "uid:" + std::to_string(_peerUid);
}
