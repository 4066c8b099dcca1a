#pragma once
// The authenticator data of a WebAuthn registration or assertion: the
// relying-party id hash, the flags, the signature counter and, when a new
// credential is attested, its id and its ES256 public key.

#include <array>
#include <cstdint>
#include <vector>

namespace Objects::WebAuthn {

class AuthenticatorData {
public:
    enum Flags : uint8_t {
        UP = 0x01,
        UV = 0x04,
        BE = 0x08,
        BS = 0x10,
        AT = 0x40,
        ED = 0x80,
    };

    // Throws std::runtime_error for malformed data or a credential key that
    // is no P-256 ES256 key.
    explicit AuthenticatorData(const std::vector<unsigned char>& bytes);

    const std::array<unsigned char, 32>& getRpIdHash() const { return _rpIdHash; }
    uint8_t getFlags() const { return _flags; }
    uint32_t getSignCount() const { return _signCount; }
    // Empty without attested credential data.
    const std::vector<unsigned char>& getCredentialId() const { return _credentialId; }
    // The uncompressed point 0x04 || X || Y; empty without attested
    // credential data.
    const std::vector<unsigned char>& getPublicKey() const { return _publicKey; }

    // The DER SubjectPublicKeyInfo of a P-256 key without its point: put in
    // front of the 65-byte point it makes the whole public key.
    static const std::array<unsigned char, 26> kP256SpkiPrefix;

private:
    std::array<unsigned char, 32> _rpIdHash{};
    uint8_t _flags = 0;
    uint32_t _signCount = 0;
    std::vector<unsigned char> _credentialId;
    std::vector<unsigned char> _publicKey;
};

} // namespace Objects::WebAuthn
