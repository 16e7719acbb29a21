// Big-endian fields of 0 to 8 bytes, written and read in place.
#ifndef RAVLIN_MARSHAL_WIRE_H
#define RAVLIN_MARSHAL_WIRE_H

#include <cstdint>

namespace marshaller {

// Stores the low `bytes` bytes of `value` at `out`, most significant first.
inline void put_big_endian(unsigned char* out, std::uint64_t value, unsigned int bytes) {
    for (unsigned int i = bytes; i > 0; --i) {
        out[i - 1] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

inline std::uint64_t get_big_endian(const unsigned char* in, unsigned int bytes) {
    std::uint64_t value = 0;
    for (unsigned int i = 0; i < bytes; ++i) value = (value << 8) | in[i];
    return value;
}

}  // namespace marshaller

#endif
