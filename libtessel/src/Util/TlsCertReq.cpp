#include "libtessel/Util/TlsCertReq.h"

#include "Util/TlsOpenSsl.h"
#include "libtessel/Util/TlsCert.h"
#include "libtessel/Util/TlsException.h"
#include "libtessel/Util/TlsKey.h"

#include <openssl/pem.h>

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <ctime>

using namespace tls;

namespace {

void extStackFree(STACK_OF(X509_EXTENSION)* s)
{
    sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
}

using ExtStackPtr = Ptr<STACK_OF(X509_EXTENSION), extStackFree>;
using AuthorityKeyIdPtr = Ptr<AUTHORITY_KEYID, AUTHORITY_KEYID_free>;

enum class IpNames { AsDns, AsIp };

GENERAL_NAME* dnsName(const std::string& text)
{
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    if (!gn || !ia5 || !ASN1_STRING_set(ia5, text.data(), static_cast<int>(text.size()))) {
        GENERAL_NAME_free(gn);
        ASN1_IA5STRING_free(ia5);
        return nullptr;
    }
    GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    return gn;
}

GENERAL_NAME* ipName(const unsigned char* addr, int len)
{
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_OCTET_STRING* oct = ASN1_OCTET_STRING_new();
    if (!gn || !oct || !ASN1_OCTET_STRING_set(oct, addr, len)) {
        GENERAL_NAME_free(gn);
        ASN1_OCTET_STRING_free(oct);
        return nullptr;
    }
    GENERAL_NAME_set0_value(gn, GEN_IPADD, oct);
    return gn;
}

// The subjectAltName extension, built from the names themselves rather
// than from a configuration string, where a comma or a "DER:" prefix in a
// name would change what is encoded.
X509_EXTENSION* sanExtension(const std::list<std::string>& names, IpNames ips)
{
    GeneralNamesPtr gens(sk_GENERAL_NAME_new_null());
    if (!gens)
        return nullptr;
    for (const auto& n : names) {
        unsigned char addr[16];
        GENERAL_NAME* gn = nullptr;
        if (ips == IpNames::AsIp && inet_pton(AF_INET, n.c_str(), addr) == 1)
            gn = ipName(addr, 4);
        else if (ips == IpNames::AsIp && inet_pton(AF_INET6, n.c_str(), addr) == 1)
            gn = ipName(addr, 16);
        else
            gn = dnsName(n);
        if (!gn || !sk_GENERAL_NAME_push(gens.get(), gn)) {
            GENERAL_NAME_free(gn);
            return nullptr;
        }
    }
    return X509V3_EXT_i2d(NID_subject_alt_name, 0, gens.get());
}

// The comment goes in as the IA5String itself: through the configuration
// parser a text starting with "critical," or "DER:" would be reinterpreted.
X509_EXTENSION* commentExtension(const std::string& comment)
{
    Ia5StringPtr ia5(ASN1_IA5STRING_new());
    if (!ia5 || !ASN1_STRING_set(ia5.get(), comment.data(), static_cast<int>(comment.size())))
        return nullptr;
    return X509V3_EXT_i2d(NID_netscape_comment, 0, ia5.get());
}

void addExt(X509* cert, X509_EXTENSION* ext, const char* error)
{
    X509ExtPtr owned(ext);
    if (!owned || !X509_add_ext(cert, owned.get(), -1))
        throw TlsException::withStack(error);
}

void addConfExt(X509* cert, int nid, const char* value, const char* error)
{
    addExt(cert, X509V3_EXT_conf_nid(nullptr, nullptr, nid, value), error);
}

} // namespace

TlsCertReq::TlsCertReq(const TlsKey& key, const std::string& request) : _key(key)
{
    if (request.empty())
        return;
    BioPtr bio(BIO_new_mem_buf(request.data(), static_cast<int>(request.size())));
    if (!bio)
        throw TlsException::withStack("BIO_new_mem_buf() failed");
    X509ReqPtr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    if (!req)
        throw TlsException::withStack("PEM_read_bio_X509_REQ() failed");

    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    auto joined = [subject](int nid) {
        std::string out;
        for (const auto& v : TlsCert::getName(subject, nid))
            out += (out.empty() ? "" : " ") + v;
        return out;
    };
    _commonName = joined(NID_commonName);
    _email = joined(NID_pkcs9_emailAddress);
    _organization = joined(NID_organizationName);
    _organizationalUnit = joined(NID_organizationalUnitName);
    _locality = joined(NID_localityName);
    _state = joined(NID_stateOrProvinceName);
    _country = joined(NID_countryName);

    ExtStackPtr exts(X509_REQ_get_extensions(req.get()));
    GeneralNamesPtr names(
        static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts.get(), NID_subject_alt_name, nullptr, nullptr)));
    _san = TlsCert::getSan(names.get());

    EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
    if (!pub)
        throw TlsException::withStack("Unable to get public key from CSR");
    if (EVP_PKEY_eq(pub, _key.pkey()) != 1)
        throw TlsException::withStack("Key doesn't match CSR");
}

TlsCertReq::~TlsCertReq() = default;

void TlsCertReq::setCommonName(std::string name)
{
    if (std::find(_san.begin(), _san.end(), name) == _san.end())
        _san.push_back(name);
    _commonName = std::move(name);
}

void TlsCertReq::setEmail(std::string email) { _email = std::move(email); }
void TlsCertReq::setOrganization(std::string organization) { _organization = std::move(organization); }
void TlsCertReq::setOrganizationalUnit(std::string unit) { _organizationalUnit = std::move(unit); }
void TlsCertReq::setLocality(std::string locality) { _locality = std::move(locality); }
void TlsCertReq::setState(std::string state) { _state = std::move(state); }
void TlsCertReq::setCountry(std::string country) { _country = std::move(country); }
void TlsCertReq::setComment(const std::string& comment) { _comment = comment; }
void TlsCertReq::addSAN(const std::string& name) { _san.push_back(name); }

void TlsCertReq::addName(X509_NAME* name, const char* label, int nid, const std::string& value)
{
    if (!X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0))
        throw TlsException::withStack(std::string("X509_NAME_add_entry_by_NID(") + label + ") failed");
}

X509_NAME* TlsCertReq::buildSubject() const
{
    X509NamePtr name(X509_NAME_new());
    if (!name)
        throw TlsException::withStack("X509_NAME_new() failed");
    const struct {
        const char* label;
        int nid;
        const std::string& value;
    } fields[] = {
        {"commonName", NID_commonName, _commonName},
        {"email", NID_pkcs9_emailAddress, _email},
        {"organization", NID_organizationName, _organization},
        {"organizationalUnit", NID_organizationalUnitName, _organizationalUnit},
        {"locality", NID_localityName, _locality},
        {"state", NID_stateOrProvinceName, _state},
        {"country", NID_countryName, _country},
    };
    for (const auto& f : fields)
        if (!f.value.empty())
            addName(name.get(), f.label, f.nid, f.value);
    return name.release();
}

std::string TlsCertReq::pem() const
{
    X509ReqPtr req(X509_REQ_new());
    if (!req)
        throw TlsException::withStack("X509_REQ_new() failed");
    if (!X509_REQ_set_pubkey(req.get(), _key.pkey()))
        throw TlsException::withStack("X509_REQ_set_pubkey() failed");
    X509NamePtr subject(buildSubject());
    if (!X509_REQ_set_subject_name(req.get(), subject.get()))
        throw TlsException::withStack("X509_REQ_set_subject_name() failed");

    ExtStackPtr exts(sk_X509_EXTENSION_new_null());
    if (!exts)
        throw TlsException::withStack("sk_X509_EXTENSION_new_null() failed");
    auto push = [&exts](X509_EXTENSION* ext, const char* error) {
        if (!ext || !sk_X509_EXTENSION_push(exts.get(), ext)) {
            X509_EXTENSION_free(ext);
            throw TlsException::withStack(error);
        }
    };
    if (!_comment.empty())
        push(commentExtension(_comment), "X509V3_EXT_conf_nid(nsComment) failed");
    if (!_san.empty())
        push(sanExtension(_san, IpNames::AsDns), "X509V3_EXT_i2d(subjectAltName) failed");
    if (sk_X509_EXTENSION_num(exts.get()) > 0 && !X509_REQ_add_extensions(req.get(), exts.get()))
        throw TlsException::withStack("X509_REQ_add_extensions() failed");

    if (X509_REQ_sign(req.get(), _key.pkey(), EVP_sha256()) <= 0)
        throw TlsException::withStack("X509_REQ_sign() failed");
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_X509_REQ(bio.get(), req.get()))
        throw TlsException::withStack("PEM_write_bio_X509_REQ() failed");
    return bioText(bio.get());
}

TlsCert TlsCertReq::selfSign(unsigned int days) const
{
    X509Ptr cert(X509_new());
    if (!cert)
        throw TlsException::withStack("X509_new() failed");
    // One clock reading for serial, start and end, so that the period is
    // exactly the days asked for.
    time_t now = time(nullptr);
    if (!X509_set_version(cert.get(), X509_VERSION_3))
        throw TlsException::withStack("X509_set_version() failed");
    if (!ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), static_cast<int64_t>(now)))
        throw TlsException::withStack("ASN1_INTEGER_set_int64() failed");
    if (days > static_cast<unsigned int>(INT_MAX) || !X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &now)
        || !X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(days), 0, &now))
        throw TlsException::withStack("X509_time_adj_ex() failed");

    X509NamePtr subject(buildSubject());
    if (!X509_set_subject_name(cert.get(), subject.get()) || !X509_set_issuer_name(cert.get(), subject.get()))
        throw TlsException::withStack("X509_set_subject_name() failed");
    if (!X509_set_pubkey(cert.get(), _key.pkey()))
        throw TlsException::withStack("X509_set_pubkey() failed");

    // An address written as a DNS name matches nothing a client compares
    // against, so literal addresses become IP entries.
    if (!_san.empty())
        addExt(cert.get(), sanExtension(_san, IpNames::AsIp), "X509V3_EXT_i2d(subjectAltName) failed");
    addConfExt(cert.get(), NID_basic_constraints, "CA:FALSE", "X509V3_EXT_conf_nid(basicConstraints) failed");
    addConfExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment",
               "X509V3_EXT_conf_nid(keyUsage) failed");
    addConfExt(cert.get(), NID_ext_key_usage, "serverAuth", "X509V3_EXT_conf_nid(extKeyUsage) failed");

    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    OctetStringPtr keyId(ASN1_OCTET_STRING_new());
    if (!X509_pubkey_digest(cert.get(), EVP_sha1(), md, &mdLen) || !keyId
        || !ASN1_OCTET_STRING_set(keyId.get(), md, static_cast<int>(mdLen)))
        throw TlsException::withStack("X509_pubkey_digest() failed");
    addExt(cert.get(), X509V3_EXT_i2d(NID_subject_key_identifier, 0, keyId.get()),
           "X509V3_EXT_i2d(subjectKeyIdentifier) failed");

    AuthorityKeyIdPtr akid(AUTHORITY_KEYID_new());
    if (!akid)
        throw TlsException::withStack("AUTHORITY_KEYID_new() failed");
    akid->keyid = ASN1_OCTET_STRING_dup(keyId.get());
    akid->issuer = sk_GENERAL_NAME_new_null();
    akid->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert.get()));
    GENERAL_NAME* dir = GENERAL_NAME_new();
    X509_NAME* dirName = X509_NAME_dup(subject.get());
    if (!akid->keyid || !akid->issuer || !akid->serial || !dir || !dirName) {
        GENERAL_NAME_free(dir);
        X509_NAME_free(dirName);
        throw TlsException::withStack("X509V3_EXT_i2d(authorityKeyIdentifier) failed");
    }
    GENERAL_NAME_set0_value(dir, GEN_DIRNAME, dirName);
    if (!sk_GENERAL_NAME_push(akid->issuer, dir)) {
        GENERAL_NAME_free(dir);
        throw TlsException::withStack("X509V3_EXT_i2d(authorityKeyIdentifier) failed");
    }
    addExt(cert.get(), X509V3_EXT_i2d(NID_authority_key_identifier, 0, akid.get()),
           "X509V3_EXT_i2d(authorityKeyIdentifier) failed");

    if (!_comment.empty())
        addExt(cert.get(), commentExtension(_comment), "X509V3_EXT_conf_nid(nsComment) failed");

    if (X509_sign(cert.get(), _key.pkey(), EVP_sha256()) <= 0)
        throw TlsException::withStack("X509_sign() failed");
    return TlsCert(cert.get(), nullptr);
}
