#include "Util/SecureRandom.h"

#include <cerrno>
#include <stdexcept>
#include <sys/random.h>
#include <system_error>

namespace SecureRandom {

void fill(void* buffer, std::size_t length)
{
    auto* p = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        // Large requests may come back short when a signal arrives.
        ssize_t got = ::getrandom(p, length, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "getrandom() failed");
        }
        p += got;
        length -= static_cast<std::size_t>(got);
    }
}

std::uint32_t uniform(std::uint32_t bound)
{
    if (bound == 0)
        throw std::invalid_argument("SecureRandom::uniform: empty range");
    // Largest multiple of bound that fits in 2^32: values at or above it
    // would favour the low residues.
    const std::uint64_t limit = (std::uint64_t(1) << 32) / bound * bound;
    for (;;) {
        std::uint32_t v;
        fill(&v, sizeof v);
        if (v < limit)
            return v % bound;
    }
}

} // namespace SecureRandom
