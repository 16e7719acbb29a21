// One host of the network-fault bed: a Ravlin manager that connects or accepts,
// sends numbered messages whose sizes and bytes follow from a seed, checks every
// message it receives against the same rule, and prints what happened as JSON
// lines on standard output. Standard input takes commands from the driver.
//
//   netfault_host key=value...
//     transport=tcp|udp|session   role=server|client   host=ADDR   port=N
//     sealed=1 (sessions: sealed with a fixed test key)
//     count=N      messages to send on each connection (0: none)
//     rate=R       messages per second (0: as fast as the queue takes them)
//     minsize=N maxsize=N   the range of message sizes
//     keepalive=S timeout=S  the manager's keepAliveInterval and peerTimeout
//     maxmessage=N queuesize=N  the manager's maxMessageSize and queueSize (0: the default)
//     connects=N   client, UDP: N fresh managers connect one after the other and
//                  time their admission (the first datagram back)
//     seconds=S    ends by itself after this long (a bound, not a goal)
//     lane=N delivery=N   sessions: the lane and delivery class (RD_*) of the messages
//     bulk=N       sessions: N more messages, as fast as the send side takes them,
//                  on lane bulklane=N (default 1) of bulkmin..bulkmax bytes
//                  (default 1000..1400); the first stream is then checked and
//                  timed apart from them (each message tells its stream)
//
// Commands: "stop" (report and end), "reconnect" (client: connect again once
// the old socket is closed).
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "netfault_lines.h"
#include "ravlin/ravlin.h"

namespace {

using namespace netfault;

struct Options {
    std::map<std::string, std::string> values;
    std::string text(const std::string& key, const std::string& fallback) const {
        auto it = values.find(key);
        return it == values.end() ? fallback : it->second;
    }
    double number(const std::string& key, double fallback) const {
        auto it = values.find(key);
        return it == values.end() ? fallback : std::atof(it->second.c_str());
    }
};

// The connection number of a bulk message carries this bit.
constexpr std::uint32_t kBulk = 0x40000000u;

struct Pattern {
    std::uint64_t seed;
    unsigned minSize;
    unsigned maxSize;

    std::uint64_t key(std::uint32_t conn, std::uint32_t seq) const {
        return mix(seed ^ (std::uint64_t{conn} << 40) ^ seq);
    }
    unsigned size(std::uint32_t conn, std::uint32_t seq) const {
        return minSize + static_cast<unsigned>(key(conn, seq) % (maxSize - minSize + 1));
    }
    unsigned char byte(std::uint64_t k, unsigned i) const {
        return static_cast<unsigned char>((k >> ((i % 8) * 8)) + i * 131u);
    }
    std::vector<unsigned char> make(std::uint32_t conn, std::uint32_t seq, std::int64_t t) const {
        const unsigned n = size(conn, seq);
        const std::uint64_t k = key(conn, seq);
        std::vector<unsigned char> m(n);
        for (unsigned i = 0; i < n; ++i) m[i] = byte(k, i);
        if (n >= kHeader) {
            std::memcpy(m.data(), &conn, 4);
            std::memcpy(m.data() + 4, &seq, 4);
            std::memcpy(m.data() + 8, &t, 8);
        }
        return m;
    }
    // Whether `m` is message `seq` of `conn`, byte for byte (the time aside).
    bool matches(const unsigned char* m, unsigned n, std::uint32_t conn, std::uint32_t seq) const {
        if (n != size(conn, seq)) return false;
        const std::uint64_t k = key(conn, seq);
        const unsigned from = n >= kHeader ? kHeader : 0;
        for (unsigned i = from; i < n; ++i) {
            if (m[i] != byte(k, i)) return false;
        }
        if (n < kHeader) return true;
        std::uint32_t c, s;
        std::memcpy(&c, m, 4);
        std::memcpy(&s, m + 4, 4);
        return c == conn && s == seq;
    }
};

struct HeapUse {
    static std::size_t now() { return mallinfo2().uordblks; }
};

std::size_t resident_bytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Counts the reports by option and tells the driver of each peer time-out.
class Reports : public IErrorNotify {
  public:
    void on_error(const ErrorReport& report) override {
        const int option = report.error.code_ & EO_mask;
        ++byOption[option];
        if (option == EO_peerTimedOut) emit(event("timeout") + "}");
    }
    std::map<int, long> byOption;
};

// What one side received, over every connection it had.
struct Intake {
    Pattern pattern;
    bool ordered = true;  // TCP: message k of a connection must be its k-th
    bool tagged = false;  // two streams: each message names its own (kBulk)
    Pattern bulkPattern;
    std::uint32_t expectedCount = 0, bulkCount = 0;
    long bulkMessages = 0;
    unsigned long long bulkBytes = 0;
    std::vector<double> bulkDelays;
    std::map<std::uint32_t, std::vector<bool>> seen;  // per connection (by sequence)
    std::map<std::uint32_t, std::uint32_t> next;      // TCP: next sequence per connection
    std::map<std::uint32_t, std::uint32_t> highest;   // UDP: to count reordering
    std::map<std::uint32_t, long> perConnection;
    unsigned maxSize = 0;
    long messages = 0, bad = 0, duplicates = 0, outOfOrder = 0, beyond = 0;
    unsigned long long bytes = 0;
    std::vector<double> delays;  // milliseconds, put to taken
    std::int64_t firstSent = 0, lastTaken = 0;

    void take(const unsigned char* m, unsigned n, std::uint32_t conn) {
        const std::int64_t t = now_ns();
        std::uint32_t seq;
        if (tagged) {
            std::uint32_t c;
            if (n < kHeader) {
                ++bad;
                return;
            }
            std::memcpy(&c, m, 4);
            std::memcpy(&seq, m + 4, 4);
            if ((c & ~kBulk) != conn) {
                ++bad;
                return;
            }
            if (c & kBulk) {
                take_bulk(m, n, c, seq, t);
                return;
            }
            if (seq != next[conn]) ++outOfOrder;
            next[conn] = seq + 1;
        } else if (ordered) {
            seq = next[conn]++;
        } else {
            if (n < kHeader) {
                ++bad;
                return;
            }
            std::memcpy(&seq, m + 4, 4);
            std::uint32_t c;
            std::memcpy(&c, m, 4);
            if (c != conn) {
                ++bad;
                return;
            }
        }
        if (seq >= expectedCount) {
            ++beyond;
            return;
        }
        if (!pattern.matches(m, n, conn, seq)) {
            ++bad;
            return;
        }
        std::vector<bool>& got = seen[conn];
        if (got.empty()) got.assign(expectedCount, false);
        if (got[seq]) {
            ++duplicates;
            return;
        }
        if (seq < highest[conn]) ++outOfOrder;
        highest[conn] = std::max(highest[conn], seq);
        got[seq] = true;
        ++perConnection[conn];
        maxSize = std::max(maxSize, n);
        ++messages;
        bytes += n;
        lastTaken = t;
        if (n >= kHeader) {
            std::int64_t sent;
            std::memcpy(&sent, m + 8, 8);
            if (firstSent == 0 || sent < firstSent) firstSent = sent;
            delays.push_back(static_cast<double>(t - sent) / 1e6);
        }
    }
    // A bulk message: in order within its lane, whole, timed apart.
    void take_bulk(const unsigned char* m, unsigned n, std::uint32_t c, std::uint32_t seq,
                   std::int64_t t) {
        if (seq >= bulkCount) {
            ++beyond;
            return;
        }
        if (!bulkPattern.matches(m, n, c, seq)) {
            ++bad;
            return;
        }
        if (seq != next[c]) ++outOfOrder;
        if (seq < next[c]) ++duplicates;
        next[c] = seq + 1;
        ++bulkMessages;
        bulkBytes += n;
        std::int64_t sent;
        std::memcpy(&sent, m + 8, 8);
        bulkDelays.push_back(static_cast<double>(t - sent) / 1e6);
    }
    long complete_in(std::uint32_t conn) const {
        auto it = seen.find(conn);
        if (it == seen.end()) return 0;
        return std::count(it->second.begin(), it->second.end(), true);
    }
};

class Host {
  public:
    explicit Host(const Options& o) : o_(o) {
        sessions_ = o.text("transport", "tcp") == "session";
        reliable_ = o.text("transport", "tcp") == "tcp" || sessions_;
        server_ = o.text("role", "client") == "server";
        count_ = static_cast<std::uint32_t>(o.number("count", 0));
        rate_ = o.number("rate", 0);
        const unsigned maxMessage = static_cast<unsigned>(o.number("maxmessage", 0));
        pattern_.seed = static_cast<std::uint64_t>(o.number("seed", 1));
        pattern_.minSize = static_cast<unsigned>(o.number("minsize", reliable_ ? 0 : kHeader));
        pattern_.maxSize = static_cast<unsigned>(o.number("maxsize", 1400));
        intake_.pattern = pattern_;
        intake_.ordered = reliable_;
        intake_.expectedCount = count_;
        lane_ = static_cast<unsigned>(o.number("lane", 0));
        delivery_ = static_cast<unsigned>(o.number("delivery", 0));
        bulk_ = static_cast<std::uint32_t>(o.number("bulk", 0));
        bulkLane_ = static_cast<unsigned>(o.number("bulklane", 1));
        bulkPattern_.seed = pattern_.seed + 1;
        bulkPattern_.minSize = static_cast<unsigned>(o.number("bulkmin", 1000));
        bulkPattern_.maxSize = static_cast<unsigned>(o.number("bulkmax", 1400));
        intake_.tagged = bulk_ > 0;
        intake_.bulkPattern = bulkPattern_;
        intake_.bulkCount = bulk_;
        settings_.reliable = reliable_;
        settings_.accepting = server_;
        settings_.debug = false;
        settings_.port = server_ ? static_cast<unsigned short>(o.number("port", 0)) : 0;
        settings_.keepAliveInterval = o.number("keepalive", 0);
        settings_.peerTimeout = o.number("timeout", 0);
        settings_.maxMessageSize = maxMessage;
        settings_.queueSize = static_cast<unsigned>(o.number("queuesize", 0));
        settings_.errorNotify = &reports_;
    }

    // sealed=1: both sides share a fixed test key, the server as its static
    // key and the client as the pinned one (its public half, worked out
    // through a manager of its own).
    bool seal() {
        unsigned char secret[RAVLIN_KEY_SIZE];
        for (unsigned i = 0; i < RAVLIN_KEY_SIZE; ++i)
            secret[i] = static_cast<unsigned char>(7 * i + 1);
        if (server_) return SetRavlinStaticKey(mgr_, secret) == 1;
        RavlinSettings plain;
        plain.debug = false;
        plain.accepting = false;
        ISocketManager* scratch = CreateRavlin(&plain);
        unsigned char pub[RAVLIN_KEY_SIZE];
        const bool ok = scratch != nullptr && SetRavlinStaticKey(scratch, secret) == 1 &&
                        GetRavlinStaticKey(scratch, pub) == 1;
        if (scratch != nullptr) scratch->dispose();
        return ok && PinRavlinServerKey(mgr_, pub) == 1;
    }

    int run() {
        if (o_.number("connects", 0) > 0) return time_admissions();
        mgr_ = sessions_ ? CreateRavlinSessions(&settings_) : CreateRavlin(&settings_);
        if (mgr_ == nullptr) {
            emit(event("failed") + ",\"what\":\"CreateRavlin\"}");
            return 1;
        }
        if (sessions_ && o_.number("sealed", 0) > 0 && !seal()) {
            emit(event("failed") + ",\"what\":\"sealed sessions\"}");
            return 1;
        }
        emit(event("ready") + ",\"port\":" + std::to_string(GetRavlinLocalPort(mgr_)) + "}");
        wantConnect_ = !server_;
        const std::int64_t end =
            now_ns() + static_cast<std::int64_t>(o_.number("seconds", 60) * 1e9);
        std::string command;
        for (std::int64_t last = now_ns(); now_ns() < end;) {
            // How long the host's own loop went round: a stalled host looks like
            // a silent peer to the other side.
            const std::int64_t t = now_ns();
            maxLoopGap_ = std::max(maxLoopGap_, t - last);
            last = t;
            if (read_command(command)) {
                if (command == "stop") break;
                if (command == "reconnect") wantConnect_ = true;
            }
            // Taken with the manager and before the first peer, and again once a
            // peer's socket is deleted, both at the same quiet point of the loop:
            // what a peer leaves behind is the difference.
            if (conn_ == 0) {
                heapStart_ = HeapUse::now();
                rssStart_ = resident_bytes();
            } else if (socket_ == nullptr && heapAfterClose_ == 0) {
                heapAfterClose_ = HeapUse::now();
            }
            if (server_) take_peer();
            if (!server_ && wantConnect_ && socket_ == nullptr) connect();
            send();
            ISocket* active[8];
            // Shorter waits while the queue holds this host back.
            mgr_->poll(pendingSeq_ != UINT32_MAX ? 0.0005 : 0.002, active, 8);
            receive();
            heapPeak_ = std::max(heapPeak_, HeapUse::now());
            watch_queue();
        }
        drop_socket();
        report();
        mgr_->dispose();
        return 0;
    }

  private:
    void connect() {
        wantConnect_ = false;
        ISocket* s = nullptr;
        const std::string host = o_.text("host", "127.0.0.1");
        if (mgr_->connect(host.c_str(), static_cast<unsigned short>(o_.number("port", 0)), &s) !=
            1) {
            emit(event("connect_failed") + "}");
            return;
        }
        open(s);
    }

    void take_peer() {
        ISocket* s = nullptr;
        if (mgr_->accept(&s, 1) != 1) return;
        drop_socket();  // a new connection replaces one that is gone
        open(s);
    }

    void open(ISocket* s) {
        socket_ = s;
        lastHeard_ = 0;
        ++conn_;
        sent_ = 0;
        bulkSent_ = 0;
        bulkPendingSeq_ = UINT32_MAX;
        connStart_ = now_ns();
        answered_ = false;
        doneSent_ = doneTaken_ = false;
        emit(event("connected") + ",\"conn\":" + std::to_string(conn_) + "}");
    }

    void drop_socket() {
        if (socket_ == nullptr) return;
        delete socket_;
        socket_ = nullptr;
        pending_ = std::vector<unsigned char>();  // the held message belonged to that peer
    }

    void send() {
        if (socket_ == nullptr || socket_->is_closed()) return;
        // A UDP client sends once it was answered, so that no message of its own
        // is the datagram that admits it (whose payload is not kept).
        if (!reliable_ && !server_ && !answered_) return;
        while (sent_ < count_) {
            if (rate_ > 0 && sent_ >= rate_ * static_cast<double>(now_ns() - connStart_) / 1e9)
                break;
            if (pendingSeq_ != sent_) {
                pending_ = pattern_.make(conn_, sent_, 0);
                pendingSeq_ = sent_;
            }
            // Timed from the put that takes it: the delivery time is Ravlin's and
            // the network's, not the time this host waited for room.
            const std::int64_t t = now_ns();
            if (pending_.size() >= kHeader) std::memcpy(pending_.data() + 8, &t, 8);
            const auto n = static_cast<unsigned>(pending_.size());
            if (put(pending_.data(), n, delivery_, lane_) != static_cast<int>(n)) {
                ++refused_;
                break;  // the queue is full: this message is put again later
            }
            ++sent_;
            ++sentTotal_;
            pendingSeq_ = UINT32_MAX;
        }
        // The bulk stream takes what room the first one left.
        while (bulkSent_ < bulk_) {
            if (bulkPendingSeq_ != bulkSent_) {
                bulkPending_ = bulkPattern_.make(conn_ | kBulk, bulkSent_, 0);
                bulkPendingSeq_ = bulkSent_;
            }
            const std::int64_t t = now_ns();
            std::memcpy(bulkPending_.data() + 8, &t, 8);
            const auto n = static_cast<unsigned>(bulkPending_.size());
            if (put(bulkPending_.data(), n, RD_reliableOrdered, bulkLane_) != static_cast<int>(n))
                break;
            ++bulkSent_;
        }
        if (sent_ == count_ && count_ > 0 && !doneSent_) {
            doneSent_ = true;
            emit(event("sent_all") + ",\"conn\":" + std::to_string(conn_) + "}");
        }
    }

    int put(const unsigned char* data, unsigned n, unsigned delivery, unsigned lane) {
        if (!sessions_) return socket_->put_message(data, n);
        return PutRavlinMessage(socket_, data, n, delivery, lane);
    }

    void receive() {
        if (socket_ == nullptr) return;
        std::vector<unsigned char>& m = room_;
        for (int n; (n = socket_->get_message(m.data(), static_cast<unsigned>(m.size()))) >= 0;) {
            answered_ = true;
            const std::int64_t t = now_ns();
            if (lastHeard_ != 0) maxHeardGap_ = std::max(maxHeardGap_, t - lastHeard_);
            lastHeard_ = t;
            // Keep-alives (and over UDP hellos and answers) are empty; a TCP run
            // without keep-alives counts empty messages as numbered ones.
            // A session's keep-alives never reach the host: its empty messages are numbered ones.
            if (n == 0 && !sessions_ && (!reliable_ || settings_.keepAliveInterval > 0)) {
                ++empty_;
                continue;
            }
            intake_.take(m.data(), static_cast<unsigned>(n), conn_);
        }
        if (count_ > 0 && !doneTaken_ && intake_.complete_in(conn_) == static_cast<long>(count_)) {
            doneTaken_ = true;
            emit(event("received_all") + ",\"conn\":" + std::to_string(conn_) + "}");
        }
        if (socket_->is_closed()) {
            emit(event("closed") + ",\"conn\":" + std::to_string(conn_) + "}");
            drop_socket();
        }
    }

    // The most the outgoing queue held, as Ravlin counts it.
    void watch_queue() {
        if (socket_ == nullptr) return;
        RavlinSocketInfo info{};
        info.size = sizeof info;
        if (GetRavlinSocketInfo(socket_, &info) != 1) return;
        queuedMessagesMax_ = std::max(queuedMessagesMax_, info.messagesQueuedOut);
        queuedBytesMax_ = std::max(queuedBytesMax_, info.bytesQueuedOut);
        // The path figures as last seen while the connection was open.
        if (info.state == RS_open) {
            roundTripTime_ = info.roundTripTime;
            roundTripVariance_ = info.roundTripVariance;
            packetsSent_ = info.packetsSent;
            packetsRetransmitted_ = info.packetsRetransmitted;
            packetsLost_ = info.packetsLost;
            if (info.congestionWindow >= 0) {
                windowSum_ += static_cast<double>(info.congestionWindow);
                inFlightSum_ += static_cast<double>(info.bytesInFlight);
                ++windowSamples_;
            }
        }
    }

    // Fresh managers connect one after the other; each waits for the first
    // datagram back (the admission answer, or anything the server sends).
    int time_admissions() {
        const int connects = static_cast<int>(o_.number("connects", 0));
        const double limit = o_.number("seconds", 6);
        const std::string host = o_.text("host", "127.0.0.1");
        std::vector<double> times;
        int unanswered = 0;
        for (int i = 0; i < connects; ++i) {
            RavlinSettings settings = settings_;
            ISocketManager* mgr = CreateRavlin(&settings);
            if (mgr == nullptr) return 1;
            ISocket* s = nullptr;
            const std::int64_t start = now_ns();
            mgr->connect(host.c_str(), static_cast<unsigned short>(o_.number("port", 0)), &s);
            bool answered = false;
            while (s != nullptr && !answered && now_ns() - start < limit * 1e9) {
                ISocket* active[2];
                mgr->poll(0.005, active, 2);
                unsigned char m[2048];
                answered = s->get_message(m, sizeof m) >= 0;
            }
            if (answered) {
                times.push_back(static_cast<double>(now_ns() - start) / 1e6);
            } else {
                ++unanswered;
            }
            delete s;
            mgr->dispose();
        }
        char line[256];
        std::snprintf(line, sizeof line,
                      ",\"connects\":%d,\"answered\":%zu,\"unanswered\":%d,\"median_ms\":%.1f,"
                      "\"max_ms\":%.1f,\"over_one_rtt\":%ld}",
                      connects, times.size(), unanswered, percentile(times, 0.5),
                      times.empty() ? -1.0 : *std::max_element(times.begin(), times.end()),
                      static_cast<long>(std::count_if(times.begin(), times.end(),
                                                      [](double t) { return t > 200.0; })));
        emit(event("admissions") + line);
        return 0;
    }

    void report() {
        const double seconds =
            intake_.lastTaken > intake_.firstSent && intake_.firstSent > 0
                ? static_cast<double>(intake_.lastTaken - intake_.firstSent) / 1e9
                : 0.0;
        char line[2048];
        std::snprintf(
            line, sizeof line,
            ",\"role\":\"%s\",\"transport\":\"%s\",\"connections\":%u,\"sent\":%lu,\"refused\":%lu,"
            "\"received\":%ld,\"bad\":%ld,\"duplicates\":%ld,\"out_of_order\":%ld,\"beyond\":%ld,"
            "\"empty\":%ld,\"bytes\":%llu,\"seconds\":%.3f,\"median_ms\":%.2f,\"p99_ms\":%.2f,"
            "\"timeouts\":%ld,\"buffer_full\":%ld,\"heap_start\":%zu,\"heap_peak\":%zu,"
            "\"heap_end\":%zu,\"rss_start\":%zu,\"rss_end\":%zu,\"max_size\":%u,"
            "\"last_connection_received\":%ld,\"max_heard_gap_ms\":%.1f,\"max_loop_ms\":%.1f,"
            "\"queued_messages_max\":%u,\"queued_bytes_max\":%u,\"max_message_count\":%u,"
            "\"queue_size\":%u,\"rtt_ms\":%.2f,\"rttvar_ms\":%.2f,\"packets_sent\":%lld,"
            "\"packets_retransmitted\":%lld,\"packets_lost\":%lld,\"bulk_received\":%ld,"
            "\"bulk_bytes\":%llu,\"bulk_median_ms\":%.2f,\"bulk_p99_ms\":%.2f,"
            "\"window_mean\":%.0f,\"in_flight_mean\":%.0f}",
            server_ ? "server" : "client",
            sessions_   ? "session"
            : reliable_ ? "tcp"
                        : "udp",
            conn_, sentTotal_, refused_, intake_.messages, intake_.bad, intake_.duplicates,
            intake_.outOfOrder, intake_.beyond, empty_, intake_.bytes, seconds,
            percentile(intake_.delays, 0.5), percentile(intake_.delays, 0.99),
            count(EO_peerTimedOut), count(EO_bufferFull), heapStart_,
            std::max(heapPeak_, heapStart_), heapAfterClose_ ? heapAfterClose_ : HeapUse::now(),
            rssStart_, resident_bytes(), intake_.maxSize, intake_.perConnection[conn_],
            static_cast<double>(maxHeardGap_) / 1e6, static_cast<double>(maxLoopGap_) / 1e6,
            queuedMessagesMax_, queuedBytesMax_, settings_.maxMessageCount, settings_.queueSize,
            roundTripTime_ < 0 ? -1.0 : roundTripTime_ * 1000,
            roundTripVariance_ < 0 ? -1.0 : roundTripVariance_ * 1000, packetsSent_,
            packetsRetransmitted_, packetsLost_, intake_.bulkMessages, intake_.bulkBytes,
            percentile(intake_.bulkDelays, 0.5), percentile(intake_.bulkDelays, 0.99),
            windowSamples_ > 0 ? windowSum_ / static_cast<double>(windowSamples_) : -1.0,
            windowSamples_ > 0 ? inFlightSum_ / static_cast<double>(windowSamples_) : -1.0);
        emit(event("result") + line);
    }

    long count(int option) const {
        auto it = reports_.byOption.find(option);
        return it == reports_.byOption.end() ? 0 : it->second;
    }

    const Options& o_;
    bool reliable_ = true;
    bool sessions_ = false;
    bool server_ = false;
    std::uint32_t count_ = 0;
    double rate_ = 0;
    Pattern pattern_{};
    Pattern bulkPattern_{};
    unsigned lane_ = 0, delivery_ = 0, bulkLane_ = 1;
    std::uint32_t bulk_ = 0, bulkSent_ = 0, bulkPendingSeq_ = UINT32_MAX;
    std::vector<unsigned char> bulkPending_;
    Intake intake_;
    RavlinSettings settings_;
    Reports reports_;
    ISocketManager* mgr_ = nullptr;
    ISocket* socket_ = nullptr;
    bool wantConnect_ = false;
    std::uint32_t conn_ = 0;
    std::uint32_t sent_ = 0;
    unsigned long sentTotal_ = 0, refused_ = 0;
    long empty_ = 0;
    unsigned queuedMessagesMax_ = 0, queuedBytesMax_ = 0;
    double roundTripTime_ = -1, roundTripVariance_ = -1;
    long long packetsSent_ = -1, packetsRetransmitted_ = -1, packetsLost_ = -1;
    // The congestion window and the bytes in flight, summed over the loop's turns.
    double windowSum_ = 0, inFlightSum_ = 0;
    long windowSamples_ = 0;
    std::int64_t lastHeard_ = 0, maxHeardGap_ = 0, maxLoopGap_ = 0;
    bool answered_ = false;
    std::vector<unsigned char> pending_;
    std::vector<unsigned char> room_ = std::vector<unsigned char>(65536);
    std::uint32_t pendingSeq_ = UINT32_MAX;
    std::int64_t connStart_ = 0;
    bool doneSent_ = false, doneTaken_ = false;
    std::size_t heapStart_ = 0, heapPeak_ = 0, heapAfterClose_ = 0, rssStart_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto eq = arg.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "netfault_host: expected key=value, got %s\n", argv[i]);
            return 2;
        }
        options.values[arg.substr(0, eq)] = arg.substr(eq + 1);
    }
    Host host(options);
    return host.run();
}
