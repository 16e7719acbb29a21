// Test helpers for the stream framing: build frames, drain buffers.
#ifndef RAVLIN_TEST_FRAMES_H
#define RAVLIN_TEST_FRAMES_H

#include <cstdint>
#include <vector>

#include "ravlin/buffer.h"

namespace ravlin::test {

using Bytes = std::vector<std::uint8_t>;

// A payload of `n` bytes whose contents depend on `seed`, so that mixed-up
// messages do not compare equal by accident.
inline Bytes payload(unsigned int n, unsigned int seed = 0) {
    Bytes bytes(n);
    for (unsigned int i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
    return bytes;
}

// The frame of one message: 2-byte big-endian length, then the payload.
inline Bytes frame(const Bytes& message) {
    Bytes bytes{static_cast<std::uint8_t>(message.size() >> 8),
                static_cast<std::uint8_t>(message.size() & 0xff)};
    bytes.insert(bytes.end(), message.begin(), message.end());
    return bytes;
}

inline Bytes frames(const std::vector<Bytes>& messages) {
    Bytes bytes;
    for (const Bytes& m : messages) {
        Bytes f = frame(m);
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    return bytes;
}

// Takes every queued message out with get_message.
inline std::vector<Bytes> drain(Buffer& buffer) {
    std::vector<Bytes> out;
    Bytes scratch(65535);
    int n;
    while ((n = buffer.get_message(scratch.data(), static_cast<unsigned int>(scratch.size()))) >= 0)
        out.emplace_back(scratch.begin(), scratch.begin() + n);
    return out;
}

}  // namespace ravlin::test

#endif
