/*
 * Checks Jwk against the RFC examples and against a second implementation in Python. Keys go in as
 * JSON or as a TlsKey; what comes out is the public JSON, its SHA-256 fingerprint and an OpenSSL
 * key. The public JSON leaves out private parts, so those are tested by signing with one OpenSSL
 * key and verifying with another. Several tests start python3 with its cryptography package and
 * fail where that cannot run.
 */
#include "libtessel/Util/Jwk.h"

#include "TlsTestUtil.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Hash.h"
#include "libtessel/Util/TlsException.h"
#include "libtessel/Util/TlsKey.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <openssl/core_names.h>
#include <openssl/evp.h>

namespace jwk_test {

using namespace tlstest;
using nlohmann::json;

namespace {

using testsupport::errorOf;

// The flag selects the URL alphabet without padding, the form JWK members and thumbprints use: a
// 32-byte hash becomes 43 characters with no "=" at the end.
std::string b64url(const std::vector<unsigned char>& v)
{
    return Base64::encode(v, true);
}

// RFC 7638, section 3.1: the example RSA key and its thumbprint.
const char* RFC7638_N =
    "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMs"
    "tn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5"
    "hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw";
const char* RFC7638_THUMBPRINT = "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs";

// RFC 7515, appendix A.3: the example P-256 key.
const char* A3_X = "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU";
const char* A3_Y = "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0";
const char* A3_D = "jpsQnnGQmL-YBIffH1136cspYG6-0iY7X1fCE9-E9LI";

// An independent RFC 7638 thumbprint and private JWK of a PEM key, computed
// by Python's cryptography package from the key's own numbers.
const char* PY_JWK = R"PY(
import sys, json, base64, hashlib
from cryptography.hazmat.primitives.serialization import load_pem_private_key
from cryptography.hazmat.primitives.asymmetric import ec, rsa
def b64(n, size=None):
    size = size or max(1, (n.bit_length() + 7) // 8)
    return base64.urlsafe_b64encode(n.to_bytes(size, "big")).rstrip(b"=").decode()
key = load_pem_private_key(sys.stdin.buffer.read(), None)
if isinstance(key, rsa.RSAPrivateKey):
    p = key.private_numbers(); pub = p.public_numbers
    public = {"e": b64(pub.e), "kty": "RSA", "n": b64(pub.n)}
    private = dict(public, d=b64(p.d), p=b64(p.p), q=b64(p.q), dp=b64(p.dmp1), dq=b64(p.dmq1), qi=b64(p.iqmp))
else:
    size = (key.curve.key_size + 7) // 8
    pub = key.public_key().public_numbers()
    crv = {"secp256r1": "P-256", "secp384r1": "P-384", "secp521r1": "P-521"}[key.curve.name]
    public = {"crv": crv, "kty": "EC", "x": b64(pub.x, size), "y": b64(pub.y, size)}
    private = dict(public, d=b64(key.private_numbers().private_value, size))
text = json.dumps(public, separators=(",", ":"), sort_keys=True)
print(json.dumps({"thumbprint": base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode(),
                  "public": public, "private": private}))
)PY";

// Passes the private key as PEM on standard input and returns an object with "thumbprint",
// "public" and "private". The script pads EC coordinates to the full field size and hashes JSON
// with sorted names and no spaces, because the thumbprint depends on each byte of that text.
json pythonJwk(const TlsKey& key)
{
    RunResult r = run({"python3", "-c", PY_JWK}, key.pem());
    // A fatal ASSERT_ macro cannot be used in a function that returns a value. After a failed run
    // the caller gets an empty object, whose members read as null, so its comparisons fail as
    // well.
    EXPECT_EQ(r.status, 0) << r.out;
    return r.status == 0 ? json::parse(r.out) : json::object();
}

// True only if priv can sign and pub belongs to the same pair. A key without its private part
// fails at the signing step and gives false, which the tests use to show that a key is public
// only.
bool signsAndVerifies(EVP_PKEY* priv, EVP_PKEY* pub)
{
    const unsigned char msg[] = "message";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::vector<unsigned char> sig(1024);
    // On input len is the room in the buffer, on output the real length, which the verification
    // must be given. A 2048-bit RSA signature takes 256 of the 1024 bytes; ECDSA signatures are
    // shorter and vary in length.
    size_t len = sig.size();
    bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, priv) == 1
              && EVP_DigestSign(ctx, sig.data(), &len, msg, sizeof(msg)) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        return false;
    // Verification starts from a fresh context, so nothing of the signing state carries over.
    ctx = EVP_MD_CTX_new();
    ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub) == 1
         && EVP_DigestVerify(ctx, sig.data(), len, msg, sizeof(msg)) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

} // namespace

TEST(Jwk, Rfc7638Thumbprint)
{
    Jwk key(json{{"kty", "RSA"}, {"n", RFC7638_N}, {"e", "AQAB"}, {"alg", "RS256"}});
    EXPECT_EQ(key.getKeyType(), Jwk::KTY_RSA);
    // The exact text matters because it is what gets hashed. The names come out sorted, as RFC
    // 7638 requires, and "alg" from the input is left out; with it the thumbprint would differ.
    EXPECT_EQ(key.getPublicKey().dump(), std::string(R"({"e":"AQAB","kty":"RSA","n":")") + RFC7638_N + "\"}");
    EXPECT_EQ(b64url(key.getFingerprint()), RFC7638_THUMBPRINT);

    // A kid is part of the public JSON, and so of the hash.
    Jwk withKid(json{{"kty", "RSA"}, {"n", RFC7638_N}, {"e", "AQAB"}, {"kid", "2011-04-29"}, {"use", "sig"}});
    json pub = withKid.getPublicKey();
    EXPECT_EQ(pub["kid"], "2011-04-29");
    EXPECT_EQ(pub["use"], "sig");
    // The fingerprint covers the whole public JSON, so it equals the RFC 7638 thumbprint only for
    // a key with neither "kid" nor "use".
    EXPECT_EQ(withKid.getFingerprint(), Hash::hash(pub.dump(), Hash::SHA256));
    EXPECT_NE(b64url(withKid.getFingerprint()), RFC7638_THUMBPRINT);
}

TEST(Jwk, FromKeysMatchesIndependentThumbprint)
{
    struct Case {
        const char* algorithm;
        // Length of x in Base64url without padding, from the full field size: 32 bytes give 43
        // characters, 48 give 64, and the 66 bytes of P-521 give 88. Zero marks the RSA case,
        // which has no coordinates.
        size_t coordinateChars;
    } cases[] = {{"ec-prime256v1", 43}, {"ec-secp384r1", 64}, {"ec-secp521r1", 88}, {"rsa-2048", 0}};
    for (const auto& c : cases) {
        auto key = TlsKey::generate(c.algorithm);
        Jwk jwk(*key);
        json expected = pythonJwk(*key);
        EXPECT_EQ(jwk.getPublicKey(), expected["public"]) << c.algorithm;
        EXPECT_EQ(b64url(jwk.getFingerprint()), expected["thumbprint"]) << c.algorithm;
        if (c.coordinateChars) {
            EXPECT_EQ(jwk.getKeyType(), Jwk::KTY_EC);
            EXPECT_EQ(jwk.getPublicKey()["x"].get<std::string>().size(), c.coordinateChars);
        } else {
            json pub = jwk.getPublicKey();
            EXPECT_EQ(pub.size(), 3u) << "e, kty and n only";
            // A 2048-bit modulus is 256 bytes, which makes 342 characters. A leading zero byte, as
            // DER puts before such a number, would make it 343.
            EXPECT_EQ(pub["n"].get<std::string>().size(), 342u);
            EXPECT_EQ(pub["e"], "AQAB");
        }
        EXPECT_NE(jwk.getKeyPkey(), key->pkey()) << "the Jwk keeps its own duplicate";

        // The private JWK that Python writes parses to the same key pair.
        Jwk parsed(expected["private"]);
        // EVP_PKEY_eq compares public parts only and can return negative values, hence the test
        // for exactly 1. The signature on the next line is what proves that the private part was
        // read too.
        EXPECT_EQ(EVP_PKEY_eq(parsed.getKeyPkey(), key->pkey()), 1) << c.algorithm;
        EXPECT_TRUE(signsAndVerifies(parsed.getKeyPkey(), key->pkey())) << c.algorithm;
    }
}

TEST(Jwk, CoordinateWithLeadingZero)
{
    // About one P-256 key in 256 has an x below 2^248; it must still be
    // written with all 32 bytes.
    for (int i = 0; i < 20000; ++i) {
        // Keys are made until one has a short x. At one in 256 the chance of 20000 misses in a row
        // is negligible, so reaching FAIL() points to a real problem.
        TlsKeyEc key(TlsKeyEc::P256);
        // A null pointer makes OpenSSL allocate the number; the test owns it and frees it once the
        // length is read.
        BIGNUM* x = nullptr;
        ASSERT_TRUE(EVP_PKEY_get_bn_param(key.pkey(), OSSL_PKEY_PARAM_EC_PUB_X, &x));
        int bytes = BN_num_bytes(x);
        BN_free(x);
        if (bytes == 32)
            continue;
        Jwk jwk(key);
        std::string xText = jwk.getPublicKey()["x"];
        EXPECT_EQ(xText.size(), 43u);
        // The first character holds the top six bits of the first byte, which is zero here. Had
        // the zero byte been dropped, the text would be shorter and the thumbprint would no longer
        // match.
        EXPECT_EQ(xText[0], 'A') << "six zero bits first";
        json expected = pythonJwk(key);
        EXPECT_EQ(b64url(jwk.getFingerprint()), expected["thumbprint"]);
        Jwk parsed(jwk.getPublicKey());
        EXPECT_EQ(EVP_PKEY_eq(parsed.getKeyPkey(), key.pkey()), 1);
        return;
    }
    FAIL() << "no key with a short x coordinate found";
}

TEST(Jwk, PublicOnlyEcKey)
{
    Jwk pub(json{{"kty", "EC"}, {"crv", "P-256"}, {"x", A3_X}, {"y", A3_Y}});
    json out = pub.getPublicKey();
    // The extra parentheses keep the preprocessor from taking the commas inside the braces as
    // separators between macro arguments.
    EXPECT_EQ(out, (json{{"kty", "EC"}, {"crv", "P-256"}, {"x", A3_X}, {"y", A3_Y}}));
    Jwk priv(json{{"kty", "EC"}, {"crv", "P-256"}, {"x", A3_X}, {"y", A3_Y}, {"d", A3_D}});
    EXPECT_TRUE(signsAndVerifies(priv.getKeyPkey(), pub.getKeyPkey()));
    // The same key is given twice, so a mismatch cannot be the reason for the false result.
    EXPECT_FALSE(signsAndVerifies(pub.getKeyPkey(), pub.getKeyPkey())) << "no private part";
    EXPECT_EQ(priv.getPublicKey(), out) << "d is never written";
}

TEST(Jwk, RsaPartialPrivateSets)
{
    auto key = TlsKey::generate("rsa-2048");
    json full = pythonJwk(*key)["private"];
    // Each call copies the full private JWK before it erases members, so the cases do not affect
    // each other.
    auto without = [&full](std::initializer_list<const char*> drop) {
        json j = full;
        for (const char* d : drop)
            j.erase(d);
        return j;
    };
    // A lone p (no q) and an incomplete CRT set are ignored; n, e and d
    // still make a working private key.
    for (const json& j : {without({"q", "dp", "dq", "qi"}), without({"qi"}), without({"p", "q"})}) {
        Jwk partial(j);
        EXPECT_TRUE(signsAndVerifies(partial.getKeyPkey(), key->pkey())) << j.dump();
    }
    // Without "d" the rest is still a valid public key: signing fails, but the public JSON is
    // unchanged.
    Jwk pub(without({"d", "p", "q", "dp", "dq", "qi"}));
    EXPECT_FALSE(signsAndVerifies(pub.getKeyPkey(), key->pkey()));
    EXPECT_EQ(pub.getPublicKey(), pythonJwk(*key)["public"]);
}

TEST(Jwk, ParseErrors)
{
    json ec = {{"kty", "EC"}, {"crv", "P-256"}, {"x", A3_X}, {"y", A3_Y}};
    json offCurve = ec;
    // Only the last but one character differs from A3_Y. The text still decodes to 32 bytes, so
    // the refusal comes from the point not lying on the curve and not from the decoder.
    offCurve["y"] = "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5b0";
    // Some refusals carry Jwk's own text. A wrong type for "n", "kid" or "use" instead surfaces as
    // the JSON library's type error, so a caller has to expect both kinds of exception.
    struct Case {
        json jwk;
        std::string error; // a prefix for errors that carry OpenSSL's details
    } cases[] = {
        {json::array(), "JWK parse error (no kty)"},
        {json::object(), "JWK parse error (no kty)"},
        {json("RSA"), "JWK parse error (no kty)"},
        {{{"kty", 5}}, "JWK parse error: kty is not a string"},
        {{{"kty", "rsa"}}, "JWK parse error: unknown key type: rsa"},
        {{{"kty", "none"}, {"k", ""}}, "JWK parse error: unknown key type: none"},
        {{{"kty", "oct"}}, "JWK parse error (no k)"},
        {{{"kty", "oct"}, {"k", 1}}, "JWK parse error: k is not a string"},
        {{{"kty", "oct"}, {"k", "ab+c"}}, "JWK parse error: error while decoding k"},
        {{{"kty", "oct"}, {"k", "ab/c"}}, "JWK parse error: error while decoding k"},
        {{{"kty", "RSA"}, {"n", RFC7638_N}}, "JWK parse error (n/e missing)"},
        {{{"kty", "RSA"}, {"n", 7}, {"e", "AQAB"}},
         "[json.exception.type_error.302] type must be string, but is number"},
        {{{"kty", "RSA"}, {"n", nullptr}, {"e", "AQAB"}},
         "[json.exception.type_error.302] type must be string, but is null"},
        {{{"kty", "RSA"}, {"n", "a!b"}, {"e", "AQAB"}}, "JWK parse error (base64 decode failed)"},
        {{{"kty", "EC"}, {"x", A3_X}, {"y", A3_Y}}, "JWK parse error (crv missing or not a string)"},
        {{{"kty", "EC"}, {"crv", 256}, {"x", A3_X}, {"y", A3_Y}}, "JWK parse error (crv missing or not a string)"},
        {{{"kty", "EC"}, {"crv", "P-256"}, {"x", A3_X}}, "JWK parse error (x/y missing)"},
        {{{"kty", "EC"}, {"crv", "prime256v1"}, {"x", A3_X}, {"y", A3_Y}}, "JWK parse error (unsupported curve)"},
        {{{"kty", "EC"}, {"crv", "secp256k1"}, {"x", A3_X}, {"y", A3_Y}}, "JWK parse error (unsupported curve)"},
        {offCurve, "JWK parse error (can't set curve parameters X/Y)"},
        {{{"kty", "oct"}, {"k", "AAAA"}, {"kid", 12}},
         "[json.exception.type_error.302] type must be string, but is number"},
        {{{"kty", "oct"}, {"k", "AAAA"}, {"use", json::array()}},
         "[json.exception.type_error.302] type must be string, but is array"},
    };
    for (const auto& c : cases) {
        std::string got = errorOf([&] { Jwk k(c.jwk); });
        EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.jwk.dump() << " gave: " << got;
    }
    // The table compares texts only; this also fixes the exception type for a point that is off
    // the curve.
    try {
        Jwk k(offCurve);
        FAIL();
    } catch (const TlsException&) {
    }
}

TEST(Jwk, OctetKeys)
{
    // White space and "=" padding in "k" are skipped: AQID gives 1, 2, 3 and BA== gives 4. The
    // characters "+" and "/" of the ordinary alphabet are refused, as the error table shows.
    Jwk key(json{{"kty", "oct"}, {"k", " AQID\nBA== "}});
    EXPECT_EQ(key.getKeyType(), Jwk::KTY_OCT);
    EXPECT_EQ(key.getKeyOctet(), (std::vector<unsigned char>{1, 2, 3, 4}));
    EXPECT_TRUE(key.getPublicKey().is_null()) << "the secret is never written";
    // With no public part the hash is taken over the text "null", so the fingerprint tells nothing
    // about the secret and cannot identify the key.
    EXPECT_EQ(key.getFingerprint(), Hash::hash("null", Hash::SHA256));

    // An empty "k" is accepted and gives zero bytes, while a missing one is an error. The "kid"
    // alone turns the public JSON from null into an object.
    Jwk empty(json{{"kty", "oct"}, {"k", ""}, {"kid", "eab-1"}});
    EXPECT_TRUE(empty.getKeyOctet().empty());
    EXPECT_EQ(empty.getPublicKey().dump(), R"({"kid":"eab-1"})");
    EXPECT_EQ(empty.getFingerprint(), Hash::hash(R"({"kid":"eab-1"})", Hash::SHA256));

    EXPECT_EQ(errorOf([&] { key.getKeyPkey(); }), "JWK key error (wrong key format requested)");
    Jwk rsa(json{{"kty", "RSA"}, {"n", RFC7638_N}, {"e", "AQAB"}});
    EXPECT_EQ(errorOf([&] { rsa.getKeyOctet(); }), "JWK key error (wrong key format requested)");
}

TEST(Jwk, KeyOnOtherCurve)
{
    std::string pem = openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:secp256k1"});
    auto key = TlsKey::loadString(pem.data(), pem.size(), nullptr);
    // Building the Jwk succeeds for this curve. The refusal comes when the public JSON is asked
    // for, and from getFingerprint() with the same text, since it hashes that JSON.
    Jwk jwk(*key);
    EXPECT_EQ(errorOf([&] { jwk.getPublicKey(); }), "JWK: invalid/unknown curve name (secp256k1)");
    EXPECT_EQ(errorOf([&] { jwk.getFingerprint(); }), "JWK: invalid/unknown curve name (secp256k1)");
}

} // namespace jwk_test
