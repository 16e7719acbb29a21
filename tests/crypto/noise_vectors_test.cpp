// The Noise handshake against the framework's published test vectors: every
// handshake and transport message and the handshake hash, byte for byte, for
// every pattern built; then the ways a handshake must fail.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "crypto/json_strings.h"
#include "crypto/noise.h"
#include "crypto/sealed_channel.h"
#include "socketbase/manager_keys.h"

namespace {

using namespace ravlin::noise;
using ravlin::test::Json;

Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", data[i]);
        out += two;
    }
    return out;
}

Key key_of(const std::string& hex) {
    Bytes b = from_hex(hex);
    Key k{};
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

KeyPair pair_of(const std::string& hex) {
    KeyPair pair;
    Key secret = key_of(hex);
    KeyPair::from_secret(secret.data(), pair);
    return pair;
}

// One side's configuration from the vector's init_ or resp_ fields.
HandshakeConfig side(const Json& v, Pattern pattern, bool initiator) {
    const std::string p = initiator ? "init_" : "resp_";
    HandshakeConfig c;
    c.pattern = pattern;
    c.initiator = initiator;
    c.prologue = from_hex(v[p + "prologue"].text);
    c.fixedEphemeral = pair_of(v[p + "ephemeral"].text);
    if (v.has(p + "static")) c.localStatic = pair_of(v[p + "static"].text);
    if (v.has(p + "remote_static")) {
        c.remoteStatic = key_of(v[p + "remote_static"].text);
        c.remoteStaticKnown = true;
    }
    if (v.has(p + "psks")) c.psk = key_of(v[p + "psks"].items.at(0).text);
    return c;
}

std::vector<Json> load_vectors() {
    std::ifstream in(RAVLIN_NOISE_VECTORS);
    std::stringstream text;
    text << in.rdbuf();
    return ravlin::test::JsonReader(text.str()).read()["vectors"].items;
}

TEST(NoiseVectors, EveryPatternReproducesEveryByte) {
    const std::vector<Json> vectors = load_vectors();
    ASSERT_FALSE(vectors.empty());
    int run = 0;
    for (const Json& v : vectors) {
        const std::string name = v["protocol_name"].text;
        SCOPED_TRACE(name);
        Pattern pattern;
        ASSERT_TRUE(parse_protocol_name(name, pattern)) << "a pattern without an implementation";
        ++run;
        HandshakeState initiator;
        HandshakeState responder;
        ASSERT_TRUE(initiator.initialize(side(v, pattern, true)));
        ASSERT_TRUE(responder.initialize(side(v, pattern, false)));

        CipherState sends[2];  // [0] initiator's, [1] responder's after the split
        CipherState receives[2];
        bool split = false;
        const auto& messages = v["messages"].items;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            SCOPED_TRACE("message " + std::to_string(i));
            const Bytes payload = from_hex(messages[i]["payload"].text);
            const std::string expected = messages[i]["ciphertext"].text;
            const int from = static_cast<int>(i % 2);
            HandshakeState& writer = from == 0 ? initiator : responder;
            HandshakeState& reader = from == 0 ? responder : initiator;
            Bytes wire;
            Bytes read;
            if (!split) {
                ASSERT_TRUE(writer.write_message(payload.data(), payload.size(), wire));
                ASSERT_EQ(to_hex(wire.data(), wire.size()), expected);
                ASSERT_TRUE(reader.read_message(wire.data(), wire.size(), read));
                ASSERT_EQ(read, payload);
                if (initiator.finished()) {
                    ASSERT_TRUE(responder.finished());
                    EXPECT_EQ(to_hex(initiator.handshake_hash().data(), kHashSize),
                              v["handshake_hash"].text);
                    EXPECT_EQ(initiator.handshake_hash(), responder.handshake_hash());
                    ASSERT_TRUE(initiator.split(sends[0], receives[0]));
                    ASSERT_TRUE(responder.split(sends[1], receives[1]));
                    split = true;
                }
                continue;
            }
            ASSERT_TRUE(
                sends[from].encrypt_with_ad(nullptr, 0, payload.data(), payload.size(), wire));
            ASSERT_EQ(to_hex(wire.data(), wire.size()), expected);
            ASSERT_TRUE(
                receives[1 - from].decrypt_with_ad(nullptr, 0, wire.data(), wire.size(), read));
            ASSERT_EQ(read, payload);
        }
        EXPECT_TRUE(split);
    }
    EXPECT_EQ(run, static_cast<int>(vectors.size()));
}

// Both sides of an NK or IK handshake over fresh keys, with what each knows.
struct Pair {
    KeyPair server = KeyPair::generate();
    KeyPair client = KeyPair::generate();
    HandshakeState initiator;
    HandshakeState responder;

    bool start(Pattern pattern, const Key& pinned, const Bytes& clientPrologue,
               const Bytes& serverPrologue) {
        HandshakeConfig c;
        c.pattern = pattern;
        c.prologue = clientPrologue;
        c.localStatic = client;
        c.remoteStatic = pinned;
        c.remoteStaticKnown = true;
        HandshakeConfig s;
        s.pattern = pattern;
        s.initiator = false;
        s.prologue = serverPrologue;
        s.localStatic = server;
        return initiator.initialize(c) && responder.initialize(s);
    }
};

TEST(NoiseHandshake, IkGivesEachSideThePeersStaticKey) {
    Pair p;
    ASSERT_TRUE(p.start(Pattern::IK, p.server.publicKey, {1}, {1}));
    Bytes m1, m2, payload;
    ASSERT_TRUE(p.initiator.write_message(nullptr, 0, m1));
    EXPECT_EQ(m1.size(), 32u + 48u + 16u);
    ASSERT_TRUE(p.responder.read_message(m1.data(), m1.size(), payload));
    ASSERT_TRUE(p.responder.write_message(nullptr, 0, m2));
    EXPECT_LT(m2.size(), m1.size());  // the server's answer is never the larger
    ASSERT_TRUE(p.initiator.read_message(m2.data(), m2.size(), payload));
    Key seen;
    ASSERT_TRUE(p.responder.remote_static(seen));
    EXPECT_EQ(seen, p.client.publicKey);
    ASSERT_TRUE(p.initiator.remote_static(seen));
    EXPECT_EQ(seen, p.server.publicKey);
}

TEST(NoiseHandshake, FailuresEndTheHandshake) {
    struct Case {
        const char* name;
        Pattern pattern;
        bool wrongPin;
        bool otherPrologue;
        int flipByte;  // -1: none
        int cut;       // bytes cut off the first message
    };
    const Case cases[] = {
        {"NK wrong pinned key", Pattern::NK, true, false, -1, 0},
        {"IK wrong pinned key", Pattern::IK, true, false, -1, 0},
        {"NK other prologue", Pattern::NK, false, true, -1, 0},
        {"IK other prologue", Pattern::IK, false, true, -1, 0},
        {"NK changed ephemeral", Pattern::NK, false, false, 3, 0},
        {"IK changed static", Pattern::IK, false, false, 40, 0},
        {"NK changed tag", Pattern::NK, false, false, 47, 0},
        {"NK truncated", Pattern::NK, false, false, -1, 1},
        {"IK only an ephemeral", Pattern::IK, false, false, -1, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        const Key pin = c.wrongPin ? KeyPair::generate().publicKey : p.server.publicKey;
        ASSERT_TRUE(p.start(c.pattern, pin, {7}, c.otherPrologue ? Bytes{8} : Bytes{7}));
        Bytes m1, payload;
        ASSERT_TRUE(p.initiator.write_message(nullptr, 0, m1));
        if (c.flipByte >= 0) m1[static_cast<std::size_t>(c.flipByte)] ^= 0x40;
        m1.resize(m1.size() - static_cast<std::size_t>(c.cut));
        EXPECT_FALSE(p.responder.read_message(m1.data(), m1.size(), payload));
        EXPECT_FALSE(p.responder.finished());
        Bytes again;
        EXPECT_FALSE(p.responder.write_message(nullptr, 0, again)) << "a failed handshake goes on";
    }
}

TEST(NoiseHandshake, RefusesMessagesOutOfTurnAndMissingKeys) {
    Pair p;
    ASSERT_TRUE(p.start(Pattern::NK, p.server.publicKey, {}, {}));
    Bytes m;
    Bytes payload;
    EXPECT_FALSE(p.responder.write_message(nullptr, 0, m));
    EXPECT_FALSE(p.initiator.read_message(m.data(), m.size(), payload));

    HandshakeConfig noPin;
    noPin.pattern = Pattern::NK;
    HandshakeState h;
    EXPECT_FALSE(h.initialize(noPin));
    HandshakeConfig noStatic;
    noStatic.pattern = Pattern::NK;
    noStatic.initiator = false;
    EXPECT_FALSE(h.initialize(noStatic));
}

TEST(NoiseHandshake, RejectsASmallOrderEphemeral) {
    Pair p;
    ASSERT_TRUE(p.start(Pattern::NK, p.server.publicKey, {}, {}));
    Bytes m1;
    Bytes payload;
    ASSERT_TRUE(p.initiator.write_message(nullptr, 0, m1));
    std::fill(m1.begin(), m1.begin() + 32, 0);  // the point of order one
    EXPECT_FALSE(p.responder.read_message(m1.data(), m1.size(), payload));
}

TEST(NoiseCipher, NoncesRunOutAndRekeyReplacesTheKey) {
    CipherState c;
    c.initialize_key(KeyPair::generate().secretKey);
    const Key before = c.key();
    c.rekey();
    EXPECT_NE(c.key(), before);
    EXPECT_EQ(c.key(), rekey(before));
    c.set_nonce(kMaxNonce);
    Bytes out;
    const std::uint8_t byte = 1;
    EXPECT_FALSE(c.encrypt_with_ad(nullptr, 0, &byte, 1, out));
}

TEST(NoiseCipher, KeysAreWipedWhenTheStateGoes) {
    alignas(CipherState) unsigned char storage[sizeof(CipherState)];
    Key key;
    key.fill(0xa5);
    auto* c = new (storage) CipherState();
    c->initialize_key(key);
    c->~CipherState();
    for (unsigned char b : storage) ASSERT_NE(b, 0xa5);

    alignas(KeyPair) unsigned char pairStorage[sizeof(KeyPair)];
    auto* pair = new (pairStorage) KeyPair(KeyPair::generate());
    const Key secret = pair->secretKey;
    pair->~KeyPair();
    EXPECT_EQ(
        std::search(pairStorage, pairStorage + sizeof pairStorage, secret.begin(), secret.end()),
        pairStorage + sizeof pairStorage);
}

}  // namespace
