// Sealing and opening packets, with the key of each packet number's epoch.
#include "sealed_channel.h"

#include <algorithm>

namespace ravlin::crypto {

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

bool SealedChannel::seal(const std::uint8_t* header, std::size_t headerSize,
                         const std::uint8_t* payload, std::size_t size, noise::Bytes& out) {
    // 2^64-1 is the nonce the framework keeps for REKEY.
    if (nextNumber_ == noise::kMaxNonce) return false;
    const std::uint64_t number = nextNumber_++;
    for (const std::uint64_t epoch = number >> shift_; sendEpoch_ < epoch; ++sendEpoch_) {
        sendKey_ = noise::rekey(sendKey_);
    }
    const std::size_t at = out.size();
    out.resize(at + headerSize + kNumberSize + size + noise::kTagSize);
    std::uint8_t* p = out.data() + at;
    std::copy(header, header + headerSize, p);
    for (std::size_t i = 0; i < kNumberSize; ++i) {
        p[headerSize + i] = static_cast<std::uint8_t>(number >> (8 * i));
    }
    noise::aead_encrypt(sendKey_, number, p, headerSize + kNumberSize, payload, size,
                        p + headerSize + kNumberSize);
    ++counts_.sealed;
    return true;
}

bool SealedChannel::packet_number(const std::uint8_t* packet, std::size_t size,
                                  std::size_t headerSize, std::uint64_t& number) {
    if (size < headerSize || size - headerSize < kOverhead) return false;
    number = 0;
    for (std::size_t i = 0; i < kNumberSize; ++i) {
        number |= std::uint64_t{packet[headerSize + i]} << (8 * i);
    }
    return true;
}

const noise::Key* SealedChannel::receive_key(std::uint64_t epoch, noise::Key& candidate) const {
    if (epoch == receiveEpoch_) return &receiveKey_;
    if (hasPrevious_ && epoch + 1 == receiveEpoch_) return &previousKey_;
    if (epoch == receiveEpoch_ + 1) {
        candidate = noise::rekey(receiveKey_);
        return &candidate;
    }
    return nullptr;
}

bool SealedChannel::open(const std::uint8_t* packet, std::size_t size, std::size_t headerSize,
                         noise::Bytes& payload) {
    std::uint64_t number;
    if (!packet_number(packet, size, headerSize, number) || number == noise::kMaxNonce) {
        ++counts_.truncated;
        return false;
    }
    // The window is asked first, so that a flood of replays costs no decryption.
    if (!window_.fresh(number)) {
        ++counts_.replayed;
        return false;
    }
    noise::Key candidate;
    const std::uint64_t epoch = number >> shift_;
    const noise::Key* key = receive_key(epoch, candidate);
    if (!key) {
        ++counts_.stale;
        return false;
    }
    const std::size_t adSize = headerSize + kNumberSize;
    payload.resize(size - adSize - noise::kTagSize);
    const bool opened = noise::aead_decrypt(*key, number, packet, adSize, packet + adSize,
                                            size - adSize, payload.data());
    if (!opened) {
        payload.clear();
        noise::wipe(candidate.data(), candidate.size());
        ++counts_.forged;
        return false;
    }
    if (key == &candidate) {
        // The peer has moved to the next key: keep the one before for late packets.
        previousKey_ = receiveKey_;
        receiveKey_ = candidate;
        ++receiveEpoch_;
        hasPrevious_ = true;
    }
    noise::wipe(candidate.data(), candidate.size());
    window_.accept(number);
    ++counts_.opened;
    return true;
}

}  // namespace ravlin::crypto
