// Sealing and opening packets, with the key of each packet number's epoch.
#include "sealed_channel.h"

#include <algorithm>

namespace ravlin::crypto {

// Seals and opens packets under a key picked by packet number: the number shifted right by shift_
// is its epoch, and each epoch's key is derived from the one before. Sending only moves forward;
// receiving holds the current key and the one before, and derives the next to try it. seal and
// open handle the packet layout and leave the cryptography to seal_at and open_at, which work in
// place. With the shift held between 10 and 63, the 1024 numbers of the replay window span at most
// two epochs.
SealedChannel::SealedChannel(const noise::CipherState& send, const noise::CipherState& receive,
                             unsigned rekeyShift)
    : shift_(std::min(std::max(rekeyShift, kMinRekeyShift), 63u)),
      sendKey_(send.key()),
      receiveKey_(receive.key()) {}

SealedChannel::~SealedChannel() {
    noise::wipe(sendKey_.data(), sendKey_.size());
    noise::wipe(receiveKey_.data(), receiveKey_.size());
    noise::wipe(previousKey_.data(), previousKey_.size());
}

bool SealedChannel::seal_at(const std::uint8_t* header, std::size_t headerSize,
                            std::uint64_t number, std::uint8_t* payload, std::size_t length) {
    // 2^64-1 is the nonce the framework keeps for REKEY; a number used twice
    // would reuse a nonce.
    if (number < nextNumber_ || number == noise::kMaxNonce) return false;
    // Numbers may skip ahead, but a skipped one cannot be used later.
    nextNumber_ = number + 1;
    // One rekey for each epoch crossed, as a key comes only from the one before it. With shift 20,
    // number 1048575 is still in epoch 0 and 1048576 needs the first rekey.
    for (const std::uint64_t epoch = number >> shift_; sendEpoch_ < epoch; ++sendEpoch_) {
        sendKey_ = noise::rekey(sendKey_);
    }
    noise::aead_encrypt(sendKey_, number, header, headerSize, payload, length, payload);
    ++counts_.sealed;
    return true;
}

bool SealedChannel::seal(const std::uint8_t* header, std::size_t headerSize,
                         const std::uint8_t* payload, std::size_t size, noise::Bytes& out) {
    const std::uint64_t number = nextNumber_;
    // Checked before `out` grows, so that running out of numbers leaves it as it was.
    if (number == noise::kMaxNonce) return false;
    const std::size_t at = out.size();
    out.resize(at + headerSize + kNumberSize + size + noise::kTagSize);
    std::uint8_t* p = out.data() + at;
    std::copy(header, header + headerSize, p);
    for (std::size_t i = 0; i < kNumberSize; ++i) {
        p[headerSize + i] = static_cast<std::uint8_t>(number >> (8 * i));
    }
    std::copy(payload, payload + size, p + headerSize + kNumberSize);
    return seal_at(p, headerSize + kNumberSize, number, p + headerSize + kNumberSize, size);
}

bool SealedChannel::packet_number(const std::uint8_t* packet, std::size_t size,
                                  std::size_t headerSize, std::uint64_t& number) {
    // The first test keeps the unsigned subtraction from wrapping round.
    if (size < headerSize || size - headerSize < kOverhead) return false;
    number = 0;
    for (std::size_t i = 0; i < kNumberSize; ++i) {
        // Lowest byte first, as seal writes it: 01 02 and six zero bytes give 513.
        number |= std::uint64_t{packet[headerSize + i]} << (8 * i);
    }
    return true;
}

// Fills `candidate` only for the epoch just ahead and then returns its address, by which open_at
// knows that a new key was tried.
const noise::Key* SealedChannel::receive_key(std::uint64_t epoch, noise::Key& candidate) const {
    if (epoch == receiveEpoch_) return &receiveKey_;
    if (hasPrevious_ && epoch + 1 == receiveEpoch_) return &previousKey_;
    if (epoch == receiveEpoch_ + 1) {
        candidate = noise::rekey(receiveKey_);
        return &candidate;
    }
    return nullptr;
}

long SealedChannel::open_at(const std::uint8_t* header, std::size_t headerSize,
                            std::uint64_t number, std::uint8_t* payload, std::size_t length) {
    if (length < noise::kTagSize || number == noise::kMaxNonce) {
        ++counts_.truncated;
        return -1;
    }
    // The window is asked first, so that a flood of replays costs no decryption.
    if (!window_.fresh(number)) {
        ++counts_.replayed;
        return -1;
    }
    noise::Key candidate;
    const noise::Key* key = receive_key(number >> shift_, candidate);
    if (!key) {
        ++counts_.stale;
        return -1;
    }
    if (!noise::aead_decrypt(*key, number, header, headerSize, payload, length, payload)) {
        noise::wipe(candidate.data(), candidate.size());
        ++counts_.forged;
        return -1;
    }
    // The key moves on only after a packet has authenticated under it, so a forged number from the
    // next epoch cannot advance the receiver.
    if (key == &candidate) {
        // The peer has moved to the next key: keep the one before for late packets.
        previousKey_ = receiveKey_;
        receiveKey_ = candidate;
        ++receiveEpoch_;
        hasPrevious_ = true;
    }
    noise::wipe(candidate.data(), candidate.size());
    // Recorded last: an unauthenticated high number would otherwise push the window past genuine
    // packets.
    window_.accept(number);
    ++counts_.opened;
    return static_cast<long>(length - noise::kTagSize);
}

bool SealedChannel::open(const std::uint8_t* packet, std::size_t size, std::size_t headerSize,
                         noise::Bytes& payload) {
    std::uint64_t number;
    if (!packet_number(packet, size, headerSize, number)) {
        ++counts_.truncated;
        return false;
    }
    const std::size_t adSize = headerSize + kNumberSize;
    payload.assign(packet + adSize, packet + size);
    const long opened = open_at(packet, adSize, number, payload.data(), payload.size());
    payload.resize(opened < 0 ? 0 : static_cast<std::size_t>(opened));
    return opened >= 0;
}

}  // namespace ravlin::crypto
