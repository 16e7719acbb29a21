// ENet's side of the transport comparison: reliable packets for one-way
// throughput and the round trip, unreliable packets for the datagram rate,
// each side a host serviced from its own thread, with the library's defaults.
#include <enet/enet.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "compare_common.h"

namespace ravlin::bench {
namespace {

// Packets the sender hands to ENet at a time, once its earlier ones went out:
// a host queues every packet it is given, so the sender keeps the queue short.
constexpr int kEnqueue = 256;

// A server host on 127.0.0.1 and a client connected to it, each serviced by
// the thread that owns it once connected.
struct Pair {
    // Both hosts start as null so that the destructor can release whatever open() managed to
    // create before it failed.
    ENetHost* server = nullptr;
    ENetHost* client = nullptr;
    // The peers live inside their hosts and go away with them, so the destructor does not release
    // them separately.
    ENetPeer* toServer = nullptr;
    ENetPeer* toClient = nullptr;

    // Runs the whole handshake on the calling thread, so it must return before another thread
    // starts to service the server.
    bool open() {
        ENetAddress address{};
        enet_address_set_host_ip(&address, "127.0.0.1");
        // Port 0 lets the system pick a port; the one it picked is read back from server->address
        // below and given to the client.
        address.port = 0;
        // One peer, two channels and no bandwidth limits. Channel 0 carries the messages, channel
        // 1 the acknowledgements of udp_rate.
        server = enet_host_create(&address, 1, 2, 0, 0);
        client = enet_host_create(nullptr, 1, 2, 0, 0);
        if (server == nullptr || client == nullptr) return false;
        address.port = server->address.port;
        toServer = enet_host_connect(client, &address, 2, 0);
        Deadline deadline(5.0);
        ENetEvent event;
        bool clientUp = false;
        // Neither host makes progress unless it is serviced, so the two take turns with waits of 1
        // ms. The sides learn of the connection at different moments, hence two conditions.
        while ((!clientUp || toClient == nullptr) && !deadline.passed()) {
            if (enet_host_service(client, &event, 1) > 0 && event.type == ENET_EVENT_TYPE_CONNECT)
                clientUp = true;
            if (enet_host_service(server, &event, 1) > 0 && event.type == ENET_EVENT_TYPE_CONNECT)
                toClient = event.peer;
        }
        return clientUp && toClient != nullptr;
    }
    ~Pair() {
        if (client != nullptr) enet_host_destroy(client);
        if (server != nullptr) enet_host_destroy(server);
    }
};

// ENet copies the bytes into the packet, so the caller may reuse its buffer at once. The packet is
// merely queued here: it leaves when the host is next serviced or flushed.
void send(ENetPeer* peer, const void* data, std::size_t size, bool reliable, int channel = 0) {
    ENetPacket* p = enet_packet_create(data, size, reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
    enet_peer_send(peer, static_cast<enet_uint8>(channel), p);
}

// Services `host` until a packet arrives; hands it to `take` and returns true.
template <class Take>
bool receive(ENetHost* host, int timeoutMs, Take&& take) {
    ENetEvent event;
    // One call yields at most one event. A time-out, an error and a connect or disconnect event
    // return false alike, so callers loop under their own deadline. A timeout of 0 still sends and
    // receives what is ready.
    int r = enet_host_service(host, &event, static_cast<enet_uint32>(timeoutMs));
    if (r <= 0 || event.type != ENET_EVENT_TYPE_RECEIVE) return false;
    take(event.packet->data, static_cast<int>(event.packet->dataLength));
    // The event hands the packet over to the caller, so its bytes are valid only while `take`
    // runs.
    enet_packet_destroy(event.packet);
    return true;
}

// From open() on, the receiver thread alone uses the server host and its peer, and this thread
// alone the client's, because an ENet host has no locking of its own.
void throughput(const std::string& bench, int size, int count) {
    Payload payload;
    Pair pair;
    if (!pair.open()) return failure(bench, "enet", "no connection");
    Verifier verifier(payload, size);
    std::atomic<bool> senderDone{false};
    std::thread receiver([&] {
        Deadline deadline;
        while (verifier.next() < static_cast<std::uint32_t>(count) && !deadline.passed())
            receive(pair.server, 100,
                    [&](const unsigned char* d, int n) { verifier.expect_next(d, n); });
        // The one byte is the terminator of the empty literal. It is also sent when the deadline
        // passed, so the sender stops waiting; the count check after the join tells the two cases
        // apart.
        send(pair.toClient, "", 1, true);
        while (!senderDone && !deadline.passed()) receive(pair.server, 10, [](auto, int) {});
    });
    std::vector<unsigned char> out(static_cast<std::size_t>(size));
    bool done = false;
    std::uint32_t sent = 0;
    Deadline deadline;
    double start = now_seconds();
    while (!done && !deadline.passed()) {
        if (enet_list_empty(&pair.toServer->outgoingCommands)) {
            // `sent` runs on across batches and doubles as the sequence number: a count of 1000
            // goes out as 256, 256, 256 and 232 messages.
            for (int i = 0; i < kEnqueue && sent < static_cast<std::uint32_t>(count); ++i, ++sent) {
                payload.fill(out.data(), size, sent);
                send(pair.toServer, out.data(), out.size(), true);
            }
        }
        // This call also transmits what was queued above. Its zero timeout keeps the sender from
        // sleeping while there is more to hand over.
        receive(pair.client, 0, [&](const unsigned char*, int n) { done = n == 1; });
    }
    double seconds = now_seconds() - start;
    // The flag must be set before the join, since the receiver loops on it. The verifier is not
    // atomic and may be read here only after the join.
    senderDone = true;
    receiver.join();
    if (!done || verifier.next() != static_cast<std::uint32_t>(count) || verifier.bad() != 0)
        return failure(bench, "enet", "lost or bad data");
    throughput_result(bench, "enet", count, size, seconds);
}

void round_trip() {
    const std::string bench = "rtt_udp_32";
    Payload payload;
    Pair pair;
    if (!pair.open()) return failure(bench, "enet", "no connection");
    const int total = kWarmUp + kRoundTrips;
    std::atomic<bool> clientDone{false};
    std::thread echo([&] {
        Deadline deadline;
        while (!clientDone && !deadline.passed()) {
            // The 10 ms wait bounds how late the thread notices clientDone.
            receive(pair.server, 10, [&](const unsigned char* d, int n) {
                send(pair.toClient, d, static_cast<std::size_t>(n), true);
                // Without the flush the echo would sit in the queue until the next service call
                // and lengthen the measured trip.
                enet_host_flush(pair.server);
            });
        }
    });
    std::vector<double> times;
    unsigned char out[kSmallSize];
    bool ok = true;
    Deadline deadline;
    for (int i = 0; ok && i < total; ++i) {
        payload.fill(out, kSmallSize, static_cast<std::uint32_t>(i));
        double t0 = now_seconds();
        send(pair.toServer, out, sizeof out, true);
        enet_host_flush(pair.client);
        bool got = false;
        // receive() may come back early on an event that is no packet, so a single call is not
        // enough.
        while (!got && !deadline.passed()) {
            receive(pair.client, 1000, [&](const unsigned char* d, int n) {
                got = true;
                ok = payload.check(d, n, kSmallSize, static_cast<std::uint32_t>(i));
            });
        }
        double t1 = now_seconds();
        // `ok` changes only when an answer arrives, so a missing answer has to be counted here.
        ok = ok && got;
        if (i >= kWarmUp) times.push_back(t1 - t0);
    }
    clientDone = true;
    echo.join();
    if (!ok) return failure(bench, "enet", "lost or bad data");
    rtt_result(bench, "enet", times);
}

void udp_rate() {
    const std::string bench = "udp_rate_32";
    Payload payload;
    Pair pair;
    if (!pair.open()) return failure(bench, "enet", "no connection");
    Verifier verifier(payload, kSmallSize);
    std::atomic<bool> senderDone{false};
    std::thread receiver([&] {
        Deadline deadline;
        double lastData = now_seconds();
        while (verifier.next() < static_cast<std::uint32_t>(kDatagrams) && !deadline.passed()) {
            receive(pair.server, 50, [&](const unsigned char* d, int n) {
                lastData = now_seconds();
                verifier.expect_later(d, n);
                // The second condition acknowledges the end of the run even when the number
                // received is no multiple of kAckEvery.
                if (verifier.received() % kAckEvery == 0 || verifier.next() == kDatagrams) {
                    unsigned char ack[4];
                    // The acknowledgement carries the position reached, not a single packet's
                    // number, so a later one makes up for one that was lost.
                    Payload::put_seq(ack, 4, verifier.next());
                    send(pair.toClient, ack, 4, false, 1);
                    enet_host_flush(pair.server);
                }
            });
            // If the last datagrams are lost, next() cannot reach kDatagrams; 0.3 s of silence
            // after the first arrival ends the wait instead.
            if (verifier.received() > 0 && now_seconds() - lastData > 0.3) break;
        }
        while (!senderDone && !deadline.passed()) receive(pair.server, 10, [](auto, int) {});
    });
    Window window;
    unsigned char out[kSmallSize];
    std::uint32_t sent = 0;
    Deadline deadline;
    double start = now_seconds();
    while (window.acked() < kDatagrams && !deadline.passed()) {
        for (; sent < kDatagrams && window.may_send(sent); ++sent) {
            payload.fill(out, kSmallSize, sent);
            send(pair.toServer, out, sizeof out, false);
        }
        enet_host_flush(pair.client);
        bool acked = receive(pair.client, static_cast<int>(kStallSeconds * 1000),
                             [&](const unsigned char* d, int n) {
                                 if (n == 4) window.acknowledge(Payload::read_seq(d));
                             });
        // The first wait took one packet; this loop drains the others without sleeping, so the
        // window opens as far as it can before the next refill.
        while (receive(pair.client, 0, [&](const unsigned char* d, int n) {
            if (n == 4) window.acknowledge(Payload::read_seq(d));
        })) {
        }
        // A whole window or its acknowledgements may be lost, and nothing is resent. Giving up
        // what was sent lets the loop go on.
        if (!acked) window.give_up(sent);
    }
    double seconds = now_seconds() - start;
    senderDone = true;
    receiver.join();
    // Loss is a result here, not a failure; damaged data or no data at all is.
    if (verifier.bad() != 0 || verifier.received() == 0) return failure(bench, "enet", "bad data");
    result(bench, "enet", "msg_per_s", verifier.received() / seconds);
    // The verifier's own count is extended by the tail: if next() ends three short of kDatagrams,
    // three more are lost.
    result(bench, "enet", "lost", verifier.lost() + (kDatagrams - verifier.next()));
}

}  // namespace
}  // namespace ravlin::bench

int main() {
    using namespace ravlin::bench;
    // ENet must be initialised before the first host is created, and shut down after the last Pair
    // is gone.
    if (enet_initialize() != 0) return 1;
    throughput("throughput_32", kSmallSize, kSmallCount);
    throughput("throughput_1024", kLargeSize, kLargeCount);
    round_trip();
    udp_rate();
    enet_deinitialize();
    return 0;
}
