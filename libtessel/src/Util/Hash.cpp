/*
 * Computes message digests through OpenSSL's EVP interface. A Hash owns one context from
 * construction until final() or destruction: update() may be called repeatedly, a successful
 * final() ends it, and both throw after that. The static hash() runs the whole sequence over one
 * string.
 */
#include "libtessel/Util/Hash.h"

#include <openssl/evp.h>
#include <stdexcept>

namespace {

const EVP_MD* digestFor(Hash::Algorithm algorithm)
{
    switch (algorithm) {
    case Hash::MD5: return EVP_md5();
    case Hash::SHA1: return EVP_sha1();
    case Hash::SHA256: return EVP_sha256();
    case Hash::SHA384: return EVP_sha384();
    case Hash::SHA512: return EVP_sha512();
    }
    // Reached for a value outside the enum; the constructor turns the null into an exception.
    return nullptr;
}

} // namespace

Hash::Hash(Algorithm algorithm)
{
    _ctx = EVP_MD_CTX_new();
    if (!_ctx)
        throw std::runtime_error("EVP_MD_CTX_new() failed");
    const EVP_MD* md = digestFor(algorithm);
    if (!md || EVP_DigestInit_ex(_ctx, md, nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here.
        EVP_MD_CTX_free(_ctx);
        _ctx = nullptr;
        throw std::runtime_error("EVP_DigestInit_ex() failed");
    }
}

Hash::~Hash()
{
    EVP_MD_CTX_free(_ctx);
}

void Hash::update(const void* data, std::size_t length)
{
    if (!_ctx)
        throw std::runtime_error("Hash::update() called on finalized context");
    if (EVP_DigestUpdate(_ctx, data, length) != 1)
        throw std::runtime_error("EVP_DigestUpdate() failed");
}

std::vector<unsigned char> Hash::final()
{
    if (!_ctx)
        throw std::runtime_error("Hash::final() called on finalized context");
    std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(_ctx, digest.data(), &len) != 1)
        throw std::runtime_error("EVP_DigestFinal_ex() failed");
    // The buffer has room for the largest digest; SHA-256 shrinks it to 32 bytes.
    digest.resize(len);
    EVP_MD_CTX_free(_ctx);
    // Null marks the object as finalized and turns the destructor's free into a no-op.
    _ctx = nullptr;
    return digest;
}

std::vector<unsigned char> Hash::hash(const std::string& text, Algorithm algorithm)
{
    Hash h(algorithm);
    h.update(text.data(), text.size());
    return h.final();
}
