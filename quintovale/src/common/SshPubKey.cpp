/*
 * Parses a one-line SSH public key and proves it usable by building a library key from its decoded
 * blob. The constructor drives everything: it splits the line, decodes the blob, takes the
 * fingerprint and reads the type name, which selects one of the load functions. These share one
 * cursor, so fields must be read in wire order, and whatever the loader leaves unread is judged
 * afterwards. The loaders for RSA, DSA and ECDSA collect parameters and hand them to
 * pkeyFromParams, while Ed25519 takes raw bytes directly. The library key is dropped at the end;
 * only type, key text, comment and fingerprint are kept.
 */
#include "common/SshPubKey.h"

#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Hash.h"
#include "libtessel/Util/StringUtil.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <stdexcept>

const std::map<SshPubKey::Types, std::string> SshPubKey::_types2names = {
    {SK_ECDSA_SHA2_NISTP256, "sk-ecdsa-sha2-nistp256@openssh.com"},
    {ECDSA_SHA2_NISTP256, "ecdsa-sha2-nistp256"},
    {ECDSA_SHA2_NISTP384, "ecdsa-sha2-nistp384"},
    {ECDSA_SHA2_NISTP521, "ecdsa-sha2-nistp521"},
    {SK_SSH_ED25519, "sk-ssh-ed25519@openssh.com"},
    {SSH_ED25519, "ssh-ed25519"},
    {SSH_DSS, "ssh-dss"},
    {SSH_RSA, "ssh-rsa"},
    {INVALID, "invalid"},
};

// Built from the table above and therefore defined after it: statics of one source file are
// initialised in order of definition. The reverse table also contains "invalid", which maps to
// INVALID and is refused like an unknown name.
const std::map<std::string, SshPubKey::Types> SshPubKey::_names2types = [] {
    std::map<std::string, Types> out;
    for (const auto& [type, name] : _types2names)
        out.emplace(name, type);
    return out;
}();

// Defined here because the header only forward-declares the library's types.
void SshPubKey::PkeyFree::operator()(evp_pkey_st* key) const
{
    EVP_PKEY_free(key);
}

void SshPubKey::BignumFree::operator()(bignum_st* bn) const
{
    BN_free(bn);
}

namespace {

struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// A failure of ours must not leave the library's queued errors behind for
// the next TLS call of this thread to find.
[[noreturn]] void fail(const std::string& message)
{
    // Empties the error queue of the calling thread only.
    ERR_clear_error();
    throw std::runtime_error(message);
}

// The curve inside an ECDSA blob, without moving the caller's cursor.
std::string curveOf(const std::vector<std::uint8_t>& blob)
{
    // A second cursor starts at the blob's beginning, so the type name has to be read past first.
    // The results of the reads are not checked here; the caller runs this after loadEcdsa has
    // already read the same two fields.
    SshPubKey::WireCursor cursor(blob);
    std::string name, curve;
    cursor.readString(name);
    cursor.readString(curve);
    return curve;
}

} // namespace

std::optional<SshPubKey::WireCursor::Field> SshPubKey::WireCursor::readField()
{
    std::uint32_t length;
    if (!readU32(length))
        return std::nullopt;
    // Compared with the bytes left rather than by adding to the offset, so a huge length cannot
    // wrap around. The offset never passes the end, which keeps the subtraction from going below
    // zero.
    if (length > _data.size() - _offset)
        return std::nullopt;
    const std::uint8_t* begin = _data.data() + _offset;
    _offset += length;
    // The pointers refer into the blob itself and hold only while that vector lives unchanged. For
    // the bytes 00 00 00 07 "ssh-rsa" the field has length 7 and the offset ends at 11.
    return Field{length, begin, begin + length};
}

bool SshPubKey::WireCursor::readU32(std::uint32_t& value)
{
    if (_data.size() - _offset < 4)
        return false;
    const std::uint8_t* p = _data.data() + _offset;
    // The bytes are widened before shifting, because a byte promoted to a signed int could
    // overflow when shifted by 24. The bytes 00 00 01 02 give 258.
    value = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    _offset += 4;
    return true;
}

bool SshPubKey::WireCursor::readBytes(std::vector<std::uint8_t>& bytes)
{
    auto field = readField();
    if (!field)
        return false;
    bytes.assign(field->begin, field->end);
    return true;
}

bool SshPubKey::WireCursor::readString(std::string& text)
{
    auto field = readField();
    if (!field)
        return false;
    text.assign(reinterpret_cast<const char*>(field->begin), field->length);
    return true;
}

SshPubKey::Bignum SshPubKey::WireCursor::readMpint()
{
    auto field = readField();
    // Null means a malformed blob, which the loaders report; running out of memory throws
    // separately below.
    if (!field)
        return nullptr;
    const std::uint8_t* begin = field->begin;
    // The wire format puts a zero byte before a number whose top bit is set, to keep it positive:
    // 00 80 is 128. An empty field yields the number zero.
    if (field->length > 0 && *begin == 0)
        ++begin;
    Bignum bn(BN_bin2bn(begin, static_cast<int>(field->end - begin), nullptr));
    if (!bn)
        throw std::bad_alloc();
    return bn;
}

// Turns the collected parameters into a key in two steps, array first and key second. The builder
// stays the caller's, and the numbers and buffers pushed into it must still be alive here, since
// the builder refers to them until the array is made.
SshPubKey::Pkey pkeyFromParams(const std::string& keyType, OSSL_PARAM_BLD* builder)
{
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(builder));
    if (!params)
        fail("OSSL_PARAM_BLD_to_param fehlgeschlagen");
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, keyType.c_str(), nullptr));
    if (!ctx)
        fail("EVP_PKEY_CTX_new_from_name(" + keyType + ") fehlgeschlagen");
    // Starts as null so that the library allocates the key; ownership passes to the returned
    // pointer.
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) != 1
        || EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 || !key)
        fail("EVP_PKEY_fromdata(" + keyType + ") fehlgeschlagen");
    return SshPubKey::Pkey(key);
}

SshPubKey::Pkey SshPubKey::loadRsa(WireCursor& cursor)
{
    // The exponent comes before the modulus on the wire, so swapping these two reads would
    // exchange the values.
    Bignum e = cursor.readMpint();
    Bignum n = e ? cursor.readMpint() : nullptr;
    if (!e || !n)
        fail("Failed to read mpint data from wiredata");
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get())
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        fail("RSA: OSSL_PARAM_BLD fehlgeschlagen");
    return pkeyFromParams("RSA", bld.get());
}

SshPubKey::Pkey SshPubKey::loadDsa(WireCursor& cursor)
{
    Bignum p = cursor.readMpint();
    Bignum q = p ? cursor.readMpint() : nullptr;
    Bignum g = q ? cursor.readMpint() : nullptr;
    // Each read depends on the one before, so a single test of y covers all four numbers.
    Bignum y = g ? cursor.readMpint() : nullptr;
    if (!y)
        fail("Failed to read mpint data from wiredata");
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get())
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q.get())
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get())
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y.get()))
        fail("DSA: OSSL_PARAM_BLD fehlgeschlagen");
    return pkeyFromParams("DSA", bld.get());
}

SshPubKey::Pkey SshPubKey::loadEcdsa(WireCursor& cursor)
{
    std::string curve;
    std::vector<std::uint8_t> point;
    if (!cursor.readString(curve) || !cursor.readBytes(point))
        fail("Failed to read ecdsa data from wiredata");
    const char* group;
    // The wire names differ from the library's group names. The last branch never returns, so
    // group is set whenever the code below is reached.
    if (curve == "nistp256")
        group = "P-256";
    else if (curve == "nistp384")
        group = "P-384";
    else if (curve == "nistp521")
        group = "P-521";
    else
        fail("ECDSA: unknown curve '" + curve + "'");
    ParamBld bld(OSSL_PARAM_BLD_new());
    // A size of 0 makes the library measure the string itself.
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0)
        || !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
        fail("ECDSA: OSSL_PARAM_BLD fehlgeschlagen");
    return pkeyFromParams("EC", bld.get());
}

SshPubKey::Pkey SshPubKey::loadEd25519(WireCursor& cursor)
{
    std::vector<std::uint8_t> raw;
    if (!cursor.readBytes(raw))
        fail("Failed to read ed25519 data from wiredata");
    // An Ed25519 public key is exactly 32 bytes.
    if (raw.size() != 32)
        fail("Ed25519: erwarte 32 Byte pubkey, got " + std::to_string(raw.size()));
    // May be null if the library refuses the bytes; the constructor tests for that.
    return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
}

SshPubKey::SshPubKey(std::string line)
{
    StringUtil::trim(line, " \t\n\f\r\v");
    if (line.empty())
        fail("empty ssh public key supplied");
    auto pieces = StringUtil::split<std::vector<std::string>>(line, " ", true, false);
    // Type and key text are required and a third piece is the comment; any other count is refused.
    if (pieces.size() != 2 && pieces.size() != 3)
        fail("invalid ssh public key supplied");
    _key = pieces[1];
    if (pieces.size() == 3)
        _comment = pieces[2];

    std::vector<std::uint8_t> blob;
    // Only the canonical text of the blob: sshd refuses stray characters
    // and missing padding, so a key that decodes only leniently would be
    // stored and then never work.
    if (!Base64::decode(_key, blob) || Base64::encode(blob) != _key)
        fail("Failed to base64 decode key");

    // Hashes the decoded blob, not the line, so the comment has no influence on the fingerprint.
    // The 32 digest bytes encode to 44 characters, the last being one "=" that is cut off below.
    auto digest = Hash::hash(std::string(blob.begin(), blob.end()), Hash::SHA256);
    _fingerprint = Base64::encode(digest);
    while (!_fingerprint.empty() && _fingerprint.back() == '=')
        _fingerprint.pop_back();

    WireCursor cursor(blob);
    std::string name;
    if (!cursor.readString(name))
        fail("SSH public key wire format invalid");
    auto known = _names2types.find(name);
    Types type = known == _names2types.end() ? INVALID : known->second;

    Pkey key;
    // Refuses unknown types before any key field is read, which is what lets the default branch of
    // the second switch stand for the ECDSA types alone.
    switch (type) {
    case SK_ECDSA_SHA2_NISTP256:
    case ECDSA_SHA2_NISTP256:
    case ECDSA_SHA2_NISTP384:
    case ECDSA_SHA2_NISTP521:
    case SK_SSH_ED25519:
    case SSH_ED25519:
    case SSH_DSS:
    case SSH_RSA:
        break;
    default:
        fail("Unknown ssh public key type!");
    }
    // The line's type is what the key is stored and shown as; one that
    // contradicts the blob is a broken or tampered line, which sshd refuses.
    if (pieces[0] != name)
        fail("ssh public key type '" + pieces[0] + "' does not match the key data ('" + name + "')");

    switch (type) {
    case SSH_RSA:
        key = loadRsa(cursor);
        break;
    case SSH_DSS:
        key = loadDsa(cursor);
        break;
    // The security-key form begins with the same key field as the plain one, so both share a
    // loader; its application string stays unread until the end check.
    case SK_SSH_ED25519:
    case SSH_ED25519:
        key = loadEd25519(cursor);
        break;
    default:
        key = loadEcdsa(cursor);
        // The same holds for the curve inside the blob.
        if (std::string expected = "nistp" + name.substr(name.find("nistp") + 5, 3);
            curveOf(blob) != expected)
            fail("ECDSA: curve '" + curveOf(blob) + "' does not match key type " + name);
        break;
    }
    if (!key)
        fail("Failed to load public key");
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx)
        fail("Failed to create public key ctx");
    // Only 1 means the check passed; 0 and negative results are both refused.
    if (EVP_PKEY_public_check_quick(ctx.get()) != 1)
        fail("public key invalid!");

    // Security-key types carry the application string after the key; after
    // that, and for every other type after the key, the blob must end.
    if ((type == SK_ECDSA_SHA2_NISTP256 || type == SK_SSH_ED25519) && !cursor.skipField())
        fail("SSH public key wire format invalid");
    if (!cursor.atEnd())
        fail("SSH public key wire format invalid");
    _type = type;
}

SshPubKey::operator std::string() const
{
    // Rebuilt with single spaces, whatever whitespace surrounded the original line. The key text
    // can be reused as it stands because the constructor accepted only its canonical form.
    std::string out = _types2names.at(_type) + " " + _key;
    if (_comment)
        out += " " + *_comment;
    return out;
}
