#pragma once
// One X.509 certificate with an optional chain of further certificates.
// The getters fill caches, so one object must not be used by two threads at
// the same time; separate objects are independent.

#include "libtessel/Util/Date.h"

#include <list>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct X509_name_st X509_NAME;
typedef struct bio_st BIO;
struct stack_st_X509;
struct stack_st_GENERAL_NAME;

class TlsKey;

class TlsCert {
public:
    // Keeps a duplicate of cert and a counted reference to each certificate
    // of chain (which may be null or empty); the caller keeps its own.
    TlsCert(const X509* cert, stack_st_X509* chain);
    // The first certificate of the PEM text is the certificate, the others
    // its chain; keys and revocation lists in the text are skipped.
    TlsCert(const char* pem, const char* passphrase);
    // A PEM file of at most 20480 bytes.
    explicit TlsCert(const char* path);
    TlsCert(TlsCert&& other) noexcept;
    TlsCert& operator=(TlsCert&& other) noexcept;
    TlsCert(const TlsCert&) = delete;
    TlsCert& operator=(const TlsCert&) = delete;
    ~TlsCert();

    void loadFromBio(BIO* bio, const char* passphrase);
    static std::list<TlsCert> loadChain(const std::string& pem);

    std::string pem() const;
    std::string chainPem() const;
    X509* x509() const { return _cert; }
    stack_st_X509* chain() const { return _chain; }

    // commonName values joined by one blank.
    std::string getSubjectName() const;
    std::string getIssuerName() const;
    static std::list<std::string> getName(X509_NAME* name, int nid);

    // DNS names, e-mail addresses, URIs and IP addresses, in order.
    std::list<std::string> getSan() const;
    static std::list<std::string> getSan(const stack_st_GENERAL_NAME* names);

    // "03:A1:FF" for the serial bytes 03 A1 FF.
    std::string getSerial() const;
    std::vector<unsigned char> getSerialVec() const;
    std::vector<unsigned char> getAuthKeyId() const;

    // Start and end of validity, UTC, to the second.
    Date notBefore() const;
    Date notAfter() const;

    bool hasOcsp() const;
    std::string getComment() const;
    bool isKey(const TlsKey& key) const;

    // True when each certificate of cert, list... is issued by the next one
    // (the order a TLS server sends them). Validity dates and trust anchors
    // are not looked at.
    static bool validateChain(TlsCert* cert, const std::list<TlsCert>& list);

private:
    struct Adopt {};
    TlsCert(Adopt, X509* cert);
    void clearCaches();

    mutable std::string _comment;
    mutable std::string _subjectName;
    mutable std::string _issuerName;
    mutable Date _notBefore{static_cast<time_t*>(nullptr)};
    mutable Date _notAfter{static_cast<time_t*>(nullptr)};
    mutable std::list<std::string> _san;
    mutable std::string _serial;
    X509* _cert = nullptr;
    stack_st_X509* _chain = nullptr;
};
