// The handshake as sessions carry it in their admission: the client's first
// message rides in the datagram that echoes the server's cookie, the server's
// answer in the admission's reply. The server's side is one call that keeps
// nothing between datagrams, and its answer is never larger than the message
// that caused it. The prologue binds the protocol version and the session's
// parameters, so sides that disagree on either fail instead of talking past
// each other.
#ifndef RAVLIN_CRYPTO_SEALED_HANDSHAKE_H
#define RAVLIN_CRYPTO_SEALED_HANDSHAKE_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "noise.h"
#include "sealed_channel.h"

namespace ravlin::crypto {

// "Ravlin sealed", the protocol version, then the session's parameters as the
// session layer writes them (path size, limits): both sides must agree on all.
noise::Bytes session_prologue(std::uint8_t version, const std::uint8_t* parameters,
                              std::size_t size);

// The client's side: NK when it has no static key of its own, IK when it has.
class ClientHandshake {
  public:
    // False without a pinned key (or a weak one of its own).
    bool start(const noise::Key& pinnedServer, const noise::KeyPair* ownStatic,
               const noise::Bytes& prologue, noise::Bytes& firstMessage);
    // Reads the server's answer: true with the channel, false when the handshake
    // failed (the server is not the pinned one, or the answer was changed).
    bool finish(const std::uint8_t* answer, std::size_t size,
                std::unique_ptr<SealedChannel>& channel);
    // Whether a datagram is the server's refusal of this client's first message.
    bool is_refusal(const std::uint8_t* datagram, std::size_t size) const;
    noise::Pattern pattern() const { return pattern_; }

    // Tests only: a fixed ephemeral key.
    noise::KeyPair fixedEphemeral;

  private:
    noise::HandshakeState state_;
    noise::Key ephemeral_{};
    noise::Pattern pattern_ = noise::Pattern::NK;
};

// What the server's one call gives.
struct ServerAnswer {
    noise::Bytes answer;                     // to send back; never larger than the message
    std::unique_ptr<SealedChannel> channel;  // the session's, once admitted
    noise::Key peerStatic{};                 // the client's key (IK only)
    bool peerStaticKnown = false;
};

// The server's side, for a first message whose sender's cookie was valid: the
// pattern follows from the message's size (an IK message carries the client's
// sealed static key). False drops the message; `refusal` then holds the short
// answer that tells the client its handshake failed (empty when not even that
// is due: a message too short to be one).
bool answer_first_message(const noise::KeyPair& serverStatic, const noise::Bytes& prologue,
                          const std::uint8_t* message, std::size_t size, ServerAnswer& out,
                          noise::Bytes& refusal);

// The sizes of the first messages without payload.
constexpr std::size_t kNkFirstSize = noise::kKeySize + noise::kTagSize;
constexpr std::size_t kIkFirstSize = 2 * noise::kKeySize + 2 * noise::kTagSize;
constexpr std::size_t kAnswerSize = noise::kKeySize + noise::kTagSize;
// A refusal: a marker and the first bytes of the client's ephemeral key, which
// an off-path sender cannot know.
constexpr std::size_t kRefusalSize = 1 + 16;

}  // namespace ravlin::crypto

#endif
