// The session engine: what leaves in each packet, what an acknowledgement
// releases, what counts as lost, and how received pieces become messages.
#include "session.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace ravlin {
namespace session {
namespace {

// Runs one end of a session: put cuts messages into pieces on lanes, next_datagram packs
// acknowledgements, lost pieces and new ones into a packet, and on_packet turns received frames
// back into messages for get. Packets that ask for an acknowledgement stay in sent_ until on_ack
// releases them or detect_lost moves their unacknowledged pieces to lost_, which fill drains
// first. There is no clock or thread here: the caller passes the time in, and next_deadline tells
// when on_time or next_datagram has work. After finish_close only the answer to a peer's close
// still leaves.
constexpr double kNever = std::numeric_limits<double>::infinity();
constexpr std::size_t kUnreliablePartialsPerLane = 8;
constexpr double kMaxProbeInterval = 1.0;
// A record's buffer above this is given back when its message is done, so
// what the ring keeps stays near what a window of small messages needs.
constexpr std::size_t kKeptCapacity = 2048;
// The host's messages' bytes kept when they are all taken, and piece lists kept.
constexpr std::size_t kKeptInBytes = 256 * 1024;
constexpr std::size_t kSparePieceLists = 64;

// Packs delivery from bit 40, lane from bit 32 and the sequence number below them. Partials of one
// delivery and lane are therefore neighbours in the map, which lets deliver walk a single lane
// from lower_bound.
std::uint64_t partial_key(std::uint8_t delivery, std::uint8_t lane, std::uint32_t seq) {
    return (static_cast<std::uint64_t>(delivery) << 40) | (static_cast<std::uint64_t>(lane) << 32) |
           seq;
}

// Compares across the 32-bit wrap by the sign of the difference: 2 is newer than 0xFFFFFFFF, since
// the difference is 3. This holds while the two are less than 2^31 apart.
bool newer(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) > 0;
}

}  // namespace

// A message being sent. Its slot in the ring is reused, so add resets only the counters and put
// must fill in the rest, while the vectors may keep their storage from one message to the next.
struct Session::OutMessage {
    std::vector<std::uint8_t> data;
    std::uint8_t delivery;
    std::uint8_t lane;
    std::uint32_t seq;
    // Fixed once a piece has left, because a piece is known by its index and its offset is that
    // index times this size.
    std::uint32_t pieceSize;
    std::uint32_t pieces;
    std::vector<std::uint8_t> state;  // 0 unsent, 1 sent, 2 acknowledged
    // Pieces below this index have been written into a packet at least once.
    std::uint32_t nextUnsent = 0;
    std::uint32_t acked = 0;
    // An erased record stays in the ring as a dead slot until all older ones are gone too.
    bool live = false;
};

// A message arriving in pieces. data has its full length from the start, and offsets remembers
// where each accepted piece began, so that a repeat is not added to got again.
struct Session::Partial {
    std::vector<std::uint8_t> data;
    std::set<std::uint32_t> offsets;
    std::uint32_t got = 0;
};

struct Session::Lane {
    unsigned weight = 1;
    // Bytes sent divided by the weight. fill serves the lane with the lowest value, so weight 2
    // gets about twice the bytes of weight 1 while both have data.
    double vtime = 0;
    std::deque<std::uint64_t> pending;  // messages with pieces never sent
    // Indexed by delivery: each kind numbers its messages on its own within the lane.
    std::uint32_t nextSeq[3] = {0, 0, 0};
    // Receiving.
    std::uint32_t orderedNext = 0;
    // Complete ordered messages that came before their turn, by sequence number.
    std::map<std::uint32_t, std::vector<std::uint8_t>> waiting;
    // Everything before this number has been delivered; unorderedDone holds only the delivered
    // numbers beyond the first gap.
    std::uint32_t unorderedBase = 0;
    std::set<std::uint32_t> unorderedDone;
    bool haveUnreliable = false;
    std::uint32_t unreliableLast = 0;
};

// Derives the sizes once: the path size is clamped to its range, the datagram is that less the
// path overhead, and a piece is what remains after the data header, the message header and
// kAckFrameMax, so a full piece leaves room for an acknowledgement beside it.
Session::Session(const Config& config, std::uint32_t destId, double now)
    : config_(config),
      destId_(destId),
      maxDatagram_(std::min(std::max(config.pathSize, kMinPathSize), kMaxPathSize) - kPathOverhead),
      pieceSize_(maxDatagram_ - kDataHeaderSize - kMessageFrameHeader - kAckFrameMax),
      peerCreditBytes_(config.peer.queueBytes),
      peerCreditMessages_(config.peer.queueMessages),
      cc_(maxDatagram_),
      pacer_(maxDatagram_),
      lastSend_(now),
      now_(now),
      advertisedBytes_(config.local.queueBytes),
      lastReceive_(now) {
    advertisedMessages_ = config.local.queueMessages;
    // A send limit of 0 means none was set, and the local queue limit then serves for sending as
    // well.
    if (config_.sendBytes == 0) config_.sendBytes = config.local.queueBytes;
    if (config_.sendMessages == 0) config_.sendMessages = config.local.queueMessages;
    for (std::uint8_t i = 0; i < kLanes; ++i) lanes_.push_back(std::make_unique<Lane>());
}

Session::~Session() = default;

// Ids run without gaps from base_, so a slot is the distance from base_ added to the head and
// wrapped by the mask, which needs a power-of-two length. With 16 slots, head_ 14 and base_ 100,
// id 103 lies in slot 1.
std::size_t Session::OutTable::index(std::uint64_t id) const {
    return (head_ + static_cast<std::size_t>(id - base_)) & mask_;
}

// Null for an id that is retired, dead or not yet given out, so a Piece that outlived its message
// can still be looked up. The pointer holds only until the next add, which may move the records.
Session::OutMessage* Session::OutTable::find(std::uint64_t id) const {
    if (id < base_ || id - base_ >= count_) return nullptr;
    // The table hands out its records as pointers, as it did when it held them by pointer.
    auto* m = const_cast<OutMessage*>(&ring_[index(id)]);
    return m->live ? m : nullptr;
}

// Gives the new record the id base_ + count_. Dead slots behind a live one count too, so a single
// old unfinished message can make the ring grow.
Session::OutMessage& Session::OutTable::add() {
    // A ring without slots passes this test as well, 0 being equal to 0, and gets its first 16
    // before index uses the mask.
    if (count_ == ring_.size()) {
        // Full: twice the length, the records moved in id order from index 0.
        std::vector<OutMessage> bigger(std::max<std::size_t>(16, 2 * ring_.size()));
        for (std::size_t i = 0; i < count_; ++i)
            bigger[i] = std::move(ring_[(head_ + i) & (ring_.size() - 1)]);
        ring_.swap(bigger);
        head_ = 0;
        mask_ = ring_.size() - 1;
    }
    OutMessage& m = ring_[index(base_ + count_)];
    ++count_;
    ++live_;
    m.live = true;
    m.nextUnsent = 0;
    m.acked = 0;
    return m;
}

// Marks the record dead, then moves the head past the dead slots in front. With 5, 6 and 7 live,
// erasing 6 leaves base_ at 5, and erasing 5 then takes it to 7.
void Session::OutTable::erase(std::uint64_t id) {
    OutMessage* m = find(id);
    if (m == nullptr) return;
    m->live = false;
    if (m->data.capacity() > kKeptCapacity) std::vector<std::uint8_t>().swap(m->data);
    --live_;
    while (count_ > 0 && !ring_[head_].live) {
        head_ = (head_ + 1) & mask_;
        --count_;
        ++base_;
    }
}

// A weight of 0 is ignored because fill divides by it.
void Session::set_lane_weight(std::uint8_t lane, unsigned weight) {
    if (lane < kLanes && weight > 0) lanes_[lane]->weight = weight;
}

void Session::set_timeouts(double keepAlive, double peerTimeout) {
    config_.keepAliveInterval = keepAlive;
    config_.peerTimeout = peerTimeout;
}

// The peer's queueBytes is among the limits because a larger message would be refused there even
// with an empty queue. Only messages not fully sent count against the send limits; those merely
// awaiting acknowledgement do not.
bool Session::fits(std::size_t size) const {
    if (state_ != State::open || shuttingDown_) return false;
    std::size_t most = std::min(
        {config_.local.maxMessageSize, config_.peer.maxMessageSize, config_.peer.queueBytes});
    return size <= most && unsentMessages_ < config_.sendMessages &&
           unsentBytes_ + size <= config_.sendBytes;
}

// Copies the message, cuts it and queues its id on the lane; sending is left to fill. Returns the
// size, or -1 with nothing changed.
int Session::put(const void* data, std::size_t size, std::uint8_t delivery, std::uint8_t lane) {
    if (lane >= kLanes || delivery > kUnreliableSequenced) return -1;
    if (!fits(size) || (size != 0 && data == nullptr)) return -1;
    // Taken before add, which uses up this id for the new record.
    std::uint64_t id = outMessages_.next_id();
    OutMessage* m = &outMessages_.add();
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    m->data.assign(bytes, bytes + size);
    m->delivery = delivery;
    m->lane = lane;
    Lane& l = *lanes_[lane];
    m->seq = l.nextSeq[delivery]++;
    // The sealer's overhead comes out of every packet, so pieces shrink by that much.
    m->pieceSize =
        static_cast<std::uint32_t>(sealer_ ? pieceSize_ - sealer_->overhead() : pieceSize_);
    // Rounds up: 2500 bytes in pieces of 1000 make 3. An empty message still gets one piece, as
    // otherwise no frame would carry it.
    m->pieces =
        size == 0 ? 1 : static_cast<std::uint32_t>((size + m->pieceSize - 1) / m->pieceSize);
    m->state.assign(m->pieces, 0);
    if (l.pending.empty()) {
        // A lane that was idle starts level with the busiest, not with old credit.
        double least = kNever;
        // This lane's own id is pushed only later, so it is not among those compared. With others
        // at 500 and 800 and this one at 20, it continues from 500; the max keeps it from ever
        // moving back.
        for (auto& other : lanes_)
            if (!other->pending.empty()) least = std::min(least, other->vtime);
        if (least != kNever) l.vtime = std::max(l.vtime, least);
    }
    l.pending.push_back(id);
    outBytes_ += size;
    unsentBytes_ += size;
    ++unsentMessages_;
    return static_cast<int>(size);
}

int Session::peek_length() const {
    return delivered_.empty() ? -1 : static_cast<int>(delivered_.front().size);
}

// Hands out the oldest delivered message. When the buffer is too small it returns -1 and leaves
// the message queued, so the caller can ask peek_length and try again.
int Session::get(void* data, std::size_t size) {
    if (delivered_.empty() || delivered_.front().size > size) return -1;
    Inbound in = delivered_.front();
    std::size_t n = in.size;
    if (n != 0) std::memcpy(data, inBytes_.data() + inHead_, n);
    // Only the head moves here; the bytes are cut off later by push_delivered or when the queue
    // runs empty.
    inHead_ += n;
    deliveredBytes_ -= n;
    if (in.reliable) {
        reliableHeldBytes_ -= n;
        --reliableHeldMessages_;
        consumedBytes_ += n;
        ++consumedMessages_;
    } else {
        unreliableHeldBytes_ -= n;
        --unreliableHeldMessages_;
    }
    delivered_.pop_front();
    if (delivered_.empty()) {
        inHead_ = 0;
        if (inBytes_.capacity() > kKeptInBytes)
            std::vector<std::uint8_t>().swap(inBytes_);
        else
            inBytes_.clear();
    }
    // Tell the peer of room that has grown by a quarter without waiting for its data.
    if (credit_bytes() - advertisedBytes_ >=
            std::max<std::uint64_t>(1, config_.local.queueBytes / 4) ||
        credit_messages() - advertisedMessages_ >=
            std::max<std::uint64_t>(1, config_.local.queueMessages / 4)) {
        // A due time of 0 counts as already past, so the acknowledgement with the new credit goes
        // into the next datagram.
        ackPending_ = true;
        ackDue_ = 0;
    }
    return static_cast<int>(n);
}

// ---- receiving ----

bool Session::on_packet(std::uint8_t* data, std::size_t size, double now) {
    now_ = now;
    DataHeader h;
    if (!read_data_header(data, size, &h)) return false;
    std::uint8_t* payload = data + kDataHeaderSize;
    std::size_t length = size - kDataHeaderSize;
    if (sealer_ != nullptr) {
        // Nothing but now_ has changed so far, so a packet that does not open neither postpones
        // the peer time-out nor gets acknowledged.
        long plain = sealer_->open(data, kDataHeaderSize, h.packetNumber, payload, length);
        if (plain < 0) return false;
        length = static_cast<std::size_t>(plain);
    }
    bool eliciting = false;
    if (!check_frames(payload, length, kLanes, &eliciting)) return false;
    lastReceive_ = now;
    ++figures_.packetsReceived;
    bool fresh = true;
    for (auto& r : received_)
        if (h.packetNumber >= r.first && h.packetNumber <= r.second) fresh = false;
    if (!fresh) ++figures_.duplicates;
    record_received(h.packetNumber, eliciting, now);
    // A repeated packet is recorded for acknowledgement again, but its frames are not run twice.
    // Once closed they are, since a repeated close has to reach on_close to be answered;
    // on_message and on_ack return at once in that state.
    if (fresh || state_ == State::closed) dispatch_frames(payload, length, this, kLanes);
    return true;
}

// Keeps the received numbers as closed ranges and decides when an acknowledgement is due: at once
// for the second eliciting packet since the last acknowledgement or for one out of sequence,
// otherwise after maxAckDelay.
void Session::record_received(std::uint32_t pn, bool eliciting, double now) {
    bool outOfOrder = !received_.empty() && pn != received_.front().second + 1;
    // Insert pn into the ranges, highest first, merging neighbours.
    auto it = received_.begin();
    while (it != received_.end() && it->first > pn + 1ull) ++it;
    // The search stopped at the first range starting no higher than pn + 1, computed in 64 bits so
    // that it cannot wrap. With ranges 8-9 and 5-6, a 7 stops at 8-9, stretches it to 7-9 and then
    // joins 5-6 to make 5-9.
    if (it != received_.end() && pn >= it->first && pn <= it->second) {
        // Already recorded.
    } else if (it != received_.end() && it->first == pn + 1ull) {
        it->first = pn;
        auto next = it + 1;
        if (next != received_.end() && next->second + 1ull == pn) {
            it->first = next->first;
            received_.erase(next);
        }
    } else if (it != received_.end() && it->second + 1ull == pn) {
        it->second = pn;
        if (it != received_.begin()) {
            auto prev = it - 1;
            if (prev->first == pn + 1ull) {
                prev->first = it->first;
                received_.erase(it);
            }
        }
    } else {
        received_.insert(it, {pn, pn});
    }
    // Drops the lowest numbers. More ranges are kept than an acknowledgement carries, so that
    // repeats are recognised for longer.
    if (received_.size() > 4 * kMaxAckRanges) received_.pop_back();
    // Only the highest number is timed, as make_ack reports the delay of that one.
    if (!received_.empty() && received_.front().second == pn) largestReceivedTime_ = now;
    if (!eliciting) return;
    ++elicitingSinceAck_;
    if (!ackPending_) ackDue_ = now + config_.maxAckDelay;
    ackPending_ = true;
    if (outOfOrder || elicitingSinceAck_ >= 2) ackDue_ = now;
}

// Needs at least one received range, which next_datagram checks first. When there are more than
// kMaxAckRanges, the highest go out.
AckFrame Session::make_ack() const {
    AckFrame a;
    a.largest = received_.front().second;
    a.delay = std::max(0.0, now_ - largestReceivedTime_);
    a.creditBytes = credit_bytes();
    a.creditMessages = credit_messages();
    for (std::size_t i = 0; i < received_.size() && i < kMaxAckRanges; ++i)
        a.ranges.push_back(received_[i]);
    return a;
}

// Takes one piece: finished or outdated messages are turned away by sequence number, the first
// piece claims room for the whole message, and the pieces then gather in a Partial until got
// reaches the total.
void Session::on_message(const MessageFrame& m) {
    if (state_ == State::closed) return;
    if (m.total > config_.local.maxMessageSize) return;
    Lane& l = *lanes_[m.lane];
    bool reliable = m.delivery != kUnreliableSequenced;
    if (m.delivery == kReliableOrdered) {
        // A number behind orderedNext was delivered and one in waiting is complete, so both are
        // repeats. The signed difference keeps the order right across the wrap.
        if (static_cast<std::int32_t>(m.seq - l.orderedNext) < 0 || l.waiting.count(m.seq)) {
            ++figures_.duplicates;
            return;
        }
    } else if (m.delivery == kReliableUnordered) {
        if (static_cast<std::int32_t>(m.seq - l.unorderedBase) < 0 ||
            l.unorderedDone.count(m.seq)) {
            ++figures_.duplicates;
            return;
        }
    } else if (l.haveUnreliable && !newer(m.seq, l.unreliableLast)) {
        ++figures_.messagesDropped;
        return;
    }
    std::uint64_t key = partial_key(m.delivery, m.lane, m.seq);
    auto it = partials_.find(key);
    if (it == partials_.end()) {
        // The first piece to arrive charges the whole message to the incoming room:
        // reliable ones against the credit the peer was given, unreliable ones
        // against what is left.
        if (reliable) {
            if (reliableHeldBytes_ + m.total > config_.local.queueBytes ||
                reliableHeldMessages_ >= config_.local.queueMessages)
                return;
            // Charged at full length with the first piece, so later pieces need no room of their
            // own; get gives it back.
            reliableHeldBytes_ += m.total;
            ++reliableHeldMessages_;
        } else {
            std::size_t partialBytes = 0;
            std::size_t partialsOfLane = 0;
            // unreliableHeldBytes_ counts a message only from its delivery, so the buffers of
            // unfinished ones are added up here.
            for (auto& p : partials_)
                if ((p.first >> 40) == kUnreliableSequenced) {
                    partialBytes += p.second->data.size();
                    if (((p.first >> 32) & 0xff) == m.lane) ++partialsOfLane;
                }
            if (unreliableHeldBytes_ + partialBytes + m.total > config_.local.queueBytes ||
                partialsOfLane >= kUnreliablePartialsPerLane) {
                ++figures_.messagesDropped;
                return;
            }
        }
        // A message in a single piece goes straight from the packet to deliver without a buffer.
        if (m.offset == 0 && m.length == m.total) {
            deliver(m.bytes, m.length, m.delivery, m.lane, m.seq);
            return;
        }
        auto p = std::make_unique<Partial>();
        p->data.resize(m.total);
        it = partials_.emplace(key, std::move(p)).first;
    }
    Partial& p = *it->second;
    // Ignores a piece whose total disagrees with the first one seen. The insert both tests for a
    // repeated offset and marks a new one.
    if (p.data.size() != m.total || !p.offsets.insert(m.offset).second) return;
    if (m.length != 0) std::memcpy(p.data.data() + m.offset, m.bytes, m.length);
    p.got += m.length;
    if (p.got < m.total) return;
    // Out of partials_ first: delivering an unreliable one prunes its lane's partials.
    std::vector<std::uint8_t> whole = std::move(p.data);
    partials_.erase(it);
    deliver(whole.data(), whole.size(), m.delivery, m.lane, m.seq);
}

// Appends to the one byte buffer that all delivered messages share. delivered_ lists the sizes in
// the same order, which is how get knows where each message ends.
void Session::push_delivered(const std::uint8_t* data, std::size_t size, bool reliable) {
    ++figures_.messagesReceived;
    figures_.bytesReceived += size;
    deliveredBytes_ += size;
    // What the host took is cut off once it is at least half of what is held.
    if (inHead_ > 0 && inHead_ >= inBytes_.size() - inHead_) {
        // With 600 of 1000 bytes taken, the other 400 move down. Waiting for half means no more
        // bytes are moved than were taken.
        inBytes_.erase(inBytes_.begin(), inBytes_.begin() + static_cast<std::ptrdiff_t>(inHead_));
        inHead_ = 0;
    }
    inBytes_.insert(inBytes_.end(), data, data + size);
    delivered_.push_back(Inbound{static_cast<std::uint32_t>(size), reliable});
}

// Applies the delivery's rule to a complete message: ordered ones wait for their turn, unordered
// ones go at once, and a sequenced one also voids what is older on its lane. Relies on on_message
// having turned repeats away.
void Session::deliver(const std::uint8_t* data, std::size_t size, std::uint8_t delivery,
                      std::uint8_t lane, std::uint32_t seq) {
    Lane& l = *lanes_[lane];
    if (delivery == kReliableOrdered) {
        if (seq != l.orderedNext) {
            l.waiting.emplace(seq, std::vector<std::uint8_t>(data, data + size));
            return;
        }
        push_delivered(data, size, true);
        ++l.orderedNext;
        // One arrival may free those behind it: with orderedNext at 4 and 5 and 6 waiting, message
        // 4 releases all three and leaves it at 7.
        for (auto w = l.waiting.find(l.orderedNext); w != l.waiting.end();
             w = l.waiting.find(l.orderedNext)) {
            push_delivered(w->second.data(), w->second.size(), true);
            l.waiting.erase(w);
            ++l.orderedNext;
        }
        return;
    }
    if (delivery == kReliableUnordered) {
        push_delivered(data, size, true);
        // Closing the gap also takes in the numbers delivered beyond it: with base 3 and 4 and 6
        // done, the arrival of 3 moves the base to 5 and leaves 6 in the set.
        if (seq == l.unorderedBase) {
            ++l.unorderedBase;
            for (auto d = l.unorderedDone.find(l.unorderedBase); d != l.unorderedDone.end();
                 d = l.unorderedDone.find(l.unorderedBase)) {
                l.unorderedDone.erase(d);
                ++l.unorderedBase;
            }
        } else {
            l.unorderedDone.insert(seq);
        }
        return;
    }
    // Unreliable sequenced: older pieces of this lane will never be wanted.
    l.haveUnreliable = true;
    // Set before the check for room below, so a message dropped there still outdates its
    // predecessors.
    l.unreliableLast = seq;
    // Walks the lane's whole key range instead of stopping at seq, because after a wrap the newer
    // numbers have the smaller keys.
    std::uint64_t from = partial_key(kUnreliableSequenced, lane, 0);
    for (auto it = partials_.lower_bound(from);
         it != partials_.end() && (it->first >> 32) == (from >> 32);) {
        if (!newer(static_cast<std::uint32_t>(it->first), seq))
            it = partials_.erase(it);
        else
            ++it;
    }
    // Checked again, as other messages may have taken the room since the first piece came.
    if (unreliableHeldBytes_ + size > config_.local.queueBytes ||
        unreliableHeldMessages_ >= config_.local.queueMessages) {
        ++figures_.messagesDropped;
        return;
    }
    unreliableHeldBytes_ += size;
    ++unreliableHeldMessages_;
    push_delivered(data, size, false);
}

void Session::on_ping() {
    ++figures_.pingsReceived;
}

void Session::on_close(std::uint8_t reason) {
    // Set for every close received, even when already closed, because an earlier answer may have
    // been lost.
    closeAckPending_ = true;
    // Reason 0: everything was delivered first; otherwise the peer gave up on what it had queued.
    if (state_ != State::closed)
        finish_close(reason == 0 ? Closed::peerClosed : Closed::peerAborted);
}

void Session::on_close_ack() {
    if (state_ == State::closing) finish_close(Closed::shutdown);
}

// ---- acknowledgements and loss ----

void Session::on_ack(const AckFrame& a) {
    if (state_ == State::closed) return;
    // Credit is a running total, so the larger value wins and a late acknowledgement cannot take
    // room back.
    peerCreditBytes_ = std::max(peerCreditBytes_, a.creditBytes);
    peerCreditMessages_ = std::max(peerCreditMessages_, a.creditMessages);
    bool newlyAcked = false;
    bool elicitingAcked = false;
    bool largestNew = false;
    double largestSent = 0;
    bool spurious = false;
    for (auto& r : a.ranges) {
        for (auto it = lostLately_.lower_bound(r.first);
             it != lostLately_.end() && it->first <= r.second;) {
            // Reordered, not lost: wait for as many later packets as overtook it.
            spurious = true;
            ++figures_.spuriousLosses;
            if (figures_.packetsLost > 0) --figures_.packetsLost;
            packetThreshold_ = std::max(packetThreshold_, kPacketThreshold);
            // If packet 10 was given up and is now acknowledged with 14 as the largest, the
            // threshold becomes 5, and the same reordering no longer counts as loss. The cap of
            // 256 keeps detection by number within reach.
            if (a.largest - it->first + 1 > packetThreshold_)
                packetThreshold_ = std::min<std::uint32_t>(a.largest - it->first + 1, 256);
            it = lostLately_.erase(it);
        }
        for (auto it = sent_.lower_bound(r.first); it != sent_.end() && it->first <= r.second;) {
            SentPacket& p = it->second;
            newlyAcked = true;
            if (it->first == a.largest) {
                largestNew = true;
                largestSent = p.time;
            }
            if (p.ackEliciting) elicitingAcked = true;
            if (p.inFlight) cc_.on_acked(p.bytes, p.time);
            // Has to come before drop_sent, which empties the list for reuse.
            for (auto& piece : p.pieces) on_piece_acked(piece);
            it = drop_sent(it);
        }
    }
    if (spurious) {
        timeThreshold_ = std::min(timeThreshold_ + 0.125, 2.0);
        cc_.undo();
    }
    if (!newlyAcked) return;
    if (!anyAcked_ || a.largest > largestAcked_) largestAcked_ = a.largest;
    anyAcked_ = true;
    // a.delay belongs to the largest number, so a sample is taken only when that packet is newly
    // acknowledged; an older one would make the round trip look too long.
    if (largestNew && elicitingAcked) rtt_.sample(now_ - largestSent, a.delay, config_.maxAckDelay);
    // The path has answered, so the probe back-off starts over.
    ptoCount_ = 0;
    detect_lost(now_);
}

// A resend or a probe can put the same piece into several packets, so it may be acknowledged
// again, even after its message is gone. Both cases return early, and the last missing piece frees
// the record.
void Session::on_piece_acked(const Piece& piece) {
    OutMessage* found = outMessages_.find(piece.message);
    if (found == nullptr) return;
    OutMessage& m = *found;
    if (m.state[piece.index] == 2) return;
    m.state[piece.index] = 2;
    if (++m.acked < m.pieces || m.nextUnsent < m.pieces) return;
    outBytes_ -= m.data.size();
    outMessages_.erase(piece.message);
}

// Gives up packets that are too old or were overtaken by enough later ones. For the rest,
// lossTime_ becomes the moment the first of them will be too old, which on_time acts on; -1 means
// there is none.
void Session::detect_lost(double now) {
    lossTime_ = -1;
    if (!anyAcked_) return;
    double lossDelay =
        std::max(kTimeThreshold * std::max(rtt_.latest(), rtt_.smoothed()), kGranularity);
    double lostBefore = now - lossDelay;
    double newestLost = -1;
    double oldestLost = kNever;
    std::uint32_t firstPn = 0;
    std::uint32_t lastPn = 0;
    std::size_t count = 0;
    // Packets after the largest acknowledged are not judged, since nothing sent later has been
    // answered; the probe timer covers them.
    for (auto it = sent_.begin(); it != sent_.end() && it->first <= largestAcked_;) {
        SentPacket& p = it->second;
        // With a packet threshold of 3, packet 7 is lost once 10 is acknowledged, however recent
        // it is.
        if (p.time <= lostBefore || largestAcked_ >= it->first + packetThreshold_) {
            if (p.ackEliciting) {
                if (count == 0) firstPn = it->first;
                lastPn = it->first;
                ++count;
                newestLost = std::max(newestLost, p.time);
                oldestLost = std::min(oldestLost, p.time);
            }
            // Step on first, because lose erases the entry.
            auto gone = it++;
            lose(gone);
        } else {
            double at = p.time + lossDelay;
            lossTime_ = lossTime_ < 0 ? at : std::min(lossTime_, at);
            ++it;
        }
    }
    if (count == 0) return;
    // The lost data may leave at once, window or not (RFC 9002 7.3.2): it takes
    // the place of what left the count as lost, and whatever waits behind it in
    // its lane waits no longer than it must.
    recoverySends_ = 1;
    cc_.on_congestion(newestLost, now, queued_on_path(cc_.window(), rtt_));
    // Persistent congestion: an unbroken run of lost packets spanning more
    // than three probe time-outs (RFC 9002 7.6), after a first RTT sample.
    double span = rtt_.pto(config_.maxAckDelay) * kPersistentCongestionThreshold;
    // The number test finds a run without holes: losses 5, 6 and 7 give 3 and 3, while 5 and 7
    // alone give 3 against 2.
    if (rtt_.has_sample() && count >= 2 && lastPn - firstPn + 1 == count &&
        newestLost - oldestLost > span)
        cc_.on_persistent_congestion();
}

// Takes the packet out of flight and queues its unacknowledged pieces for fill, which sends them
// under a new packet number. The old number goes into lostLately_, where on_ack can find it if the
// packet did arrive after all.
void Session::lose(SentTable::iterator it) {
    SentPacket& p = it->second;
    ++figures_.packetsLost;
    lostLately_[it->first] = p.time;
    if (p.inFlight) cc_.on_removed(p.bytes);
    for (auto& piece : p.pieces) {
        OutMessage* m = outMessages_.find(piece.message);
        if (m == nullptr || m->delivery == kUnreliableSequenced) continue;
        if (m->state[piece.index] != 2) lost_.push_back(piece);
    }
    // Without a new close the session might sit in closing until its time limit.
    if (p.close && state_ == State::closing) closePending_ = true;
    drop_sent(it);
}

// Erases the packet but keeps the storage of its piece list for next_datagram. Returns the
// following entry so that on_ack can go on from there.
Session::SentTable::iterator Session::drop_sent(SentTable::iterator it) {
    std::vector<Piece>& pieces = it->second.pieces;
    if (sparePieces_.size() < kSparePieceLists && pieces.capacity() > 0) {
        pieces.clear();
        sparePieces_.push_back(std::move(pieces));
    }
    return sent_.erase(it);
}

bool Session::has_ack_eliciting_in_flight() const {
    return !sent_.empty();  // only packets that ask for an acknowledgement are kept
}

// -1 when nothing is in flight. The wait doubles with each unanswered probe up to the larger of
// base and kMaxProbeInterval: a base of 0.1 s gives 0.1, 0.2, 0.4, 0.8 and then 1 s.
double Session::probe_time() const {
    if (lastAckElicitingSent_ < 0 || !has_ack_eliciting_in_flight()) return -1;
    double base = rtt_.pto(config_.maxAckDelay);
    double wait = base * std::ldexp(1.0, std::min(ptoCount_, 16));
    // Back-off is capped so that a link that comes back is probed soon.
    return lastAckElicitingSent_ + std::min(wait, std::max(base, kMaxProbeInterval));
}

double Session::loss_or_probe_time() const {
    return lossTime_ >= 0 ? lossTime_ : probe_time();
}

// ---- timers ----

void Session::on_time(double now) {
    now_ = now;
    if (state_ == State::closed) return;
    if (config_.peerTimeout > 0 && now - lastReceive_ > config_.peerTimeout) {
        finish_close(Closed::timedOut);
        return;
    }
    if (state_ == State::closing) {
        // Closing ends by itself after ten probe time-outs, at least one second, or sooner if
        // peerTimeout is shorter, so a peer that has gone cannot hold the session.
        double limit = std::max(1.0, 10 * rtt_.pto(config_.maxAckDelay));
        if (config_.peerTimeout > 0) limit = std::min(limit, config_.peerTimeout);
        if (now - closingSince_ > limit) {
            finish_close(Closed::shutdown);
            return;
        }
    }
    if (lossTime_ >= 0 && now >= lossTime_) {
        detect_lost(now);
    } else {
        double pto = probe_time();
        if (pto >= 0 && now >= pto) {
            ++ptoCount_;
            // may_elicit lets these two packets out whatever the window and the pacer say.
            probesDue_ = 2;
            // Probe with the oldest data still unacknowledged.
            for (auto& p : sent_) {
                // Stops after the oldest packet, which stays in sent_ so that a late
                // acknowledgement still counts. Its pieces may then travel twice; fill skips those
                // acknowledged in the meantime.
                if (!p.second.ackEliciting) continue;
                for (auto& piece : p.second.pieces) {
                    OutMessage* m = outMessages_.find(piece.message);
                    if (m != nullptr && m->delivery != kUnreliableSequenced &&
                        m->state[piece.index] != 2)
                        lost_.push_back(piece);
                }
                if (p.second.close) closePending_ = true;
                break;
            }
            // With nothing of it to send again (it was a ping), the probe is a
            // ping (RFC 9002 6.2.4): else a lost ping, such as the one that asks
            // a peer for credit, is never followed by anything.
            if (!has_data_to_send()) pingPending_ = true;
            // Moved on although nothing has left yet, so that the same deadline does not fire
            // again on the next call.
            lastAckElicitingSent_ = now;
        }
    }
    if (config_.keepAliveInterval > 0 && now - lastSend_ >= config_.keepAliveInterval)
        pingPending_ = true;
    // A sender held back by the peer's credit asks for news when nothing is in flight.
    if (credit_blocked() && !has_ack_eliciting_in_flight() &&
        (lastBlockedPing_ < 0 || now - lastBlockedPing_ >= rtt_.pto(config_.maxAckDelay))) {
        // One ping per probe time-out. If the acknowledgement that carried new credit was lost,
        // both sides would otherwise wait for each other.
        lastBlockedPing_ = now;
        pingPending_ = true;
    }
}

// The earliest moment at which on_time or next_datagram has something to do; now means at once.
double Session::next_deadline(double now) const {
    if (state_ == State::closed) return closeAckPending_ ? now : kNever;
    if (wants_to_send(now)) return now;
    double t = kNever;
    // Negative times stand for unset ones, such as the -1 of probe_time.
    auto consider = [&t](double at) {
        if (at >= 0) t = std::min(t, at);
    };
    if (ackPending_) consider(ackDue_);
    consider(loss_or_probe_time());
    if (config_.keepAliveInterval > 0) consider(lastSend_ + config_.keepAliveInterval);
    if (config_.peerTimeout > 0) consider(lastReceive_ + config_.peerTimeout);
    if (state_ == State::closing) consider(closingSince_ + 1.0);
    if (shuttingDown_ && state_ == State::open && all_sent_and_acked()) consider(now);
    // Data held back only by pacing has a known time. Data held back by the window has none, as an
    // acknowledgement or a loss must open it first.
    if (has_data_to_send() && cc_.can_send(maxDatagram_))
        consider(pacer_.next_send(maxDatagram_, cc_.window(), rtt_.smoothed(), now));
    if (credit_blocked() && !has_ack_eliciting_in_flight())
        consider(lastBlockedPing_ < 0 ? now : lastBlockedPing_ + rtt_.pto(config_.maxAckDelay));
    return t;
}

// ---- sending ----

bool Session::can_start(const OutMessage& m) const {
    // A message already begun goes on, its full size having been charged with its first piece, and
    // unreliable ones use no credit. With a credit of 1000 bytes and 700 started, 300 more may
    // start but 301 must wait.
    if (m.nextUnsent > 0 || m.delivery == kUnreliableSequenced) return true;
    return startedBytes_ + m.data.size() <= peerCreditBytes_ &&
           startedMessages_ + 1 <= peerCreditMessages_;
}

// Looks only at the front of each lane, as fill does, so a blocked message also holds back smaller
// ones behind it. The lookup needs no null check, because a record is not erased while its id is
// pending.
bool Session::credit_blocked() const {
    for (auto& l : lanes_)
        if (!l->pending.empty() && !can_start(*outMessages_.find(l->pending.front()))) return true;
    return false;
}

// Covers only what asks for an acknowledgement. Acknowledgements themselves are weighed in
// wants_to_send.
bool Session::has_data_to_send() const {
    if (closePending_ || pingPending_ || !lost_.empty()) return true;
    for (auto& l : lanes_)
        if (!l->pending.empty() && can_start(*outMessages_.find(l->pending.front()))) return true;
    return false;
}

// Probes and the one resend granted by detect_lost pass freely; anything else needs both the
// window and the pacer to allow a full datagram.
bool Session::may_elicit(double now) const {
    if (probesDue_ > 0 || (recoverySends_ > 0 && !lost_.empty())) return true;
    return cc_.can_send(maxDatagram_) &&
           pacer_.next_send(maxDatagram_, cc_.window(), rtt_.smoothed(), now) <= now;
}

// Acknowledgements and close answers do not wait for the window or the pacer.
bool Session::wants_to_send(double now) const {
    if (state_ == State::closed) return closeAckPending_;
    if (closeAckPending_ || (ackPending_ && ackDue_ <= now)) return true;
    return has_data_to_send() && may_elicit(now);
}

bool Session::all_sent_and_acked() const {
    return outMessages_.empty() && lost_.empty();
}

// Works out the bytes from the index: of 2500 bytes in pieces of 1000, index 2 is the 500 from
// offset 2000. The message must still be in the table. On false the caller keeps the piece for a
// later packet.
bool Session::write_piece(const Piece& p, std::uint8_t* payload, std::size_t room,
                          std::size_t* used) {
    OutMessage& m = *outMessages_.find(p.message);
    MessageFrame f;
    f.delivery = m.delivery;
    f.lane = m.lane;
    f.seq = m.seq;
    f.total = static_cast<std::uint32_t>(m.data.size());
    f.offset = p.index * m.pieceSize;
    f.length = static_cast<std::uint16_t>(std::min<std::size_t>(m.pieceSize, f.total - f.offset));
    f.bytes = m.data.data() + f.offset;
    return write_message(f, payload, room, used);
}

// Writes what asks for an acknowledgement and notes in sent what the packet carries, so that its
// acknowledgement or loss can be traced back to pieces. Returns whether anything of that kind was
// written.
bool Session::fill(std::uint8_t* payload, std::size_t room, SentPacket* sent, double now,
                   std::size_t* used, bool probe) {
    bool eliciting = false;
    if (closePending_ && write_simple(kClose, 0, payload, room, used)) {
        closePending_ = false;
        sent->close = true;
        eliciting = true;
    }
    // Pieces declared lost go first, then new pieces by lane weight.
    bool retransmitted = false;
    while (!lost_.empty()) {
        Piece p = lost_.front();
        OutMessage* m = outMessages_.find(p.message);
        // The piece was acknowledged, or its message finished, while it waited here.
        if (m == nullptr || m->state[p.index] == 2) {
            lost_.pop_front();
            continue;
        }
        // A piece that does not fit stays at the front for the next packet.
        if (!write_piece(p, payload, room, used)) break;
        lost_.pop_front();
        sent->pieces.push_back(p);
        eliciting = retransmitted = true;
    }
    if (retransmitted) ++figures_.packetsRetransmitted;
    sent->resent = retransmitted;
    for (;;) {
        Lane* best = nullptr;
        // The lane is chosen anew for each piece, as every piece moves a vtime.
        for (auto& l : lanes_) {
            if (l->pending.empty() || !can_start(*outMessages_.find(l->pending.front()))) continue;
            if (best == nullptr || l->vtime < best->vtime) best = l.get();
        }
        if (best == nullptr) break;
        std::uint64_t id = best->pending.front();
        OutMessage& m = *outMessages_.find(id);
        Piece p{id, m.nextUnsent};
        if (!write_piece(p, payload, room, used)) break;
        // Credit is spent once, for the full length, just as the receiver charges a message at its
        // first piece.
        if (m.nextUnsent == 0 && m.delivery != kUnreliableSequenced) {
            startedBytes_ += m.data.size();
            ++startedMessages_;
        }
        m.state[p.index] = 1;
        std::size_t bytes =
            std::min<std::size_t>(m.pieceSize, m.data.size() - p.index * m.pieceSize);
        // A piece counted as 1200 bytes adds 300 on a lane of weight 4 and 1200 on one of weight
        // 1. The header is included so that tiny or empty messages also cost something.
        best->vtime += static_cast<double>(bytes + kWholeFrameHeader) / best->weight;
        eliciting = true;
        if (++m.nextUnsent == m.pieces) {
            best->pending.pop_front();
            unsentBytes_ -= m.data.size();
            --unsentMessages_;
            ++figures_.messagesSent;
            figures_.bytesSent += m.data.size();
            // Nobody waits for an acknowledgement of this kind, so the record goes once its last
            // piece is written, and no later line may use m.
            if (m.delivery == kUnreliableSequenced) {
                outBytes_ -= m.data.size();
                outMessages_.erase(id);
                continue;
            }
        }
        if (m.delivery != kUnreliableSequenced) sent->pieces.push_back(p);
    }
    // A probe that found nothing to carry still has to draw an answer.
    if ((pingPending_ || (probe && !eliciting)) && write_simple(kPing, 0, payload, room, used)) {
        pingPending_ = false;
        ++figures_.pingsSent;
        eliciting = true;
    }
    (void)now;
    return eliciting;
}

// Builds one datagram in out and returns its length, or 0 when nothing leaves. out needs room for
// maxDatagram_ bytes unless most, when not 0, sets a lower limit.
std::size_t Session::next_datagram(std::uint8_t* out, double now, std::size_t most) {
    now_ = now;
    std::size_t overhead = sealer_ != nullptr ? sealer_->overhead() : 0;
    std::size_t limit = most != 0 && most < maxDatagram_ ? most : maxDatagram_;
    if (limit <= kDataHeaderSize + overhead) return 0;
    std::size_t room = limit - kDataHeaderSize - overhead;
    std::uint8_t* payload = out + kDataHeaderSize;
    std::size_t used = 0;
    // Numbers do not start over: the peer would take a used one for a repeat, and the sealer would
    // be given it twice. The session ends instead.
    if (nextPacket_ == std::numeric_limits<std::uint32_t>::max()) {
        if (state_ != State::closed) finish_close(Closed::error);
        return 0;
    }
    if (state_ == State::closed) {
        if (!closeAckPending_ || !write_simple(kCloseAck, 0, payload, room, &used)) return 0;
        closeAckPending_ = false;
    } else {
        // Closing begins only when nothing is left unsent or unacknowledged, which is what
        // entitles fill to send its close with reason 0.
        if (shuttingDown_ && state_ == State::open && all_sent_and_acked()) {
            state_ = State::closing;
            closingSince_ = now;
            closePending_ = true;
        }
        bool probe = probesDue_ > 0;
        bool waiting = has_data_to_send();
        bool elicit = waiting && may_elicit(now);
        if (!waiting)
            cc_.set_pacing_limited(false);
        else if (!elicit && cc_.can_send(maxDatagram_))
            cc_.set_pacing_limited(true);
        // An acknowledgement that is not yet due rides along when data leaves anyway.
        bool ackNow = ackPending_ && (ackDue_ <= now || elicit);
        if (ackNow && !received_.empty()) {
            AckFrame a = make_ack();
            if (write_ack(a, payload, room, &used)) {
                ackPending_ = false;
                elicitingSinceAck_ = 0;
                // Remembered so that get can tell how far the credit has grown since it was last
                // sent.
                advertisedBytes_ = a.creditBytes;
                advertisedMessages_ = a.creditMessages;
            }
        } else if (ackNow) {
            // With nothing received there is no number to acknowledge; clearing the flag stops
            // wants_to_send from asking for it again.
            ackPending_ = false;
        }
        if (closeAckPending_ && write_simple(kCloseAck, 0, payload, room, &used))
            closeAckPending_ = false;
        SentPacket sent;
        sent.time = now;
        if (elicit && !sparePieces_.empty()) {
            sent.pieces = std::move(sparePieces_.back());
            sparePieces_.pop_back();
        }
        if (elicit && fill(payload, room, &sent, now, &used, probe)) {
            // Only such packets enter sent_ and the congestion count. A bare acknowledgement is
            // never waited for, so it must not fill the window.
            sent.ackEliciting = sent.inFlight = true;
            sent.bytes = kDataHeaderSize + used + overhead;
            cc_.on_sent(sent.bytes);
            pacer_.on_sent(sent.bytes, cc_.window(), rtt_.smoothed(), now);
            lastAckElicitingSent_ = now;
            // A probe uses up its own allowance first; otherwise a resend spends the pass from
            // detect_lost.
            if (probesDue_ > 0)
                --probesDue_;
            else if (sent.resent)
                recoverySends_ = 0;
            sent_.emplace(nextPacket_, std::move(sent));
        } else if (sent.pieces.capacity() > 0) {
            sparePieces_.push_back(std::move(sent.pieces));
        }
        if (used == 0) return 0;
    }
    DataHeader h{destId_, nextPacket_++};
    // Written before sealing, because the sealer takes the finished header as associated data.
    write_data_header(h, out);
    if (sealer_ != nullptr && !sealer_->seal(out, kDataHeaderSize, h.packetNumber, payload, used))
        return 0;
    ++figures_.packetsSent;
    lastSend_ = now;
    return kDataHeaderSize + used + overhead;
}

// ---- closing ----

std::size_t Session::establish(std::uint32_t destId, const Limits& peer, double now) {
    destId_ = destId;
    config_.peer = peer;
    peerCreditBytes_ = peer.queueBytes;
    peerCreditMessages_ = peer.queueMessages;
    lastReceive_ = lastSend_ = now;
    std::size_t dropped = 0;
    // Messages queued before were admitted under the limits known then, so each one not yet begun
    // is measured again.
    std::size_t most = std::min(peer.maxMessageSize, peer.queueBytes);
    for (auto& l : lanes_) {
        for (auto it = l->pending.begin(); it != l->pending.end();) {
            OutMessage* m = outMessages_.find(*it);
            if (m->nextUnsent > 0) {
                ++it;  // its first pieces left with the connect: cut as it was
                continue;
            }
            if (m->data.size() <= most) {
                // Cut again: a sealer set since the put takes room from every packet.
                m->pieceSize = static_cast<std::uint32_t>(
                    sealer_ != nullptr ? pieceSize_ - sealer_->overhead() : pieceSize_);
                m->pieces = m->data.empty()
                                ? 1
                                : static_cast<std::uint32_t>((m->data.size() + m->pieceSize - 1) /
                                                             m->pieceSize);
                // The states must match the new cut: 2000 bytes were 2 pieces of 1000, but with 16
                // bytes of overhead they are 3 pieces of at most 984.
                m->state.assign(m->pieces, 0);
                ++it;
                continue;
            }
            outBytes_ -= m->data.size();
            unsentBytes_ -= m->data.size();
            --unsentMessages_;
            outMessages_.erase(*it);
            it = l->pending.erase(it);
            ++dropped;
        }
    }
    return dropped;
}

// Only notes the wish: fits refuses new messages from here on, and next_datagram starts the close
// when the rest is done.
void Session::shutdown(double now) {
    now_ = now;
    if (state_ == State::open) shuttingDown_ = true;
}

// Writes one last close and ends the session without waiting for an answer. Reason 1 tells the
// peer that messages were left unfinished, which its on_close reports as peerAborted.
std::size_t Session::farewell(std::uint8_t* out, double now) {
    if (state_ == State::closed) return 0;
    now_ = now;
    std::size_t overhead = sealer_ != nullptr ? sealer_->overhead() : 0;
    std::size_t used = 0;
    std::uint8_t reason = all_sent_and_acked() ? 0 : 1;
    write_simple(kClose, reason, out + kDataHeaderSize, maxDatagram_ - kDataHeaderSize - overhead,
                 &used);
    DataHeader h{destId_, nextPacket_++};
    write_data_header(h, out);
    // Comes before sealing, so the session is closed even when that fails and 0 is returned.
    finish_close(Closed::shutdown);
    if (sealer_ != nullptr &&
        !sealer_->seal(out, kDataHeaderSize, h.packetNumber, out + kDataHeaderSize, used))
        return 0;
    return kDataHeaderSize + used + overhead;
}

// Ends the session without queuing a close for the peer; an earlier reason is kept.
void Session::abandon(Closed reason) {
    if (state_ != State::closed) finish_close(reason);
}

// The common end of all ways to close. Bytes in flight are taken off the congestion count while
// sent_ still lists them. closeAckPending_ is left alone so that next_datagram can answer the
// peer, and delivered messages stay for get.
void Session::finish_close(Closed reason) {
    state_ = State::closed;
    reason_ = reason;
    for (auto& p : sent_)
        if (p.second.inFlight) cc_.on_removed(p.second.bytes);
    sent_.clear();
    lost_.clear();
    lossTime_ = -1;
    pingPending_ = closePending_ = false;
    ackPending_ = false;
}

}  // namespace session
}  // namespace ravlin
