// The network-fault bed's game-shaped host: one peer per player carrying a
// login, chat lines (5 a second, reliable) from the player, 20 Hz snapshots from
// the server and 30 Hz inputs from the player (both unreliable), over Ravlin's
// sessions or over ENet, printing JSON lines for the bed to read.
//
//   netfault_game key=value...
//     impl=ravlin|enet  role=server|client  host=ADDR  port=N  seconds=S
//     keepalive=S timeout=S   keep-alive interval and peer time-out (0.2, 1.5)
//
// Commands: "leave" (client: an orderly leave), "stop" (report and end).
// Every message starts with its kind, a sequence number and the time it was put.
#include <enet/enet.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "netfault_lines.h"
#include "ravlin/ravlin.h"

namespace {

using namespace netfault;

// Kinds of message, their class and lane (ENet: channel).
enum Kind : unsigned char { kLogin = 'L', kChat = 'C', kSnapshot = 'S', kInput = 'I' };
constexpr unsigned kHead = 13;  // kind, sequence (4), time (8)

// The size is raised to at least kHead so the header fits whatever the caller asks for. The rest
// is filled with the low byte of the sequence number: message(kSnapshot, 258, 200) carries the
// value 2 in bytes 13 to 199. The time is stamped here, so a measured delay includes any wait in
// the sender's queue. Sequence and time are copied in the machine's own byte order, and main()
// reads them back the same way.
std::vector<unsigned char> message(Kind kind, std::uint32_t seq, unsigned size) {
    std::vector<unsigned char> m(std::max(size, kHead), static_cast<unsigned char>(seq));
    m[0] = kind;
    const std::int64_t t = now_ns();
    std::memcpy(&m[1], &seq, 4);
    std::memcpy(&m[5], &t, 8);
    return m;
}

// What a transport reports to the loop. `peer` is the transport's own number for the connection,
// and `data` is filled for messages only.
struct Event {
    enum Type { joined, message, left } type;
    int peer;
    std::vector<unsigned char> data;
    bool orderly = false;  // left: the peer closed in order
};

// One transport under the game: peers by number.
class Net {
  public:
    virtual ~Net() = default;
    virtual bool connect(const char* host, unsigned short port) = 0;
    // Waits up to `ms` milliseconds and appends what happened to `events`. It does not clear the
    // vector, so the caller does that before each round.
    virtual void poll(int ms, std::vector<Event>& events) = 0;
    // False if the peer number is unknown or the transport refused the message. The kind in m[0]
    // picks the lane, so `m` must not be empty.
    virtual bool send(int peer, const std::vector<unsigned char>& m, bool reliable) = 0;
    virtual void leave(int peer) = 0;
};

// The results run from 0 to 3, which is why the ENet side opens 4 channels. Login and chat travel
// on different lanes, so nothing in the transport orders one after the other; the client instead
// holds its chat back until the first snapshot shows that the login was handled.
int lane_of(unsigned char kind) {
    return kind == kChat ? 1 : kind == kSnapshot ? 2 : kind == kInput ? 3 : 0;
}

class RavlinNet : public Net {
  public:
    RavlinNet(bool server, unsigned short port, double keepalive, double timeout) {
        RavlinSettings s;
        s.accepting = server;
        s.port = server ? port : 0;
        s.keepAliveInterval = keepalive;
        s.peerTimeout = timeout;
        mgr_ = CreateRavlinSessions(&s);
        if (mgr_ == nullptr) std::exit(1);
    }
    // The sockets are deleted before the manager they came from is disposed of.
    ~RavlinNet() override {
        for (auto& p : peers_) delete p.second;
        mgr_->dispose();
    }
    // No joined event follows on the client, so main() treats a Ravlin client as connected from
    // the start. The first socket gets number 1, the number the client loop sends to.
    bool connect(const char* host, unsigned short port) override {
        ISocket* s = nullptr;
        if (mgr_->connect(host, port, &s) != 1) return false;
        peers_[next_++] = s;
        return true;
    }
    void poll(int ms, std::vector<Event>& events) override {
        ISocket* active[16];
        // The manager takes seconds, so 1 ms becomes 0.001. The list of active sockets is not
        // used, since the loop below asks every peer.
        mgr_->poll(ms / 1000.0, active, 16);
        for (ISocket* s = nullptr; mgr_->accept(&s, 1) == 1;) {
            peers_[next_] = s;
            events.push_back({Event::joined, next_++, {}});
        }
        unsigned char buffer[2048];
        for (auto it = peers_.begin(); it != peers_.end();) {
            ISocket* s = it->second;
            // Messages are drained before the closed test, so whatever can still be read from a
            // closing socket is reported ahead of its left event. A length of 0 is an empty
            // message and does not end the loop; only a negative result does.
            for (int n; (n = s->get_message(buffer, sizeof buffer)) >= 0;)
                events.push_back({Event::message, it->first, {buffer, buffer + n}});
            if (s->is_closed()) {
                // The close reason has to be read before the socket is deleted below.
                RavlinSocketInfo info{};
                info.size = sizeof info;
                GetRavlinSocketInfo(s, &info);
                events.push_back(
                    {Event::left,
                     it->first,
                     {},
                     info.closeReason == RC_peerClosed || info.closeReason == RC_shutdown});
                delete s;
                // erase() hands back the next element; stepping the erased iterator instead would
                // be undefined.
                it = peers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    bool send(int peer, const std::vector<unsigned char>& m, bool reliable) override {
        auto it = peers_.find(peer);
        if (it == peers_.end()) return false;
        const auto n = static_cast<unsigned>(m.size());
        // The put counts as taken only when it returns the full length; any other result is
        // reported as a refusal.
        return PutRavlinMessage(it->second, m.data(), n,
                                reliable ? RD_reliableOrdered : RD_unreliableSequenced,
                                static_cast<unsigned>(lane_of(m[0]))) == static_cast<int>(n);
    }
    // Only starts the shutdown. The peer stays in the map until poll() sees the socket closed,
    // reports the left event and deletes it.
    void leave(int peer) override {
        auto it = peers_.find(peer);
        if (it != peers_.end()) ShutdownRavlinSocket(it->second);
    }

  private:
    ISocketManager* mgr_ = nullptr;
    std::map<int, ISocket*> peers_;
    // Numbers are not reused, so a player who returns gets a new number and a new record in
    // main().
    int next_ = 1;
};

class EnetNet : public Net {
  public:
    EnetNet(bool server, unsigned short port, double keepalive, double timeout)
        : keepalive_(keepalive), timeout_(timeout) {
        if (enet_initialize() != 0) std::exit(1);
        ENetAddress a{};
        a.host = ENET_HOST_ANY;
        a.port = port;
        // The server has room for 16 peers, the client for one, both with 4 channels and no
        // bandwidth limit (the two zeros). The null address leaves the client without a fixed
        // port.
        host_ = server ? enet_host_create(&a, 16, 4, 0, 0) : enet_host_create(nullptr, 1, 4, 0, 0);
        if (host_ == nullptr) std::exit(1);
    }
    ~EnetNet() override {
        enet_host_destroy(host_);
        enet_deinitialize();
    }
    // True means only that the attempt has begun. The peer gets its number when the CONNECT event
    // arrives in poll(), and until then send() returns false.
    bool connect(const char* host, unsigned short port) override {
        ENetAddress a{};
        enet_address_set_host(&a, host);
        a.port = port;
        ENetPeer* p = enet_host_connect(host_, &a, 4, 0);
        if (p == nullptr) return false;
        // Set before the handshake ends, so that the chosen time-out governs the connection
        // attempt too.
        tune(p);
        return true;
    }
    void poll(int ms, std::vector<Event>& events) override {
        ENetEvent e;
        // The first call does the network work and may wait up to `ms`; the following calls only
        // fetch events already queued, so one round reports all of them without waiting again.
        for (int r = enet_host_service(host_, &e, static_cast<enet_uint32>(ms)); r > 0;
             r = enet_host_check_events(host_, &e)) {
            if (e.type == ENET_EVENT_TYPE_CONNECT) {
                tune(e.peer);
                const int id = next_++;
                peers_[id] = e.peer;
                // The number is kept in the ENet peer itself, so later events lead to it without a
                // search through the map. Numbers start at 1, so a peer that was never given one
                // reads as 0.
                e.peer->data = reinterpret_cast<void*>(static_cast<std::intptr_t>(id));
                events.push_back({Event::joined, id, {}});
            } else if (e.type == ENET_EVENT_TYPE_RECEIVE) {
                const int id = static_cast<int>(reinterpret_cast<std::intptr_t>(e.peer->data));
                events.push_back(
                    {Event::message, id, {e.packet->data, e.packet->data + e.packet->dataLength}});
                // A received packet belongs to the receiver, and its bytes were copied into the
                // event just above.
                enet_packet_destroy(e.packet);
            } else if (e.type == ENET_EVENT_TYPE_DISCONNECT) {
                const int id = static_cast<int>(reinterpret_cast<std::intptr_t>(e.peer->data));
                // ENet reuses the peer's slot after this event, so the pointer must not stay in
                // the map.
                peers_.erase(id);
                // An orderly leave carries 1; a time-out 0.
                events.push_back({Event::left, id, {}, e.data == 1});
            }
        }
    }
    bool send(int peer, const std::vector<unsigned char>& m, bool reliable) override {
        auto it = peers_.find(peer);
        if (it == peers_.end()) return false;
        ENetPacket* packet =
            enet_packet_create(m.data(), m.size(), reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
        // Once queued, the packet belongs to ENet; after a failed send it is still ours and has to
        // be destroyed here.
        if (enet_peer_send(it->second, static_cast<enet_uint8>(lane_of(m[0])), packet) != 0) {
            enet_packet_destroy(packet);
            return false;
        }
        return true;
    }
    void leave(int peer) override {
        auto it = peers_.find(peer);
        // The 1 travels with the disconnect and arrives as e.data on the other side, which is how
        // poll() there tells an orderly leave. The request goes out with later polls, so the loop
        // has to keep running after it.
        if (it != peers_.end()) enet_peer_disconnect(it->second, 1);
    }

  private:
    // The first 0 keeps ENet's default retry limit. With the minimum and maximum equal, an
    // unanswered reliable packet ends the connection after that time however many retries were
    // made: 1.5 s gives 1500 ms for both. The ping interval is converted the same way, 0.2 s to
    // 200 ms.
    void tune(ENetPeer* p) {
        const auto ms = static_cast<enet_uint32>(timeout_ * 1000);
        enet_peer_timeout(p, 0, ms, ms);
        enet_peer_ping_interval(p, static_cast<enet_uint32>(keepalive_ * 1000));
    }
    ENetHost* host_ = nullptr;
    std::map<int, ENetPeer*> peers_;
    int next_ = 1;
    double keepalive_, timeout_;
};

std::map<std::string, std::string> options;

// The fallback covers a missing key only; text that is not a number reads as 0.
double number(const char* key, double fallback) {
    auto it = options.find(key);
    return it == options.end() ? fallback : std::atof(it->second.c_str());
}

// The server's record of one peer. firstInput starts at the largest value so that the first input
// received replaces it, and `snapshots` is the next sequence number for this player alone.
struct Player {
    bool loggedIn = false;
    std::uint32_t snapshots = 0;
    std::int64_t joined = 0;
    std::uint32_t firstInput = UINT32_MAX, lastInput = 0, inputs = 0;
};

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto eq = arg.find('=');
        if (eq == std::string::npos) return 2;
        // Split at the first '=', so a value may itself contain one; a repeated key keeps its last
        // value.
        options[arg.substr(0, eq)] = arg.substr(eq + 1);
    }
    const bool server = options["role"] == "server";
    const bool enet = options["impl"] == "enet";
    const auto port = static_cast<unsigned short>(number("port", 0));
    const double keepalive = number("keepalive", 0.2), timeout = number("timeout", 1.5);
    std::unique_ptr<Net> net;
    if (enet) {
        net = std::make_unique<EnetNet>(server, port, keepalive, timeout);
    } else {
        net = std::make_unique<RavlinNet>(server, port, keepalive, timeout);
    }
    // Taken before the connect, so join_ms spans the connection, the login and the first snapshot
    // back.
    const std::int64_t start = now_ns();
    emit(event("ready") + "}");
    const std::int64_t end = start + static_cast<std::int64_t>(number("seconds", 60) * 1e9);
    if (!server && !net->connect(options["host"].c_str(), port)) return 1;

    std::map<int, Player> players;
    std::vector<double> chat, snapshotDelay;
    long chatLines = 0;
    std::uint32_t chatSent = 0, inputSent = 0;
    std::uint32_t firstSnapshot = UINT32_MAX, lastSnapshot = 0, snapshots = 0;
    std::int64_t joinedAt = 0, lastChat = 0, lastInput = 0, lastSnap = 0;
    // An ENet client waits for its joined event before it sends; a Ravlin client gets no such
    // event and may send at once.
    bool loginSent = false, connected = !enet;
    std::string command;
    std::vector<Event> events;
    while (now_ns() < end) {
        if (read_command(command)) {
            if (command == "stop") break;
            // The loop goes on after a leave, so the shutdown can finish and its left event can be
            // printed.
            if (command == "leave") net->leave(1);
        }
        events.clear();
        net->poll(1, events);
        // One reading serves the whole round, both for the delays of its messages and for the send
        // timers below.
        const std::int64_t t = now_ns();
        for (const Event& e : events) {
            if (e.type == Event::joined) {
                if (server) emit(event("accepted") + ",\"peer\":" + std::to_string(e.peer) + "}");
                if (server) players[e.peer];
                connected = true;
            } else if (e.type == Event::left) {
                emit(event("left") + ",\"peer\":" + std::to_string(e.peer) +
                     ",\"orderly\":" + (e.orderly ? "true" : "false") + "}");
                // Stops the snapshots to this peer, while the record stays for the input share in
                // the final report.
                players[e.peer].loggedIn = false;  // its figures stay
            } else if (e.data.size() >= kHead) {
                // Copied rather than read through a pointer, because offsets 1 and 5 are not
                // aligned for these types.
                std::uint32_t seq;
                std::int64_t put;
                std::memcpy(&seq, &e.data[1], 4);
                std::memcpy(&put, &e.data[5], 8);
                const double ms = static_cast<double>(t - put) / 1e6;
                if (server && e.data[0] == kLogin) {
                    players[e.peer].loggedIn = true;
                    players[e.peer].joined = t;
                    emit(event("login") + ",\"peer\":" + std::to_string(e.peer) + "}");
                } else if (server && e.data[0] == kChat) {
                    chat.push_back(ms);
                    ++chatLines;
                } else if (server && e.data[0] == kInput) {
                    Player& p = players[e.peer];
                    // Lowest and highest are tracked by value, so the range holds even if inputs
                    // arrive out of order.
                    p.firstInput = std::min(p.firstInput, seq);
                    p.lastInput = std::max(p.lastInput, seq);
                    ++p.inputs;
                } else if (!server && e.data[0] == kSnapshot) {
                    // The server sends snapshots only to players logged in, so the first one
                    // proves that the login arrived. It also opens the way for chat and inputs
                    // below.
                    if (joinedAt == 0) {
                        joinedAt = t;
                        char line[64];
                        std::snprintf(line, sizeof line, ",\"join_ms\":%.1f}",
                                      static_cast<double>(t - start) / 1e6);
                        emit(event("joined") + line);
                    }
                    firstSnapshot = std::min(firstSnapshot, seq);
                    lastSnapshot = std::max(lastSnapshot, seq);
                    ++snapshots;
                    snapshotDelay.push_back(ms);
                }
            }
        }
        if (server) {
            // 20 Hz: one snapshot of 200 bytes to every player logged in.
            if (t - lastSnap >= 50'000'000) {
                // Set to the present time, not advanced by 50 ms, so a late round delays the next
                // snapshot instead of causing a burst to catch up.
                lastSnap = t;
                for (auto& p : players) {
                    // The sequence number advances even when the send is refused, so a refused
                    // snapshot leaves a gap and lowers the client's snapshot share just as a lost
                    // one does.
                    if (p.second.loggedIn)
                        net->send(p.first, message(kSnapshot, p.second.snapshots++, 200), false);
                }
            }
        } else if (connected) {
            // Tried again each round until the transport takes it, then not repeated.
            if (!loginSent) loginSent = net->send(1, message(kLogin, 0, 32), true);
            if (joinedAt != 0 && t - lastChat >= 200'000'000) {
                lastChat = t;
                // The number advances only when the line is taken. After a refusal the same number
                // is tried again 200 ms later, since lastChat has already moved.
                if (net->send(1, message(kChat, chatSent, 60), true)) ++chatSent;
            }
            if (joinedAt != 0 && t - lastInput >= 33'333'333) {
                lastInput = t;
                // Refused inputs use up no number, so the gaps the server sees come from inputs
                // that were accepted for sending but did not arrive.
                if (net->send(1, message(kInput, inputSent, 24), false)) ++inputSent;
            }
        }
    }
    char line[512];
    if (server) {
        long inputs = 0, span = 0;
        for (auto& p : players) {
            if (p.second.inputs == 0) continue;
            inputs += p.second.inputs;
            // Numbers between a player's first and last input received, both included. With first
            // 10, last 109 and 95 received, the span is 100 and the share 0.95. Inputs lost before
            // the first or after the last one received do not show. Players without inputs are
            // skipped above, as their starting values would spoil the sum.
            span += p.second.lastInput - p.second.firstInput + 1;
        }
        std::snprintf(line, sizeof line,
                      ",\"role\":\"server\",\"chat_lines\":%ld,\"chat_p50_ms\":%.1f,"
                      "\"chat_p99_ms\":%.1f,\"input_share\":%.4f}",
                      chatLines, percentile(chat, 0.5), percentile(chat, 0.99),
                      span ? static_cast<double>(inputs) / static_cast<double>(span) : -1.0);
    } else {
        // The same measure for snapshots: those received over the range of numbers seen, or -1 if
        // none came, which also avoids dividing by the range of the starting values.
        const double share = snapshots ? static_cast<double>(snapshots) /
                                             static_cast<double>(lastSnapshot - firstSnapshot + 1)
                                       : -1.0;
        std::snprintf(
            line, sizeof line,
            ",\"role\":\"client\",\"join_ms\":%.1f,\"snapshots\":%u,"
            "\"snapshot_share\":%.4f,\"snapshot_p50_ms\":%.1f,\"chat_sent\":%u,\"inputs_sent\":%u}",
            joinedAt ? static_cast<double>(joinedAt - start) / 1e6 : -1.0, snapshots, share,
            percentile(snapshotDelay, 0.5), chatSent, inputSent);
    }
    emit(event("result") + line);
    return 0;
}
