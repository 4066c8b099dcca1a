#include "libtessel/Util/TlsKey.h"

#include "Util/TlsOpenSsl.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/TlsException.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

using namespace tls;

namespace {

// Key files are small; anything larger is not what the caller meant to load.
constexpr off_t MAX_KEY_FILE_SIZE = 20480;

struct KeyFileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, KeyFileCloser>;

// The structure and key type that the label of a PEM key names. OpenSSL 3.0
// sets a decoder context up by testing each of its decoders against each key
// type and structure it is given: for a bare "PEM" that is every one of them,
// which cost a short run (one key, a few requests) more than its signatures.
struct PemKind {
    const char* label;
    const char* structure;
    const char* keyType; // null: named inside the structure
};

const PemKind pemKinds[] = {
    {"-----BEGIN EC PRIVATE KEY-----", "type-specific", "EC"},
    {"-----BEGIN RSA PRIVATE KEY-----", "type-specific", "RSA"},
    {"-----BEGIN PRIVATE KEY-----", "PrivateKeyInfo", nullptr},
};

// Only a text that starts with the key (after white space) is read the narrow
// way; anything else, text before the key included, the general way.
const PemKind* pemKindOf(const char* data, size_t size)
{
    size_t i = 0;
    while (i < size && isspace(static_cast<unsigned char>(data[i])))
        ++i;
    for (const PemKind& kind : pemKinds) {
        const size_t n = strlen(kind.label);
        if (size - i > n && memcmp(data + i, kind.label, n) == 0 && (data[i + n] == '\n' || data[i + n] == '\r'))
            return &kind;
    }
    return nullptr;
}

std::unique_ptr<TlsKey> fromDecoded(PkeyPtr key)
{
    switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
        return std::make_unique<TlsKeyRsa>(key.get());
    case EVP_PKEY_EC:
        return std::make_unique<TlsKeyEc>(key.get());
    default:
        throw TlsException("Invalid Key type detected");
    }
}

DecoderCtxPtr newDecoder(EVP_PKEY** key, const char* inputType, const char* keyType, int selection,
                         const char* passphrase)
{
    DecoderCtxPtr ctx(OSSL_DECODER_CTX_new_for_pkey(key, inputType, nullptr, keyType, selection, nullptr, nullptr));
    if (!ctx)
        throw TlsException::withStack("OSSL_DECODER_CTX_new_for_pkey() failed");
    if (passphrase
        && !OSSL_DECODER_CTX_set_passphrase(ctx.get(), reinterpret_cast<const unsigned char*>(passphrase),
                                            strlen(passphrase)))
        throw TlsException::withStack("OSSL_DECODER_CTX_set_passphrase() failed");
    return ctx;
}

std::string encode(EVP_PKEY* key, int selection, const char* outputType)
{
    EncoderCtxPtr ctx(OSSL_ENCODER_CTX_new_for_pkey(key, selection, outputType, nullptr, nullptr));
    if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0)
        throw TlsException::withStack("OSSL_ENCODER_CTX_new_for_pkey() failed");
    unsigned char* data = nullptr;
    size_t len = 0;
    if (!OSSL_ENCODER_to_data(ctx.get(), &data, &len))
        throw TlsException::withStack("OSSL_ENCODER_to_data() failed");
    std::string out(reinterpret_cast<const char*>(data), len);
    OPENSSL_clear_free(data, len);
    return out;
}

void checkBaseId(EVP_PKEY* key, int id, const char* error)
{
    if (!key || EVP_PKEY_get_base_id(key) != id)
        throw std::runtime_error(error);
}

EVP_PKEY* duplicate(EVP_PKEY* key)
{
    EVP_PKEY* dup = EVP_PKEY_dup(key);
    if (!dup)
        throw TlsException::withStack("EVP_PKEY_dup() failed");
    return dup;
}

// A decoder restricted to one key type does not decode a key of another
// type at all, so its failure alone cannot tell "a key, but not of this
// type" from "no key". Throws the type error when an unrestricted decoder
// finds a key of another type in the same bytes; otherwise returns and the
// caller throws its own failure (already taken from the error queue).
void refuseOtherType(const unsigned char* data, size_t len, const char* inputType, int selection, int id,
                     const char* typeError)
{
    EVP_PKEY* raw = nullptr;
    DecoderCtxPtr ctx(OSSL_DECODER_CTX_new_for_pkey(&raw, inputType, nullptr, nullptr, selection, nullptr, nullptr));
    bool decoded = ctx && data && OSSL_DECODER_from_data(ctx.get(), &data, &len) && raw;
    PkeyPtr key(raw);
    ERR_clear_error();
    if (decoded && EVP_PKEY_get_base_id(key.get()) != id)
        throw std::runtime_error(typeError);
}

// Decodes a whole NUL-terminated PEM text restricted to one key type.
PkeyPtr decodeTypedPem(const char* pem, const char* keyType, int selection, const char* importError, int id,
                       const char* typeError)
{
    EVP_PKEY* raw = nullptr;
    DecoderCtxPtr ctx = newDecoder(&raw, "PEM", keyType, selection, nullptr);
    const unsigned char* data = reinterpret_cast<const unsigned char*>(pem);
    size_t len = pem ? strlen(pem) : 0;
    if (!OSSL_DECODER_from_data(ctx.get(), &data, &len) || !raw) {
        EVP_PKEY_free(raw);
        TlsException failure = TlsException::withStack(importError);
        refuseOtherType(reinterpret_cast<const unsigned char*>(pem), pem ? strlen(pem) : 0, "PEM",
                        OSSL_KEYMGMT_SELECT_KEYPAIR, id, typeError);
        throw failure;
    }
    return PkeyPtr(raw);
}

// Moves the file position to the line that begins the private key, so that
// a certificate (or anything else) in front of it does not stop the decoder.
void seekToPrivateKey(FILE* f, const char* path)
{
    char line[256];
    for (;;) {
        long pos = ftell(f);
        if (!fgets(line, sizeof(line), f)) {
            rewind(f);
            return;
        }
        char* p = line;
        while (*p && isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (*p != '-' || !strstr(p, "-----BEGIN "))
            continue;
        if (strstr(p, " PRIVATE KEY-----")) {
            fseek(f, pos, SEEK_SET);
            return;
        }
        size_t len = strlen(p);
        while (len > 0 && isspace(static_cast<unsigned char>(p[len - 1])))
            p[--len] = '\0';
        Log::logf(Log::ERR, 0, nullptr, 0, "%s: wrong order: key must be first object in file, found '%s' first",
                  path, p);
    }
}

} // namespace

// ---------------------------------------------------------------- TlsKey

TlsKey::TlsKey(types type) : _type(type) {}

TlsKey::~TlsKey()
{
    EVP_PKEY_free(_key);
}

std::unique_ptr<TlsKey> TlsKey::loadFile(const char* path, const char* passphrase)
{
    if (!path)
        throw TlsException::withStack("TlsKey::loadFile called without filename");
    FilePtr f(openForReading(path));
    if (!f)
        throw TlsException::withStack("Cannot open file");
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0)
        throw TlsException::withStack("Cannot get statistics for recently opened key file");
    if (!S_ISREG(st.st_mode))
        throw TlsException::withStack("File doesn't seem to be a regular file");
    if (st.st_size > MAX_KEY_FILE_SIZE)
        throw TlsException::withStack("File is too large");

    seekToPrivateKey(f.get(), path);

    EVP_PKEY* raw = nullptr;
    DecoderCtxPtr ctx = newDecoder(&raw, "PEM", nullptr, OSSL_KEYMGMT_SELECT_KEYPAIR, passphrase);
    int ok = OSSL_DECODER_from_fp(ctx.get(), f.get());
    ctx.reset();
    f.reset();
    PkeyPtr key(raw);
    if (!ok || !key)
        throw TlsException::withStack(std::string(path) + ": key import failed");
    return fromDecoded(std::move(key));
}

std::unique_ptr<TlsKey> TlsKey::loadString(const char* data, unsigned long length, const char* passphrase)
{
    const size_t size = data ? length : 0;
    if (const PemKind* kind = pemKindOf(data, size)) {
        // What the narrow decoder cannot read goes the general way below, so
        // that the key and the error text are those of the general decoder.
        ERR_set_mark();
        EVP_PKEY* raw = nullptr;
        DecoderCtxPtr ctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", kind->structure, kind->keyType,
                                                        OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr));
        const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
        size_t len = size;
        bool ok = ctx
                  && (!passphrase
                      || OSSL_DECODER_CTX_set_passphrase(ctx.get(), reinterpret_cast<const unsigned char*>(passphrase),
                                                         strlen(passphrase)))
                  && OSSL_DECODER_from_data(ctx.get(), &p, &len);
        PkeyPtr key(raw);
        if (ok && key) {
            ERR_clear_last_mark();
            return fromDecoded(std::move(key));
        }
        ERR_pop_to_mark();
    }
    EVP_PKEY* raw = nullptr;
    DecoderCtxPtr ctx = newDecoder(&raw, "PEM", nullptr, OSSL_KEYMGMT_SELECT_KEYPAIR, passphrase);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    size_t len = size;
    int ok = OSSL_DECODER_from_data(ctx.get(), &p, &len);
    PkeyPtr key(raw);
    if (!ok || !key)
        throw TlsException::withStack("key import failed");
    return fromDecoded(std::move(key));
}

std::unique_ptr<TlsKey> TlsKey::generate(const std::string& algorithm)
{
    if (algorithm == "rsa-1024")
        return std::make_unique<TlsKeyRsa>(static_cast<unsigned short>(1024));
    if (algorithm == "rsa-2048")
        return std::make_unique<TlsKeyRsa>(static_cast<unsigned short>(2048));
    if (algorithm == "rsa-4096")
        return std::make_unique<TlsKeyRsa>(static_cast<unsigned short>(4096));
    if (algorithm == "ec-prime256v1")
        return std::make_unique<TlsKeyEc>(TlsKeyEc::P256);
    if (algorithm == "ec-secp384r1")
        return std::make_unique<TlsKeyEc>(TlsKeyEc::P384);
    if (algorithm == "ec-secp521r1")
        return std::make_unique<TlsKeyEc>(TlsKeyEc::P521);
    throw std::runtime_error("Unknown/unsupported key algorithm: " + algorithm);
}

std::string TlsKey::pem() const
{
    return encode(_key, OSSL_KEYMGMT_SELECT_ALL, "PEM");
}

std::string TlsKey::pemPublic() const
{
    return encode(_key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY | OSSL_KEYMGMT_SELECT_ALL_PARAMETERS, "PEM");
}

std::vector<unsigned char> TlsKey::derPublic() const
{
    std::string der = encode(_key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY | OSSL_KEYMGMT_SELECT_ALL_PARAMETERS, "DER");
    return std::vector<unsigned char>(der.begin(), der.end());
}

std::vector<unsigned char> TlsKey::derPublicSpki() const
{
    int len = i2d_PUBKEY(_key, nullptr);
    if (len <= 0)
        throw TlsException::withStack("i2d_PUBKEY() failed");
    std::vector<unsigned char> out(static_cast<size_t>(len));
    unsigned char* p = out.data();
    if (i2d_PUBKEY(_key, &p) != len)
        throw TlsException::withStack("i2d_PUBKEY() failed");
    return out;
}

// ---------------------------------------------------------------- TlsKeyEc

const std::map<TlsKeyEc::curveTypes, const char*> TlsKeyEc::_curveNameMap = {
    {TlsKeyEc::P256, "P-256"},
    {TlsKeyEc::P384, "P-384"},
    {TlsKeyEc::P521, "P-521"},
};

const std::map<TlsKeyEc::curveTypes, int> TlsKeyEc::_curveNidMap = {
    {TlsKeyEc::P256, NID_X9_62_prime256v1},
    {TlsKeyEc::P384, NID_secp384r1},
    {TlsKeyEc::P521, NID_secp521r1},
};

TlsKeyEc::TlsKeyEc(EVP_PKEY* key) : TlsKey(EC)
{
    checkBaseId(key, EVP_PKEY_EC, "TlsKeyEc(): no EC key");
    _key = duplicate(key);
}

TlsKeyEc::TlsKeyEc(curveTypes curve) : TlsKey(EC)
{
    const char* name = _curveNameMap.at(curve);
    _key = EVP_EC_gen(name);
    if (!_key)
        throw TlsException::withStack(std::string("EVP_EC_gen(") + name + ") failed");
}

TlsKeyEc::TlsKeyEc(const char* pem) : TlsKey(EC)
{
    PkeyPtr key = decodeTypedPem(pem, "EC", OSSL_KEYMGMT_SELECT_KEYPAIR | OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS,
                                 "EC key import failed", EVP_PKEY_EC, "TlsKeyEc(): no EC key");
    checkBaseId(key.get(), EVP_PKEY_EC, "TlsKeyEc(): no EC key");
    _key = key.release();
}

TlsKeyEc::TlsKeyEc(const unsigned char** der, unsigned long length) : TlsKey(EC)
{
    EVP_PKEY* raw = nullptr;
    DecoderCtxPtr ctx = newDecoder(&raw, "DER", "EC", 0, nullptr);
    const unsigned char* p = der ? *der : nullptr;
    size_t len = p ? length : 0;
    int ok = OSSL_DECODER_from_data(ctx.get(), &p, &len);
    PkeyPtr key(raw);
    if (!ok || !key) {
        TlsException failure = TlsException::withStack("OSSL_DECODER_from_data() failed");
        refuseOtherType(der ? *der : nullptr, der && *der ? length : 0, "DER", 0, EVP_PKEY_EC,
                        "TlsKeyEc(): no EC key");
        throw failure;
    }
    checkBaseId(key.get(), EVP_PKEY_EC, "TlsKeyEc(): no EC key");
    _key = key.release();
    *der = p;
}

TlsKeyEc::TlsKeyEc(curveTypes curve, const std::vector<unsigned char>& value) : TlsKey(EC)
{
    int nid = _curveNidMap.at(curve);
    const char* name = _curveNameMap.at(curve);

    EcGroupPtr group(EC_GROUP_new_by_curve_name(nid));
    if (!group)
        throw TlsException::withStack("EC_GROUP_new_by_curve_name() failed");
    EcPointPtr point(EC_POINT_new(group.get()));
    if (!point)
        throw TlsException::withStack("EC_POINT_new() failed");
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    if (!ctx)
        throw TlsException::withStack("EVP_PKEY_CTX_new_id() failed");
    BnCtxPtr bnCtx(BN_CTX_new());
    if (!bnCtx)
        throw TlsException::withStack("BN_CTX_new() failed");
    // The scalar is secret: keep it in constant-time big-number arithmetic.
    BnPtr priv(BN_secure_new());
    if (!priv || !BN_bin2bn(value.data(), static_cast<int>(value.size()), priv.get()))
        throw TlsException::withStack("BN_bin2bn() failed");
    BN_set_flags(priv.get(), BN_FLG_CONSTTIME);

    // 0 and values from the group order on are no private keys: the first
    // gives the point at infinity, the others alias smaller scalars.
    if (BN_is_zero(priv.get()) || BN_cmp(priv.get(), EC_GROUP_get0_order(group.get())) >= 0)
        throw TlsException("EC private value out of range");

    if (!EC_POINT_mul(group.get(), point.get(), priv.get(), nullptr, nullptr, bnCtx.get()))
        throw TlsException::withStack("EC_POINT_mul() failed");
    unsigned char* buf = nullptr;
    size_t bufLen = EC_POINT_point2buf(group.get(), point.get(), POINT_CONVERSION_COMPRESSED, &buf, bnCtx.get());
    OsslBytesPtr pub(buf);
    if (bufLen == 0)
        throw TlsException::withStack("EC_POINT_point2buf() failed");

    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, name, 0)
        || !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.get(), bufLen)
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()))
        throw TlsException::withStack("Error while building EC parameters");
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params)
        throw TlsException::withStack("Error while building EC parameters");

    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) <= 0
        || EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) <= 0 || !raw)
        throw TlsException::withStack("EVP_PKEY_fromdata(EC) failed");
    _key = raw;
}

TlsKeyEc::~TlsKeyEc() = default;

std::string TlsKeyEc::getCurveName() const
{
    char name[64];
    size_t len = 0;
    if (!_key || !EVP_PKEY_get_utf8_string_param(_key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name), &len))
        return "unknown";
    return std::string(name, len);
}

std::string TlsKeyEc::getTypeString() const
{
    return "EC (" + getCurveName() + ")";
}

// ---------------------------------------------------------------- TlsKeyRsa

TlsKeyRsa::TlsKeyRsa(EVP_PKEY* key) : TlsKey(RSA)
{
    checkBaseId(key, EVP_PKEY_RSA, "TlsKeyRsa(): no RSA key");
    _key = duplicate(key);
}

TlsKeyRsa::TlsKeyRsa(unsigned short bits) : TlsKey(RSA)
{
    _key = EVP_RSA_gen(bits);
    if (!_key)
        throw TlsException::withStack("EVP_RSA_gen() failed");
}

TlsKeyRsa::TlsKeyRsa(const char* pem) : TlsKey(RSA)
{
    PkeyPtr key = decodeTypedPem(pem, "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, "RSA key import failed", EVP_PKEY_RSA,
                                 "TlsKeyRsa(): no RSA key");
    checkBaseId(key.get(), EVP_PKEY_RSA, "TlsKeyRsa(): no RSA key");
    _key = key.release();
}

TlsKeyRsa::~TlsKeyRsa() = default;

unsigned short TlsKeyRsa::size() const
{
    int bits = _key ? EVP_PKEY_get_bits(_key) : 0;
    if (bits <= 0)
        throw TlsException::withStack("EVP_PKEY_get_bits() failed");
    return static_cast<unsigned short>(bits);
}

std::string TlsKeyRsa::getTypeString() const
{
    return "RSA (" + std::to_string(size()) + ")";
}
