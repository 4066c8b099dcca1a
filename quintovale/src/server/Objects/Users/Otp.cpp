/*
 * Computes HMAC-SHA1 one-time codes and compares a given code with those of three neighbouring
 * time steps. check() has decodeSecret() turn the secret into key bytes, derives the counter from
 * the time and calls calc() for each step. The shorter overloads supply the current time or drop
 * the matched step. Nothing is remembered between calls, so refusing a code used before is left to
 * the caller.
 */
#include "server/Objects/Users/Otp.h"

#include "libtessel/Util/StringUtil.h"

#include "server/Objects/Users/PasswordHash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace {

// Letters of either case give 0 to 25 and '2' to '7' give 26 to 31. Anything else, the padding '='
// included, gives -1.
int base32Digit(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a';
    if (c >= '2' && c <= '7')
        return c - '2' + 26;
    return -1;
}

} // namespace

std::string Otp::calc(const std::vector<unsigned char>& key, uint32_t counter, uint8_t digits)
{
    if (digits > 8)
        return std::string();
    // The message is the counter as eight bytes, highest first; the upper four stay zero because
    // the counter has 32 bits.
    unsigned char msg[8] = {0, 0, 0, 0, static_cast<unsigned char>(counter >> 24),
                            static_cast<unsigned char>(counter >> 16), static_cast<unsigned char>(counter >> 8),
                            static_cast<unsigned char>(counter)};
    unsigned char h[EVP_MAX_MD_SIZE];
    unsigned int hLen = 0;
    // data() of an empty vector may be null, so an empty key gets the address of a real byte with
    // length 0.
    static const unsigned char empty = 0;
    if (!HMAC(EVP_sha1(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()), msg, sizeof msg, h, &hLen)
        || hLen != 20)
        return std::string();
    // The offset is at most 15, so the four bytes read end at index 18 at the latest, within the
    // 20-byte digest. Masking the top bit keeps the value to 31 bits.
    unsigned offset = h[19] & 0x0f;
    uint32_t value = (static_cast<uint32_t>(h[offset] & 0x7f) << 24) | (static_cast<uint32_t>(h[offset + 1]) << 16)
        | (static_cast<uint32_t>(h[offset + 2]) << 8) | h[offset + 3];
    uint32_t modulus = 1;
    for (uint8_t i = 0; i < digits; i++)
        modulus *= 10;
    // With 6 digits, a value of 1000042 leaves 42, which is padded to "000042".
    std::string out = std::to_string(value % modulus);
    if (out.size() < digits)
        out.insert(0, digits - out.size(), '0');
    return out;
}

bool Otp::decodeSecret(const std::string& secret, uint8_t type, std::vector<unsigned char>& key)
{
    key.clear();
    if (type == TOTP) {
        if (secret.size() != 16)
            return false;
        for (char c : secret)
            if (base32Digit(c) < 0)
                return false;
        // 16 characters of 5 bits are 80 bits: two halves of 40.
        uint64_t hi = 0, lo = 0;
        for (size_t i = 0; i < 8; i++)
            hi = (hi << 5) | static_cast<uint64_t>(base32Digit(secret[i]));
        for (size_t i = 8; i < 16; i++)
            lo = (lo << 5) | static_cast<uint64_t>(base32Digit(secret[i]));
        key.resize(10);
        // Each half holds 40 bits; shifts of 32, 24, 16, 8 and 0 bring its bytes down in order,
        // and the cast drops the higher bits.
        for (int i = 0; i < 5; i++) {
            key[static_cast<size_t>(i)] = static_cast<unsigned char>(hi >> (32 - 8 * i));
            key[static_cast<size_t>(5 + i)] = static_cast<unsigned char>(lo >> (32 - 8 * i));
        }
        return true;
    }
    if (secret.empty())
        return false;
    for (size_t i = 0; i < secret.size(); i += 2) {
        int a = StringUtil::hexValue(static_cast<unsigned char>(secret[i]));
        if (a < 0)
            return false;
        // An odd last digit becomes a byte of its own: "abc" gives 0xab, 0x0c.
        if (i + 1 == secret.size()) {
            key.push_back(static_cast<unsigned char>(a));
            break;
        }
        int b = StringUtil::hexValue(static_cast<unsigned char>(secret[i + 1]));
        if (b < 0)
            return false;
        key.push_back(static_cast<unsigned char>(a * 16 + b));
    }
    return true;
}

bool Otp::check(const std::string& secret, const std::string& code, uint8_t type, time_t now, uint32_t& step)
{
    std::vector<unsigned char> key;
    if (!decodeSecret(secret, type, key))
        return false;
    const unsigned length = type == TOTP ? 30 : 60;
    const uint8_t digits = type == TOTP ? 6 : 8;
    // For TOTP at second 95 this is step 3, so the codes of steps 2 to 4, seconds 60 to 149, are
    // accepted.
    const uint32_t t = static_cast<uint32_t>(static_cast<uint64_t>(now) / length);
    bool match = false;
    // All three are computed and compared, so the time does not tell which
    // step matched.
    for (uint32_t counter : {t - 1, t, t + 1}) {
        if (PasswordHash::equal(calc(key, counter, digits), code)) {
            match = true;
            // Without a match, step keeps the caller's value. If two steps share the code, the
            // later one is reported.
            step = counter;
        }
    }
    return match;
}

bool Otp::check(const std::string& secret, const std::string& code, uint8_t type, time_t now)
{
    uint32_t step = 0;
    return check(secret, code, type, now, step);
}

bool Otp::check(const std::string& secret, const std::string& code, uint8_t type)
{
    return check(secret, code, type, time(nullptr));
}
