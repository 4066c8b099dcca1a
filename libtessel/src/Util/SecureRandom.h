#pragma once
// The one source of unpredictable bytes inside the library: keys, salts and
// tokens come from here, never from a seeded generator.

#include <cstddef>
#include <cstdint>

namespace SecureRandom {

// Fills the buffer from the kernel's CSPRNG; blocks only until the pool is
// first initialised after boot. Throws std::system_error when the kernel
// refuses.
void fill(void* buffer, std::size_t length);

// Uniform in [0, bound) by rejection, so no value is favoured; bound > 0.
std::uint32_t uniform(std::uint32_t bound);

} // namespace SecureRandom
