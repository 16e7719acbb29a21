// Message transport over TCP or UDP on IPv4 and IPv6, driven by the host's poll loop.
#ifndef RAVLIN_SOCKETS_H
#define RAVLIN_SOCKETS_H

#include <ravlin/errors.h>
#include <ravlin/export.h>

/// The socket manager a host asks for. The byte layout is fixed: 56 bytes,
/// `errorNotify` at offset 48 with 8-byte pointers.
struct RAVLIN_API RavlinSettings {
    /// Zeroes the record, then sets size 56, version 0x13001300, reliable and debug.
    RavlinSettings();

    unsigned int size;             ///< Size of the record; never examined.
    unsigned int version;          ///< Low half: version asked for; high half: supported.
    unsigned int maxMessageCount;  ///< Messages per queue; 0 means 50.
    unsigned int maxMessageSize;   ///< Largest message in bytes; 0 means 1400.
    unsigned int queueSize;        ///< Payload bytes per queue; 0 means 4000.
    unsigned short port;           ///< Local port, host order; 0 lets the system pick.
    bool reliable;                 ///< true: TCP with framed messages; false: UDP datagrams.
    bool accepting;                ///< Take peers in (TCP listen, UDP admit senders).
    bool debug;                    ///< Debug output of this manager.
    double keepAliveInterval;      ///< > 0: queue an empty message after this long unsent.
    double peerTimeout;            ///< > 0: close a peer silent for longer than this.
    IErrorNotify* errorNotify;     ///< This manager's error callback; null for the global one.
};

/// Implemented by the host: told once at the end of each poll in which its socket
/// had activity. Never deleted by Ravlin.
class INotify {
  public:
    /// Called at the very end of poll, on its thread; may use every operation but poll.
    virtual void on_activity() = 0;

  protected:
    ~INotify() = default;
};

/// One peer: a TCP connection, or one remote address behind a UDP manager.
/// Owned by the host, which deletes it (deleting closes it).
class ISocket {
  public:
    /// The peer's IPv4 address, port and address in network order (also for an
    /// IPv4 peer that reached a dual-stack manager over IPv6, as a mapped address).
    /// An IPv6 peer has none: `sin_family` is `AF_UNSPEC` and the rest zeros;
    /// GetRavlinSocketAddress (ravlin/host.h) gives every peer's full address.
    virtual sockaddr_in address() = 0;
    /// Takes the oldest received message; returns its length, or -1 when there is
    /// none or it is longer than `size` (it then stays queued).
    virtual int get_message(void* data, unsigned int size) = 0;
    /// Queues a copy of `size` bytes to send; returns `size`, or -1 when refused.
    virtual int put_message(const void* data, unsigned int size) = 0;
    /// True once closed: by the peer, an error, a time-out or deletion.
    virtual bool is_closed() = 0;
    /// Closes the socket first; the host deletes every socket it was handed.
    virtual ~ISocket() = default;
};

/// A socket manager, returned by CreateRavlin and released with dispose().
class ISocketManager {
  public:
    /// Services every socket for up to `timeout` seconds and writes up to
    /// `maxActive` sockets that had activity into `active`. Returns their number, or -1.
    virtual int poll(double timeout, ISocket** active, int maxActive) = 0;
    /// Hands up to `count` peers that were taken in to the host; returns their number.
    virtual int accept(ISocket** sockets, int count) = 0;
    /// Creates a socket to `host`:`port`; returns 1 and stores it, or -1. `host` is a
    /// name, an IPv4 address or an IPv6 address (`::1`, no brackets); of several
    /// addresses, TCP tries each in the resolver's order, UDP takes the first.
    virtual int connect(const char* host, unsigned short port, ISocket** socket) = 0;
    /// Reports what is left and destroys the manager. Delete the sockets first.
    virtual void dispose() = 0;

  protected:
    ~ISocketManager() = default;
};

/// Checks the settings, fills in zero limits (in the caller's record) and returns
/// an open manager, or null. `settings` may be null for the defaults.
RAVLIN_API ISocketManager* CreateRavlin(RavlinSettings* settings);

/// Attaches `notify` to a socket (null removes it): the socket is then no longer
/// listed by poll; its notify is called instead.
RAVLIN_API void SetRavlinSocketNotify(ISocket* socket, INotify* notify);

#endif
