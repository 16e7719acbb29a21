// Sealed packets between the two ends of a real handshake: what opens, what is
// dropped and counted (changed, cut, replayed, too old), out-of-order delivery,
// and the key changes every 2^shift packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "crypto/noise.h"
#include "crypto/replay_window.h"
#include "crypto/sealed_channel.h"

namespace {

using namespace ravlin;
using noise::Bytes;

constexpr std::size_t kHeader = 3;
const std::uint8_t kHeaderBytes[kHeader] = {0x52, 0x01, 0x7f};

// A client and a server channel from one NK handshake.
struct Channels {
    std::unique_ptr<crypto::SealedChannel> client;
    std::unique_ptr<crypto::SealedChannel> server;

    explicit Channels(unsigned shift = crypto::SealedChannel::kDefaultRekeyShift) {
        noise::KeyPair serverKey = noise::KeyPair::generate();
        noise::HandshakeConfig c;
        c.remoteStatic = serverKey.publicKey;
        c.remoteStaticKnown = true;
        noise::HandshakeConfig s;
        s.initiator = false;
        s.localStatic = serverKey;
        noise::HandshakeState hc;
        noise::HandshakeState hs;
        EXPECT_TRUE(hc.initialize(c) && hs.initialize(s));
        Bytes m1, m2, payload;
        EXPECT_TRUE(hc.write_message(nullptr, 0, m1));
        EXPECT_TRUE(hs.read_message(m1.data(), m1.size(), payload));
        EXPECT_TRUE(hs.write_message(nullptr, 0, m2));
        EXPECT_TRUE(hc.read_message(m2.data(), m2.size(), payload));
        noise::CipherState cs, cr, ss, sr;
        EXPECT_TRUE(hc.split(cs, cr) && hs.split(ss, sr));
        client = std::make_unique<crypto::SealedChannel>(cs, cr, shift);
        server = std::make_unique<crypto::SealedChannel>(ss, sr, shift);
    }
};

Bytes seal(crypto::SealedChannel& from, std::uint8_t tag, std::size_t size = 20) {
    Bytes payload(size, tag);
    Bytes out;
    EXPECT_TRUE(from.seal(kHeaderBytes, kHeader, payload.data(), payload.size(), out));
    return out;
}

bool open(crypto::SealedChannel& to, const Bytes& packet, Bytes* payload = nullptr) {
    Bytes out;
    const bool ok = to.open(packet.data(), packet.size(), kHeader, out);
    if (payload) *payload = out;
    return ok;
}

TEST(SealedChannel, BothDirectionsOpenAndTheHeaderStaysReadable) {
    Channels ch;
    Bytes p = seal(*ch.client, 0x11);
    ASSERT_EQ(p.size(), kHeader + crypto::SealedChannel::kOverhead + 20);
    EXPECT_TRUE(std::equal(kHeaderBytes, kHeaderBytes + kHeader, p.begin()));
    Bytes payload;
    ASSERT_TRUE(open(*ch.server, p, &payload));
    EXPECT_EQ(payload, Bytes(20, 0x11));
    Bytes back = seal(*ch.server, 0x22, 0);  // an empty payload seals too
    ASSERT_TRUE(open(*ch.client, back, &payload));
    EXPECT_TRUE(payload.empty());
    // A packet sealed by one side never opens on the same side.
    EXPECT_FALSE(open(*ch.client, seal(*ch.client, 1)));
}

TEST(SealedChannel, ChangedCutReplayedAndOldPacketsAreDroppedAndCounted) {
    Channels ch;
    struct Case {
        const char* name;
        void (*change)(Bytes&);
        std::uint64_t crypto::SealCounts::*counter;
    };
    const Case cases[] = {
        {"header byte", [](Bytes& p) { p[0] ^= 1; }, &crypto::SealCounts::forged},
        {"packet number", [](Bytes& p) { p[kHeader] ^= 4; }, &crypto::SealCounts::forged},
        {"payload byte", [](Bytes& p) { p[kHeader + 9] ^= 0x80; }, &crypto::SealCounts::forged},
        {"tag byte", [](Bytes& p) { p.back() ^= 1; }, &crypto::SealCounts::forged},
        {"one byte cut", [](Bytes& p) { p.pop_back(); }, &crypto::SealCounts::forged},
        {"cut to header and number", [](Bytes& p) { p.resize(kHeader + 8); },
         &crypto::SealCounts::truncated},
        {"cut inside the header", [](Bytes& p) { p.resize(2); }, &crypto::SealCounts::truncated},
        {"the reserved number",
         [](Bytes& p) { std::fill(p.begin() + kHeader, p.begin() + kHeader + 8, 0xff); },
         &crypto::SealCounts::truncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes p = seal(*ch.client, 0x33);
        Bytes changed = p;
        c.change(changed);
        const crypto::SealCounts before = ch.server->counts();
        EXPECT_FALSE(open(*ch.server, changed));
        EXPECT_EQ(ch.server->counts().*c.counter, before.*c.counter + 1);
        // The session goes on: the unchanged packet still opens, once.
        EXPECT_TRUE(open(*ch.server, p));
        EXPECT_FALSE(open(*ch.server, p));
        EXPECT_EQ(ch.server->counts().replayed, before.replayed + 1);
    }

    // Far behind the window: dropped without opening.
    Bytes old = seal(*ch.client, 1);
    for (std::uint64_t i = 0; i < crypto::ReplayWindow::kSize; ++i) {
        ASSERT_TRUE(open(*ch.server, seal(*ch.client, 2)));
    }
    const std::uint64_t replayed = ch.server->counts().replayed;
    EXPECT_FALSE(open(*ch.server, old));
    EXPECT_EQ(ch.server->counts().replayed, replayed + 1);
}

TEST(SealedChannel, ReorderedPacketsOpenAcrossKeyChanges) {
    // A new key every 1024 packets; 5000 packets shuffled within windows of 500.
    Channels ch(crypto::SealedChannel::kMinRekeyShift);
    std::vector<Bytes> packets;
    for (int i = 0; i < 5000; ++i)
        packets.push_back(seal(*ch.client, static_cast<std::uint8_t>(i)));
    std::mt19937 random(28);
    for (std::size_t at = 0; at < packets.size(); at += 500) {
        std::shuffle(
            packets.begin() + static_cast<std::ptrdiff_t>(at),
            packets.begin() + static_cast<std::ptrdiff_t>(std::min(at + 500, packets.size())),
            random);
    }
    for (const Bytes& p : packets) ASSERT_TRUE(open(*ch.server, p));
    for (std::size_t i = 0; i < packets.size(); i += 97) EXPECT_FALSE(open(*ch.server, packets[i]));
    EXPECT_EQ(ch.server->counts().opened, 5000u);
    EXPECT_EQ(ch.server->counts().forged, 0u);
}

TEST(SealedChannel, AKeyTwoChangesAheadIsStaleAndNumbersRunOut) {
    Channels ch(crypto::SealedChannel::kMinRekeyShift);
    ch.client->set_next_number(3u << crypto::SealedChannel::kMinRekeyShift);
    EXPECT_FALSE(open(*ch.server, seal(*ch.client, 1)));
    EXPECT_EQ(ch.server->counts().stale, 1u);

    // With a key for each half of the numbers, the last ones are reached at once.
    Channels wide(63);
    wide.client->set_next_number(noise::kMaxNonce - 1);
    Bytes out;
    const std::uint8_t byte = 0;
    EXPECT_TRUE(wide.client->seal(kHeaderBytes, kHeader, &byte, 1, out));
    EXPECT_TRUE(open(*wide.server, out));
    EXPECT_FALSE(wide.client->seal(kHeaderBytes, kHeader, &byte, 1, out));
}

TEST(ReplayWindow, SlidesAndForgets) {
    crypto::ReplayWindow w;
    EXPECT_TRUE(w.fresh(5));
    w.accept(5);
    EXPECT_FALSE(w.fresh(5));
    EXPECT_TRUE(w.fresh(0));  // below the first, within the window
    w.accept(5 + 2000);       // a jump past the window forgets everything behind it
    EXPECT_FALSE(w.fresh(5));
    EXPECT_TRUE(w.fresh(2004));
    EXPECT_FALSE(w.fresh(2005 - crypto::ReplayWindow::kSize));
    EXPECT_TRUE(w.fresh(2006 - crypto::ReplayWindow::kSize));
    w.accept(2010);  // the numbers skipped between 2005 and 2010 stay fresh
    for (std::uint64_t n = 2006; n < 2010; ++n) EXPECT_TRUE(w.fresh(n));
}

}  // namespace

// The in-place form, for a session header that carries the packet number
// itself: reordered packets open, changed and replayed ones are dropped, and a
// number that does not grow is refused rather than reusing a nonce.
TEST(SealedChannelInPlace, OpensOutOfOrderAndRefusesRepeatedNumbers) {
    Channels ch;
    const std::uint8_t header[6] = {1, 5, 0, 0, 0, 7};
    struct Packet {
        std::uint64_t number;
        Bytes bytes;
    };
    std::vector<Packet> packets;
    for (std::uint64_t n : {3u, 4u, 9u, 10u}) {
        Bytes b(12 + noise::kTagSize, static_cast<std::uint8_t>(n));
        ASSERT_TRUE(ch.client->seal_at(header, sizeof header, n, b.data(), 12));
        packets.push_back({n, b});
    }
    Bytes again(12 + noise::kTagSize);
    EXPECT_FALSE(ch.client->seal_at(header, sizeof header, 9, again.data(), 12));

    auto open_with = [&](const Packet& p, const std::uint8_t* h) {
        Bytes b = p.bytes;
        return ch.server->open_at(h, sizeof header, p.number, b.data(), b.size());
    };
    auto open_copy = [&](const Packet& p) { return open_with(p, header); };
    EXPECT_EQ(open_copy(packets[2]), 12);
    EXPECT_EQ(open_copy(packets[0]), 12);
    EXPECT_EQ(open_copy(packets[0]), -1);  // replayed
    const std::uint8_t otherHeader[6] = {1, 5, 0, 0, 0, 8};
    EXPECT_EQ(open_with(packets[1], otherHeader), -1);  // another header
    EXPECT_EQ(open_copy(packets[1]), 12);               // still opens afterwards
    Packet wrongNumber = packets[3];
    wrongNumber.number = 11;
    EXPECT_EQ(open_copy(wrongNumber), -1);
    Bytes cut = packets[3].bytes;
    EXPECT_EQ(ch.server->open_at(header, sizeof header, 10, cut.data(), noise::kTagSize - 1), -1);
    Bytes opened = packets[3].bytes;
    ASSERT_EQ(ch.server->open_at(header, sizeof header, 10, opened.data(), opened.size()), 12);
    EXPECT_EQ(Bytes(opened.begin(), opened.begin() + 12), Bytes(12, 10));
    const crypto::SealCounts& c = ch.server->counts();
    EXPECT_EQ(c.opened, 4u);
    EXPECT_EQ(c.replayed, 1u);
    EXPECT_EQ(c.forged, 2u);
    EXPECT_EQ(c.truncated, 1u);
}
