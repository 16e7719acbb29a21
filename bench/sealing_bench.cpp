// The cost of sealed sessions, as a table: sealing and opening one packet
// against copying it (what a plain session does with its bytes), by payload
// size; the handshakes; and UDP round trips between two managers over
// 127.0.0.1 with and without every message sealed and opened on both sides.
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

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr std::size_t kHeader = 4;  // a session header's size, authenticated beside the number
constexpr int kRounds = 5;

struct Channels {
    std::unique_ptr<crypto::SealedChannel> client;
    std::unique_ptr<crypto::SealedChannel> server;
};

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
    s.prologue = c.prologue;
    noise::HandshakeState hc, hs;
    Bytes m1, m2, payload;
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
        double copy = 1e9, seal = 1e9, open = 1e9;
        Bytes out, opened, datagram;
        std::vector<Bytes> sealed(1000);
        for (int round = 0; round < kRounds; ++round) {
            auto t = Clock::now();
            for (int i = 0; i < n; ++i) {
                datagram.resize(kHeader + size);
                std::memcpy(datagram.data(), header, kHeader);
                std::memcpy(datagram.data() + kHeader, payload.data(), size);
            }
            copy = std::min(copy, seconds_since(t) / n);
            t = Clock::now();
            for (int i = 0; i < n; ++i) {
                Bytes& o = sealed[static_cast<std::size_t>(i) % sealed.size()];
                o.clear();
                ch.client->seal(header, kHeader, payload.data(), size, o);
            }
            seal = std::min(seal, seconds_since(t) / n);
            // Open fresh packets: the last thousand sealed, then new ones in turn.
            t = Clock::now();
            int opens = 0;
            for (int i = 0; i < n / 1000; ++i) {
                for (Bytes& o : sealed) {
                    ch.server->open(o.data(), o.size(), kHeader, opened);
                    ++opens;
                    o.clear();
                    ch.client->seal(header, kHeader, payload.data(), size, o);
                }
            }
            open = std::min(open, seconds_since(t) / opens - seal);
        }
        if (ch.server->counts().opened != static_cast<std::uint64_t>(kRounds) * n) {
            std::printf("packets failed to open\n");
            return;
        }
        std::printf("%-10zu %12.0f %12.0f %12.0f %14.1f\n", size, copy * 1e9, seal * 1e9,
                    open * 1e9, (seal + open) / copy);
    }
}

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

struct UdpPair {
    ISocketManager* server = nullptr;
    ISocketManager* client = nullptr;
    ISocket* connected = nullptr;
    ISocket* accepted = nullptr;

    UdpPair() {
        RavlinSettings s;
        s.reliable = false;
        s.debug = false;
        s.accepting = true;
        s.port = 0;
        server = CreateRavlin(&s);
        RavlinSettings c = s;
        c.accepting = false;
        client = CreateRavlin(&c);
        client->connect("127.0.0.1", GetRavlinLocalPort(server), &connected);
        const char hello = 0;
        connected->put_message(&hello, 1);
        ISocket* active[4];
        for (int i = 0; i < 1000 && accepted == nullptr; ++i) {
            client->poll(0.001, active, 4);
            server->poll(0.001, active, 4);
            server->accept(&accepted, 1);
        }
        char drop[8];
        while (accepted && accepted->get_message(drop, sizeof drop) >= 0) {
        }
    }
    ~UdpPair() {
        delete connected;
        delete accepted;
        client->dispose();
        server->dispose();
    }
};

// One round trip: the client puts a message, the server echoes it, each side
// sealing what it puts and opening what it gets when `ch` is given.
bool round_trip(UdpPair& u, Channels* ch, const std::vector<std::uint8_t>& payload) {
    const std::uint8_t header[kHeader] = {1, 2, 3, 4};
    Bytes wire, opened;
    const std::uint8_t* data = payload.data();
    std::size_t size = payload.size();
    if (ch) {
        ch->client->seal(header, kHeader, data, size, wire);
        data = wire.data();
        size = wire.size();
    }
    u.connected->put_message(data, static_cast<unsigned>(size));
    ISocket* active[4];
    char buffer[2048];
    for (int side = 0; side < 2; ++side) {
        ISocketManager* at = side == 0 ? u.server : u.client;
        ISocket* s = side == 0 ? u.accepted : u.connected;
        int n = -1;
        // Empty messages (keep-alives, the hello's answer) are not the echo.
        for (int i = 0; i < 100000 && n <= 0; ++i) {
            (side == 0 ? u.client : u.server)->poll(0, active, 4);
            at->poll(0, active, 4);
            n = s->get_message(buffer, sizeof buffer);
        }
        if (n <= 0) return false;
        auto* got = reinterpret_cast<const std::uint8_t*>(buffer);
        std::size_t gotSize = static_cast<std::size_t>(n);
        if (ch) {
            crypto::SealedChannel& opener = side == 0 ? *ch->server : *ch->client;
            if (!opener.open(got, gotSize, kHeader, opened)) return false;
            got = opened.data();
            gotSize = opened.size();
        }
        if (side == 0) {
            if (ch) {
                wire.clear();
                ch->server->seal(header, kHeader, got, gotSize, wire);
                got = wire.data();
                gotSize = wire.size();
            }
            u.accepted->put_message(got, static_cast<unsigned>(gotSize));
        }
    }
    return true;
}

void round_trips() {
    Channels ch = fresh_channels();
    UdpPair u;
    if (!u.accepted) {
        std::printf("\nno UDP pair over 127.0.0.1\n");
        return;
    }
    std::printf("\n%-10s %14s %14s %10s\n", "UDP echo", "plain us", "sealed us", "ratio");
    for (std::size_t size : {64, 1024}) {
        std::vector<std::uint8_t> payload(size, 0x33);
        const int n = 5000;
        double plain = 1e9, sealed = 1e9;
        for (int round = 0; round < kRounds; ++round) {
            for (int kind = 0; kind < 2; ++kind) {
                auto t = Clock::now();
                for (int i = 0; i < n; ++i) {
                    if (!round_trip(u, kind ? &ch : nullptr, payload)) {
                        std::printf("a round trip failed\n");
                        return;
                    }
                }
                double& best = kind ? sealed : plain;
                best = std::min(best, seconds_since(t) / n);
            }
        }
        std::printf("%-10zu %14.2f %14.2f %10.3f\n", size, plain * 1e6, sealed * 1e6,
                    sealed / plain);
    }
}

}  // namespace

int main() {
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
    round_trips();
    return 0;
}
