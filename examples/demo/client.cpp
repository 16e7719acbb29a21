/*
 * Runs one player over two connections, with numbered chat lines on TCP and marshalled states on
 * UDP. A step needs a connect that returned yes, because it uses both managers and sockets
 * unchecked. It polls without waiting, reads chat, then states, and plays only once the welcome
 * has given a nonzero id_. The "end" line finishes the client and drops both sockets, so ended_
 * guards what follows it.
 */
#include "client.h"

#include <sstream>

#include "player_state.h"

namespace demo {

Client::Connected Client::connect(const std::string& host, unsigned short port) {
    tcpManager_ = make_manager(true, false, 0, &reports_);
    udpManager_ = make_manager(false, false, 0, &reports_);
    if (!tcpManager_ || !udpManager_) return Connected::failed;
    ISocket* socket = nullptr;
    if (tcpManager_->connect(host.c_str(), port, &socket) != 1) {
        // Only a TCP failure is sorted by the last reported area; a UDP failure is plainly failed.
        return reports_.lastArea == EA_address ? Connected::unresolvable : Connected::failed;
    }
    tcp_.reset(socket);
    if (udpManager_->connect(host.c_str(), state_port(port), &socket) != 1)
        return Connected::failed;
    udp_.reset(socket);
    return Connected::yes;
}

void Client::step(double now) {
    if (ended_ || is_silent(now)) return;
    ISocket* active[4];
    tcpManager_->poll(0, active, 4);
    udpManager_->poll(0, active, 4);
    read_chat();
    // read_chat may have met "end" and reset tcp_, which the next test would dereference.
    if (ended_) return;
    if (tcp_->is_closed()) {  // the server went away before its "end"
        ++stats_.checks.serverLost;
        ended_ = true;
        return;
    }
    read_states();
    if (id_ != 0) play(now);
}

void Client::read_chat() {
    char message[kMaxMessage];
    // ended_ is tested first because on_line can reset tcp_ inside this loop.
    for (int len; !ended_ && (len = tcp_->get_message(message, sizeof message)) >= 0;) {
        stats_.tcp.received(len);
        if (len > 0) on_line(std::string(message, static_cast<size_t>(len)));
    }
}

void Client::on_line(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    int from = 0;
    long number = 0;
    if (word == "welcome") {
        on_welcome(in);
    } else if (word == "say" && in >> from >> number) {
        // A speaker not seen before starts at 0. After a jump, say 5 when 3 was expected, one
        // error is counted and 6 is expected next.
        long& expected = nextLine_[from];
        if (number == expected) {
            ++stats_.checks.chatInOrder;
        } else {
            ++stats_.checks.chatOutOfOrder;
        }
        expected = number + 1;
    } else if ((word == "bye" || word == "gone") && in >> from >> number) {
        announced_[from] = number;
    } else if (word == "end") {
        on_end();
    }
}

void Client::on_welcome(std::istream& in) {
    in >> id_;
    int from = 0;
    char colon = 0;
    long next = 0;
    while (in >> from >> colon >> next) nextLine_[from] = next;
}

// "end" comes after every relay, so each client's count must be complete now.
void Client::on_end() {
    for (const auto& [from, count] : announced_) {
        // Lines are numbered from 0, so the next number equals the count heard: 6 announced with 4
        // next adds 2 missing.
        long heard = nextLine_.count(from) ? nextLine_[from] : 0;
        if (count > heard) stats_.checks.chatMissing += count - heard;
    }
    ended_ = true;
    tcp_.reset();
    udp_.reset();
}

void Client::read_states() {
    unsigned char message[kMaxMessage];
    for (int len; (len = udp_->get_message(message, sizeof message)) >= 0;) {
        // The first empty datagram is the server's answer to our hello; later ones are keep-alives.
        stats_.udp.received(len, len == 0 && !answered_);
        if (len == 0) {
            answered_ = true;
            continue;
        }
        if (state_arrived_intact(message, static_cast<unsigned>(len))) {
            ++stats_.checks.statesChecked;
        } else {
            ++stats_.checks.statesWrong;
        }
    }
}

void Client::play(double now) {
    if (now >= timing_.playUntil) {
        std::string bye = "bye " + std::to_string(said_);
        // A bye that could not be sent leaves byeSent_ false, so the next step tries again.
        if (!byeSent_ && send_text(*tcp_, bye)) {
            byeSent_ = true;
            stats_.tcp.sent(static_cast<int>(bye.size()));
        }
        return;
    }
    if (now >= nextState_) {
        nextState_ = now + timing_.stateEvery;
        send_state();
    }
    if (now >= nextChat_) {
        std::string line = "say " + std::to_string(said_) + " " + player_name(id_) +
                           " is at tick " + std::to_string(tick_);
        // The number and the timer advance only on success, so a refused line is retried next step
        // without leaving a gap.
        if (send_text(*tcp_, line)) {
            stats_.tcp.sent(static_cast<int>(line.size()));
            ++said_;
            nextChat_ = now + timing_.chatEvery;
        }
    }
}

void Client::send_state() {
    // The tick advances even if sending fails: that state is dropped, not retried.
    PlayerState state = state_at(id_, tick_++);
    unsigned char bytes[kMaxMessage];
    Block block(bytes, sizeof bytes);
    unsigned int size = player_marshaller().marshal(&state, block);
    if (size == 0 || udp_->put_message(bytes, size) < 0) return;
    stats_.udp.sent(static_cast<int>(size));
    stats_.checks.stateBytes += size;
    ++stats_.checks.statesMarshalled;
}

}  // namespace demo
