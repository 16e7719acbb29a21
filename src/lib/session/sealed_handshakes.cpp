// The sessions' handshake seam on the crypto layer: the client's first message
// rides in its connect, the server's one stateless answer (or its refusal) in
// the accept, and each side's SealedChannel seals the data packets in place
// with their header as associated data and the packet number as nonce.
#include "sealed_handshakes.h"

#include <algorithm>

#include "../crypto/sealed_handshake.h"
#include "session.h"
#include "wire.h"

namespace ravlin {
namespace session {
namespace {

class ChannelSealer final : public PacketSealer {
  public:
    explicit ChannelSealer(std::unique_ptr<crypto::SealedChannel> channel)
        : channel_(std::move(channel)) {}
    std::size_t overhead() const override { return noise::kTagSize; }
    bool seal(const std::uint8_t* header, std::size_t headerLength, std::uint32_t packet,
              std::uint8_t* payload, std::size_t length) override {
        return channel_->seal_at(header, headerLength, packet, payload, length);
    }
    long open(const std::uint8_t* header, std::size_t headerLength, std::uint32_t packet,
              std::uint8_t* payload, std::size_t length) override {
        return channel_->open_at(header, headerLength, packet, payload, length);
    }
    long long rejected() const override {
        const crypto::SealCounts& c = channel_->counts();
        return static_cast<long long>(c.truncated + c.forged + c.replayed + c.stale);
    }

  private:
    std::unique_ptr<crypto::SealedChannel> channel_;
};

// The prologue: the session protocol's version and the parameters both sides
// must share (the number of lanes).
noise::Bytes prologue() {
    const std::uint8_t parameters[] = {static_cast<std::uint8_t>(kLanes)};
    return crypto::session_prologue(kVersion, parameters, sizeof parameters);
}

class SealedHandshake final : public Handshake {
  public:
    explicit SealedHandshake(const ManagerKeys& keys) : keys_(keys) {}
    ~SealedHandshake() override { noise::wipe(peer_.data(), peer_.size()); }

    std::vector<std::uint8_t> client_hello() override {
        // The first message is made once; a repeated connect carries the same.
        if (!first_.empty() || !keys_.has_pin()) return first_;
        noise::Key pinned;
        std::copy(keys_.pinned().begin(), keys_.pinned().end(), pinned.begin());
        noise::KeyPair own;
        const bool ik =
            keys_.has_static() && noise::KeyPair::from_secret(keys_.static_secret().data(), own);
        if (!client_.start(pinned, ik ? &own : nullptr, prologue(), first_)) first_.clear();
        peer_ = pinned;
        return first_;
    }
    bool server_answer(const std::vector<std::uint8_t>& hello,
                       std::vector<std::uint8_t>* answer) override {
        noise::KeyPair own;
        if (!keys_.has_static() ||
            !noise::KeyPair::from_secret(keys_.static_secret().data(), own)) {
            answer->clear();
            return false;
        }
        crypto::ServerAnswer out;
        noise::Bytes refusal;
        if (!crypto::answer_first_message(own, prologue(), hello.data(), hello.size(), out,
                                          refusal)) {
            *answer = refusal;
            return false;
        }
        *answer = out.answer;
        peerKnown_ = out.peerStaticKnown;
        peer_ = out.peerStatic;
        sealer_ = std::make_unique<ChannelSealer>(std::move(out.channel));
        return true;
    }
    bool client_finish(const std::vector<std::uint8_t>& answer) override {
        std::unique_ptr<crypto::SealedChannel> channel;
        if (first_.empty() || client_.is_refusal(answer.data(), answer.size()) ||
            !client_.finish(answer.data(), answer.size(), channel)) {
            return false;
        }
        peerKnown_ = true;  // the pinned key, proven by the answer
        sealer_ = std::make_unique<ChannelSealer>(std::move(channel));
        return true;
    }
    PacketSealer* sealer() override { return sealer_.get(); }
    bool peer_key(std::uint8_t* out) const override {
        if (!peerKnown_ || !sealer_) return false;
        std::copy(peer_.begin(), peer_.end(), out);
        return true;
    }

  private:
    const ManagerKeys& keys_;
    crypto::ClientHandshake client_;
    noise::Bytes first_;
    noise::Key peer_{};
    bool peerKnown_ = false;
    std::unique_ptr<ChannelSealer> sealer_;
};

class SealedHandshakes final : public HandshakeFactory {
  public:
    explicit SealedHandshakes(const ManagerKeys& keys) : keys_(keys) {}
    std::unique_ptr<Handshake> make(bool) override {
        return std::make_unique<SealedHandshake>(keys_);
    }

  private:
    const ManagerKeys& keys_;
};

}  // namespace

std::unique_ptr<HandshakeFactory> make_sealed_handshakes(const ManagerKeys& keys) {
    if (!noise::ready()) return nullptr;
    return std::make_unique<SealedHandshakes>(keys);
}

}  // namespace session
}  // namespace ravlin
