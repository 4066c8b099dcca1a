#pragma once
// The exception of the TLS, key and JOSE classes. withStack() drains the
// calling thread's OpenSSL error queue into the message, so it must run on the
// thread whose OpenSSL call failed, before that thread calls OpenSSL again.

#include <stdexcept>
#include <string>

class TlsException : public std::runtime_error {
public:
    explicit TlsException(const std::string& message);
    explicit TlsException(const char* message);
    TlsException(const TlsException&) = default;
    TlsException& operator=(const TlsException&) = default;
    ~TlsException() override;

    // text + ": " + reason of the oldest error + " (" + function names,
    // newest first, joined by ":" + ")"; the text alone when nothing is queued.
    static TlsException withStack(const std::string& text);
};
