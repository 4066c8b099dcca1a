#pragma once
// A JSON Web Key: an HMAC secret ("oct"), an RSA key or an EC key on P-256,
// P-384 or P-521. Not changed after construction.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

class TlsKey;

class Jwk {
public:
    enum kty_t : int32_t {
        KTY_NONE = 0,
        KTY_OCT = 1,
        KTY_RSA = 2,
        KTY_EC = 3,
    };

    // OpenSSL curve identifier -> JWK "crv", and OpenSSL group name -> "crv".
    static const std::map<int, std::string> _curveNamesNid;
    static const std::map<std::string, std::string> _curveNamesString;

    // Keeps its own duplicate of the key's handle.
    explicit Jwk(const TlsKey& key);
    explicit Jwk(const nlohmann::json& jwk);
    ~Jwk();
    Jwk(const Jwk&) = delete;
    Jwk& operator=(const Jwk&) = delete;

    kty_t getKeyType() const { return _kty; }
    // Only for KTY_OCT.
    const std::vector<unsigned char>& getKeyOctet() const;
    // Only for KTY_RSA and KTY_EC; still owned by the Jwk.
    EVP_PKEY* getKeyPkey();

    // Public members only, sorted by name; JSON null for an "oct" key
    // without kid and use.
    nlohmann::json getPublicKey() const;
    // SHA-256 of the compact public JWK: the RFC 7638 thumbprint when the key
    // has no kid and no use.
    std::vector<unsigned char> getFingerprint() const;

private:
    void parseJsonRsa(const nlohmann::json& jwk);
    void parseJsonEc(const nlohmann::json& jwk);
    void freeKey();

    kty_t _kty = KTY_NONE;
    union {
        std::vector<unsigned char>* _octet;
        EVP_PKEY* _pkey;
    };
    std::string _kid;
    std::string _use;
};
