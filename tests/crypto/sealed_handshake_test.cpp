// The handshake as the sessions' admission carries it: NK and IK end to end,
// the failures that must end with the client told (a wrong pinned key, other
// session parameters, a changed answer), the size rule of every answer, and a
// flood of garbage first messages that admits nothing.
#include <gtest/gtest.h>

#include <random>

#include "crypto/sealed_handshake.h"

namespace {

using namespace ravlin;
using noise::Bytes;

const Bytes kParameters = {0x05, 0x00, 0x04, 0xd0};  // as a session would write its own

struct Admission {
    noise::KeyPair server = noise::KeyPair::generate();
    noise::KeyPair client = noise::KeyPair::generate();
    Bytes prologue = crypto::session_prologue(1, kParameters.data(), kParameters.size());
};

TEST(SealedHandshake, NkAndIkOpenAChannelBothWays) {
    for (bool ik : {false, true}) {
        SCOPED_TRACE(ik ? "IK" : "NK");
        Admission a;
        crypto::ClientHandshake client;
        Bytes first;
        ASSERT_TRUE(client.start(a.server.publicKey, ik ? &a.client : nullptr, a.prologue, first));
        EXPECT_EQ(first.size(), ik ? crypto::kIkFirstSize : crypto::kNkFirstSize);
        crypto::ServerAnswer answer;
        Bytes refusal;
        ASSERT_TRUE(crypto::answer_first_message(a.server, a.prologue, first.data(), first.size(),
                                                 answer, refusal));
        EXPECT_TRUE(refusal.empty());
        EXPECT_LE(answer.answer.size(), first.size());
        EXPECT_EQ(answer.peerStaticKnown, ik);
        if (ik) {
            EXPECT_EQ(answer.peerStatic, a.client.publicKey);
        }
        std::unique_ptr<crypto::SealedChannel> channel;
        ASSERT_TRUE(client.finish(answer.answer.data(), answer.answer.size(), channel));

        const std::uint8_t header[2] = {9, 9};
        const std::uint8_t text[] = "sealed";
        Bytes packet, opened;
        ASSERT_TRUE(channel->seal(header, 2, text, sizeof text, packet));
        ASSERT_TRUE(answer.channel->open(packet.data(), packet.size(), 2, opened));
        EXPECT_EQ(opened, Bytes(text, text + sizeof text));
        packet.clear();
        ASSERT_TRUE(answer.channel->seal(header, 2, text, sizeof text, packet));
        ASSERT_TRUE(channel->open(packet.data(), packet.size(), 2, opened));
    }
}

TEST(SealedHandshake, FailuresEndWithTheClientToldOrNothingSent) {
    struct Case {
        const char* name;
        bool ik;
        bool wrongPin;
        std::uint8_t otherVersion;  // 0: the same
        bool changeAnswer;
    };
    const Case cases[] = {
        {"NK, wrong pinned key", false, true, 0, false},
        {"IK, wrong pinned key", true, true, 0, false},
        {"NK, other version", false, false, 2, false},
        {"IK, other version", true, false, 2, false},
        {"NK, answer changed on the way", false, false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Admission a;
        crypto::ClientHandshake client;
        Bytes first;
        const noise::Key pin =
            c.wrongPin ? noise::KeyPair::generate().publicKey : a.server.publicKey;
        const Bytes clientPrologue =
            c.otherVersion
                ? crypto::session_prologue(c.otherVersion, kParameters.data(), kParameters.size())
                : a.prologue;
        ASSERT_TRUE(client.start(pin, c.ik ? &a.client : nullptr, clientPrologue, first));
        crypto::ServerAnswer answer;
        Bytes refusal;
        const bool admitted = crypto::answer_first_message(a.server, a.prologue, first.data(),
                                                           first.size(), answer, refusal);
        std::unique_ptr<crypto::SealedChannel> channel;
        if (c.changeAnswer) {
            ASSERT_TRUE(admitted);
            answer.answer[40] ^= 1;
            EXPECT_FALSE(client.finish(answer.answer.data(), answer.answer.size(), channel));
            continue;
        }
        EXPECT_FALSE(admitted);
        EXPECT_FALSE(answer.channel);
        ASSERT_EQ(refusal.size(), crypto::kRefusalSize);
        EXPECT_LE(refusal.size(), first.size());
        EXPECT_TRUE(client.is_refusal(refusal.data(), refusal.size()));
        // A refusal for another client's message is not this client's.
        crypto::ClientHandshake other;
        Bytes otherFirst;
        ASSERT_TRUE(other.start(pin, nullptr, clientPrologue, otherFirst));
        EXPECT_FALSE(other.is_refusal(refusal.data(), refusal.size()));
    }
}

TEST(SealedHandshake, GarbageFirstMessagesAdmitNothingAndAnswerNoMore) {
    Admission a;
    std::mt19937 random(28);
    std::uint64_t received = 0, sent = 0;
    for (int i = 0; i < 2000; ++i) {
        Bytes garbage(static_cast<std::size_t>(random() % 120));
        for (auto& b : garbage) b = static_cast<std::uint8_t>(random());
        if (i % 3 == 0) garbage.resize(i % 2 ? crypto::kIkFirstSize : crypto::kNkFirstSize);
        crypto::ServerAnswer answer;
        Bytes refusal;
        EXPECT_FALSE(crypto::answer_first_message(a.server, a.prologue, garbage.data(),
                                                  garbage.size(), answer, refusal));
        received += garbage.size();
        sent += refusal.size() + answer.answer.size();
        EXPECT_LE(refusal.size() + answer.answer.size(), garbage.size());
    }
    EXPECT_LE(sent, received);
}

}  // namespace
