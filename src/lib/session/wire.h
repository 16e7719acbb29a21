// The bytes of session packets: the header every packet opens with, the
// admission packets and the frames of a data packet. Big-endian throughout.
#ifndef RAVLIN_SESSION_WIRE_H
#define RAVLIN_SESSION_WIRE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ravlin {
namespace session {

/// The protocol version, the first byte of every session packet.
inline constexpr std::uint8_t kVersion = 1;

enum PacketType : std::uint8_t {
    kInitial = 1,  ///< client: asks for a cookie
    kCookie = 2,   ///< server: the cookie, and its limits
    kConnect = 3,  ///< client: echoes the cookie and opens the session
    kAccept = 4,   ///< server: the session is made, with the server's id
    kData = 5,     ///< either side: frames of an open session
};

enum FrameType : std::uint8_t {
    kPadding = 0,
    kAck = 1,
    kMessage = 2,
    kPing = 3,
    kClose = 4,
    kCloseAck = 5,
};

/// Delivery classes of a message (the low bits of a message frame's flags).
enum Delivery : std::uint8_t {
    kReliableOrdered = 0,
    kReliableUnordered = 1,
    kUnreliableSequenced = 2,
};

inline constexpr std::size_t kDataHeaderSize = 10;      // version, type, id, packet number
inline constexpr std::size_t kMessageFrameHeader = 17;  // type flags lane seq total offset length
inline constexpr std::size_t kWholeFrameHeader = 9;     // type flags lane seq length
/// Set in a message frame's flags when it carries a whole message: total and
/// offset are then left out.
inline constexpr std::uint8_t kWholeMessage = 0x80;
inline constexpr std::size_t kCookieSize = 12;   // coarse time, 64-bit MAC
inline constexpr std::size_t kMinOpening = 64;   // an initial or connect is padded to this
inline constexpr std::size_t kMaxAckRanges = 8;  // ranges in one ack frame
inline constexpr std::size_t kAckFrameMax = 32 + 8 * (kMaxAckRanges - 1);
inline constexpr std::size_t kMaxHandshake = 512;  // handshake payload in an opening packet

/// What each side tells the other when the session opens: its incoming room,
/// which bounds what the other may have outstanding.
struct Limits {
    std::uint32_t maxMessageSize = 0;
    std::uint32_t queueBytes = 0;
    std::uint32_t queueMessages = 0;
};

/// An admission packet (initial, cookie, connect or accept), parsed or to write.
struct Opening {
    PacketType type = kInitial;
    std::uint32_t clientId = 0;
    std::uint32_t serverId = 0;             // accept only
    std::uint8_t cookie[kCookieSize] = {};  // cookie and connect
    Limits limits;                          // connect and accept; a cookie's when hasLimits
    /// A cookie from a server that tells its limits, so that the client may
    /// send its first data with the connect (older servers send the cookie alone).
    bool hasLimits = false;
    std::vector<std::uint8_t> handshake;  // initial, connect, accept
    /// Connect only: the client's first data packet, taken as the session's
    /// first datagram once the cookie is found valid (empty: none).
    std::vector<std::uint8_t> early;
};

/// Writes an opening packet; an initial or connect is padded to kMinOpening
/// bytes so that the answer is never larger than what caused it.
std::vector<std::uint8_t> write_opening(const Opening& o);
/// Parses an opening packet; false for anything malformed.
bool read_opening(const std::uint8_t* data, std::size_t size, Opening* out);

/// The header of a data packet, which sealing takes as associated data.
struct DataHeader {
    std::uint32_t destId = 0;
    std::uint32_t packetNumber = 0;
};
void write_data_header(const DataHeader& h, std::uint8_t* out);
bool read_data_header(const std::uint8_t* data, std::size_t size, DataHeader* out);

/// An acknowledgement: ranges of packet numbers from the highest down, the
/// sender's ack delay and its cumulative incoming credit.
struct AckFrame {
    std::uint32_t largest = 0;
    double delay = 0;  // seconds; 100 µs units on the wire
    std::uint64_t creditBytes = 0;
    std::uint64_t creditMessages = 0;
    /// Inclusive [low, high] ranges, highest first, disjoint and not touching.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
};

/// One piece of a message.
struct MessageFrame {
    std::uint8_t delivery = kReliableOrdered;
    std::uint8_t lane = 0;
    std::uint32_t seq = 0;
    std::uint32_t total = 0;
    std::uint32_t offset = 0;
    std::uint16_t length = 0;
    const std::uint8_t* bytes = nullptr;
};

std::size_t ack_frame_size(const AckFrame& a);
/// Appends to `out` at `*pos` within `cap`; false (nothing written) when it does not fit.
bool write_ack(const AckFrame& a, std::uint8_t* out, std::size_t cap, std::size_t* pos);
bool write_message(const MessageFrame& m, std::uint8_t* out, std::size_t cap, std::size_t* pos);
bool write_simple(FrameType t, std::uint8_t arg, std::uint8_t* out, std::size_t cap,
                  std::size_t* pos);

/// Called for each frame of a data packet's payload.
class FrameSink {
  public:
    virtual void on_ack(const AckFrame& a) = 0;
    virtual void on_message(const MessageFrame& m) = 0;
    virtual void on_ping() = 0;
    virtual void on_close(std::uint8_t reason) = 0;
    virtual void on_close_ack() = 0;

  protected:
    ~FrameSink() = default;
};

/// Parses every frame of `payload`, checking the whole payload first: a packet
/// with any malformed frame (or a lane of `maxLanes` or above) hands nothing to
/// `sink` and returns false. `sink` may be null to check only.
bool read_frames(const std::uint8_t* payload, std::size_t size, FrameSink* sink,
                 std::uint8_t maxLanes);
/// Checks a payload as read_frames does without handing anything on; sets
/// `*eliciting` when a frame asks for an acknowledgement.
bool check_frames(const std::uint8_t* payload, std::size_t size, std::uint8_t maxLanes,
                  bool* eliciting);
/// Hands the frames of a payload that check_frames found sound to `sink`.
void dispatch_frames(const std::uint8_t* payload, std::size_t size, FrameSink* sink,
                     std::uint8_t maxLanes);

}  // namespace session
}  // namespace ravlin

#endif
