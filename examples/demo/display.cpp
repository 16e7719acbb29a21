/*
 * Draws a running line of traffic counters while the demo plays, then a closing table with a
 * verdict. Progress::update() may be called every round, since it decides itself when a line is
 * due; done() must come before other output, so that the redrawn line is ended. print_summary()
 * only reads the counters gathered during the run, and the verdict it returns becomes the exit
 * code.
 */
#include "display.h"

#include <cstdio>

#include "protocol.h"
#include "terminal.h"

namespace demo {

Progress::Progress() : terminal_(stdout_is_terminal()) {}

void Progress::update(double now, const std::string& status, const Stats& stats,
                      const ReportCounter& reports, bool force) {
    // next_ starts at 0, so the first call prints. After a line at 2.0 s the next is due at 2.1 s
    // on a terminal, at 2.5 s elsewhere; a forced line moves that time on too.
    if (now < next_ && !force) return;
    next_ = now + (terminal_ ? 0.1 : 0.5);
    char line[160];
    std::snprintf(line, sizeof line,
                  "%5.1f s  %s  TCP %ld out %ld in  UDP %ld out %ld in  time-outs %ld", now,
                  status.c_str(), stats.tcp.messagesSent, stats.tcp.messagesReceived,
                  stats.udp.messagesSent, stats.udp.messagesReceived, reports.timeouts);
    std::string text = line;
    if (terminal_) {
        // Pad over what a longer previous line left on the screen.
        if (text.size() < width_) text.append(width_ - text.size(), ' ');
        // Taken after the padding, so it does not shrink before done(): a line of 64 characters
        // after one of 70 is padded to 70.
        width_ = text.size();
        std::printf("\r%s", text.c_str());
    } else {
        std::printf("%s\n", text.c_str());
    }
    // The redrawn line has no newline and could otherwise sit unseen in the buffer.
    std::fflush(stdout);
}

void Progress::done() {
    if (terminal_ && width_ > 0) std::printf("\n");
    width_ = 0;
}

namespace {

void row(const char* label, long tcp, long udp) {
    std::printf("  %-28s %14ld %14ld\n", label, tcp, udp);
}

void check(const char* label, long value, bool good) {
    std::printf("  %-28s %14ld   %s\n", label, value, good ? "ok" : "FAILED");
}

}  // namespace

bool print_summary(const Summary& summary, const Stats& stats, const ReportCounter& reports) {
    const Checks& c = stats.checks;
    std::printf("\n%s, %.1f s\n\n", summary.title.c_str(), summary.seconds);
    std::printf("  %-28s %14s %14s\n", "", chat_in_sessions() ? "sessions (chat)" : "TCP (chat)",
                "UDP (states)");
    row("messages sent", stats.tcp.messagesSent, stats.udp.messagesSent);
    row("bytes sent", stats.tcp.bytesSent, stats.udp.bytesSent);
    row("messages received", stats.tcp.messagesReceived, stats.udp.messagesReceived);
    row("bytes received", stats.tcp.bytesReceived, stats.udp.bytesReceived);
    row("keep-alives received", stats.tcp.keepAlivesReceived, stats.udp.keepAlivesReceived);

    std::printf("\n  player state: ");
    // The server never adds to this count, so a process running it alone has 0 here and must not
    // divide by it.
    if (c.statesMarshalled > 0) {
        std::printf("%.1f bytes marshalled on average, at most %u; sizeof(PlayerState) = %u\n",
                    static_cast<double>(c.stateBytes) / c.statesMarshalled, summary.stateMaxBytes,
                    summary.stateSize);
    } else {
        std::printf("none sent here; at most %u bytes marshalled, sizeof(PlayerState) = %u\n",
                    summary.stateMaxBytes, summary.stateSize);
    }
    std::printf("  peer time-outs: %ld", reports.timeouts);
    if (!summary.silentClient.empty()) {
        std::printf(" (%s went silent at %.1f s: the server closes its TCP and UDP peer)",
                    summary.silentClient.c_str(), summary.silentAt);
    }
    std::printf("\n");
    std::printf(
        "  reports through IErrorNotify: %ld time-outs, %ld other notes, %ld warnings, "
        "%ld errors\n",
        reports.timeouts, reports.notes, reports.warnings, reports.errors);
    for (const std::string& text : reports.texts) std::printf("    %s\n", text.c_str());

    std::printf("\n");
    // Having no faults is not enough, since a run that received nothing has none either; at least
    // one good line and one good state are needed.
    bool chatOk = c.chatOutOfOrder == 0 && c.chatMissing == 0 && c.chatInOrder > 0;
    bool statesOk = c.statesWrong == 0 && c.statesChecked > 0;
    check("chat lines in order", c.chatInOrder, c.chatInOrder > 0);
    check("chat lines out of order", c.chatOutOfOrder, c.chatOutOfOrder == 0);
    check("chat lines missing", c.chatMissing, c.chatMissing == 0);
    check("states intact", c.statesChecked, c.statesChecked > 0);
    check("states not as sent", c.statesWrong, c.statesWrong == 0);
    if (c.serverLost > 0) check("clients that lost the server", c.serverLost, false);
    // Time-outs and reported errors do not spoil the result, as the silent client is meant to time
    // out.
    bool ok = chatOk && statesOk && c.serverLost == 0 && summary.completed;
    if (!summary.completed) std::printf("  the run did not reach its end in time\n");
    std::printf("\n  result: %s\n", ok ? "OK" : "FAILED");
    return ok;
}

}  // namespace demo
