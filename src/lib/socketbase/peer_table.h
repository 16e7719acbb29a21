// The manager's peers: by key in ascending order, by address over UDP, the
// ones handed to the host, the ids of UDP peers, how many accepted peers are
// open, the traffic of deleted ones, and the storage of sockets deleted
// during a pass, which is freed when the pass ends.
#ifndef RAVLIN_PEER_TABLE_H
#define RAVLIN_PEER_TABLE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../platform/platform.h"

namespace ravlin {

class Socket;

namespace test {
class ManagerProbe;
}

// Peer addresses as hash keys: the family, the address and the port (and, for
// IPv6, the scope) identify a peer; the rest of the record does not. Peers are
// keyed unmapped, so an IPv4 peer has one key whichever socket family it arrived on.
struct AddressEqual {
    bool operator()(const platform::Address& a, const platform::Address& b) const {
        if (a.family() != b.family()) return false;
        if (!a.is_ipv6()) {
            return a.v4.sin_addr.s_addr == b.v4.sin_addr.s_addr && a.v4.sin_port == b.v4.sin_port;
        }
        return std::memcmp(&a.v6.sin6_addr, &b.v6.sin6_addr, sizeof a.v6.sin6_addr) == 0 &&
               a.v6.sin6_port == b.v6.sin6_port && a.v6.sin6_scope_id == b.v6.sin6_scope_id;
    }
};

struct AddressHash {
    std::size_t operator()(const platform::Address& a) const {
        // FNV-1a over the fields AddressEqual compares.
        std::uint64_t h = 14695981039346656037ull;
        auto mix = [&h](const void* data, std::size_t size) {
            const auto* p = static_cast<const unsigned char*>(data);
            for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
        };
        const std::uint16_t family = static_cast<std::uint16_t>(a.family());
        mix(&family, sizeof family);
        if (!a.is_ipv6()) {
            mix(&a.v4.sin_addr.s_addr, sizeof a.v4.sin_addr.s_addr);
            mix(&a.v4.sin_port, sizeof a.v4.sin_port);
        } else {
            mix(&a.v6.sin6_addr, sizeof a.v6.sin6_addr);
            mix(&a.v6.sin6_port, sizeof a.v6.sin6_port);
            mix(&a.v6.sin6_scope_id, sizeof a.v6.sin6_scope_id);
        }
        return static_cast<std::size_t>(h);
    }
};

// Traffic of one socket, or summed over the sockets of a manager. Empty
// messages (keep-alives, hellos) are counted apart from the others.
struct Traffic {
    std::uint64_t messagesSent = 0;
    std::uint64_t bytesSent = 0;
    std::uint64_t messagesReceived = 0;
    std::uint64_t bytesReceived = 0;
    std::uint64_t keepAlivesSent = 0;
    std::uint64_t keepAlivesReceived = 0;
    std::uint64_t messagesDropped = 0;

    Traffic& operator+=(const Traffic& other) {
        messagesSent += other.messagesSent;
        bytesSent += other.bytesSent;
        messagesReceived += other.messagesReceived;
        bytesReceived += other.bytesReceived;
        keepAlivesSent += other.keepAlivesSent;
        keepAlivesReceived += other.keepAlivesReceived;
        messagesDropped += other.messagesDropped;
        return *this;
    }
};

class PeerTable {
  public:
    // The handed-out and accepted peers by key: the handle in TCP mode, an id
    // from next_id in UDP mode. Walked in order by the waits and the passes.
    using Keys = std::map<std::uint32_t, Socket*>;

    PeerTable() = default;
    ~PeerTable();
    PeerTable(const PeerTable&) = delete;
    PeerTable& operator=(const PeerTable&) = delete;

    void add(std::uint32_t key, Socket* s) { keys_[key] = s; }
    // The socket under `key`; null for none.
    Socket* find(std::uint32_t key) const {
        auto it = keys_.find(key);
        return it == keys_.end() ? nullptr : it->second;
    }
    // Takes `s` out from under `key`; false when the key holds another socket or none.
    bool remove(std::uint32_t key, const Socket* s);
    std::size_t count() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }
    const Keys& by_key() const { return keys_; }

    // UDP peers by address, pending ones too.
    void add_address(const platform::Address& a, Socket* s) { addresses_[a] = s; }
    Socket* find_address(const platform::Address& a) const {
        auto it = addresses_.find(a);
        return it == addresses_.end() ? nullptr : it->second;
    }
    // Only the socket's own entry: another may have been given the address since.
    void remove_address(const platform::Address& a, const Socket* s);

    // Every socket handed to the host and not yet deleted, closed ones too:
    // dispose detaches those the host still holds.
    void hand_out(Socket* s) { handedOut_.insert(s); }
    const std::unordered_set<Socket*>& handed_out() const { return handedOut_; }
    std::unordered_set<Socket*> take_handed_out();

    // A UDP peer's key: never 0, the all-ones "no handle", `own` or a key in use.
    std::uint32_t next_id(platform::Handle own);

    // Peers handed out by accept and still open (RO_maxPeers counts them).
    void count_open() { ++acceptedOpen_; }
    void uncount_open() { --acceptedOpen_; }
    std::uint32_t open_count() const { return acceptedOpen_; }

    // The traffic of sockets already deleted, for the manager's totals.
    const Traffic& retired() const { return retired_; }

    // Removal after the pass. While a pass is on (begin_pass to end_pass, which
    // may nest), a socket's destructor unlinks it at once as ever, but its
    // storage is kept until the outermost pass ends: so a Socket* taken in the
    // pass never names a new socket, and gone() tells by its address alone,
    // without reading the destroyed object, whether it was deleted meanwhile.
    void begin_pass() { ++passes_; }
    void end_pass();
    bool in_pass() const { return passes_ > 0; }
    bool gone(const Socket* s) const { return !gone_.empty() && gone_.count(s) != 0; }
    // Called by ~Socket last: the socket leaves the handed-out set, its traffic
    // is kept, and in a pass it is noted as gone and its storage kept.
    void release(Socket* s, const Traffic& traffic);
    // Socket's operator delete: true when the storage at `p` is kept for the
    // end of the pass (the destructor that ran just before marked it).
    static bool keep_storage(void* p);
    // A detached socket's destructor: whatever it leaves is freed at once.
    static void keep_none();

  private:
    friend class test::ManagerProbe;

    Keys keys_;
    // Looked up for every datagram: a hash table, since nothing walks it in order.
    std::unordered_map<platform::Address, Socket*, AddressHash, AddressEqual> addresses_;
    std::unordered_set<Socket*> handedOut_;
    Traffic retired_;
    std::uint32_t nextId_ = 1;
    std::uint32_t acceptedOpen_ = 0;
    unsigned passes_ = 0;
    // Sockets destroyed in this pass, by address; and the storage of those
    // allocated with new, freed by end_pass.
    std::unordered_set<const Socket*> gone_;
    std::vector<void*> kept_;
};

}  // namespace ravlin

#endif
