// Session packets and admission cookies: SipHash-2-4 against its paper's
// vectors, openings and frames written and read back, malformed input refused.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "session/cookie.h"
#include "session/siphash.h"
#include "session/wire.h"

namespace {

using namespace ravlin::session;

TEST(SessionWire, SipHashMatchesThePaper) {
    std::uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
    std::uint8_t msg[64];
    for (int i = 0; i < 64; ++i) msg[i] = static_cast<std::uint8_t>(i);
    struct Case {
        std::size_t length;
        std::uint64_t hash;
    };
    // The paper's worked example (15 bytes) and the reference vectors' first entries.
    for (const Case& c : {Case{15, 0xa129ca6149be45e5ULL}, Case{0, 0x726fdb47dd0e0e31ULL},
                          Case{1, 0x74f839c593dc67fdULL}}) {
        EXPECT_EQ(siphash24(key, msg, c.length), c.hash) << c.length;
    }
}

// The test changes the time, address, id, cookie and secret one at a time, so each refusal has a
// single cause. A cookie made at 100.0 still passes one kCookieStep later but not two, so its life
// ends somewhere between one and two steps.
TEST(SessionWire, CookiesBindAddressIdAndTime) {
    std::uint8_t secret[16] = {1, 2, 3};
    CookieJar jar(secret);
    const std::uint8_t addr[] = {127, 0, 0, 1, 0x30, 0x39};
    const std::uint8_t other[] = {127, 0, 0, 1, 0x30, 0x3a};
    std::uint8_t c[kCookieSize];
    jar.make(addr, sizeof addr, 77, 100.0, c);
    EXPECT_TRUE(jar.check(addr, sizeof addr, 77, 100.0, c));
    EXPECT_TRUE(jar.check(addr, sizeof addr, 77, 100.0 + kCookieStep, c));
    EXPECT_FALSE(jar.check(addr, sizeof addr, 77, 100.0 + 2 * kCookieStep, c));
    EXPECT_FALSE(jar.check(other, sizeof other, 77, 100.0, c));
    EXPECT_FALSE(jar.check(addr, sizeof addr, 78, 100.0, c));
    c[11] ^= 1;
    EXPECT_FALSE(jar.check(addr, sizeof addr, 77, 100.0, c));
    std::uint8_t secret2[16] = {9};
    CookieJar jar2(secret2);
    // Flipping the same bit again restores the cookie; the refusal that follows is then due to the
    // other secret and not to the damage.
    c[11] ^= 1;
    EXPECT_FALSE(jar2.check(addr, sizeof addr, 77, 100.0, c));
}

TEST(SessionWire, OpeningsRoundTripAndClientOnesArePadded) {
    for (PacketType t : {kInitial, kCookie, kConnect, kAccept}) {
        Opening o;
        o.type = t;
        o.clientId = 0x01020304;
        o.serverId = 0x0a0b0c0d;
        for (std::size_t i = 0; i < kCookieSize; ++i) o.cookie[i] = static_cast<std::uint8_t>(i);
        o.limits = {1400, 4000, 50};
        if (t != kCookie) o.handshake = {9, 8, 7};
        auto bytes = write_opening(o);
        if (t == kInitial || t == kConnect) {
            EXPECT_GE(bytes.size(), kMinOpening);
        }
        Opening back;
        ASSERT_TRUE(read_opening(bytes.data(), bytes.size(), &back)) << int(t);
        EXPECT_EQ(back.type, t);
        EXPECT_EQ(back.clientId, o.clientId);
        if (t == kAccept) {
            EXPECT_EQ(back.serverId, o.serverId);
        }
        if (t == kConnect || t == kCookie) {
            EXPECT_EQ(0, std::memcmp(back.cookie, o.cookie, kCookieSize));
        }
        if (t == kConnect || t == kAccept) {
            EXPECT_EQ(back.limits.queueBytes, 4000u);
        }
        EXPECT_EQ(back.handshake, o.handshake);
        // Every cut short is refused, and so is another version.
        for (std::size_t n = 0; n < (t == kInitial || t == kConnect ? kMinOpening : bytes.size());
             ++n)
            EXPECT_FALSE(read_opening(bytes.data(), n, &back)) << int(t) << " cut at " << n;
        // The version is the first byte. The packet is otherwise whole, so this refusal has no
        // other cause.
        bytes[0] = kVersion + 1;
        EXPECT_FALSE(read_opening(bytes.data(), bytes.size(), &back));
    }
    // The server's answers are never larger than the client's padded packets.
    Opening cookie;
    cookie.type = kCookie;
    EXPECT_LE(write_opening(cookie).size(), kMinOpening);
}

// What lets a client send its first data with the connect: a cookie that
// tells the server's limits, a connect that carries a data packet. Both read
// the bytes of older peers, which have neither, as before.
TEST(SessionWire, ACookieMayTellLimitsAndAConnectMayCarryItsFirstData) {
    Opening cookie;
    cookie.type = kCookie;
    cookie.clientId = 7;
    // The limits add 12 bytes to the 18 of a cookie without them, which gives the 30 expected
    // below.
    cookie.hasLimits = true;
    cookie.limits = {1400, 262144, 16384};
    auto bytes = write_opening(cookie);
    EXPECT_EQ(bytes.size(), 30u);
    EXPECT_LE(bytes.size(), kMinOpening);
    Opening back;
    ASSERT_TRUE(read_opening(bytes.data(), bytes.size(), &back));
    EXPECT_TRUE(back.hasLimits);
    EXPECT_EQ(back.limits.queueBytes, 262144u);
    EXPECT_EQ(back.limits.queueMessages, 16384u);
    // back still holds hasLimits == true from the previous read, so the reader has to reset the
    // flag and not merely leave it alone.
    ASSERT_TRUE(read_opening(bytes.data(), 18, &back));  // an older server's cookie
    EXPECT_FALSE(back.hasLimits);

    Opening connect;
    connect.type = kConnect;
    connect.clientId = 7;
    connect.limits = {1400, 4000, 50};
    Opening plain;
    ASSERT_TRUE(read_opening(write_opening(connect).data(), kMinOpening, &plain));
    EXPECT_TRUE(plain.early.empty()) << "padding is no data";
    connect.early.assign(120, 0x5a);
    write_data_header({0, 0}, connect.early.data());
    bytes = write_opening(connect);
    // 32 bytes come before the length of the early data, 2 hold that length, and the 120 bytes
    // follow: 154, with no padding added.
    EXPECT_EQ(bytes.size(), 32u + 2 + 120);
    ASSERT_TRUE(read_opening(bytes.data(), bytes.size(), &back));
    EXPECT_EQ(back.early, connect.early);
    EXPECT_EQ(back.limits.queueBytes, 4000u);
    // Each case damages a copy of the good packet. Bytes 32 and 33 hold the early data's length,
    // high byte first. 5 is too few for a header, 121 is one more than the 120 bytes present, and
    // the last case keeps the true length but cuts the datagram to 100 bytes. A cut of 0 means no
    // cut.
    struct Bad {
        const char* what;
        std::uint16_t length;
        std::size_t cut;
    } bad[] = {
        {"shorter than a data header", 5, 0},
        {"longer than the datagram", 121, 0},
        {"cut short", 120, 100},
    };
    for (const Bad& b : bad) {
        auto broken = bytes;
        broken[32] = static_cast<std::uint8_t>(b.length >> 8);
        broken[33] = static_cast<std::uint8_t>(b.length);
        if (b.cut != 0) broken.resize(b.cut);
        EXPECT_FALSE(read_opening(broken.data(), broken.size(), &back)) << b.what;
    }
}

// Stores acks and messages in arrival order and counts the rest. The stored MessageFrame copies
// the bytes pointer and not the bytes, so what it points at must outlive the comparison.
struct Collect : FrameSink {
    std::vector<AckFrame> acks;
    std::vector<MessageFrame> messages;
    int pings = 0, closes = 0, closeAcks = 0;
    void on_ack(const AckFrame& a) override { acks.push_back(a); }
    void on_message(const MessageFrame& m) override { messages.push_back(m); }
    void on_ping() override { ++pings; }
    void on_close(std::uint8_t) override { ++closes; }
    void on_close_ack() override { ++closeAcks; }
};

// Each writer appends at pos and moves it on, so five frames end up back to back in buf and pos is
// the packet's length. read_frames must hand them to the sink with the same values.
TEST(SessionWire, FramesRoundTripAndAnyBadFrameRefusesTheWholePacket) {
    std::uint8_t buf[512];
    std::size_t pos = 0;
    AckFrame a;
    a.largest = 100;
    a.delay = 0.0123;
    // Above 32 bits, so a credit cut to 32 bits on the way would come back as 0.
    a.creditBytes = 1ull << 40;
    a.creditMessages = 77;
    a.ranges = {{90, 100}, {50, 80}, {0, 10}};
    ASSERT_TRUE(write_ack(a, buf, sizeof buf, &pos));
    EXPECT_EQ(pos, ack_frame_size(a));
    const std::uint8_t body[] = {1, 2, 3, 4, 5};
    MessageFrame m;
    m.delivery = kUnreliableSequenced;
    m.lane = 3;
    m.seq = 0xfffffffe;
    m.total = 20;
    m.offset = 15;
    m.length = 5;
    m.bytes = body;
    ASSERT_TRUE(write_message(m, buf, sizeof buf, &pos));
    ASSERT_TRUE(write_simple(kPing, 0, buf, sizeof buf, &pos));
    ASSERT_TRUE(write_simple(kClose, 1, buf, sizeof buf, &pos));
    ASSERT_TRUE(write_simple(kCloseAck, 0, buf, sizeof buf, &pos));
    Collect c;
    ASSERT_TRUE(read_frames(buf, pos, &c, 4));
    ASSERT_EQ(c.acks.size(), 1u);
    EXPECT_EQ(c.acks[0].ranges, a.ranges);
    EXPECT_NEAR(c.acks[0].delay, 0.0123, 0.0001);
    EXPECT_EQ(c.acks[0].creditBytes, a.creditBytes);
    ASSERT_EQ(c.messages.size(), 1u);
    EXPECT_EQ(c.messages[0].seq, m.seq);
    EXPECT_EQ(0, std::memcmp(c.messages[0].bytes, body, 5));
    EXPECT_EQ(c.pings + c.closes + c.closeAcks, 3);
    // A lane beyond the manager's, and every truncation, refuse the packet whole.
    Collect none;
    // The last argument is the number of lanes: lane 3 is legal with 4 lanes (0 to 3) and out of
    // range with 3.
    EXPECT_FALSE(read_frames(buf, pos, &none, 3));
    // A cut that falls between two frames leaves a shorter but valid packet, so success is allowed
    // here. What must not happen is a failed read that has already handed acks or messages to the
    // sink.
    for (std::size_t n = 1; n < pos; ++n) {
        Collect part;
        bool ok = read_frames(buf, n, &part, 4);
        if (!ok) {
            EXPECT_TRUE(part.acks.empty() && part.messages.empty()) << n;
        }
    }
    // A piece that reaches past its message's end is malformed.
    m.offset = 16;
    std::size_t p2 = 0;
    ASSERT_TRUE(write_message(m, buf, sizeof buf, &p2));
    // 16 + 5 = 21 runs past the total of 20. The writer lets this through and the reader refuses
    // it; with a null sink the verdict is the whole result.
    EXPECT_FALSE(read_frames(buf, p2, nullptr, 4));
    // Ack ranges that would run below zero are malformed.
    std::size_t p3 = 0;
    AckFrame bad;
    bad.largest = 5;
    bad.ranges = {{4, 5}, {0, 1}};
    ASSERT_TRUE(write_ack(bad, buf, sizeof buf, &p3));
    // Index 28. The gap lies between the ranges {4, 5} and {0, 1}; with 0xff in it the gap is at
    // least 255, and the next range would fall far below zero.
    buf[1 + 4 + 2 + 16 + 1 + 4] = 0xff;  // the gap
    EXPECT_FALSE(read_frames(buf, p3, nullptr, 4));
}

}  // namespace
