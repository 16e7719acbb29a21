// The session engine between two peers over a simulated link: every reliable
// message once, in order per lane, byte for byte, under loss, duplication and
// reordering; unreliable messages never out of order; back-pressure, close,
// time-outs and the congestion figures.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "session/session.h"
#include "support/session_link.h"

namespace {

using ravlin::session::Closed;
using ravlin::session::Config;
using ravlin::session::kReliableOrdered;
using ravlin::session::kReliableUnordered;
using ravlin::session::kUnreliableSequenced;
using ravlin::session::Session;
using ravlin::session::State;
using ravlin_test::LinkShape;
using ravlin_test::SessionLink;

Config config(std::uint32_t maxMessage = 4000, std::uint32_t queue = 16000,
              std::uint32_t count = 64) {
    Config c;
    c.local = {maxMessage, queue, count};
    c.peer = c.local;
    return c;
}

// A message that names its lane and index, of a size drawn from both.
std::vector<std::uint8_t> message(int lane, std::uint32_t index, std::size_t size) {
    std::vector<std::uint8_t> m(size);
    for (std::size_t i = 0; i < size; ++i)
        m[i] = static_cast<std::uint8_t>(lane * 31 + index * 7 + i);
    if (size >= 5) {
        m[0] = static_cast<std::uint8_t>(lane);
        std::memcpy(&m[1], &index, 4);
    }
    return m;
}

struct Stream {
    std::uint8_t delivery;
    int lanes;
    std::uint32_t perLane;
    std::size_t maxSize;
};

// Sends `perLane` messages on each lane from a to b and checks what b gets.
void run_stream(SessionLink& link, const Stream& st, double seconds) {
    std::vector<std::uint32_t> sent(st.lanes, 0), got(st.lanes, 0);
    std::vector<std::vector<bool>> seen(st.lanes, std::vector<bool>(st.perLane, false));
    std::mt19937 sizes(7);
    std::vector<std::size_t> sizeOf(st.perLane);
    for (auto& s : sizeOf) s = 5 + sizes() % (st.maxSize - 4);
    std::vector<std::uint8_t> in(st.maxSize + 1);
    std::uint32_t total = 0;
    link.run(seconds, [&] {
        for (int l = 0; l < st.lanes; ++l) {
            while (sent[l] < st.perLane) {
                auto m = message(l, sent[l], sizeOf[sent[l]]);
                if (link.a().put(m.data(), m.size(), st.delivery, static_cast<std::uint8_t>(l)) < 0)
                    break;
                ++sent[l];
            }
        }
        for (int n; (n = link.b().get(in.data(), in.size())) >= 0;) {
            EXPECT_GE(n, 5);
            int lane = in[0];
            std::uint32_t index;
            std::memcpy(&index, &in[1], 4);
            EXPECT_LT(lane, st.lanes);
            EXPECT_LT(index, st.perLane);
            if (lane >= st.lanes || index >= st.perLane) return false;
            auto expect = message(lane, index, sizeOf[index]);
            EXPECT_EQ(std::vector<std::uint8_t>(in.begin(), in.begin() + n), expect);
            EXPECT_FALSE(seen[lane][index]) << "lane " << lane << " message " << index << " twice";
            seen[lane][index] = true;
            if (st.delivery == kReliableOrdered) {
                EXPECT_EQ(index, got[lane]) << "out of order";
            }
            ++got[lane];
            ++total;
        }
        return total < st.perLane * st.lanes;
    });
    EXPECT_EQ(total, st.perLane * st.lanes) << "at " << link.now();
}

TEST(SessionEngine, ReliableMessagesArriveOnceInOrderOverABadLink) {
    struct Case {
        const char* name;
        LinkShape shape;
        Stream stream;
    };
    const Case cases[] = {
        {"clean", {0.02, 0.0, 0, 0}, {kReliableOrdered, 1, 300, 4000}},
        {"lossy, reordering, duplicating",
         {0.05, 0.02, 0.1, 0.05},
         {kReliableOrdered, 3, 150, 4000}},
        {"small messages", {0.01, 0.01, 0.05, 0.02}, {kReliableOrdered, 2, 2000, 40}},
        {"unordered", {0.03, 0.03, 0.1, 0.05}, {kReliableUnordered, 2, 200, 3000}},
        {"heavy loss", {0.02, 0.01, 0.3, 0.0}, {kReliableOrdered, 2, 60, 2500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionLink link(config(), config(), c.shape, 11);
        run_stream(link, c.stream, 120);
        EXPECT_LE(link.largest_datagram(), link.a().max_datagram());
        EXPECT_EQ(link.a().state(), State::open);
    }
}

// Received messages wait for the host one after the other in one buffer, and
// sent ones in a ring of records used again: a host that takes one message a
// step (so the buffer is cut while more arrive), a too-small buffer that leaves
// the message in place, and messages acknowledged out of order over a bad link
// (so the ring wraps and grows around held records) still give every message
// once, in order, byte for byte.
TEST(SessionEngine, AReaderTakingOneMessageAtATimeGetsEveryByteOnceInOrder) {
    struct Case {
        const char* name;
        LinkShape shape;
        std::size_t maxSize;
    };
    const Case cases[] = {
        {"small whole messages, clean", {0.01, 0.0, 0, 0}, 40},
        {"mixed sizes with pieces, lossy and reordering", {0.02, 0.02, 0.1, 0.05}, 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionLink link(config(), config(), c.shape, 5);
        constexpr std::uint32_t kCount = 1500;
        std::mt19937 rng(3);
        std::vector<std::size_t> sizeOf(kCount);
        for (auto& sz : sizeOf) sz = rng() % 4 == 0 ? 0 : 5 + rng() % (c.maxSize - 4);
        std::uint32_t sent = 0, got = 0;
        std::vector<std::uint8_t> in(c.maxSize + 1);
        link.run(120, [&] {
            while (sent < kCount) {
                auto m = message(0, sent, sizeOf[sent]);
                if (link.a().put(m.data(), m.size(), kReliableOrdered, 0) < 0) break;
                ++sent;
            }
            int waiting = link.b().peek_length();
            if (waiting > 0) {
                EXPECT_EQ(link.b().get(in.data(), static_cast<std::size_t>(waiting) - 1), -1);
                EXPECT_EQ(link.b().peek_length(), waiting);  // still there
            }
            int n = link.b().get(in.data(), in.size());
            if (n >= 0) {
                EXPECT_LT(got, kCount);
                if (got >= kCount) return false;
                EXPECT_EQ(std::vector<std::uint8_t>(in.begin(), in.begin() + n),
                          message(0, got, sizeOf[got]))
                    << "message " << got;
                ++got;
            }
            return got < kCount;
        });
        EXPECT_EQ(got, kCount);
        EXPECT_EQ(link.b().get(in.data(), in.size()), -1);
        EXPECT_EQ(link.b().queued_in_bytes(), 0u);
    }
}

TEST(SessionEngine, MessagesAboveThePathSizeCrossAPathThatDropsLargerPackets) {
    Config c = config(60000, 65000, 64);
    c.pathSize = 1280;
    LinkShape shape{0.02, 0.005, 0.03, 0, 1232};
    SessionLink link(c, c, shape, 3);
    run_stream(link, {kReliableOrdered, 1, 40, 60000}, 120);
    EXPECT_LE(link.largest_datagram(), 1232u);
}

TEST(SessionEngine, UnreliableSequencedNeverGoesBackAndALostPieceDropsOnlyItsMessage) {
    SessionLink link(config(), config(), {0.03, 0.005, 0.05, 0.05}, 5);
    std::uint32_t next = 0, last = 0, count = 0;
    bool any = false;
    std::vector<std::uint8_t> in(4001);
    link.run(25, [&] {
        if (next < 1000 && static_cast<int>(link.now() * 1000) % 20 == 0) {
            // Every third message spans three pieces.
            std::size_t size = next % 3 == 0 ? 3000 : 100;
            auto m = message(1, next, size);
            if (link.a().put(m.data(), m.size(), kUnreliableSequenced, 1) >= 0) ++next;
        }
        for (int n; (n = link.b().get(in.data(), in.size())) >= 0;) {
            std::uint32_t index;
            std::memcpy(&index, &in[1], 4);
            EXPECT_EQ(std::vector<std::uint8_t>(in.begin(), in.begin() + n),
                      message(1, index, index % 3 == 0 ? 3000 : 100));
            if (any) {
                EXPECT_GT(index, last);
            }
            any = true;
            last = index;
            ++count;
        }
        return true;
    });
    EXPECT_EQ(next, 1000u);
    EXPECT_GT(count, 700u);
    EXPECT_LT(count, 1000u);
}

TEST(SessionEngine, ASlowReaderHoldsTheSenderBackAndNothingIsDropped) {
    SessionLink link(config(1000, 4000, 8), config(1000, 4000, 8), {0.01, 0.002, 0.05, 0}, 9);
    std::uint32_t put = 0, refused = 0;
    link.run(2, [&] {
        auto m = message(0, put, 900);
        if (link.a().put(m.data(), m.size(), kReliableOrdered, 0) >= 0)
            ++put;
        else
            ++refused;
        return true;
    });
    // The reader took nothing: the sender's queue and the reader's room are full.
    EXPECT_GT(refused, 0u);
    EXPECT_LE(put, 8u + 8u);
    EXPECT_LE(link.b().queued_in_bytes(), 4000u);
    std::vector<std::uint8_t> in(1000);
    std::uint32_t got = 0;
    link.run(20, [&] {
        for (int n; (n = link.b().get(in.data(), in.size())) >= 0; ++got)
            EXPECT_EQ(std::vector<std::uint8_t>(in.begin(), in.begin() + n), message(0, got, 900));
        return got < put;
    });
    EXPECT_EQ(got, put);
    EXPECT_EQ(link.b().figures().messagesDropped, 0u);
}

TEST(SessionEngine, ShutdownDeliversEverythingThenThePeerSeesAnOrderlyClose) {
    SessionLink link(config(), config(), {0.02, 0.01, 0.1, 0.02}, 13);
    for (std::uint32_t i = 0; i < 10; ++i) {
        auto m = message(2, i, 1500);
        ASSERT_EQ(link.a().put(m.data(), m.size(), kReliableOrdered, 2), 1500);
    }
    link.a().shutdown(0);
    EXPECT_EQ(link.a().put("x", 1, kReliableOrdered, 0), -1);
    link.run(30, [&] { return link.a().state() != State::closed; });
    EXPECT_EQ(link.a().closed_reason(), Closed::shutdown);
    EXPECT_EQ(link.b().state(), State::closed);
    EXPECT_EQ(link.b().closed_reason(), Closed::peerClosed);
    std::vector<std::uint8_t> in(4000);
    for (std::uint32_t i = 0; i < 10; ++i) {
        int n = link.b().get(in.data(), in.size());
        ASSERT_EQ(n, 1500);
        EXPECT_EQ(std::vector<std::uint8_t>(in.begin(), in.begin() + n), message(2, i, 1500));
    }
    EXPECT_EQ(link.b().get(in.data(), in.size()), -1);
}

TEST(SessionEngine, PartitionsLongerThanThePeerTimeoutCloseBothSidesShorterOnesAreSurvived) {
    struct Case {
        double partition;
        bool survives;
    };
    for (const Case& c : {Case{1.0, true}, Case{2.5, false}}) {
        SCOPED_TRACE(c.partition);
        Config k = config();
        k.keepAliveInterval = 0.2;
        k.peerTimeout = 1.5;
        SessionLink link(k, k, {0.05, 0.01, 0.2, 0}, 17);
        std::uint32_t sent = 0, got = 0;
        std::vector<std::uint8_t> in(4000);
        auto traffic = [&] {
            if (sent < 500 && static_cast<int>(link.now() * 1000) % 10 == 0) {
                auto m = message(0, sent, 200);
                if (link.a().put(m.data(), m.size(), kReliableOrdered, 0) >= 0) ++sent;
            }
            for (int n; (n = link.b().get(in.data(), in.size())) >= 0; ++got)
                EXPECT_EQ(std::vector<std::uint8_t>(in.begin(), in.begin() + n),
                          message(0, got, 200));
            return true;
        };
        link.run(5, traffic);
        link.set_partitioned(true);
        link.run(c.partition, traffic);
        link.set_partitioned(false);
        link.run(20, traffic);
        if (c.survives) {
            EXPECT_EQ(link.a().state(), State::open);
            EXPECT_EQ(link.b().state(), State::open);
            EXPECT_EQ(got, sent);
        } else {
            EXPECT_EQ(link.a().closed_reason(), Closed::timedOut);
            EXPECT_EQ(link.b().closed_reason(), Closed::timedOut);
        }
    }
}

TEST(SessionEngine, KeepAlivesHoldAnIdleSessionOpenAtTwentyPercentLoss) {
    Config k = config();
    k.keepAliveInterval = 0.2;
    k.peerTimeout = 1.5;
    SessionLink link(k, k, {0.05, 0.01, 0.2, 0}, 19);
    link.run(
        30, [] { return true; }, 0.002);
    EXPECT_EQ(link.a().state(), State::open);
    EXPECT_EQ(link.b().state(), State::open);
    EXPECT_GT(link.a().figures().pingsSent, 100u);
}

TEST(SessionEngine, LossShrinksTheWindowAndTheFiguresCountIt) {
    SessionLink link(config(), config(), {0.02, 0.0, 0.05, 0}, 23);
    run_stream(link, {kReliableOrdered, 1, 400, 4000}, 60);
    const auto& f = link.a().figures();
    EXPECT_GT(f.packetsLost, 0u);
    EXPECT_GT(f.packetsRetransmitted, 0u);
    EXPECT_GE(f.packetsSent, f.packetsLost);
    EXPECT_NEAR(link.a().rtt().smoothed(), 0.04, 0.03);
    EXPECT_GE(link.a().congestion_window(), 2 * link.a().max_datagram());
}

// NewReno's window after one loss: cut to half when the round trip shows a
// queue on the path, to nine tenths when it shows hardly any (random loss),
// never below two datagrams; one cut per recovery period.
TEST(SessionCongestion, ALossCutsTheWindowByWhatThePathHolds) {
    using ravlin::session::NewReno;
    const std::size_t d = 1000;
    struct Case {
        std::size_t queued;
        std::size_t after;
    } cases[] = {
        {SIZE_MAX, 5 * d},  // no round-trip figures: a congestion loss
        {3 * d, 5 * d},     // three datagrams queued
        {2 * d, 9 * d},     // fewer: random loss
    };
    for (const Case& c : cases) {
        NewReno cc(d);
        ASSERT_EQ(cc.window(), 10 * d);
        cc.on_congestion(1.0, 1.0, c.queued);
        EXPECT_EQ(cc.window(), c.after) << c.queued;
        cc.on_congestion(0.5, 1.5, 0);  // sent before the recovery began: no second cut
        EXPECT_EQ(cc.window(), c.after);
        cc.on_persistent_congestion();
        cc.on_congestion(2.0, 2.0, 0);
        EXPECT_EQ(cc.window(), 2 * d);  // the floor
    }
}

// What the round trip says is queued on the path: its rise over the minimum,
// less four times its variation (jitter that a path without a queue shows too).
TEST(SessionCongestion, JitterIsNotTakenForAQueue) {
    using ravlin::session::queued_on_path;
    using ravlin::session::RttEstimator;
    struct Case {
        const char* name;
        std::vector<double> samples;  // seconds, no ack delay
        std::size_t least, most;      // of a 100,000-byte window
    } cases[] = {
        {"no sample", {}, SIZE_MAX, SIZE_MAX},
        {"steady", std::vector<double>(50, 0.1), 0, 0},
        {"80 to 120 ms at random", {}, 0, 0},
        {"a queue of 100 ms on 100", {}, 40000, 50000},
    };
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0.08, 0.12);
    for (int i = 0; i < 200; ++i) cases[2].samples.push_back(u(rng));
    cases[3].samples.assign(20, 0.1);
    for (int i = 0; i < 60; ++i) cases[3].samples.push_back(0.2);
    for (const Case& c : cases) {
        RttEstimator rtt;
        for (double t : c.samples) rtt.sample(t, 0, 0.025);
        std::size_t q = queued_on_path(100000, rtt);
        EXPECT_GE(q, c.least) << c.name;
        EXPECT_LE(q, c.most) << c.name;
    }
}

// A window the sender does not fill stays as it is, however much is acknowledged.
TEST(SessionCongestion, AnUnusedWindowDoesNotGrow) {
    ravlin::session::NewReno cc(1000);
    std::size_t start = cc.window();
    for (int i = 0; i < 1000; ++i) {
        cc.on_sent(1000);
        cc.on_acked(1000, 0);
    }
    EXPECT_EQ(cc.window(), start);
    while (cc.can_send(1000)) cc.on_sent(1000);
    cc.on_acked(1000, 0);
    EXPECT_GT(cc.window(), start);
}

// Two engines whose datagrams the test carries by hand, at times it sets, so
// that it can lose or hold back a chosen packet.
struct HandLink {
    explicit HandLink(const Config& c = config(4000, 200000, 512)) : a(c, 2, 0), b(c, 1, 0) {}
    Session a;
    Session b;
    std::vector<std::uint8_t> out = std::vector<std::uint8_t>(a.max_datagram());

    // Every datagram `from` makes now.
    std::vector<std::vector<std::uint8_t>> take(Session& from, double now) {
        std::vector<std::vector<std::uint8_t>> sent;
        from.on_time(now);
        for (std::size_t n; (n = from.next_datagram(out.data(), now)) > 0;)
            sent.emplace_back(out.begin(), out.begin() + static_cast<long>(n));
        return sent;
    }
    void hand(Session& to, std::vector<std::uint8_t> d, double now) {
        EXPECT_TRUE(to.on_packet(d.data(), d.size(), now));
    }
};

// Until the path has reordered, a packet is lost once a later one is
// acknowledged, and its data leaves at once even when the window, cut for the
// loss, is full: the messages behind it in its lane wait one round trip, not
// the time threshold and a window's drain more. A packet declared lost that
// arrives after all shows reordering: from then on three later packets must
// be acknowledged first.
TEST(SessionEngine, ALossIsRepairedAtTheFirstLaterAcknowledgementUntilThePathReorders) {
    HandLink link;
    std::vector<std::uint8_t> m(1000, 7);
    double t = 0;
    // A first round trip gives the engines an RTT of 100 ms.
    ASSERT_EQ(link.a.put(m.data(), m.size(), kReliableOrdered, 0), 1000);
    for (auto& d : link.take(link.a, t)) link.hand(link.b, d, t + 0.05);
    for (auto& d : link.take(link.b, t + 0.05 + 0.025)) link.hand(link.a, d, t + 0.1);
    ASSERT_TRUE(link.a.rtt().has_sample());
    while (link.a.fits(m.size()))
        ASSERT_EQ(link.a.put(m.data(), m.size(), kReliableOrdered, 0), 1000);

    t = 0.2;
    auto flight = link.take(link.a, t);  // as much as the window takes
    ASSERT_GE(flight.size(), 5u);
    // The second packet is lost; the first and third arrive.
    std::vector<std::uint8_t> held = flight[1];
    link.hand(link.b, flight[0], t + 0.05);
    link.hand(link.b, flight[2], t + 0.05);
    for (auto& d : link.take(link.b, t + 0.05)) link.hand(link.a, d, t + 0.1);
    EXPECT_EQ(link.a.figures().packetsLost, 1u);
    // Long before the time threshold (9/8 of the round trip after it left).
    std::vector<std::uint8_t> first(link.a.max_datagram());
    std::size_t n = link.a.next_datagram(first.data(), t + 0.1);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(link.a.figures().packetsRetransmitted, 1u) << "the lost data leaves first";
    std::vector<std::vector<std::uint8_t>> repair{
        {first.begin(), first.begin() + static_cast<long>(n)}};
    for (auto& d : link.take(link.a, t + 0.1)) repair.push_back(d);

    // The lost packet arrives late after all: the path reorders.
    link.hand(link.b, held, t + 0.11);
    link.hand(link.b, repair[0], t + 0.15);
    for (std::size_t i = 3; i < flight.size(); ++i) link.hand(link.b, flight[i], t + 0.15);
    for (std::size_t i = 1; i < repair.size(); ++i) link.hand(link.b, repair[i], t + 0.15);
    for (auto& d : link.take(link.b, t + 0.15)) link.hand(link.a, d, t + 0.2);
    EXPECT_EQ(link.a.figures().spuriousLosses, 1u);
    EXPECT_EQ(link.a.figures().packetsLost, 0u);

    // Now one packet overtaken by two is not yet lost.
    t = 0.3;
    for (int i = 0; i < 3 && link.a.fits(m.size()); ++i)
        link.a.put(m.data(), m.size(), kReliableOrdered, 0);
    auto next = link.take(link.a, t);
    ASSERT_GE(next.size(), 3u);
    link.hand(link.b, next[1], t + 0.05);
    link.hand(link.b, next[2], t + 0.05);
    for (auto& d : link.take(link.b, t + 0.05)) link.hand(link.a, d, t + 0.1);
    EXPECT_EQ(link.a.figures().packetsLost, 0u);
}

// A sender held back by its peer's credit asks with a ping; when that ping
// and the peer's news of room are both lost, the probe time-out sends another
// ping, and the rest of the messages follow.
TEST(SessionEngine, ALostPingIsProbedAgainSoACreditBlockedSenderGoesOn) {
    Config c = config(4000, 2000, 64);  // room for two messages of 1000 bytes
    c.sendBytes = 10000;
    HandLink link(c);
    std::vector<std::uint8_t> m(1000, 3);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(link.a.put(m.data(), m.size(), kReliableOrdered, 0), 1000);
    double t = 0;
    auto step = [&](bool dropFromA, bool dropFromB) {
        for (auto& d : link.take(link.a, t))
            if (!dropFromA) link.hand(link.b, d, t + 0.02);
        for (auto& d : link.take(link.b, t + 0.02))
            if (!dropFromB) link.hand(link.a, d, t + 0.04);
        t += 0.04;
    };
    step(false, false);  // two messages fill the credit; the third waits
    step(false, false);
    std::vector<std::uint8_t> in(1000);
    ASSERT_EQ(link.b.get(in.data(), in.size()), 1000);
    ASSERT_EQ(link.b.get(in.data(), in.size()), 1000);
    // The news of room is lost, and so is the ping that asks for it.
    std::uint64_t pings = link.a.figures().pingsSent;
    for (int i = 0; i < 10; ++i) step(true, true);
    ASSERT_GT(link.a.figures().pingsSent, pings);
    int got = 0;
    for (int i = 0; i < 100 && got == 0; ++i) {
        step(false, false);
        if (link.b.get(in.data(), in.size()) == 1000) ++got;
    }
    EXPECT_EQ(got, 1) << "the third message never left";
}

// A sealer that adds a 16-byte tag of zeros and checks it: enough to show
// that every packet keeps room for the tag and the header is what it covers.
class TagSealer : public ravlin::session::PacketSealer {
  public:
    std::size_t overhead() const override { return 16; }
    bool seal(const std::uint8_t* header, std::size_t, std::uint32_t, std::uint8_t* payload,
              std::size_t length) override {
        std::memset(payload + length, header[1], 16);
        return true;
    }
    long open(const std::uint8_t* header, std::size_t, std::uint32_t, std::uint8_t* payload,
              std::size_t length) override {
        if (length < 16) return -1;
        for (std::size_t i = 0; i < 16; ++i)
            if (payload[length - 16 + i] != header[1]) return -1;
        return static_cast<long>(length - 16);
    }
};

TEST(SessionEngine, SealedPacketsCarryMessagesPutBeforeTheSealerWasSet) {
    SessionLink link(config(), config(), {0.02, 0.005, 0.05, 0}, 29);
    TagSealer sa, sb;
    // Put first, as a client does before the session opens, then seal.
    std::vector<std::vector<std::uint8_t>> put;
    for (std::uint32_t i = 0; i < 6; ++i) {
        put.push_back(message(0, i, 700 * i + 5));
        ASSERT_GE(link.a().put(put.back().data(), put.back().size(), kReliableOrdered, 0), 0);
    }
    link.a().set_sealer(&sa);
    link.a().establish(2, config().peer, 0);
    link.b().set_sealer(&sb);
    std::vector<std::uint8_t> in(4000);
    std::size_t got = 0;
    link.run(20, [&] {
        for (int n; (n = link.b().get(in.data(), in.size())) >= 0; ++got)
            EXPECT_EQ(std::vector<std::uint8_t>(in.begin(), in.begin() + n), put[got]);
        return got < put.size();
    });
    EXPECT_EQ(got, put.size());
    EXPECT_LE(link.largest_datagram(), link.a().max_datagram());
}

TEST(SessionEngine, PutRefusesWhatCannotBeSent) {
    Session s(config(100, 1000, 2), 1, 0);
    std::vector<std::uint8_t> m(101);
    EXPECT_EQ(s.put(m.data(), 101, kReliableOrdered, 0), -1);  // too long
    EXPECT_EQ(s.put(m.data(), 10, kReliableOrdered, 4), -1);   // no such lane
    EXPECT_EQ(s.put(m.data(), 10, 3, 0), -1);                  // no such class
    EXPECT_EQ(s.put(m.data(), 100, kReliableOrdered, 0), 100);
    EXPECT_EQ(s.put(nullptr, 0, kUnreliableSequenced, 3), 0);
    EXPECT_EQ(s.put(m.data(), 1, kReliableOrdered, 0), -1);  // two messages queued
}

}  // namespace

// The sent-packet table against a map, its model: packets added with growing,
// gapped numbers, taken out from the front, the middle and by ranges found
// with lower_bound (as acknowledgements do), while the ring wraps and grows.
TEST(SessionPacketTable, HoldsWhatAMapOfGrowingNumbersWould) {
    ravlin::session::PacketTable<int> table;
    std::map<std::uint32_t, int> model;
    std::mt19937 rng(9);
    std::uint32_t next = 0;
    auto same = [&] {
        std::vector<std::pair<std::uint32_t, int>> got, want(model.begin(), model.end());
        for (auto& e : table) got.emplace_back(e.first, e.second);
        ASSERT_EQ(got, want);
        ASSERT_EQ(table.empty(), model.empty());
    };
    for (int round = 0; round < 3000; ++round) {
        int adds = static_cast<int>(rng() % 5);
        for (int i = 0; i < adds; ++i) {
            next += 1 + rng() % 3;  // numbers of packets not kept leave gaps
            table.emplace(next, static_cast<int>(next) * 7);
            model.emplace(next, static_cast<int>(next) * 7);
        }
        // Take out a range [low, high], as an acknowledgement does.
        std::uint32_t low = next > 40 ? next - rng() % 40 : 0;
        std::uint32_t high = low + rng() % 6;
        auto it = table.lower_bound(low);
        auto want = model.lower_bound(low);
        ASSERT_EQ(it == table.end(), want == model.end());
        if (want != model.end()) {
            ASSERT_EQ(it->first, want->first);
        }
        while (it != table.end() && it->first <= high) it = table.erase(it);
        while (want != model.end() && want->first <= high) want = model.erase(want);
        ASSERT_EQ(it == table.end(), want == model.end());
        if (want != model.end()) {
            ASSERT_EQ(it->first, want->first);
        }
        // Now and then the oldest go, as lost packets do, one step behind the iterator.
        if (rng() % 4 == 0) {
            int n = static_cast<int>(rng() % 3);
            auto t = table.begin();
            for (int i = 0; i < n && t != table.end(); ++i) {
                auto gone = t++;
                table.erase(gone);
                model.erase(model.begin());
            }
        }
        same();
    }
    table.clear();
    EXPECT_TRUE(table.empty());
    EXPECT_TRUE(table.begin() == table.end());
    table.emplace(next + 1, 1);
    EXPECT_EQ(table.begin()->first, next + 1);
}
