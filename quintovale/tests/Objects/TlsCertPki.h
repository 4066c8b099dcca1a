#pragma once
// Certificates made with OpenSSL for the certificate tests: a root, an
// intermediate it signs and leaves the intermediate signs, each with its
// own key and validity window (days from now, negative for the past).

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tlscertpki {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

inline Key newKey()
{
    return Key(EVP_EC_gen("prime256v1"), &EVP_PKEY_free);
}

inline std::string keyPem(EVP_PKEY* key)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    const long n = BIO_get_mem_data(b.get(), &p);
    return std::string(p, static_cast<size_t>(n));
}

inline std::string certPem(X509* cert)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(b.get(), cert);
    char* p = nullptr;
    const long n = BIO_get_mem_data(b.get(), &p);
    return std::string(p, static_cast<size_t>(n));
}

// A certificate for key's public half named cn (and the DNS names in san),
// signed by issuerKey under issuer's name (itself when issuer is null).
inline Cert makeCert(EVP_PKEY* key, const std::string& cn, const std::vector<std::string>& san, X509* issuer,
                     EVP_PKEY* issuerKey, long fromDays, long toDays, bool ca)
{
    Cert c(X509_new(), &X509_free);
    X509_set_version(c.get(), 2);
    static long serial = 1000;
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), ++serial);
    X509_time_adj_ex(X509_getm_notBefore(c.get()), static_cast<int>(fromDays), 0, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(c.get()), static_cast<int>(toDays), 0, nullptr);
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : c.get(), c.get(), nullptr, nullptr, 0);
    auto extend = [&](int nid, const std::string& value) {
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (!e)
            throw std::runtime_error("extension");
        X509_add_ext(c.get(), e, -1);
        X509_EXTENSION_free(e);
    };
    extend(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (!san.empty()) {
        std::string list;
        for (const std::string& n : san)
            list += (list.empty() ? "DNS:" : ",DNS:") + n;
        extend(NID_subject_alt_name, list);
    }
    if (X509_sign(c.get(), issuerKey, EVP_sha256()) <= 0)
        throw std::runtime_error("X509_sign");
    return c;
}

// Root, intermediate and a leaf for www.example.org (with example.org),
// valid from yesterday for 90 days.
struct Pki {
    Key rootKey = newKey(), interKey = newKey(), leafKey = newKey();
    Cert root = makeCert(rootKey.get(), "Test Root", {}, nullptr, rootKey.get(), -1, 3650, true);
    Cert inter = makeCert(interKey.get(), "Test Intermediate", {}, root.get(), rootKey.get(), -1, 1825, true);
    Cert leaf = makeCert(leafKey.get(), "www.example.org", {"www.example.org", "example.org"}, inter.get(),
                         interKey.get(), -1, 89, false);

    // A leaf of the same intermediate with its own key and window.
    Cert leafFor(EVP_PKEY* key, const std::string& cn, long fromDays, long toDays)
    {
        return makeCert(key, cn, {cn}, inter.get(), interKey.get(), fromDays, toDays, false);
    }
};

} // namespace tlscertpki
