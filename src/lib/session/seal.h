// The seam for protected sessions: a handshake carried in the opening packets
// and a sealer that protects each data packet with its header as associated data.
#ifndef RAVLIN_SESSION_SEAL_H
#define RAVLIN_SESSION_SEAL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ravlin {
namespace session {

/// Seals and opens the payload of data packets. Plain sessions have none.
class PacketSealer {
  public:
    virtual ~PacketSealer() = default;
    /// Bytes a sealed payload is longer than the plain one (a tag).
    virtual std::size_t overhead() const = 0;
    /// Seals `length` payload bytes at `payload` in place (room for overhead()
    /// more), with the packet's `header` as associated data; false on failure.
    virtual bool seal(const std::uint8_t* header, std::size_t headerLength, std::uint32_t packet,
                      std::uint8_t* payload, std::size_t length) = 0;
    /// Opens a sealed payload in place; its plain length, or -1 when it is not
    /// authentic (the packet is then dropped as if never received).
    virtual long open(const std::uint8_t* header, std::size_t headerLength, std::uint32_t packet,
                      std::uint8_t* payload, std::size_t length) = 0;
    /// Packets that failed to open so far; -1 when the sealer does not count them.
    virtual long long rejected() const { return -1; }
};

/// The handshake that rides in the opening packets: the client's first
/// message in its connect, the server's answer in the accept. On success each
/// side gets the sealer of its session.
class Handshake {
  public:
    virtual ~Handshake() = default;
    /// Client: the payload of its connect.
    virtual std::vector<std::uint8_t> client_hello() = 0;
    /// Server: answers a client's payload; false refuses the client. The
    /// answer must be no longer than `hello`, so that the accept is no larger
    /// than the connect that caused it.
    virtual bool server_answer(const std::vector<std::uint8_t>& hello,
                               std::vector<std::uint8_t>* answer) = 0;
    /// Client: takes the server's answer; false fails the session.
    virtual bool client_finish(const std::vector<std::uint8_t>& answer) = 0;
    /// The sealer once the handshake is complete (null for none).
    virtual PacketSealer* sealer() = 0;
    /// The static key the peer proved (RAVLIN_KEY_SIZE bytes into `out`); false
    /// when it proved none.
    virtual bool peer_key(std::uint8_t* out) const {
        (void)out;
        return false;
    }
};

/// Makes one handshake per session; a manager without one opens plain sessions.
class HandshakeFactory {
  public:
    virtual ~HandshakeFactory() = default;
    virtual std::unique_ptr<Handshake> make(bool client) = 0;
};

}  // namespace session
}  // namespace ravlin

#endif
