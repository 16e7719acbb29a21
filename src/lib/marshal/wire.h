// Big-endian fields of 0 to 8 bytes, written and read in place at a block's cursor.
#ifndef RAVLIN_MARSHAL_WIRE_H
#define RAVLIN_MARSHAL_WIRE_H

#include <cstdint>

#include "ravlin/marshal.h"

namespace marshaller {

// What Block::seek(block.pos() + n) does for a field the caller has checked fits: move past
// it and clear the end flag. Inline, because it runs once per member on the hot path and the
// out-of-line seek cost about a sixth of a whole structure's marshalling.
inline void step_over(Block& block, unsigned int n) {
    block.pos_ += n;
    block.eof_ = false;
}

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
