// Reading the byte structures a WebAuthn authenticator returns: attestation
// objects and authenticator data, with hostile and malformed input.

#include "server/Objects/WebAuthn/AttestationObject.h"
#include "server/Objects/WebAuthn/AuthenticatorData.h"

#include "common/Cbor.h"

#include "libtessel/Util/Log.h"
#include "libtessel/Util/TlsKey.h"
#include "libtessel/Util/TlsException.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

using Objects::WebAuthn::AttestationObject;
using Objects::WebAuthn::AuthenticatorData;
using Bytes = std::vector<unsigned char>;

namespace {

// The point of a real P-256 key, from OpenSSL.
struct Point {
    // Each coordinate is 32 bytes, big-endian, taken from the two halves of the encoded point.
    Bytes x, y;
};

// The checks in here are EXPECT because ASSERT returns without a value and so only compiles in a
// void function.
Point realPoint()
{
    TlsKeyEc key(TlsKeyEc::P256);
    unsigned char buf[65];
    size_t len = sizeof(buf);
    // The first len is the capacity, passed by value; the second receives the length written. An
    // uncompressed P-256 point takes 1 + 32 + 32 = 65 bytes.
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(key.pkey(), "encoded-pub-key", buf, len, &len), 1);
    EXPECT_EQ(len, 65u);
    // Byte 0 is the 0x04 marker of an uncompressed point, so x starts at 1 and y at 33.
    return {Bytes(buf + 1, buf + 33), Bytes(buf + 33, buf + 65)};
}

// The integer labels are those of COSE: 1 key type, 3 algorithm, -1 curve, -2 x, -3 y. The
// defaults describe an ES256 key on P-256 (EC2, -7, 1), so a test overrides just the members it
// wants wrong.
cbor coseKey(const Point& p, int kty = 2, int alg = -7, int crv = 1)
{
    return cbor(cbor::map{{cbor(int32_t(1)), cbor(int32_t(kty))},
                          {cbor(int32_t(3)), cbor(int32_t(alg))},
                          {cbor(int32_t(-1)), cbor(int32_t(crv))},
                          {cbor(int32_t(-2)), cbor(p.x)},
                          {cbor(int32_t(-3)), cbor(p.y)}});
}

// Builds the 37-byte fixed part: 32 bytes of RP ID hash, the flags at offset 32 and the big-endian
// counter at 33 to 36.
Bytes header(uint8_t flags, uint32_t counter = 0)
{
    Bytes b(32, 0xAB);
    b.push_back(flags);
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<unsigned char>(counter >> s));
    return b;
}

// Appends to the fixed part a 16-byte AAGUID (37 to 52), a big-endian id length (53 and 54), the
// id from 55 and then the encoded key. The flags are written as given, so the caller has to
// include the AT bit, 0x40, for the parser to expect this data.
Bytes attested(uint8_t flags, const Bytes& credId, const cbor& key)
{
    Bytes b = header(flags, 7);
    b.insert(b.end(), 16, 0x11);
    b.push_back(static_cast<unsigned char>(credId.size() >> 8));
    b.push_back(static_cast<unsigned char>(credId.size()));
    b.insert(b.end(), credId.begin(), credId.end());
    Bytes k = cbor::encode(key);
    b.insert(b.end(), k.begin(), k.end());
    return b;
}

// Returns the exception text, so one comparison covers both that parsing failed and why. The
// marker stands for a constructor that did not throw.
std::string failure(const Bytes& data)
{
    try {
        AuthenticatorData d(data);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<accepted>";
}

} // namespace

TEST(AuthenticatorData, FixedPartAloneWhenNoCredentialIsAttested)
{
    // One byte short of the 37-byte fixed part.
    EXPECT_EQ(failure(Bytes(36, 0)), "CBOR decode failed (authData too small)");
    Bytes data = header(0x05);
    data[33] = 0, data[34] = 0, data[35] = 1, data[36] = 2;
    // Anything after the fixed part is not read without the AT bit, the
    // extension bit alone included.
    data.push_back(0xFF);
    // 0x85 is 0x05 plus the extension bit 0x80, with 0x40 still clear.
    data[32] = 0x85;
    AuthenticatorData d(data);
    // The counter bytes 0, 0, 1, 2 read big-endian: 1 * 256 + 2 = 258.
    EXPECT_EQ(d.getSignCount(), 258u);
    EXPECT_EQ(d.getFlags(), 0x85);
    EXPECT_EQ(d.getRpIdHash()[0], 0xAB);
    EXPECT_TRUE(d.getCredentialId().empty());
    EXPECT_TRUE(d.getPublicKey().empty());
}

TEST(AuthenticatorData, AttestedKeyBecomesTheUncompressedPoint)
{
    Point p = realPoint();
    Bytes credId{1, 2, 3, 4, 5};
    AuthenticatorData d(attested(0x45, credId, coseKey(p)));
    EXPECT_EQ(d.getCredentialId(), credId);
    // ASSERT, because the lines below index into the key and build ranges from it.
    ASSERT_EQ(d.getPublicKey().size(), 65u);
    EXPECT_EQ(d.getPublicKey()[0], 0x04);
    EXPECT_EQ(Bytes(d.getPublicKey().begin() + 1, d.getPublicKey().begin() + 33), p.x);
    EXPECT_EQ(Bytes(d.getPublicKey().begin() + 33, d.getPublicKey().end()), p.y);

    // An empty credential id is read as such, the key after it as usual.
    AuthenticatorData empty(attested(0x41, {}, coseKey(p)));
    EXPECT_TRUE(empty.getCredentialId().empty());
    EXPECT_EQ(empty.getPublicKey().size(), 65u);
}

TEST(AuthenticatorData, TruncatedOrTrailingCredentialDataIsRefused)
{
    Point p = realPoint();
    Bytes full = attested(0x41, Bytes(20, 9), coseKey(p));

    // 54 bytes end after the first of the two length bytes.
    Bytes short54 = header(0x41);
    short54.resize(54, 0);
    EXPECT_NE(failure(short54), "<accepted>");

    // A credential id length that runs past the end.
    Bytes pastEnd = full;
    // The length now claims 65535 bytes where 20 and the key follow.
    pastEnd[53] = 0xFF, pastEnd[54] = 0xFF;
    EXPECT_NE(failure(pastEnd), "<accepted>");

    // Extension data after the key, and no key at all.
    Bytes withExtensions = full;
    withExtensions[32] |= 0x80;
    Bytes ext = cbor::encode(cbor(cbor::map{{cbor("credProtect"), cbor(int32_t(1))}}));
    withExtensions.insert(withExtensions.end(), ext.begin(), ext.end());
    EXPECT_EQ(failure(withExtensions), "CBOR decode failed (expected map)");
    // 55 + 20 cuts right behind the credential id, leaving zero bytes for the key.
    Bytes noKey(full.begin(), full.begin() + 55 + 20);
    EXPECT_EQ(failure(noKey), "CBOR decode failed (expected map)");

    // Every truncation of a good structure fails cleanly.
    for (size_t n = 37; n < full.size(); ++n)
        EXPECT_NE(failure(Bytes(full.begin(), full.begin() + n)), "<accepted>") << n;
}

TEST(AuthenticatorData, OnlyEs256KeysOnP256AreAccepted)
{
    Point p = realPoint();
    struct Case {
        const char* what;
        cbor key;
    } cases[] = {
        {"RS256", coseKey(p, 2, -257)},
        {"RSA key type", coseKey(p, 3)},
        {"Ed25519", coseKey(p, 1, -8, 6)},
        {"P-384 curve", coseKey(p, 2, -7, 2)},
        {"text coordinate", cbor(cbor::map{{cbor(int32_t(1)), cbor(int32_t(2))}, {cbor(int32_t(3)), cbor(int32_t(-7))},
                                           {cbor(int32_t(-1)), cbor(int32_t(1))}, {cbor(int32_t(-2)), cbor("x")},
                                           {cbor(int32_t(-3)), cbor(p.y)}})},
    };
    // The capture lives on the stack, so it is unregistered before the ASSERT below can leave the
    // test. The loop uses EXPECT so that a failing case still reaches that call.
    testsupport::CaptureChannel capture;
    Log::registerChannel(&capture, Log::DEBUG, {5});
    for (const auto& c : cases)
        EXPECT_EQ(failure(attested(0x41, {1}, c.key)), "Invalid/unsupported key") << c.what;
    Log::unregisterChannel(&capture);
    ASSERT_FALSE(capture.got.empty());
    EXPECT_EQ(capture.got[0].first, Log::INFO);
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(capture.got[0].second.rfind("Invalid/unsupported COSE_key: ", 0), 0u);

    // Coordinates of a point that is not on the curve are refused by the key
    // reader.
    Point off = p;
    // Index 31 is the lowest byte of y. For a given x the curve has only y and its negation, so a
    // neighbouring value does not fit.
    off.y[31] ^= 1;
    EXPECT_NE(failure(attested(0x41, {1}, coseKey(off))), "<accepted>");
}

TEST(AttestationObject, MembersAndMalformedMaps)
{
    Point p = realPoint();
    Bytes authData = attested(0x45, {7, 7}, coseKey(p));
    cbor good(cbor::map{{cbor("fmt"), cbor("none")},
                        {cbor("attStmt"), cbor(cbor::map{})},
                        {cbor("authData"), cbor(authData)},
                        {cbor(int32_t(5)), cbor("ignored")}});
    AttestationObject a(cbor::encode(good));
    EXPECT_EQ(a.getFormat(), "none");
    ASSERT_NE(a.getAuthData(), nullptr);
    EXPECT_EQ(a.getAuthData()->getCredentialId(), (Bytes{7, 7}));
    EXPECT_EQ(a.getAuthDataBytes(), authData);
    EXPECT_TRUE(a.getAttStmt().is_map());

    AttestationObject noAuth(cbor::encode(cbor(cbor::map{{cbor("fmt"), cbor("none")}})));
    EXPECT_EQ(noAuth.getAuthData(), nullptr);

    // Does for attestation objects what failure() does for authenticator data.
    auto failureOf = [](const Bytes& b) -> std::string {
        try {
            AttestationObject o(b);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "<accepted>";
    };
    Bytes trailing = cbor::encode(good);
    // A zero byte is a complete CBOR integer by itself, so this is a valid map followed by a
    // second item.
    trailing.push_back(0);
    EXPECT_EQ(failureOf(trailing), "CBOR decode failed (expected map)");
    EXPECT_EQ(failureOf(cbor::encode(cbor(cbor::array{cbor("fmt")}))), "CBOR decode failed (expected map)");
    EXPECT_EQ(failureOf({}), "CBOR decode failed (expected map)");
    // 0xA3 announces three pairs and 0x63 a text of three characters, but the input ends after
    // two.
    EXPECT_EQ(failureOf({0xA3, 0x63, 'f', 'm'}), "CBOR decode failed (expected map)");
    EXPECT_EQ(failureOf(cbor::encode(cbor(cbor::map{{cbor("authData"), cbor("text")}}))),
              "CBOR decode failed (authData is not binary)");
    EXPECT_EQ(failureOf(cbor::encode(cbor(cbor::map{{cbor("fmt"), cbor(int32_t(1))}}))),
              "CBOR decode failed (fmt is no string)");
    // A map nested deeper than the codec takes.
    Bytes deep(100, 0xA1);
    // 0xA1 opens a map of one pair, and the next byte is its key, so every byte goes one level
    // deeper.
    EXPECT_EQ(failureOf(deep), "CBOR decode failed (expected map)");
}
