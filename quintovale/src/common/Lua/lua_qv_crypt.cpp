// QV.crypt: password hashes and key material for the configuration files
// of the managed services. No state; any thread.

// The CRAM-MD5 stored form is MD5's chaining state after one block, which
// only the low-level digest interface shows.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "common/Lua/lua_qv.h"
#include "common/Lua/lua_qv_crypt.h"

#include <lua.hpp>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/md5.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <crypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr char kCryptAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The 2048-bit safe prime of the MODP group 14 (RFC 3526).
constexpr const char* kDh2048Prime =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";

std::string argText(lua_State* L, int index)
{
    size_t len = 0;
    const char* s = luaL_checklstring(L, index, &len);
    return std::string(s, ::strnlen(s, len));
}

// QV.crypt.crypt(password [, method]): the library's strongest method by
// default; a method prefix ("$6$" for SHA512-crypt, "$2b$" for bcrypt)
// names the form a service reads.
int QV_crypt(lua_State* L)
{
    const std::string password = argText(L, 1);
    const char* method = lua_isnoneornil(L, 2) ? nullptr : luaL_checkstring(L, 2);
    char* setting = ::crypt_gensalt_ra(method, 0, nullptr, 0);
    if (!setting)
        return 0;
    void* data = nullptr;
    int size = 0;
    const char* hash = ::crypt_ra(password.c_str(), setting, &data, &size);
    int n = 0;
    if (hash && hash[0] != '*') {
        lua_pushstring(L, hash);
        n = 1;
    }
    std::free(data);
    std::free(setting);
    return n;
}

int QV_crypt_md5(lua_State* L)
{
    const std::string password = argText(L, 1);
    unsigned char random[8];
    char salt[9];
    // Uniform over 64 characters: the low six bits of a random byte.
    if (RAND_bytes(random, sizeof random) != 1)
        return luaL_error(L, "no random bytes for a salt");
    for (size_t i = 0; i < 8; ++i)
        salt[i] = kCryptAlphabet[random[i] & 63];
    salt[8] = '\0';
    char out[64];
    lua_pushstring(L, crypt_md5(password.c_str(), salt, out));
    return 1;
}

int QV_crypt_cram_md5(lua_State* L)
{
    const std::string secret = argText(L, 1);
    char* encoded = crammd5_encode(secret.c_str());
    lua_pushstring(L, encoded);
    std::free(encoded);
    return 1;
}

struct DhFree {
    void operator()(DH* dh) const { DH_free(dh); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

int QV_gen_dh(lua_State* L)
{
    const int bits = static_cast<int>(luaL_checkinteger(L, 1));
    std::unique_ptr<DH, DhFree> dh(DH_new());
    if (!dh) {
        lua_pushnil(L);
        return 1;
    }
    if (bits == 2048) {
        lua_qv_log_print(6, "Using precomputed 2048 bit DH parameters");
        BIGNUM* p = nullptr;
        BIGNUM* g = BN_new();
        if (!BN_hex2bn(&p, kDh2048Prime) || !g || !BN_set_word(g, 5) || !DH_set0_pqg(dh.get(), p, nullptr, g)) {
            BN_free(p);
            BN_free(g);
            lua_pushnil(L);
            return 1;
        }
    } else {
        lua_qv_log_print(6, "Generating DH parameters (%i bits) - please wait a moment...", bits);
        for (;;) {
            if (bits < 512 || bits > 16384 || DH_generate_parameters_ex(dh.get(), bits, DH_GENERATOR_5, nullptr) != 1) {
                lua_qv_log_print(6, "Error while generating DH parameters");
                lua_pushnil(L);
                return 1;
            }
            int codes = 0;
            if (DH_check(dh.get(), &codes) == 1 && !(codes & DH_CHECK_P_NOT_SAFE_PRIME))
                break;
            lua_qv_log_print(6, "DH generation failed (prime not safe) - trying again...");
        }
        lua_qv_log_print(6, "... done (DH parameters, %i bits)", bits);
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_DHparams(bio.get(), dh.get()) != 1) {
        lua_pushnil(L);
        return 1;
    }
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    lua_pushlstring(L, data, static_cast<size_t>(len));
    return 1;
}

} // namespace

char* crypt_md5(const char* password, const char* salt, char* out)
{
    if (std::strncmp(salt, "$1$", 3) == 0)
        salt += 3;
    size_t n = 0;
    while (n < 8 && salt[n] && salt[n] != '$')
        ++n;
    std::string setting = "$1$" + std::string(salt, n) + "$";
    crypt_data data{};
    const char* hash = ::crypt_r(password, setting.c_str(), &data);
    if (!hash || hash[0] == '*')
        out[0] = '\0';
    else
        std::snprintf(out, 35, "%s", hash);
    return out;
}

char* crammd5_encode(const char* secret)
{
    unsigned char key[64] = {};
    const size_t len = std::strlen(secret);
    if (len > 64)
        MD5(reinterpret_cast<const unsigned char*>(secret), len, key);
    else
        std::memcpy(key, secret, len);
    auto state = [&](unsigned char pad, MD5_LONG words[4]) {
        unsigned char block[64];
        for (size_t i = 0; i < 64; ++i)
            block[i] = key[i] ^ pad;
        MD5_CTX ctx;
        MD5_Init(&ctx);
        MD5_Update(&ctx, block, sizeof block);
        words[0] = ctx.A;
        words[1] = ctx.B;
        words[2] = ctx.C;
        words[3] = ctx.D;
        OPENSSL_cleanse(block, sizeof block);
        OPENSSL_cleanse(&ctx, sizeof ctx);
    };
    MD5_LONG outer[4], inner[4];
    state(0x5c, outer);
    state(0x36, inner);
    OPENSSL_cleanse(key, sizeof key);
    char* text = static_cast<char*>(std::malloc(65));
    if (!text)
        return nullptr;
    char* p = text;
    for (const MD5_LONG* words : {outer, inner})
        for (int w = 0; w < 4; ++w)
            for (int b = 0; b < 4; ++b)
                p += std::snprintf(p, 3, "%02x", static_cast<unsigned>((words[w] >> (8 * b)) & 0xff));
    return text;
}

void lua_qv_crypt_lib_register(lua_State* L)
{
    static const luaL_Reg functions[] = {{"crypt", QV_crypt}, {"crypt_md5", QV_crypt_md5},
        {"cram_md5", QV_crypt_cram_md5}, {"gen_dh", QV_gen_dh}, {nullptr, nullptr}};
    lua_qv_openlib(L, "QV.crypt", functions);
    lua_pop(L, 1);
}
