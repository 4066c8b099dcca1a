#include "common/Crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/StringUtil.h"

#include <memory>
#include <stdexcept>

// The stored form needs the raw Blowfish block function, which OpenSSL 3
// keeps only as a deprecated interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>
#include <openssl/crypto.h>

std::string Crypt::_key;

namespace {

enum class Direction { Encipher, Decipher };

// The schedule of the installation key, made by init: setting a Blowfish
// key up runs the cipher 521 times, far more than the few blocks of a
// secret, and every API request encrypts the key it presents. Written only
// by init (at start-up, before other threads use it), then only read.
struct Schedule {
    std::string key;
    BF_KEY schedule;
};
Schedule gSchedule;

void makeSchedule(const std::string& key)
{
    gSchedule.key = key;
    BF_set_key(&gSchedule.schedule, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(key.data()));
}

// Each block on its own, its two words little-endian: the word order is part
// of the stored format and differs from the usual big-endian ECB interfaces.
void cipherBlocks(unsigned char* data, size_t length, const std::string& key, Direction dir)
{
    BF_KEY local;
    const bool cached = gSchedule.key == key;
    if (!cached)
        BF_set_key(&local, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(key.data()));
    const BF_KEY& schedule = cached ? gSchedule.schedule : local;
    for (size_t off = 0; off + 8 <= length; off += 8) {
        unsigned char* b = data + off;
        BF_LONG words[2];
        for (int w = 0; w < 2; ++w) {
            const unsigned char* p = b + 4 * w;
            words[w] = static_cast<BF_LONG>(p[0]) | static_cast<BF_LONG>(p[1]) << 8 | static_cast<BF_LONG>(p[2]) << 16 |
                       static_cast<BF_LONG>(p[3]) << 24;
        }
        if (dir == Direction::Encipher)
            BF_encrypt(words, &schedule);
        else
            BF_decrypt(words, &schedule);
        for (int w = 0; w < 2; ++w) {
            unsigned char* p = b + 4 * w;
            p[0] = static_cast<unsigned char>(words[w]);
            p[1] = static_cast<unsigned char>(words[w] >> 8);
            p[2] = static_cast<unsigned char>(words[w] >> 16);
            p[3] = static_cast<unsigned char>(words[w] >> 24);
        }
    }
    if (!cached)
        OPENSSL_cleanse(&local, sizeof local);
}

} // namespace

#pragma GCC diagnostic pop

void Crypt::init(DB::Connection& connection)
{
    {
        auto st = connection.prepare("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY=:1");
        st->bindString("pwkey1");
        st->execute();
        if (DB::Row* row = st->fetchRow()) {
            const char* value = row->string("QV_VALUE");
            // An empty text would key the cipher with nothing: every secret
            // would be readable by anyone. Only a damaged database has one.
            if (value == nullptr || *value == '\0')
                throw std::runtime_error("Empty encryption key - database corrupted?");
            _key = value;
            makeSchedule(_key);
            return;
        }
    }
    std::string key = StringUtil::createRandomString(kKeyLength, kKeyAlphabet);
    auto ins = connection.prepare("INSERT INTO QUINTOVALE (QV_KEY, QV_VALUE) VALUES (:1, :2)");
    ins->bindString("pwkey1");
    ins->bindString(key.c_str());
    ins->execute();
    _key = std::move(key);
    makeSchedule(_key);
}

std::string Crypt::encrypt(const char* data, size_t length)
{
    if (length == 0)
        return std::string();
    std::vector<unsigned char> buf((length + 7) / 8 * 8, 0);
    std::copy(data, data + length, buf.begin());
    cipherBlocks(buf.data(), buf.size(), _key, Direction::Encipher);
    return Base64::encode(buf);
}

std::string Crypt::encrypt(const std::string& text)
{
    return encrypt(text.data(), text.size());
}

std::vector<unsigned char> Crypt::decryptBinary(const char* stored)
{
    std::vector<unsigned char> bytes;
    if (stored == nullptr || *stored == '\0')
        return bytes;
    if (!Base64::decode(stored, -1, bytes, false))
        return {};
    const size_t surplus = bytes.size() % 8;
    if (surplus >= 5)
        return {};
    bytes.resize(bytes.size() - surplus);
    cipherBlocks(bytes.data(), bytes.size(), _key, Direction::Decipher);
    return bytes;
}

std::string Crypt::decrypt(const char* stored)
{
    std::vector<unsigned char> bytes = decryptBinary(stored);
    size_t n = 0;
    while (n < bytes.size() && bytes[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(bytes.data()), n);
}

std::string Crypt::decrypt(const std::string& stored)
{
    return decrypt(stored.c_str());
}
