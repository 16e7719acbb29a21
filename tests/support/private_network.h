// A network of the test's own: the calling thread moves into a new network
// namespace whose loopback is up, so the sockets it makes meanwhile receive no
// datagram of another process (a hello or keep-alive aimed at a port the system
// has just handed out again), and send none to them. Where the system refuses
// (no privilege, or not Linux) the test runs on the shared loopback as before.
#ifndef RAVLIN_TEST_PRIVATE_NETWORK_H
#define RAVLIN_TEST_PRIVATE_NETWORK_H

#if defined(__linux__)
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#endif

namespace ravlin::test {

// Made before the test's first socket and destroyed after its last one closed:
// sockets stay in the network they were made in.
class PrivateNetwork {
  public:
    PrivateNetwork() {
#if defined(__linux__)
        shared_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (shared_ < 0) return;
        if (::unshare(CLONE_NEWNET) != 0) {
            ::close(shared_);
            shared_ = -1;
            return;
        }
        // A new namespace's loopback is down; up, it has 127.0.0.1/8 and ::1.
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
        if (up) {
            request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
            up = ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
        }
        if (s >= 0) ::close(s);
        private_ = up;
        if (!up) leave();
#endif
    }
    ~PrivateNetwork() {
        leave();
    }
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    // True when no other process shares this loopback.
    bool isolated() const {
        return private_;
    }
    const char* name() const {
        return private_ ? "private loopback" : "shared loopback";
    }

  private:
    void leave() {
#if defined(__linux__)
        if (shared_ < 0) return;
        // The namespace goes away with its last socket.
        (void)::setns(shared_, CLONE_NEWNET);
        ::close(shared_);
        shared_ = -1;
#endif
    }

    int shared_ = -1;
    bool private_ = false;
};

}  // namespace ravlin::test

#endif
