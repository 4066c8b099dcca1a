/*
 * Tests Jws in both directions: building a message from headers and a payload, and reading one
 * from its compact text. On the building side sign() must follow the last change, then dump()
 * gives the flattened JSON, whose three members compactOf() joins with periods for the reading
 * constructor. check() then verifies that text with a Jwk. A Python verifier and the RFC 7515
 * examples stand beside the round trips, because a mistake made alike in sign() and check() would
 * pass those unnoticed.
 */
#include "libtessel/Util/Jws.h"

#include "TlsTestUtil.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Jwk.h"
#include "libtessel/Util/TlsKey.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace jws_test {

using namespace tlstest;
using nlohmann::json;

namespace {

using testsupport::errorOf;

// A failed decode is recorded as a test failure, but the function still returns what it has, so
// later expectations may fail as a consequence.
std::string unb64(const std::string& text)
{
    std::vector<unsigned char> bytes;
    EXPECT_TRUE(Base64::decode(text, bytes, true)) << text;
    return std::string(bytes.begin(), bytes.end());
}

// An RFC 7515 verifier written against Python's cryptography package: it
// reads a flattened JWS and a key (a public JWK, or for HS256 the secret in
// Base64url) and prints "valid" or "invalid".
const char* PY_VERIFY = R"PY(
import sys, json, base64, hmac, hashlib
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, rsa, padding, utils
from cryptography.exceptions import InvalidSignature
def unb64(s): return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))
jws = json.loads(sys.stdin.read())
key = json.loads(sys.argv[1])
header = json.loads(unb64(jws["protected"]))
signing_input = (jws["protected"] + "." + jws["payload"]).encode()
sig = unb64(jws["signature"])
alg = header["alg"]
try:
    if alg == "HS256":
        ok = hmac.compare_digest(hmac.new(unb64(key["k"]), signing_input, hashlib.sha256).digest(), sig)
    elif alg == "RS256":
        pub = rsa.RSAPublicNumbers(int.from_bytes(unb64(key["e"]), "big"),
                                   int.from_bytes(unb64(key["n"]), "big")).public_key()
        pub.verify(sig, signing_input, padding.PKCS1v15(), hashes.SHA256()); ok = True
    elif alg == "ES256":
        assert key["crv"] == "P-256" and len(sig) == 64
        pub = ec.EllipticCurvePublicNumbers(int.from_bytes(unb64(key["x"]), "big"),
                                            int.from_bytes(unb64(key["y"]), "big"), ec.SECP256R1()).public_key()
        der = utils.encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
        pub.verify(der, signing_input, ec.ECDSA(hashes.SHA256())); ok = True
    else:
        ok = False
except InvalidSignature:
    ok = False
print("valid" if ok else "invalid")
)PY";

// A wrong signature is a normal answer: the script prints "invalid" and exits with 0. A nonzero
// status means it broke off, for instance when an ES256 signature is not 64 bytes long. JWS
// carries r and s as plain numbers side by side, which the script wraps in DER because its library
// expects that.
bool pythonVerifies(const json& flattened, const json& key)
{
    RunResult r = run({"python3", "-c", PY_VERIFY, key.dump()}, flattened.dump());
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out == "valid\n";
}

// The order is fixed by the compact form: header, payload, signature. dump() lists its members by
// name, with the payload first, so its text cannot simply be joined as it stands.
std::string compactOf(const json& flattened)
{
    return flattened["protected"].get<std::string>() + "." + flattened["payload"].get<std::string>() + "."
           + flattened["signature"].get<std::string>();
}

// RFC 7515 appendices A.1 (HS256) and A.3 (ES256): keys and compact JWSs.
const char* A1_KEY = "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow";
const char* A1_JWS = "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9"
                     ".eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
                     ".dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const char* A3_X = "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU";
const char* A3_Y = "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0";
const char* A3_JWS = "eyJhbGciOiJFUzI1NiJ9"
                     ".eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
                     ".DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";

// Returns an unsigned message with the headers "alg", "url" and "nonce". The caller still has to
// sign it before dump() works.
Jws request(Jws::alg_t alg)
{
    Jws jws(alg);
    jws.addProtectedHeader("url", "https://ca.example/acme/new-account");
    jws.addProtectedHeader("nonce", "oFvnlFP1wIhRlYS2jTaXbA");
    jws.setPayload(json{{"termsOfServiceAgreed", true}, {"contact", {"mailto:ops@example.org"}}});
    return jws;
}

} // namespace

TEST(Jws, Es256RequestWithEmbeddedKey)
{
    TlsKeyEc key(TlsKeyEc::P256);
    Jwk jwk(key);
    Jws jws = request(Jws::ES256);
    // With true, sign() puts the public key into the protected header as "jwk". It returns the
    // same signature text that dump() shows afterwards.
    std::string sig = jws.sign(jwk, true);
    json out = jws.dump();

    // rfind() with start position 0 can match only at the beginning, so a result of 0 means
    // "starts with".
    EXPECT_EQ(out.dump().rfind(R"({"payload":)", 0), 0u) << "members in name order";
    EXPECT_EQ(out["signature"], sig);
    // Two numbers of 32 bytes make 64 bytes, or 86 characters without padding.
    EXPECT_EQ(sig.size(), 86u);
    std::string header = unb64(out["protected"]);
    // The header is compared as text because the signature covers its encoded bytes. The names are
    // sorted, whatever the order in which they were added: "url" went in before "nonce".
    EXPECT_EQ(header, R"({"alg":"ES256","jwk":)" + jwk.getPublicKey().dump()
                          + R"(,"nonce":"oFvnlFP1wIhRlYS2jTaXbA","url":"https://ca.example/acme/new-account"})");
    EXPECT_EQ(unb64(out["payload"]), R"({"contact":["mailto:ops@example.org"],"termsOfServiceAgreed":true})");
    EXPECT_TRUE(pythonVerifies(out, jwk.getPublicKey()));

    // The received object is built from text alone and shares no state with the one that signed.
    Jws received(compactOf(out));
    EXPECT_TRUE(received.check(jwk));
    EXPECT_EQ(received.getPayload()["termsOfServiceAgreed"], true);
}

TEST(Jws, Rs256AndHs256)
{
    auto rsaKey = TlsKey::generate("rsa-2048");
    Jwk rsa(*rsaKey);
    Jws rs = request(Jws::RS256);
    rs.addProtectedHeader("kid", "https://ca.example/acme/acct/1");
    // An RS256 signature is as long as the modulus: 256 bytes, 342 characters. The 32-byte HMAC
    // below gives 43.
    EXPECT_EQ(rs.sign(rsa, false).size(), 342u);
    EXPECT_EQ(unb64(rs.dump()["protected"]).rfind(R"({"alg":"RS256","kid":)", 0), 0u);
    EXPECT_TRUE(pythonVerifies(rs.dump(), rsa.getPublicKey()));
    EXPECT_TRUE(Jws(compactOf(rs.dump())).check(rsa));

    std::string secret = Base64::encode(std::string(32, '\x5a'), true);
    Jwk mac(json{{"kty", "oct"}, {"k", secret}});
    Jws hs = request(Jws::HS256);
    EXPECT_EQ(hs.sign(mac, false).size(), 43u);
    EXPECT_TRUE(pythonVerifies(hs.dump(), json{{"k", secret}}));
    EXPECT_TRUE(Jws(compactOf(hs.dump())).check(mac));
    // The two secrets differ in one bit of each byte and have the same length, so only the HMAC
    // itself can tell them apart.
    Jwk otherMac(json{{"kty", "oct"}, {"k", Base64::encode(std::string(32, '\x5b'), true)}});
    EXPECT_FALSE(Jws(compactOf(hs.dump())).check(otherMac));
}

TEST(Jws, NullPayload)
{
    TlsKeyEc key(TlsKeyEc::P256);
    Jwk jwk(key);
    Jws jws(Jws::ES256);
    jws.addProtectedHeader("kid", "acct");
    // No payload was set, so it is still null. It is written as an empty text and not as the word
    // "null", which is how ACME's POST-as-GET requests need it.
    jws.sign(jwk, false);
    json out = jws.dump();
    EXPECT_EQ(out["payload"], "") << "the signing input ends with the period";
    EXPECT_TRUE(pythonVerifies(out, jwk.getPublicKey()));
    // An empty payload part is no JSON text for the reading side.
    EXPECT_THROW(Jws{compactOf(out)}, json::parse_error);

    // An empty JSON string is not null: it keeps its quotes.
    jws.setPayload("");
    jws.sign(jwk, false);
    EXPECT_EQ(unb64(jws.dump()["payload"]), "\"\"");
}

TEST(Jws, DumpRefusesUnsignedChanges)
{
    TlsKeyEc key(TlsKeyEc::P256);
    Jwk jwk(key);
    Jws jws = request(Jws::ES256);
    // dump() throws until the first sign(), and again after each later change to a header or the
    // payload, so a signature never goes out with content it does not cover.
    EXPECT_EQ(errorOf([&] { jws.dump(); }), "Jws::dump(): data was modified");
    jws.sign(jwk, true);
    EXPECT_NO_THROW(jws.dump());
    // Adding a header that exists replaces its value; after the next sign() the new nonce is the
    // one in the header.
    jws.addProtectedHeader("nonce", "new");
    EXPECT_EQ(errorOf([&] { jws.dump(); }), "Jws::dump(): data was modified");
    jws.sign(jwk, false);
    EXPECT_EQ(json::parse(unb64(jws.dump()["protected"]))["nonce"], "new");
    jws.setPayload(json::object());
    EXPECT_EQ(errorOf([&] { jws.dump(); }), "Jws::dump(): data was modified");
}

TEST(Jws, SigningTwiceEmbedsKeyOnce)
{
    TlsKeyEc key(TlsKeyEc::P256);
    Jwk jwk(key);
    Jws jws = request(Jws::ES256);
    jws.sign(jwk, true);
    std::string first = jws.dump()["protected"];
    jws.sign(jwk, true);
    json out = jws.dump();
    // Only the header can be compared between the two runs, because an ECDSA signature normally
    // uses a fresh random number and so differs each time.
    EXPECT_EQ(out["protected"], first);
    json header = json::parse(unb64(out["protected"]));
    EXPECT_EQ(header["jwk"], jwk.getPublicKey());
    // The four are "alg", "jwk", "nonce" and "url".
    EXPECT_EQ(header.size(), 4u);
    EXPECT_TRUE(pythonVerifies(out, jwk.getPublicKey()));
}

TEST(Jws, EcSignaturesHaveFixedWidth)
{
    // r or s below 2^248 happens once in about 128 signatures; each must
    // still be written as 32 bytes and verify.
    TlsKeyEc key(TlsKeyEc::P256);
    Jwk jwk(key);
    Jws jws(Jws::ES256);
    // With a short r or s about once in 128 signatures, 1500 rounds should meet around twelve.
    // Each new payload needs its own sign() before dump().
    for (int i = 0; i < 1500; ++i) {
        jws.setPayload(i);
        std::string sig = jws.sign(jwk, false);
        // A leading zero byte that was dropped would leave 63 bytes, or 84 characters. The fatal
        // form stops at the first bad round and prints its number.
        ASSERT_EQ(sig.size(), 86u) << i;
        Jws received(compactOf(jws.dump()));
        ASSERT_TRUE(received.check(jwk)) << i;
    }
}

TEST(Jws, RfcExamples)
{
    Jwk mac(json{{"kty", "oct"}, {"k", A1_KEY}});
    Jws hs(A1_JWS);
    // Fixed examples test check() without any help from sign(). For ES256 this is the only way to
    // use the RFC's signature, since signing the same text again gives another one.
    EXPECT_TRUE(hs.check(mac));
    EXPECT_EQ(hs.getPayload()["iss"], "joe");

    Jwk ec(json{{"kty", "EC"}, {"crv", "P-256"}, {"x", A3_X}, {"y", A3_Y}});
    EXPECT_TRUE(Jws(A3_JWS).check(ec));

    std::string tampered = A3_JWS;
    // The choice between N and M makes sure the character really changes. The last character would
    // be a poor target: 86 characters hold 516 bits for 512 bits of signature, so four of its bits
    // carry no data.
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'N' ? 'M' : 'N';
    EXPECT_FALSE(Jws(tampered).check(ec));
}

TEST(Jws, CheckRefusals)
{
    TlsKeyEc ecKey(TlsKeyEc::P256);
    Jwk ec(ecKey);
    auto rsaKey = TlsKey::generate("rsa-2048");
    Jwk rsa(*rsaKey);
    Jws es = request(Jws::ES256);
    es.sign(ec, false);
    std::string compact = compactOf(es.dump());
    EXPECT_TRUE(Jws(compact).check(ec));

    // One changed character in the payload, still valid JSON.
    std::string payloadText = unb64(es.dump()["payload"]);
    // The payload stays valid JSON, so the constructor accepts it and the refusal has to come from
    // the signature.
    payloadText[payloadText.find("ops@")] = 'O';
    std::string changed = es.dump()["protected"].get<std::string>() + "." + Base64::encode(payloadText, true) + "."
                          + es.dump()["signature"].get<std::string>();
    EXPECT_FALSE(Jws(changed).check(ec));

    // A key of the wrong kind makes check() return false and not throw, so a caller has one answer
    // for each message that does not pass.
    EXPECT_FALSE(Jws(compact).check(rsa)) << "an RSA key does not check ES256";
    Jwk mac(json{{"kty", "oct"}, {"k", "AAAA"}});
    EXPECT_FALSE(Jws(compact).check(mac));

    // Signatures of another length than 2 x 32 bytes are refused, also
    // when r and s would still read as the same numbers.
    std::vector<unsigned char> sig;
    ASSERT_TRUE(Base64::decode(es.dump()["signature"].get<std::string>(), sig, true));
    std::string head = compact.substr(0, compact.rfind('.') + 1);
    std::vector<unsigned char> padded;
    // A zero byte before r and another before s make 66 bytes. Split in half, that reads as the
    // same two numbers, so only a test of the length can refuse it.
    padded.push_back(0);
    padded.insert(padded.end(), sig.begin(), sig.begin() + 32);
    padded.push_back(0);
    padded.insert(padded.end(), sig.begin() + 32, sig.end());
    EXPECT_FALSE(Jws(head + Base64::encode(padded, true)).check(ec));
    std::vector<unsigned char> extra = sig;
    // One byte too many at the end, 65 in all, which cannot be split into equal halves.
    extra.push_back(0);
    EXPECT_FALSE(Jws(head + Base64::encode(extra, true)).check(ec));
    // A signature that is not Base64url, or is empty as on the next line, does not stop the
    // constructor; it becomes a false from check().
    EXPECT_FALSE(Jws(head + "not*base64").check(ec));
    EXPECT_FALSE(Jws(head).check(ec));

    Jws rs = request(Jws::RS256);
    rs.sign(rsa, false);
    std::string rsCompact = compactOf(rs.dump());
    EXPECT_TRUE(Jws(rsCompact).check(rsa));
    EXPECT_FALSE(Jws(rsCompact).check(ec));
    // Four characters are replaced by four, so the length stays right and the RSA verification
    // itself has to refuse.
    EXPECT_FALSE(Jws(rsCompact.substr(0, rsCompact.size() - 4) + "AAAA").check(rsa));
}

// ES256 is ECDSA on P-256 only: a signature of the right form made with a
// key on another curve does not pass, whichever key checks it.
TEST(Jws, Es256IsTiedToP256)
{
    for (auto curve : {TlsKeyEc::P384, TlsKeyEc::P521}) {
        TlsKeyEc otherKey(curve);
        Jwk other(otherKey);
        Jws jws = request(Jws::ES256);
        // The signing side throws for a key that does not fit the algorithm, whereas check()
        // returns false.
        EXPECT_THROW(jws.sign(other, false), std::runtime_error);

        // The same token signed around sign()'s refusal.
        jws.serialize();
        // calcSignature() does not refuse the other curve, which lets the test build the token
        // that sign() will not make. The text from serialize() already ends with the second
        // period, so the signature is simply appended.
        std::string sig = jws.calcSignature(other);
        std::string compact = jws.serialize() + sig;
        EXPECT_FALSE(Jws(compact).check(other));
    }
    TlsKeyEc p256(TlsKeyEc::P256);
    Jwk good(p256);
    Jws jws = request(Jws::ES256);
    jws.sign(good, false);
    // The counterpart on the right curve shows that the refusals above are due to the key and not
    // to the message.
    EXPECT_TRUE(Jws(compactOf(jws.dump())).check(good));

    auto rsaKey = TlsKey::generate("rsa-2048");
    Jwk rsa(*rsaKey);
    // The curve is not the only condition: an RSA key cannot sign ES256, nor an EC key RS256.
    EXPECT_THROW(request(Jws::ES256).sign(rsa, false), std::runtime_error);
    EXPECT_THROW(request(Jws::RS256).sign(good, false), std::runtime_error);
}

TEST(Jws, ParseErrors)
{
    auto part = [](const std::string& text) { return Base64::encode(text, true); };
    std::string payload = part("{}");
    // The second row has only one period and is refused as a whole. The rows about "alg" end with
    // a period and an empty signature, so they get past the splitting and fail on the header.
    // Algorithm names are matched exactly: "hs256" is as unknown as "none".
    struct Case {
        std::string compact;
        std::string error;
    } cases[] = {
        {"no periods", "Jws: invalid input data"},
        {part(R"({"alg":"HS256"})") + "." + payload, "Jws: invalid input data"},
        {part(R"({"typ":"JWT"})") + "." + payload + ".", "JWS: missing 'alg' header"},
        {part(R"(["alg"])") + "." + payload + ".", "JWS: missing 'alg' header"},
        {part(R"({"alg":256})") + "." + payload + ".", "JWS: 'alg' is not a string"},
        {part(R"({"alg":"none"})") + "." + payload + ".", "JWS: unknown algorithm"},
        {part(R"({"alg":"hs256"})") + "." + payload + ".", "JWS: unknown algorithm"},
        {part(R"({"alg":"ES384"})") + "." + payload + ".", "JWS: unknown algorithm"},
        {part(R"({"alg":"HS256"})") + "!" + "." + payload + ".", "Jws: invalid input data"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf([&] { Jws j(c.compact); }), c.error) << c.compact;

    // A part that decodes but is not JSON gives the library's parse_error, not one of the texts
    // above. This holds for the header and for the payload.
    EXPECT_THROW(Jws(part("not json") + "." + payload + "."), json::parse_error);
    EXPECT_THROW(Jws(part(R"({"alg":"HS256"})") + "." + part("{") + "."), json::parse_error);

    // The signature part is kept as it stands, periods included.
    Jwk mac(json{{"kty", "oct"}, {"k", "AAAA"}});
    // The text is split at the first two periods, so "a.b" is the signature here. It does not
    // decode, and check() returns false.
    EXPECT_FALSE(Jws(part(R"({"alg":"HS256"})") + "." + payload + ".a.b").check(mac));
}

TEST(Jws, AlgorithmOutOfRange)
{
    // The table has three names, so 3 is the first value without one, and the constructor refuses
    // it at once instead of leaving the error to a later sign().
    EXPECT_THROW(Jws(static_cast<Jws::alg_t>(3)), std::logic_error);
    EXPECT_EQ(Jws::_algNames.size(), 3u);
    EXPECT_EQ(Jws::_algNames.at(Jws::ES256), "ES256");
}

TEST(Jws, EmptyHmacSecret)
{
    Jwk mac(json{{"kty", "oct"}, {"k", "AQID"}});
    Jws jws(Jws::HS256);
    // serialize() is called before calcSignature(), as in the test for other curves; sign() is not
    // involved here.
    jws.serialize();
    EXPECT_EQ(jws.calcSignature(mac).size(), 43u);
    // An empty secret still gives an HMAC (as RFC 2104 defines it).
    Jwk empty(json{{"kty", "oct"}, {"k", ""}});
    EXPECT_EQ(jws.calcSignature(empty).size(), 43u);
    // Both calls sign the same text, so a difference shows that the empty secret was really used
    // and not replaced by the key of the earlier call.
    EXPECT_NE(jws.calcSignature(empty), jws.calcSignature(mac));
}

} // namespace jws_test
