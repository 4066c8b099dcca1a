// Stored password hashes checked against texts made by independent tools:
// MD5-crypt from the openssl command, PBKDF2 from Python's hashlib.

#include "server/Objects/Users/PasswordHash.h"
#include "server/Objects/Users/User.h"

#include "TestSupport.h"

#include "libtessel/Util/Base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Objects::User;

namespace {

// Both tools end their output with a line break, and the results are compared as whole texts, so
// one left-over break would fail every match. Only the end is stripped.
std::string trimmed(std::string s)
{
    // The empty check comes first because back() on an empty string is undefined, which matters
    // when a tool fails and prints nothing.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Has openssl hash the password with the given salt. The password goes in on standard input as one
// line, hence the added line break, which is not hashed. A failed run is recorded, but the output
// is still returned, so the comparison in the caller fails too.
std::string opensslMd5Crypt(const std::string& password, const std::string& salt)
{
    auto r = testsupport::run({"openssl", "passwd", "-1", "-salt", salt, "-stdin"}, password + "\n");
    EXPECT_EQ(r.status, 0) << r.out;
    return trimmed(r.out);
}

// The stored text "{PBKDF2}<hex>$<salt>$<key>" as Python computes it.
std::string pythonPbkdf2(const std::string& password, const std::string& saltHex, unsigned iterations)
{
    // The script hashes every byte it reads from standard input, so unlike for openssl no line
    // break may be appended. The derived key is 16 bytes, and the count is printed in lower-case
    // hex: 300000 becomes "493e0".
    auto r = testsupport::run({"python3", "-c",
                               "import sys,hashlib,base64\n"
                               "pw=sys.stdin.buffer.read()\n"
                               "salt=bytes.fromhex(sys.argv[1]); n=int(sys.argv[2])\n"
                               "k=hashlib.pbkdf2_hmac('sha1',pw,salt,n,16)\n"
                               "print('{PBKDF2}%x$%s$%s'%(n,base64.b64encode(salt).decode(),"
                               "base64.b64encode(k).decode()))\n",
                               saltHex, std::to_string(iterations)},
                              password);
    EXPECT_EQ(r.status, 0) << r.out;
    return trimmed(r.out);
}

} // namespace

TEST(PasswordHash, Md5CryptMatchesOpenssl)
{
    // The third password has 44 bytes, more than the 16 of one MD5 digest, and the last has
    // characters of several bytes, so lengths must count bytes. The salts run from one character
    // to the full eight.
    struct Case {
        std::string password, salt;
    } cases[] = {
        {"secret", "abcdefgh"},
        {"x", "s"},
        {"a password that is longer than sixteen bytes", "Zz./09"},
        {"ünïcödé", "salt"},
    };
    for (const auto& c : cases) {
        std::string expected = opensslMd5Crypt(c.password, c.salt);
        EXPECT_EQ(PasswordHash::CryptMd5(c.password, c.salt), expected) << c.password;
        // checkPassword sees only the stored text, so it has to find the salt in there; one extra
        // character must already fail.
        EXPECT_TRUE(User::checkPassword(c.password, expected.c_str())) << expected;
        EXPECT_FALSE(User::checkPassword(c.password + "x", expected.c_str())) << expected;
    }
}

TEST(PasswordHash, Pbkdf2MatchesPythonHashlib)
{
    struct Case {
        std::string password, saltHex;
        unsigned iterations;
    } cases[] = {
        {"secret", "0001020304050607", 300000},
        {"pässwörd with spaces", "ffeeddccbbaa9988", 349999},
        {"p", "a5a5a5a5a5a5a5a5", 1},
    };
    for (const auto& c : cases) {
        std::string stored = pythonPbkdf2(c.password, c.saltHex, c.iterations);
        // Stops here if the prefix is missing, because substr(8) below relies on its eight
        // characters.
        ASSERT_EQ(stored.rfind("{PBKDF2}", 0), 0u) << stored;
        std::vector<unsigned char> salt;
        // Two hex digits make one byte, as in "ff" to 255, so pbkdf2 gets the same salt that
        // Python read from the hex text.
        for (size_t i = 0; i < c.saltHex.size(); i += 2)
            salt.push_back(static_cast<unsigned char>(std::stoul(c.saltHex.substr(i, 2), nullptr, 16)));
        // pbkdf2 returns the text without "{PBKDF2}", and pbkdf2Check expects it without; only
        // checkPassword takes the whole stored form.
        EXPECT_EQ("{PBKDF2}" + PasswordHash::pbkdf2(c.password, salt, c.iterations), stored);
        EXPECT_TRUE(User::checkPassword(c.password, stored.c_str())) << stored;
        EXPECT_TRUE(PasswordHash::pbkdf2Check(stored.substr(8), c.password));
        // For the password "p" this leaves an empty password, which must be refused as well.
        EXPECT_FALSE(User::checkPassword(c.password.substr(1), stored.c_str())) << stored;
    }
}

TEST(PasswordHash, WrittenFormHasFixedShape)
{
    // Eight salt bytes give 12 Base64 characters with one "=", and the 16 key bytes give 24 with
    // two.
    std::vector<unsigned char> salt{1, 2, 3, 4, 5, 6, 7, 8};
    std::string text = PasswordHash::pbkdf2("pw", salt, 300000);
    // five hex digits, 12 salt characters, 24 key characters ending "=="
    ASSERT_EQ(text.size(), 5u + 1 + 12 + 1 + 24) << text;
    EXPECT_EQ(text.substr(0, 6), "493e0$");
    EXPECT_EQ(text.substr(6, 12), "AQIDBAUGBwg=");
    EXPECT_EQ(text.substr(text.size() - 2), "==");
    // A count of zero derives nothing and gives an empty text instead of a hash.
    EXPECT_EQ(PasswordHash::pbkdf2("pw", salt, 0), "");
}

TEST(PasswordHash, MySql40PublishedValuesAndBlanks)
{
    EXPECT_EQ(PasswordHash::MySql40("password"), "5da89583249aee74");
    EXPECT_EQ(PasswordHash::MySql40("mypass"), "6fdea2e9d0be57b8");
    // Spaces and tabs do not count.
    EXPECT_EQ(PasswordHash::MySql40("my pass"), PasswordHash::MySql40("mypass"));
    EXPECT_EQ(PasswordHash::MySql40("my\tpa ss"), PasswordHash::MySql40("mypass"));
    EXPECT_TRUE(User::checkPassword("mypass", "MY4:6fdea2e9d0be57b8"));
    EXPECT_TRUE(User::checkPassword("my pass", "MY4:6fdea2e9d0be57b8"));
    // Only blanks are ignored; upper and lower case still differ.
    EXPECT_FALSE(User::checkPassword("mypasS", "MY4:6fdea2e9d0be57b8"));
}

// Every stored text here is wrong, damaged or of an unknown kind for the
// password "secret": each must answer false without throwing.
TEST(PasswordHash, RefusedStoredTexts)
{
    const std::string good = pythonPbkdf2("secret", "0102030405060708", 1000);
    // Shows that the undamaged text is accepted, so the refusals below come from the damage alone.
    ASSERT_TRUE(User::checkPassword("secret", good.c_str()));
    const std::string body = good.substr(8); // "3e8$<salt>$<key>"
    // With the count "3e8" the first "$" is at 3, the 12 salt characters fill 4 to 15, and the
    // second "$" is at 16.
    const size_t d1 = body.find('$'), d2 = body.find('$', d1 + 1);
    const std::string saltB64 = body.substr(d1 + 1, d2 - d1 - 1), keyB64 = body.substr(d2 + 1);
    std::string md5 = opensslMd5Crypt("secret", "abc");

    const char* rawCases[] = {"", "ct:", "ct:Secret", "$1$abc", "MY4:", "MY4:zzzz", "{PBKDF2}", "{PBKDF2}$$",
                              "{pbkdf2}3e8$x$y", "{SSHA}abcdef", "5ebe2294ecd0e0f08eab7690d2a6ee69",
                              "plain secret"};
    for (const char* c : rawCases) {
        // The inner check runs inside the outer one, so an exception is reported for its text and
        // the loop goes on to the next.
        EXPECT_NO_THROW(EXPECT_FALSE(User::checkPassword("secret", c)) << c);
    }
    // Each text departs from the good one in one place. "03e8" and "3E8" still mean 1000, so a
    // matching key is not enough: the spelling of the count must be the written one too.
    const std::string built[] = {
        "{PBKDF2}03e8$" + saltB64 + "$" + keyB64, // leading zero in the count
        "{PBKDF2}3E8$" + saltB64 + "$" + keyB64, // upper-case count
        "{PBKDF2}3e9$" + saltB64 + "$" + keyB64, // other count
        "{PBKDF2}0000003e8$" + saltB64 + "$" + keyB64, // count field of 9 characters
        "{PBKDF2}3e8$" + Base64::encode(std::string("1234567")) + "$" + keyB64, // 7-byte salt
        "{PBKDF2}3e8$" + Base64::encode(std::string("123456789")) + "$" + keyB64, // 9-byte salt
        "{PBKDF2}3e8$" + saltB64.substr(0, saltB64.size() - 1) + "$" + keyB64, // salt without padding
        "{PBKDF2}3e8$" + saltB64 + "$" + keyB64.substr(0, keyB64.size() - 2), // key without padding
        "{PBKDF2}3e8$" + saltB64 + keyB64, // one "$" only
        "{PBKDF2}3e8$!!!!$" + keyB64, // salt not Base64
        "{PBKDF2}-1$" + saltB64 + "$" + keyB64, // damaged count: refused before deriving
        "{PBKDF2}0$" + saltB64 + "$" + keyB64,
        md5.substr(0, md5.size() - 1) + "x", // MD5-crypt with one character changed
        md5 + "x",
    };
    for (const auto& c : built) {
        EXPECT_NO_THROW(EXPECT_FALSE(User::checkPassword("secret", c.c_str())) << c);
    }
    EXPECT_FALSE(User::checkPassword("secret", nullptr));
    // An empty stored password matches nothing, not even an empty input.
    EXPECT_FALSE(User::checkPassword("", "ct:"));
    EXPECT_FALSE(User::checkPassword("", good.c_str()));
    EXPECT_TRUE(User::checkPassword("secret", "ct:secret"));
    EXPECT_FALSE(User::checkPassword("secre", "ct:secret"));
    EXPECT_FALSE(User::checkPassword("secrets", "ct:secret"));
}

TEST(PasswordHash, EqualComparesWholeValues)
{
    EXPECT_TRUE(PasswordHash::equal("", ""));
    EXPECT_TRUE(PasswordHash::equal("abc", "abc"));
    EXPECT_FALSE(PasswordHash::equal("abc", "abd"));
    EXPECT_FALSE(PasswordHash::equal("abc", "ab"));
    // The explicit length keeps the zero byte inside the strings; a comparison that stopped there
    // would call them equal.
    EXPECT_FALSE(PasswordHash::equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}
