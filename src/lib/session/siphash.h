// SipHash-2-4, the keyed hash of Aumasson and Bernstein: a 64-bit MAC from a
// 128-bit key, used to make and check the cookies of session admission.
#ifndef RAVLIN_SESSION_SIPHASH_H
#define RAVLIN_SESSION_SIPHASH_H

#include <cstddef>
#include <cstdint>

namespace ravlin {
namespace session {

/// The 64-bit SipHash-2-4 of `length` bytes under the 16-byte `key`, whose
/// bytes are read as two little-endian words as the algorithm defines.
std::uint64_t siphash24(const std::uint8_t key[16], const void* data, std::size_t length);

}  // namespace session
}  // namespace ravlin

#endif
