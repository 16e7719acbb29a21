// The handshake of sealed sessions: the client's two steps and the server's
// one stateless answer.
#include "sealed_handshake.h"

#include <algorithm>
#include <cstring>

namespace ravlin::crypto {
namespace {

// Runs a two-message handshake that leaves each side with a SealedChannel. The client calls start,
// sends the first message, then passes the reply to finish or tests it with is_refusal; state_
// carries the handshake between the calls. The server does its whole part in answer_first_message
// with local state, giving either an answer and a channel or a refusal. Both sides must use the
// same prologue.
constexpr std::uint8_t kRefusalMark = 0xfe;
constexpr const char kPrologueName[] = "Ravlin sealed";

}  // namespace

noise::Bytes session_prologue(std::uint8_t version, const std::uint8_t* parameters,
                              std::size_t size) {
    // The minus one drops the terminating null, so the version sits at offset 13.
    noise::Bytes out(kPrologueName, kPrologueName + sizeof kPrologueName - 1);
    out.push_back(version);
    out.insert(out.end(), parameters, parameters + size);
    return out;
}

bool ClientHandshake::start(const noise::Key& pinnedServer, const noise::KeyPair* ownStatic,
                            const noise::Bytes& prologue, noise::Bytes& firstMessage) {
    noise::HandshakeConfig c;
    c.pattern = pattern_ = ownStatic ? noise::Pattern::IK : noise::Pattern::NK;
    c.prologue = prologue;
    if (ownStatic) c.localStatic = *ownStatic;
    c.remoteStatic = pinnedServer;
    c.remoteStaticKnown = true;
    c.fixedEphemeral = fixedEphemeral;
    firstMessage.clear();
    if (!state_.initialize(c) || !state_.write_message(nullptr, 0, firstMessage)) return false;
    // The message opens with the ephemeral public key in the clear, kept here for is_refusal to
    // compare.
    std::copy(firstMessage.begin(), firstMessage.begin() + noise::kKeySize, ephemeral_.begin());
    return true;
}

bool ClientHandshake::finish(const std::uint8_t* answer, std::size_t size,
                             std::unique_ptr<SealedChannel>& channel) {
    noise::Bytes payload;
    if (size != kAnswerSize || !state_.read_message(answer, size, payload)) return false;
    noise::CipherState send, receive;
    if (!state_.split(send, receive)) return false;
    // Assigned only after the answer has authenticated, so a failure leaves `channel` untouched.
    channel = std::make_unique<SealedChannel>(send, receive);
    return true;
}

bool ClientHandshake::is_refusal(const std::uint8_t* datagram, std::size_t size) const {
    return size == kRefusalSize && datagram[0] == kRefusalMark &&
           std::memcmp(datagram + 1, ephemeral_.data(), kRefusalSize - 1) == 0;
}

bool answer_first_message(const noise::KeyPair& serverStatic, const noise::Bytes& prologue,
                          const std::uint8_t* message, std::size_t size, ServerAnswer& out,
                          noise::Bytes& refusal) {
    refusal.clear();
    if (size != kNkFirstSize && size != kIkFirstSize) return false;
    // Built before the handshake is tried, so that the failure return below has it ready: the mark
    // and 16 message bytes, 17 in all.
    refusal.push_back(kRefusalMark);
    refusal.insert(refusal.end(), message, message + kRefusalSize - 1);

    noise::HandshakeConfig s;
    // The size alone decides: 32 + 16 = 48 bytes is NK, 64 + 32 = 96 is IK.
    s.pattern = size == kIkFirstSize ? noise::Pattern::IK : noise::Pattern::NK;
    s.initiator = false;
    s.prologue = prologue;
    s.localStatic = serverStatic;
    noise::HandshakeState state;
    noise::Bytes payload;
    out.answer.clear();
    if (!state.initialize(s) || !state.read_message(message, size, payload) ||
        !state.write_message(nullptr, 0, out.answer)) {
        out.answer.clear();
        return false;
    }
    noise::CipherState send, receive;
    state.split(send, receive);
    out.channel = std::make_unique<SealedChannel>(send, receive);
    out.peerStaticKnown = state.remote_static(out.peerStatic);
    refusal.clear();
    return true;
}

}  // namespace ravlin::crypto
