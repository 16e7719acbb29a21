// The sliding replay window: one bit per packet number, in a ring of kSize bits.
#include "replay_window.h"

namespace ravlin::crypto {

bool ReplayWindow::bit(std::uint64_t number) const {
    const std::uint64_t at = number % kSize;
    return (bits_[at / 64] >> (at % 64)) & 1u;
}

bool ReplayWindow::fresh(std::uint64_t number) const {
    if (!any_ || number > highest_) return true;
    if (highest_ - number >= kSize) return false;
    return !bit(number);
}

void ReplayWindow::accept(std::uint64_t number) {
    if (!any_ || number > highest_) {
        // Numbers skipped on the way up were never seen: clear their bits.
        const std::uint64_t from = any_ ? highest_ + 1 : 0;
        if (!any_ || number - from >= kSize) {
            bits_.fill(0);
        } else {
            for (std::uint64_t n = from; n < number; ++n) {
                const std::uint64_t at = n % kSize;
                bits_[at / 64] &= ~(std::uint64_t{1} << (at % 64));
            }
        }
        highest_ = number;
        any_ = true;
    }
    const std::uint64_t at = number % kSize;
    bits_[at / 64] |= std::uint64_t{1} << (at % 64);
}

}  // namespace ravlin::crypto
