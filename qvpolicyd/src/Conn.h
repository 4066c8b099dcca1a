#pragma once
// The Postfix side of the policy daemon: one connection object per accepted
// client. PolicyConn speaks the policy delegation protocol (name=value lines
// ended by an empty line), LookupConn the socketmap protocol (netstrings).
//
// Both parsers tell "need more bytes" (0 consumed) apart from "malformed".
// What a client may make us hold is bounded: the socket's 4096-byte read
// buffer for one line or netstring, and a number of lines per policy request.
// Lines are read as views into the socket's buffer; of a policy request only
// the one attribute that decides (sasl_username) is kept, and copied only
// when the request goes on past the bytes of one read.
//
// Threading: the worker's loop thread only. A connection never deletes
// itself; finish() hands it to its owner, which deletes it later on the loop.

#include "libtessel/Socket/Socket.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

struct iovec;
class QVPolicyD;

class Conn {
public:
    Conn(Socket&& socket, std::function<void(Conn*)> finish);
    virtual ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    virtual size_t ioRead(const unsigned char* data, size_t len, bool bufferFull) = 0;
    virtual void socketClosedHandler() = 0;

    void wantRead(bool on);
    // The bytes are the caller's again on return: what the peer cannot take
    // at once is copied into the socket's output.
    void send(std::string_view data);
    void send(const struct iovec* pieces, int count);
    void finish();

protected:
    Socket _socket;
    std::function<void(Conn*)> _finish;
};

class PolicyConn : public Conn {
public:
    // Postfix sends a few dozen attributes; a request of more lines than
    // this is no request of Postfix and is refused before it costs memory.
    static constexpr size_t maxRequestLines = 1000;
    // A Postfix request is one or two kilobytes.
    static constexpr size_t maxRequestBytes = 64 * 1024;

    PolicyConn(Socket&& socket, std::function<void(Conn*)> finish, QVPolicyD* policyd, bool lookupIsLocal);
    ~PolicyConn() override;

    size_t ioRead(const unsigned char* data, size_t len, bool bufferFull) override;
    void socketClosedHandler() override;

    // 0 while the line is incomplete, else the bytes of the line with its
    // line feed. name and value point into data; both are empty for a line
    // without "=".
    static size_t getPolicyLine(const unsigned char* data, size_t len, std::string_view* name,
        std::string_view* value, bool* endOfRequest);
    size_t handleRequest(const unsigned char* data, size_t len, bool bufferFull);

private:
    // Drops the connection over a request that cannot be taken.
    size_t refuse(size_t len, const char* why);

    QVPolicyD* _policyd;
    bool _lookupIsLocal;
    // The request's first sasl_username, held here only while the request
    // goes on in a later read.
    std::string _user;
    bool _hasUser = false;
    size_t _lines = 0;
    size_t _bytes = 0;
    bool _refused = false;
};

class LookupConn : public Conn {
public:
    LookupConn(Socket&& socket, std::function<void(Conn*)> finish, QVPolicyD* policyd, bool lookupIsLocal);
    ~LookupConn() override;

    size_t ioRead(const unsigned char* data, size_t len, bool bufferFull) override;
    void socketClosedHandler() override;

    // 0 while incomplete; throws std::runtime_error "TEMP unknown request
    // detected" for a malformed netstring, also one that could never fit the
    // read buffer.
    // The payload points into data.
    static size_t getLookupLine(const unsigned char* data, size_t len, std::string_view* payload);
    void sendLookupMessage(std::string_view payload);
    size_t handleRequest(const unsigned char* data, size_t len);

    // Whether a lookup from a local peer with this group counts the mail:
    // only the postdrop group's lookups count; over TCP, or without a
    // postdrop group, every lookup counts.
    static bool countsLookup(bool lookupIsLocal, int postdropGid, int peerGid);

private:
    QVPolicyD* _policyd;
    bool _lookupIsLocal;
    bool _done = false;
};
