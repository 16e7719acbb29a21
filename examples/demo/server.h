// The demo's server: takes clients in over TCP and UDP, relays their chat lines
// and player states to the others, and checks what it receives.
#ifndef RAVLIN_DEMO_SERVER_H
#define RAVLIN_DEMO_SERVER_H

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "protocol.h"
#include "stats.h"

namespace demo {

class Server {
  public:
    Server(Stats& stats, ReportCounter& reports) : stats_(stats), reports_(reports) {}

    // Opens the TCP and the UDP manager, both on `port` (0: one the system
    // chooses); returns the port, or 0 when either could not open.
    unsigned short start(unsigned short port);
    // One round: poll both managers, take new clients in, read, relay, send.
    void step();
    // Every client that joined has said bye or timed out, was sent "end" and has gone.
    bool finished() const;

    int joined() const { return static_cast<int>(peers_.size()); }
    int connected() const;

  private:
    struct Peer {
        int id = 0;
        Socket tcp;                      // null once closed and deleted
        std::deque<std::string> outbox;  // lines the outgoing queue could not take yet
        long received = 0;               // chat lines received from this client
        bool done = false;               // said bye or timed out
    };

    std::string welcome(int id) const;
    void accept_clients();
    void read_chat(Peer& peer);
    void on_line(Peer& peer, const std::string& line);
    void relay(const Peer& from, const std::string& line);
    void forget_closed(Peer& peer);
    void read_states();
    void flush(Peer& peer);
    void finish_round();

    Stats& stats_;
    ReportCounter& reports_;
    Manager tcp_;
    Manager udp_;
    std::vector<std::unique_ptr<Peer>> peers_;
    std::vector<Socket> udpPeers_;
    int nextId_ = 1;
    bool endSent_ = false;
};

}  // namespace demo

#endif
