// Every statement record carries the MD5 of the text it was prepared from.
// The cache itself looks texts up by a cheaper hash, so this runs once per
// statement made, not per prepare call; OpenSSL's direct MD5 calls are still
// the lightest way there, so this one unit accepts the deprecated interface.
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
