// The statement cache keys every prepare by MD5. OpenSSL's direct MD5 calls
// cost about half of a reused EVP context on the short texts of a cache hit,
// and a hit is on the road of every query, so this one unit accepts the
// deprecated interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "DB/db_internal.h"

#include <openssl/md5.h>

void qvdb::md5(const void* data, size_t len, unsigned char digest[16])
{
    MD5_CTX ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, data, len);
    MD5_Final(digest, &ctx);
}
