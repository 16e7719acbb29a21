// Writing and parsing of session packets; every read is bounds-checked, since
// the bytes come from anyone who can send a datagram.
#include "wire.h"

#include <cstring>

namespace ravlin {
namespace session {
namespace {

// Turns opening packets, data headers and frames into bytes and back. Writing goes through Writer,
// whose put methods do not check for room, so the space must be sized or tested before the first
// of them. Parsing goes through Reader, where one failed read makes all later ones fail, so a run
// of reads can be judged by a single ok() at its end. Frame payloads go through parse, which only
// checks when it has no sink and delivers when it has one. read_frames does both in that order;
// check_frames and dispatch_frames offer the two steps separately.
class Writer {
  public:
    Writer(std::uint8_t* out, std::size_t cap, std::size_t pos) : out_(out), cap_(cap), pos_(pos) {}
    // The position is compared first because cap_ - pos_ is unsigned and would wrap to a huge
    // number if pos_ were past the end.
    bool room(std::size_t n) const { return pos_ <= cap_ && cap_ - pos_ >= n; }
    void u8(std::uint8_t v) { out_[pos_++] = v; }
    void u16(std::uint16_t v) {
        u8(static_cast<std::uint8_t>(v >> 8));
        u8(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        std::uint8_t* b = out_ + pos_;
        b[0] = static_cast<std::uint8_t>(v >> 24);
        b[1] = static_cast<std::uint8_t>(v >> 16);
        b[2] = static_cast<std::uint8_t>(v >> 8);
        b[3] = static_cast<std::uint8_t>(v);
        pos_ += 4;
    }
    void u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v >> 32));
        u32(static_cast<std::uint32_t>(v));
    }
    // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
    void bytes(const std::uint8_t* p, std::size_t n) {
        if (n != 0) std::memcpy(out_ + pos_, p, n);
        pos_ += n;
    }
    std::size_t pos() const { return pos_; }

  private:
    std::uint8_t* out_;
    std::size_t cap_;
    std::size_t pos_;
};

class Reader {
  public:
    Reader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
    bool ok() const { return ok_; }
    // Gives 0 after a failed read, which ends the loop in parse and makes optional fields look
    // absent in read_opening.
    std::size_t left() const { return ok_ ? n_ - pos_ : 0; }
    bool done() const { return ok_ && pos_ == n_; }
    std::uint8_t u8() { return need(1) ? p_[pos_++] : 0; }
    std::uint16_t u16() {
        if (!need(2)) return 0;
        std::uint16_t v = static_cast<std::uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    std::uint32_t u32() {
        if (!need(4)) return 0;
        const std::uint8_t* b = p_ + pos_;
        pos_ += 4;
        return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
               (std::uint32_t{b[2]} << 8) | b[3];
    }
    std::uint64_t u64() {
        // The high half is read in its own statement: the operands of | have no fixed order of
        // evaluation, so two reads in one expression could swap the halves.
        std::uint64_t hi = u32();
        return (hi << 32) | u32();
    }
    // Returns a pointer into the packet itself, not a copy, so it is good only as long as the
    // packet's buffer.
    const std::uint8_t* take(std::size_t n) {
        if (!need(n)) return nullptr;
        const std::uint8_t* at = p_ + pos_;
        pos_ += n;
        return at;
    }

  private:
    // pos_ never passes n_, so the subtraction cannot wrap. Once ok_ is false it stays false, even
    // for a shorter read that would still fit.
    bool need(std::size_t n) {
        if (!ok_ || n_ - pos_ < n) ok_ = false;
        return ok_;
    }
    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// Must count the same fields under the same conditions as write_opening puts them, since the
// buffer is sized from this. The 6 is version, type and client id; the 12 is the three limits. A
// connect with a 100-byte handshake and no early data takes 6 + 12 + 12 + 2 + 100 = 132.
std::size_t opening_size(const Opening& o) {
    std::size_t n = 6;
    if (o.type == kCookie || o.type == kConnect) n += kCookieSize;
    if (o.type == kAccept) n += 4;
    if (o.type == kConnect || o.type == kAccept || (o.type == kCookie && o.hasLimits)) n += 12;
    if (o.type != kCookie) n += 2 + o.handshake.size();
    if (o.type == kConnect && !o.early.empty()) n += 2 + o.early.size();
    return n;
}

}  // namespace

std::vector<std::uint8_t> write_opening(const Opening& o) {
    std::size_t n = opening_size(o);
    bool padded = o.type == kInitial || o.type == kConnect;
    // The zero fill doubles as the padding. A connect with no handshake and no early data needs 32
    // bytes and goes out as 64.
    std::vector<std::uint8_t> out(padded && n < kMinOpening ? kMinOpening : n, 0);
    Writer w(out.data(), out.size(), 0);
    w.u8(kVersion);
    w.u8(o.type);
    w.u32(o.clientId);
    if (o.type == kAccept) w.u32(o.serverId);
    if (o.type == kCookie || o.type == kConnect) w.bytes(o.cookie, kCookieSize);
    if (o.type == kConnect || o.type == kAccept || (o.type == kCookie && o.hasLimits)) {
        w.u32(o.limits.maxMessageSize);
        w.u32(o.limits.queueBytes);
        w.u32(o.limits.queueMessages);
    }
    if (o.type != kCookie) {
        // The length travels in 16 bits and read_opening refuses more than kMaxHandshake, so
        // callers must stay within that.
        w.u16(static_cast<std::uint16_t>(o.handshake.size()));
        w.bytes(o.handshake.data(), o.handshake.size());
    }
    // A connect's first data follows its handshake, with its length; padding
    // reads as a length of 0, so a connect without it is the same bytes as before.
    if (o.type == kConnect && !o.early.empty()) {
        w.u16(static_cast<std::uint16_t>(o.early.size()));
        w.bytes(o.early.data(), o.early.size());
    }
    return out;
}

// Most fields are read without a check of their own: a short packet yields zeros and null pointers
// until ok() rejects it near the end. The result is built in a local, so *out is untouched on
// failure. Bytes after the last known field are ignored, which lets padding through.
bool read_opening(const std::uint8_t* data, std::size_t size, Opening* out) {
    Reader r(data, size);
    if (r.u8() != kVersion) return false;
    std::uint8_t type = r.u8();
    if (type < kInitial || type > kAccept) return false;
    Opening o;
    o.type = static_cast<PacketType>(type);
    o.clientId = r.u32();
    if (o.type == kAccept) o.serverId = r.u32();
    if (o.type == kCookie || o.type == kConnect) {
        const std::uint8_t* c = r.take(kCookieSize);
        if (c != nullptr) std::memcpy(o.cookie, c, kCookieSize);
    }
    // A cookie of 18 bytes comes from a server that does not tell its limits.
    o.hasLimits = o.type == kCookie && r.left() >= 12;
    // With limits a cookie packet is 30 bytes; one of 18 to 29 bytes is taken as having none.
    if (o.type == kConnect || o.type == kAccept || o.hasLimits) {
        o.limits.maxMessageSize = r.u32();
        o.limits.queueBytes = r.u32();
        o.limits.queueMessages = r.u32();
    }
    if (o.type != kCookie) {
        std::uint16_t n = r.u16();
        if (n > kMaxHandshake) return false;
        const std::uint8_t* h = r.take(n);
        if (h != nullptr) o.handshake.assign(h, h + n);
    }
    if (o.type == kConnect && r.left() >= 2) {
        std::uint16_t n = r.u16();
        if (n != 0) {
            // Early data is a complete data packet, so a length of 1 to 9 cannot even hold its
            // header and spoils the whole connect.
            if (n < kDataHeaderSize) return false;
            const std::uint8_t* e = r.take(n);
            if (e != nullptr) o.early.assign(e, e + n);
        }
    }
    if (!r.ok()) return false;
    // Openings from a client must carry their padding: a short one could draw
    // an answer larger than itself.
    if ((o.type == kInitial || o.type == kConnect) && size < kMinOpening) return false;
    *out = std::move(o);
    return true;
}

// Does not check for room: out must have kDataHeaderSize bytes.
void write_data_header(const DataHeader& h, std::uint8_t* out) {
    Writer w(out, kDataHeaderSize, 0);
    w.u8(kVersion);
    w.u8(kData);
    w.u32(h.destId);
    w.u32(h.packetNumber);
}

// Fills *out before the final check, so its fields count only when this returns true. Bytes beyond
// the header are accepted and left to the caller.
bool read_data_header(const std::uint8_t* data, std::size_t size, DataHeader* out) {
    Reader r(data, size);
    if (r.u8() != kVersion || r.u8() != kData) return false;
    out->destId = r.u32();
    out->packetNumber = r.u32();
    return r.ok();
}

// The fixed part is 28 bytes and includes the first range; each further range adds 8, so three
// ranges take 44. An empty list counts as one range to keep n - 1 from wrapping.
std::size_t ack_frame_size(const AckFrame& a) {
    std::size_t n = a.ranges.empty() ? 1 : a.ranges.size();
    return 1 + 4 + 2 + 8 + 8 + 1 + 4 + 8 * (n - 1);
}

bool write_ack(const AckFrame& a, std::uint8_t* out, std::size_t cap, std::size_t* pos) {
    Writer w(out, cap, *pos);
    if (a.ranges.empty() || a.ranges.size() > kMaxAckRanges || !w.room(ack_frame_size(a)))
        return false;
    w.u8(kAck);
    // The highest number is taken from the first range; a.largest is not consulted.
    w.u32(a.ranges[0].second);
    double units = a.delay * 10000.0;
    // Clamped before the cast, because converting a double outside the target's range is
    // undefined. A delay of 0.025 s becomes 250, and anything from 6.5535 s up is sent as 65535.
    w.u16(units >= 65535.0 ? 65535 : units <= 0 ? 0 : static_cast<std::uint16_t>(units));
    w.u64(a.creditBytes);
    w.u64(a.creditMessages);
    w.u8(static_cast<std::uint8_t>(a.ranges.size()));
    w.u32(a.ranges[0].second - a.ranges[0].first);
    // Ranges 10 to 12 and 5 to 7 give a gap of 10 - 7 - 2 = 1, for the missing 8 and 9, and a
    // length field of 2. Ranges that touch, overlap or rise would make these unsigned subtractions
    // wrap.
    for (std::size_t i = 1; i < a.ranges.size(); ++i) {
        // The gap counts the missing numbers between two ranges, less one.
        w.u32(a.ranges[i - 1].first - a.ranges[i].second - 2);
        w.u32(a.ranges[i].second - a.ranges[i].first);
    }
    *pos = w.pos();
    return true;
}

bool write_message(const MessageFrame& m, std::uint8_t* out, std::size_t cap, std::size_t* pos) {
    Writer w(out, cap, *pos);
    // An empty message also counts as whole. The short form saves the 8 bytes of total and offset.
    bool whole = m.offset == 0 && m.length == m.total;
    if (!w.room((whole ? kWholeFrameHeader : kMessageFrameHeader) + m.length)) return false;
    w.u8(kMessage);
    w.u8(static_cast<std::uint8_t>(m.delivery | (whole ? kWholeMessage : 0)));
    w.u8(m.lane);
    w.u32(m.seq);
    if (!whole) {
        w.u32(m.total);
        w.u32(m.offset);
    }
    w.u16(m.length);
    w.bytes(m.bytes, m.length);
    *pos = w.pos();
    return true;
}

// Writes arg for kClose alone and ignores it otherwise, matching what parse reads back.
bool write_simple(FrameType t, std::uint8_t arg, std::uint8_t* out, std::size_t cap,
                  std::size_t* pos) {
    Writer w(out, cap, *pos);
    bool withArg = t == kClose;
    if (!w.room(withArg ? 2 : 1)) return false;
    w.u8(t);
    if (withArg) w.u8(arg);
    *pos = w.pos();
    return true;
}

namespace {

// Rebuilds the ranges from the top down, reversing the subtractions of write_ack.
bool read_ack(Reader& r, AckFrame* a) {
    a->largest = r.u32();
    a->delay = r.u16() / 10000.0;
    a->creditBytes = r.u64();
    a->creditMessages = r.u64();
    std::uint8_t n = r.u8();
    if (n == 0 || n > kMaxAckRanges) return false;
    a->ranges.clear();
    std::uint32_t high = a->largest;
    std::uint32_t len = r.u32();
    // A longer range would reach below packet number 0 and wrap.
    if (len > high) return false;
    a->ranges.emplace_back(high - len, high);
    for (std::uint8_t i = 1; i < n; ++i) {
        std::uint32_t gap = r.u32();
        len = r.u32();
        // With low 10 and gap 1, high becomes 7, and a len of 2 gives the range 5 to 7. The
        // largest gap allowed here is 8, which puts high at 0.
        std::uint32_t low = a->ranges.back().first;
        // The next range's high end is low - gap - 2; it must stay above zero.
        if (low < 2 || gap > low - 2) return false;
        high = low - gap - 2;
        if (len > high) return false;
        a->ranges.emplace_back(high - len, high);
    }
    return r.ok();
}

// m->bytes points into the payload, so a sink that keeps the piece after the call must copy it.
bool read_message(Reader& r, MessageFrame* m, std::uint8_t maxLanes) {
    std::uint8_t flags = r.u8();
    bool whole = (flags & kWholeMessage) != 0;
    m->delivery = static_cast<std::uint8_t>(flags & ~kWholeMessage);
    m->lane = r.u8();
    m->seq = r.u32();
    m->total = whole ? 0 : r.u32();
    m->offset = whole ? 0 : r.u32();
    m->length = r.u16();
    if (whole) m->total = m->length;
    m->bytes = r.take(m->length);
    if (!r.ok()) return false;
    // Unknown flag bits are still part of delivery here, so they fail this test too: 0x81 is a
    // whole message of class 1, while 0x41 leaves 65 and is refused.
    if (m->delivery > kUnreliableSequenced || m->lane >= maxLanes) return false;
    // The piece lies within the message; only an empty message has an empty piece.
    if (m->offset > m->total || m->total - m->offset < m->length) return false;
    return m->length != 0 || m->total == 0;
}

// Only ever sets *eliciting, so callers clear it first. Padding, acks and close acks leave it
// alone. An empty payload is accepted.
bool parse(const std::uint8_t* payload, std::size_t size, FrameSink* sink, std::uint8_t maxLanes,
           bool* eliciting) {
    Reader r(payload, size);
    while (r.left() > 0) {
        std::uint8_t t = r.u8();
        switch (t) {
            case kPadding:
                break;
            case kAck: {
                AckFrame a;
                if (!read_ack(r, &a)) return false;
                if (sink != nullptr) sink->on_ack(a);
                break;
            }
            case kMessage: {
                MessageFrame m;
                if (!read_message(r, &m, maxLanes)) return false;
                *eliciting = true;
                if (sink != nullptr) sink->on_message(m);
                break;
            }
            case kPing:
                *eliciting = true;
                if (sink != nullptr) sink->on_ping();
                break;
            case kClose: {
                std::uint8_t reason = r.u8();
                // Checked before the sink is called, or a close cut short would be delivered with
                // reason 0.
                if (!r.ok()) return false;
                *eliciting = true;
                if (sink != nullptr) sink->on_close(reason);
                break;
            }
            case kCloseAck:
                if (sink != nullptr) sink->on_close_ack();
                break;
            // Frames carry no overall length, so an unknown type cannot be skipped and the rest of
            // the payload is unreadable.
            default:
                return false;
        }
    }
    return r.ok();
}

}  // namespace

bool read_frames(const std::uint8_t* payload, std::size_t size, FrameSink* sink,
                 std::uint8_t maxLanes) {
    bool eliciting = false;
    // A single pass would hand on the frames ahead of a malformed one before finding it.
    if (!parse(payload, size, nullptr, maxLanes, &eliciting)) return false;
    return sink == nullptr || parse(payload, size, sink, maxLanes, &eliciting);
}

bool check_frames(const std::uint8_t* payload, std::size_t size, std::uint8_t maxLanes,
                  bool* eliciting) {
    *eliciting = false;
    return parse(payload, size, nullptr, maxLanes, eliciting);
}

// The result of parse is dropped and frames are delivered as they are read, so the payload and
// maxLanes must be those check_frames accepted.
void dispatch_frames(const std::uint8_t* payload, std::size_t size, FrameSink* sink,
                     std::uint8_t maxLanes) {
    bool eliciting = false;
    parse(payload, size, sink, maxLanes, &eliciting);
}

}  // namespace session
}  // namespace ravlin
