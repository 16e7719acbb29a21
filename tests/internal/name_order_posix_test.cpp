// connect by name prefers the name's IPv4 addresses: with a hosts file that
// lists ::1 first, as Debian's does for localhost, a peer on 127.0.0.1 is
// still reached. The hosts file is replaced in a mount namespace of the test's
// own, so nothing outside the test sees it.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "ravlin/host.h"
#include "support/hosts.h"
#include "support/names.h"
#include "support/plain_peer.h"

namespace {

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
}

// /etc/hosts replaced by `text` while it lives; `why` says what failed when
// the namespace could not be made (no privilege, no user namespaces).
class PrivateHosts {
  public:
    explicit PrivateHosts(const std::string& text) {
        if (::unshare(CLONE_NEWNS) != 0) {
            const uid_t uid = ::getuid();
            const gid_t gid = ::getgid();
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
                why = std::string("unshare: ") + std::strerror(errno);
                return;
            }
            write_file("/proc/self/setgroups", "deny");
            write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
            write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why = std::string("making / private: ") + std::strerror(errno);
            return;
        }
        char path[] = "/tmp/ravlin-hosts-XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0) {
            why = std::string("mkstemp: ") + std::strerror(errno);
            return;
        }
        ::close(fd);
        file_ = path;
        if (!write_file(file_, text)) {
            why = "cannot write " + file_;
            return;
        }
        if (::mount(file_.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            why = std::string("bind mount: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~PrivateHosts() {
        if (mounted_) ::umount2("/etc/hosts", MNT_DETACH);
        if (!file_.empty()) ::unlink(file_.c_str());
    }
    PrivateHosts(const PrivateHosts&) = delete;
    PrivateHosts& operator=(const PrivateHosts&) = delete;

    bool ok() const { return mounted_; }
    std::string why;

  private:
    std::string file_;
    bool mounted_ = false;
};

const char kHostsIpv6First[] =
    "::1 localhost ravlin-both ravlin-six\n"
    "127.0.0.1 localhost ravlin-both\n";

TEST(NameOrder, AConnectByNameReachesTheIpv4PeerWhenTheResolverPutsIpv6First) {
    PrivateHosts hosts(kHostsIpv6First);
    if (!hosts.ok()) GTEST_SKIP() << "no private hosts file: " << hosts.why;
    Hosts all;

    // UDP: the hello goes to the first address; a peer on 127.0.0.1 alone hears it.
    for (const char* name : {"localhost", "ravlin-both"}) {
        SCOPED_TRACE(name);
        PlainSocket peer = PlainSocket::udp();
        const unsigned short port = peer.bind_loopback();
        ASSERT_NE(port, 0);
        Host& client = all.make(false, false);
        ISocket* raw = nullptr;
        ASSERT_EQ(client.mgr->connect(name, port, &raw), 1);
        SocketPtr s = all.own(raw);
        std::string bytes;
        unsigned short from = 0;
        bool heard = false;
        for (int i = 0; i < 100 && !heard; ++i) {
            client.poll(0.01);
            heard = peer.receive_from(0.01, &bytes, &from);
        }
        EXPECT_TRUE(heard) << "the hello went elsewhere";
        EXPECT_EQ(bytes, "");
    }

    // TCP: a dual-stack Ravlin server sees the client as 127.0.0.1.
    Host& server = all.make(true, true);
    Host& tcpClient = all.make(true, false);
    ISocket* raw = nullptr;
    ASSERT_EQ(tcpClient.mgr->connect("localhost", server.port, &raw), 1);
    SocketPtr local = all.own(raw);
    SocketPtr remote = all.accept_one(server);
    ASSERT_NE(remote, nullptr);
    const sockaddr_in seen = remote->address();
    EXPECT_EQ(seen.sin_family, AF_INET);
    EXPECT_EQ(ntohl(seen.sin_addr.s_addr), 0x7f000001u);

    // A name with IPv6 addresses only still goes over IPv6.
    Host& udpServer = all.make(false, true);
    Host& udpClient = all.make(false, false);
    ISocket* six = nullptr;
    if (udpClient.mgr->connect("ravlin-six", udpServer.port, &six) != 1) {
        GTEST_SKIP() << "no IPv6 on this system";
    }
    SocketPtr sixLocal = all.own(six);
    SocketPtr sixRemote = all.accept_one(udpServer);
    ASSERT_NE(sixRemote, nullptr);
    sockaddr_storage full{};
    ASSERT_EQ(GetRavlinSocketAddress(sixRemote.get(), &full), 1);
    EXPECT_EQ(full.ss_family, AF_INET6);
    take_messages(sixLocal.get());
}

}  // namespace
