// Stateless admission: a cookie is a coarse time and a SipHash-2-4 MAC over
// the sender's address, port, client id and that time under a per-manager
// secret, so a server can check an echoed cookie without having kept anything.
#ifndef RAVLIN_SESSION_COOKIE_H
#define RAVLIN_SESSION_COOKIE_H

#include <cstddef>
#include <cstdint>

#include "wire.h"

namespace ravlin {
namespace session {

/// Seconds per step of the cookie's time; a cookie is good in its step and the next.
inline constexpr double kCookieStep = 10.0;

class CookieJar {
  public:
    explicit CookieJar(const std::uint8_t secret[16]);
    /// `address` is the sender's address bytes with its port (any fixed encoding).
    void make(const std::uint8_t* address, std::size_t length, std::uint32_t clientId, double now,
              std::uint8_t out[kCookieSize]) const;
    bool check(const std::uint8_t* address, std::size_t length, std::uint32_t clientId, double now,
               const std::uint8_t cookie[kCookieSize]) const;

  private:
    std::uint64_t mac(const std::uint8_t* address, std::size_t length, std::uint32_t clientId,
                      std::uint32_t step) const;
    std::uint8_t secret_[16];
};

}  // namespace session
}  // namespace ravlin

#endif
