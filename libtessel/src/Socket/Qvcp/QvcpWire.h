#pragma once
// The numbers of a packet's header are little-endian, as the hosts we run on
// are: there each is one load or store instead of a byte at a time, which
// the compiler does not merge for us across the header's fields.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace QvcpWire {

template <class T>
T loadLe(const unsigned char* p)
{
    static_assert(std::is_unsigned_v<T>);
    T v = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, sizeof v);
    } else {
        for (size_t i = sizeof v; i-- > 0;)
            v = static_cast<T>((v << 8) | p[i]);
    }
    return v;
}

template <class T>
void storeLe(unsigned char* p, T value)
{
    static_assert(std::is_unsigned_v<T>);
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &value, sizeof value);
    } else {
        for (size_t i = 0; i < sizeof value; ++i)
            p[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

} // namespace QvcpWire
