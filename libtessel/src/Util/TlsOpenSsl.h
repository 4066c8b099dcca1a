#pragma once
// Owning handles for the OpenSSL objects the TLS classes build up step by
// step, so that every early throw frees what was made before it.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace tls {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};

template <typename T, void (*Free)(T*)>
using Ptr = std::unique_ptr<T, Deleter<T, Free>>;

inline void bioFree(BIO* b) { BIO_free(b); }
inline void freeOpenSsl(unsigned char* p) { OPENSSL_free(p); }
inline void x509StackFree(STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); }
inline void x509InfoStackFree(STACK_OF(X509_INFO)* s) { sk_X509_INFO_pop_free(s, X509_INFO_free); }

using BioPtr = Ptr<BIO, bioFree>;
using BnPtr = Ptr<BIGNUM, BN_free>;
using BnCtxPtr = Ptr<BN_CTX, BN_CTX_free>;
using DecoderCtxPtr = Ptr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;
using EncoderCtxPtr = Ptr<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;
using EcGroupPtr = Ptr<EC_GROUP, EC_GROUP_free>;
using EcPointPtr = Ptr<EC_POINT, EC_POINT_free>;
using PkeyPtr = Ptr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = Ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using ParamBldPtr = Ptr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamPtr = Ptr<OSSL_PARAM, OSSL_PARAM_free>;
using MdCtxPtr = Ptr<EVP_MD_CTX, EVP_MD_CTX_free>;
using OsslBytesPtr = Ptr<unsigned char, freeOpenSsl>;
using X509Ptr = Ptr<X509, X509_free>;
using X509ReqPtr = Ptr<X509_REQ, X509_REQ_free>;
using X509NamePtr = Ptr<X509_NAME, X509_NAME_free>;
using X509ExtPtr = Ptr<X509_EXTENSION, X509_EXTENSION_free>;
using X509StorePtr = Ptr<X509_STORE, X509_STORE_free>;
using X509StackPtr = Ptr<STACK_OF(X509), x509StackFree>;
using X509InfoStackPtr = Ptr<STACK_OF(X509_INFO), x509InfoStackFree>;
using GeneralNamesPtr = Ptr<GENERAL_NAMES, GENERAL_NAMES_free>;
using Ia5StringPtr = Ptr<ASN1_IA5STRING, ASN1_IA5STRING_free>;
using OctetStringPtr = Ptr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;

// The text of an ASN.1 string in UTF-8; false when it cannot be converted.
inline bool asn1ToUtf8(const ASN1_STRING* in, std::string& out)
{
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, in);
    if (len < 0)
        return false;
    out.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    return true;
}

// Opens a certificate or key file for reading. Without O_NONBLOCK a FIFO at
// the path would block the open itself, before the caller's regular-file
// check could refuse it. Null with errno set on failure.
inline FILE* openForReading(const char* path)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    FILE* f = ::fdopen(fd, "r");
    if (!f) {
        int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}

// The contents of a memory BIO.
inline std::string bioText(BIO* bio)
{
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

} // namespace tls
