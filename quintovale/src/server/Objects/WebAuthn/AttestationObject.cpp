/*
 * Decodes the bytes as one CBOR map and picks its known members in whatever order they come,
 * skipping other keys. Absent members raise no error here, so callers must test getAuthData for
 * null and expect an empty format.
 */
#include "server/Objects/WebAuthn/AttestationObject.h"

#include <stdexcept>

namespace Objects::WebAuthn {

AttestationObject::AttestationObject(const std::vector<unsigned char>& bytes)
{
    const cbor item = cbor::decode(bytes);
    if (!item.is_map())
        throw std::runtime_error("CBOR decode failed (expected map)");
    for (const auto& [key, value] : item.to_map()) {
        if (!key.is_string())
            continue;
        const std::string name = key.to_string();
        if (name == "authData") {
            if (!value.is_binary())
                throw std::runtime_error("CBOR decode failed (authData is not binary)");
            // The raw bytes are kept beside the parsed form, since an attestation signature covers
            // them exactly as sent.
            _authDataBytes = value.to_binary();
            _authData = std::make_unique<AuthenticatorData>(_authDataBytes);
        } else if (name == "fmt") {
            if (!value.is_string())
                throw std::runtime_error("CBOR decode failed (fmt is no string)");
            _format = value.to_string();
        } else if (name == "attStmt") {
            _attStmt = value;
        }
    }
}

} // namespace Objects::WebAuthn
