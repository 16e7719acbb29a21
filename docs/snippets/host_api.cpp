// A client on the host API: a connect that does not stop the loop, the socket's
// state and figures once a second, and an orderly close.
#include <chrono>
#include <iostream>

#include <ravlin/ravlin.h>

// [show]
const char* state_name(int state) {
    return state == RS_connecting ? "connecting" : state == RS_open ? "open" : "closed";
}

void show(ISocket* socket) {
    RavlinSocketInfo info;
    info.size = sizeof info;  // the library fills no more than this
    if (GetRavlinSocketInfo(socket, &info) != 1) return;
    std::cout << state_name(info.state) << " (reason " << info.closeReason
              << "): " << info.messagesSent << " sent, " << info.messagesReceived << " received, "
              << info.messagesQueuedOut << " queued out, heard " << info.secondsSinceReceive
              << " s ago\n";
}
// [/show]

int main() {
    // [client]
    RavlinSettings settings;
    settings.keepAliveInterval = 1.0;  // the server hears from us while we are quiet
    settings.peerTimeout = 10.0;       // a server that goes silent closes the socket too
    ISocketManager* manager = CreateRavlin(&settings);
    if (manager == nullptr) return 1;
    SetRavlinOption(manager, RO_connectTimeout, 3.0);  // give up on a silent server after 3 s
    ISocket* server = nullptr;
    // Returns at once; the connection is made while the loop polls.
    if (ConnectRavlin(manager, "127.0.0.1", 4000, 0, &server) != 1) return 1;
    for (int i = 0; i < 10; ++i) server->put_message("hello", 5);  // sent once it is open

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto nextShow = start;
    bool shutDown = false;
    ISocket* active[8];
    while (!server->is_closed()) {
        manager->poll(0.05, active, 8);
        char message[1400];
        while (server->get_message(message, sizeof message) >= 0) continue;  // counted only
        if (Clock::now() >= nextShow) {
            show(server);
            nextShow += std::chrono::seconds(1);
        }
        // After 5 s: send what is queued, then end the stream; the server's
        // close ends the loop.
        if (!shutDown && Clock::now() - start > std::chrono::seconds(5)) {
            shutDown = ShutdownRavlinSocket(server) == 1;
        }
    }
    show(server);  // the reason it closed: RC_peerClosed, RC_connectFailed, ...
    delete server;
    manager->dispose();
    // [/client]
}
