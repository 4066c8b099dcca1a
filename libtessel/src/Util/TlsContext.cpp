#include "libtessel/Util/TlsContext.h"

#include "Util/TlsOpenSsl.h"
#include "libtessel/Util/TlsCert.h"
#include "libtessel/Util/TlsException.h"
#include "libtessel/Util/TlsKey.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using namespace tls;

TlsContext::TlsContext(mode_t mode) : _mode(mode)
{
    createContext();
}

TlsContext::~TlsContext()
{
    SSL_CTX_free(_ctx);
}

void TlsContext::createContext()
{
    const SSL_METHOD* method = _mode == SERVER   ? TLS_server_method()
                               : _mode == CLIENT ? TLS_client_method()
                                                 : TLS_method();
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (!ctx)
        throw TlsException::withStack("Can't create new SSL context");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION
                                 | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    // TLS 1.3's suites, AES-128-GCM first (OpenSSL's own order puts the
    // 256-bit key first): both keys are beyond any search, and the shorter
    // one seals and opens a bulk transfer's records about a tenth faster.
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_free(_ctx);
    _ctx = ctx;
}

void TlsContext::installCallbacks()
{
    if (_alpnSet) {
        SSL_CTX_set_alpn_select_cb(_ctx, alpnSelectProtoCb, this);
        SSL_CTX_set_next_protos_advertised_cb(_ctx, alpnNextProtoCb, this);
        // A client offers the same list (the control protocol's agents name
        // "qvcp/1"); OpenSSL copies it.
        if (_mode == CLIENT && !_alpnWire.empty())
            SSL_CTX_set_alpn_protos(_ctx, _alpnWire.data(), static_cast<unsigned int>(_alpnWire.size()));
    }
    if (_keyLog.is_open()) {
        SSL_CTX_set_app_data(_ctx, this);
        SSL_CTX_set_keylog_callback(_ctx, _keylog_callback);
    }
}

void TlsContext::cert(const TlsCert& cert)
{
    if (_certSet) {
        createContext();
        installCallbacks();
    }
    X509Ptr copy(cert.x509() ? X509_dup(cert.x509()) : nullptr);
    if (!copy || SSL_CTX_use_certificate(_ctx, copy.get()) != 1)
        throw TlsException::withStack("Error while setting certificate");
    for (int i = 0; cert.chain() && i < sk_X509_num(cert.chain()); ++i) {
        X509Ptr extra(X509_dup(sk_X509_value(cert.chain(), i)));
        if (!extra || SSL_CTX_add_extra_chain_cert(_ctx, extra.get()) != 1)
            throw TlsException::withStack("Error while setting certificate");
        extra.release();
    }
    _certSet = true;
}

void TlsContext::cert(const std::string& path)
{
    if (_certSet) {
        createContext();
        installCallbacks();
    }
    if (SSL_CTX_use_certificate_chain_file(_ctx, path.c_str()) != 1)
        throw TlsException::withStack("Error while loading certificate chain file '" + path + "'");
    _certSet = true;
}

void TlsContext::key(const TlsKey& key)
{
    if (!key.pkey() || SSL_CTX_use_PrivateKey(_ctx, key.pkey()) != 1)
        throw TlsException::withStack("Error while setting private key");
}

void TlsContext::key(const std::string& path)
{
    if (SSL_CTX_use_PrivateKey_file(_ctx, path.c_str(), SSL_FILETYPE_PEM) != 1)
        throw TlsException::withStack("Error while loading private key file '" + path + "'");
}

void TlsContext::chain(const std::list<TlsCert>& chain)
{
    SSL_CTX_clear_extra_chain_certs(_ctx);
    for (const TlsCert& c : chain) {
        X509* copy = c.x509() ? X509_dup(c.x509()) : nullptr;
        if (copy && SSL_CTX_add_extra_chain_cert(_ctx, copy) != 1)
            X509_free(copy);
    }
    ERR_clear_error();
}

void TlsContext::ca(const unsigned char* der, unsigned long length)
{
    X509StorePtr store(X509_STORE_new());
    if (!store)
        throw TlsException::withStack("X509_STORE_new() failed");
    const unsigned char* p = der;
    const unsigned char* end = der + length;
    while (p < end) {
        X509Ptr cert(d2i_X509(nullptr, &p, end - p));
        if (!cert)
            throw TlsException::withStack("d2i_X509() failed");
        if (X509_STORE_add_cert(store.get(), cert.get()) != 1)
            throw TlsException::withStack("X509_STORE_add_cert() failed");
    }
    SSL_CTX_set_cert_store(_ctx, store.release());
    SSL_CTX_set_verify(_ctx, _mode == CLIENT ? SSL_VERIFY_PEER : SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       nullptr);
}

void TlsContext::alpn(std::list<std::string> protocols)
{
    std::vector<unsigned char> wire;
    for (const auto& p : protocols) {
        if (p.empty() || p.size() > 255)
            throw std::runtime_error("Invalid ALPN protocol string");
        wire.push_back(static_cast<unsigned char>(p.size()));
        wire.insert(wire.end(), p.begin(), p.end());
    }
    _alpn = std::move(protocols);
    _alpnWire = std::move(wire);
    _alpnSet = true;
    installCallbacks();
}

int TlsContext::alpnSelectProtoCb(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                                  unsigned int inlen, void* arg)
{
    auto* self = static_cast<TlsContext*>(arg);
    if (inlen == 0)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    for (unsigned int i = 0; i < inlen;) {
        unsigned int len = in[i];
        if (i + 1 + len > inlen)
            return SSL_TLSEXT_ERR_NOACK;
        const unsigned char* name = in + i + 1;
        for (const auto& p : self->_alpn) {
            if (p.size() == len && memcmp(p.data(), name, len) == 0) {
                *out = name;
                *outlen = static_cast<unsigned char>(len);
                return SSL_TLSEXT_ERR_OK;
            }
        }
        i += 1 + len;
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

int TlsContext::alpnNextProtoCb(SSL*, const unsigned char** out, unsigned int* outlen, void* arg)
{
    auto* self = static_cast<TlsContext*>(arg);
    *out = self->_alpnWire.data();
    *outlen = static_cast<unsigned int>(self->_alpnWire.size());
    return SSL_TLSEXT_ERR_OK;
}

void TlsContext::setKeyLog(const std::string& path)
{
    if (path.empty()) {
        SSL_CTX_set_keylog_callback(_ctx, nullptr);
        if (_keyLog.is_open())
            _keyLog.close();
        return;
    }
    if (_keyLog.is_open())
        _keyLog.close();
    // The file holds session secrets: it is created 0600 by the open call
    // itself, and an existing file is narrowed before anything is written.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        throw std::runtime_error("Can't open '" + path + "': " + strerror(errno));
    if (fchmod(fd, 0600) != 0) {
        int err = errno;
        ::close(fd);
        throw std::runtime_error("Can't open '" + path + "': " + strerror(err));
    }
    // The stream writes through this very descriptor. Opening the path a
    // second time would give one without close-on-exec, through which every
    // program this process runs could read the secrets, and it might no
    // longer be the file that was just narrowed.
    __gnu_cxx::stdio_filebuf<char> file(fd, std::ios::out | std::ios::app);
    if (!file.is_open()) {
        int err = errno;
        ::close(fd);
        throw std::runtime_error("Can't open '" + path + "': " + strerror(err));
    }
    *_keyLog.rdbuf() = std::move(file);
    _keyLog.clear();
    SSL_CTX_set_app_data(_ctx, this);
    SSL_CTX_set_keylog_callback(_ctx, _keylog_callback);
}

void TlsContext::_keylog_callback(const SSL* ssl, const char* line)
{
    auto* self = static_cast<TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (!self || !self->_keyLog.is_open())
        return;
    self->_keyLog << line << '\n';
    self->_keyLog.flush();
}

SSL* TlsContext::newConnection(int fd)
{
    SSL* ssl = SSL_new(_ctx);
    if (!ssl)
        throw TlsException::withStack("Error while creating SSL object");
    if (SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        throw TlsException::withStack("Can't attach SSL object to fd");
    }
    if (_mode == CLIENT)
        SSL_set_connect_state(ssl);
    else
        SSL_set_accept_state(ssl);
    return ssl;
}
