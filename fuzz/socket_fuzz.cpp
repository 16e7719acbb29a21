// A TCP socket's receive path driven through the I/O seam: the peer's bytes come
// in arbitrary splits, with would-block and the end of the stream at arbitrary
// points, and the host takes messages out at arbitrary moments. Checks the
// incoming queue's invariants after every step; that bytes are held only while
// the queue cannot take them; and that the messages the host gets are exactly
// the stream's frames that fit, in order, none lost or repeated.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "ravlin/sockets.h"
#include "socketbase/socket.h"
#include "socketbase/socket_manager.h"
#include "stream_checks.h"

namespace {

// The peer address of the stand-in socket: 127.0.0.1, port 9. Nothing is sent to it.
sockaddr_in stand_in_address() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9);
    address.sin_addr.s_addr = htonl(0x7F000001u);
    return address;
}

using ravlin::Socket;
using ravlin::SocketManager;
using ravlin::fuzz::Bytes;
using ravlin::fuzz::check_invariants;
using ravlin::fuzz::require;
namespace platform = ravlin::platform;

// The peer behind the seam: each receive hands out the next piece of the input.
struct Peer {
    FuzzedDataProvider* in = nullptr;
    Bytes stream;  // every byte handed out so far
    bool ended = false;
};
Peer g_peer;

long peer_recv(ravlin::Handle, void* data, std::size_t size) {
    FuzzedDataProvider& in = *g_peer.in;
    const int choice = in.ConsumeIntegralInRange(0, 7);
    if (choice == 0 && in.remaining_bytes() > 0) {
        platform::set_last_socket_error(platform::native_error(10035));
        return -1;
    }
    const Bytes piece =
        choice == 1
            ? Bytes()
            : in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, size));
    if (piece.empty()) {
        g_peer.ended = true;
        return 0;
    }
    std::copy(piece.begin(), piece.end(), static_cast<std::uint8_t*>(data));
    g_peer.stream.insert(g_peer.stream.end(), piece.begin(), piece.end());
    return static_cast<long>(piece.size());
}

// No report may be an assertion failure; the rest are the socket's ordinary warnings.
class Reports : public IErrorNotify {
  public:
    void on_error(const ErrorReport& report) override {
        require((report.error.code_ & ES_mask) != ES_internal, report.error.c_str());
    }
};

// Bytes are held only while the incoming queue cannot take any of them.
void check_held(Socket& socket) {
    require(socket.heldFrom_ <= socket.held_.size(), "held bytes start past their end");
    if (socket.held_.empty()) return;
    require(socket.heldFrom_ < socket.held_.size(), "every held byte fed but still held");
    ravlin::Buffer probe(1, 1, 1);
    probe = socket.bufIn_;
    const unsigned int rest = static_cast<unsigned int>(socket.held_.size() - socket.heldFrom_);
    const int used = probe.put_data_lossless(socket.held_.data() + socket.heldFrom_, rest, nullptr);
    require(used == 0, "bytes held that the incoming queue could take");
}

void check(Socket& socket) {
    check_invariants(socket.bufIn_);
    check_held(socket);
}

void take(Socket& socket, unsigned int most, std::vector<Bytes>& into) {
    static Bytes scratch(65535);
    for (; most > 0; --most) {
        const int n = socket.get_message(scratch.data(), 65535);
        check(socket);
        if (n < 0) return;
        into.emplace_back(scratch.begin(), scratch.begin() + n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Reports reports;
    RavlinSettings settings;
    settings.reliable = true;
    settings.accepting = false;
    settings.debug = false;
    settings.errorNotify = &reports;
    settings.maxMessageSize = in.ConsumeIntegralInRange<unsigned int>(1, 3000);
    settings.queueSize = in.ConsumeIntegralInRange<unsigned int>(1, 9000);
    settings.maxMessageCount = in.ConsumeIntegralInRange<unsigned int>(1, 20);
    auto* mgr = static_cast<SocketManager*>(CreateRavlin(&settings));
    if (mgr == nullptr) return 0;

    g_peer = Peer();
    g_peer.in = &in;
    const platform::Io saved = platform::io();
    platform::io().recv = peer_recv;

    // A connected socket of the manager's with no system socket behind it: the
    // seam is all it reads from.
    auto* socket = new Socket(mgr, ravlin::kNoHandle, stand_in_address());
    mgr->admission_.pending().push_back(socket);

    std::vector<Bytes> delivered;
    while (!socket->is_closed() && in.remaining_bytes() > 0) {
        if (in.ConsumeBool()) {
            socket->do_read();
            check(*socket);
        } else {
            take(*socket, in.ConsumeIntegralInRange(0, 3), delivered);
        }
    }
    // The host drains everything; held bytes follow as room is made, then the
    // stream ends (the input is spent, so the next receive sees its end).
    for (int round = 0; round < 4 && !socket->is_closed(); ++round) {
        take(*socket, ~0u, delivered);
        require(socket->held_.empty(), "bytes held by an empty queue");
        socket->do_read();
        check(*socket);
    }
    require(socket->is_closed(), "the end of the stream left the socket open");
    require(socket->held_.empty(), "bytes held at the end of the stream");
    take(*socket, ~0u, delivered);

    std::vector<Bytes> frames;
    unsigned int never = 0;
    ravlin::fuzz::expected_frames(g_peer.stream, *socket->bufIn_.impl_, frames, never);
    require(delivered == frames, "a frame lost, changed or repeated");
    require(socket->counted_.messagesDropped == never, "oversized frames miscounted");

    delete socket;
    platform::io() = saved;
    mgr->dispose();
    return 0;
}
