// The Ravlin side of the event-loop examples, whichever loop drives it: a TCP,
// a UDP and a session server that echo what they receive, and a client of
// each that sends numbered messages one at a time and checks every echo. The loop
// calls after_poll(manager) after each poll of that manager; nothing here
// waits or polls by itself.
#ifndef RAVLIN_EXAMPLE_ECHO_GAME_H
#define RAVLIN_EXAMPLE_ECHO_GAME_H

#include <cstdio>
#include <string>
#include <vector>

#include "ravlin/ravlin.h"

// What the loop did: its wake-ups (the handles' and the timers'), the polls
// they made, and the polls that left the handle readable before the host's
// handler ran (work of the manager's that one poll(0) did not finish). The
// other extra polls send the replies the handler queued.
struct LoopCounts {
    long wakeUps = 0;
    long polls = 0;
    long leftByPoll = 0;

    void print(const char* phase) const {
        std::printf(
            "%s: %ld wake-ups, %.2f polls each; %ld polls left the manager's own work "
            "undone\n",
            phase, wakeUps, wakeUps > 0 ? static_cast<double>(polls) / wakeUps : 0.0, leftByPoll);
    }
};

class EchoGame {
  public:
    explicit EchoGame(int messages) : messages_(messages) {}
    EchoGame(const EchoGame&) = delete;
    EchoGame& operator=(const EchoGame&) = delete;

    // Makes the six managers and connects the clients; false on failure.
    bool open() {
        for (const char* kind : {"tcp", "udp", "session"}) {
            Server server;
            server.mgr = make(kind, true);
            if (server.mgr == nullptr) return false;
            Client client;
            client.name = kind;
            client.mgr = make(kind, false);
            if (client.mgr == nullptr) return false;
            if (client.mgr->connect("127.0.0.1", GetRavlinLocalPort(server.mgr), &client.socket) !=
                1) {
                std::fprintf(stderr, "%s: connect failed\n", client.name);
                return false;
            }
            servers_.push_back(server);
            clients_.push_back(client);
        }
        return true;
    }

    // Every manager, for the loop to watch.
    std::vector<ISocketManager*> managers() const {
        std::vector<ISocketManager*> all;
        for (const Server& s : servers_) all.push_back(s.mgr);
        for (const Client& c : clients_) all.push_back(c.mgr);
        return all;
    }

    // What the host does after a poll of `mgr`: takes peers in, echoes, checks.
    void after_poll(ISocketManager* mgr) {
        for (Server& s : servers_) {
            if (s.mgr == mgr) serve(s);
        }
        for (Client& c : clients_) {
            if (c.mgr == mgr) check(c);
        }
    }

    // Every client has had every echo back (or failed).
    bool done() const {
        for (const Client& c : clients_) {
            if (!c.failed && c.echoed < messages_) return false;
        }
        return true;
    }
    bool ok() const {
        for (const Client& c : clients_) {
            if (c.failed || c.echoed != messages_) return false;
        }
        return true;
    }
    void print_result() const {
        for (const Client& c : clients_) {
            std::printf("%s: %d of %d echoes checked%s\n", c.name, c.echoed, messages_,
                        c.failed ? " (FAILED)" : "");
        }
    }

    // Deletes every socket, then disposes of the managers. The loop has let go
    // of the managers' wait handles before this.
    void close() {
        for (Client& c : clients_) delete c.socket;
        for (Server& s : servers_) {
            for (ISocket* p : s.peers) delete p;
        }
        for (Client& c : clients_) c.mgr->dispose();
        for (Server& s : servers_) s.mgr->dispose();
        clients_.clear();
        servers_.clear();
    }

  private:
    struct Server {
        ISocketManager* mgr = nullptr;
        std::vector<ISocket*> peers;
    };
    struct Client {
        const char* name = "";
        ISocketManager* mgr = nullptr;
        ISocket* socket = nullptr;
        bool welcomed = false;
        int echoed = 0;
        bool failed = false;
    };

    static ISocketManager* make(const std::string& kind, bool accepting) {
        RavlinSettings settings;
        settings.reliable = kind == "tcp";
        settings.accepting = accepting;
        settings.port = 0;  // the system picks a free port
        settings.debug = false;
        // Timers the loop learns of through GetRavlinNextDeadline.
        settings.keepAliveInterval = 0.5;
        settings.peerTimeout = 5;
        return kind == "session" ? CreateRavlinSessions(&settings) : CreateRavlin(&settings);
    }

    static std::string numbered(const char* name, int i) {
        return std::string(name) + " message " + std::to_string(i);
    }

    static bool put(ISocket* s, const std::string& m) {
        return s->put_message(m.data(), static_cast<unsigned>(m.size())) ==
               static_cast<int>(m.size());
    }

    void serve(Server& s) {
        ISocket* taken = nullptr;
        while (s.mgr->accept(&taken, 1) == 1) {
            s.peers.push_back(taken);
            put(taken, "welcome");  // the client starts once it hears from us
        }
        char data[1400];
        for (ISocket* p : s.peers) {
            for (int n; (n = p->get_message(data, sizeof data)) >= 0;) {
                // Empty messages are keep-alives and hellos.
                if (n > 0) put(p, std::string(data, static_cast<std::size_t>(n)));
            }
        }
    }

    void check(Client& c) {
        char data[1400];
        for (int n; !c.failed && (n = c.socket->get_message(data, sizeof data)) >= 0;) {
            if (n == 0) continue;
            const std::string got(data, static_cast<std::size_t>(n));
            if (!c.welcomed) {
                c.welcomed = got == "welcome";
                c.failed = !c.welcomed;
            } else if (got != numbered(c.name, c.echoed)) {
                std::fprintf(stderr, "%s: echo %d is \"%s\"\n", c.name, c.echoed, got.c_str());
                c.failed = true;
            } else {
                ++c.echoed;
            }
            // One message in flight at a time, so no queue ever overflows.
            if (c.welcomed && !c.failed && c.echoed < messages_) {
                c.failed = !put(c.socket, numbered(c.name, c.echoed));
            }
        }
        if (c.socket->is_closed() && c.echoed < messages_) {
            std::fprintf(stderr, "%s: closed after %d echoes\n", c.name, c.echoed);
            c.failed = true;
        }
    }

    int messages_;
    std::vector<Server> servers_;
    std::vector<Client> clients_;
};

#endif
