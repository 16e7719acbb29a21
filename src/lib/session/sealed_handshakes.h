// Sealed sessions: the Noise handshakes (NK, or IK for a client with a static
// key of its own) and sealed packets behind the sessions' handshake seam.
#ifndef RAVLIN_SESSION_SEALED_HANDSHAKES_H
#define RAVLIN_SESSION_SEALED_HANDSHAKES_H

#include <memory>

#include "../socketbase/manager_keys.h"
#include "seal.h"

namespace ravlin {
namespace session {

/// Handshakes over a manager's keys (which must outlive it); null in a build
/// without libsodium.
std::unique_ptr<HandshakeFactory> make_sealed_handshakes(const ManagerKeys& keys);

}  // namespace session
}  // namespace ravlin

#endif
