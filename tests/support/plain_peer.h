// Test helper: a peer that is not Ravlin, over the system's own sockets on
// 127.0.0.1, for tests that must see the wire from outside (framed TCP streams,
// datagrams, resets) or need a peer that never answers.
#ifndef RAVLIN_TEST_PLAIN_PEER_H
#define RAVLIN_TEST_PLAIN_PEER_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/free_port.h"

#if defined(_WIN32)
using ravlin_test_socklen = int;
#else
#include <fcntl.h>
#include <poll.h>
using ravlin_test_socklen = socklen_t;
#endif

namespace ravlin::test {

class PlainSocket {
  public:
    using Raw = detail::RawSocket;

    PlainSocket() : s_(invalid()) {}
    explicit PlainSocket(Raw s) : s_(s) {}
    ~PlainSocket() { close(); }
    PlainSocket(const PlainSocket&) = delete;
    PlainSocket& operator=(const PlainSocket&) = delete;
    PlainSocket(PlainSocket&& other) noexcept : s_(other.s_) { other.s_ = invalid(); }
    PlainSocket& operator=(PlainSocket&& other) noexcept {
        if (this != &other) {
            close();
            s_ = other.s_;
            other.s_ = invalid();
        }
        return *this;
    }

    static PlainSocket tcp() {
        detail::start_sockets();
        return PlainSocket(::socket(AF_INET, SOCK_STREAM, 0));
    }
    static PlainSocket udp() {
        detail::start_sockets();
        return PlainSocket(::socket(AF_INET, SOCK_DGRAM, 0));
    }

    bool valid() const { return detail::valid(s_); }
    Raw raw() const { return s_; }

    void close() {
        if (valid()) detail::close_raw(s_);
        s_ = invalid();
    }
    // Closes with SO_LINGER 0: the peer sees a reset, not an orderly close.
    void reset() {
        linger off{};
        off.l_onoff = 1;
        off.l_linger = 0;
        ::setsockopt(s_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off), sizeof off);
        close();
    }

    // Binds 127.0.0.1 port 0 (and listens, for TCP); returns the port or 0.
    unsigned short bind_loopback(int backlog = -1) {
        sockaddr_in a = address(0);
        if (::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
        if (backlog >= 0 && ::listen(s_, backlog) != 0) return 0;
        return local_port();
    }
    unsigned short local_port() const {
        sockaddr_in a{};
        ravlin_test_socklen len = sizeof a;
        if (::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
        return ntohs(a.sin_port);
    }

    bool connect(unsigned short port) {
        sockaddr_in a = address(port);
        return ::connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // Starts a connect without waiting for it.
    void connect_in_background(unsigned short port) {
        set_non_blocking();
        sockaddr_in a = address(port);
        ::connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    PlainSocket accept(double seconds = 5.0) {
        if (!readable(seconds)) return PlainSocket();
        return PlainSocket(::accept(s_, nullptr, nullptr));
    }

    void set_non_blocking() {
#if defined(_WIN32)
        u_long on = 1;
        ::ioctlsocket(s_, FIONBIO, &on);
#else
        ::fcntl(s_, F_SETFL, ::fcntl(s_, F_GETFL) | O_NONBLOCK);
#endif
    }

    // Waits up to `seconds` until the socket is readable (or writable).
    bool readable(double seconds) const {
        return wait(false, seconds);
    }
    bool writable(double seconds) const {
        return wait(true, seconds);
    }

    bool send_all(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            auto n = ::send(s_, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // One receive after waiting up to `seconds`: the bytes, empty with
    // `*ended` set at the end of the stream, empty on time-out or error.
    std::string receive(double seconds, bool* ended = nullptr) {
        if (ended != nullptr) *ended = false;
        if (!readable(seconds)) return {};
        char data[65536];
        auto n = ::recv(s_, data, sizeof data, 0);
        if (n == 0 && ended != nullptr) *ended = true;
        return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
    }

    bool send_to(const std::string& bytes, unsigned short port) {
        sockaddr_in a = address(port);
        return ::sendto(s_, bytes.data(), static_cast<int>(bytes.size()), 0,
                        reinterpret_cast<sockaddr*>(&a),
                        sizeof a) == static_cast<int>(bytes.size());
    }
    // One datagram after waiting up to `seconds`; false when none came.
    bool receive_from(double seconds, std::string* bytes, unsigned short* port) {
        if (!readable(seconds)) return false;
        char data[65536];
        sockaddr_in a{};
        ravlin_test_socklen len = sizeof a;
        auto n = ::recvfrom(s_, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&a), &len);
        if (n < 0) return false;
        bytes->assign(data, static_cast<std::size_t>(n));
        *port = ntohs(a.sin_port);
        return true;
    }

  private:
    static Raw invalid() {
#if defined(_WIN32)
        return INVALID_SOCKET;
#else
        return -1;
#endif
    }
    static sockaddr_in address(unsigned short port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    bool wait(bool write, double seconds) const {
        const int ms = static_cast<int>(seconds * 1000);
#if defined(_WIN32)
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s_, &set);
        timeval limit{ms / 1000, (ms % 1000) * 1000};
        return ::select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &limit) == 1;
#else
        pollfd p{s_, static_cast<short>(write ? POLLOUT : POLLIN), 0};
        return ::poll(&p, 1, ms) == 1;
#endif
    }

    Raw s_;
};

// The bytes of one framed message: a 2-byte big-endian length, then the payload.
inline std::string frame(const std::string& payload) {
    std::string f(2, '\0');
    f[0] = static_cast<char>(payload.size() >> 8);
    f[1] = static_cast<char>(payload.size() & 0xff);
    return f + payload;
}

// Splits a framed stream into messages; an incomplete frame stays in `stream`.
inline std::vector<std::string> unframe(std::string& stream) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (stream.size() - pos >= 2) {
        std::size_t length = static_cast<unsigned char>(stream[pos]) << 8 |
                             static_cast<unsigned char>(stream[pos + 1]);
        if (stream.size() - pos - 2 < length) break;
        out.push_back(stream.substr(pos + 2, length));
        pos += 2 + length;
    }
    stream.erase(0, pos);
    return out;
}

// A listening socket on 127.0.0.1 whose backlog is full: a connect to `port`
// is never answered (the system drops its handshake), and stays on this machine.
class Unanswered {
  public:
    Unanswered() : listener_(PlainSocket::tcp()) {
        port = listener_.bind_loopback(0);
        // Fill the queue until a connect stays unanswered; the listener never accepts.
        for (int i = 0; i < 16 && port != 0; ++i) {
            fillers_.push_back(PlainSocket::tcp());
            fillers_.back().connect_in_background(port);
            if (!fillers_.back().writable(0.2)) return;
        }
        port = 0;
    }
    unsigned short port = 0;  // 0 when no unanswered state could be made

  private:
    PlainSocket listener_;
    std::vector<PlainSocket> fillers_;
};

}  // namespace ravlin::test

#endif
