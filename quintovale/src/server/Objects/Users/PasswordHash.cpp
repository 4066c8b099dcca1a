#include "server/Objects/Users/PasswordHash.h"

#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdio>

namespace {

std::atomic<uint32_t> gIterationBase{300000};
std::atomic<uint32_t> gIterationSpread{50000};

const char kCryptAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

void to64(std::string& out, unsigned long value, int count)
{
    while (count-- > 0) {
        out += kCryptAlphabet[value & 0x3f];
        value >>= 6;
    }
}

std::string hexCount(uint32_t value)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", value);
    return buf;
}

} // namespace

uint32_t PasswordHash::newIterations(uint32_t random)
{
    return gIterationBase.load() + random % gIterationSpread.load();
}

uint32_t PasswordHash::meanIterations()
{
    return gIterationBase.load() + gIterationSpread.load() / 2;
}

void PasswordHash::lowerCostForTests(uint32_t base, uint32_t spread)
{
    gIterationBase = base > 0 ? base : 1;
    gIterationSpread = spread > 0 ? spread : 1;
}

bool PasswordHash::equal(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        // Same amount of work as a real comparison, answer false.
        (void)CRYPTO_memcmp(a.data(), a.data(), a.size());
        return false;
    }
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string PasswordHash::pbkdf2(const std::string& password, const std::vector<unsigned char>& salt,
                                 uint32_t iterations)
{
    unsigned char key[16];
    if (iterations == 0 || iterations > static_cast<uint32_t>(INT32_MAX))
        return std::string();
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha1(), sizeof key,
                          key) != 1)
        return std::string();
    std::string out = hexCount(iterations);
    out += '$';
    out += Base64::encode(salt.data(), salt.size(), false, 0);
    out += '$';
    out += Base64::encode(key, sizeof key, false, 0);
    return out;
}

bool PasswordHash::pbkdf2Check(const std::string& stored, const std::string& password)
{
    size_t first = stored.find('$');
    if (first == std::string::npos || first > 8)
        return false;
    unsigned int count = 0;
    if (std::sscanf(stored.c_str(), "%x", &count) != 1)
        return false;
    // A count field in any other spelling than the one pbkdf2() writes can
    // never match the recomputed text; refusing it here saves the derivation
    // (which for a damaged field such as "-1" would run for hours).
    if (stored.compare(0, first, hexCount(count)) != 0)
        return false;
    size_t second = stored.find('$', first + 1);
    if (second == std::string::npos)
        return false;
    std::vector<unsigned char> salt;
    if (!Base64::decode(stored.substr(first + 1, second - first - 1), salt, false) || salt.size() != 8)
        return false;
    std::string computed = pbkdf2(password, salt, count);
    if (computed.empty())
        return false;
    return equal(computed, stored);
}

std::string PasswordHash::CryptMd5(const std::string& password, const std::string& salt)
{
    static const char magic[] = "$1$";
    const size_t pwLen = password.size();

    std::vector<unsigned char> alt;
    {
        Hash h(Hash::MD5);
        h.update(password.data(), pwLen);
        h.update(salt.data(), salt.size());
        h.update(password.data(), pwLen);
        alt = h.final();
    }
    Hash ctx(Hash::MD5);
    ctx.update(password.data(), pwLen);
    ctx.update(magic, 3);
    ctx.update(salt.data(), salt.size());
    for (size_t i = pwLen; i > 0; i -= (i > 16 ? 16 : i))
        ctx.update(alt.data(), i > 16 ? 16 : i);
    const char zero = 0;
    const char firstChar = pwLen ? password[0] : 0;
    for (size_t i = pwLen; i; i >>= 1)
        ctx.update((i & 1) ? &zero : &firstChar, 1);
    std::vector<unsigned char> f = ctx.final();

    for (int i = 0; i < 1000; i++) {
        Hash r(Hash::MD5);
        if (i & 1)
            r.update(password.data(), pwLen);
        else
            r.update(f.data(), 16);
        if (i % 3)
            r.update(salt.data(), salt.size());
        if (i % 7)
            r.update(password.data(), pwLen);
        if (i & 1)
            r.update(f.data(), 16);
        else
            r.update(password.data(), pwLen);
        f = r.final();
    }

    std::string out = magic + salt + "$";
    to64(out, (static_cast<unsigned long>(f[0]) << 16) | (f[6] << 8) | f[12], 4);
    to64(out, (static_cast<unsigned long>(f[1]) << 16) | (f[7] << 8) | f[13], 4);
    to64(out, (static_cast<unsigned long>(f[2]) << 16) | (f[8] << 8) | f[14], 4);
    to64(out, (static_cast<unsigned long>(f[3]) << 16) | (f[9] << 8) | f[15], 4);
    to64(out, (static_cast<unsigned long>(f[4]) << 16) | (f[10] << 8) | f[5], 4);
    to64(out, f[11], 2);
    return out;
}

std::string PasswordHash::MySql40(const std::string& password)
{
    uint32_t nr = 1345345333u, nr2 = 0x12345671u, add = 7;
    for (unsigned char c : password) {
        if (c == ' ' || c == '\t')
            continue;
        uint32_t t = c;
        nr ^= (((nr & 63) + add) * t) + (nr << 8);
        nr2 += (nr2 << 8) ^ nr;
        add += t;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%08x%08x", nr & 0x7fffffffu, nr2 & 0x7fffffffu);
    return buf;
}
