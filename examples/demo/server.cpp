/*
 * Runs the server's side of the game in rounds on one thread. start() must succeed before step(),
 * which uses both managers unchecked. Chat lines pass from a peer's socket through on_line() and
 * relay() into the outboxes of the others, and flush() sends them on; states go straight from one
 * UDP socket to the rest. Chat peers and UDP peers are separate lists with no link between them. A
 * chat peer keeps its entry after its socket is gone, because the end of the game depends on every
 * peer's done mark.
 */
#include "server.h"

#include <algorithm>
#include <sstream>

#include "player_state.h"

namespace demo {

unsigned short Server::start(unsigned short port) {
    udp_.reset();
    // The old manager is disposed of only once the new one exists, so a retry on port 0 does not
    // get the same number straight back.
    tcp_ = make_manager(true, true, port, &reports_);
    if (!tcp_) return 0;
    // On port 0 the system picks the TCP port; UDP then takes the same number.
    port = GetRavlinLocalPort(tcp_.get());
    // Adding 1 would wrap to 0, which asks the system for any port.
    if (chat_in_sessions() && port == 65535) return 0;  // no port after it for the states
    udp_ = make_manager(false, true, state_port(port), &reports_);
    return udp_ ? port : 0;
}

void Server::step() {
    ISocket* active[64];
    tcp_->poll(0, active, 64);
    udp_->poll(0, active, 64);
    accept_clients();
    read_states();
    // Reading comes before the check for closing, so lines that arrived just before a close still
    // count in the "gone" message.
    for (auto& peer : peers_) {
        if (!peer->tcp) continue;
        read_chat(*peer);
        forget_closed(*peer);
    }
    finish_round();
    for (auto& peer : peers_) flush(*peer);
}

bool Server::finished() const {
    return endSent_ && connected() == 0;
}

int Server::connected() const {
    return static_cast<int>(std::count_if(peers_.begin(), peers_.end(),
                                          [](const auto& p) { return p->tcp != nullptr; }));
}

// The welcome tells a new client which chat line of each client already present
// it hears first, so it can check that every later one arrives.
std::string Server::welcome(int id) const {
    std::string text = "welcome " + std::to_string(id);
    for (const auto& peer : peers_) {
        if (peer->tcp)
            text += " " + std::to_string(peer->id) + ":" + std::to_string(peer->received);
    }
    return text;
}

void Server::accept_clients() {
    ISocket* fresh[16];
    for (int i = 0, n = tcp_->accept(fresh, 16); i < n; ++i) {
        auto peer = std::make_unique<Peer>();
        peer->id = nextId_++;
        peer->tcp.reset(fresh[i]);
        // Queued before the peer joins the list, so the welcome is its first line and does not
        // name the peer itself. With client 1 at four lines and client 2 at none, client 3 gets
        // "welcome 3 1:4 2:0".
        peer->outbox.push_back(welcome(peer->id));
        peers_.push_back(std::move(peer));
    }
    for (int i = 0, n = udp_->accept(fresh, 16); i < n; ++i) udpPeers_.emplace_back(fresh[i]);
}

void Server::read_chat(Peer& peer) {
    char message[kMaxMessage];
    for (int len; (len = peer.tcp->get_message(message, sizeof message)) >= 0;) {
        stats_.tcp.received(len);
        if (len > 0) on_line(peer, std::string(message, static_cast<size_t>(len)));
    }
}

void Server::on_line(Peer& peer, const std::string& line) {
    std::istringstream in(line);
    std::string word;
    long number = -1;
    in >> word >> number;
    if (word == "say") {
        // Numbers count from 0, so the lines received so far give the next number. For 0, 2, 3 and
        // "bye 4", one line is in order, two are out of order and 4 - 3 = 1 is missing.
        if (number == peer.received) {
            ++stats_.checks.chatInOrder;
        } else {
            ++stats_.checks.chatOutOfOrder;
        }
        ++peer.received;
        // Cutting off "say" keeps the space before the number: "say 4 hi" from client 2 becomes
        // "say 2 4 hi".
        relay(peer, "say " + std::to_string(peer.id) + line.substr(3));
    } else if (word == "bye") {
        if (number > peer.received) stats_.checks.chatMissing += number - peer.received;
        peer.done = true;
        relay(peer, "bye " + std::to_string(peer.id) + " " + std::to_string(number));
    }
}

void Server::relay(const Peer& from, const std::string& line) {
    for (auto& peer : peers_) {
        if (peer.get() != &from && peer->tcp) peer->outbox.push_back(line);
    }
}

// A client whose connection closed without a bye timed out (or went away): the
// others learn how many of its lines they should have.
void Server::forget_closed(Peer& peer) {
    if (!peer.tcp->is_closed()) return;
    peer.tcp.reset();
    peer.outbox.clear();
    if (!peer.done) {
        peer.done = true;
        relay(peer, "gone " + std::to_string(peer.id) + " " + std::to_string(peer.received));
    }
}

void Server::read_states() {
    unsigned char message[kMaxMessage];
    for (auto& from : udpPeers_) {
        for (int len; (len = from->get_message(message, sizeof message)) >= 0;) {
            stats_.udp.received(len);
            if (len == 0) continue;
            if (state_arrived_intact(message, static_cast<unsigned>(len))) {
                ++stats_.checks.statesChecked;
            } else {
                ++stats_.checks.statesWrong;
            }
            // A state the queue refuses is dropped, unlike a chat line, which waits in the outbox.
            for (auto& to : udpPeers_) {
                if (to != from && !to->is_closed() &&
                    to->put_message(message, static_cast<unsigned>(len)) >= 0) {
                    stats_.udp.sent(len);
                }
            }
        }
    }
    // Closed sockets go only after the loops above, which still walk this list.
    udpPeers_.erase(std::remove_if(udpPeers_.begin(), udpPeers_.end(),
                                   [](const Socket& s) { return s->is_closed(); }),
                    udpPeers_.end());
}

void Server::flush(Peer& peer) {
    // A refused line stays at the front for the next round, which keeps the order.
    while (peer.tcp && !peer.outbox.empty() && send_text(*peer.tcp, peer.outbox.front())) {
        stats_.tcp.sent(static_cast<int>(peer.outbox.front().size()));
        peer.outbox.pop_front();
    }
}

// Once every client has said bye or gone, "end" follows every relay queued so far.
void Server::finish_round() {
    // Without the check for no peers, a server still waiting for its first client would end the
    // game at once.
    if (endSent_ || peers_.empty()) return;
    for (auto& peer : peers_) {
        if (!peer->done) return;
    }
    for (auto& peer : peers_) {
        if (peer->tcp) peer->outbox.push_back("end");
    }
    endSent_ = true;
}

}  // namespace demo
