#pragma once
// Message digests over libcrypto. One object serves one digest and belongs
// to one thread at a time; after final() it refuses further use.

#include <cstddef>
#include <string>
#include <vector>

struct evp_md_ctx_st;

class Hash {
public:
    enum Algorithm : int {
        MD5 = 0,
        SHA1 = 1,
        SHA256 = 2,
        SHA384 = 3,
        SHA512 = 4,
    };

    explicit Hash(Algorithm algorithm);
    ~Hash();
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;

    void update(const void* data, std::size_t length);
    // Raw digest bytes; use StringUtil::toHex or Base64 for text.
    std::vector<unsigned char> final();

    static std::vector<unsigned char> hash(const std::string& text, Algorithm algorithm);

private:
    evp_md_ctx_st* _ctx = nullptr;
};
