// The cost of sealed sessions, as a table: sealing and opening one packet
// against copying it (what a plain session does with its bytes), by payload
// size; the handshakes; and echo round trips and one-way throughput of
// reliable messages over sessions between two managers on 127.0.0.1, plain
// and sealed.
// Plain and sealed cases alternate in rounds, so the machine's load falls on both.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/noise.h"
#include "crypto/sealed_channel.h"
#include "ravlin/host.h"
#include "ravlin/ravlin.h"

namespace {

using namespace ravlin;
using Clock = std::chrono::steady_clock;
using noise::Bytes;

// Runs three tables in turn: packet costs, handshake costs and session traffic, with everything on
// one thread. The packet table makes sealed channels through an in-memory handshake and uses no
// sockets, while the session table builds one plain and one sealed pair of managers and keeps both
// alive for all its cases. Each measurement is repeated over several rounds and the best one is
// kept, because other load on the machine can only make a round slower. Since nothing runs in the
// background, both managers have to be polled by hand for a message to move.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr std::size_t kHeader = 4;  // a session header's size, authenticated beside the number
constexpr int kRounds = 5;

// The two ends of one handshake: what the client end seals, the server end can open.
struct Channels {
    std::unique_ptr<crypto::SealedChannel> client;
    std::unique_ptr<crypto::SealedChannel> server;
};

// Plays both sides of a two-message handshake in memory. The client holds the server's public key
// beforehand, which NK and IK both require. Passing null for out skips the channels, so that only
// the handshake itself is timed.
bool handshake(noise::Pattern pattern, const noise::KeyPair& server, const noise::KeyPair& client,
               Channels* out) {
    noise::HandshakeConfig c;
    c.pattern = pattern;
    c.localStatic = client;
    c.remoteStatic = server.publicKey;
    c.remoteStaticKnown = true;
    c.prologue = {'R', 1};
    noise::HandshakeConfig s;
    s.pattern = pattern;
    s.initiator = false;
    s.localStatic = server;
    // Both sides must mix in the same prologue; with different bytes the handshake hashes differ
    // and reading a message fails.
    s.prologue = c.prologue;
    noise::HandshakeState hc, hs;
    Bytes m1, m2, payload;
    // The order matters: each read consumes what the other side has just written, and the first
    // failure stops the chain and returns false.
    if (!hc.initialize(c) || !hs.initialize(s) || !hc.write_message(nullptr, 0, m1) ||
        !hs.read_message(m1.data(), m1.size(), payload) || !hs.write_message(nullptr, 0, m2) ||
        !hc.read_message(m2.data(), m2.size(), payload)) {
        return false;
    }
    if (out) {
        noise::CipherState cs, cr, ss, sr;
        hc.split(cs, cr);
        hs.split(ss, sr);
        out->client = std::make_unique<crypto::SealedChannel>(cs, cr);
        out->server = std::make_unique<crypto::SealedChannel>(ss, sr);
    }
    return true;
}

// New keys and channels for each payload size, so the opened count that packet_costs checks starts
// from zero.
Channels fresh_channels() {
    Channels ch;
    handshake(noise::Pattern::NK, noise::KeyPair::generate(), noise::KeyPair::generate(), &ch);
    return ch;
}

// Nanoseconds per packet: copy (plain), seal, open, for one payload size.
void packet_costs() {
    std::printf("\n%-10s %12s %12s %12s %14s\n", "payload", "copy ns", "seal ns", "open ns",
                "(seal+open)/copy");
    const std::uint8_t header[kHeader] = {1, 2, 3, 4};
    for (std::size_t size : {16, 64, 256, 1024, 1200}) {
        const int n = 200000;
        Channels ch = fresh_channels();
        std::vector<std::uint8_t> payload(size, 0x5a);
        // Starts far above any real time, so the first round always replaces it.
        double copy = 1e9, seal = 1e9, open = 1e9;
        Bytes out, opened, datagram;
        // A ring of a thousand packets, so that opening has distinct sealed packets to work on.
        std::vector<Bytes> sealed(1000);
        for (int round = 0; round < kRounds; ++round) {
            auto t = Clock::now();
            for (int i = 0; i < n; ++i) {
                // Only the first pass changes the size; later passes find it right and time little
                // but the two copies.
                datagram.resize(kHeader + size);
                std::memcpy(datagram.data(), header, kHeader);
                std::memcpy(datagram.data() + kHeader, payload.data(), size);
            }
            copy = std::min(copy, seconds_since(t) / n);
            t = Clock::now();
            for (int i = 0; i < n; ++i) {
                // Slot i % 1000: packet 1000 overwrites slot 0. As n is a multiple of 1000, the
                // ring ends up holding packets 199000 to 199999 of this round, in sealing order
                // from slot 0.
                Bytes& o = sealed[static_cast<std::size_t>(i) % sealed.size()];
                o.clear();
                ch.client->seal(header, kHeader, payload.data(), size, o);
            }
            seal = std::min(seal, seconds_since(t) / n);
            // Open fresh packets: the last thousand sealed, then new ones in turn.
            t = Clock::now();
            int opens = 0;
            // 200 passes over 1000 slots make 200,000 opens, the same as n.
            for (int i = 0; i < n / 1000; ++i) {
                // Each slot is opened once and then refilled with a newly sealed packet, so no
                // packet is opened twice and the server sees them in the order they were sealed.
                for (Bytes& o : sealed) {
                    ch.server->open(o.data(), o.size(), kHeader, opened);
                    ++opens;
                    o.clear();
                    ch.client->seal(header, kHeader, payload.data(), size, o);
                }
            }
            // The loop timed one open and one seal per packet, so the seal time is taken off: 900
            // ns for both with a seal of 400 ns leaves 500 ns. The seal figure must therefore be
            // updated first.
            open = std::min(open, seconds_since(t) / opens - seal);
        }
        // The results of open are not looked at in the timed loop; the channel's own count stands
        // in for them. Five rounds of 200,000 must give exactly 1,000,000.
        if (ch.server->counts().opened != static_cast<std::uint64_t>(kRounds) * n) {
            std::printf("packets failed to open\n");
            return;
        }
        std::printf("%-10zu %12.0f %12.0f %12.0f %14.1f\n", size, copy * 1e9, seal * 1e9,
                    open * 1e9, (seal + open) / copy);
    }
}

// The static key pairs are made once, outside the timing. The figure covers the work of both
// sides, as one thread plays them both.
void handshake_costs() {
    const noise::KeyPair server = noise::KeyPair::generate();
    const noise::KeyPair client = noise::KeyPair::generate();
    std::printf("\n%-34s %12s\n", "handshake (both sides)", "us each");
    for (noise::Pattern p : {noise::Pattern::NK, noise::Pattern::IK}) {
        const int n = 2000;
        double best = 1e9;
        for (int round = 0; round < kRounds; ++round) {
            auto t = Clock::now();
            for (int i = 0; i < n; ++i) handshake(p, server, client, nullptr);
            best = std::min(best, seconds_since(t) / n);
        }
        std::printf("%-34s %12.1f\n", noise::protocol_name(p).c_str(), best * 1e6);
    }
}

// A session between two managers over 127.0.0.1, plain or sealed (NK).
struct SessionPair {
    ISocketManager* server = nullptr;
    ISocketManager* client = nullptr;
    ISocket* connected = nullptr;
    ISocket* accepted = nullptr;

    explicit SessionPair(bool sealed) {
        RavlinSettings s;
        s.debug = false;
        s.accepting = true;
        s.maxMessageSize = 1400;
        s.queueSize = 60000;
        s.maxMessageCount = 1000;
        server = CreateRavlinSessions(&s);
        // The client copies the server's settings, so both ends have the same limits and differ
        // only in accepting.
        RavlinSettings c = s;
        c.accepting = false;
        client = CreateRavlinSessions(&c);
        // The server gets the secret key and the client pins the matching public key. Both are set
        // before the connect, so they are in place when the session starts.
        if (sealed) {
            unsigned char pub[RAVLIN_KEY_SIZE], sec[RAVLIN_KEY_SIZE];
            GenerateRavlinKeyPair(pub, sec);
            SetRavlinStaticKey(server, sec);
            PinRavlinServerKey(client, pub);
        }
        ConnectRavlin(client, "127.0.0.1", GetRavlinLocalPort(server), 5, &connected);
        ISocket* active[4];
        // Both ends need polling for the session to come up, so they take turns on this thread. If
        // the turns run out, accepted stays null and sessions() gives up.
        for (int i = 0; i < 5000 && accepted == nullptr; ++i) {
            client->poll(0.001, active, 4);
            server->poll(0.001, active, 4);
            server->accept(&accepted, 1);
        }
    }
    // The sockets go before the managers they came from.
    ~SessionPair() {
        delete connected;
        delete accepted;
        client->dispose();
        server->dispose();
    }
    // Moves traffic one step in both directions, with a wait of zero so that an idle poll does not
    // add to the measured time.
    void pump() {
        ISocket* active[4];
        client->poll(0, active, 4);
        server->poll(0, active, 4);
    }
};

// One echo: the client puts a reliable message, the server sends it back.
bool round_trip(SessionPair& u, const std::vector<std::uint8_t>& payload) {
    char buffer[2048];
    if (u.connected->put_message(payload.data(), static_cast<unsigned>(payload.size())) < 0) {
        return false;
    }
    // First waits for the message at the server, then for the echo at the client. A negative n
    // means nothing has arrived yet; the limit on pumps turns a stalled session into a false
    // result.
    for (ISocket* at : {u.accepted, u.connected}) {
        int n = -1;
        for (int i = 0; i < 200000 && n < 0; ++i) {
            u.pump();
            n = at->get_message(buffer, sizeof buffer);
        }
        if (n < 0) return false;
        if (at == u.accepted) u.accepted->put_message(buffer, static_cast<unsigned>(n));
    }
    return true;
}

// Seconds to carry `count` reliable messages one way.
double one_way(SessionPair& u, const std::vector<std::uint8_t>& payload, int count) {
    char buffer[2048];
    int put = 0, got = 0;
    const auto t = Clock::now();
    while (got < count && seconds_since(t) < 20) {
        while (put < count && u.connected->put_message(
                                  payload.data(), static_cast<unsigned>(payload.size())) >= 0) {
            ++put;
        }
        u.pump();
        while (u.accepted->get_message(buffer, sizeof buffer) >= 0) ++got;
    }
    return got == count ? seconds_since(t) : -1;
}

void sessions() {
    SessionPair plain(false), sealed(true);
    if (!plain.accepted || !sealed.accepted) {
        std::printf("\nno session pair over 127.0.0.1\n");
        return;
    }
    std::printf("\n%-22s %12s %12s %8s\n", "sessions, 127.0.0.1", "plain", "sealed", "ratio");
    for (std::size_t size : {32, 1024}) {
        std::vector<std::uint8_t> payload(size, 0x33);
        double rtt[2] = {1e9, 1e9}, rate[2] = {0, 0};
        for (int round = 0; round < kRounds; ++round) {
            // Plain first, then sealed, in every round; index 0 of rtt and rate is plain and 1 is
            // sealed.
            for (int kind = 0; kind < 2; ++kind) {
                SessionPair& u = kind ? sealed : plain;
                const int n = 2000;
                auto t = Clock::now();
                for (int i = 0; i < n; ++i) {
                    if (!round_trip(u, payload)) {
                        std::printf("a round trip failed\n");
                        return;
                    }
                }
                rtt[kind] = std::min(rtt[kind], seconds_since(t) / n);
                const int m = 20000;
                const double s = one_way(u, payload, m);
                // A run that timed out returned -1 and is left out of the best rate. 20,000
                // messages in 0.1 s count as 200,000 a second, printed as 200 k/s.
                if (s > 0) rate[kind] = std::max(rate[kind], m / s);
            }
        }
        // The ratio is sealed over plain: 20 us against 25 us prints 1.250. For echoes a value
        // above 1 means sealing costs time; for the rates below, a value under 1 does.
        std::printf("%-22s %10.2f us %9.2f us %8.3f\n",
                    ("echo, " + std::to_string(size) + " B").c_str(), rtt[0] * 1e6, rtt[1] * 1e6,
                    rtt[1] / rtt[0]);
        std::printf("%-22s %9.0f k/s %8.0f k/s %8.3f\n",
                    ("one way, " + std::to_string(size) + " B").c_str(), rate[0] / 1e3,
                    rate[1] / 1e3, rate[1] / rate[0]);
    }
}

}  // namespace

int main() {
    // Checked before any key is made, since all three tables use the crypto library.
    if (!noise::ready()) {
        std::printf("libsodium did not start\n");
        return 1;
    }
    std::printf(
        "Sealed sessions: cost per packet (best of %d rounds; header %zu bytes, "
        "overhead %zu bytes per packet)\n",
        kRounds, kHeader, crypto::SealedChannel::kOverhead);
    packet_costs();
    handshake_costs();
    sessions();
    return 0;
}
