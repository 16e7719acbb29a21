// What a host program needs beyond the socket interfaces: the bound port,
// a socket's state and figures, a connect that does not block, manager options
// and an orderly close.
#ifndef RAVLIN_HOST_H
#define RAVLIN_HOST_H

#include <ravlin/export.h>
#include <ravlin/sockets.h>

/// A socket's state, in RavlinSocketInfo::state.
enum RavlinSocketState {
    RS_connecting = 0,  ///< ConnectRavlin over TCP: the connection is not made yet.
    RS_open = 1,        ///< Sends and receives.
    RS_closed = 2,      ///< Closed; closeReason says why.
};

/// Why a socket closed, in RavlinSocketInfo::closeReason.
enum RavlinCloseReason {
    RC_none = 0,           ///< Not closed.
    RC_peerClosed = 1,     ///< The peer closed in order.
    RC_reset = 2,          ///< The connection was reset or aborted.
    RC_timedOut = 3,       ///< The peer was silent for longer than peerTimeout.
    RC_connectFailed = 4,  ///< Refused, unreachable, or the connect time ran out.
    RC_error = 5,          ///< Another send or receive failure.
    RC_disposed = 6,       ///< Its manager was disposed while the host still held it.
    RC_shutdown = 7,       ///< UDP: ShutdownRavlinSocket sent the queue and closed it.
    /// Sealed sessions: the handshake failed (the server's key is not the pinned
    /// one, a client the server does not admit, or a handshake changed on the way).
    RC_handshakeFailed = 8,
};

/// Options of SetRavlinOption.
enum RavlinOption {
    /// Peers waiting for accept, at most; a whole number from 1 to 1048576. Default 1024.
    RO_maxPending = 1,
    /// Seconds a peer may wait for accept before it is dropped, 0 to 86400;
    /// 0 (the default) means peerTimeout, or 10 s when that is 0.
    RO_pendingTimeout = 2,
    /// Seconds a TCP connect may take, 0.001 to 86400: the bound of connect and
    /// the default of ConnectRavlin. Default 5.
    RO_connectTimeout = 3,
    /// Bytes each socket may keep beyond its outgoing queue, a whole number
    /// from 0 to 1073741824; a message counts its length and 2 more. 0 (the
    /// default) keeps none: put_message returns -1 when the queue is full. Above
    /// 0, put_message keeps what the queue cannot take yet, up to that many
    /// bytes per socket, and the messages go out in the order they were put as
    /// the queue drains; it returns -1 only beyond the bound, for a message that
    /// no queue takes, or on a closed socket. A socket's backlog is lost with it
    /// when it closes; ShutdownRavlinSocket sends it first.
    RO_sendBacklog = 4,
    /// Seconds a handed-out peer may send nothing but empty messages (keep-alives)
    /// before it is closed as timed out, 0 to 86400; counted from accept or its
    /// last message with bytes. 0 (the default): keep-alives keep a peer for ever.
    RO_idleTimeout = 10,
    /// Peers accepted and still open plus those waiting for accept, at most; a
    /// whole number from 0 to 16777216. At the cap no further peer is taken in
    /// (as at RO_maxPending) until one closes. 0 (the default): no cap.
    RO_maxPeers = 11,
    /// Sessions: the path size in bytes, 576 to 65535, of sessions made from
    /// now on; no datagram is larger than it less 48 (IPv6 and UDP headers).
    /// Default 1280.
    RO_sessionPathSize = 20,
    /// Sessions: the weight of lanes 0 to 3, 1 to 1000 (default 1). Lanes with
    /// messages waiting share what the link takes in proportion to their weights.
    RO_sessionLaneWeight0 = 21,
    RO_sessionLaneWeight1 = 22,
    RO_sessionLaneWeight2 = 23,
    RO_sessionLaneWeight3 = 24,
    /// Sessions: the incoming window in bytes of sessions made from now on, 0 to
    /// 67108864; 0 (the default) means 262144. What a peer may have sent that the
    /// host has not taken yet: it holds the messages waiting for get_message and
    /// those being put together, so it bounds a session's incoming memory, and
    /// a link carries at most this much per round trip. Never below queueSize
    /// or maxMessageSize; messages in it at most one per 16 bytes, and at least
    /// maxMessageCount.
    RO_sessionReceiveWindow = 25,
};

/// Delivery classes of PutRavlinMessage on a session.
enum RavlinDelivery {
    /// Delivered once, in the order put within its lane (what put_message does).
    RD_reliableOrdered = 0,
    /// Delivered once, as soon as it is whole, in any order.
    RD_reliableUnordered = 1,
    /// May be lost; never delivered after a newer one of its lane.
    RD_unreliableSequenced = 2,
};

/// Lanes of a session: independent ordered streams 0 to RAVLIN_SESSION_LANES - 1.
#define RAVLIN_SESSION_LANES 4

/// A socket's state and figures. The caller sets `size` to sizeof(RavlinSocketInfo);
/// fields beyond `size` are left alone, so the record can grow.
struct RavlinSocketInfo {
    unsigned int size;
    int state;                      ///< RS_connecting, RS_open or RS_closed.
    int closeReason;                ///< An RC_* value; RC_none while not closed.
    unsigned int messagesQueuedIn;  ///< Received, waiting for get_message.
    unsigned int bytesQueuedIn;     ///< Their payload bytes.
    unsigned int
        messagesQueuedOut;        ///< Put, not yet sent (one being sent and the backlog included).
    unsigned int bytesQueuedOut;  ///< Their payload bytes.
    unsigned long long messagesSent;        ///< Messages of one byte or more sent.
    unsigned long long bytesSent;           ///< Their payload bytes.
    unsigned long long messagesReceived;    ///< Messages of one byte or more received.
    unsigned long long bytesReceived;       ///< Their payload bytes.
    unsigned long long keepAlivesSent;      ///< Empty messages sent (keep-alives, hellos).
    unsigned long long keepAlivesReceived;  ///< Empty messages received.
    unsigned long long messagesDropped;     ///< Incoming messages too long, or without room.
    double secondsSinceReceive;  ///< Since the peer was last heard (or the socket was made).
    double secondsSinceSend;     ///< Since this side last sent (or the manager was made).
    // The path to the peer as far as it is known; -1 in each figure that is not.
    // TCP: the system's own figures of the open connection. Linux gives all but
    // packetsLost (it counts the retransmissions that repair losses, not the
    // losses); Windows, where it gives any (SIO_TCP_INFO, Windows 10 1703 on),
    // gives roundTripTime, congestionWindow and bytesInFlight only. A connecting
    // or closed TCP socket has none. Plain UDP: all -1, since datagrams carry
    // no acknowledgements to measure by. Sessions: all, from their own
    // acknowledgements.
    double roundTripTime;            ///< Seconds, smoothed.
    double roundTripVariance;        ///< Seconds: the round trip's mean deviation.
    long long packetsSent;           ///< Data packets (TCP segments) sent.
    long long packetsLost;           ///< Packets found lost.
    long long packetsRetransmitted;  ///< Packets sent again.
    long long congestionWindow;      ///< Bytes the sender may have in flight.
    long long bytesInFlight;         ///< Bytes sent and not yet acknowledged.
    /// Sealed sessions: packets dropped unopened (changed, cut, replayed, too
    /// old or under another key), never reported one by one; -1 for a socket
    /// that is not a sealed session.
    long long packetsRejected;
};

/// A manager's figures; same conventions as RavlinSocketInfo.
struct RavlinManagerInfo {
    unsigned int size;
    unsigned int localPort;                ///< The bound port, host order; 0 for none.
    unsigned int peers;                    ///< Handed out and open.
    unsigned int pending;                  ///< Waiting for accept.
    unsigned long long admissionsRefused;  ///< Peers turned away at the pending cap.
    unsigned long long acceptFailures;     ///< Failed TCP accepts.
    unsigned long long messagesSent;       ///< Totals over every socket the manager had.
    unsigned long long bytesSent;
    unsigned long long messagesReceived;
    unsigned long long bytesReceived;
};

/// Creates a manager whose peers are sessions over UDP (both ends must use
/// them): reliable ordered, reliable unordered and unreliable messages on one
/// peer, in lanes, of up to maxMessageSize bytes in datagrams that fit the path
/// (RO_sessionPathSize), with acknowledgements, congestion control and flow
/// control, admission by cookie and an orderly close. `reliable` is not
/// examined; the other settings mean what they mean for CreateRavlin. poll
/// returns as soon as a socket had activity. Returns null when the settings are
/// refused or the socket cannot be opened.
RAVLIN_API ISocketManager* CreateRavlinSessions(RavlinSettings* settings);

/// Queues a message with a delivery class (RD_*) on a lane: on a session,
/// returns `size` or -1 when refused (closed, too long, no such class or lane,
/// or the send side is full). On another socket only RD_reliableOrdered on
/// lane 0 is taken, as put_message.
RAVLIN_API int PutRavlinMessage(ISocket* socket, const void* data, unsigned int size,
                                unsigned int delivery, unsigned int lane);

/// The port the manager's own socket is bound to, host order: the one the
/// system chose for port 0. 0 for a manager without a socket of its own, or null.
RAVLIN_API unsigned short GetRavlinLocalPort(ISocketManager* manager);

/// Fills `info` up to info->size bytes. Returns 1, or -1 for a null argument or
/// a size below that of the first three fields.
RAVLIN_API int GetRavlinSocketInfo(ISocket* socket, RavlinSocketInfo* info);

/// Fills `info` up to info->size bytes. Returns 1, or -1 for a null argument or
/// a size below that of the first four fields.
RAVLIN_API int GetRavlinManagerInfo(ISocketManager* manager, RavlinManagerInfo* info);

/// A connect that does not wait for the network. Returns 1 and stores the socket
/// at once; over TCP it is RS_connecting until the connection is made, and
/// messages put meanwhile are sent once it is open. poll lists it when it opens
/// or fails; a failure closes it with RC_connectFailed and is reported as connect
/// reports it. `timeout` <= 0 means the manager's connect time (RO_connectTimeout).
/// Over UDP it behaves as connect. A numeric address never blocks; resolving a
/// host name may. Returns -1 (storing null) when no socket could be made.
RAVLIN_API int ConnectRavlin(ISocketManager* manager, const char* host, unsigned short port,
                             double timeout, ISocket** socket);

/// Stores the peer's full address in `*address`: an IPv4 peer as `sockaddr_in`
/// (`AF_INET`, never as a mapped IPv6 address), an IPv6 peer as `sockaddr_in6`
/// (`AF_INET6`), port and address in network order. Returns 1, or -1 when
/// either argument is null.
RAVLIN_API int GetRavlinSocketAddress(ISocket* socket, sockaddr_storage* address);

/// Sets a manager option (RO_*). Returns 1, or -1 with a report for an unknown
/// option or a value out of range.
RAVLIN_API int SetRavlinOption(ISocketManager* manager, int option, double value);

/// The host's orderly close: put_message refuses from now on, what is queued is
/// sent, then the sending side closes (TCP shutdown for writing), so the peer
/// receives every message before it sees the close; the socket stays readable
/// until the peer closes. Over UDP the queued datagrams are sent, then the socket
/// closes (RC_shutdown). Returns 1, or -1 for a null or closed socket.
RAVLIN_API int ShutdownRavlinSocket(ISocket* socket);

/// Whether `put_message` of `size` bytes would be taken now: 1 when it fits in
/// the socket's outgoing queue (or, with RO_sendBacklog, in what the socket
/// keeps beyond it), 0 when it would be refused (the queue is too
/// full, `size` exceeds maxMessageSize, or the socket is closed or shut down),
/// -1 for a null socket. An echoing host asks before it takes a message whose
/// reply must not be lost, and leaves the rest queued until a later poll:
/// the socket is listed again once its queue has sent something.
RAVLIN_API int CanPutRavlinMessage(ISocket* socket, unsigned int size);

/// The size in bytes of the X25519 keys of sealed sessions.
#define RAVLIN_KEY_SIZE 32

/// Sealed sessions (a Noise handshake, then every packet sealed with
/// ChaCha20-Poly1305; see the guide). Each key is RAVLIN_KEY_SIZE bytes. These
/// calls refuse (a report and -1) in a build without libsodium, as the Windows
/// build is; nothing they do writes a key, or any part of one, to a report or
/// to the debug channel.
///
/// A fresh key pair from the system's random source. Returns 1, or -1 for a null
/// argument or a build without sealed sessions.
RAVLIN_API int GenerateRavlinKeyPair(unsigned char* publicKey, unsigned char* secretKey);

/// Loads the manager's own static secret key: a server's identity (its public
/// half is what clients pin), or a client's for a server that must know it. The
/// manager keeps a copy, wiped when replaced and when the manager is disposed;
/// the host may wipe its own at once. Returns 1, or -1 for a null argument, a
/// secret that gives no usable key, or a build without sealed sessions.
RAVLIN_API int SetRavlinStaticKey(ISocketManager* manager, const unsigned char* secretKey);

/// The public half of the manager's static key, into `publicKey`. Returns 1,
/// 0 when no static key is set, -1 for a null argument.
RAVLIN_API int GetRavlinStaticKey(ISocketManager* manager, unsigned char* publicKey);

/// Pins the server's static public key on a client's manager: its sessions'
/// handshakes succeed only with the server holding the matching secret, and a
/// session whose handshake fails closes with RC_handshakeFailed, nothing
/// delivered. Returns 1, or -1 for a null argument or a build without sealed sessions.
RAVLIN_API int PinRavlinServerKey(ISocketManager* manager, const unsigned char* publicKey);

/// The static public key the peer proved in the handshake, into `publicKey`:
/// the server's on a client, the client's on a server where the client sent one.
/// Returns 1, 0 when the socket has none (not a sealed session, or the handshake
/// has not finished), -1 for a null argument.
RAVLIN_API int GetRavlinPeerKey(ISocket* socket, unsigned char* publicKey);

/// A descriptor for the host's own event loop (epoll, poll(2), asio, libuv, a
/// GUI loop): it becomes readable when `manager->poll(0, ...)` would find work
/// (a peer's data or hang-up, a new connection or datagram, room to send what
/// is queued, messages the host queued with put_message), and stays readable
/// until a poll has done that work. Wait on it for reading only, never read it
/// or close it (asio: release() the stream_descriptor); it lives as long as
/// the manager. An edge-triggered wait gets a new edge when the descriptor goes
/// from quiet to readable; what one poll(0) leaves undone (a full `active`
/// array) brings none, so such a host polls until the descriptor is quiet.
/// Time passing does not make it readable: the host also polls when
/// GetRavlinNextDeadline says.
/// Returns -1 where the platform has no such descriptor (Windows, and a manager
/// that waits with plain poll(2)); the host then calls poll with a time-out.
RAVLIN_API int GetRavlinWaitHandle(ISocketManager* manager);

/// Seconds until the manager's next deadline falls due, for the timer of the
/// host's own loop: a keep-alive or a peer time-out, a repeated UDP hello, a
/// pending peer's time-out, a connect's time limit, or the end of an accept
/// back-off. A poll made at that time does what is due; 0 when something is
/// due already, -1 when nothing is (or for a null manager). The answer holds
/// until the next poll, accept, connect, put_message or option change.
/// For a session manager also an acknowledgement, a retransmission or probe
/// time-out, the pacer's next release or the closing exchange; 0 as well when
/// datagrams wait on its socket.
RAVLIN_API double GetRavlinNextDeadline(ISocketManager* manager);

#endif
