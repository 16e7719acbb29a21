// The C interface used from more than one thread, and handles used after their
// release: a manager belongs to the thread that polls it, so a call from
// another thread is refused instead of racing the poll; a released handle is
// refused forever, also once a new object takes its place.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "ravlin/ravlin_c.h"

namespace {

ravlin_manager* open_manager(int reliable, int accepting) {
    ravlin_settings settings;
    ravlin_settings_init(&settings);
    settings.reliable = reliable;
    settings.accepting = accepting;
    settings.debug = 0;
    return ravlin_manager_create(&settings);
}

bool refused_for_thread(int result) {
    return result == RAVLIN_C_INVALID && std::strstr(ravlin_last_error(), "thread") != nullptr;
}

// A client manager connected to a server manager over loopback, both disposed at the end.
struct Pair {
    ravlin_manager* server = open_manager(1, 1);
    ravlin_manager* client = open_manager(1, 0);
    ravlin_socket* socket = nullptr;

    Pair() {
        EXPECT_NE(server, nullptr);
        EXPECT_NE(client, nullptr);
        EXPECT_EQ(ravlin_manager_connect(
                      client, "127.0.0.1",
                      static_cast<unsigned short>(ravlin_manager_local_port(server)), &socket),
                  1);
    }
    ~Pair() {
        if (socket != nullptr) ravlin_socket_delete(socket);
        ravlin_manager_dispose(client);
        ravlin_manager_dispose(server);
    }
};

TEST(CInterfaceThreads, EveryCallFromAnotherThreadThanThePollingOneIsRefused) {
    Pair pair;
    // The poller binds the client to itself, then waits until this thread has
    // tried every call, and hands the client back (only its own thread may).
    std::atomic<bool> polled{false};
    std::atomic<bool> tried{false};
    std::thread poller([&] {
        ravlin_socket* active[4];
        EXPECT_GE(ravlin_manager_poll(pair.client, 0.0, active, 4), 0);
        polled.store(true);
        for (int i = 0; i < 10000 && !tried.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(ravlin_manager_release_thread(pair.client), 0);
    });
    for (int i = 0; i < 10000 && !polled.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // The client is bound to the thread that polled it; this thread is another one.
    char message[16];
    unsigned int ipv4 = 0;
    unsigned short port = 0;
    ravlin_socket_info info;
    info.size = sizeof info;
    ravlin_socket* slots[2];
    struct Case {
        const char* what;
        int result;
    };
    const Case cases[] = {
        {"put", ravlin_socket_put_message(pair.socket, "x", 1)},
        {"get", ravlin_socket_get_message(pair.socket, message, sizeof message)},
        {"is_closed", ravlin_socket_is_closed(pair.socket)},
        {"address", ravlin_socket_address(pair.socket, &ipv4, &port)},
        {"info", ravlin_socket_get_info(pair.socket, &info)},
        {"shutdown", ravlin_socket_shutdown(pair.socket)},
        {"delete", ravlin_socket_delete(pair.socket)},
        {"poll", ravlin_manager_poll(pair.client, 0.0, slots, 2)},
        {"accept", ravlin_manager_accept(pair.client, slots, 2)},
        {"set_option", ravlin_manager_set_option(pair.client, RAVLIN_RO_MAX_PENDING, 10)},
        {"dispose", ravlin_manager_dispose(pair.client)},
    };
    for (const Case& c : cases) EXPECT_TRUE(refused_for_thread(c.result)) << c.what;
    EXPECT_TRUE(refused_for_thread(ravlin_manager_release_thread(pair.client)));
    tried.store(true);
    poller.join();

    // Nothing was touched: released by its thread, the manager serves this one.
    EXPECT_EQ(ravlin_socket_put_message(pair.socket, "x", 1), 1);
    EXPECT_EQ(ravlin_socket_is_closed(pair.socket), 0);
}

// The crash of a host that puts while another thread polls: every put is
// refused, the poll goes on undisturbed and the sanitizers see no race.
TEST(CInterfaceThreads, PutsWhileAnotherThreadPollsAreRefusedAndHarmless) {
    Pair pair;
    std::atomic<bool> bound{false};
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        ravlin_socket* active[4];
        // Polls until the other thread is done, ten seconds at most.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stop.load() && std::chrono::steady_clock::now() < end) {
            EXPECT_GE(ravlin_manager_poll(pair.client, 0.0, active, 4), 0);
            bound.store(true);
            ravlin_socket_put_message(pair.socket, "poller", 6);
        }
        EXPECT_EQ(ravlin_manager_release_thread(pair.client), 0);
    });
    for (int i = 0; i < 200 && !bound.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int refused = 0;
    for (int i = 0; i < 2000; ++i) {
        if (refused_for_thread(ravlin_socket_put_message(pair.socket, "main", 4))) ++refused;
    }
    stop.store(true);
    poller.join();
    EXPECT_EQ(refused, 2000);
    EXPECT_EQ(ravlin_socket_is_closed(pair.socket), 0);
}

// Before its first poll a manager may be set up on one thread and polled on another.
TEST(CInterfaceThreads, AManagerSetUpOnOneThreadIsPolledOnAnother) {
    Pair pair;
    EXPECT_EQ(ravlin_manager_set_option(pair.server, RAVLIN_RO_MAX_PENDING, 10), 1);
    EXPECT_EQ(ravlin_socket_put_message(pair.socket, "hello", 5), 5);
    std::thread worker([&] {
        ravlin_socket* active[4];
        ravlin_socket* peer = nullptr;
        char message[16];
        int len = -1;
        for (int i = 0; i < 500 && len < 0; ++i) {
            ravlin_manager_poll(pair.client, 0.0, active, 4);
            ravlin_manager_poll(pair.server, 0.01, active, 4);
            if (peer == nullptr && ravlin_manager_accept(pair.server, &peer, 1) != 1) continue;
            len = ravlin_socket_get_message(peer, message, sizeof message);
        }
        EXPECT_EQ(len, 5);
        if (peer != nullptr) {
            EXPECT_EQ(ravlin_socket_delete(peer), 0);
        }
        EXPECT_EQ(ravlin_manager_release_thread(pair.client), 0);
        EXPECT_EQ(ravlin_manager_release_thread(pair.server), 0);
    });
    worker.join();
}

// A released handle is refused although a new object of its kind took its slot.
TEST(CInterfaceHandles, ReleasedHandlesAreRefusedForeverAfterTheirSlotIsReused) {
    Pair pair;
    const unsigned short port = static_cast<unsigned short>(ravlin_manager_local_port(pair.server));
    ravlin_socket* old = pair.socket;
    ASSERT_EQ(ravlin_socket_delete(old), 0);
    pair.socket = nullptr;
    ASSERT_EQ(ravlin_manager_connect(pair.client, "127.0.0.1", port, &pair.socket), 1);
    EXPECT_EQ(ravlin_socket_put_message(old, "stale", 5), RAVLIN_C_INVALID);
    EXPECT_NE(std::strstr(ravlin_last_error(), "not a live socket handle"), nullptr);
    EXPECT_EQ(ravlin_socket_delete(old), RAVLIN_C_INVALID);
    EXPECT_EQ(ravlin_socket_put_message(pair.socket, "fresh", 5), 5);

    ravlin_manager* first = open_manager(0, 0);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(ravlin_manager_dispose(first), 0);
    ravlin_manager* second = open_manager(0, 0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(ravlin_manager_local_port(first), RAVLIN_C_INVALID);
    EXPECT_EQ(ravlin_manager_dispose(first), RAVLIN_C_INVALID);
    EXPECT_GT(ravlin_manager_local_port(second), 0);
    EXPECT_EQ(ravlin_manager_dispose(second), 0);

    ravlin_type* type = ravlin_type_create("threads.Stale", 4);
    ASSERT_NE(type, nullptr);
    ASSERT_EQ(ravlin_type_delete(type), 0);
    ravlin_type* next = ravlin_type_create("threads.Next", 4);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(ravlin_type_add_int(type, "a", 0, 0, 1), RAVLIN_C_INVALID);
    EXPECT_EQ(ravlin_type_add_int(next, "a", 0, 0, 1), 0);
    EXPECT_EQ(ravlin_type_delete(next), 0);
}

}  // namespace
