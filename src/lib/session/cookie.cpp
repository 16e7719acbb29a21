// Making and checking admission cookies.
#include "cookie.h"

#include <cstring>
#include <vector>

#include "siphash.h"

namespace ravlin {
namespace session {

// Builds and verifies cookies made of a coarse time step and a keyed MAC. make and check both go
// through mac, which must be given the same address bytes, client id and step for the two results
// to agree. The secret copied here is the only state, so nothing is remembered about a cookie that
// was handed out.
CookieJar::CookieJar(const std::uint8_t secret[16]) {
    std::memcpy(secret_, secret, sizeof secret_);
}

std::uint64_t CookieJar::mac(const std::uint8_t* address, std::size_t length,
                             std::uint32_t clientId, std::uint32_t step) const {
    std::uint8_t input[64 + 8] = {};
    // Bytes past 64 do not enter the MAC; the cut keeps both four-byte fields inside the 72-byte
    // buffer.
    if (length > 64) length = 64;
    std::memcpy(input, address, length);
    for (int i = 0; i < 4; ++i) {
        input[length + i] = static_cast<std::uint8_t>(clientId >> (24 - 8 * i));
        input[length + 4 + i] = static_cast<std::uint8_t>(step >> (24 - 8 * i));
    }
    return siphash24(secret_, input, length + 8);
}

void CookieJar::make(const std::uint8_t* address, std::size_t length, std::uint32_t clientId,
                     double now, std::uint8_t out[kCookieSize]) const {
    auto step = static_cast<std::uint32_t>(now / kCookieStep);
    std::uint64_t m = mac(address, length, clientId, step);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(step >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(m >> (56 - 8 * i));
}

bool CookieJar::check(const std::uint8_t* address, std::size_t length, std::uint32_t clientId,
                      double now, const std::uint8_t cookie[kCookieSize]) const {
    std::uint32_t step = 0;
    for (int i = 0; i < 4; ++i) step = (step << 8) | cookie[i];
    auto current = static_cast<std::uint32_t>(now / kCookieStep);
    // A cookie made at 19 s carries step 1 and passes until 30 s, when current becomes 3.
    if (step != current && step + 1 != current) return false;
    std::uint64_t m = mac(address, length, clientId, step);
    std::uint64_t got = 0;
    for (int i = 0; i < 8; ++i) got = (got << 8) | cookie[4 + i];
    // Compared without an early exit, so timing tells nothing of the MAC.
    return ((m ^ got) == 0);
}

}  // namespace session
}  // namespace ravlin
