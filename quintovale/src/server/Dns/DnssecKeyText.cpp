// The texts a name server signs with, the panel's JSON of a key, and the
// key's row in DNSSEC.

#include "server/Dns/DnssecKey.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/TlsException.h"

#include <nlohmann/json.hpp>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace {

// These deleters let unique_ptr free the OpenSSL objects on each way out of loadKey, its throws
// included.
struct DnssecPkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct DnssecDecoderFree {
    void operator()(OSSL_DECODER_CTX* c) const { OSSL_DECODER_CTX_free(c); }
};

// A plain key text that is wiped when it goes out of scope: the PEM of a
// private key passes through here on its way into and out of the database.
struct DnssecSecret {
    // The wipe reaches only the buffer held at the end, so give the text its value in one
    // assignment rather than by appending, which can move it to a new buffer.
    std::string text;
    ~DnssecSecret()
    {
        if (!text.empty())
            OPENSSL_cleanse(text.data(), text.size());
    }
};

// Fourteen digits without separators: year, month, day, hour, minute, second.
const char* const kKeyDateFormat = "%Y%m%d%H%M%S";

// An empty date adds no line at all. The label brings its own colon and blank.
void addDateLine(std::string& text, const char* label, const Date& date)
{
    if (!date.empty())
        text += std::string(label) + date.format(kKeyDateFormat) + "\n";
}

// A NULL column is never read with datetime(): it becomes the Date of a null time_t pointer, and
// the cast is what picks that constructor.
Date rowDate(DB::Row* row, const char* column)
{
    return row->isNull(column) ? Date(static_cast<time_t*>(nullptr)) : Date(row->datetime(column));
}

} // namespace

// ---------------------------------------------------------------- texts

void DnssecKey::addB64(std::string& text, const BIGNUM* number)
{
    // BN_num_bytes gives the shortest length, so the bytes carry no leading zeros: 65537 becomes
    // 01 00 01 and is appended as "AQAB".
    std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    text += Base64::encode(bytes);
    // The number may be a private part of the key, so the raw copy is wiped before the vector
    // frees it.
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Builds the file from the format line, the algorithm, the key type's own lines from privKey() and
// the dates that are set. The text from privKey() has to end with a line feed, since the date
// lines are appended directly after it.
std::string DnssecKey::getPrivateKeyTxt() const
{
    auto name = _algorithmNames.find(_algorithm);
    if (name == _algorithmNames.end())
        throw std::runtime_error("unknown algorithm: " + std::to_string(static_cast<unsigned>(_algorithm)));
    std::string text = "Private-key-format: v1.3\n";
    text += "Algorithm: " + std::to_string(static_cast<unsigned>(_algorithm)) + " (" + name->second + ")\n";
    text += privKey();
    addDateLine(text, "Created: ", _created);
    addDateLine(text, "Publish: ", _publish);
    addDateLine(text, "Activate: ", _activate);
    addDateLine(text, "Revoke: ", _revoke);
    addDateLine(text, "Inactive: ", _inactive);
    addDateLine(text, "Delete: ", _delete);
    addDateLine(text, "DSPublish: ", _dsPublish);
    return text;
}

std::string DnssecKey::getPublicKeyTxtRR() const
{
    // The digest's check of the owner name is the one that keeps a name with
    // zone-file syntax (blanks, ";", "(", line feeds) out of the record.
    getDigest();
    // Both bits must be set: 257 gives a key-signing key, 256 a zone-signing key. The choice
    // changes just the comment line; the record carries the flags as they are.
    const bool ksk = (_flags & 256) && (_flags & 1);
    std::string text = std::string("; This is a ") + (ksk ? "key-signing key" : "zone-signing key") + ", keyid " +
                       std::to_string(_tag) + ", for " + _domainName + ".\n";
    // The name gets its closing dot here, so _domainName is expected without one. The parentheses
    // let the base64 text run over several lines of a zone file.
    text += _domainName + ". IN DNSKEY " + std::to_string(static_cast<unsigned>(_flags)) + " " +
            std::to_string(static_cast<int>(_protocol)) + " " + std::to_string(static_cast<unsigned>(_algorithm)) +
            " ( " + Base64::encode(pubKey(), false, 56) + " )\n";
    return text;
}

// The result holds the private key in plain text and must be handled as a secret. Both text
// methods can throw, so an algorithm without a name or a refused domain name gives no data rather
// than half of it.
nlohmann::json DnssecKey::getDnsData() const
{
    return {{"tag", _tag},
            {"flags", static_cast<unsigned>(_flags)},
            {"protocol", static_cast<int>(_protocol)},
            {"algorithm", static_cast<unsigned>(_algorithm)},
            {"private", getPrivateKeyTxt()},
            {"public", getPublicKeyTxtRR()}};
}

// The panel's view leaves the private key out. The digest type is a constant and has to change
// together with what getDigest() computes.
DnssecKey::operator nlohmann::json() const
{
    return {{"algorithm", static_cast<unsigned>(_algorithm)},
            {"created", _created.toIso8601()},
            {"tag", _tag},
            {"digest", getDigest()},
            {"digestType", 2},
            {"flags", static_cast<unsigned>(_flags)},
            {"protocol", static_cast<int>(_protocol)},
            {"dnskey", Base64::encode(pubKey(), false, 56)}};
}

// ---------------------------------------------------------------- storage

std::unique_ptr<DnssecKey> DnssecKey::loadKey(DB::Connection& conn, unsigned long id)
{
    // The bind takes an address, so the value needs a local variable that lives until the
    // statement has run.
    const uint64_t keyId = id;
    auto s = conn.prepare("SELECT D_NAME, DNSSEC.* FROM DNSSEC JOIN DOMAINS ON (DS_DOMAINID=D_ID) WHERE DS_ID=:1");
    s->bindUInt64(&keyId);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw std::runtime_error("DNSsec key not found");
    // The row belongs to the statement, so the key is built while s is still alive.
    return loadKey(row);
}

// Decrypts the stored PEM, decodes it and lets the key's type choose the class. The plain text is
// wiped on return and on a throw alike.
std::unique_ptr<DnssecKey> DnssecKey::loadKey(DB::Row* row)
{
    DnssecSecret plain;
    const char* stored = row->isNull("DS_KEY") ? "" : row->string("DS_KEY");
    plain.text = Crypt::decrypt(stored ? stored : "");

    EVP_PKEY* raw = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, DnssecDecoderFree> ctx(
        OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, nullptr, OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr));
    if (!ctx)
        throw TlsException::withStack("OSSL_DECODER_CTX_new_for_pkey() failed");
    // The decoder moves the pointer and lowers the length as it reads, so it gets copies and
    // plain.text stays whole for the wipe.
    const unsigned char* data = reinterpret_cast<const unsigned char*>(plain.text.data());
    size_t len = plain.text.size();
    const int ok = len > 0 && OSSL_DECODER_from_data(ctx.get(), &data, &len);
    // Ownership is taken before the result is checked, so that a key the decoder did set is freed
    // even when the import is refused.
    std::unique_ptr<EVP_PKEY, DnssecPkeyFree> key(raw);
    if (!ok || !key)
        throw TlsException::withStack("DNSsec key import failed");
    // The key is only lent to the constructors: this function's reference is released on return,
    // so an object that keeps the key needs a reference of its own.
    switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
        return std::make_unique<DnssecKeyRsa>(key.get(), row);
    case EVP_PKEY_EC:
        return std::make_unique<DnssecKeyEc>(key.get(), row);
    default:
        throw TlsException("Invalid Key type detected");
    }
}

void DnssecKey::load(DB::Row* row)
{
    _id = row->uint64("DS_ID");
    if (!row->isNull("D_NAME"))
        _domainName = row->string("D_NAME");
    _tag = static_cast<uint16_t>(row->uint32("DS_TAG"));
    _protocol = static_cast<Protocols>(row->uint32("DS_PROTO"));
    _algorithm = static_cast<Algorithms>(row->uint32("DS_ALGO"));
    _flags = static_cast<Flags>(row->uint32("DS_FLAGS"));
    _created = rowDate(row, "DS_CREATED");
    _publish = rowDate(row, "DS_PUBLISH");
    _activate = rowDate(row, "DS_ACTIVATE");
    // From here on a NULL leaves the member as it was, while the three dates above are overwritten
    // in either case.
    if (!row->isNull("DS_REVOKE"))
        _revoke = rowDate(row, "DS_REVOKE");
    if (!row->isNull("DS_INACTIVATE"))
        _inactive = rowDate(row, "DS_INACTIVATE");
    if (!row->isNull("DS_DELETE"))
        _delete = rowDate(row, "DS_DELETE");
    if (!row->isNull("DS_DSPUBLISH"))
        _dsPublish = rowDate(row, "DS_DSPUBLISH");
}

// Without a row the object stays as it is. The tag is compared after load because a DNSKEY tag
// covers flags, protocol and algorithm besides the key itself, so a mismatch shows that row and
// key don't belong together.
void DnssecKey::loadChecked(DB::Row* row)
{
    if (!row)
        return;
    load(row);
    if (calculateTag() != _tag)
        throw std::runtime_error("Key tag doesn't match");
}

// Inserts while the id is 0 and updates otherwise. The tag is worked out anew first, so that the
// stored one passes loadChecked later; the domain id must be set beforehand.
void DnssecKey::save(DB::Connection& conn)
{
    _tag = calculateTag();
    if (_domainId == 0)
        throw std::runtime_error("DnssecKey: domain id missing!");
    SqlFactory f;
    {
        // The block ends the life of the plain PEM before any SQL runs; only the encrypted text
        // stays in the factory.
        DnssecSecret plain;
        plain.text = pem();
        f.add("DS_KEY", Crypt::encrypt(plain.text));
    }
    f.add("DS_DOMAINID", static_cast<unsigned long>(_domainId));
    f.add("DS_TAG", static_cast<unsigned int>(_tag));
    f.add("DS_FLAGS", static_cast<unsigned int>(_flags));
    f.add("DS_PROTO", static_cast<unsigned int>(_protocol));
    f.add("DS_ALGO", static_cast<unsigned int>(_algorithm));
    f.add("DS_SIZE", static_cast<unsigned int>(_size));
    f.add("DS_CREATED", _created);
    f.add("DS_PUBLISH", _publish);
    f.add("DS_ACTIVATE", _activate);
    f.add("DS_REVOKE", _revoke);
    f.add("DS_INACTIVATE", _inactive);
    f.add("DS_DELETE", _delete);
    f.add("DS_DSPUBLISH", _dsPublish);
    if (_id == 0) {
        auto s = f.getInsertStmt(conn, "DNSSEC");
        s->execute();
        // With the new id kept, a second save updates this row instead of inserting another.
        _id = conn.lastInsertId();
        return;
    }
    // The columns take the first placeholders and the id the next one: the fourteen added above
    // make it :15, bound last.
    auto s = f.getUpdateStmt(conn, "DNSSEC", ("DS_ID=:" + std::to_string(f.size() + 1)).c_str(), 0);
    s->bindUInt64(&_id);
    s->execute();
}

void DnssecKey::remove(DB::Connection& conn)
{
    // A key that was never stored has no row to delete.
    if (_id == 0)
        return;
    auto s = conn.prepare("DELETE FROM DNSSEC WHERE DS_ID=:1");
    s->bindUInt64(&_id);
    s->execute();
}
