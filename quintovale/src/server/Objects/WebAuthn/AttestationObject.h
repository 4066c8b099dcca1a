#pragma once
// The attestation object of a WebAuthn registration: a CBOR map with the
// format ("fmt"), the authenticator data ("authData") and the attestation
// statement ("attStmt").

#include "common/Cbor.h"
#include "server/Objects/WebAuthn/AuthenticatorData.h"

#include <memory>
#include <string>
#include <vector>

namespace Objects::WebAuthn {

class AttestationObject {
public:
    // Throws std::runtime_error for malformed data; the failures of the
    // authenticator data pass through.
    explicit AttestationObject(const std::vector<unsigned char>& bytes);
    AttestationObject(const AttestationObject&) = delete;
    AttestationObject& operator=(const AttestationObject&) = delete;

    // Null when the map has no "authData".
    const AuthenticatorData* getAuthData() const { return _authData.get(); }
    const std::string& getFormat() const { return _format; }
    const cbor& getAttStmt() const { return _attStmt; }
    const std::vector<unsigned char>& getAuthDataBytes() const { return _authDataBytes; }

private:
    std::unique_ptr<AuthenticatorData> _authData;
    std::string _format;
    cbor _attStmt{cbor::map{}};
    std::vector<unsigned char> _authDataBytes;
};

} // namespace Objects::WebAuthn
