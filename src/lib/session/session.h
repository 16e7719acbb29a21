// One session's engine: the messages of both directions, their pieces in
// packets, acknowledgements, loss recovery, congestion and flow control,
// keep-alives and the close exchange. It knows no sockets: the owner hands it
// the datagrams that arrive and the time, and sends the datagrams it makes.
#ifndef RAVLIN_SESSION_SESSION_H
#define RAVLIN_SESSION_SESSION_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "congestion.h"
#include "seal.h"
#include "wire.h"

namespace ravlin {
namespace session {

inline constexpr std::uint8_t kLanes = 4;
inline constexpr std::size_t kDefaultPathSize = 1280;
/// IPv6 and UDP headers: what a path of `pathSize` bytes leaves for a datagram.
inline constexpr std::size_t kPathOverhead = 48;
inline constexpr std::size_t kMinPathSize = 576;
inline constexpr std::size_t kMaxPathSize = 65535;

struct Config {
    Limits local;  ///< this side's largest message and incoming window
    Limits peer;   ///< the other side's, from the opening exchange
    /// Messages put and not yet sent, at most (0: as in `local`). Sent ones wait
    /// for their acknowledgement within the peer's window.
    std::uint32_t sendBytes = 0;
    std::uint32_t sendMessages = 0;
    std::size_t pathSize = kDefaultPathSize;
    double keepAliveInterval = 0;  ///< > 0: a ping after this long without sending
    double peerTimeout = 0;        ///< > 0: close after this long without hearing the peer
    double maxAckDelay = 0.025;
};

enum class State { open, closing, closed };

enum class Closed { none, peerClosed, peerAborted, shutdown, timedOut, error };

struct Figures {
    std::uint64_t packetsSent = 0;
    std::uint64_t packetsReceived = 0;
    std::uint64_t packetsLost = 0;
    std::uint64_t packetsRetransmitted = 0;
    std::uint64_t messagesSent = 0;  // messages whose last piece left
    std::uint64_t bytesSent = 0;
    std::uint64_t messagesReceived = 0;  // handed to the incoming queue
    std::uint64_t bytesReceived = 0;
    std::uint64_t messagesDropped = 0;  // unreliable ones without room, or overtaken
    std::uint64_t pingsSent = 0;
    std::uint64_t pingsReceived = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t spuriousLosses = 0;  // declared lost, acknowledged later
};

/// Sent packets by number, as a map would hold them, for numbers that only
/// grow: a ring of entries in sending order, so adding, finding a range and
/// taking one out (it is marked, and the oldest are dropped once marked) cost
/// no allocation and no tree. Iterators are positions in sending order and
/// stay valid while entries are taken out; adding may move the entries.
template <class Packet>
class PacketTable {
  public:
    struct Entry {
        std::uint32_t first = 0;
        Packet second;
        bool live = false;
    };
    class iterator {
      public:
        iterator(PacketTable* t, std::size_t at) : t_(t), at_(at) { skip(); }
        Entry& operator*() const { return t_->entry(at_); }
        Entry* operator->() const { return &t_->entry(at_); }
        iterator& operator++() {
            ++at_;
            skip();
            return *this;
        }
        iterator operator++(int) {
            iterator was = *this;
            ++*this;
            return was;
        }
        bool operator==(const iterator& o) const { return at_ == o.at_; }
        bool operator!=(const iterator& o) const { return at_ != o.at_; }

      private:
        friend class PacketTable;
        void skip() {
            while (at_ < t_->end_at() && !t_->entry(at_).live) ++at_;
        }
        PacketTable* t_;
        std::size_t at_;  // counted from the first entry ever added
    };

    iterator begin() { return iterator(this, base_); }
    iterator end() { return iterator(this, end_at()); }
    bool empty() const { return live_ == 0; }
    /// The first packet numbered `number` or above.
    iterator lower_bound(std::uint32_t number) {
        std::size_t lo = base_, hi = end_at();
        while (lo < hi) {
            std::size_t mid = lo + (hi - lo) / 2;
            if (entry(mid).first < number)
                lo = mid + 1;
            else
                hi = mid;
        }
        return iterator(this, lo);
    }
    /// Adds a packet numbered above every one added before.
    void emplace(std::uint32_t number, Packet&& p) {
        if (count_ == ring_.size()) grow();
        Entry& e = ring_[(head_ + count_) & mask_];
        e.first = number;
        e.second = std::move(p);
        e.live = true;
        ++count_;
        ++live_;
    }
    /// Takes the packet out; the next one in number order.
    iterator erase(iterator it) {
        Entry& e = entry(it.at_);
        e.live = false;
        e.second = Packet();
        --live_;
        while (count_ > 0 && !ring_[head_].live) {
            head_ = (head_ + 1) & mask_;
            --count_;
            ++base_;
        }
        return iterator(this, std::max(it.at_ + 1, base_));
    }
    void clear() {
        for (std::size_t i = 0; i < count_; ++i) ring_[(head_ + i) & mask_] = Entry();
        base_ += count_;
        head_ = count_ = live_ = 0;
    }

  private:
    Entry& entry(std::size_t at) { return ring_[(head_ + (at - base_)) & mask_]; }
    std::size_t end_at() const { return base_ + count_; }
    void grow() {
        std::vector<Entry> bigger(ring_.empty() ? 64 : 2 * ring_.size());
        for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(ring_[(head_ + i) & mask_]);
        ring_.swap(bigger);
        head_ = 0;
        mask_ = ring_.size() - 1;
    }
    std::vector<Entry> ring_;  // a power of two long, or empty
    std::size_t mask_ = 0;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::size_t base_ = 0;
    std::size_t live_ = 0;
};

class Session final : private FrameSink {
  public:
    /// `destId` is the peer's id, which every packet sent carries.
    Session(const Config& config, std::uint32_t destId, double now);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// Queues a message of `delivery` class on `lane`; returns `size`, or -1
    /// when the session is not open, the message is too long, the lane or
    /// class is unknown, or the send side is full.
    int put(const void* data, std::size_t size, std::uint8_t delivery, std::uint8_t lane);
    /// Whether put would take a message of `size` bytes now.
    bool fits(std::size_t size) const;
    /// Takes the oldest received message; its length, or -1 when there is none
    /// or it is longer than `size` (it then stays).
    int get(void* data, std::size_t size);
    /// The length of the next received message, or -1.
    int peek_length() const;

    /// A data packet arrived (header included); false when it was not sound.
    bool on_packet(std::uint8_t* data, std::size_t size, double now);
    /// Writes the next datagram to send into `out` (room for max_datagram(), or
    /// `most` bytes when that is smaller and not 0); its length, or 0 when
    /// nothing is to be sent now.
    std::size_t next_datagram(std::uint8_t* out, double now, std::size_t most = 0);
    /// Runs time-outs due by `now` (loss, probe, keep-alive, peer time-out).
    void on_time(double now);
    /// The next time on_time or next_datagram has something to do.
    double next_deadline(double now) const;

    /// The opening exchange is done: the peer's id and limits are known now
    /// (or, with id 0, the limits alone, from a cookie, before the connect).
    /// Queued messages longer than the peer takes are dropped; their number.
    std::size_t establish(std::uint32_t destId, const Limits& peer, double now);
    /// Refuses further puts, sends everything queued, then closes in order.
    void shutdown(double now);
    /// Closes at once without telling the peer.
    void abandon(Closed reason);
    /// Closes at once and writes one datagram that tells the peer so (not
    /// sent again if lost); its length, or 0 when the session was closed.
    std::size_t farewell(std::uint8_t* out, double now);
    void set_sealer(PacketSealer* sealer) { sealer_ = sealer; }
    void set_lane_weight(std::uint8_t lane, unsigned weight);
    void set_timeouts(double keepAlive, double peerTimeout);

    State state() const { return state_; }
    bool shutting_down() const { return shuttingDown_; }
    Closed closed_reason() const { return reason_; }
    bool wants_to_send(double now) const;
    std::size_t max_datagram() const { return maxDatagram_; }
    std::uint32_t dest_id() const { return destId_; }
    const Figures& figures() const { return figures_; }
    const RttEstimator& rtt() const { return rtt_; }
    std::size_t congestion_window() const { return cc_.window(); }
    std::size_t bytes_in_flight() const { return cc_.in_flight(); }
    std::size_t queued_out_messages() const { return unsentMessages_; }
    std::size_t queued_out_bytes() const { return unsentBytes_; }
    std::size_t queued_in_messages() const { return delivered_.size(); }
    std::size_t queued_in_bytes() const { return deliveredBytes_; }
    double last_receive() const { return lastReceive_; }
    double last_send() const { return lastSend_; }

  private:
    struct OutMessage;
    struct Piece {
        std::uint64_t message;
        std::uint32_t index;
    };
    struct SentPacket {
        double time = 0;
        std::size_t bytes = 0;
        bool ackEliciting = false;
        bool inFlight = false;
        bool close = false;
        bool resent = false;  // carries pieces sent before
        std::vector<Piece> pieces;
    };
    using SentTable = PacketTable<SentPacket>;
    struct Partial;
    struct Inbound {
        std::uint32_t size;
        bool reliable;
    };
    struct Lane;

    void on_ack(const AckFrame& a) override;
    void on_message(const MessageFrame& m) override;
    void on_ping() override;
    void on_close(std::uint8_t reason) override;
    void on_close_ack() override;

    void record_received(std::uint32_t pn, bool ackEliciting, double now);
    AckFrame make_ack() const;
    void detect_lost(double now);
    void lose(SentTable::iterator it);
    void on_piece_acked(const Piece& p);
    double loss_or_probe_time() const;
    bool has_ack_eliciting_in_flight() const;
    bool fill(std::uint8_t* payload, std::size_t room, SentPacket* sent, double now,
              std::size_t* used, bool probe);
    bool next_piece(std::uint64_t* message, std::uint32_t* index);
    bool write_piece(const Piece& p, std::uint8_t* payload, std::size_t room, std::size_t* used);
    bool can_start(const OutMessage& m) const;
    bool credit_blocked() const;
    void deliver(const std::uint8_t* data, std::size_t size, std::uint8_t delivery,
                 std::uint8_t lane, std::uint32_t seq);
    void push_delivered(const std::uint8_t* data, std::size_t size, bool reliable);
    /// Forgets a sent packet, keeping its piece list for a later packet.
    SentTable::iterator drop_sent(SentTable::iterator it);
    void finish_close(Closed reason);
    bool all_sent_and_acked() const;
    bool has_data_to_send() const;
    bool may_elicit(double now) const;
    double probe_time() const;
    std::uint64_t credit_bytes() const { return consumedBytes_ + config_.local.queueBytes; }
    std::uint64_t credit_messages() const {
        return consumedMessages_ + config_.local.queueMessages;
    }

    Config config_;
    std::uint32_t destId_;
    std::size_t maxDatagram_;
    std::size_t pieceSize_;
    PacketSealer* sealer_ = nullptr;
    State state_ = State::open;
    Closed reason_ = Closed::none;
    bool shuttingDown_ = false;
    bool closePending_ = false;     // a close frame is to be sent
    bool closeAckPending_ = false;  // the peer's close is to be answered
    Figures figures_;

    // Sending.
    // Messages by id, ids handed out in order: a slot per id from the oldest
    // still held, in a ring whose records (and their buffers) are used again,
    // so finding one is an index and a steady stream allocates nothing.
    class OutTable {
      public:
        /// The record of a live message, or null.
        OutMessage* find(std::uint64_t id) const;
        /// A cleared record for the message of id next_id(); references to
        /// other records do not survive it.
        OutMessage& add();
        void erase(std::uint64_t id);
        std::size_t size() const { return live_; }
        bool empty() const { return live_ == 0; }
        std::uint64_t next_id() const { return base_ + count_; }

      private:
        std::size_t index(std::uint64_t id) const;
        std::vector<OutMessage> ring_;  // a power of two long, or empty
        std::size_t mask_ = 0;          // its length less one
        std::size_t head_ = 0;          // the record of id base_
        std::size_t count_ = 0;         // ids base_ .. base_ + count_ - 1 have records
        std::uint64_t base_ = 1;
        std::size_t live_ = 0;
    };
    OutTable outMessages_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::deque<Piece> lost_;  // reliable pieces to send again, oldest first
    std::size_t outBytes_ = 0;
    std::size_t unsentBytes_ = 0;
    std::size_t unsentMessages_ = 0;
    std::uint64_t startedBytes_ = 0;
    std::uint64_t startedMessages_ = 0;
    std::uint64_t peerCreditBytes_;
    std::uint64_t peerCreditMessages_;
    std::uint32_t nextPacket_ = 0;
    SentTable sent_;
    bool anyAcked_ = false;
    std::uint32_t largestAcked_ = 0;
    double lossTime_ = -1;
    // Packets declared lost lately, by number: one acknowledged after all shows
    // reordering, which widens the thresholds and undoes the window's cut.
    std::map<std::uint32_t, double> lostLately_;
    std::uint32_t packetThreshold_ = kInOrderPacketThreshold;
    double timeThreshold_ = kTimeThreshold;
    double lastAckElicitingSent_ = -1;
    int ptoCount_ = 0;
    int probesDue_ = 0;
    int recoverySends_ = 0;  // packets of lost data that may leave beyond the window
    bool pingPending_ = false;
    RttEstimator rtt_;
    NewReno cc_;
    mutable Pacer pacer_;  // refilled by the time it is asked about
    double lastSend_;
    double now_;
    double closingSince_ = -1;
    double lastBlockedPing_ = -1;

    // Receiving.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> received_;  // highest first
    bool ackPending_ = false;
    double ackDue_ = -1;
    double largestReceivedTime_ = 0;
    unsigned elicitingSinceAck_ = 0;
    std::uint64_t advertisedBytes_;
    std::map<std::uint64_t, std::unique_ptr<Partial>> partials_;
    // Messages for the host, their bytes one after the other in inBytes_ from
    // inHead_ on: one copy from the packet, no buffer of their own.
    std::deque<Inbound> delivered_;
    std::vector<std::uint8_t> inBytes_;
    std::size_t inHead_ = 0;
    // Piece lists of acknowledged packets, for the next packets sent.
    std::vector<std::vector<Piece>> sparePieces_;
    std::size_t deliveredBytes_ = 0;
    std::size_t reliableHeldBytes_ = 0;  // reliable bytes charged, not yet taken
    std::size_t reliableHeldMessages_ = 0;
    std::uint64_t advertisedMessages_;
    std::size_t unreliableHeldBytes_ = 0;
    std::size_t unreliableHeldMessages_ = 0;
    std::uint64_t consumedBytes_ = 0;
    std::uint64_t consumedMessages_ = 0;
    double lastReceive_;
};

}  // namespace session
}  // namespace ravlin

#endif
