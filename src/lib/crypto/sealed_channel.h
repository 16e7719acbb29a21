// Transport protection after the handshake: each packet sealed with
// ChaCha20-Poly1305 under the direction's key from the split, its packet number
// sent in the clear as the nonce (so packets open in any order), the readable
// header authenticated as associated data, duplicates dropped by a sliding
// window, and keys replaced (the framework's REKEY) every 2^rekeyShift packets.
#ifndef RAVLIN_CRYPTO_SEALED_CHANNEL_H
#define RAVLIN_CRYPTO_SEALED_CHANNEL_H

#include <cstddef>
#include <cstdint>

#include "noise.h"
#include "replay_window.h"

namespace ravlin::crypto {

// What the receiving side did with packets; a dropped packet is only counted.
struct SealCounts {
    std::uint64_t sealed = 0;
    std::uint64_t opened = 0;
    std::uint64_t truncated = 0;  // shorter than header, number and tag
    std::uint64_t forged = 0;     // failed to open (changed, or under another key)
    std::uint64_t replayed = 0;   // opened before, or behind the window
    std::uint64_t stale = 0;      // under a key already replaced twice, or not yet due
};

class SealedChannel {
  public:
    static constexpr std::size_t kNumberSize = 8;
    static constexpr std::size_t kOverhead = kNumberSize + noise::kTagSize;
    static constexpr unsigned kDefaultRekeyShift = 20;  // a new key every 2^20 packets
    static constexpr unsigned kMinRekeyShift = 10;      // a key lasts the replay window

    // The keys of the split: this side's sending and receiving CipherState.
    SealedChannel(const noise::CipherState& send, const noise::CipherState& receive,
                  unsigned rekeyShift = kDefaultRekeyShift);
    ~SealedChannel();
    SealedChannel(const SealedChannel&) = delete;
    SealedChannel& operator=(const SealedChannel&) = delete;

    // Appends header, packet number and the sealed payload to `out`. False once
    // the packet numbers have run out (the session must end).
    bool seal(const std::uint8_t* header, std::size_t headerSize, const std::uint8_t* payload,
              std::size_t size, noise::Bytes& out);
    // Opens a packet whose first `headerSize` bytes are its clear header into
    // `payload` (replaced). False drops it; the cause is counted, nothing reported.
    bool open(const std::uint8_t* packet, std::size_t size, std::size_t headerSize,
              noise::Bytes& payload);

    // For a session layer whose own clear header carries the packet number:
    // seals `length` bytes at `payload` in place (room for kTagSize more) with
    // `header` as associated data. Numbers must grow; false for one that does
    // not, or once they have run out.
    bool seal_at(const std::uint8_t* header, std::size_t headerSize, std::uint64_t number,
                 std::uint8_t* payload, std::size_t length);
    // Opens `length` sealed bytes at `payload` in place; the plain length, or -1
    // when the packet is dropped (counted as open counts it).
    long open_at(const std::uint8_t* header, std::size_t headerSize, std::uint64_t number,
                 std::uint8_t* payload, std::size_t length);

    // The packet number a packet carries; false when it is too short to hold one.
    static bool packet_number(const std::uint8_t* packet, std::size_t size, std::size_t headerSize,
                              std::uint64_t& number);
    const SealCounts& counts() const { return counts_; }
    std::uint64_t next_number() const { return nextNumber_; }
    // Tests only: the next packet number to send (to reach the end of the numbers).
    void set_next_number(std::uint64_t number) { nextNumber_ = number; }

  private:
    const noise::Key* receive_key(std::uint64_t epoch, noise::Key& candidate) const;

    unsigned shift_;
    noise::Key sendKey_{};
    std::uint64_t sendEpoch_ = 0;
    std::uint64_t nextNumber_ = 0;
    noise::Key receiveKey_{};
    noise::Key previousKey_{};
    std::uint64_t receiveEpoch_ = 0;
    bool hasPrevious_ = false;
    ReplayWindow window_;
    SealCounts counts_;
};

}  // namespace ravlin::crypto

#endif
