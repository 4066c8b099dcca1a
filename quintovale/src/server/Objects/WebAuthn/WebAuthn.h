#pragma once
// The WebAuthn credentials of panel users (security keys and passkeys) in
// table FIDO: registration against a pending challenge, the details a
// browser needs for a second-factor assertion, and the verification of
// second-factor and passkey assertions.

#include "libtessel/Util/Date.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace DB {
class Connection;
class Row;
} // namespace DB

namespace Objects::WebAuthn {

class AttestationObject;

class WebAuthn {
public:
    WebAuthn(DB::Row* row, const std::string& language);

    static std::list<WebAuthn> getList(DB::Connection& conn, unsigned long userId, const std::string& language);

    operator nlohmann::json() const;

    uint64_t getId() const { return _id; }

    // Standard Base64 of SHA-256 over the four texts, joined.
    static std::string calcLoginChallenge(const std::string& login, const std::string& passwordHash,
                                          const std::string& customerSalt, const std::string& userRandom);

    // {"appId", "challenge", "keyHandles"} for a second-factor assertion.
    static nlohmann::json getAuthDetails(DB::Connection& conn, const std::string& appId, unsigned long userId);

    // Stores the credential of a registration answer; every refusal throws.
    static bool registerNew(DB::Connection& conn, unsigned long userId, const std::string& name,
                            const AttestationObject& attestation, const nlohmann::json& clientData,
                            const std::vector<unsigned char>& clientDataBytes, const std::string& appId);

    // Second factor: true when the assertion of the user's key with that
    // handle verifies.
    static bool validate(DB::Connection& conn, const std::string& appId, unsigned long userId,
                         const std::string& keyHandle, const std::vector<unsigned char>& authenticatorData,
                         const std::vector<unsigned char>& clientDataJSON, const std::vector<unsigned char>& signature);

    // Passkey login: the F_ID of the key whose assertion verifies, else 0.
    static uint64_t validate(DB::Connection& conn, const std::string& appId, const std::string& rawId,
                             const std::vector<unsigned char>& authenticatorData,
                             const std::vector<unsigned char>& clientDataJSON,
                             const std::vector<unsigned char>& signature, const std::vector<unsigned char>& userHandle,
                             std::string* challengeOut, const std::string& sessionSalt);

    // The check value of a passkey challenge: the first 16 bytes of
    // SHA-256(salt || first 40 bytes || salt).
    static std::vector<unsigned char> passkeyCheckValue(const unsigned char* first40, const std::string& sessionSalt);

    // Origin ("scheme://host[:port]", default ports left out) and relying-party
    // id (the host) of a panel URL; std::runtime_error when it is no URL.
    static std::string originOf(const std::string& appId);
    static std::string rpIdOf(const std::string& appId);

    // A credential id in any Base64 form as URL-safe Base64 without padding.
    static std::string normaliseHandle(const std::string& handle);

private:
    uint64_t _id = 0;
    std::string _keyHandle;
    Date _lastUsed{static_cast<time_t*>(nullptr)};
    std::string _name;
    Date _registered{static_cast<time_t*>(nullptr)};
    std::string _type;
};

} // namespace Objects::WebAuthn
