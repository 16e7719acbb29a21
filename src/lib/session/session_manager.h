// A socket manager whose peers are sessions over UDP: one datagram socket,
// stateless admission by cookie, and one session engine per peer.
#ifndef RAVLIN_SESSION_SESSION_MANAGER_H
#define RAVLIN_SESSION_SESSION_MANAGER_H

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../platform/platform.h"
#include "../socketbase/manager_keys.h"
#include "cookie.h"
#include "ravlin/host.h"
#include "ravlin/sockets.h"
#include "seal.h"
#include "session.h"

namespace ravlin {
namespace session {

class SessionManager;

/// The sender's address in one fixed encoding (family, port, address bytes): the
/// key of the peer tables and the cookie's input. Built without allocating, as
/// it is for every datagram received.
struct AddressKey {
    std::array<std::uint8_t, 19> bytes{};
    std::uint8_t length = 0;

    const std::uint8_t* data() const { return bytes.data(); }
    std::size_t size() const { return length; }
    bool operator==(const AddressKey& o) const {
        return length == o.length && std::memcmp(bytes.data(), o.bytes.data(), length) == 0;
    }
    bool operator!=(const AddressKey& o) const { return !(*this == o); }
    bool operator<(const AddressKey& o) const {
        if (length != o.length) return length < o.length;
        return std::memcmp(bytes.data(), o.bytes.data(), length) < 0;
    }
};

/// Figures of a manager's datagrams, for tests of admission.
struct DatagramFigures {
    std::uint64_t in, bytesIn, out, bytesOut, cookies;
};

class SessionSocket final : public ISocket {
  public:
    enum class Phase { connecting, open, closed };

    SessionSocket(SessionManager* mgr, std::uint32_t localId, const platform::Address& peer,
                  bool client, const Config& config, double now);
    ~SessionSocket() override;

    sockaddr_in address() override;
    int get_message(void* data, unsigned int size) override;
    int put_message(const void* data, unsigned int size) override;
    bool is_closed() override { return phase_ == Phase::closed; }

    int put(const void* data, unsigned int size, unsigned delivery, unsigned lane);
    bool shut_down();
    /// Whether put_message of `size` bytes would be taken now.
    bool fits(unsigned int size) const;
    void fill_info(RavlinSocketInfo* full) const;
    const platform::Address& peer() const { return peer_; }
    void set_notify(INotify* n) { notify_ = n; }
    /// The static key the peer proved in a sealed handshake; false for none.
    bool peer_key(std::uint8_t* out) const {
        return handshake_ != nullptr && phase_ != Phase::connecting && handshake_->peer_key(out);
    }

  private:
    friend class SessionManager;

    /// Figures of a manager's datagrams, for tests of admission.
    struct DatagramFigures {
        std::uint64_t in, bytesIn, out, bytesOut, cookies;
    };

    void close(int reason);

    SessionManager* mgr_;
    std::uint32_t localId_;
    platform::Address peer_;
    AddressKey key_;
    bool client_;
    Phase phase_ = Phase::connecting;
    int closeReason_ = RC_none;
    bool accepted_ = false;
    bool listPending_ = false;
    INotify* notify_ = nullptr;
    std::unique_ptr<Session> engine_;
    std::unique_ptr<Handshake> handshake_;
    // Client side of the opening exchange.
    std::uint8_t cookie_[kCookieSize] = {};
    bool haveCookie_ = false;
    double nextResend_ = 0;
    double resendInterval_ = 0.25;
    double openingSentAt_ = -1;   // when the first initial left
    bool openingResent_ = false;  // the initial left more than once
    bool earlyAllowed_ = false;   // the cookie told the server's limits
    bool earlyMade_ = false;
    std::vector<std::uint8_t> early_;  // the first data packet, sent with each connect
    double connectDeadline_ = 0;
    // Server side: the accept, sent again when a connect repeats.
    std::vector<std::uint8_t> acceptBytes_;
    std::uint64_t seenMessages_ = 0;
    std::size_t seenQueuedOut_ = 0;
    double detachedSinceRecv_ = 0;
    double detachedSinceSend_ = 0;
};

class SessionManager final : public ISocketManager {
  public:
    /// Null (with a report) when the socket cannot be opened.
    static SessionManager* create(const RavlinSettings& settings);

    int poll(double timeout, ISocket** active, int maxActive) override;
    int accept(ISocket** sockets, int count) override;
    int connect(const char* host, unsigned short port, ISocket** socket) override;
    void dispose() override;

    int connect_with(const char* host, unsigned short port, double timeout, ISocket** socket);
    int set_option(int option, double value);
    unsigned short local_port() const;
    void fill_info(RavlinManagerInfo* full) const;
    void set_handshake_factory(HandshakeFactory* f) { handshakes_ = f; }
    /// Keys of sealed sessions; seal_with_keys() makes every later session sealed.
    ManagerKeys& keys() { return keys_; }
    void seal_with_keys();
    double now() const;
    DatagramFigures datagram_figures() const {
        return {datagramsIn_, bytesIn_, datagramsOut_, bytesOut_, cookiesSent_};
    }
    /// Seconds until a poll(0) has work: 0 when datagrams or sockets to list
    /// wait, -1 when nothing is due.
    double seconds_to_deadline();
    /// A descriptor readable while poll(0) would find work; -1 where the
    /// platform has no watcher.
    int wait_handle();

  private:
    friend class SessionSocket;
    SessionManager(const RavlinSettings& settings);
    ~SessionManager();
    bool open();
    Config session_config() const;
    std::uint32_t new_id();
    void report(int severity, int option, const char* text, ISocket* socket = nullptr,
                int systemError = 0);
    void send_to(const platform::Address& to, const std::uint8_t* data, std::size_t size);
    void receive_all(double now);
    void dispatch(const platform::Address& from, std::uint8_t* data, std::size_t size, double now);
    void on_opening(const platform::Address& from, const AddressKey& key, const Opening& o,
                    std::size_t size, double now);
    void service(double now);
    void flush(SessionSocket* s, double now);
    void mark(SessionSocket* s);
    double next_wake(double now) const;
    void forget(SessionSocket* s);
    /// Whether sockets wait to be listed, or peers to be accepted.
    bool host_work_waits() const;
    /// Keeps the wait handle readable while `on` (for work the socket does not show).
    void signal_host(bool on);
    void refresh_signal(double now);

    RavlinSettings settings_;
    platform::Handle handle_ = platform::kNoHandle;
    bool ipv6_ = false;
    CookieJar cookies_;
    std::mt19937 ids_;
    std::map<std::uint32_t, SessionSocket*> byId_;
    std::map<std::pair<AddressKey, std::uint32_t>, SessionSocket*> byPeer_;
    std::deque<SessionSocket*> pending_;
    std::vector<SessionSocket*> active_;
    std::vector<std::uint8_t> out_;
    // Room for one batch of datagrams each way, one slot of kMaxPathSize bytes
    // per datagram; left uninitialised, so only the pages datagrams use are touched.
    std::unique_ptr<std::uint8_t[]> inSlots_;
    std::unique_ptr<std::uint8_t[]> outSlots_;
    std::vector<platform::Datagram> inBatch_;
    std::vector<platform::Datagram> outBatch_;
    HandshakeFactory* handshakes_ = nullptr;
    ManagerKeys keys_;
    std::unique_ptr<HandshakeFactory> sealed_;  // the Noise handshakes over keys_
    std::int64_t start_;
    std::size_t pathSize_ = kDefaultPathSize;
    std::uint32_t window_ = 256 * 1024;
    unsigned laneWeights_[kLanes] = {1, 1, 1, 1};
    double connectTimeout_ = 5.0;
    std::uint32_t maxPending_ = 1024;
    bool sendBlocked_ = false;
    // The host's wait handle: the datagram socket and a signal, made when first asked for.
    platform::Watcher* watcher_ = nullptr;
    bool watcherMade_ = false;
    bool admittedInPoll_ = false;
    // Figures.
    std::uint64_t admissionsRefused_ = 0;
    std::uint64_t cookiesSent_ = 0;
    std::uint64_t datagramsIn_ = 0, bytesIn_ = 0, datagramsOut_ = 0, bytesOut_ = 0;
    std::uint64_t messagesSent_ = 0, bytesSent_ = 0, messagesReceived_ = 0, bytesReceived_ = 0;
};

/// The session manager behind `manager`, or null for another kind.
SessionManager* as_session_manager(ISocketManager* manager);
/// The session socket behind `socket`, or null for another kind.
SessionSocket* as_session_socket(ISocket* socket);

}  // namespace session
}  // namespace ravlin

#endif
