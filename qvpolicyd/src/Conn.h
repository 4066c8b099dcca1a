#pragma once
// The Postfix side of the policy daemon: one connection object per accepted
// client. PolicyConn speaks the policy delegation protocol (name=value lines
// ended by an empty line), LookupConn the socketmap protocol (netstrings).
//
// Both parsers tell "need more bytes" (0 consumed) apart from "malformed".
// What a client may make us hold is bounded: the socket's 4096-byte read
// buffer for one line or netstring, and a number of lines per policy request.
//
// Threading: the worker's loop thread only. A connection never deletes
// itself; finish() hands it to its owner, which deletes it later on the loop.

#include "libtessel/Socket/Socket.h"

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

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
    void send(const std::vector<unsigned char>& data);
    void send(const std::string& data);
    void send(const char* data, size_t len);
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
    // line feed.
    static size_t getPolicyLine(const unsigned char* data, size_t len, std::string* name, std::string* value,
        bool* endOfRequest);
    size_t handleRequest(const unsigned char* data, size_t len, bool bufferFull);

private:
    // Drops the connection over a request that cannot be taken.
    size_t refuse(size_t len, const char* why);

    QVPolicyD* _policyd;
    bool _lookupIsLocal;
    std::map<std::string, std::string> _attributes;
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
    static size_t getLookupLine(const unsigned char* data, size_t len, std::string* payload);
    void sendLookupMessage(const std::string& payload);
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
