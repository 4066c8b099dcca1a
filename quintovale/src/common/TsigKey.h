#pragma once
// Shared secrets of TSIG keys (transaction signatures of DNS messages), kept
// as standard Base64 text, and the table of the HMAC algorithms the name
// servers speak. The table is constant data: read it from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class TsigKey {
public:
    using Algo = std::uint8_t;

    struct Algorithm {
        Algo algo;
        std::size_t keyBytes; // equals the digest length
        std::string_view name;
    };
    static constexpr std::array<Algorithm, 5> _algorithms{{
        {0, 16, "hmac-md5"},
        {1, 20, "hmac-sha1"},
        {3, 32, "hmac-sha256"},
        {4, 48, "hmac-sha384"},
        {5, 64, "hmac-sha512"},
    }};

    // The table row of an algorithm by its number or by its name; null when
    // the table has none.
    static constexpr const Algorithm* byNumber(Algo algo)
    {
        for (const Algorithm& a : _algorithms)
            if (a.algo == algo)
                return &a;
        return nullptr;
    }
    static constexpr const Algorithm* byName(std::string_view name)
    {
        for (const Algorithm& a : _algorithms)
            if (a.name == name)
                return &a;
        return nullptr;
    }

    // A new random secret of 36 bytes, for any algorithm.
    TsigKey();
    // A new random secret of the algorithm's key length; a number without a
    // table row throws std::runtime_error "Invalid/unsupported TSIG algorithm".
    explicit TsigKey(Algo algo);
    // An existing Base64 secret, kept unchanged.
    explicit TsigKey(const std::string& secret) : _secret(secret) {}

    operator std::string() const { return _secret; }

private:
    std::string _secret;
};
