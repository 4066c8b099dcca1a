/*
 * Builds, signs and checks JSON Web Signatures in compact form, using HMAC, RSA or P-256 ECDSA
 * with SHA-256. Header and payload are held twice, as JSON values and as the Base64url text that
 * is really signed. The setters change the JSON and set modified; serialize() rebuilds the text
 * from it, and sign() calls that first when needed. Parsing goes the other way and keeps the
 * received text, so that check() covers the exact bytes that arrived. Both sign() and check()
 * compare the key with the algorithm before any cryptography runs.
 */
#include "libtessel/Util/Jws.h"

#include "Util/TlsOpenSsl.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Jwk.h"
#include "libtessel/Util/TlsException.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <stdexcept>

using namespace tls;
using nlohmann::json;

// Read in both directions: the algorithm constructor looks up the name by value, the parsing
// constructor searches the value by name. An algorithm added here also needs a case in keyFits()
// and a digest that calcDigest() supports.
const std::map<Jws::alg_t, std::string> Jws::_algNames = {
    {Jws::HS256, "HS256"},
    {Jws::RS256, "RS256"},
    {Jws::ES256, "ES256"},
};

namespace {

using MacPtr = Ptr<EVP_MAC, EVP_MAC_free>;
using MacCtxPtr = Ptr<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using EcdsaSigPtr = Ptr<ECDSA_SIG, ECDSA_SIG_free>;

std::string b64url(const std::string& bytes)
{
    return Base64::encode(bytes, true);
}

// JOSE parts are strict Base64url: a part that does not decode completely is
// not taken for the prefix that did.
std::string decodePart(const std::string& part)
{
    std::vector<unsigned char> bytes;
    if (!Base64::decode(part, bytes, true))
        throw std::runtime_error("Jws: invalid input data");
    return std::string(bytes.begin(), bytes.end());
}

// The byte size of the key's group order (32 for P-256), the width of r and
// of s in a JOSE signature.
size_t ecScalarSize(EVP_PKEY* key)
{
    // Rounds up to whole bytes: 256 bits give 32, 521 bits give 66. A key without a usable size
    // yields 0, which check() treats as a mismatch.
    int bits = EVP_PKEY_get_bits(key);
    return bits > 0 ? static_cast<size_t>((bits + 7) / 8) : 0;
}

// Every algorithm names its key type, and ES256 its curve as well (RFC 7518
// 3.4): a P-384 key must not pass for an ES256 one.
bool keyFits(Jws::alg_t alg, Jwk& key)
{
    switch (alg) {
    case Jws::HS256:
        return key.getKeyType() == Jwk::KTY_OCT;
    case Jws::RS256:
        return key.getKeyType() == Jwk::KTY_RSA;
    case Jws::ES256: {
        if (key.getKeyType() != Jwk::KTY_EC)
            return false;
        char group[64] = {0};
        size_t len = 0;
        // The group name can only be asked of an EC key, hence the key type test before it.
        EVP_PKEY* pkey = key.getKeyPkey();
        if (!pkey || EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &len) != 1) {
            // The failed query leaves entries in OpenSSL's per-thread error queue; they are
            // dropped so that a later, unrelated failure does not report them.
            ERR_clear_error();
            return false;
        }
        return std::string(group, len) == SN_X9_62_prime256v1;
    }
    }
    return false;
}

// Shared set-up for signing and verifying, so that both sides agree on digest and padding. The
// caller's error text ends up in the exception if a step fails.
PkeyCtxPtr signatureContext(EVP_PKEY* key, bool sign, const char* error)
{
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // The digest type must be set even though the hash is computed beforehand: for RSA it goes
    // into the signed block, and it lets OpenSSL reject input of the wrong length.
    if (!ctx || (sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get())) <= 0
        || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0)
        throw TlsException::withStack(error);
    // RS256 means PKCS #1 v1.5 padding. The setting exists only for RSA, so an EC key has to skip
    // it.
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
        throw TlsException::withStack(error);
    return ctx;
}

// Signs a finished digest. An RSA key gives the raw signature, an EC key a DER structure that
// calcSignature() still has to convert.
std::vector<unsigned char> pkeySign(EVP_PKEY* key, const std::vector<unsigned char>& digest, const char* error)
{
    PkeyCtxPtr ctx = signatureContext(key, true, error);
    size_t len = 0;
    // With a null buffer OpenSSL only reports the largest size the signature can have.
    if (EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) <= 0)
        throw TlsException::withStack(error);
    std::vector<unsigned char> sig(len);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) <= 0)
        throw TlsException::withStack(error);
    // The second call stores the real length. A DER signature for P-256 takes up to 72 bytes but
    // is often 70 or 71, and the unused tail must not be kept.
    sig.resize(len);
    return sig;
}

} // namespace

Jws::Jws(alg_t a) : alg(a)
{
    // at() throws std::out_of_range, a std::logic_error.
    protectedHeader = json::object({{"alg", _algNames.at(a)}});
}

// Splits and decodes the three parts without verifying anything; the contents are only proven once
// check() has returned true. HS256 is a placeholder until the header has been read. Errors in the
// JSON itself surface as nlohmann exceptions, which derive from std::exception and not from
// std::runtime_error.
Jws::Jws(const std::string& compact) : alg(HS256)
{
    // For "aaa.bbb.ccc" first is 3 and second is 7, so the payload is the 7 - 3 - 1 = 3 characters
    // from position 4 and the signature starts at 8. A further dot would become part of the
    // signature text.
    size_t first = compact.find('.');
    size_t second = first == std::string::npos ? first : compact.find('.', first + 1);
    if (second == std::string::npos)
        throw std::runtime_error("Jws: invalid input data");

    // The encoded text is stored as received. Encoding the parsed JSON again could change key
    // order or spacing, and the signature would no longer match.
    protectedB64 = compact.substr(0, first);
    protectedHeader = json::parse(decodePart(protectedB64));
    if (!protectedHeader.is_object() || !protectedHeader.contains("alg"))
        throw std::runtime_error("JWS: missing 'alg' header");
    const json& name = protectedHeader["alg"];
    // The type test must come before the search, because get_ref() throws nlohmann's own type
    // error for anything but a string.
    if (!name.is_string())
        throw std::runtime_error("JWS: 'alg' is not a string");
    auto known = std::find_if(_algNames.begin(), _algNames.end(),
                              [&name](const auto& entry) { return entry.second == name.get_ref<const std::string&>(); });
    if (known == _algNames.end())
        throw std::runtime_error("JWS: unknown algorithm");
    alg = known->first;

    payloadB64 = compact.substr(first + 1, second - first - 1);
    payload = json::parse(decodePart(payloadB64));
    // Stays encoded here; check() compares or decodes it, depending on the key type.
    signature = compact.substr(second + 1);
}

void Jws::addProtectedHeader(const std::string& name, const json& value)
{
    // Replaces an existing entry of the same name. The encoded text is stale from here until
    // serialize() runs.
    protectedHeader[name] = value;
    modified = true;
}

void Jws::setPayload(const json& p)
{
    payload = p;
    modified = true;
}

void Jws::calcDigest()
{
    // All accepted algorithms use SHA-256, so the digest does not depend on which one is set.
    if (alg > ES256)
        throw std::runtime_error("Jws::calcDigest: unknown algorithm");
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || !EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr))
        throw TlsException::withStack("Jws::calcDigest");
    std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    // Hashes the encoded header, a dot and the encoded payload piece by piece, which equals
    // hashing the joined string without building it.
    if (!EVP_DigestUpdate(ctx.get(), protectedB64.data(), protectedB64.size())
        || !EVP_DigestUpdate(ctx.get(), ".", 1)
        || !EVP_DigestUpdate(ctx.get(), payloadB64.data(), payloadB64.size())
        || !EVP_DigestFinal_ex(ctx.get(), out.data(), &len))
        throw TlsException::withStack("Jws::calcDigest");
    // The buffer has room for the largest digest OpenSSL knows; SHA-256 fills 32 bytes of it.
    out.resize(len);
    digest = std::move(out);
}

std::vector<unsigned char> Jws::hmac(Jwk& key) const
{
    const std::vector<unsigned char>& secret = key.getKeyOctet();
    // An empty secret is still a key: hand OpenSSL a valid pointer, since a
    // null one means "keep the previous key".
    static const unsigned char none = 0;
    MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    // A failed fetch gives a null context, so the single test of ctx below covers both steps.
    MacCtxPtr ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    // The parameter takes a non-const char pointer, hence a local array; size 0 makes OpenSSL
    // measure the string itself.
    char md[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, md, 0), OSSL_PARAM_construct_end()};
    std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
    size_t len = 0;
    if (!ctx || !EVP_MAC_init(ctx.get(), secret.empty() ? &none : secret.data(), secret.size(), params)
        || !EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(protectedB64.data()), protectedB64.size())
        || !EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>("."), 1)
        || !EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(payloadB64.data()), payloadB64.size())
        || !EVP_MAC_final(ctx.get(), out.data(), &len, out.size()))
        throw TlsException::withStack("HMAC-SHA256 failed");
    out.resize(len);
    return out;
}

std::string Jws::calcSignature(Jwk& key)
{
    std::vector<unsigned char> sig;
    // Chosen by key type and not by algorithm, so it relies on sign() having matched the two.
    switch (key.getKeyType()) {
    case Jwk::KTY_OCT:
        sig = hmac(key);
        break;
    case Jwk::KTY_RSA:
        calcDigest();
        sig = pkeySign(key.getKeyPkey(), digest, "RSA signing failed");
        break;
    case Jwk::KTY_EC: {
        calcDigest();
        std::vector<unsigned char> der = pkeySign(key.getKeyPkey(), digest, "ECDSA signing failed");
        // d2i_ECDSA_SIG() advances the pointer it is given, so it gets a copy.
        const unsigned char* p = der.data();
        EcdsaSigPtr ecdsa(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
        if (!ecdsa)
            throw TlsException::withStack("d2i_ECDSA_SIG() failed");
        // The get0 functions lend r and s; they belong to ecdsa and must not be freed here.
        const BIGNUM* r = ECDSA_SIG_get0_r(ecdsa.get());
        const BIGNUM* s = ECDSA_SIG_get0_s(ecdsa.get());
        // A fixed width per curve (RFC 7518 3.4): r and s with leading zero
        // bytes must not make the signature shorter.
        size_t width = std::max({static_cast<size_t>(32), ecScalarSize(key.getKeyPkey()),
                                 static_cast<size_t>(BN_num_bytes(r)), static_cast<size_t>(BN_num_bytes(s))});
        // For P-256 this is 64 bytes, r in the first 32 and s in the last 32. An s of 31 bytes
        // gets one leading zero. As width is at least the size of either number, the padding calls
        // always have room.
        sig.assign(2 * width, 0);
        BN_bn2binpad(r, sig.data(), static_cast<int>(width));
        BN_bn2binpad(s, sig.data() + width, static_cast<int>(width));
        break;
    }
    default:
        throw std::runtime_error("Unknown/unsupported key type");
    }
    return Base64::encode(sig, true);
}

std::string Jws::sign(Jwk& key, bool embedJwk)
{
    if (alg > ES256 || !keyFits(alg, key))
        throw std::runtime_error("Jws::sign: the key does not fit the algorithm");
    if (embedJwk) {
        // The key becomes part of the signed header, so it has to be added before the text is
        // rebuilt and the signature calculated.
        protectedHeader["jwk"] = key.getPublicKey();
        modified = true;
    }
    // An unmodified object is signed over the text it already holds.
    if (modified)
        serialize();
    signature = calcSignature(key);
    return signature;
}

std::string Jws::serialize()
{
    // Appends the stored signature as it is and does not renew it, so after a change sign() must
    // run before the result is handed out. A null payload becomes an empty middle part.
    protectedB64 = b64url(protectedHeader.dump());
    payloadB64 = payload.is_null() ? std::string() : b64url(payload.dump());
    calcDigest();
    modified = false;
    return protectedB64 + "." + payloadB64 + "." + signature;
}

json Jws::dump() const
{
    // The stored text would not match the JSON values any more; sign() or serialize() brings them
    // together again.
    if (modified)
        throw std::runtime_error("Jws::dump(): data was modified");
    return json{{"protected", protectedB64}, {"payload", payloadB64}, {"signature", signature}};
}

// Returns false for an unfit key, a malformed signature or a mismatch. Exceptions are kept for
// failures of the cryptographic calls themselves.
bool Jws::check(Jwk& key)
{
    if (alg > ES256 || !keyFits(alg, key))
        return false;

    if (key.getKeyType() == Jwk::KTY_OCT) {
        // The encoded texts are compared, so only the one spelling produced here is accepted.
        // CRYPTO_memcmp() takes the same time wherever the first difference is, and testing the
        // sizes first keeps it within both strings.
        std::string expected = Base64::encode(hmac(key), true);
        return expected.size() == signature.size()
               && CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) == 0;
    }

    std::vector<unsigned char> sig;
    if (!Base64::decode(signature, sig, true))
        return false;
    calcDigest();
    EVP_PKEY* pkey = key.getKeyPkey();

    if (key.getKeyType() == Jwk::KTY_RSA) {
        PkeyCtxPtr ctx = signatureContext(pkey, false, "EVP_PKEY_verify_init() failed");
        int rv = EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size());
        // A mismatch leaves errors in OpenSSL's queue although it is an ordinary result here.
        ERR_clear_error();
        return rv == 1;
    }

    // r and s each at the curve's full width; any other length is not a JOSE
    // ECDSA signature, and accepting it would let one signature be written in
    // several ways.
    size_t width = ecScalarSize(pkey);
    if (width == 0 || sig.size() != 2 * width)
        return false;
    EcdsaSigPtr ecdsa(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(sig.data(), static_cast<int>(width), nullptr);
    BIGNUM* s = BN_bin2bn(sig.data() + width, static_cast<int>(width), nullptr);
    // On success ECDSA_SIG_set0() takes over r and s, and ecdsa frees them. Until then they belong
    // to this function; BN_free() accepts a null pointer, so it does not matter which step failed.
    if (!ecdsa || !r || !s || !ECDSA_SIG_set0(ecdsa.get(), r, s)) {
        BN_free(r);
        BN_free(s);
        throw TlsException::withStack("i2d_ECDSA_SIG() failed");
    }
    // OpenSSL verifies the DER form, so the conversion made when signing is reversed: the first
    // call measures, the second writes. The latter advances p, which is why der.data() is not
    // passed itself.
    int derLen = i2d_ECDSA_SIG(ecdsa.get(), nullptr);
    if (derLen <= 0)
        throw TlsException::withStack("i2d_ECDSA_SIG() failed");
    std::vector<unsigned char> der(static_cast<size_t>(derLen));
    unsigned char* p = der.data();
    if (i2d_ECDSA_SIG(ecdsa.get(), &p) != derLen)
        throw TlsException::withStack("i2d_ECDSA_SIG() failed");

    PkeyCtxPtr ctx = signatureContext(pkey, false, "EVP_PKEY_verify_init() failed");
    int rv = EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size());
    if (rv < 0)
        throw TlsException::withStack("EVP_PKEY_verify() failed: " + std::to_string(rv));
    ERR_clear_error();
    return rv == 1;
}
