#pragma once
// One-time passwords: HOTP codes (RFC 4226) over time steps (RFC 6238).

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class Otp {
public:
    // 1: 16 base32 characters, 30-second steps, 6 digits (what users hold).
    // Anything else: a hex key, 60-second steps, 8 digits.
    enum OtpType : uint8_t {
        HEX = 0,
        TOTP = 1,
    };

    Otp() = delete;

    // The code of one counter value, zero-padded to digits; empty for more
    // than 8 digits.
    static std::string calc(const std::vector<unsigned char>& key, uint32_t counter, uint8_t digits);
    // True when code is the code of the previous, the current or the next
    // time step. A malformed secret refuses every code.
    static bool check(const std::string& secret, const std::string& code, uint8_t type);
    // The same at a given time (seconds since the epoch).
    static bool check(const std::string& secret, const std::string& code, uint8_t type, time_t now);
    // The same, telling which time step the code belongs to, so that a
    // caller can refuse a step that was used already.
    static bool check(const std::string& secret, const std::string& code, uint8_t type, time_t now, uint32_t& step);
    // The key bytes of a secret; false when it is malformed.
    static bool decodeSecret(const std::string& secret, uint8_t type, std::vector<unsigned char>& key);
};
