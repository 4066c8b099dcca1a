#pragma once
// The C routines of QV.crypt that other code uses too.

// The "$1$" hash of password with salt (an optional "$1$" prefix skipped;
// at most 8 characters, ending early at '$') into out (at least 35 bytes);
// returns out, empty when the crypt library refuses.
char* crypt_md5(const char* password, const char* salt, char* out);

// The stored form of a CRAM-MD5 secret: the outer and inner HMAC-MD5
// states as 64 lower-case hexadecimal characters, malloc'ed (the caller
// frees it).
char* crammd5_encode(const char* secret);
