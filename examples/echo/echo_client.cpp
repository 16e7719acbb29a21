// An echo client: sends a few messages and waits until each has come back.
//
//   ravlin-echo-client [--udp] HOST PORT [MESSAGE...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include <ravlin/ravlin.h>

int main(int argc, char** argv) {
    bool udp = false;
    std::deque<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--udp") == 0) {
            udp = true;
        } else {
            args.emplace_back(argv[i]);
        }
    }
    int port = args.size() >= 2 ? std::atoi(args[1].c_str()) : 0;
    if (port < 1 || port > 65535) {
        std::fprintf(stderr, "usage: ravlin-echo-client [--udp] HOST PORT [MESSAGE...]\n");
        return 2;
    }
    std::string host = args[0];
    args.erase(args.begin(), args.begin() + 2);
    std::deque<std::string> expected =
        args.empty() ? std::deque<std::string>{"hello", "ravlin", "goodbye"} : args;

    RavlinSettings settings;  // not accepting: a UDP manager binds a port of the system's choice
    settings.reliable = !udp;
    settings.debug = false;
    ISocketManager* manager = CreateRavlin(&settings);
    ISocket* socket = nullptr;
    if (manager == nullptr ||
        manager->connect(host.c_str(), static_cast<unsigned short>(port), &socket) != 1) {
        std::fprintf(stderr, "cannot connect to %s:%d\n", host.c_str(), port);
        if (manager) manager->dispose();
        return 1;
    }
    for (const std::string& text : expected) {
        socket->put_message(text.data(), static_cast<unsigned>(text.size()));
    }

    // Every wait is bounded: a UDP datagram can be lost, and then its echo never comes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool allBack = true;
    while (!expected.empty() && !socket->is_closed() &&
           std::chrono::steady_clock::now() < deadline) {
        ISocket* ready[1];
        manager->poll(0.05, ready, 1);
        char message[1400];
        for (int len; (len = socket->get_message(message, sizeof message)) >= 0;) {
            if (len == 0) continue;  // a keep-alive, or the UDP server's answer to our hello
            std::string echo(message, static_cast<size_t>(len));
            std::printf("echo: %s\n", echo.c_str());
            allBack = allBack && !expected.empty() && echo == expected.front();
            if (!expected.empty()) expected.pop_front();
        }
    }
    allBack = allBack && expected.empty();
    delete socket;  // closes the connection first
    manager->dispose();
    if (!allBack) std::fprintf(stderr, "not every message came back\n");
    return allBack ? 0 : 1;
}
