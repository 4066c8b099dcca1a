#pragma once
// Private keys (RSA and EC) over OpenSSL 3's EVP_PKEY. A key never changes
// after construction, so a built key may be read from several threads.
//
// TlsKeyEc and TlsKeyRsa inherit TlsKey virtually: a class elsewhere may derive
// from one of them and from a base of its own, construct TlsKey itself with
// the matching type, and use these constructors only to fill the key handle.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

class TlsKey {
public:
    enum types : int32_t {
        EC = 0,
        RSA = 1,
    };

    explicit TlsKey(types type);
    virtual ~TlsKey();
    TlsKey(const TlsKey&) = delete;
    TlsKey& operator=(const TlsKey&) = delete;

    virtual std::string getTypeString() const = 0;

    // The first private key of a PEM file of at most 20480 bytes; a key that
    // is not the first PEM object is still found, with an error logged.
    static std::unique_ptr<TlsKey> loadFile(const char* path, const char* passphrase);
    static std::unique_ptr<TlsKey> loadString(const char* data, unsigned long length, const char* passphrase);
    // "rsa-1024", "rsa-2048", "rsa-4096", "ec-prime256v1", "ec-secp384r1",
    // "ec-secp521r1" (names stored in the database; compared exactly).
    static std::unique_ptr<TlsKey> generate(const std::string& algorithm);

    std::string pem() const;
    std::string pemPublic() const;
    std::vector<unsigned char> derPublic() const;
    std::vector<unsigned char> derPublicSpki() const;

    // Lent for the lifetime of this object.
    EVP_PKEY* pkey() const { return _key; }
    types getType() const { return _type; }

protected:
    EVP_PKEY* _key = nullptr;
    types _type;
};

class TlsKeyEc : public virtual TlsKey {
public:
    enum curveTypes : int32_t {
        P256 = 0,
        P384 = 1,
        P521 = 2,
    };

    static const std::map<curveTypes, const char*> _curveNameMap;
    static const std::map<curveTypes, int> _curveNidMap;

    // Keeps its own duplicate; the caller keeps its key.
    explicit TlsKeyEc(EVP_PKEY* key);
    explicit TlsKeyEc(curveTypes curve);
    explicit TlsKeyEc(const char* pem);
    // Public keys in SubjectPublicKeyInfo form are accepted; *der is advanced
    // past the bytes decoded.
    TlsKeyEc(const unsigned char** der, unsigned long length);
    // From the private scalar as unsigned big-endian bytes.
    TlsKeyEc(curveTypes curve, const std::vector<unsigned char>& value);

    std::string getTypeString() const override;
    ~TlsKeyEc() override;

    // OpenSSL's group name ("prime256v1", "secp384r1", ...), "unknown" when
    // it cannot be read.
    std::string getCurveName() const;
};

class TlsKeyRsa : public virtual TlsKey {
public:
    // Keeps its own duplicate; the caller keeps its key.
    explicit TlsKeyRsa(EVP_PKEY* key);
    explicit TlsKeyRsa(unsigned short bits);
    explicit TlsKeyRsa(const char* pem);

    std::string getTypeString() const override;
    ~TlsKeyRsa() override;

    unsigned short size() const;
};
