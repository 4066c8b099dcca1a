/*
 * Wraps an OpenSSL certificate and, optionally, the stack of certificates that came with it, and
 * owns both. PEM text and files go through loadFromBio(), which makes the first certificate the
 * main one and the others its chain; loadChain() instead returns one object per certificate. The
 * caching getters read a field on first use and take an empty cache to mean "not read yet", so
 * replacing the certificate must be followed by clearCaches(). They write without a lock although
 * they are const, so threads sharing an object need their own locking. Lookups of optional fields
 * clear OpenSSL's error queue, lest a later call report stale errors.
 */
#include "libtessel/Util/TlsCert.h"

#include "Util/TlsOpenSsl.h"
#include "libtessel/Util/TlsException.h"
#include "libtessel/Util/TlsKey.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

using namespace tls;

namespace {

// In bytes; a file of exactly this size is still accepted.
constexpr off_t MAX_CERT_FILE_SIZE = 20480;

// Lets unique_ptr close the file on every way out of the constructor, including the exceptions.
struct CertFileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

std::string joinNames(const std::list<std::string>& names)
{
    std::string out;
    for (const auto& n : names) {
        if (!out.empty())
            out += ' ';
        out += n;
    }
    return out;
}

std::string x509Pem(X509* cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        throw TlsException::withStack("BIO_new() failed");
    if (!PEM_write_bio_X509(bio.get(), cert))
        throw TlsException::withStack("PEM_write_bio_X509() failed");
    return bioText(bio.get());
}

// OpenSSL's default callback asks on the terminal when no passphrase is
// given; a server must fail instead of waiting for someone to type.
int passphraseCb(char* buf, int size, int, void* userdata)
{
    // A negative result makes OpenSSL treat the passphrase as unavailable.
    if (!userdata || size <= 0)
        return -1;
    size_t len = strnlen(static_cast<const char*>(userdata), static_cast<size_t>(size));
    // A passphrase that fills the buffer may have been cut short by strnlen(), so it is refused:
    // with a size of 1024, 1023 bytes pass and 1024 do not.
    if (len >= static_cast<size_t>(size))
        return -1;
    // OpenSSL takes the length from the return value, so no terminator is copied.
    memcpy(buf, userdata, len);
    return static_cast<int>(len);
}

// The returned stack owns its entries. Callers that keep a certificate must set info->x509 to
// null, or it would be freed along with the stack.
X509InfoStackPtr readInfos(BIO* bio, const char* passphrase)
{
    X509InfoStackPtr infos(PEM_X509_INFO_read_bio(bio, nullptr, passphraseCb, const_cast<char*>(passphrase)));
    if (!infos)
        throw TlsException::withStack("PEM_X509_INFO_read_bio() failed");
    return infos;
}

} // namespace

// The certificate is duplicated, whereas the chain becomes a new stack whose certificates are
// shared by reference count. The caller keeps ownership of both arguments.
TlsCert::TlsCert(const X509* cert, stack_st_X509* chain)
{
    _cert = X509_dup(cert);
    if (!_cert)
        throw TlsException::withStack("X509_dup() failed");
    if (chain && sk_X509_num(chain) > 0) {
        _chain = X509_chain_up_ref(chain);
        if (!_chain) {
            // The destructor does not run when a constructor throws, so the copy has to be
            // released by hand.
            X509_free(_cert);
            throw TlsException::withStack("X509_chain_up_ref() failed");
        }
    }
}

// Takes over the caller's reference without raising the count; the caller must not free it
// afterwards.
TlsCert::TlsCert(Adopt, X509* cert) : _cert(cert) {}

TlsCert::TlsCert(const char* pem, const char* passphrase)
{
    // -1 means the text is NUL-terminated. The BIO reads the caller's memory without copying it,
    // which is enough because loading finishes before the constructor returns.
    BioPtr bio(BIO_new_mem_buf(pem, -1));
    if (!bio)
        throw TlsException::withStack("BIO_new_mem_buf() failed");
    loadFromBio(bio.get(), passphrase);
}

TlsCert::TlsCert(const char* path)
{
    std::unique_ptr<FILE, CertFileCloser> f(openForReading(path));
    if (!f)
        throw TlsException(std::string("Cannot open file: ") + strerror(errno));
    struct stat st;
    // Checking the open handle rather than the path ensures that the file examined is the one
    // being read.
    if (fstat(fileno(f.get()), &st) != 0)
        throw TlsException("Cannot get statistics for recently opened key file");
    // Only for a regular file does st_size, tested next, tell how much there is to read.
    if (!S_ISREG(st.st_mode))
        throw TlsException("File doesn't seem to be a regular file");
    if (st.st_size > MAX_CERT_FILE_SIZE)
        throw TlsException("File is too large");
    // BIO_NOCLOSE leaves closing to f; otherwise the file would be closed twice.
    BioPtr bio(BIO_new_fp(f.get(), BIO_NOCLOSE));
    if (!bio)
        throw TlsException::withStack("BIO_new_fp() failed");
    loadFromBio(bio.get(), nullptr);
}

TlsCert::TlsCert(TlsCert&& other) noexcept
    : _comment(std::move(other._comment)),
      _subjectName(std::move(other._subjectName)),
      _issuerName(std::move(other._issuerName)),
      _notBefore(other._notBefore),
      _notAfter(other._notAfter),
      _san(std::move(other._san)),
      _serial(std::move(other._serial)),
      _cert(other._cert),
      _chain(other._chain)
{
    // With null handles the destructor of the moved-from object has nothing to free, and its
    // getters return empty values.
    other._cert = nullptr;
    other._chain = nullptr;
    other.clearCaches();
}

// Swapping hands the old certificate to the other object, which frees it in its destructor.
// Assigning an object to itself merely empties the caches.
TlsCert& TlsCert::operator=(TlsCert&& other) noexcept
{
    std::swap(_cert, other._cert);
    std::swap(_chain, other._chain);
    // Both sides now hold another certificate than their caches describe.
    clearCaches();
    other.clearCaches();
    return *this;
}

TlsCert::~TlsCert()
{
    // Drops one reference per chain certificate as well as the stack itself.
    if (_chain)
        sk_X509_pop_free(_chain, X509_free);
    X509_free(_cert);
}

void TlsCert::clearCaches()
{
    _comment.clear();
    _subjectName.clear();
    _issuerName.clear();
    // The same empty value asn1Date() returns for an unreadable time, so notBefore() and
    // notAfter() read the certificate again. The cast selects the pointer constructor.
    _notBefore = Date(static_cast<time_t*>(nullptr));
    _notAfter = Date(static_cast<time_t*>(nullptr));
    _san.clear();
    _serial.clear();
}

// Collects everything in local owners and replaces the members only at the end, so an exception
// leaves the object as it was. A text with certificates A, B and C makes A the certificate and B,
// C the chain, in that order.
void TlsCert::loadFromBio(BIO* bio, const char* passphrase)
{
    X509InfoStackPtr infos = readInfos(bio, passphrase);
    X509Ptr cert;
    X509StackPtr chain;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
        // Entries may hold just a key or a revocation list.
        if (!info->x509)
            continue;
        if (!cert) {
            cert.reset(info->x509);
            info->x509 = nullptr;
            continue;
        }
        if (!chain) {
            chain.reset(sk_X509_new_null());
            if (!chain)
                throw TlsException::withStack("sk_X509_new_null() failed");
        }
        if (!sk_X509_push(chain.get(), info->x509))
            throw TlsException::withStack("sk_X509_push() failed");
        // Cleared only after the push succeeded; until then infos must still free the certificate.
        info->x509 = nullptr;
    }
    if (!cert) {
        // The reader leaves "no start line" behind for a text without PEM.
        ERR_clear_error();
        throw TlsException("No certificate found (no start line)");
    }
    if (_chain)
        sk_X509_pop_free(_chain, X509_free);
    X509_free(_cert);
    _cert = cert.release();
    _chain = chain.release();
    clearCaches();
}

// Unlike loadFromBio(), a text without certificates yields an empty list rather than an exception;
// PEM that cannot be parsed still throws.
std::list<TlsCert> TlsCert::loadChain(const std::string& pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        throw TlsException::withStack("BIO_new_mem_buf() failed");
    X509InfoStackPtr infos = readInfos(bio.get(), nullptr);
    std::list<TlsCert> out;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
        if (!info->x509)
            continue;
        out.push_back(TlsCert(Adopt{}, info->x509));
        info->x509 = nullptr;
    }
    ERR_clear_error();
    return out;
}

std::string TlsCert::pem() const
{
    return _cert ? x509Pem(_cert) : std::string();
}

// Leaves out the main certificate. pem() followed by this text gives a bundle that loadFromBio()
// splits the same way again.
std::string TlsCert::chainPem() const
{
    std::string out;
    for (int i = 0; _chain && i < sk_X509_num(_chain); ++i)
        out += x509Pem(sk_X509_value(_chain, i));
    return out;
}

std::list<std::string> TlsCert::getName(X509_NAME* name, int nid)
{
    std::list<std::string> out;
    if (!name)
        return out;
    // The search starts behind the given position, so -1 includes entry 0. A negative result ends
    // the loop, and entries that cannot be converted are skipped.
    for (int pos = X509_NAME_get_index_by_NID(name, nid, -1); pos >= 0;
         pos = X509_NAME_get_index_by_NID(name, nid, pos)) {
        std::string text;
        if (asn1ToUtf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, pos)), text))
            out.push_back(std::move(text));
    }
    ERR_clear_error();
    return out;
}

std::string TlsCert::getSubjectName() const
{
    // Several common names are joined by spaces. A certificate without one leaves the cache empty
    // and is searched again on each call.
    if (_subjectName.empty() && _cert)
        _subjectName = joinNames(getName(X509_get_subject_name(_cert), NID_commonName));
    return _subjectName;
}

std::string TlsCert::getIssuerName() const
{
    if (_issuerName.empty() && _cert)
        _issuerName = joinNames(getName(X509_get_issuer_name(_cert), NID_commonName));
    return _issuerName;
}

// Puts mail addresses, DNS names, URIs and IP addresses into one list in certificate order,
// without marking their kind; other kinds are ignored.
std::list<std::string> TlsCert::getSan(const stack_st_GENERAL_NAME* names)
{
    std::list<std::string> out;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        std::string text;
        switch (gn->type) {
        case GEN_EMAIL:
        case GEN_DNS:
        case GEN_URI:
            // These three kinds all store an IA5String, so one union member serves them.
            if (asn1ToUtf8(gn->d.ia5, text))
                out.push_back(std::move(text));
            break;
        case GEN_IPADD: {
            char buf[INET6_ADDRSTRLEN];
            const ASN1_OCTET_STRING* ip = gn->d.iPAddress;
            int family = ip->length == 4 ? AF_INET : ip->length == 16 ? AF_INET6 : 0;
            if (family && inet_ntop(family, ip->data, buf, sizeof(buf)))
                out.emplace_back(buf);
            break;
        }
        default:
            break;
        }
    }
    ERR_clear_error();
    return out;
}

std::list<std::string> TlsCert::getSan() const
{
    if (_san.empty() && _cert) {
        // X509_get_ext_d2i() returns a decoded copy that the caller must free, or null if the
        // extension is absent; getSan() turns null into an empty list.
        GeneralNamesPtr names(
            static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(_cert, NID_subject_alt_name, nullptr, nullptr)));
        _san = getSan(names.get());
        ERR_clear_error();
    }
    return _san;
}

std::vector<unsigned char> TlsCert::getSerialVec() const
{
    std::vector<unsigned char> out;
    if (!_cert)
        return out;
    BnPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(_cert), nullptr));
    if (!bn)
        throw TlsException::withStack("ASN1_INTEGER_to_BN() failed");
    // The bytes are the magnitude, highest first, without a sign. Zero takes no bytes, so it gives
    // an empty vector.
    out.resize(static_cast<size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), out.data());
    return out;
}

std::string TlsCert::getSerial() const
{
    // Bytes 0x0a and 0xff become "0A:FF".
    if (_serial.empty()) {
        static const char hex[] = "0123456789ABCDEF";
        for (unsigned char b : getSerialVec()) {
            if (!_serial.empty())
                _serial += ':';
            _serial += hex[b >> 4];
            _serial += hex[b & 0x0f];
        }
    }
    return _serial;
}

std::vector<unsigned char> TlsCert::getAuthKeyId() const
{
    // The pointer belongs to the certificate, so the bytes are copied and nothing is freed.
    const ASN1_OCTET_STRING* id = _cert ? X509_get0_authority_key_id(_cert) : nullptr;
    ERR_clear_error();
    if (!id)
        return {};
    const unsigned char* data = ASN1_STRING_get0_data(id);
    return std::vector<unsigned char>(data, data + ASN1_STRING_length(id));
}

static Date asn1Date(const ASN1_TIME* time)
{
    tm t{};
    // The null test matters: ASN1_TIME_to_tm() takes null as the current time and would report
    // success.
    if (!time || !ASN1_TIME_to_tm(time, &t)) {
        ERR_clear_error();
        return Date(static_cast<time_t*>(nullptr));
    }
    // Certificate times are in GMT, hence the zero offset.
    t.tm_gmtoff = 0;
    return Date(t);
}

Date TlsCert::notBefore() const
{
    if (_notBefore.empty() && _cert)
        _notBefore = asn1Date(X509_get0_notBefore(_cert));
    return _notBefore;
}

Date TlsCert::notAfter() const
{
    if (_notAfter.empty() && _cert)
        _notAfter = asn1Date(X509_get0_notAfter(_cert));
    return _notAfter;
}

bool TlsCert::hasOcsp() const
{
    if (!_cert)
        return false;
    AUTHORITY_INFO_ACCESS* aia =
        static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(_cert, NID_info_access, nullptr, nullptr));
    ERR_clear_error();
    bool found = false;
    for (int i = 0; aia && i < sk_ACCESS_DESCRIPTION_num(aia) && !found; ++i) {
        const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia, i);
        // The extension also lists other access methods, such as where to fetch the issuer's
        // certificate; only an OCSP entry with a URI counts.
        found = OBJ_obj2nid(ad->method) == NID_ad_OCSP && ad->location && ad->location->type == GEN_URI;
    }
    AUTHORITY_INFO_ACCESS_free(aia);
    return found;
}

std::string TlsCert::getComment() const
{
    if (_comment.empty() && _cert) {
        Ia5StringPtr text(
            static_cast<ASN1_IA5STRING*>(X509_get_ext_d2i(_cert, NID_netscape_comment, nullptr, nullptr)));
        // A failed conversion must not leave partial text in the cache.
        if (text && !asn1ToUtf8(text.get(), _comment))
            _comment.clear();
        ERR_clear_error();
    }
    return _comment;
}

bool TlsCert::isKey(const TlsKey& key) const
{
    EVP_PKEY* pub = _cert ? X509_get0_pubkey(_cert) : nullptr;
    // Compares public parts only. EVP_PKEY_eq() returns negative values for differing or
    // unsupported key types, so the result must be compared with 1.
    bool equal = pub && key.pkey() && EVP_PKEY_eq(pub, key.pkey()) == 1;
    ERR_clear_error();
    return equal;
}

bool TlsCert::validateChain(TlsCert* cert, const std::list<TlsCert>& list)
{
    if (!cert || !cert->_cert)
        return false;
    X509* subject = cert->_cert;
    bool ok = true;
    for (const TlsCert& next : list) {
        X509* issuer = next._cert;
        EVP_PKEY* issuerKey = issuer ? X509_get0_pubkey(issuer) : nullptr;
        // X509_check_issued() compares names and key identifiers but not the signature, so
        // X509_verify() must confirm it with the issuer's key.
        if (!issuerKey || X509_check_issued(issuer, subject) != X509_V_OK || X509_verify(subject, issuerKey) != 1) {
            ok = false;
            break;
        }
        subject = issuer;
    }
    ERR_clear_error();
    return ok;
}
