// The demo's conversation. Over TCP, text lines, one per message:
//   server -> client   "welcome <id> <from>:<seq>..." the client's id, right after it
//                                                     connected, and for each client already
//                                                     there the number of its next chat line
//   client -> server   "say <seq> <text>"             a chat line; seq counts from 0
//   server -> others   "say <from> <seq> <text>"      the line relayed
//   client -> server   "bye <count>"                  done after <count> chat lines
//   server -> others   "bye <from> <count>"           relayed
//   server -> others   "gone <from> <count>"          <from> timed out after <count> lines
//   server -> all      "end"                          every relay has been sent before this
// Over UDP, marshalled PlayerState values; the server relays them unchanged.
// Empty messages on either transport are keep-alives.
// With --sessions the chat lines travel in sessions over UDP (reliable, in
// order) on the port, and the states over plain UDP on the port after it.
#ifndef RAVLIN_DEMO_PROTOCOL_H
#define RAVLIN_DEMO_PROTOCOL_H

#include <memory>
#include <string>

#include <ravlin/ravlin.h>

namespace demo {

constexpr unsigned int kMaxMessage = 512;
constexpr double kKeepAlive = 0.2;    // seconds without sending before an empty message
constexpr double kPeerTimeout = 1.0;  // seconds without receiving before a peer is closed

struct ManagerDeleter {
    void operator()(ISocketManager* m) const { m->dispose(); }
};
using Manager = std::unique_ptr<ISocketManager, ManagerDeleter>;
using Socket = std::unique_ptr<ISocket>;

// Chat lines in sessions over UDP instead of TCP (the --sessions option).
bool& chat_in_sessions();

// The port of the states' UDP manager, beside the chat manager's `port`.
inline unsigned short state_port(unsigned short port) {
    return chat_in_sessions() ? static_cast<unsigned short>(port + 1) : port;
}

// A manager for the demo: keep-alive and time-out on, reports to `notify`. The
// chat manager (`tcp`) is one of sessions when chat_in_sessions().
Manager make_manager(bool tcp, bool accepting, unsigned short port, IErrorNotify* notify);

// Sends a text as one message; false when the outgoing queue refused it.
bool send_text(ISocket& socket, const std::string& text);

}  // namespace demo

#endif
