#include "libtessel/Util/TlsException.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

TlsException::TlsException(const std::string& message) : std::runtime_error(message) {}

TlsException::TlsException(const char* message) : std::runtime_error(message) {}

TlsException::~TlsException() = default;

TlsException TlsException::withStack(const std::string& text)
{
    // OpenSSL loads its error texts lazily; without this a failure before the
    // first TLS set-up would read as bare numbers.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    const char* func = nullptr;
    unsigned long code = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr);
    if (code == 0)
        return TlsException(text);

    std::string message = text;
    if (const char* reason = ERR_reason_error_string(code))
        message.append(": ").append(reason);
    else
        message.append(": (").append(std::to_string(code)).append(")");

    // The first error is where the failure was found; later ones are the
    // callers that passed it up, so the list reads outermost first.
    std::string functions = func ? func : "";
    while (ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr) != 0) {
        if (func && *func)
            functions = std::string(func) + ":" + functions;
    }
    message.append(" (").append(functions).append(")");
    return TlsException(message);
}
