#pragma once
// Reversible encryption of the secrets the panel stores in its database and
// must read back (account passwords, API keys, OAuth codes and tokens, TLS
// keys, ...), with one key per installation kept in the database.
//
// The stored form is fixed, because stored databases and the lookups by
// encrypted value depend on it: Blowfish keyed with all bytes of the
// installation key, each 8-byte block enciphered on its own with its two
// words read little-endian, the input padded with zero bytes to a multiple
// of 8, written as standard padded Base64 without line breaks. It is
// deterministic on purpose: API keys and OAuth tokens are found by looking up
// the encrypted form of what the client presents.
//
// Threads: init() runs at start-up; afterwards any number of threads may
// encrypt and decrypt at once (the key and the key schedule init made are
// only read).

#include <cstddef>
#include <string>
#include <vector>

namespace DB {
class Connection;
}

class Crypt {
public:
    Crypt() = delete;

    // Loads the key from the settings row "pwkey1", or makes and stores a new
    // one. std::runtime_error "Empty encryption key - database corrupted?"
    // for a row without a usable value; database errors pass on.
    static void init(DB::Connection& connection);

    static std::string encrypt(const char* data, size_t length);
    static std::string encrypt(const std::string& text);
    // The deciphered bytes, zero padding included; empty for anything that
    // is not a stored value. Never throws.
    static std::vector<unsigned char> decryptBinary(const char* stored);
    // The bytes up to the first zero byte.
    static std::string decrypt(const char* stored);
    static std::string decrypt(const std::string& stored);

    static constexpr const char* kKeyAlphabet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789[]()/=.:,;-+~!?&%";
    static constexpr int kKeyLength = 64;

private:
    static std::string _key;
};
