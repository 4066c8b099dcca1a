/*
 * Turns a DNSSEC key pair into the forms DNS needs: the DNSKEY record data, its key tag, the
 * digest for a DS record and the private key as labelled text. rdata() puts the flags, protocol
 * and algorithm before the public key, which the EC and RSA classes each encode in their own way
 * in pubKey(). The tag and the digest are both computed from rdata(), so the stored tag must be
 * renewed whenever the flags or the algorithm change. generate() makes new keys, while the
 * constructors with a row finish through loadChecked().
 */
#include "server/Dns/DnssecKey.h"

#include "libtessel/Util/Hash.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/TlsException.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace {

// BN_clear_free wipes the number before it frees it. The same holder is used for private values,
// which would otherwise stay readable in freed memory.
struct DnssecBnFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using DnssecBn = std::unique_ptr<BIGNUM, DnssecBnFree>;

DnssecBn keyNumber(EVP_PKEY* key, const char* name)
{
    // The pointer must start as null: OpenSSL then allocates the number, and the caller owns it
    // through the returned holder. A null key or a parameter the key lacks throws with the
    // parameter's name.
    BIGNUM* bn = nullptr;
    if (!key || !EVP_PKEY_get_bn_param(key, name, &bn) || !bn)
        throw TlsException::withStack(std::string("EVP_PKEY_get_bn_param(") + name + ") failed");
    return DnssecBn(bn);
}

std::vector<unsigned char> shortestBytes(const BIGNUM* bn)
{
    // No leading zero bytes are written: 65537 gives 01 00 01. This suits the RSA record format;
    // EC coordinates need a fixed width and are padded in pubKey() instead.
    std::vector<unsigned char> out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

// The owner name in DNS wire form, lower-cased as the canonical form of RFC
// 4034 section 6.2 asks: a DS record is computed by the parent over that form,
// so a zone stored as "Example.COM" must give the digest of "example.com".
// Labels outside what a zone name may hold are refused rather than written
// with a length byte that does not fit.
std::vector<unsigned char> ownerWireForm(const std::string& zone)
{
    // A text of 253 characters becomes 255 bytes, the limit of a wire name, because a first length
    // byte and the final zero are added.
    if (zone.empty() || zone.size() > 253)
        throw std::runtime_error("Invalid zone name for a DNSSEC key");
    std::vector<unsigned char> out;
    size_t start = 0;
    for (;;) {
        size_t dot = zone.find('.', start);
        size_t end = dot == std::string::npos ? zone.size() : dot;
        size_t len = end - start;
        // Empty labels are refused, and with them a final dot. "Example.com" becomes 7 "example" 3
        // "com" 0, 13 bytes in all.
        if (len == 0 || len > 63)
            throw std::runtime_error("Invalid zone name for a DNSSEC key");
        out.push_back(static_cast<unsigned char>(len));
        for (size_t i = start; i < end; ++i) {
            unsigned char c = static_cast<unsigned char>(zone[i]);
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
                throw std::runtime_error("Invalid zone name for a DNSSEC key");
            out.push_back(static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
        }
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    // The zero-length root label ends the name and is part of the hashed bytes.
    out.push_back(0);
    return out;
}

} // namespace

// Doubles as the list of supported algorithms for isSupportedAlgorithm(). A new algorithm needs an
// entry here and a case in generate().
const std::map<DnssecKey::Algorithms, const char*> DnssecKey::_algorithmNames = {
    {DnssecKey::NSEC3RSASHA1, "NSEC3RSASHA1"},
    {DnssecKey::RSASHA256, "RSASHA256"},
    {DnssecKey::ECDSAP256SHA256, "ECDSAP256SHA256"},
    {DnssecKey::ECDSAP384SHA384, "ECDSAP384SHA384"},
};

// The TlsKey named here is never built from this initializer: the most
// derived class constructs the virtual base.
DnssecKey::DnssecKey(std::string domainName) : TlsKey(TlsKey::EC), _domainName(std::move(domainName)) {}

DnssecKey::~DnssecKey() = default;

bool DnssecKey::isSupportedAlgorithm(unsigned short algorithm)
{
    // A number outside the enumeration is simply not found in the map, so it gives false.
    return _algorithmNames.count(static_cast<Algorithms>(algorithm)) != 0;
}

std::unique_ptr<DnssecKey> DnssecKey::generate(Algorithms algorithm, Flags flags, std::string domainName)
{
    std::unique_ptr<DnssecKey> key;
    switch (algorithm) {
    case NSEC3RSASHA1:
    case RSASHA256:
        key = std::make_unique<DnssecKeyRsa>(static_cast<unsigned short>(2048), std::move(domainName));
        break;
    case ECDSAP256SHA256:
        key = std::make_unique<DnssecKeyEc>(TlsKeyEc::P256, std::move(domainName));
        break;
    case ECDSAP384SHA384:
        key = std::make_unique<DnssecKeyEc>(TlsKeyEc::P384, std::move(domainName));
        break;
    default:
        throw std::runtime_error("Unsupported DNSSEC algorithm");
    }
    // The members are set directly, not through the setters, so the tag is computed once, when the
    // key, the algorithm and the flags are all in place.
    key->_algorithm = algorithm;
    key->_flags = flags;
    key->_tag = key->calculateTag();
    return key;
}

void DnssecKey::setAlgorithm(Algorithms algorithm)
{
    if (algorithm == _algorithm)
        return;
    // Just the algorithm number and the tag change; the key pair stays as it is, so the number has
    // to fit the key's type.
    _algorithm = algorithm;
    _tag = calculateTag();
}

void DnssecKey::setFlags(Flags flags)
{
    if (flags == _flags)
        return;
    _flags = flags;
    // The flags are part of the summed bytes: going from 256 to 257 adds one to the sum, and the
    // old tag would no longer match the record.
    _tag = calculateTag();
}

std::vector<unsigned char> DnssecKey::rdata() const
{
    // The flags go out with the high byte first, so 257 becomes 01 01. Protocol and algorithm take
    // one byte each, and the public key follows.
    std::vector<unsigned char> out{static_cast<unsigned char>(_flags >> 8), static_cast<unsigned char>(_flags & 0xff),
                                   static_cast<unsigned char>(_protocol & 0xff),
                                   static_cast<unsigned char>(_algorithm & 0xff)};
    std::vector<unsigned char> pub = pubKey();
    out.insert(out.end(), pub.begin(), pub.end());
    return out;
}

uint16_t DnssecKey::calculateTag() const
{
    const std::vector<unsigned char> data = rdata();
    uint32_t acc = 0;
    // Adds the data up as 16-bit words with the high byte first; bytes at even positions are the
    // high ones, and a last single byte counts as high too.
    for (size_t i = 0; i < data.size(); ++i)
        acc += (i & 1) ? data[i] : static_cast<uint32_t>(data[i]) << 8;
    // Folds the carry back in once: a sum of 0x23456 becomes 0x23458, and the tag is 0x3458.
    acc += (acc >> 16) & 0xffff;
    return static_cast<uint16_t>(acc & 0xffff);
}

std::string DnssecKey::getDigest() const
{
    // The owner name comes before the record data, so the same key gives a different digest in
    // another zone. An empty or invalid _domainName throws here.
    std::vector<unsigned char> data = ownerWireForm(_domainName);
    const std::vector<unsigned char> key = rdata();
    data.insert(data.end(), key.begin(), key.end());
    Hash sha(Hash::SHA256);
    sha.update(data.data(), data.size());
    const std::vector<unsigned char> digest = sha.final();
    return StringUtil::toHex(digest.data(), digest.size(), true);
}

// ---------------------------------------------------------------- EC

DnssecKeyEc::DnssecKeyEc(TlsKeyEc::curveTypes curve, std::string domainName)
    : TlsKey(TlsKey::EC), DnssecKey(std::move(domainName)), TlsKeyEc(curve)
{
}

DnssecKeyEc::DnssecKeyEc(const char* pem, std::string domainName)
    : TlsKey(TlsKey::EC), DnssecKey(std::move(domainName)), TlsKeyEc(pem)
{
}

DnssecKeyEc::DnssecKeyEc(TlsKeyEc::curveTypes curve, const std::vector<unsigned char>& value, std::string domainName)
    : TlsKey(TlsKey::EC), DnssecKey(std::move(domainName)), TlsKeyEc(curve, value)
{
}

// The domain name starts empty because it isn't passed in. loadChecked() runs in the body, when
// the base classes already hold the key it works with.
DnssecKeyEc::DnssecKeyEc(EVP_PKEY* key, DB::Row* row) : TlsKey(TlsKey::EC), DnssecKey(std::string()), TlsKeyEc(key)
{
    loadChecked(row);
}

DnssecKeyEc::~DnssecKeyEc() = default;

// The coordinates are read as numbers and padded to the field length: the
// encoded point of a key may be compressed (a key built from its scalar
// keeps the form it was given), and a coordinate with leading zero bytes
// must still take its full width.
std::vector<unsigned char> DnssecKeyEc::pubKey() const
{
    const int bits = EVP_PKEY_get_bits(_key);
    if (bits <= 0)
        throw TlsException::withStack("EVP_PKEY_get_bits() failed");
    // Rounded up to whole bytes: 256 bits give 32 and 384 bits give 48, so the result is 64 or 96
    // bytes, X followed by Y.
    const int width = (bits + 7) / 8;
    std::vector<unsigned char> out(static_cast<size_t>(2 * width));
    DnssecBn x = keyNumber(_key, OSSL_PKEY_PARAM_EC_PUB_X);
    DnssecBn y = keyNumber(_key, OSSL_PKEY_PARAM_EC_PUB_Y);
    // BN_bn2binpad returns the width on success and -1 when the number doesn't fit, so both
    // results are compared with the width.
    if (BN_bn2binpad(x.get(), out.data(), width) != width || BN_bn2binpad(y.get(), out.data() + width, width) != width)
        throw TlsException::withStack("BN_bn2binpad() failed");
    return out;
}

std::string DnssecKeyEc::privKey() const
{
    std::string text = "PrivateKey: ";
    // The holder is a temporary, so the private number is wiped as soon as this statement ends.
    addB64(text, keyNumber(_key, OSSL_PKEY_PARAM_PRIV_KEY).get());
    text += "\n";
    return text;
}

// ---------------------------------------------------------------- RSA

DnssecKeyRsa::DnssecKeyRsa(unsigned short bits, std::string domainName)
    : TlsKey(TlsKey::RSA), DnssecKey(std::move(domainName)), TlsKeyRsa(bits)
{
    // Read from the finished key, not from the argument, so that the three constructors fill _size
    // in the same way.
    _size = size();
}

DnssecKeyRsa::DnssecKeyRsa(const char* pem, std::string domainName)
    : TlsKey(TlsKey::RSA), DnssecKey(std::move(domainName)), TlsKeyRsa(pem)
{
    _size = size();
}

DnssecKeyRsa::DnssecKeyRsa(EVP_PKEY* key, DB::Row* row)
    : TlsKey(TlsKey::RSA), DnssecKey(std::string()), TlsKeyRsa(key)
{
    // Set before loadChecked(), so the size is already known while the row is processed.
    _size = size();
    loadChecked(row);
}

DnssecKeyRsa::~DnssecKeyRsa() = default;

// RFC 3110 section 2: an exponent of up to 255 bytes has a one-byte length,
// a longer one a zero byte and a two-byte length.
std::vector<unsigned char> DnssecKeyRsa::pubKey() const
{
    const std::vector<unsigned char> e = shortestBytes(keyNumber(_key, OSSL_PKEY_PARAM_RSA_E).get());
    const std::vector<unsigned char> n = shortestBytes(keyNumber(_key, OSSL_PKEY_PARAM_RSA_N).get());
    std::vector<unsigned char> out;
    // The usual exponent 65537 takes the short form, 03 01 00 01, which makes 260 bytes with a
    // 2048-bit modulus. An exponent of 300 bytes would start with 00 01 2C.
    if (e.size() > 255) {
        out.push_back(0);
        out.push_back(static_cast<unsigned char>(e.size() >> 8));
        out.push_back(static_cast<unsigned char>(e.size() & 0xff));
    } else {
        out.push_back(static_cast<unsigned char>(e.size()));
    }
    out.insert(out.end(), e.begin(), e.end());
    out.insert(out.end(), n.begin(), n.end());
    return out;
}

std::string DnssecKeyRsa::privKey() const
{
    // Pairs each label with the OpenSSL parameter behind it; the order of the table is the order
    // of the lines in the text.
    static const std::pair<const char*, const char*> lines[] = {
        {"Modulus: ", OSSL_PKEY_PARAM_RSA_N},
        {"PublicExponent: ", OSSL_PKEY_PARAM_RSA_E},
        {"PrivateExponent: ", OSSL_PKEY_PARAM_RSA_D},
        {"Prime1: ", OSSL_PKEY_PARAM_RSA_FACTOR1},
        {"Prime2: ", OSSL_PKEY_PARAM_RSA_FACTOR2},
        {"Exponent1: ", OSSL_PKEY_PARAM_RSA_EXPONENT1},
        {"Exponent2: ", OSSL_PKEY_PARAM_RSA_EXPONENT2},
        {"Coefficient: ", OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
    };
    std::string text;
    for (const auto& [label, param] : lines) {
        text += label;
        // A parameter the key lacks, such as a prime, makes keyNumber() throw, so the caller gets
        // no partial text.
        addB64(text, keyNumber(_key, param).get());
        text += "\n";
    }
    return text;
}
