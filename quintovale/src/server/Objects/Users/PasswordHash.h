#pragma once
// Stored password hashes. New values are written only in the "{PBKDF2}"
// form (PBKDF2-HMAC-SHA-1); MD5-crypt, the MySQL 4.0 hash and clear text are
// still read so that carried-over rows keep working. The choice of form by
// prefix is Objects::User::checkPassword.

#include <cstdint>
#include <string>
#include <vector>

class PasswordHash {
public:
    PasswordHash() = delete;

    // "<hex count>$<Base64 salt>$<Base64 16-byte key>", without the
    // "{PBKDF2}" prefix; empty when the derivation fails.
    static std::string pbkdf2(const std::string& password, const std::vector<unsigned char>& salt,
                              uint32_t iterations);
    // stored is a PBKDF2 text without its prefix. Only the exact form
    // pbkdf2() writes can match.
    static bool pbkdf2Check(const std::string& stored, const std::string& password);
    // "$1$" + salt + "$" + 22 characters; the salt is taken as it is.
    static std::string CryptMd5(const std::string& password, const std::string& salt);
    // 16 lower-case hex digits of the pre-4.1 MySQL hash.
    static std::string MySql40(const std::string& password);

    // The PBKDF2 count of a new secret: 300000 plus a random part below
    // 50000 (newIterations), and of the stand-in hash that an unknown login
    // is checked against, which must cost what a real one costs
    // (meanIterations). Stored values keep the count they were made with,
    // so lowering it never locks anyone out.
    static uint32_t newIterations(uint32_t random);
    static uint32_t meanIterations();
    // For test programs only, before their first case: lowers both counts
    // for the whole process, so that the users and logins a fixture makes
    // do not spend most of the program's CPU on hashing. There is no other
    // way to change them: no option, variable or file.
    static void lowerCostForTests(uint32_t base, uint32_t spread);

    // Compares a secret with a presented value in time that depends on the
    // lengths only, never on where they first differ.
    static bool equal(const std::string& a, const std::string& b);
};
