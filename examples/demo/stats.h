// What the demo counts while it runs, and the error callback that counts reports.
#ifndef RAVLIN_DEMO_STATS_H
#define RAVLIN_DEMO_STATS_H

#include <string>
#include <vector>

#include <ravlin/ravlin.h>

namespace demo {

struct Traffic {
    long messagesSent = 0;
    long bytesSent = 0;
    long messagesReceived = 0;
    long bytesReceived = 0;
    long keepAlivesReceived = 0;  // empty messages

    void sent(int bytes) {
        ++messagesSent;
        bytesSent += bytes;
    }
    // An empty message is a keep-alive, unless it is a UDP server's answer to a hello.
    void received(int bytes, bool helloAnswer = false) {
        ++messagesReceived;
        bytesReceived += bytes;
        if (bytes == 0 && !helloAnswer) ++keepAlivesReceived;
    }
};

struct Checks {
    long chatInOrder = 0;     // chat lines that arrived with the next expected number
    long chatOutOfOrder = 0;  // lines with another number than the next expected one
    long chatMissing = 0;     // lines announced by a peer's count but never received
    long statesChecked = 0;   // player states demarshalled and equal to the quantized value
    long statesWrong = 0;     // states that failed to demarshal or differ from it
    long stateBytes = 0;      // marshalled bytes of all states sent
    long statesMarshalled = 0;
    long serverLost = 0;  // clients whose connection closed before the server's "end"
};

struct Stats {
    Traffic tcp;
    Traffic udp;
    Checks checks;
};

// Counts every report of the managers it is given to; keeps the first few texts.
class ReportCounter : public IErrorNotify {
  public:
    void on_error(const ErrorReport& report) override;
    // Forgets what was counted, for example the failed tries of a port.
    void clear() {
        timeouts = notes = warnings = errors = 0;
        lastArea = 0;
        texts.clear();
    }

    long timeouts = 0;  // peer time-outs, reported as notes
    long notes = 0;     // other notes
    long warnings = 0;
    long errors = 0;   // errors and worse
    int lastArea = 0;  // area of the last report, to tell a failed name lookup
    std::vector<std::string> texts;
};

}  // namespace demo

#endif
