// The session manager: its datagram socket, the opening exchange on both
// sides, the poll loop that feeds datagrams and time to each session's engine
// and sends what the engines make, and the sockets the host holds.
#include "session_manager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "../errors/reporting.h"
#include "sealed_handshakes.h"

namespace ravlin {
namespace session {
namespace {

// Runs many sessions over one datagram socket, with receiving, timers and sending all driven by
// the host's calls to poll. A client goes from initial to cookie to connect to accept; a server
// stores nothing for it until a connect brings back a valid cookie, and then holds the new socket
// in pending_ until the host accepts it. Data packets find their session in byId_ through the id
// this side chose, and go on to that session's engine. Whatever the host should look at sets
// listPending_ on the socket, which poll turns into an entry in its list or a notify call.
constexpr std::size_t kMaxDatagram = 65536;
// Bounds one receive pass to 128 batches of 32, so that steady traffic cannot keep poll from its
// timers and sends.
constexpr int kReceivesPerCycle = 4096;
// Datagrams per batch: a receive takes up to kReceiveBatch in one call (each
// of them maybe a coalesced run), and a session's flush hands up to
// kSendBatch to one send, which the system's 64-datagram runs fill.
constexpr int kReceiveBatch = 32;
constexpr int kSendBatch = 64;
// Ceiling for the doubling in service: starting from 0.25 s the gaps run 0.25, 0.5, 1, 2 and then
// stay at 2.
constexpr double kMaxResendInterval = 2.0;
// An opening is sent again after this long, or a connect after this many times
// the round trip its initial took (within the two bounds below).
constexpr double kFirstResend = 0.25;
constexpr double kConnectResendRtts = 1.5;
constexpr double kMinConnectResend = 0.01;
// A connect without a handshake and its first data: version, type, client id,
// cookie, limits and the handshake's length.
constexpr std::size_t kConnectSize = 2 + 4 + kCookieSize + 12 + 2;

// Mapped IPv4 addresses count as IPv4.
AddressKey address_key(const platform::Address& raw) {
    platform::Address a = platform::unmapped(raw);
    AddressKey k;
    // The key is family, port in network order, then address: 7 bytes for IPv4, 19 for IPv6. Since
    // mapped addresses are unmapped first, a peer has the same key on a dual-stack socket as on an
    // IPv4 one.
    k.bytes[0] = static_cast<std::uint8_t>(a.is_ipv6() ? 6 : 4);
    std::uint16_t port = a.net_port();
    std::memcpy(&k.bytes[1], &port, 2);
    if (a.is_ipv6()) {
        std::memcpy(&k.bytes[3], &a.v6.sin6_addr, 16);
        k.length = 19;
    } else {
        std::memcpy(&k.bytes[3], &a.v4.sin_addr, 4);
        k.length = 7;
    }
    return k;
}

// Translates the engine's reason into the host's code when service finds an engine closed.
// SessionSocket::close does not come through here; it stores the code it was given.
int close_reason(Closed c) {
    switch (c) {
        case Closed::peerClosed:
            return RC_peerClosed;
        case Closed::peerAborted:
            return RC_reset;
        case Closed::shutdown:
            return RC_shutdown;
        case Closed::timedOut:
            return RC_timedOut;
        default:
            return RC_error;
    }
}

constexpr std::uint32_t kDefaultWindow = 256 * 1024;
// Bounds the option value alone: window_of may still give a larger window when queueSize or
// maxMessageSize is larger.
constexpr std::uint32_t kMaxWindow = 64 * 1024 * 1024;

// The incoming window: what a peer may have sent and this host not yet taken.
Limits window_of(const RavlinSettings& s, std::uint32_t window) {
    // The largest of the three wins, so a single message of the maximum size always fits the
    // window. The message count grows with it: 262144 bytes allow at least 16384 messages, more if
    // maxMessageCount is higher.
    std::uint32_t bytes = std::max({window, s.queueSize, s.maxMessageSize});
    return {s.maxMessageSize, bytes, std::max(s.maxMessageCount, bytes / 16)};
}

}  // namespace

// ---- sockets ----

SessionSocket::SessionSocket(SessionManager* mgr, std::uint32_t localId,
                             const platform::Address& peer, bool client, const Config& config,
                             double now)
    : mgr_(mgr),
      localId_(localId),
      peer_(platform::unmapped(peer)),
      key_(address_key(peer)),
      client_(client),
      engine_(std::make_unique<Session>(config, 0, now)) {}

// A socket already detached from its manager (mgr_ null) must not touch it, as the manager may be
// gone. Otherwise forget takes the socket out of the manager's tables, so a plain delete by the
// host is enough.
SessionSocket::~SessionSocket() {
    if (mgr_ == nullptr) return;
    // A deleted session tells its peer, which then closes at once rather than timing out.
    if (phase_ == Phase::open) {
        // The farewell is written to the manager's shared out_ buffer and sent at once, because no
        // later poll will serve this engine.
        std::size_t n = engine_->farewell(mgr_->out_.data(), mgr_->now());
        if (n > 0) mgr_->send_to(peer_, mgr_->out_.data(), n);
    }
    mgr_->forget(this);
}

// The return type holds IPv4 alone, so an IPv6 peer gives a zeroed address with AF_UNSPEC. The
// constructor unmapped peer_, so an IPv4 peer seen through a dual-stack socket still comes out as
// IPv4.
sockaddr_in SessionSocket::address() {
    if (peer_.is_ipv6()) {
        sockaddr_in none{};
        none.sin_family = AF_UNSPEC;
        return none;
    }
    return peer_.v4;
}

// Unlike put, this checks neither phase nor manager, so the engine is still asked after the
// session has closed. Null data is allowed with size 0 only.
int SessionSocket::get_message(void* data, unsigned int size) {
    if (data == nullptr && size != 0) return -1;
    return engine_->get(data, size);
}

int SessionSocket::put_message(const void* data, unsigned int size) {
    return put(data, size, kReliableOrdered, 0);
}

// Allowed while still connecting: the engine holds the message until the opening is through or
// takes it along with the connect. Nothing is sent here; the next service does that. The range
// checks also make the casts to 8 bits lossless.
int SessionSocket::put(const void* data, unsigned int size, unsigned delivery, unsigned lane) {
    if (phase_ == Phase::closed || mgr_ == nullptr || delivery > kUnreliableSequenced ||
        lane >= kLanes)
        return -1;
    int r = engine_->put(data, size, static_cast<std::uint8_t>(delivery),
                         static_cast<std::uint8_t>(lane));
    // A host that waits on the wait handle polls to send what it put.
    if (r > 0) mgr_->signal_host(true);
    return r;
}

// Keeps the same phase and manager conditions as put, so a closed or detached socket never claims
// to have room.
bool SessionSocket::fits(unsigned int size) const {
    return phase_ != Phase::closed && mgr_ != nullptr && engine_->fits(size);
}

// Only starts the shutdown in the engine. The phase stays as it is until service sees the engine
// reach its closed state, so polling has to go on for the shutdown to finish.
bool SessionSocket::shut_down() {
    if (phase_ == Phase::closed || mgr_ == nullptr) return false;
    engine_->shutdown(mgr_->now());
    mgr_->signal_host(true);
    return true;
}

// The first reason stays: a second call changes nothing. The phase is set here directly, so
// service, which takes over the engine's reason just for open sessions, does not overwrite
// closeReason_. The pending mark makes the next poll show the closed socket to the host.
void SessionSocket::close(int reason) {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    closeReason_ = reason;
    engine_->abandon(Closed::error);
    listPending_ = true;
}

void SessionSocket::fill_info(RavlinSocketInfo* full) const {
    full->state = phase_ == Phase::connecting ? RS_connecting
                  : phase_ == Phase::open     ? RS_open
                                              : RS_closed;
    full->closeReason = closeReason_;
    const Session& e = *engine_;
    const Figures& f = e.figures();
    full->messagesQueuedIn = static_cast<unsigned>(e.queued_in_messages());
    full->bytesQueuedIn = static_cast<unsigned>(e.queued_in_bytes());
    full->messagesQueuedOut = static_cast<unsigned>(e.queued_out_messages());
    full->bytesQueuedOut = static_cast<unsigned>(e.queued_out_bytes());
    full->messagesSent = f.messagesSent;
    full->bytesSent = f.bytesSent;
    full->messagesReceived = f.messagesReceived;
    full->bytesReceived = f.bytesReceived;
    full->keepAlivesSent = f.pingsSent;
    full->keepAlivesReceived = f.pingsReceived;
    full->messagesDropped = f.messagesDropped;
    // Ages need the manager's clock. Once that is gone, the values frozen by dispose are given,
    // and they no longer grow.
    if (mgr_ != nullptr) {
        double now = mgr_->now();
        full->secondsSinceReceive = now - e.last_receive();
        full->secondsSinceSend = now - e.last_send();
    } else {
        full->secondsSinceReceive = detachedSinceRecv_;
        full->secondsSinceSend = detachedSinceSend_;
    }
    // Minus one stands for "not measured yet", which keeps it apart from a real round trip near
    // zero.
    bool measured = e.rtt().has_sample();
    full->roundTripTime = measured ? e.rtt().smoothed() : -1;
    full->roundTripVariance = measured ? e.rtt().variance() : -1;
    full->packetsSent = static_cast<long long>(f.packetsSent);
    full->packetsLost = static_cast<long long>(f.packetsLost);
    full->packetsRetransmitted = static_cast<long long>(f.packetsRetransmitted);
    full->congestionWindow = static_cast<long long>(e.congestion_window());
    full->bytesInFlight = static_cast<long long>(e.bytes_in_flight());
    // An unsealed session has no sealer and reports -1, while 0 means a sealed one that rejected
    // nothing.
    PacketSealer* sealer = handshake_ != nullptr ? handshake_->sealer() : nullptr;
    full->packetsRejected = sealer != nullptr ? sealer->rejected() : -1;
}

// ---- the manager ----

SessionManager* as_session_manager(ISocketManager* manager) {
    // Gives null for a manager of another kind and for null itself, so one test tells callers
    // whether the object belongs here.
    return dynamic_cast<SessionManager*>(manager);
}

SessionSocket* as_session_socket(ISocket* socket) {
    return dynamic_cast<SessionSocket*>(socket);
}

namespace {

std::array<std::uint8_t, 16> fresh_secret(std::random_device& rd) {
    std::array<std::uint8_t, 16> s{};
    for (auto& b : s) b = static_cast<std::uint8_t>(rd());
    return s;
}

}  // namespace

// Each manager draws its own cookie secret. The array behind the pointer is a temporary that lives
// just until the initializer of cookies_ ends. The slot buffers are 2 MiB for receiving and 4 MiB
// for sending, allocated once so that no datagram needs an allocation of its own.
SessionManager::SessionManager(const RavlinSettings& settings)
    : settings_(settings),
      cookies_([] {
          std::random_device rd;
          return fresh_secret(rd);
      }()
                   .data()),
      out_(kMaxPathSize),
      inSlots_(new std::uint8_t[kReceiveBatch * kMaxDatagram]),
      outSlots_(new std::uint8_t[kSendBatch * kMaxDatagram]),
      inBatch_(kReceiveBatch),
      outBatch_(kSendBatch),
      start_(platform::counter()) {
    std::random_device rd;
    ids_.seed(rd());
}

// The socket handle and the watcher are released in dispose, which then deletes the manager, so a
// manager is ended through dispose and not by a direct delete.
SessionManager::~SessionManager() = default;

// Creates the sealed handshakes once; a repeated call keeps them, and one after a failed attempt
// tries again. Sessions ask handshakes_ when they are made, so those that already exist stay as
// they were.
void SessionManager::seal_with_keys() {
    if (!sealed_) sealed_ = make_sealed_handshakes(keys_);
    if (sealed_) handshakes_ = sealed_.get();
}

// Seconds since this manager was made. Deadlines, resend times and the engines' times all use this
// clock, so they mean nothing to another manager.
double SessionManager::now() const {
    return static_cast<double>(platform::counter() - start_) * platform::tick_seconds();
}

// Opening is a separate step because it can fail halfway, for instance at the bind with the handle
// already open; dispose then closes that handle. The error was reported by open, and the caller
// just gets null.
SessionManager* SessionManager::create(const RavlinSettings& settings) {
    auto* m = new SessionManager(settings);
    if (!m->open()) {
        m->dispose();
        return nullptr;
    }
    return m;
}

bool SessionManager::open() {
    // One dual-stack socket where the system has IPv6, else IPv4 alone.
    handle_ = platform::io().open(false, AF_INET6);
    ipv6_ = handle_ != platform::kNoHandle && platform::set_dual_stack(handle_);
    // An IPv6 socket that cannot also carry IPv4 is given up for a plain IPv4 one. From here on
    // ipv6_ tells the other methods whether IPv4 destinations have to be mapped before sending.
    if (!ipv6_ && handle_ != platform::kNoHandle) {
        platform::close(handle_);
        handle_ = platform::kNoHandle;
    }
    if (handle_ == platform::kNoHandle) handle_ = platform::io().open(false, AF_INET);
    if (handle_ == platform::kNoHandle) {
        report(ES_error, EO_outOfResources, "::socket() for sessions", nullptr,
               platform::last_socket_error());
        return false;
    }
    // Must not block, since receive_all reads until a batch comes back short and would otherwise
    // hang in poll on an empty socket.
    if (!platform::set_non_blocking(handle_) ||
        !platform::bind_any(handle_, settings_.port, ipv6_ ? AF_INET6 : AF_INET)) {
        report(ES_error, EO_alreadyInUse, "::bind() for sessions", nullptr,
               platform::last_socket_error());
        return false;
    }
    // The results are ignored: with smaller buffers than the 1 MiB asked for, more datagrams may
    // be lost, but the sessions still work.
    platform::set_buffer_size(handle_, false, 1 << 20);
    platform::set_buffer_size(handle_, true, 1 << 20);
    // Datagrams of one sender that arrive together come in one receive
    // (slots are kMaxDatagram bytes); dispatch cuts them apart.
    platform::set_coalesced_receive(handle_);
    return true;
}

void SessionManager::dispose() {
    for (SessionSocket* s : pending_) {
        s->mgr_ = nullptr;
        delete s;
    }
    pending_.clear();
    // Freezes the ages while the clock can still be read; fill_info gives them for a socket that
    // outlives its manager.
    double t = now();
    for (auto& [id, s] : byId_) {
        s->detachedSinceRecv_ = t - s->engine_->last_receive();
        s->detachedSinceSend_ = t - s->engine_->last_send();
        s->close(RC_disposed);
        s->mgr_ = nullptr;
    }
    byId_.clear();
    byPeer_.clear();
    // The watcher goes first, as it watches the handle closed on the next line.
    if (watcher_ != nullptr) platform::watcher_destroy(watcher_);
    if (handle_ != platform::kNoHandle) platform::close(handle_);
    delete this;
}

// Picks one receiver: the notify in the settings, else the process-wide one, else a debug print if
// debug is set. The callback runs inside this call and may delete sockets, so callers do not use
// the socket after it.
void SessionManager::report(int severity, int option, const char* text, ISocket* socket,
                            int systemError) {
    ErrorReport r;
    r.error = RavlinError(severity, EA_session, option);
    r.error.setText(text);
    r.systemError = systemError;
    r.socket = socket;
    IErrorNotify* to =
        settings_.errorNotify != nullptr ? settings_.errorNotify : process_error_notify();
    if (to != nullptr) {
        to->on_error(r);
    } else if (settings_.debug) {
        debug_printf("Ravlin: sessions: %s\n", text);
    }
}

// Reads the options as they stand now, so a later set_option changes new sessions and not the
// engines already made. The peer's limits start as a copy of our own and are replaced when
// establish brings the real ones.
Config SessionManager::session_config() const {
    Config c;
    c.local = window_of(settings_, window_);
    c.peer = c.local;
    c.sendBytes = settings_.queueSize;
    c.sendMessages = settings_.maxMessageCount;
    c.pathSize = pathSize_;
    c.keepAliveInterval = settings_.keepAliveInterval;
    c.peerTimeout = settings_.peerTimeout;
    return c;
}

// Zero is never given out, because an engine holds 0 as the peer's id until it knows the real one.
// Ids in use are skipped, since incoming data is routed by id.
std::uint32_t SessionManager::new_id() {
    for (;;) {
        std::uint32_t id = ids_();
        if (id != 0 && byId_.count(id) == 0) return id;
    }
}

unsigned short SessionManager::local_port() const {
    return handle_ == platform::kNoHandle ? 0 : platform::local_port(handle_);
}

void SessionManager::fill_info(RavlinManagerInfo* full) const {
    full->localPort = local_port();
    // Counts sockets the host holds, including its own connects still under way; those waiting for
    // accept are in pending instead.
    unsigned peers = 0;
    for (auto& [id, s] : byId_)
        if (s->accepted_ && s->phase_ != SessionSocket::Phase::closed) ++peers;
    full->peers = peers;
    full->pending = static_cast<unsigned>(pending_.size());
    full->admissionsRefused = admissionsRefused_;
    full->acceptFailures = 0;
    std::uint64_t ms = messagesSent_, bs = bytesSent_, mr = messagesReceived_, br = bytesReceived_;
    for (auto& [id, s] : byId_) {
        const Figures& f = s->engine_->figures();
        ms += f.messagesSent;
        bs += f.bytesSent;
        mr += f.messagesReceived;
        br += f.bytesReceived;
    }
    full->messagesSent = ms;
    full->bytesSent = bs;
    full->messagesReceived = mr;
    full->bytesReceived = br;
}

// Returns 1 when the value is taken and -1 when it is not. The checks are written as !(in range)
// so that NaN, which fails every comparison, is refused too, and the range is tested before the
// casts so they cannot overflow.
int SessionManager::set_option(int option, double value) {
    switch (option) {
        case RO_maxPending:
            if (!(value >= 1 && value <= 1048576) || value != std::floor(value)) return -1;
            maxPending_ = static_cast<std::uint32_t>(value);
            return 1;
        case RO_connectTimeout:
            if (!(value >= 0.001 && value <= 86400)) return -1;
            connectTimeout_ = value;
            return 1;
        case RO_pendingTimeout:
            return value >= 0 && value <= 86400 ? 1 : -1;
        case RO_sessionPathSize:
            if (!(value >= kMinPathSize && value <= kMaxPathSize) || value != std::floor(value))
                return -1;
            pathSize_ = static_cast<std::size_t>(value);
            return 1;
        case RO_sessionReceiveWindow:
            if (!(value >= 0 && value <= kMaxWindow) || value != std::floor(value)) return -1;
            // Zero restores the default of 256 KiB.
            window_ = value == 0 ? kDefaultWindow : static_cast<std::uint32_t>(value);
            return 1;
        case RO_sessionLaneWeight0:
        case RO_sessionLaneWeight1:
        case RO_sessionLaneWeight2:
        case RO_sessionLaneWeight3: {
            if (!(value >= 1 && value <= 1000) || value != std::floor(value)) return -1;
            // Relies on the four lane options having consecutive values, so the difference is the
            // lane, 0 to 3. The weight is kept for sessions made later and also given to those
            // that exist.
            unsigned lane = static_cast<unsigned>(option - RO_sessionLaneWeight0);
            laneWeights_[lane] = static_cast<unsigned>(value);
            for (auto& [id, s] : byId_)
                s->engine_->set_lane_weight(static_cast<std::uint8_t>(lane), laneWeights_[lane]);
            return 1;
        }
        default:
            return -1;
    }
}

// ---- connect and accept ----

int SessionManager::connect(const char* host, unsigned short port, ISocket** socket) {
    return connect_with(host, port, connectTimeout_, socket);
}

int SessionManager::connect_with(const char* host, unsigned short port, double timeout,
                                 ISocket** socket) {
    if (socket == nullptr) return -1;
    *socket = nullptr;
    if (host == nullptr) return -1;
    std::vector<platform::Address> found;
    // Just the first address found is tried; if it does not answer, the connect fails at its
    // deadline without moving to the next one.
    int failed = platform::resolve(host, port, ipv6_, &found);
    if (failed != 0 || found.empty()) {
        report(ES_error, EO_badAddress, "connect: the host name did not resolve", nullptr, failed);
        return -1;
    }
    double t = now();
    auto* s = new SessionSocket(this, new_id(), found.front(), true, session_config(), t);
    for (std::uint8_t l = 0; l < kLanes; ++l) s->engine_->set_lane_weight(l, laneWeights_[l]);
    // The host holds this socket from the start, so poll may list it and service must never free
    // it.
    s->accepted_ = true;
    // Zero, a negative value or NaN falls back to the manager's connect timeout.
    s->connectDeadline_ = t + (timeout > 0 ? timeout : connectTimeout_);
    if (handshakes_ != nullptr) s->handshake_ = handshakes_->make(true);
    byId_[s->localId_] = s;
    // The initial leaves at once, but the rest of the exchange happens in later polls, so a return
    // of 1 means "started" and not "connected". The send time is kept to measure the round trip
    // when the cookie comes.
    Opening o;
    o.type = kInitial;
    o.clientId = s->localId_;
    auto bytes = write_opening(o);
    send_to(s->peer_, bytes.data(), bytes.size());
    s->openingSentAt_ = t;
    s->nextResend_ = t + s->resendInterval_;
    *socket = s;
    return 1;
}

// Hands out waiting sockets in order of arrival and never waits. From here they belong to the
// host, and service no longer frees them when they close.
int SessionManager::accept(ISocket** sockets, int count) {
    if (sockets == nullptr || count <= 0) return 0;
    int n = 0;
    while (n < count && !pending_.empty()) {
        SessionSocket* s = pending_.front();
        pending_.pop_front();
        s->accepted_ = true;
        // Messages may have come in before the accept. Clearing the count makes the next service
        // see them as new, and the mark below lists the socket even without further traffic.
        s->seenMessages_ = 0;
        if (s->engine_->queued_in_messages() > 0 || s->is_closed()) s->listPending_ = true;
        sockets[n++] = s;
    }
    if (n > 0) refresh_signal(now());
    return n;
}

// Called from the destructor, so it changes byId_ whenever a socket is deleted; a loop over byId_
// must therefore not delete sockets as it goes. Client sessions were never put in byPeer_, whose
// key is the address plus the id the client chose.
void SessionManager::forget(SessionSocket* s) {
    byId_.erase(s->localId_);
    if (!s->client_) byPeer_.erase({s->key_, s->engine_->dest_id()});
    pending_.erase(std::remove(pending_.begin(), pending_.end(), s), pending_.end());
    active_.erase(std::remove(active_.begin(), active_.end(), s), active_.end());
}

// ---- datagrams ----

void SessionManager::send_to(const platform::Address& to, const std::uint8_t* data,
                             std::size_t size) {
    // Peers are kept unmapped, but a dual-stack socket takes IPv4 destinations in mapped form
    // only.
    platform::Address dest = ipv6_ ? platform::mapped(to) : to;
    long sent = platform::io().send_to(handle_, data, size, dest);
    if (sent < 0) {
        int e = platform::last_socket_error();
        // Stops flush for all sessions until the next poll cycle clears the flag and tries again.
        if (platform::is_would_block(e)) sendBlocked_ = true;
        return;  // a lost datagram: the engines recover from it as from any loss
    }
    ++datagramsOut_;
    bytesOut_ += size;
}

void SessionManager::receive_all(double now) {
    for (int i = 0; i < kReceivesPerCycle; i += kReceiveBatch) {
        for (int j = 0; j < kReceiveBatch; ++j) {
            inBatch_[j].data = inSlots_.get() + j * kMaxDatagram;
            inBatch_[j].size = kMaxDatagram;
        }
        int got = platform::receive_batch(handle_, inBatch_.data(), kReceiveBatch);
        for (int j = 0; j < got; ++j) {
            const platform::Datagram& d = inBatch_[j];
            // A negative length marks a slot that holds no usable datagram.
            if (d.length < 0) continue;
            auto* bytes = static_cast<std::uint8_t*>(d.data);
            std::size_t left = static_cast<std::size_t>(d.length);
            // A coalesced run is cut at the segment size: 3000 bytes with a segment of 1200 become
            // 1200, 1200 and 600. Without a segment size the whole slot is one datagram. The loop
            // tests at its end, so an empty datagram is still counted before dispatch drops it.
            std::size_t step = d.segment > 0 ? d.segment : left;
            do {
                std::size_t n = std::min(step, left);
                ++datagramsIn_;
                bytesIn_ += n;
                dispatch(d.address, bytes, n, now);
                bytes += n;
                left -= n;
            } while (left > 0);
        }
        // A batch that is not full means the socket is drained for now; a failed call ends here as
        // well.
        if (got < kReceiveBatch) return;
    }
}

void SessionManager::dispatch(const platform::Address& from, std::uint8_t* data, std::size_t size,
                              double now) {
    // Anything too short for a version and type byte, or of another version, is dropped without an
    // answer.
    if (size < 2 || data[0] != kVersion) return;
    AddressKey key = address_key(from);
    if (data[1] == kData) {
        DataHeader h;
        if (!read_data_header(data, size, &h)) return;
        auto it = byId_.find(h.destId);
        // Another port or address with a known id is not that peer.
        if (it == byId_.end() || it->second->key_ != key) return;
        SessionSocket* s = it->second;
        // Data that overtakes the accept is dropped, because this side does not yet have the
        // server's id or, in a sealed session, its keys.
        if (s->phase_ == SessionSocket::Phase::connecting) return;
        s->engine_->on_packet(data, size, now);
        return;
    }
    Opening o;
    if (!read_opening(data, size, &o)) return;
    on_opening(from, key, o, size, now);
}

void SessionManager::on_opening(const platform::Address& from, const AddressKey& key,
                                const Opening& o, std::size_t size, double now) {
    if (o.type == kInitial) {
        if (!settings_.accepting) return;
        Opening c;
        c.type = kCookie;
        c.clientId = o.clientId;
        // The cookie is made from the address, the client id and the time, so the server can check
        // it later without having stored anything.
        cookies_.make(key.data(), key.size(), o.clientId, now, c.cookie);
        // The limits let the client send its first data with the connect.
        c.hasLimits = true;
        c.limits = window_of(settings_, window_);
        auto bytes = write_opening(c);
        // An address not yet proven must not draw a larger answer than it sent.
        if (bytes.size() > size) return;
        ++cookiesSent_;
        send_to(from, bytes.data(), bytes.size());
        return;
    }
    if (o.type == kCookie || o.type == kAccept) {
        auto it = byId_.find(o.clientId);
        if (it == byId_.end()) return;
        SessionSocket* s = it->second;
        // Only a connecting client at the expected address goes on, so a repeated accept cannot
        // establish an open session twice.
        if (!s->client_ || s->key_ != key || s->phase_ != SessionSocket::Phase::connecting) return;
        if (o.type == kCookie) {
            if (s->haveCookie_) return;  // an answer to an initial sent again
            std::memcpy(s->cookie_, o.cookie, kCookieSize);
            s->haveCookie_ = true;
            // The connect is sent again after the round trip the initial took
            // (when it was sent once), with room for the jitter of a second one.
            s->resendInterval_ = kFirstResend;
            // After a resend nobody can tell which initial was answered, so the measured time is
            // used only if there was one. A round trip of 40 ms gives 60 ms; 4 ms would give 6 and
            // is raised to 10; 300 ms would give 450 and is cut to 250.
            if (!s->openingResent_)
                s->resendInterval_ = std::clamp(kConnectResendRtts * (now - s->openingSentAt_),
                                                kMinConnectResend, kFirstResend);
            s->nextResend_ = now;  // the connect leaves in this cycle's service
            // A server that told its limits takes the first data with the connect
            // (not sealed sessions: their keys come with the accept).
            if (o.hasLimits && s->handshake_ == nullptr) {
                // The server's id is still unknown, hence the 0; the accept establishes again with
                // the real one. Until then the phase stays connecting, and data leaves just inside
                // connects.
                std::size_t dropped = s->engine_->establish(0, o.limits, now);
                s->earlyAllowed_ = true;
                if (dropped > 0)
                    report(ES_warning, EO_invalidParameters,
                           "messages longer than the peer takes were dropped", s);
            }
            return;
        }
        if (s->handshake_ != nullptr) {
            if (!s->handshake_->client_finish(o.handshake)) {
                s->close(RC_handshakeFailed);
                report(ES_error, EO_peerRefusedConnection,
                       "connect: the sealed handshake failed (not the pinned server key?)", s);
                return;
            }
            // Set before the phase turns open, because from then on dispatch and service pass
            // packets through the engine.
            s->engine_->set_sealer(s->handshake_->sealer());
        }
        std::size_t dropped = s->engine_->establish(o.serverId, o.limits, now);
        s->phase_ = SessionSocket::Phase::open;
        // Makes poll show the socket, which is how the host learns that its connect went through.
        s->listPending_ = true;
        if (dropped > 0)
            report(ES_warning, EO_invalidParameters,
                   "messages longer than the peer takes were dropped", s);
        return;
    }
    // A connect: the cookie proves the sender has this address.
    if (!settings_.accepting) return;
    // Comes before any lookup or allocation, so a sender without a valid cookie costs no memory.
    if (!cookies_.check(key.data(), key.size(), o.clientId, now, o.cookie)) return;
    // A resent connect must not create a second session, and the address plus the client's own id
    // tells it apart from another client behind the same address.
    auto known = byPeer_.find({key, o.clientId});
    if (known != byPeer_.end()) {
        // Its accept was lost: the same answer again.
        const auto& a = known->second->acceptBytes_;
        if (!a.empty() && a.size() <= size) send_to(from, a.data(), a.size());
        return;
    }
    // No answer is given when the queue is full. The client keeps resending its connect until its
    // deadline, so it can still get in once accept has made room.
    if (pending_.size() >= maxPending_) {
        ++admissionsRefused_;
        return;
    }
    Opening a;
    a.type = kAccept;
    a.clientId = o.clientId;
    a.limits = window_of(settings_, window_);
    std::unique_ptr<Handshake> hs;
    // The handshake is answered before the session exists, so a failed one leaves nothing to undo.
    if (handshakes_ != nullptr) {
        hs = handshakes_->make(false);
        if (!hs->server_answer(o.handshake, &a.handshake)) {
            // A refusal (when the handshake gives one) keeps nothing here and tells
            // the client at once; it is never larger than the connect.
            if (!a.handshake.empty() && a.handshake.size() <= o.handshake.size()) {
                auto refusal = write_opening(a);
                if (refusal.size() <= size) send_to(from, refusal.data(), refusal.size());
            }
            return;
        }
        if (a.handshake.size() > o.handshake.size()) return;
    }
    auto* s = new SessionSocket(this, new_id(), from, false, session_config(), now);
    for (std::uint8_t l = 0; l < kLanes; ++l) s->engine_->set_lane_weight(l, laneWeights_[l]);
    s->handshake_ = std::move(hs);
    if (s->handshake_ != nullptr) s->engine_->set_sealer(s->handshake_->sealer());
    // Has to come after the sealer and before the early data, since the engine needs the client's
    // id and limits to handle that first packet.
    s->engine_->establish(o.clientId, o.limits, now);
    s->phase_ = SessionSocket::Phase::open;
    if (!o.early.empty() && s->handshake_ == nullptr) {
        // The client's first data, now that its cookie proved its address.
        std::vector<std::uint8_t> early = o.early;
        s->engine_->on_packet(early.data(), early.size(), now);
    }
    a.serverId = s->localId_;
    // Kept for the life of the session so that a repeated connect gets the very same answer, with
    // the same server id and handshake.
    s->acceptBytes_ = write_opening(a);
    byId_[s->localId_] = s;
    byPeer_[{key, o.clientId}] = s;
    pending_.push_back(s);
    admittedInPoll_ = true;
    if (s->acceptBytes_.size() <= size)
        send_to(from, s->acceptBytes_.data(), s->acceptBytes_.size());
}

// ---- the poll loop ----

void SessionManager::mark(SessionSocket* s) {
    // Stays set until poll reports the socket; for one not yet accepted, that means until after
    // the accept.
    s->listPending_ = true;
}

void SessionManager::flush(SessionSocket* s, double now) {
    // Everything the engine releases now goes out in as few sends as batches.
    platform::Address dest = ipv6_ ? platform::mapped(s->peer_) : s->peer_;
    // At most 256 datagrams, four full batches, leave per call, so one busy session cannot hold up
    // the others.
    for (int made = 0; made < 256 && !sendBlocked_;) {
        int n = 0;
        while (n < kSendBatch && made < 256) {
            std::uint8_t* slot = outSlots_.get() + n * kMaxDatagram;
            std::size_t size = s->engine_->next_datagram(slot, now);
            if (size == 0) break;
            outBatch_[n].data = slot;
            outBatch_[n].size = size;
            outBatch_[n].address = dest;
            ++n;
            ++made;
        }
        if (n == 0) return;
        platform::send_batch(handle_, outBatch_.data(), n, &sendBlocked_);
        for (int i = 0; i < n; ++i) {
            // Datagrams the system did not take are left out of the counts; the engine has already
            // released them and treats them like any lost packet.
            if (outBatch_[i].length < 0) continue;
            ++datagramsOut_;
            bytesOut_ += outBatch_[i].size;
        }
        // A partly filled batch means the engine had nothing more to release.
        if (n < kSendBatch) return;
    }
}

void SessionManager::service(double now) {
    // Deleting a socket erases it from byId_, which would break the walk below, so sockets to free
    // are collected first. Reports carry ids rather than pointers, as a pointer could be stale by
    // the time its turn comes.
    std::vector<SessionSocket*> gone;
    // Reported after the walk: the host's callback may delete any socket.
    std::vector<std::pair<std::uint32_t, int>> reports;
    for (auto& [id, s] : byId_) {
        if (s->phase_ == SessionSocket::Phase::connecting) {
            // The deadline is tested before the resend, so no further opening goes out for a
            // connect that has run out of time.
            if (now >= s->connectDeadline_) {
                s->close(RC_connectFailed);
                reports.emplace_back(id, EO_peerRefusedConnection);
                continue;
            }
            if (now >= s->nextResend_) {
                Opening o;
                // Whether a cookie has come decides the stage: without one the initial is
                // repeated, with one the connect is sent.
                o.type = s->haveCookie_ ? kConnect : kInitial;
                o.clientId = s->localId_;
                std::memcpy(o.cookie, s->cookie_, kCookieSize);
                o.limits = window_of(settings_, window_);
                if (s->haveCookie_ && s->handshake_ != nullptr)
                    o.handshake = s->handshake_->client_hello();
                if (s->haveCookie_ && s->earlyAllowed_ && !s->earlyMade_) {
                    // The session's first packet, made once and sent with every connect.
                    s->earlyMade_ = true;
                    // Leaves room for the connect's own fields, so that it and the first data fit
                    // into one datagram of the session's size.
                    std::size_t most = s->engine_->max_datagram() - kConnectSize - 2;
                    std::size_t n = s->engine_->shutting_down()
                                        ? 0
                                        : s->engine_->next_datagram(out_.data(), now, most);
                    s->early_.assign(out_.begin(), out_.begin() + static_cast<long>(n));
                }
                if (o.type == kConnect) o.early = s->early_;
                // From now on the round trip of the initial cannot be measured, which on_opening
                // takes into account when the cookie comes.
                if (o.type == kInitial && s->openingSentAt_ >= 0) s->openingResent_ = true;
                auto bytes = write_opening(o);
                send_to(s->peer_, bytes.data(), bytes.size());
                s->nextResend_ = now + s->resendInterval_;
                s->resendInterval_ = std::min(kMaxResendInterval, s->resendInterval_ * 2);
            }
            continue;
        }
        Session& e = *s->engine_;
        // What the host put since the last cycle counts: sending it makes room.
        s->seenQueuedOut_ = std::max(s->seenQueuedOut_, e.queued_out_messages());
        e.on_time(now);
        flush(s, now);
        // Activity: messages arrived, or sending made room to put more.
        if (e.figures().messagesReceived != s->seenMessages_ ||
            e.queued_out_messages() < s->seenQueuedOut_) {
            // If 5 messages were queued before the flush and 3 after, the socket is marked because
            // room appeared; if nothing left and nothing arrived, it is not.
            s->seenMessages_ = e.figures().messagesReceived;
            mark(s);
        }
        s->seenQueuedOut_ = e.queued_out_messages();
        // Takes over the engine's end once, as the phase is no longer open afterwards. A timeout
        // is also reported as a note; other reasons show in the socket's state and closeReason.
        if (s->phase_ == SessionSocket::Phase::open && e.state() == State::closed) {
            s->phase_ = SessionSocket::Phase::closed;
            s->closeReason_ = close_reason(e.closed_reason());
            mark(s);
            if (!s->accepted_)
                gone.push_back(s);
            else if (s->closeReason_ == RC_timedOut)
                reports.emplace_back(id, EO_peerTimedOut);
        }
    }
    // Sessions that closed before the host took them are the manager's to free.
    for (SessionSocket* s : gone) delete s;
    // Each id is looked up again, because the callback for an earlier report may have deleted this
    // socket.
    for (auto& [id, option] : reports) {
        auto it = byId_.find(id);
        if (it == byId_.end()) continue;
        if (option == EO_peerTimedOut)
            report(ES_note, option, "the peer timed out", it->second);
        else
            report(ES_error, option, "connect: no answer from the peer", it->second);
    }
}

// The earliest time at which some session needs service, or infinity when none does. It can lie in
// the past, which callers treat as due now.
double SessionManager::next_wake(double now) const {
    double t = std::numeric_limits<double>::infinity();
    for (auto& [id, s] : byId_) {
        if (s->phase_ == SessionSocket::Phase::connecting)
            t = std::min({t, s->nextResend_, s->connectDeadline_});
        else
            t = std::min(t, s->engine_->next_deadline(now));
    }
    return t;
}

// Sockets not yet accepted do not count, since poll could not list them.
bool SessionManager::host_work_waits() const {
    for (auto& [id, s] : byId_)
        if (s->listPending_ && s->accepted_) return true;
    return false;
}

void SessionManager::signal_host(bool on) {
    if (watcher_ != nullptr) platform::watcher_signal(watcher_, on);
}

void SessionManager::refresh_signal(double now) {
    if (watcher_ == nullptr) return;
    // Peers admitted by the last poll wake the host once, not at every poll
    // while it leaves them waiting for accept.
    bool admitted = admittedInPoll_ && !pending_.empty();
    // Sets or clears the signal, so one raised earlier by put goes off once its work is done. A
    // session that is due does not count while sending is blocked, as the host would then be woken
    // again and again without getting anything sent.
    signal_host(admitted || host_work_waits() || (!sendBlocked_ && next_wake(now) <= now));
}

// Returns 0 when poll has work now, including datagrams already waiting, -1 when there is no
// deadline at all, and otherwise the seconds left. An overdue deadline gives 0, so it is not
// mistaken for the -1.
double SessionManager::seconds_to_deadline() {
    if (host_work_waits()) return 0;
    platform::Handle h = handle_;
    platform::HandleSet read{1, 1, &h};
    if (platform::wait_ready(&read, nullptr, nullptr, handle_, 0, 0) > 0) return 0;
    double t = now();
    double wake = next_wake(t);
    if (std::isinf(wake)) return -1;
    return std::max(wake - t, 0.0);
}

// The watcher is made on the first call, and a failure is remembered rather than tried again. It
// fires on incoming datagrams by itself; the refresh adds work that was already waiting.
int SessionManager::wait_handle() {
    if (!watcherMade_) {
        watcherMade_ = true;
        watcher_ = platform::watcher_create();
        if (watcher_ != nullptr &&
            !platform::watcher_set(watcher_, handle_, 0, platform::kWatchRead)) {
            platform::watcher_destroy(watcher_);
            watcher_ = nullptr;
        }
        refresh_signal(now());
    }
    return platform::watcher_descriptor(watcher_);
}

int SessionManager::poll(double timeout, ISocket** active, int maxActive) {
    if (maxActive < 1 || active == nullptr) {
        report(ES_error, EO_invalidParameters, "poll: maxActive");
        return -1;
    }
    std::fill(active, active + maxActive, nullptr);
    // Negative values and NaN become 0, which still runs one full cycle.
    if (!(timeout >= 0)) timeout = 0;
    const double end = now() + timeout;
    std::vector<INotify*> notified;
    int listed = 0;
    // Cleared once per poll and not per cycle, so a peer admitted in an early cycle still counts
    // for the signal at the end.
    admittedInPoll_ = false;
    for (;;) {
        double t = now();
        // Receiving comes first so that acknowledgements and fresh data reach the engines before
        // their timers are judged. The blocked flag is cleared in between, which gives sending a
        // new try in each cycle.
        receive_all(t);
        sendBlocked_ = false;
        service(t);
        for (auto& [id, s] : byId_) {
            if (!s->listPending_ || !s->accepted_) continue;
            if (s->notify_ != nullptr) {
                s->listPending_ = false;
                // Several sockets may share one notify object, which is then called once per poll.
                if (std::find(notified.begin(), notified.end(), s->notify_) == notified.end())
                    notified.push_back(s->notify_);
            } else if (listed < maxActive) {
                // A socket that does not fit into the host's array keeps its mark, so the next
                // poll lists it and host_work_waits stays true.
                s->listPending_ = false;
                active[listed++] = s;
            }
        }
        t = now();
        if (listed >= maxActive || t >= end || listed > 0 || !notified.empty()) break;
        double wake = std::min(end, next_wake(t));
        // Some session is due already, so another cycle runs without waiting.
        if (wake <= t) continue;
        platform::Handle h = handle_;
        platform::HandleSet read{1, 1, &h};
        double wait = wake - t;
        // Splits the wait for the system call: 1.25 s becomes 1 and 250000 microseconds.
        long sec = static_cast<long>(wait);
        long usec = static_cast<long>((wait - static_cast<double>(sec)) * 1e6);
        platform::wait_ready(&read, nullptr, nullptr, handle_, sec, usec);
    }
    // Comes before the callbacks, so that a put made inside one raises the signal and it stays on.
    // The callbacks run after the walks over byId_, because they may delete or connect sockets.
    refresh_signal(now());
    for (INotify* n : notified) n->on_activity();
    return listed;
}

}  // namespace session
}  // namespace ravlin
