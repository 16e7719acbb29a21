// Test helpers for the socket layer: connected TCP pairs over 127.0.0.1, a
// manager fixture that checks nothing is left open, and bounded pumps.
#ifndef RAVLIN_TEST_LOOPBACK_H
#define RAVLIN_TEST_LOOPBACK_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "ravlin/sockets.h"
#include "socketbase/socket.h"
#include "socketbase/socket_manager.h"
#include "support/capture.h"
#include "support/manager_probe.h"
#include "support/platform_loopback.h"
#include "support/socket_probe.h"

namespace ravlin::test {

// The handle names of the socket helpers, for test files that use them unqualified.
using ravlin::Handle;
using ravlin::kNoHandle;

// Binds a probe of the kind a manager's own socket is (dual-stack where the
// system has IPv6, else IPv4) to the any-address and `port`; returns the bound
// port, or 0.
inline std::uint16_t bind_probe(bool stream, std::uint16_t port) {
    int family = AF_INET6;
    Handle probe = platform::socket_create(stream, family);
    if (probe != kNoHandle && !platform::set_dual_stack(probe)) {
        platform::close(probe);
        probe = kNoHandle;
    }
    if (probe == kNoHandle) probe = platform::socket_create(stream, family = AF_INET);
    if (probe == kNoHandle) return 0;
    std::uint16_t bound = 0;
    if (platform::bind_any(probe, port, family)) bound = platform::local_port(probe);
    platform::close(probe);
    return bound;
}

// A port that a manager's own socket can bind right now, for TCP and UDP alike,
// found by binding port 0 and reading it back.
inline std::uint16_t free_port() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::uint16_t port = bind_probe(true, 0);
        if (port != 0 && bind_probe(false, port) == port) return port;
    }
    return 0;
}

// True while `h` is an open socket.
inline bool handle_open(Handle h) {
    int error = 0;
    return h != kNoHandle && platform::pending_error(h, &error);
}

// Both ends of one TCP connection over 127.0.0.1.
struct TcpPair {
    Handle client = kNoHandle;
    Handle server = kNoHandle;
    platform::Address clientAddr;  // the client's address, as the server sees it
    platform::Address serverAddr;
};

inline TcpPair make_tcp_pair() {
    TcpPair pair;
    Handle listener = platform::socket_create(true);
    if (listener == kNoHandle) return pair;
    if (ravlin::test::bind_loopback(listener, 0) && platform::listen(listener, 1)) {
        pair.serverAddr = ravlin::test::loopback_address(platform::local_port(listener));
        pair.client = platform::socket_create(true);
        if (pair.client != kNoHandle && ravlin::test::connect(pair.client, pair.serverAddr)) {
            pair.server = platform::accept(listener, &pair.clientAddr);
        }
    }
    platform::close(listener);
    return pair;
}

// Waits up to `seconds` for `h` to become readable (or writable).
inline bool wait_for(Handle h, bool write, double seconds) {
    Handle one[1] = {h};
    platform::HandleSet set{1, 1, one};
    long whole = static_cast<long>(seconds);
    long micro = static_cast<long>((seconds - static_cast<double>(whole)) * 1e6);
    int r = write ? platform::wait_ready(nullptr, &set, nullptr, h, whole, micro)
                  : platform::wait_ready(&set, nullptr, nullptr, h, whole, micro);
    return r > 0 && set.count == 1;
}

// Puts the platform's own calls back when it goes.
class IoOverride {
  public:
    IoOverride() : saved_(platform::io()) {}
    ~IoOverride() { platform::io() = saved_; }
    IoOverride(const IoOverride&) = delete;
    IoOverride& operator=(const IoOverride&) = delete;

  private:
    platform::Io saved_;
};

inline std::string text(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A manager from CreateRavlin, the process-wide callback recording every
// report, and the sockets a test makes. At teardown the sockets are deleted
// and the manager must hold nothing and every handle must be closed.
class ManagerTest : public ::testing::Test {
  protected:
    // Settings of the manager; a test may change them before calling start().
    RavlinSettings settings_;

    void SetUp() override {
        SetRavlinErrorNotify(&notify_);
        settings_.debug = false;
    }

    void start() {
        mgr_ = static_cast<SocketManager*>(CreateRavlin(&settings_));
        ASSERT_NE(mgr_, nullptr);
        notify_.reports.clear();  // the notes of the defaults
    }

    void TearDown() override {
        sockets_.clear();
        if (mgr_ != nullptr) {
            EXPECT_TRUE(ravlin::test::ManagerProbe(*mgr_).sockets().empty());
            EXPECT_TRUE(ravlin::test::ManagerProbe(*mgr_).pendingAccept().empty());
            EXPECT_TRUE(ravlin::test::ManagerProbe(*mgr_).addresses().empty());
            mgr_->dispose();
        }
        for (Handle h : handles_) EXPECT_FALSE(handle_open(h)) << "handle " << h << " left open";
        for (Handle h : handles_) {
            if (handle_open(h)) platform::close(h);
        }
    }

    // A connected pair whose two handles the fixture checks at teardown.
    TcpPair pair() {
        TcpPair p = make_tcp_pair();
        EXPECT_NE(p.server, kNoHandle);
        handles_.push_back(p.client);
        handles_.push_back(p.server);
        return p;
    }

    // A socket handed to the host, as connect and accept leave it.
    Socket* adopt(Handle h, const platform::Address& addr) {
        auto socket = std::make_unique<Socket>(mgr_, h, addr);
        Socket* s = socket.get();
        mgr_->add_socket(s);
        mgr_->rebuild_master_set();
        sockets_.push_back(std::move(socket));
        return s;
    }

    // A socket waiting for accept, for tests that need no system socket.
    Socket* pending(Handle h = kNoHandle) {
        auto socket = std::make_unique<Socket>(mgr_, h, ravlin::test::loopback_address(9));
        Socket* s = socket.get();
        ravlin::test::ManagerProbe(*mgr_).pendingAccept().push_back(s);
        sockets_.push_back(std::move(socket));
        return s;
    }

    // Deletes one of the test's sockets, as the host would.
    void release(Socket* s) {
        for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
            if (it->get() == s) {
                sockets_.erase(it);
                return;
            }
        }
    }

    // Reports whose code carries `option` (and `severity`, when given).
    std::vector<Recorded> reports(int option, int severity = -1) const {
        return notify_.matching(option, severity);
    }

    ProcessState state_;
    ErrorRecorder notify_;
    DebugCapture capture_;
    SocketManager* mgr_ = nullptr;
    std::vector<std::unique_ptr<Socket>> sockets_;
    std::vector<Handle> handles_;
};

// Sends everything `from` has queued, waiting for writability between tries.
inline void flush(Socket& from, double seconds = 5.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (from.has_output() && !from.is_closed() && std::chrono::steady_clock::now() < end) {
        if (!from.do_write(true)) return;
        if (from.has_output()) wait_for(ravlin::test::SocketProbe(from).handle(), true, 0.05);
    }
}

// Reads `to` until it has given `count` messages, it closes, or time runs out.
inline std::vector<std::string> receive(Socket& to, std::size_t count, double seconds = 5.0) {
    std::vector<std::string> got;
    std::vector<unsigned char> data(65535);
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
        int n = to.get_message(data.data(), static_cast<unsigned int>(data.size()));
        if (n >= 0) {
            got.emplace_back(data.begin(), data.begin() + n);
            continue;
        }
        if (to.is_closed()) break;
        if (wait_for(ravlin::test::SocketProbe(to).handle(), false, 0.05)) to.do_read();
    }
    return got;
}

}  // namespace ravlin::test

#endif
