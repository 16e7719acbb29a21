// The receiver's record of packet numbers already opened: a sliding window
// behind the highest one, so that a duplicate or a packet from too long ago is
// dropped before it is opened, while reordered packets within the window pass.
#ifndef RAVLIN_CRYPTO_REPLAY_WINDOW_H
#define RAVLIN_CRYPTO_REPLAY_WINDOW_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace ravlin::crypto {

class ReplayWindow {
  public:
    static constexpr std::uint64_t kSize = 1024;  // packet numbers behind the highest

    // Whether `number` may still be opened: new, and not too far behind.
    bool fresh(std::uint64_t number) const;
    // Records an opened packet's number (after it passed authentication).
    void accept(std::uint64_t number);
    std::uint64_t highest() const { return highest_; }

  private:
    bool bit(std::uint64_t number) const;

    std::array<std::uint64_t, kSize / 64> bits_{};
    std::uint64_t highest_ = 0;
    bool any_ = false;
};

}  // namespace ravlin::crypto

#endif
