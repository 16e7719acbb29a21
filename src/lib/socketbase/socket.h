// One peer of a socket manager. Internal to the library.
#ifndef RAVLIN_SOCKET_H
#define RAVLIN_SOCKET_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../buffer/buffer_impl.h"
#include "ravlin/buffer.h"
#include "send_backlog.h"
#include "socket_manager.h"

namespace ravlin {

class Socket : public ISocket {
  public:
    // `addr` is kept unmapped: an IPv4 peer is an IPv4 address whatever socket it came on.
    Socket(SocketManager* mgr, Handle handle, const platform::Address& addr);
    ~Socket() override;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    // Deleted during a pass, a socket's storage is freed when the pass ends
    // (PeerTable::keep_storage); otherwise at once.
    static void* operator new(std::size_t size);
    static void operator delete(void* p) noexcept;

    // IPv4 peers as they are; IPv6 peers have no IPv4 record (AF_UNSPEC, zeros).
    sockaddr_in address() override;
    int get_message(void* data, unsigned int size) override;
    int put_message(const void* data, unsigned int size) override;
    bool is_closed() override { return closed_; }

    // Closes once; `reason` (an RC_* value) is kept for GetRavlinSocketInfo.
    void close(int reason);
    bool has_output();
    // Whether put_message would take a message of `size` bytes now.
    bool fits(unsigned int size) const;
    // `confirmed`: a wait found the connection readable; without it a receive
    // that would block changes nothing, reports nothing and sets the
    // manager's drain_.nothing.
    bool do_read(bool confirmed = true);
    bool do_except();
    // UDP, through the manager's datagram socket (socket_datagrams.cpp): a
    // datagram of `size` bytes from this peer, in the manager's scratch buffer;
    // the admission answer (an empty datagram); and the queued messages sent
    // until the queue is empty or the host's array holds `maxActive` sockets.
    // `tried` is true while the datagram socket is tried without a wait and
    // nothing has gone out yet: a send that would block then means it was not
    // ready, which is not reported.
    enum class Sent { all, blocked, failed };
    void take_datagram(unsigned size, unsigned maxActive);
    void answer_hello();
    Sent send_datagrams(std::size_t maxActive, bool& tried);
    // ShutdownRavlinSocket: refuse messages, send the queue, then close the
    // sending side (TCP) or the socket (UDP). False when already closed.
    bool shut_down();
    // Closes the sending side once nothing is left to send after shut_down.
    void finish_shutdown();
    // The manager goes away while the host holds this socket: closed, and
    // from now on every call refuses without touching the manager.
    void detach();
    Traffic traffic() const;
    int state() const;
    // False while the socket holds received bytes that its incoming queue could
    // not take yet: it must not be read (nor waited on for reading) until the
    // host has taken messages out, which feeds the held bytes.
    bool wants_read() const { return held_.empty(); }
    // UDP connect: queues the hello and sends it again, from the time-out check,
    // while no datagram has come back and `until` has not passed: after
    // kFirstHelloGap seconds, then at gaps doubling up to kLongestHelloGap. The
    // first gap covers a round trip of most paths; doubling keeps a peer that is
    // down from receiving more than a handful of hellos within the connect time.
    static constexpr double kFirstHelloGap = 0.25;
    static constexpr double kLongestHelloGap = 2.0;
    void start_hello(double until);
    void repeat_hello();
    void stop_hello();
    // True when the peer has shown no sign of life for longer than `timeout`
    // seconds of the manager's clock (see note_progress).
    bool silent_for(double timeout) const;
    // True when the peer has sent nothing but empty messages for longer than
    // `limit` seconds since it was accepted or last sent bytes.
    bool idle_for(double limit) const;
    // Reliable mode: when the frame in transit must have completed, peerTimeout
    // for every kFrameStep bytes of it; infinity when no frame is in transit.
    double frame_deadline(double timeout) const;
    static constexpr unsigned int kFrameStep = 1024;

    // Bytes of a frame in transit that refresh lastRecv_ without completing it:
    // 1 KiB per peerTimeout is slower than any link a host would serve, and far
    // more than a peer that trickles frames to hold connections open sends.
    static constexpr unsigned int kTransitProgress = 1024;
    // When the next time-out, keep-alive or hello of this socket can fall due,
    // from its own fields; infinity when none is on. It never moves earlier by
    // itself: whatever could make it earlier calls SocketManager::schedule.
    double next_deadline() const;
    // Whether the poll loop waits on the connection for reading.
    bool would_read() { return wants_read(); }
    // Sends the staged bytes, or the next framed bytes of bufOut_. `confirmed`
    // says the wait found the connection writable; without it a send that would
    // block changes nothing, reports nothing and leaves io_ blocked.
    bool do_write(bool confirmed);
    // Moves backlogged messages into bufOut_ while it takes them, oldest first;
    // called wherever messages leave bufOut_.
    void refill_from_backlog();
    // RO_sendBacklog is on and the backlog would keep a message of `size` bytes.
    bool backlog_keeps(unsigned int size) const;

    SocketManager* mgr_;
    INotify* notify_;
    Handle handle_;
    bool closed_;
    int closeReason_;
    bool connecting_;         // TCP connect under way
    double connectDeadline_;  // when that connect fails, manager time
    // The addresses a connect under way has still to try, in order.
    std::vector<platform::Address> untried_;
    bool shutdown_;  // shut_down was called: put_message refuses
    bool sendShut_;  // TCP: the sending side is closed
    // Counted here (count_datagram): UDP traffic and dropped messages; the
    // stream faces of the buffers count TCP traffic themselves.
    Traffic counted_;
    // Once detached: the seconds since receive and send at that moment.
    double detachedSinceRecv_;
    double detachedSinceSend_;
    bool accepted_;
    bool countedPeer_ = false;  // handed out by accept and open: counted by PeerTable::count_open
    // UDP: a datagram with bytes came after the one that admitted the peer.
    bool sentMessage_ = false;
    platform::Address addr_;
    Buffer bufIn_;
    Buffer bufOut_;
    // RO_sendBacklog: what bufOut_ could not take yet, in order.
    SendBacklog backlog_;
    double lastRecv_;
    double lastSend_;
    // When it was taken in; a peer not accepted within the pending time-out is dropped.
    double pendingSince_;
    unsigned char* staging_;  // queueSize bytes while a TCP send has bytes staged, else null
    std::uint32_t stagingLen_;
    // Reliable mode: the rest of a receive that bufIn_ could not take yet.
    std::vector<unsigned char> held_;
    std::size_t heldFrom_ = 0;  // the bytes of held_ before it were fed already
    // UDP connect: the hello is repeated, at growing gaps, until a datagram from
    // the peer answers it or helloUntil_ passes; helloUntil_ is 0 once it stops.
    double helloUntil_;
    double helloNext_;
    double helloGap_;
    // UDP connect: when the hello began and how many were put. Each may be
    // answered; once the first answer came, the rest of them (extraAnswers_,
    // until extraAnswersUntil_) are taken off the wire and not given to the host.
    double helloSince_ = 0.0;
    unsigned hellosPut_ = 0;
    unsigned extraAnswers_ = 0;
    double extraAnswersUntil_ = 0.0;
    // UDP, a pending peer: how many of its repeated hellos were answered.
    unsigned repeatsAnswered_ = 0;
    // Reliable mode: bytes taken in since lastRecv_ was last refreshed, all of
    // them part of a frame that has not completed yet.
    std::uint32_t transitBytes_ = 0;
    // Reliable mode: when the frame in transit began (negative: none), and its
    // length as far as it is known, counted at most as maxMessageSize: a frame
    // too long for the host is skipped in no more time than its longest message
    // may take, however slowly it trickles in.
    double frameSince_ = -1.0;
    std::uint32_t frameLength_ = 0;
    // When the peer last sent a message with bytes, or was accepted; and the
    // incoming queue's count of such messages when that was last looked at.
    double lastData_ = 0.0;
    std::uint64_t dataSeen_ = 0;
    // When the time-out check last queued a keep-alive. One still waiting to be
    // sent counts as a send: a peer whose queue waits for room in the host's
    // array is not given another at every poll meanwhile.
    double keepAliveQueued_ = 0.0;
    double keep_alive_due() const;
    // The serial of this socket's live entry in the manager's timers_.
    std::uint64_t timerSerial_;
    // UDP: whether a datagram with bytes came from the peer.
    bool heardData_;
    // Whether the socket is listed among those with output (output_set.h).
    bool listedOutput_ = false;
    // What the manager's readiness owner keeps of the connection: its interest
    // and its state in sending without a wait (readiness.h).
    Interest io_;

  private:
    // UDP traffic is counted here, TCP traffic by the buffers' stream faces.
    void count_datagram(bool sent, unsigned size);
    void take_in(const unsigned char* data, unsigned int size);
    unsigned int receive_size();
    void take_staged(const unsigned char* from, const Impl::Span& span, std::uint32_t done);
    bool feed_held();
    void note_progress(unsigned int completed, unsigned int bytes);
    void track_frame(bool completed);
    bool report_oversized(unsigned int frames);
    bool check_reliable();
};

}  // namespace ravlin

#endif
