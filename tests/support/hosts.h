// Test helpers over the exported API: hosts that own a manager, sockets that are
// counted while they live, and a bounded pump that polls several managers.
#ifndef RAVLIN_TEST_HOSTS_H
#define RAVLIN_TEST_HOSTS_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ravlin/host.h"
#include "ravlin/sockets.h"
#include "support/free_port.h"
#include "support/recorder.h"

namespace ravlin::test {

// A socket the test owns; the count of live ones is checked at teardown.
struct SocketDeleter {
    int* live;
    void operator()(ISocket* s) const {
        --*live;
        delete s;
    }
};
using SocketPtr = std::unique_ptr<ISocket, SocketDeleter>;

// One manager and its error log. Disposed by its owner.
struct Host {
    ISocketManager* mgr = nullptr;
    unsigned short port = 0;
    ErrorRecorder errors;
    std::vector<ISocket*> active;  // the array of the last poll

    int poll(double timeout, int maxActive = 64) {
        active.assign(static_cast<std::size_t>(maxActive), nullptr);
        int n = mgr->poll(timeout, active.data(), maxActive);
        active.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return n;
    }
    bool listed(const ISocket* s) const {
        for (const ISocket* a : active) {
            if (a == s) return true;
        }
        return false;
    }
};

inline std::vector<std::string> take_messages(ISocket* s, unsigned room = 65536) {
    std::vector<std::string> out;
    std::vector<char> data(room);
    for (int n; (n = s->get_message(data.data(), room)) >= 0;) out.emplace_back(data.data(), n);
    return out;
}

inline bool put(ISocket* s, const std::string& m) {
    return s->put_message(m.data(), static_cast<unsigned>(m.size())) == static_cast<int>(m.size());
}

// Owns hosts and counts sockets; at teardown nothing may be pending unseen or
// left alive, and every manager is disposed.
class Hosts {
  public:
    using Tweak = std::function<void(RavlinSettings&)>;

    ~Hosts() { dispose_all(); }

    // A manager of the given kind. Its own socket binds port 0, so the system
    // picks a port no other socket holds, and `port` is read back; a port that
    // `tweak` asks for and another process took after it was probed is tried
    // again, without the reports of the failed try.
    Host& make(bool reliable, bool accepting, const Tweak& tweak = nullptr) {
        auto host = std::make_unique<Host>();
        for (int attempt = 0; attempt < 5 && host->mgr == nullptr; ++attempt) {
            host->errors.reports.clear();
            RavlinSettings settings;
            settings.reliable = reliable;
            settings.accepting = accepting;
            settings.debug = false;
            settings.port = 0;
            settings.errorNotify = &host->errors;
            if (tweak) tweak(settings);
            host->mgr = CreateRavlin(&settings);
            if (host->mgr != nullptr) host->port = GetRavlinLocalPort(host->mgr);
        }
        // Thrown rather than crashing on a null manager: the test fails with this text.
        if (host->mgr == nullptr) throw std::runtime_error("CreateRavlin returned no manager");
        hosts_.push_back(std::move(host));
        return *hosts_.back();
    }

    SocketPtr own(ISocket* s) {
        if (s != nullptr) ++live_;
        return SocketPtr(s, SocketDeleter{&live_});
    }

    SocketPtr connect(Host& from, unsigned short port) {
        ISocket* s = nullptr;
        EXPECT_EQ(from.mgr->connect(peerHost, port, &s), 1) << peerHost;
        return own(s);
    }

    // Polls every host in turn, briefly, until `done` holds or `seconds` pass.
    bool pump_until(const std::function<bool()>& done, double seconds = 5.0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            for (auto& h : hosts_) h->poll(0.002);
        }
        return true;
    }

    // Pumps until `server` has a peer to hand out, and takes it.
    SocketPtr accept_one(Host& server, double seconds = 5.0) {
        ISocket* s = nullptr;
        pump_until([&] { return server.mgr->accept(&s, 1) == 1; }, seconds);
        return own(s);
    }

    void dispose_all() {
        for (auto& h : hosts_) {
            ISocket* left[16];
            int pending;
            while ((pending = h->mgr->accept(left, 16)) > 0) {
                std::string from;
                for (int i = 0; i < pending; ++i) {
                    sockaddr_storage peer{};
                    if (GetRavlinSocketAddress(left[i], &peer) != 1) continue;
                    const unsigned short port =
                        ntohs(peer.ss_family == AF_INET6
                                  ? reinterpret_cast<const sockaddr_in6&>(peer).sin6_port
                                  : reinterpret_cast<const sockaddr_in&>(peer).sin_port);
                    from += " " + std::to_string(port);
                }
                ADD_FAILURE() << pending << " peers were taken in but never collected (by the host"
                              << " of port " << h->port << ", from port" << from << ")";
                for (int i = 0; i < pending; ++i) delete left[i];
            }
        }
        EXPECT_EQ(live_, 0) << "sockets were not deleted";
        for (auto& h : hosts_) {
            if (beforeDispose) beforeDispose(h->mgr);
            h->mgr->dispose();
        }
        hosts_.clear();
    }

    int live() const { return live_; }

    // Called with each manager just before it is disposed.
    std::function<void(ISocketManager*)> beforeDispose;
    // The address connect() reaches the other managers at.
    const char* peerHost = "127.0.0.1";

  private:
    std::vector<std::unique_ptr<Host>> hosts_;
    int live_ = 0;
};

}  // namespace ravlin::test

#endif
