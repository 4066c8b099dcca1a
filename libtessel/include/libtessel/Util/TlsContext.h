#pragma once
// One OpenSSL context for a listener or a connecting client, and the SSL
// objects of its connections. Configure it fully before the first connection
// is made from it; afterwards it is used on the event-loop thread only (the
// handshakes, and so the ALPN and key-log callbacks, run there). It must
// outlive every connection made from it: the callbacks reach this object.

#include <cstdint>
#include <fstream>
#include <list>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

class TlsCert;
class TlsKey;

class TlsContext {
public:
    enum mode_t : int32_t {
        SERVER = 0,
        CLIENT = 1,
        BOTH = 2,
    };

    explicit TlsContext(mode_t mode);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    mode_t getMode() const { return _mode; }

    // A second certificate starts a fresh OpenSSL context: key and chain (and
    // trust anchors) must be set again. Earlier connections keep the old one.
    void cert(const TlsCert& cert);
    void cert(const std::string& path);
    void key(const TlsKey& key);
    void key(const std::string& path);
    void chain(const std::list<TlsCert>& chain);
    // DER certificates back to back; switches peer verification on (servers
    // then require a client certificate).
    void ca(const unsigned char* der, unsigned long length);
    // Protocols this side accepts in the server role (the client's order of
    // preference decides) and offers in the client role.
    void alpn(std::list<std::string> protocols);
    // Session secrets in the NSS key-log format, for debugging captures; an
    // empty path stops logging.
    void setKeyLog(const std::string& path);

    // A new SSL object for the descriptor, in connect state for CLIENT and in
    // accept state otherwise; the caller owns it (SSL_free).
    SSL* newConnection(int fd);

    static int alpnSelectProtoCb(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                                 const unsigned char* in, unsigned int inlen, void* arg);
    static int alpnNextProtoCb(SSL* ssl, const unsigned char** out, unsigned int* outlen, void* arg);
    static void _keylog_callback(const SSL* ssl, const char* line);

private:
    void createContext();
    void installCallbacks();

    mode_t _mode;
    SSL_CTX* _ctx = nullptr;
    std::list<std::string> _alpn;
    std::vector<unsigned char> _alpnWire;
    // An empty list set on purpose still refuses every client that offers
    // ALPN, so "set" is not the same as "non-empty".
    bool _alpnSet = false;
    bool _certSet = false;
    std::ofstream _keyLog;
};
