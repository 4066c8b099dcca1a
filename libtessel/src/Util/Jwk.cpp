/*
 * Converts between JSON Web Keys and the key forms used for cryptography: a byte string for "oct",
 * an OpenSSL EVP_PKEY for RSA and EC. A key comes either from a TlsKey, which is duplicated, or
 * from JSON, where the constructor dispatches on "kty" to one parser per type. _kty then decides
 * which of _octet and _pkey may be read, and freeKey() follows it when releasing. In the other
 * direction getPublicKey() writes the public members back as JSON, and getFingerprint() hashes
 * that text.
 */
#include "libtessel/Util/Jwk.h"

#include "Util/TlsOpenSsl.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Hash.h"
#include "libtessel/Util/TlsException.h"
#include "libtessel/Util/TlsKey.h"

#include <nlohmann/json.hpp>
#include <openssl/core_names.h>

#include <stdexcept>

using namespace tls;
using nlohmann::json;

// Maps OpenSSL's curve number to the JWK name; parseJsonEc() searches it by name. A curve added
// here also needs an entry in _curveNamesString, or its keys could be read but not written by
// getPublicKey().
const std::map<int, std::string> Jwk::_curveNamesNid = {
    {NID_X9_62_prime256v1, "P-256"},
    {NID_secp384r1, "P-384"},
    {NID_secp521r1, "P-521"},
};

// Keyed by the group name OpenSSL reports for a finished key, which is what getPublicKey() has at
// hand.
const std::map<std::string, std::string> Jwk::_curveNamesString = {
    {"prime256v1", "P-256"},
    {"secp384r1", "P-384"},
    {"secp521r1", "P-521"},
};

namespace {

// The caller owns the number. Private members ("d", the factors) are read
// into the secure heap where one is set up. get<std::string>() raises the
// JSON library's type error 302 for a value that is no string.
BnPtr json2bn(const json& value)
{
    const std::string text = value.get<std::string>();
    std::vector<unsigned char> bytes;
    if (!Base64::decode(text, bytes, true))
        throw std::runtime_error("JWK parse error (base64 decode failed)");
    BnPtr bn(BN_secure_new());
    if (!bn || !BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), bn.get()))
        throw std::runtime_error("JWK parse error (BN_bin2bn failed)");
    // The decoded bytes may be a private number, so they are wiped before the vector gives its
    // memory back.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return bn;
}

// Writes the shortest form, without leading zero bytes: the exponent 65537 takes three bytes, 01
// 00 01. EC coordinates need a fixed width and are therefore not written through this function.
std::string bn2str(const BIGNUM* bn)
{
    std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, bytes.data());
    return Base64::encode(bytes, true);
}

// A missing member yields an empty string, which getPublicKey() later takes as "leave it out". The
// contains() test is required, since operator[] on a const json must not be given an absent key. A
// member that is no string raises the JSON library's type error.
std::string stringMember(const json& jwk, const char* name)
{
    return jwk.contains(name) ? jwk[name].get<std::string>() : std::string();
}

} // namespace

Jwk::Jwk(const TlsKey& key) : _pkey(nullptr)
{
    switch (key.getType()) {
    case TlsKey::EC:
        _kty = KTY_EC;
        break;
    case TlsKey::RSA:
        _kty = KTY_RSA;
        break;
    default:
        throw std::runtime_error("unknown key type");
    }
    // A duplicate of its own makes this object independent of the TlsKey's lifetime. A TlsKey
    // without a key ends in the same exception as a failed copy.
    _pkey = key.pkey() ? EVP_PKEY_dup(key.pkey()) : nullptr;
    if (!_pkey)
        throw std::runtime_error("JWK: EVP_PKEY_dup() failed");
}

// Each branch sets _kty before it creates the key, so that freeKey() in the handler knows which
// kind to release. The handler is needed because a constructor that throws never gets its
// destructor run.
Jwk::Jwk(const json& jwk) : _pkey(nullptr)
{
    try {
        if (!jwk.is_object() || !jwk.contains("kty"))
            throw std::runtime_error("JWK parse error (no kty)");
        const json& kty = jwk["kty"];
        if (!kty.is_string())
            throw std::runtime_error("JWK parse error: kty is not a string");
        const std::string& type = kty.get_ref<const std::string&>();
        if (type == "oct") {
            _kty = KTY_OCT;
            if (!jwk.contains("k"))
                throw std::runtime_error("JWK parse error (no k)");
            if (!jwk["k"].is_string())
                throw std::runtime_error("JWK parse error: k is not a string");
            _octet = new std::vector<unsigned char>();
            // Decodes straight into the member, so no second copy of the secret is left behind and
            // freeKey() wipes this one.
            if (!Base64::decode(jwk["k"].get_ref<const std::string&>(), *_octet, true))
                throw std::runtime_error("JWK parse error: error while decoding k");
        } else if (type == "RSA") {
            _kty = KTY_RSA;
            parseJsonRsa(jwk);
        } else if (type == "EC") {
            _kty = KTY_EC;
            parseJsonEc(jwk);
        } else {
            throw std::runtime_error("JWK parse error: unknown key type: " + type);
        }
        _kid = stringMember(jwk, "kid");
        _use = stringMember(jwk, "use");
    } catch (...) {
        freeKey();
        throw;
    }
}

Jwk::~Jwk()
{
    freeKey();
}

// Octet keys are wiped before they are deleted. EVP_PKEY_free() accepts null, which covers a
// parser that failed before it set _pkey.
void Jwk::freeKey()
{
    if (_kty == KTY_OCT && _octet) {
        OPENSSL_cleanse(_octet->data(), _octet->size());
        delete _octet;
    } else if (_kty == KTY_RSA || _kty == KTY_EC) {
        EVP_PKEY_free(_pkey);
    }
    _pkey = nullptr;
}

// The reference stays valid only as long as this object does.
const std::vector<unsigned char>& Jwk::getKeyOctet() const
{
    if (_kty != KTY_OCT)
        throw std::runtime_error("JWK key error (wrong key format requested)");
    return *_octet;
}

// The key remains owned by this object, so the caller must not free it; to keep it longer, take a
// reference with EVP_PKEY_up_ref().
EVP_PKEY* Jwk::getKeyPkey()
{
    if (_kty != KTY_RSA && _kty != KTY_EC)
        throw std::runtime_error("JWK key error (wrong key format requested)");
    return _pkey;
}

void Jwk::parseJsonRsa(const json& jwk)
{
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx)
        throw TlsException::withStack("EVP_PKEY_CTX_new_from_name(RSA) failed");
    if (!jwk.contains("n") || !jwk.contains("e"))
        throw std::runtime_error("JWK parse error (n/e missing)");

    // Pairs each JWK member with its OpenSSL parameter. The code below fills the values by index,
    // so the order of the rows matters; a value left null is skipped when the parameters are
    // built.
    struct Part {
        const char* member;
        const char* param;
        BnPtr value;
    } parts[] = {
        {"n", OSSL_PKEY_PARAM_RSA_N, nullptr},           {"e", OSSL_PKEY_PARAM_RSA_E, nullptr},
        {"d", OSSL_PKEY_PARAM_RSA_D, nullptr},           {"p", OSSL_PKEY_PARAM_RSA_FACTOR1, nullptr},
        {"q", OSSL_PKEY_PARAM_RSA_FACTOR2, nullptr},     {"dp", OSSL_PKEY_PARAM_RSA_EXPONENT1, nullptr},
        {"dq", OSSL_PKEY_PARAM_RSA_EXPONENT2, nullptr}, {"qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1, nullptr},
    };
    auto has = [&jwk](std::initializer_list<const char*> names) {
        for (const char* n : names)
            if (!jwk.contains(n))
                return false;
        return true;
    };
    parts[0].value = json2bn(jwk["n"]);
    parts[1].value = json2bn(jwk["e"]);
    bool priv = jwk.contains("d");
    if (priv)
        parts[2].value = json2bn(jwk["d"]);
    // Factors and CRT values only count as complete sets. CRT values
    // without the factors are left out: OpenSSL cannot use them then and
    // signs with d alone, and OpenSSL 3.0 loses the numbers it has read
    // for them.
    const bool factors = has({"p", "q"});
    if (factors) {
        parts[3].value = json2bn(jwk["p"]);
        parts[4].value = json2bn(jwk["q"]);
    }
    // With n, e, d, p and q but no "dq", five numbers are passed on and none of the CRT values,
    // even if "dp" and "qi" are there.
    if (factors && has({"dp", "dq", "qi"})) {
        parts[5].value = json2bn(jwk["dp"]);
        parts[6].value = json2bn(jwk["dq"]);
        parts[7].value = json2bn(jwk["qi"]);
    }

    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld)
        throw TlsException::withStack("Error while building RSA parameters");
    // The builder keeps pointers to the numbers until OSSL_PARAM_BLD_to_param() copies them, so
    // parts has to outlive that call.
    for (const auto& p : parts)
        if (p.value && !OSSL_PARAM_BLD_push_BN(bld.get(), p.param, p.value.get()))
            throw TlsException::withStack("Error while building RSA parameters");
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params)
        throw TlsException::withStack("Error while building RSA parameters");

    if (EVP_PKEY_fromdata_init(ctx.get()) <= 0)
        throw TlsException::withStack("EVP_PKEY_fromdata_init() failed");
    EVP_PKEY* key = nullptr;
    // "d" alone decides the selection: without it a public key is requested, even if the factors
    // were given.
    int rv = EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get());
    if (rv <= 0 || !key) {
        EVP_PKEY_free(key);
        throw TlsException::withStack("EVP_PKEY_fromdata(RSA) failed (" + std::to_string(rv) + ")");
    }
    // Assigned once everything has succeeded, so after an exception freeKey() finds null here.
    _pkey = key;
}

// Rebuilds the public point from x and y, encodes it, and hands it to OpenSSL with the curve name
// and, for a private key, d. x and y are required for private keys too.
void Jwk::parseJsonEc(const json& jwk)
{
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx)
        throw TlsException::withStack("EVP_PKEY_CTX_new_from_name(EC) failed");
    if (!jwk.contains("crv") || !jwk["crv"].is_string())
        throw std::runtime_error("JWK parse error (crv missing or not a string)");
    if (!jwk.contains("x") || !jwk.contains("y"))
        throw std::runtime_error("JWK parse error (x/y missing)");
    BnPtr x = json2bn(jwk["x"]);
    BnPtr y = json2bn(jwk["y"]);
    bool priv = jwk.contains("d");
    BnPtr d = priv ? json2bn(jwk["d"]) : nullptr;

    const std::string& crv = jwk["crv"].get_ref<const std::string&>();
    int nid = 0;
    // The table is keyed by number, so the JWK name is found by a linear search; nid stays 0 for a
    // curve that is not listed.
    for (const auto& [id, name] : _curveNamesNid) {
        if (name == crv) {
            nid = id;
            break;
        }
    }
    if (!nid)
        throw std::runtime_error("JWK parse error (unsupported curve)");

    EcGroupPtr group(EC_GROUP_new_by_curve_name(nid));
    if (!group)
        throw TlsException::withStack("EC_GROUP_new_by_curve_name() failed");
    EcPointPtr point(EC_POINT_new(group.get()));
    if (!point)
        throw TlsException::withStack("EC_POINT_new() failed");
    // Refuses points that are not on the curve.
    if (!EC_POINT_set_affine_coordinates(group.get(), point.get(), x.get(), y.get(), nullptr))
        throw TlsException::withStack("JWK parse error (can't set curve parameters X/Y)");
    unsigned char* buf = nullptr;
    // The parameter wants the point as one encoded string. Compressed form is a prefix byte plus
    // x, so 33 bytes for P-256.
    size_t len = EC_POINT_point2buf(group.get(), point.get(), POINT_CONVERSION_COMPRESSED, &buf, nullptr);
    // Takes ownership before the length is checked, so the buffer is released on each way out.
    OsslBytesPtr pub(buf);
    if (len == 0)
        throw TlsException::withStack("EC_POINT_point2buf() failed");

    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    // The length 0 makes OpenSSL measure the curve name itself. pub, crv and d must stay alive
    // until the parameters are built below.
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, crv.c_str(), 0)
        || !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.get(), len)
        || (d && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get())))
        throw TlsException::withStack("Error while building EC parameters");
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params)
        throw TlsException::withStack("Error while building EC parameters");

    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) <= 0
        || EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0
        || !key) {
        EVP_PKEY_free(key);
        throw TlsException::withStack("EVP_PKEY_fromdata(EC) failed");
    }
    _pkey = key;
}

// Private numbers are never read here, so a key pair and its public half give the same key
// members. An octet key contributes nothing: the result then holds just kid and use, or is JSON
// null when both are empty.
json Jwk::getPublicKey() const
{
    json out;
    if (_kty == KTY_RSA) {
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        bool ok = EVP_PKEY_get_bn_param(_pkey, OSSL_PKEY_PARAM_RSA_N, &n)
                  && EVP_PKEY_get_bn_param(_pkey, OSSL_PKEY_PARAM_RSA_E, &e);
        // Owned before the check: if the second read fails, the first number is already allocated
        // and must still be freed.
        BnPtr nOwned(n), eOwned(e);
        if (!ok)
            throw std::runtime_error("JWK: failed to get RSA key parameters");
        out["kty"] = "RSA";
        out["n"] = bn2str(n);
        out["e"] = bn2str(e);
    } else if (_kty == KTY_EC) {
        char group[64];
        size_t groupLen = 0;
        if (!EVP_PKEY_get_utf8_string_param(_pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &groupLen))
            throw std::runtime_error("JWK: invalid/unknown curve");
        std::string groupName(group, groupLen);
        // Translates OpenSSL's name to the JWK one, such as prime256v1 to P-256. A TlsKey may
        // bring a curve outside the table, which is refused here.
        auto crv = _curveNamesString.find(groupName);
        if (crv == _curveNamesString.end())
            throw std::runtime_error("JWK: invalid/unknown curve name (" + groupName + ")");
        BIGNUM* x = nullptr;
        BIGNUM* y = nullptr;
        bool ok = EVP_PKEY_get_bn_param(_pkey, OSSL_PKEY_PARAM_EC_PUB_X, &x)
                  && EVP_PKEY_get_bn_param(_pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
        BnPtr xOwned(x), yOwned(y);
        if (!ok)
            throw std::runtime_error("JWK: failed to get EC key parameters");
        // Coordinates are written at the curve's full size (RFC 7518 6.2.1.2),
        // leading zero bytes included, or thumbprints would differ.
        size_t size = static_cast<size_t>((EVP_PKEY_get_bits(_pkey) + 7) / 8);
        // P-521 gives (521 + 7) / 8 = 66 bytes, P-256 gives 32. BN_bn2binpad() fills the whole
        // buffer, so it can be used for x and again for y.
        std::vector<unsigned char> bytes(size);
        out["kty"] = "EC";
        out["crv"] = crv->second;
        if (BN_bn2binpad(x, bytes.data(), static_cast<int>(size)) < 0)
            throw std::runtime_error("JWK: failed to get EC key parameters");
        out["x"] = Base64::encode(bytes, true);
        if (BN_bn2binpad(y, bytes.data(), static_cast<int>(size)) < 0)
            throw std::runtime_error("JWK: failed to get EC key parameters");
        out["y"] = Base64::encode(bytes, true);
    }
    if (!_kid.empty())
        out["kid"] = _kid;
    if (!_use.empty())
        out["use"] = _use;
    return out;
}

// The JSON library keeps object keys sorted and dump() adds no white space, so the hash does not
// depend on the order in which members were read or set.
std::vector<unsigned char> Jwk::getFingerprint() const
{
    return Hash::hash(getPublicKey().dump(), Hash::SHA256);
}
