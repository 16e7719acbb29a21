// One of the demo's players: sends its state over UDP many times a second and
// chat lines over TCP, and checks what the server relays from the others.
#ifndef RAVLIN_DEMO_CLIENT_H
#define RAVLIN_DEMO_CLIENT_H

#include <map>
#include <string>

#include "protocol.h"
#include "stats.h"

namespace demo {

struct Timing {
    double playUntil = 3.0;  // seconds after the start: then say bye
    double silentAt = 1.0;   // the silent client stops here, without a word
    double stateEvery = 0.05;
    double chatEvery = 0.45;  // slower than the keep-alive interval, so keep-alives show
};

class Client {
  public:
    Client(bool goesSilent, const Timing& timing, Stats& stats, ReportCounter& reports)
        : goesSilent_(goesSilent), timing_(timing), stats_(stats), reports_(reports) {}

    enum class Connected { yes, unresolvable, failed };
    // Connects the TCP and the UDP manager to the server.
    Connected connect(const std::string& host, unsigned short port);
    // One round at `now` seconds after the start. A silent client does nothing
    // at all: it stops polling, so it stops sending keep-alives too.
    void step(double now);
    // Got "end" and closed, or went silent.
    bool finished(double now) const { return ended_ || is_silent(now); }
    bool is_silent(double now) const { return goesSilent_ && now >= timing_.silentAt; }
    bool goes_silent() const { return goesSilent_; }
    int id() const { return id_; }

  private:
    void read_chat();
    void on_line(const std::string& line);
    void on_welcome(std::istream& in);
    void on_end();
    void read_states();
    void play(double now);
    void send_state();

    bool goesSilent_;
    Timing timing_;
    Stats& stats_;
    ReportCounter& reports_;
    Manager tcpManager_;
    Manager udpManager_;
    Socket tcp_;  // deleted before the managers, which are declared first
    Socket udp_;
    int id_ = 0;  // 0 until the server's welcome
    unsigned int tick_ = 0;
    long said_ = 0;
    double nextState_ = 0;
    double nextChat_ = 0;
    bool byeSent_ = false;
    bool ended_ = false;
    bool answered_ = false;          // the server answered our UDP hello
    std::map<int, long> nextLine_;   // per client, the number of its next chat line
    std::map<int, long> announced_;  // per client, the count in its bye or gone
};

}  // namespace demo

#endif
