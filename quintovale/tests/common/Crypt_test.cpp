/*
 * Checks how Crypt obtains its installation key and what its stored text looks like. Crypt::init
 * takes the key from the pwkey1 row of QUINTOVALE, or creates that row when there is none, and the
 * key then serves later encrypt and decrypt calls in the whole process. Tests that encrypt
 * therefore set a key first: CryptKeyTest calls init directly on both database backends, while
 * KeyedCrypt installs a chosen key. Stored values are Base64 over whole 8-byte blocks, which the
 * tests take apart, damage and compare with another implementation.
 */
#include "common/Crypt.h"

#include "DbBackends.h"
#include "TestSupport.h"

#include "libtessel/Util/Base64.h"
#include "libtessel/Util/StringUtil.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

namespace {

// The table is created without rows, so a test starts in the state of a first start unless it
// calls setKey.
class CryptKeyTest : public dbbackend::OnBothBackends {
protected:
    void SetUp() override
    {
        OnBothBackends::SetUp();
        exec("CREATE TABLE QUINTOVALE (QV_KEY VARCHAR(64), QV_VALUE TEXT)");
    }
    std::string storedKey()
    {
        auto st = conn->prepare("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY='pwkey1'");
        st->execute();
        DB::Row* row = st->fetchRow();
        return row && row->string("QV_VALUE") ? row->string("QV_VALUE") : "<none>";
    }
    // The value may be null; NullOrEmptyKeyStopsTheStart uses that for its first case.
    void setKey(const char* value)
    {
        auto st = conn->prepare("INSERT INTO QUINTOVALE (QV_KEY, QV_VALUE) VALUES ('pwkey1', :1)");
        st->bindString(value);
        st->execute();
    }
};

// Sets the installation key through the real start-up path, on a private
// SQLite file.
class KeyedCrypt {
public:
    // The object holds nothing: its whole effect is the key that Crypt::init leaves behind. That
    // key outlives both the object and the local database, and lasts until the next init replaces
    // it.
    explicit KeyedCrypt(const std::string& key)
    {
        dbbackend::SqliteBackend db;
        DB::Driver driver(db.driverName(), QV_DB_DRIVER_BUILD_DIR);
        std::unique_ptr<DB::Connection> conn(db.connect(driver));
        conn->exec("CREATE TABLE QUINTOVALE (QV_KEY VARCHAR(64), QV_VALUE TEXT)");
        auto st = conn->prepare("INSERT INTO QUINTOVALE (QV_KEY, QV_VALUE) VALUES ('pwkey1', :1)");
        st->bindString(key.c_str());
        st->execute();
        // Lets go of the insert statement before init works on the same connection.
        st.reset();
        Crypt::init(*conn);
    }
};

std::string hex(const std::string& s)
{
    return StringUtil::toHex(s.data(), s.size());
}

} // namespace

TEST_P(CryptKeyTest, FirstStartMakesTheKeyLaterStartsKeepIt)
{
    Crypt::init(*conn);
    const std::string key = storedKey();
    ASSERT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of(Crypt::kKeyAlphabet), std::string::npos);
    const std::string stored = Crypt::encrypt("secret");

    Crypt::init(*conn);
    EXPECT_EQ(storedKey(), key);
    // Comparing ciphertexts works as a key check because encryption is deterministic: the same key
    // and text give the same stored value.
    EXPECT_EQ(Crypt::encrypt("secret"), stored);
    EXPECT_EQ(Crypt::decrypt(stored), "secret");
}

TEST_P(CryptKeyTest, NullOrEmptyKeyStopsTheStart)
{
    setKey(nullptr);
    EXPECT_EQ(testsupport::thrown([&] { Crypt::init(*conn); }), "Empty encryption key - database corrupted?");
    // Removes the null row so that the empty key is the only pwkey1 row init can find.
    exec("DELETE FROM QUINTOVALE");
    setKey("");
    EXPECT_EQ(testsupport::thrown([&] { Crypt::init(*conn); }), "Empty encryption key - database corrupted?");
}

TEST_P(CryptKeyTest, MissingTableIsADatabaseError)
{
    exec("DROP TABLE QUINTOVALE");
    // A missing table must not be mistaken for a first start, which is a table without the row.
    EXPECT_THROW(Crypt::init(*conn), DB::DBException);
}

QV_ON_BOTH_BACKENDS(CryptKeyTest);

TEST(Crypt, LengthsAndPadding)
{
    KeyedCrypt k(std::string(64, 'k'));
    EXPECT_EQ(Crypt::encrypt(""), "");
    EXPECT_EQ(Crypt::decrypt(""), "");
    EXPECT_TRUE(Crypt::decryptBinary(nullptr).empty());

    struct Case {
        size_t plain;
        size_t cipher;
    };
    // The ciphertext length is the plain length rounded up to a multiple of 8, so 9 gives 16 and
    // 100 gives 104. An exact multiple such as 8 gets no extra block.
    for (const Case& c : {Case{1, 8}, Case{7, 8}, Case{8, 8}, Case{9, 16}, Case{16, 16}, Case{100, 104}}) {
        std::string secret(c.plain, 'a');
        std::string stored = Crypt::encrypt(secret);
        std::vector<unsigned char> raw;
        ASSERT_TRUE(Base64::decode(stored, raw));
        EXPECT_EQ(raw.size(), c.cipher) << c.plain;
        EXPECT_EQ(stored.find('\n'), std::string::npos);
        EXPECT_EQ(Crypt::decrypt(stored), secret);
        EXPECT_EQ(Crypt::encrypt(secret), stored) << "not deterministic";
    }
    // Eight bytes are two Base64 groups of three plus two left over: three groups of four
    // characters, the last ending in a single '='.
    EXPECT_EQ(Crypt::encrypt("12345678").size(), 12u);
    EXPECT_EQ(Crypt::encrypt("12345678").back(), '=');
}

TEST(Crypt, ZeroBytesAndDamagedValues)
{
    KeyedCrypt k("another installation key of sixty-four characters 0123456789abc");
    // The explicit length keeps the bytes after the zero, where a plain literal would end at "ab".
    const std::string withZero("ab\0cd", 5);
    const std::string stored = Crypt::encrypt(withZero);
    // decrypt ends its result at the first zero byte, which is also how padding disappears.
    // decryptBinary returns the whole block: the 5 bytes given plus 3 zeros of padding.
    EXPECT_EQ(Crypt::decrypt(stored), "ab");
    auto bin = Crypt::decryptBinary(stored.c_str());
    EXPECT_EQ(std::string(bin.begin(), bin.end()), std::string("ab\0cd\0\0\0", 8));

    // 8n + 3 bytes decrypt like the first 8n; 8n + 5 to nothing.
    const std::string two = Crypt::encrypt("0123456789abcdef");
    std::vector<unsigned char> raw;
    ASSERT_TRUE(Base64::decode(two, raw));
    // Appends filler bytes behind the two intact 16-byte blocks' worth of ciphertext and encodes
    // the result again.
    auto plus = [&](size_t extra) {
        std::vector<unsigned char> r = raw;
        r.resize(raw.size() + extra, 0x5a);
        return Base64::encode(r);
    };
    EXPECT_EQ(Crypt::decrypt(plus(3)), "0123456789abcdef");
    // Four is the last surplus that is tolerated: 20 bytes still decrypt as 16, while 21 give
    // nothing.
    EXPECT_EQ(Crypt::decrypt(plus(4)), "0123456789abcdef");
    EXPECT_EQ(Crypt::decrypt(plus(5)), "");
    EXPECT_EQ(Crypt::decrypt(plus(7)), "");

    // Whitespace is skipped; the URL-safe alphabet is not the stored form.
    std::string wrapped = two.substr(0, 5) + "\n " + two.substr(5);
    EXPECT_EQ(Crypt::decrypt(wrapped), "0123456789abcdef");
    std::string urlSafe = two;
    bool changed = false;
    for (char& c : urlSafe)
        if (c == '+' || c == '/') {
            c = c == '+' ? '-' : '_';
            changed = true;
        }
    // The ciphertext may happen to contain neither '+' nor '/'. Forcing a '-' makes sure the
    // string really holds a character from the other alphabet.
    if (!changed)
        urlSafe[0] = '-';
    EXPECT_EQ(Crypt::decrypt(urlSafe), "");
    EXPECT_EQ(Crypt::decrypt("not base64 at all!"), "");
}

// The stored form checked against an independent Blowfish (Python's, which
// accepts keys of up to 56 bytes and reads words big-endian: the words are
// byte-swapped around it to get the stored order).
TEST(Crypt, MatchesAnIndependentBlowfish)
{
    // Takes the key and then the secrets as hex, since arguments can't carry zero bytes, and
    // prints one Base64 line per secret. The expression -len(p) % 8 is the zero padding needed: 7
    // for 9 bytes, 0 for 8.
    const char* script = R"PY(
import sys, base64
from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish
from cryptography.hazmat.primitives.ciphers import Cipher, modes
def swap(b):
    return b"".join(b[i:i+4][::-1] for i in range(0, len(b), 4))
key = bytes.fromhex(sys.argv[1])
for h in sys.argv[2:]:
    p = bytes.fromhex(h)
    p += b"\0" * (-len(p) % 8)
    e = Cipher(Blowfish(key), modes.ECB()).encryptor()
    print(base64.b64encode(swap(e.update(swap(p)) + e.finalize())).decode())
)PY";
    // Covers lengths below, at and above one block, and binary data. The last literal is split
    // because "\x80ary" would read the 'a' as another hex digit.
    const std::vector<std::string> secrets = {"x", "password", "exactly8", "a longer secret with spaces & symbols ;-)",
                                              std::string("bin\0\xff\x80" "ary", 9)};
    // Besides the longest key Python accepts, 17 bytes is a length that doesn't fill whole 4-byte
    // words, and "four" is exactly one word.
    for (const std::string& key : {StringUtil::createRandomString(56, Crypt::kKeyAlphabet),
                                   StringUtil::createRandomString(17, Crypt::kKeyAlphabet), std::string("four")}) {
        KeyedCrypt k(key);
        std::vector<std::string> args = {"python3", "-c", script, hex(key)};
        for (const auto& s : secrets)
            args.push_back(hex(s));
        auto r = testsupport::run(args);
        ASSERT_EQ(r.status, 0) << r.out;
        std::istringstream lines(r.out);
        // Output lines are matched to secrets by position, so this loop must keep the order in
        // which the arguments were added.
        for (const auto& s : secrets) {
            std::string expected;
            std::getline(lines, expected);
            EXPECT_EQ(Crypt::encrypt(s), expected) << "key length " << key.size() << ", secret " << hex(s);
        }
    }
}

TEST(Crypt, KeysDifferAndConcurrentCallsAgree)
{
    KeyedCrypt a(std::string(64, 'a'));
    const std::string fromA = Crypt::encrypt("shared secret");
    // Replaces the key set by a although a is still in scope. The checks that follow run under the
    // second key.
    KeyedCrypt b(std::string(64, 'b'));
    EXPECT_NE(Crypt::encrypt("shared secret"), fromA);
    // Decrypting with the wrong key isn't reported as an error; it just doesn't give the original
    // text.
    EXPECT_NE(Crypt::decrypt(fromA), "shared secret");

    const std::string expected = Crypt::encrypt("shared secret");
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // The threads only count mismatches. The total is checked once they have all been
            // joined, so one expectation covers 8000 rounds.
            for (int i = 0; i < 2000; ++i)
                if (Crypt::encrypt("shared secret") != expected || Crypt::decrypt(expected) != "shared secret")
                    ++bad;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(Crypt, NewKeysAreUniformOverTheAlphabet)
{
    // Many fresh keys: every character of the alphabet shows up, nothing else.
    std::set<char> seen;
    for (int i = 0; i < 40; ++i) {
        // A new database each round leaves init without a pwkey1 row, so it has to generate
        // another key.
        dbbackend::SqliteBackend db;
        DB::Driver driver(db.driverName(), QV_DB_DRIVER_BUILD_DIR);
        std::unique_ptr<DB::Connection> conn(db.connect(driver));
        conn->exec("CREATE TABLE QUINTOVALE (QV_KEY VARCHAR(64), QV_VALUE TEXT)");
        Crypt::init(*conn);
        auto st = conn->prepare("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY='pwkey1'");
        st->execute();
        DB::Row* row = st->fetchRow();
        ASSERT_NE(row, nullptr);
        std::string key = row->string("QV_VALUE");
        ASSERT_EQ(key.size(), 64u);
        seen.insert(key.begin(), key.end());
    }
    // 40 keys of 64 characters are 2560 draws, about 32 for each of the 79 characters, so a
    // missing one points to the generator and not to chance.
    EXPECT_EQ(seen.size(), 79u);
    for (char c : seen)
        EXPECT_NE(std::string(Crypt::kKeyAlphabet).find(c), std::string::npos);
}
