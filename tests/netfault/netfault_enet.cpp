// The network-fault bed's contender: the same numbered, checked and timed
// reliable messages as netfault_host, carried by ENet (one peer, one channel,
// reliable packets), printing the same JSON lines, so that the bed puts ENet's
// figures beside Ravlin's sessions in one table.
//
//   netfault_enet key=value...
//     role=server|client  host=ADDR  port=N  count=N  rate=R  minsize=N  maxsize=N
//     seed=N  seconds=S
//     window=N  bytes put and not yet acknowledged, at most (default 262144): the
//               sender keeps this much queued, as a Ravlin host keeps its queue full
//
// Commands: "stop" (report and end).
#include <enet/enet.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "netfault_lines.h"

namespace {

using namespace netfault;

// Both ends rebuild every message from the seed, the connection and the sequence number alone, so
// the receiver checks contents without a copy of what was sent. That holds only when both run with
// the same seed and size limits, and minSize must not exceed maxSize.
struct Pattern {
    std::uint64_t seed = 1;
    unsigned minSize = 0, maxSize = 1400;
    // conn goes in from bit 40 up, clear of the 32 bits of seq, so conn 1 with seq 0 and conn 0
    // with seq 1 feed mix different values.
    std::uint64_t key(std::uint32_t conn, std::uint32_t seq) const {
        return mix(seed ^ (std::uint64_t{conn} << 40) ^ seq);
    }
    // Both limits are reachable: with 0 and 1400 the remainder of 1401 runs from 0 to 1400, and
    // equal limits give a fixed size.
    unsigned size(std::uint32_t conn, std::uint32_t seq) const {
        return minSize + static_cast<unsigned>(key(conn, seq) % (maxSize - minSize + 1));
    }
    // Repeats the eight key bytes, shifted by position so that blocks differ: i = 0 and i = 8 use
    // the same key byte, but 8 * 131 = 1048 adds 24 modulo 256.
    static unsigned char byte(std::uint64_t k, unsigned i) {
        return static_cast<unsigned char>((k >> ((i % 8) * 8)) + i * 131u);
    }
    std::vector<unsigned char> make(std::uint32_t conn, std::uint32_t seq) const {
        const unsigned n = size(conn, seq);
        const std::uint64_t k = key(conn, seq);
        std::vector<unsigned char> m(n);
        for (unsigned i = 0; i < n; ++i) m[i] = byte(k, i);
        // A message too short for the header carries pattern bytes only. In a longer one, bytes 8
        // to 15 keep the pattern until main puts the send time there.
        if (n >= kHeader) {
            std::memcpy(m.data(), &conn, 4);
            std::memcpy(m.data() + 4, &seq, 4);
        }
        return m;
    }
    // The size is compared first, which keeps the loop inside the buffer. Header bytes are left
    // out of the pattern check because the send time is among them; conn and seq are compared
    // separately, the time not at all.
    bool matches(const unsigned char* m, unsigned n, std::uint32_t conn, std::uint32_t seq) const {
        if (n != size(conn, seq)) return false;
        const std::uint64_t k = key(conn, seq);
        for (unsigned i = n >= kHeader ? kHeader : 0; i < n; ++i) {
            if (m[i] != byte(k, i)) return false;
        }
        if (n < kHeader) return true;
        std::uint32_t c, s;
        std::memcpy(&c, m, 4);
        std::memcpy(&s, m + 4, 4);
        return c == conn && s == seq;
    }
};

std::map<std::string, std::string> options;

// The fallback serves only a missing key: a value that is not a number reads as 0. Values pass
// through double, so integers are exact up to 2^53.
double number(const char* key, double fallback) {
    auto it = options.find(key);
    return it == options.end() ? fallback : std::atof(it->second.c_str());
}

// Bytes put and not yet freed by ENet (freed once acknowledged).
std::size_t outstanding = 0;

// ENet calls this as it destroys a packet that main queued. Received packets have no such
// callback, so destroying them leaves the count alone.
void freed(ENetPacket* packet) {
    outstanding -= packet->dataLength;
}

}  // namespace

// Both roles run the same loop: each sends count messages and expects count from the other. It
// goes on after the last message until "stop" or the time limit, so late packets are still
// counted. Returns 2 for an argument without '=', 1 when ENet cannot start.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto eq = arg.find('=');
        if (eq == std::string::npos) return 2;
        options[arg.substr(0, eq)] = arg.substr(eq + 1);
    }
    const bool server = options["role"] == "server";
    const auto count = static_cast<std::uint32_t>(number("count", 0));
    const double rate = number("rate", 0);
    const auto window = static_cast<std::size_t>(number("window", 262144));
    Pattern pattern;
    pattern.seed = static_cast<std::uint64_t>(number("seed", 1));
    pattern.minSize = static_cast<unsigned>(number("minsize", 0));
    pattern.maxSize = static_cast<unsigned>(number("maxsize", 1400));
    if (enet_initialize() != 0) return 1;

    ENetAddress address{};
    address.host = ENET_HOST_ANY;
    address.port = static_cast<enet_uint16>(number("port", 0));
    ENetHost* host =
        server ? enet_host_create(&address, 8, 1, 0, 0) : enet_host_create(nullptr, 1, 1, 0, 0);
    if (host == nullptr) {
        emit(event("failed") + ",\"what\":\"enet_host_create\"}");
        return 1;
    }
    emit(event("ready") + ",\"port\":" + std::to_string(host->address.port) + "}");
    ENetPeer* peer = nullptr;
    if (!server) {
        enet_address_set_host(&address, options["host"].c_str());
        // This only starts the connection; the connect event completes it, and until then
        // connected holds back the send loop.
        peer = enet_host_connect(host, &address, 1, 0);
    }

    const std::int64_t end = now_ns() + static_cast<std::int64_t>(number("seconds", 60) * 1e9);
    bool connected = false, doneSent = false, doneTaken = false;
    std::uint32_t sent = 0, next = 0, connections = 0;
    std::int64_t connStart = 0, firstSent = 0, lastTaken = 0;
    long received = 0, bad = 0, beyond = 0, timeouts = 0;
    unsigned long long bytes = 0;
    unsigned maxSize = 0;
    std::vector<double> delays;
    const std::uint32_t conn = 1;
    std::string command;
    while (now_ns() < end) {
        if (read_command(command) && command == "stop") break;
        // The window is tested before a message is added, so it can be overshot by less than one
        // message: at 262143 of 262144, another 1400 bytes still go in.
        while (connected && sent < count && outstanding < window) {
            // At rate 100, 0.25 s after connecting, 25 messages are due: with 24 sent one more
            // goes, with 25 the loop stops. A late pass catches up at once; rate 0 means no
            // pacing.
            if (rate > 0 && sent >= rate * static_cast<double>(now_ns() - connStart) / 1e9) break;
            std::vector<unsigned char> m = pattern.make(conn, sent);
            const std::int64_t t = now_ns();
            if (m.size() >= kHeader) std::memcpy(m.data() + 8, &t, 8);
            ENetPacket* packet = enet_packet_create(m.data(), m.size(), ENET_PACKET_FLAG_RELIABLE);
            packet->freeCallback = freed;
            outstanding += m.size();
            // A refused packet still belongs to this program. Its bytes are taken back by hand, so
            // the callback is cleared first, or destroying it would subtract them twice. sent
            // stays put, and the next pass retries the same number.
            if (enet_peer_send(peer, 0, packet) != 0) {
                outstanding -= m.size();
                packet->freeCallback = nullptr;
                enet_packet_destroy(packet);
                break;
            }
            ++sent;
        }
        if (connected && sent == count && count > 0 && !doneSent) {
            doneSent = true;
            emit(event("sent_all") + ",\"conn\":1}");
        }
        ENetEvent e;
        // Shorter waits while the window holds this host back.
        int r = enet_host_service(host, &e, outstanding >= window ? 0 : 1);
        // The service call hands over one event; the rest already queued are drained here without
        // further network work.
        for (; r > 0; r = enet_host_check_events(host, &e)) {
            if (e.type == ENET_EVENT_TYPE_CONNECT) {
                peer = e.peer;
                connected = true;
                ++connections;
                connStart = now_ns();
                emit(event("connected") + ",\"conn\":1}");
            } else if (e.type == ENET_EVENT_TYPE_DISCONNECT) {
                ++timeouts;  // no orderly leave in this program: a disconnect is a time-out
                connected = false;
                emit(event("timeout") + "}");
                emit(event("closed") + ",\"conn\":1}");
            } else if (e.type == ENET_EVENT_TYPE_RECEIVE) {
                const std::int64_t t = now_ns();
                const unsigned char* m = e.packet->data;
                const auto n = static_cast<unsigned>(e.packet->dataLength);
                // The arrival position is the expected sequence number, as a reliable channel
                // delivers in order. A gap or swap therefore shows up as bad.
                const std::uint32_t seq = next++;
                if (seq >= count) {
                    ++beyond;
                } else if (!pattern.matches(m, n, conn, seq)) {
                    ++bad;
                } else {
                    ++received;
                    bytes += n;
                    maxSize = std::max(maxSize, n);
                    lastTaken = t;
                    if (n >= kHeader) {
                        std::int64_t put;
                        std::memcpy(&put, m + 8, 8);
                        if (firstSent == 0 || put < firstSent) firstSent = put;
                        delays.push_back(static_cast<double>(t - put) / 1e6);
                    }
                }
                enet_packet_destroy(e.packet);
            }
        }
        // Only matching messages count, so a single bad one keeps this event from being emitted.
        if (count > 0 && !doneTaken && received == static_cast<long>(count)) {
            doneTaken = true;
            emit(event("received_all") + ",\"conn\":1}");
        }
    }
    // Runs from the earliest send time seen to the last good arrival; it stays 0 when no message
    // carried a time.
    const double seconds = lastTaken > firstSent && firstSent > 0
                               ? static_cast<double>(lastTaken - firstSent) / 1e9
                               : 0.0;
    char line[1024];
    std::snprintf(line, sizeof line,
                  ",\"role\":\"%s\",\"transport\":\"enet\",\"connections\":%u,\"sent\":%u,"
                  "\"received\":%ld,\"bad\":%ld,\"duplicates\":0,\"out_of_order\":0,"
                  "\"beyond\":%ld,\"bytes\":%llu,\"seconds\":%.3f,\"median_ms\":%.2f,"
                  "\"p99_ms\":%.2f,\"timeouts\":%ld,\"buffer_full\":0,\"max_size\":%u,"
                  "\"rtt_ms\":%u,\"packets_sent\":%u,\"packets_lost\":%u}",
                  server ? "server" : "client", connections, sent, received, bad, beyond, bytes,
                  seconds, percentile(delays, 0.5), percentile(delays, 0.99), timeouts, maxSize,
                  peer ? peer->roundTripTime : 0u, peer ? peer->packetsSent : 0u,
                  peer ? peer->packetsLost : 0u);
    emit(event("result") + line);
    // Comes after the result line, since a reset clears the peer's statistics. The other end gets
    // no notice and has to time out.
    if (peer != nullptr) enet_peer_reset(peer);
    enet_host_destroy(host);
    enet_deinitialize();
    return 0;
}
