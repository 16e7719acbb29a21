// SipHash-2-4: two compression rounds per message word, four finalization rounds.
#include "siphash.h"

namespace ravlin {
namespace session {
namespace {

// Computes a 64-bit keyed hash in one pass over the input. siphash24 seeds the four words of State
// from the key, has load_le cut the input into eight-byte words for absorb, and adds a closing
// word for the tail. Four more calls of round then mix the state before it is folded into one
// value. State lives on the stack, so calls share nothing.
std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

// Built byte by byte, so it works at any alignment and on hosts of either byte order.
std::uint64_t load_le(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

struct State {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }

    void absorb(std::uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

}  // namespace

std::uint64_t siphash24(const std::uint8_t key[16], const void* data, std::size_t length) {
    const std::uint64_t k0 = load_le(key);
    const std::uint64_t k1 = load_le(key + 8);
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    const auto* in = static_cast<const std::uint8_t*>(data);
    // For 13 bytes whole is 8: one word is absorbed in the loop and five bytes go into the last
    // word.
    std::size_t whole = length - length % 8;
    for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le(in + i));
    // The last word holds the remaining bytes and the length's low byte on top.
    std::uint64_t last = static_cast<std::uint64_t>(length & 0xff) << 56;
    // Idle when the length is a multiple of 8, but last is absorbed all the same, so empty input
    // still takes one word.
    for (std::size_t i = 0; i < length % 8; ++i)
        last |= static_cast<std::uint64_t>(in[whole + i]) << (8 * i);
    s.absorb(last);
    s.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace session
}  // namespace ravlin
