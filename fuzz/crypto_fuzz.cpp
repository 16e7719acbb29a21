// Outside bytes into the crypto layer: a first handshake message into an NK or
// IK responder, raw or as a valid message with the input mixed in (a reply, if
// any, is no larger); the server's stateless answer to a first message; and
// packets into the sealed-packet opener, raw or as valid packets with the
// input's bytes mixed in. Keys and ephemerals are fixed, so a mixed-in zero
// gives a packet that must open.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/noise.h"
#include "crypto/sealed_channel.h"
#include "crypto/sealed_handshake.h"

namespace {

using namespace ravlin;

void require(bool condition) {
    if (!condition) std::abort();
}

noise::KeyPair fixed_pair(std::uint8_t seed) {
    std::uint8_t secret[noise::kKeySize];
    for (std::size_t i = 0; i < sizeof secret; ++i) {
        secret[i] = static_cast<std::uint8_t>(seed + 7 * i);
    }
    noise::KeyPair pair;
    noise::KeyPair::from_secret(secret, pair);
    return pair;
}

struct Fixture {
    noise::KeyPair server = fixed_pair(1);
    noise::KeyPair client = fixed_pair(2);

    noise::HandshakeConfig config(noise::Pattern pattern, bool initiator) const {
        noise::HandshakeConfig c;
        c.pattern = pattern;
        c.initiator = initiator;
        c.prologue = {'R', 1};
        c.localStatic = initiator ? client : server;
        c.fixedEphemeral = fixed_pair(initiator ? 3 : 4);
        if (initiator) {
            c.remoteStatic = server.publicKey;
            c.remoteStaticKnown = true;
        }
        return c;
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void read_first_message(noise::Pattern pattern, const std::uint8_t* data, std::size_t size) {
    noise::HandshakeState responder;
    require(responder.initialize(fixture().config(pattern, false)));
    noise::Bytes payload;
    if (!responder.read_message(data, size, payload)) return;
    noise::Bytes reply;
    require(responder.write_message(nullptr, 0, reply));
    require(reply.size() <= size);
}

// The fixed initiator's valid first message with the input XORed over it.
void read_mixed_first_message(noise::Pattern pattern, const std::uint8_t* data, std::size_t size) {
    noise::HandshakeState initiator;
    require(initiator.initialize(fixture().config(pattern, true)));
    noise::Bytes message;
    require(initiator.write_message(data, size / 2, message));
    for (std::size_t i = size / 2; i < size; ++i)
        message[(i - size / 2) % message.size()] ^= data[i];
    read_first_message(pattern, message.data(), message.size());
}

// The server's one stateless answer: whatever comes in, no more goes out.
void answer(const std::uint8_t* data, std::size_t size) {
    const noise::Bytes prologue = crypto::session_prologue(1, nullptr, 0);
    crypto::ServerAnswer out;
    noise::Bytes refusal;
    const bool admitted =
        crypto::answer_first_message(fixture().server, prologue, data, size, out, refusal);
    require(out.answer.size() + refusal.size() <= size);
    require(admitted == (out.channel != nullptr));
}

void open_packets(const std::uint8_t* data, std::size_t size, bool mixed) {
    noise::HandshakeState a;
    noise::HandshakeState b;
    require(a.initialize(fixture().config(noise::Pattern::NK, true)));
    require(b.initialize(fixture().config(noise::Pattern::NK, false)));
    noise::Bytes m1, m2, payload;
    require(a.write_message(nullptr, 0, m1) && b.read_message(m1.data(), m1.size(), payload));
    require(b.write_message(nullptr, 0, m2) && a.read_message(m2.data(), m2.size(), payload));
    noise::CipherState as, ar, bs, br;
    require(a.split(as, ar) && b.split(bs, br));
    crypto::SealedChannel sender(as, ar, crypto::SealedChannel::kMinRekeyShift);
    crypto::SealedChannel receiver(bs, br, crypto::SealedChannel::kMinRekeyShift);
    const std::size_t header = size ? data[0] % 8 : 0;
    if (!mixed) {
        receiver.open(data, size, header, payload);
        return;
    }
    // Each input byte changes the next packet of a run: zero leaves it whole.
    const std::uint8_t head[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::uint8_t body[24] = {9};
    for (std::size_t i = 1; i < size; ++i) {
        noise::Bytes packet;
        require(sender.seal(head, header, body, data[i] % sizeof body, packet));
        packet[(data[i] >> 3) % packet.size()] ^= data[i];
        const bool opened = receiver.open(packet.data(), packet.size(), header, payload);
        require(opened == (data[i] == 0));
    }
    const crypto::SealCounts& c = receiver.counts();
    require(c.opened + c.truncated + c.forged + c.replayed + c.stale == size - (size ? 1 : 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size == 0) return 0;
    switch (data[0] % 8) {
        case 0:
            read_first_message(noise::Pattern::NK, data + 1, size - 1);
            break;
        case 1:
            read_first_message(noise::Pattern::IK, data + 1, size - 1);
            break;
        case 2:
            open_packets(data + 1, size - 1, false);
            break;
        case 3:
            open_packets(data + 1, size - 1, true);
            break;
        case 4:
            read_mixed_first_message(noise::Pattern::NK, data + 1, size - 1);
            break;
        case 5:
            answer(data + 1, size - 1);
            break;
        default:
            read_mixed_first_message(noise::Pattern::IK, data + 1, size - 1);
            break;
    }
    return 0;
}
