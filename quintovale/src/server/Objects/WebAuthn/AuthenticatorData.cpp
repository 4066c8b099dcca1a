/*
 * Takes the binary authenticator data apart from front to back, testing the length before each
 * part is read. The fixed part is always filled, the credential id and key only with the AT flag.
 * The key is rebuilt in DER form and must pass the TLS key reader before it is kept. Any failure
 * throws out of the constructor, so no half-filled object remains.
 */
#include "server/Objects/WebAuthn/AuthenticatorData.h"

#include "common/Cbor.h"

#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/TlsKey.h"

#include <stdexcept>

namespace Objects::WebAuthn {

const std::array<unsigned char, 26> AuthenticatorData::kP256SpkiPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
    0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00,
};

namespace {

constexpr size_t kFixedLength = 37;         // hash, flags, counter
// The 37 fixed bytes, 16 of AAGUID and 2 of id length: 37 + 16 + 2 = 55.
constexpr size_t kCredentialOffset = 55;    // + AAGUID and id length

bool isNumber(const cbor::map& key, int label, int64_t expected)
{
    auto it = key.find(cbor(static_cast<int32_t>(label)));
    return it != key.end() && it->second.is_number() && it->second.to_signed() == expected;
}

// The result points into the given map, so the map must outlive it.
const cbor* binaryMember(const cbor::map& key, int label)
{
    auto it = key.find(cbor(static_cast<int32_t>(label)));
    return it != key.end() && it->second.is_binary() ? &it->second : nullptr;
}

} // namespace

AuthenticatorData::AuthenticatorData(const std::vector<unsigned char>& bytes)
{
    if (bytes.size() < kFixedLength)
        throw std::runtime_error("CBOR decode failed (authData too small)");
    std::copy(bytes.begin(), bytes.begin() + 32, _rpIdHash.begin());
    _flags = bytes[32];
    // The counter is big-endian: the bytes 0, 0, 1, 2 give 258.
    _signCount = (uint32_t(bytes[33]) << 24) | (uint32_t(bytes[34]) << 16) | (uint32_t(bytes[35]) << 8) | bytes[36];
    if (!(_flags & AT))
        return;

    if (bytes.size() < kCredentialOffset)
        throw std::runtime_error("authData too small for attested credential data");
    const size_t idLength = (size_t(bytes[53]) << 8) | bytes[54];
    // The subtraction cannot wrap, because the size was found to be at least 55 just before.
    if (bytes.size() - kCredentialOffset < idLength)
        throw std::runtime_error("authData too small for its credential id");
    std::vector<unsigned char> credentialId(bytes.begin() + kCredentialOffset,
                                            bytes.begin() + kCredentialOffset + idLength);

    cbor key = cbor::decode(cbor::binary(bytes.begin() + kCredentialOffset + idLength, bytes.end()));
    if (!key.is_map())
        throw std::runtime_error("CBOR decode failed (expected map)");
    const cbor::map members = key.to_map();
    const cbor* x = binaryMember(members, -2);
    const cbor* y = binaryMember(members, -3);
    // In COSE terms: label 1 is the key type (2, a curve with x and y), 3 the algorithm (-7,
    // ES256), -1 the curve (1, P-256), and -2 and -3 are the coordinates.
    if (!isNumber(members, 1, 2) || !isNumber(members, 3, -7) || !isNumber(members, -1, 1) || !x || !y) {
        if (Log::wants(Log::INFO, 5)) {
            // The key is the client's: its dump is cut to a length.
            std::string shown = cbor::debug(key);
            if (shown.size() > 256)
                shown = shown.substr(0, 256) + "...";
            Log::log(Log::INFO, 5, nullptr, 0, "Invalid/unsupported COSE_key: " + StringUtil::hexEscapeNonPrintable(shown));
        }
        throw std::runtime_error("Invalid/unsupported key");
    }

    std::vector<unsigned char> der(kP256SpkiPrefix.begin(), kP256SpkiPrefix.end());
    // Marks an uncompressed point. With 32-byte coordinates the whole is 26 + 1 + 32 + 32 = 91
    // bytes.
    der.push_back(0x04);
    const cbor::binary xb = x->to_binary();
    const cbor::binary yb = y->to_binary();
    der.insert(der.end(), xb.begin(), xb.end());
    der.insert(der.end(), yb.begin(), yb.end());
    // The key reader refuses coordinates of the wrong length or off the
    // curve; the key object itself is not needed afterwards.
    const unsigned char* p = der.data();
    TlsKeyEc check(&p, der.size());
    // The reader moves p past what it consumed, so bytes left over mean that the coordinates were
    // too long.
    if (static_cast<size_t>(p - der.data()) != der.size())
        throw std::runtime_error("Invalid/unsupported key");

    _credentialId = std::move(credentialId);
    // Drops the prefix again and keeps the point alone.
    _publicKey.assign(der.begin() + kP256SpkiPrefix.size(), der.end());
}

} // namespace Objects::WebAuthn
