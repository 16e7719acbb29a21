// The platform layer's socket calls on real loopback sockets: the error numbers
// they leave behind and the readiness wait over more handles than a default
// select set holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/platform_loopback.h"

namespace {

namespace platform = ravlin::platform;
using platform::Handle;

constexpr long kWaitMicroseconds = 200000;  // one wait of a bounded loop
constexpr int kWaitRounds = 25;             // 5 s in all

class PlatformSockets : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(platform::start_socket_layer()); }
    void TearDown() override {
        for (Handle h : open_) platform::close(h);
    }

    Handle make(bool stream) {
        Handle h = platform::socket_create(stream);
        EXPECT_NE(h, platform::kNoHandle);
        if (h != platform::kNoHandle) open_.push_back(h);
        return h;
    }
    void close(Handle h) {
        platform::close(h);
        open_.erase(std::remove(open_.begin(), open_.end(), h), open_.end());
    }
    Handle bound_datagram() {
        Handle h = make(false);
        EXPECT_TRUE(ravlin::test::bind_loopback(h, 0));
        EXPECT_TRUE(platform::set_non_blocking(h));
        return h;
    }
    // A connected pair: the client end and the accepted end.
    void connected(Handle* client, Handle* server) {
        Handle listener = make(true);
        ASSERT_TRUE(ravlin::test::bind_loopback(listener, 0));
        ASSERT_TRUE(platform::listen(listener, 4));
        *client = make(true);
        ASSERT_TRUE(ravlin::test::connect(
            *client, ravlin::test::loopback_address(platform::local_port(listener))));
        platform::Address peer;
        *server = platform::accept(listener, &peer);
        ASSERT_NE(*server, platform::kNoHandle);
        open_.push_back(*server);
    }
    // Waits, in bounded rounds, until `h` is readable.
    static bool readable(Handle h) {
        for (int round = 0; round < kWaitRounds; ++round) {
            Handle one[1] = {h};
            platform::HandleSet set{1, 1, one};
            if (platform::wait_ready(&set, nullptr, nullptr, h, 0, kWaitMicroseconds) > 0)
                return true;
        }
        return false;
    }
    static int last_error() { return platform::canonical_error(platform::last_socket_error()); }

    std::vector<Handle> open_;
};

// What a replacement call of the Io seam sets is read back as a real failure would be.
TEST(PlatformErrors, ForcedErrorsReadBackAsTheirWindowsNumbers) {
    for (int number : {10035, 10054, 10060, 10061, 10040, 10022}) {
        platform::set_last_socket_error(platform::native_error(number));
        EXPECT_EQ(platform::canonical_error(platform::last_socket_error()), number);
    }
    EXPECT_TRUE(platform::is_would_block(platform::native_error(10035)));
    EXPECT_EQ(platform::native_error(11001), 11001);  // the resolver's numbers are no errno
}

TEST_F(PlatformSockets, ReceivingOnAnEmptySocketWouldBlock) {
    Handle udp = bound_datagram();
    char buffer[16];
    platform::Address from;
    EXPECT_EQ(platform::real_io().recv_from(udp, buffer, sizeof buffer, &from), -1);
    int e = platform::last_socket_error();
    EXPECT_TRUE(platform::is_would_block(e)) << e;
    EXPECT_EQ(platform::canonical_error(e), 10035);

    Handle client = platform::kNoHandle, server = platform::kNoHandle;
    connected(&client, &server);
    ASSERT_TRUE(platform::set_non_blocking(server));
    EXPECT_EQ(platform::real_io().recv(server, buffer, sizeof buffer), -1);
    EXPECT_EQ(last_error(), 10035);
}

TEST_F(PlatformSockets, ADatagramLongerThanTheBufferFailsWithMessageSize) {
    Handle receiver = bound_datagram();
    Handle sender = bound_datagram();
    const sockaddr_in to = ravlin::test::loopback_address(platform::local_port(receiver));
    char big[100];
    std::memset(big, 'x', sizeof big);
    ASSERT_EQ(platform::real_io().send_to(sender, big, sizeof big, to), 100);
    ASSERT_TRUE(readable(receiver));
    char buffer[10];
    platform::Address from;
    EXPECT_EQ(platform::real_io().recv_from(receiver, buffer, sizeof buffer, &from), -1);
    EXPECT_EQ(last_error(), 10040);
    EXPECT_EQ(platform::canonical_error(platform::message_size_error()), 10040);

    // The refused datagram is gone; the next one arrives whole.
    ASSERT_EQ(platform::real_io().send_to(sender, "hello", 5, to), 5);
    ASSERT_TRUE(readable(receiver));
    ASSERT_EQ(platform::real_io().recv_from(receiver, buffer, sizeof buffer, &from), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(ntohs(from.v4.sin_port), platform::local_port(sender));
}

// A replacement table that forwards to the platform's calls: with it in place the
// batch calls take their portable loop, so both ways are tested alike.
long forward_send_to(Handle h, const void* data, std::size_t size, const platform::Address& to) {
    return platform::real_io().send_to(h, data, size, to);
}
long forward_recv_from(Handle h, void* data, std::size_t size, platform::Address* from) {
    return platform::real_io().recv_from(h, data, size, from);
}

class IoReplaced {
  public:
    explicit IoReplaced(bool replace) : saved_(platform::io()) {
        if (!replace) return;
        platform::io().send_to = forward_send_to;
        platform::io().recv_from = forward_recv_from;
    }
    ~IoReplaced() { platform::io() = saved_; }

  private:
    platform::Io saved_;
};

// Batches keep order, lengths and the sender's address, across more datagrams
// than one system call takes; one longer than its slot is refused, not cut short.
TEST_F(PlatformSockets, BatchesOfDatagramsArriveInOrderWithTheirSenders) {
    for (bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "portable loop" : "platform batch");
        IoReplaced replaced(portable);
        Handle receiver = bound_datagram();
        Handle sender = bound_datagram();
        const platform::Address to = ravlin::test::loopback_address(platform::local_port(receiver));
        constexpr int kCount = 70;  // more than one sendmmsg or recvmmsg takes
        constexpr int kTooLong = 33;
        std::vector<std::vector<char>> bytes(kCount);
        std::vector<platform::Datagram> out(kCount);
        for (int i = 0; i < kCount; ++i) {
            bytes[i].assign(i == kTooLong ? 100 : 1 + i % 50, static_cast<char>('a' + i % 26));
            out[i].data = bytes[i].data();
            out[i].size = bytes[i].size();
            out[i].address = to;
        }
        bool blocked = false;
        ASSERT_EQ(platform::send_batch(sender, out.data(), kCount, &blocked), kCount);
        EXPECT_FALSE(blocked);
        for (int i = 0; i < kCount; ++i) EXPECT_EQ(out[i].length, static_cast<long>(out[i].size));

        constexpr int kSlots = 16;
        constexpr std::size_t kSlotSize = 64;
        std::vector<char> room(kSlots * kSlotSize);
        std::vector<platform::Datagram> in(kSlots);
        int got = 0;
        for (int round = 0; got < kCount && round < kWaitRounds * 4; ++round) {
            if (!readable(receiver)) break;
            for (int j = 0; j < kSlots; ++j) {
                in[j].data = room.data() + j * kSlotSize;
                in[j].size = kSlotSize;
            }
            int n = platform::receive_batch(receiver, in.data(), kSlots);
            ASSERT_LE(n, kSlots);
            for (int j = 0; j < n && got < kCount; ++j, ++got) {
                if (got == kTooLong) {
                    EXPECT_EQ(in[j].length, -1);
                    continue;
                }
                ASSERT_EQ(in[j].length, static_cast<long>(bytes[got].size())) << got;
                EXPECT_EQ(std::memcmp(in[j].data, bytes[got].data(), bytes[got].size()), 0);
                EXPECT_EQ(ntohs(platform::unmapped(in[j].address).v4.sin_port),
                          platform::local_port(sender));
            }
        }
        EXPECT_EQ(got, kCount);
        EXPECT_EQ(platform::receive_batch(receiver, in.data(), kSlots), 0);  // none left
        close(receiver);
        close(sender);
    }
}

// A receive of one or two datagrams: in order, a too long one marked and the
// next still taken, and "no more waiting" said only when none was left.
TEST_F(PlatformSockets, APairReceiveTakesOneOrTwoAndSaysWhenNoneIsLeft) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;  // sent; 100 does not fit
    };
    const Case cases[] = {{"one", {5}},
                          {"two", {5, 7}},
                          {"three", {5, 7, 9}},
                          {"too long first", {100, 6}},
                          {"too long second", {6, 100}}};
    for (const Case& c : cases) {
        for (bool portable : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (portable ? ", portable" : ", platform"));
            IoReplaced replaced(portable);
            Handle receiver = bound_datagram();
            Handle sender = bound_datagram();
            const platform::Address to =
                ravlin::test::loopback_address(platform::local_port(receiver));
            for (std::size_t i = 0; i < c.sizes.size(); ++i) {
                const std::vector<char> bytes(c.sizes[i], static_cast<char>('a' + i));
                ASSERT_EQ(platform::real_io().send_to(sender, bytes.data(), bytes.size(), to),
                          static_cast<long>(bytes.size()));
            }
            ASSERT_TRUE(readable(receiver));
            std::vector<long> lengths;  // -1: did not fit
            char room[2][10];
            bool more = true;
            for (int call = 0; call < 5 && more; ++call) {
                platform::Datagram pair[2];
                for (int i = 0; i < 2; ++i) {
                    pair[i].data = room[i];
                    pair[i].size = sizeof room[i];
                }
                const int n = platform::receive_pair(receiver, pair, &more);
                if (n < 0) {
                    const int e = last_error();
                    if (e == platform::canonical_error(platform::message_size_error())) {
                        lengths.push_back(-1);  // the portable form fails that receive
                        continue;
                    }
                    EXPECT_EQ(e, 10035) << "only would-block ends the queue";
                    break;
                }
                for (int i = 0; i < n; ++i) {
                    lengths.push_back(pair[i].length);
                    if (pair[i].length > 0) {
                        EXPECT_EQ(room[i][0], static_cast<char>('a' + lengths.size() - 1));
                    }
                }
            }
            std::vector<long> want;
            for (std::size_t size : c.sizes)
                want.push_back(size > 10 ? -1 : static_cast<long>(size));
            EXPECT_EQ(lengths, want);
            // Whether the calls ended on "no more" or on would-block, nothing is left.
            platform::Datagram pair[2];
            for (int i = 0; i < 2; ++i) {
                pair[i].data = room[i];
                pair[i].size = sizeof room[i];
            }
            EXPECT_EQ(platform::receive_pair(receiver, pair, &more), -1);
            EXPECT_EQ(last_error(), 10035);
            close(receiver);
            close(sender);
        }
    }
}

// Runs of datagrams of one size (the last of a run shorter) may pass the stack
// as one buffer: each still arrives as itself, with its own length and bytes,
// whether the receiver takes them one by one or coalesced and cuts them apart.
TEST_F(PlatformSockets, RunsOfEqualDatagramsArriveAsTheSameDatagrams) {
    // Two runs cut by a shorter one, a run to its end, a run cut by a larger
    // one, single datagrams, an empty one, and more than one system call takes.
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 20; ++i) sizes.push_back(1000);
    sizes.push_back(300);
    for (int i = 0; i < 70; ++i) sizes.push_back(700);
    sizes.insert(sizes.end(), {1200, 5, 0, 5, 1232, 1232});
    for (bool coalesced : {false, true}) {
        SCOPED_TRACE(coalesced ? "coalesced receive" : "one by one");
        Handle receiver = bound_datagram();
        Handle sender = bound_datagram();
        // Room for all of them at once, as a session manager's socket has: the
        // 73 KB sent at once outgrow a 64 KB default receive buffer (Windows').
        ASSERT_TRUE(platform::set_buffer_size(receiver, false, 1 << 20));
        if (coalesced && !platform::set_coalesced_receive(receiver)) continue;
        const platform::Address to = ravlin::test::loopback_address(platform::local_port(receiver));
        std::vector<std::vector<char>> bytes(sizes.size());
        std::vector<platform::Datagram> out(sizes.size());
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            bytes[i].assign(sizes[i], static_cast<char>('a' + i % 26));
            out[i].data = bytes[i].data();
            out[i].size = bytes[i].size();
            out[i].address = to;
        }
        bool blocked = false;
        const int count = static_cast<int>(sizes.size());
        ASSERT_EQ(platform::send_batch(sender, out.data(), count, &blocked), count);
        for (auto& d : out) EXPECT_EQ(d.length, static_cast<long>(d.size));

        constexpr int kSlots = 8;
        constexpr std::size_t kSlotSize = 65536;
        std::vector<char> room(kSlots * kSlotSize);
        std::vector<platform::Datagram> in(kSlots);
        std::size_t got = 0;
        for (int round = 0; got < sizes.size() && round < kWaitRounds * 4; ++round) {
            if (!readable(receiver)) break;
            for (int j = 0; j < kSlots; ++j) {
                in[j].data = room.data() + j * kSlotSize;
                in[j].size = kSlotSize;
            }
            int n = platform::receive_batch(receiver, in.data(), kSlots);
            for (int j = 0; j < n; ++j) {
                ASSERT_GE(in[j].length, 0);
                if (!coalesced) {
                    EXPECT_EQ(in[j].segment, 0u);
                }
                const char* at = static_cast<const char*>(in[j].data);
                std::size_t left = static_cast<std::size_t>(in[j].length);
                std::size_t step = in[j].segment > 0 ? in[j].segment : left;
                do {
                    std::size_t one = std::min(step, left);
                    ASSERT_LT(got, sizes.size());
                    ASSERT_EQ(one, sizes[got]) << got;
                    // An empty vector's data() may be null, which memcmp may not take.
                    EXPECT_TRUE(std::equal(at, at + one, bytes[got].begin())) << got;
                    at += one;
                    left -= one;
                    ++got;
                } while (left > 0);
            }
        }
        EXPECT_EQ(got, sizes.size());
        close(receiver);
        close(sender);
    }
}

// The portable send loop skips a datagram the system refuses and stops at a
// refusal for want of room, marking what it did not send.
int g_sendCalls = 0;
long refuse_second_block_fourth(Handle, const void*, std::size_t size, const platform::Address&) {
    int call = ++g_sendCalls;
    if (call == 2 || call == 4) {
        platform::set_last_socket_error(platform::native_error(call == 2 ? 10054 : 10035));
        return -1;
    }
    return static_cast<long>(size);
}

TEST(PlatformBatch, RefusedDatagramsAreSkippedAndWouldBlockStopsTheBatch) {
    IoReplaced replaced(true);
    g_sendCalls = 0;
    platform::io().send_to = refuse_second_block_fourth;
    char byte = 'x';
    std::vector<platform::Datagram> out(6);
    for (auto& d : out) {
        d.data = &byte;
        d.size = 1;
    }
    bool blocked = false;
    EXPECT_EQ(platform::send_batch(platform::kNoHandle, out.data(), 6, &blocked), 2);
    EXPECT_TRUE(blocked);
    const long expected[6] = {1, -1, 1, -1, -1, -1};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i].length, expected[i]) << i;
}

// A datagram socket serves many peers: one that went away (its port answers with
// an ICMP port-unreachable) must not make the next receive fail.
TEST_F(PlatformSockets, ADatagramToAClosedPortLeavesTheSenderUndisturbed) {
    Handle gone = bound_datagram();
    const sockaddr_in to = ravlin::test::loopback_address(platform::local_port(gone));
    close(gone);
    Handle sender = bound_datagram();
    ASSERT_EQ(platform::real_io().send_to(sender, "x", 1, to), 1);
    Handle one[1] = {sender};
    platform::HandleSet set{1, 1, one};
    platform::wait_ready(&set, nullptr, nullptr, sender, 0, kWaitMicroseconds);
    char buffer[8];
    platform::Address from;
    EXPECT_EQ(platform::real_io().recv_from(sender, buffer, sizeof buffer, &from), -1);
    EXPECT_EQ(last_error(), 10035);
}

TEST_F(PlatformSockets, ConnectingToAClosedPortIsRefused) {
    Handle probe = make(true);
    ASSERT_TRUE(ravlin::test::bind_loopback(probe, 0));
    std::uint16_t port = platform::local_port(probe);
    close(probe);  // nothing listens on the port now
    Handle client = make(true);
    EXPECT_FALSE(ravlin::test::connect(client, ravlin::test::loopback_address(port)));
    EXPECT_EQ(last_error(), 10061);
}

// A manager's own socket has its port to itself: another one set up the same
// way cannot bind it, and port 0 never hands out a port such a socket holds.
// (SO_REUSEADDR on a datagram socket would allow both, and the newer socket
// would receive the older one's datagrams.)
TEST_F(PlatformSockets, AManagersOwnSocketKeepsItsPortToItself) {
    for (bool stream : {true, false}) {
        SCOPED_TRACE(stream ? "TCP" : "UDP");
        Handle own = make(stream);
        ASSERT_TRUE(platform::set_reuse_address(own));
        ASSERT_TRUE(ravlin::test::bind_loopback(own, 0));
        if (stream) {
            ASSERT_TRUE(platform::listen(own, 4));
        }
        Handle other = make(stream);
        ASSERT_TRUE(platform::set_reuse_address(other));
        EXPECT_FALSE(ravlin::test::bind_loopback(other, platform::local_port(own)));
    }
    // Among a few hundred such sockets on port 0 a shared port would be all but certain.
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 600; ++i) {
        Handle h = make(false);
        ASSERT_TRUE(platform::set_reuse_address(h));
        ASSERT_TRUE(ravlin::test::bind_loopback(h, 0));
        ports.push_back(platform::local_port(h));
    }
    std::sort(ports.begin(), ports.end());
    const auto distinct = std::unique(ports.begin(), ports.end()) - ports.begin();
    EXPECT_EQ(distinct, static_cast<std::ptrdiff_t>(ports.size()));
}

// The handle sets are counted arrays of any size, reduced in their own order.
TEST_F(PlatformSockets, WaitReadyWatchesMoreHandlesThanADefaultSelectSet) {
    constexpr std::uint32_t kCount = 100;
    std::vector<Handle> sockets;
    for (std::uint32_t i = 0; i < kCount; ++i) sockets.push_back(bound_datagram());
    std::reverse(sockets.begin(), sockets.end());  // an order that is not ascending
    const std::vector<std::uint32_t> targets = {3, 63, 64, 65, 99};
    Handle sender = bound_datagram();
    for (std::uint32_t t : targets) {
        ASSERT_EQ(
            platform::real_io().send_to(
                sender, "x", 1, ravlin::test::loopback_address(platform::local_port(sockets[t]))),
            1);
    }
    std::vector<Handle> expected;
    for (std::uint32_t t : targets) expected.push_back(sockets[t]);
    Handle maxHandle = *std::max_element(sockets.begin(), sockets.end());

    // A socket the test never sent to may be made ready by another process's
    // datagram to a port the system handed out again: one whose datagram did not
    // come from `sender` is read and left out, so only the test's own count.
    const std::uint16_t senderPort =
        platform::Address(ravlin::test::loopback_address(platform::local_port(sender))).net_port();
    auto stray = [&](Handle h) {
        if (std::find(expected.begin(), expected.end(), h) != expected.end()) return false;
        char byte[64];
        platform::Address from{};
        const long n = platform::real_io().recv_from(h, byte, sizeof byte, &from);
        return n >= 0 && from.net_port() != senderPort;
    };
    std::vector<Handle> ready;
    for (int round = 0; round < kWaitRounds && ready.size() < targets.size(); ++round) {
        ready = sockets;
        platform::HandleSet read{kCount, kCount, ready.data()};
        int r = platform::wait_ready(&read, nullptr, nullptr, maxHandle, 0, kWaitMicroseconds);
        ASSERT_GE(r, 0);
        ready.resize(read.count);
        ready.erase(std::remove_if(ready.begin(), ready.end(), stray), ready.end());
    }
    EXPECT_EQ(ready, expected);

    std::vector<Handle> writable = sockets;
    platform::HandleSet write{kCount, kCount, writable.data()};
    EXPECT_GT(platform::wait_ready(nullptr, &write, nullptr, maxHandle, 0, kWaitMicroseconds), 0);
    writable.resize(write.count);
    EXPECT_EQ(writable, sockets);
}

TEST_F(PlatformSockets, WaitingOnNoHandlesTimesOut) {
    platform::HandleSet empty{0, 0, nullptr};
    EXPECT_EQ(platform::wait_ready(&empty, &empty, nullptr, 0, 0, 10000), 0);
    EXPECT_EQ(platform::wait_ready(nullptr, nullptr, nullptr, 0, 0, 0), 0);
}

TEST_F(PlatformSockets, ResolvesNumericAddressesOfTheFamiliesAsked) {
    struct Case {
        const char* host;
        bool ipv6;
        int status;  // 0, or the resolver's failure
        int family;
    };
    const Case cases[] = {
        {"127.0.0.1", true, 0, AF_INET},
        {"127.0.0.1", false, 0, AF_INET},
        {"::1", true, 0, AF_INET6},
        {"::1", false, 11004, 0},                // an IPv4-only lookup skips IPv6 addresses
        {"::ffff:127.0.0.1", true, 0, AF_INET},  // a mapped address is an IPv4 peer
        {"::ffff:127.0.0.1", false, 0, AF_INET},
    };
    for (const Case& c : cases) {
        std::vector<platform::Address> found;
        ASSERT_EQ(platform::resolve(c.host, 4321, c.ipv6, &found), c.status) << c.host;
        if (c.status != 0) continue;
        ASSERT_EQ(found.size(), 1u) << c.host;
        EXPECT_EQ(found[0].family(), c.family) << c.host;
        const std::uint16_t port =
            found[0].is_ipv6() ? found[0].v6.sin6_port : found[0].v4.sin_port;
        EXPECT_EQ(ntohs(port), 4321) << c.host;
    }
}

TEST_F(PlatformSockets, MappedAddressesConvertBothWaysAndOthersStayAsTheyAre) {
    const platform::Address v4 = ravlin::test::loopback_address(7);
    const platform::Address v6 = ravlin::test::ipv6_loopback_address(7);
    const platform::Address mapped = platform::mapped(v4);
    ASSERT_TRUE(mapped.is_ipv6());
    const unsigned char expected[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(mapped.v6.sin6_addr.s6_addr, expected, 16), 0);
    EXPECT_EQ(mapped.v6.sin6_port, v4.v4.sin_port);
    auto same = [](const platform::Address& a, const platform::Address& b) {
        return std::memcmp(&a, &b, sizeof a) == 0;
    };
    EXPECT_TRUE(same(platform::unmapped(mapped), v4));
    EXPECT_TRUE(same(platform::unmapped(v6), v6));
    EXPECT_TRUE(same(platform::mapped(v6), v6));
    EXPECT_TRUE(same(platform::unmapped(v4), v4));
}

}  // namespace
