/*
 * Sends one mail to spamd and turns the text that comes back into two numbers. spamdCheck connects
 * through connectTo, writes the whole request, closes its sending side, reads until spamd closes
 * or the size limit is met, and hands the bytes to parseSpamdAnswer. That parser touches no
 * socket, so it can be run on plain strings. A failure at one of these steps leaves its reason in
 * `error` and ends the call with nullopt, and no connection is kept for the next mail.
 */
#include "Spamd.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qvsam {

namespace {

// Owns the socket for one call: the early returns in spamdCheck need no close of their own, and -1
// means there is nothing to close.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool connectTo(const std::string& address, int timeoutSeconds, Fd& sock, std::string& error)
{
    sockaddr_storage to{};
    socklen_t length = 0;
    int family = AF_UNIX;
    if (address.rfind("unix:", 0) == 0) {
        sockaddr_un un{};
        const std::string path = address.substr(5);
        // A path that fills sun_path is refused too, as the terminating zero, which un{} provides,
        // needs the last byte.
        if (path.empty() || path.size() >= sizeof un.sun_path) {
            error = "no usable socket path";
            return false;
        }
        un.sun_family = AF_UNIX;
        std::memcpy(un.sun_path, path.data(), path.size());
        std::memcpy(&to, &un, sizeof un);
        length = sizeof un;
    } else if (address.rfind("inet:", 0) == 0) {
        // The last colon splits off the port, so an IPv6 host may hold colons itself:
        // "inet:[::1]:783" gives "[::1]", then "::1" without the brackets.
        const size_t colon = address.rfind(':');
        std::string host = address.substr(5, colon - 5);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        addrinfo hints{};
        // Numeric only: no name lookup can hold up the call before the socket's timeouts apply.
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        // With "inet:783" the last colon is the one at index 4, so there is no host, and this is
        // refused before getaddrinfo runs.
        if (colon <= 5 || ::getaddrinfo(host.c_str(), address.substr(colon + 1).c_str(), &hints, &found) != 0) {
            error = "not a numeric address and port: " + address;
            return false;
        }
        std::memcpy(&to, found->ai_addr, found->ai_addrlen);
        length = found->ai_addrlen;
        family = found->ai_family;
        ::freeaddrinfo(found);
    } else {
        error = "neither unix: nor inet: " + address;
        return false;
    }
    sock.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock.fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    // Set before connect, because on Linux the send timeout limits the connect as well. The limit
    // holds for each blocking call, not for their sum.
    timeval tv{timeoutSeconds, 0};
    ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
        error = std::string("cannot reach spamd at ") + address + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

std::optional<SpamdAnswer> parseSpamdAnswer(const std::string& answer, std::string& error)
{
    const size_t eol = answer.find("\r\n");
    const std::string status = answer.substr(0, eol);
    if (status.rfind("SPAMD/", 0) != 0 || status.find(" 0 EX_OK") == std::string::npos) {
        error = "spamd answered: " + status.substr(0, 120);
        return std::nullopt;
    }
    const size_t at = answer.find("\r\nSpam: ");
    if (at == std::string::npos) {
        error = "spamd's answer has no Spam line";
        return std::nullopt;
    }
    // The 8 is the length of "\r\nSpam: ". For "True ; 15.0 / 5.0" the semicolon is at 5 and the
    // slash at 12, so the score is read from 6 and the level from 13.
    const std::string line = answer.substr(at + 8, answer.find("\r\n", at + 8) - at - 8);
    const size_t semi = line.find(';'), slash = line.find('/');
    if (semi == std::string::npos || slash == std::string::npos || slash < semi) {
        error = "spamd's Spam line is malformed: " + line.substr(0, 120);
        return std::nullopt;
    }
    char* end = nullptr;
    SpamdAnswer out;
    out.score = std::strtod(line.c_str() + semi + 1, &end);
    out.required = std::strtod(line.c_str() + slash + 1, nullptr);
    // strtod leaves `end` at its start when it finds no number, and it accepts "nan" and "inf",
    // hence the finite test.
    if (end == line.c_str() + semi + 1 || !std::isfinite(out.score) || !std::isfinite(out.required)) {
        error = "spamd's score is not a number: " + line.substr(0, 120);
        return std::nullopt;
    }
    return out;
}

std::optional<SpamdAnswer> spamdCheck(const std::string& address, const std::string& user,
                                      const std::string& message, int timeoutSeconds, std::string& error)
{
    Fd sock;
    if (!connectTo(address, timeoutSeconds, sock, error))
        return std::nullopt;
    // Content-length counts the mail alone, not these request headers.
    std::string request = "CHECK SPAMC/1.5\r\nContent-length: " + std::to_string(message.size()) + "\r\n";
    if (!user.empty())
        request += "User: " + user + "\r\n";
    request += "\r\n";
    request += message;
    for (size_t sent = 0; sent < request.size();) {
        // send may take only part of the request, so the loop goes on from `sent`. MSG_NOSIGNAL
        // turns a connection closed by spamd into an error here instead of a SIGPIPE that would
        // end the process.
        const ssize_t n = ::send(sock.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            error = std::string("cannot send the mail to spamd: ") + std::strerror(errno);
            return std::nullopt;
        }
        sent += static_cast<size_t>(n);
    }
    ::shutdown(sock.fd, SHUT_WR);
    // The answer to CHECK is a status line and a few headers.
    std::string answer;
    char buf[1024];
    // The size is tested before each read, so the answer can reach 8191 + 1024 = 9215 bytes at
    // most.
    while (answer.size() < 8192) {
        const ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
        if (n < 0) {
            error = std::string("spamd did not answer: ") + std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0)
            break;
        answer.append(buf, static_cast<size_t>(n));
    }
    return parseSpamdAnswer(answer, error);
}

} // namespace qvsam
