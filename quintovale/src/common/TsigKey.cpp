#include "common/TsigKey.h"

#include "libtessel/Util/Base64.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace {

std::string randomSecret(std::size_t bytes)
{
    std::vector<unsigned char> buf(bytes);
    // A key from a buffer the generator did not fill would be guessable.
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1)
        throw std::runtime_error("TSIG key: the random generator delivered no bytes");
    return Base64::encode(buf, false, 0);
}

} // namespace

TsigKey::TsigKey() : _secret(randomSecret(36)) {}

TsigKey::TsigKey(Algo algo)
{
    const Algorithm* a = byNumber(algo);
    if (!a)
        throw std::runtime_error("Invalid/unsupported TSIG algorithm");
    _secret = randomSecret(a->keyBytes);
}
