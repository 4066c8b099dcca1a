#pragma once
// JSON Web Signatures (HS256, RS256, ES256): built and signed for sending in
// the flattened JSON form, or read from the compact form and checked. A Jws
// is used by one thread.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class Jwk;

class Jws {
public:
    enum alg_t : int32_t {
        HS256 = 0,
        RS256 = 1,
        ES256 = 2,
    };

    static const std::map<alg_t, std::string> _algNames;

    // std::logic_error for a value outside the three.
    explicit Jws(alg_t alg);
    // The compact serialization: header "." payload "." signature.
    explicit Jws(const std::string& compact);

    void addProtectedHeader(const std::string& name, const nlohmann::json& value);
    void setPayload(const nlohmann::json& payload);
    const nlohmann::json& getPayload() const { return payload; }

    void calcDigest();
    // The signature over the current serialization, by the key's type; the
    // caller picks a key that fits the algorithm.
    std::string calcSignature(Jwk& key);
    // With embedJwk the key's public JWK goes into the header as "jwk".
    std::string sign(Jwk& key, bool embedJwk);
    std::string serialize();
    // Flattened JSON; refuses data changed since the last sign().
    nlohmann::json dump() const;
    // False for a wrong signature and for a key that does not fit the
    // algorithm.
    bool check(Jwk& key);

private:
    std::vector<unsigned char> hmac(Jwk& key) const;

    alg_t alg;
    nlohmann::json protectedHeader;
    std::string protectedB64;
    nlohmann::json payload;
    std::string payloadB64;
    std::string signature;
    std::vector<unsigned char> digest;
    bool modified = false;
};
