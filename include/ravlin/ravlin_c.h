/* Ravlin's flat C interface: the same library through plain C functions, for C
 * hosts, programs built by another compiler than the library's, and other
 * languages' foreign-function interfaces.
 *
 * Handles are opaque pointers of three kinds (manager, socket, type). Every
 * function checks its handles and pointers: a null pointer, a handle of the
 * wrong kind or one already released is refused with RAVLIN_C_INVALID, and
 * nothing is touched. A failure inside the library (a C++ exception) never
 * leaves it: the function returns RAVLIN_C_FAILED. After either, the calling
 * thread's ravlin_last_error() says what was wrong.
 *
 * Functions returning a count keep the C++ meaning of -1 (no message, refused)
 * and use the values below -1 for the C layer's own failures.
 *
 * As in C++, a manager, its sockets and the callbacks it makes belong to the
 * one thread that polls it. The first poll binds the manager to its thread:
 * from then on a call on the manager or its sockets from any other thread is
 * refused with RAVLIN_C_INVALID, until ravlin_manager_release_thread. Before
 * that, any thread may call, one call at a time; a call while another thread
 * is inside one is refused too. Handles are a slot and a generation, not
 * memory: a released handle stays refused even after its slot is reused.
 */
#ifndef RAVLIN_RAVLIN_C_H
#define RAVLIN_RAVLIN_C_H

#include <stddef.h>

#include <ravlin/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results below -1: refused arguments, and failures inside the library. */
#define RAVLIN_C_OK 0
#define RAVLIN_C_INVALID (-2)
#define RAVLIN_C_FAILED (-3)

/* The fields of an error code: severity, area and option, each in place. */
#define RAVLIN_ES_MASK 0x7F000000
#define RAVLIN_EA_MASK 0x00FF0000
#define RAVLIN_EO_MASK 0x0000FFFF

#define RAVLIN_ES_NOTE 0x00000000
#define RAVLIN_ES_WARNING 0x04000000
#define RAVLIN_ES_ERROR 0x08000000
#define RAVLIN_ES_CATASTROPHIC 0x0C000000
#define RAVLIN_ES_INTERNAL 0x10000000

#define RAVLIN_EA_INITIALIZATION 0x00010000
#define RAVLIN_EA_ADDRESS 0x00020000
#define RAVLIN_EA_CONNECTION 0x00030000
#define RAVLIN_EA_BUFFER 0x00040000
#define RAVLIN_EA_SESSION 0x00050000
#define RAVLIN_EA_DISPOSE 0x00060000
#define RAVLIN_EA_UNKNOWN 0x00070000

#define RAVLIN_EO_NO_ERROR 0
#define RAVLIN_EO_UNKNOWN_ERROR 1
#define RAVLIN_EO_UNSUPPORTED_VERSION 2
#define RAVLIN_EO_UNSUPPORTED_PLATFORM 3
#define RAVLIN_EO_INVALID_PARAMETERS 4
#define RAVLIN_EO_BUFFER_FULL 5
#define RAVLIN_EO_OUT_OF_RESOURCES 6
#define RAVLIN_EO_BAD_ADDRESS 7
#define RAVLIN_EO_ALREADY_IN_USE 8
#define RAVLIN_EO_PEER_REFUSED_CONNECTION 9
#define RAVLIN_EO_PEER_DROPPED_CONNECTION 10
#define RAVLIN_EO_PEER_TIMED_OUT 11
#define RAVLIN_EO_PEER_VIOLATED_PROTOCOL 12

/* A socket's state, in ravlin_socket_info.state. */
#define RAVLIN_RS_CONNECTING 0 /* a non-blocking TCP connect is under way */
#define RAVLIN_RS_OPEN 1
#define RAVLIN_RS_CLOSED 2

/* Why a socket closed, in ravlin_socket_info.close_reason. */
#define RAVLIN_RC_NONE 0
#define RAVLIN_RC_PEER_CLOSED 1
#define RAVLIN_RC_RESET 2
#define RAVLIN_RC_TIMED_OUT 3
#define RAVLIN_RC_CONNECT_FAILED 4
#define RAVLIN_RC_ERROR 5
#define RAVLIN_RC_DISPOSED 6
#define RAVLIN_RC_SHUTDOWN 7
#define RAVLIN_RC_HANDSHAKE_FAILED 8

/* Manager options of ravlin_manager_set_option. */
#define RAVLIN_RO_MAX_PENDING 1 /* peers waiting for accept, 1 to 1048576; default 1024 */
#define RAVLIN_RO_PENDING_TIMEOUT                                                                \
    2                               /* seconds a peer may wait for accept; 0: peer_timeout or 10 \
                                     */
#define RAVLIN_RO_CONNECT_TIMEOUT 3 /* seconds a TCP connect may take; default 5 */
/* Bytes each socket keeps beyond its full outgoing queue, to send in order as it
 * drains; 0 (the default): put_message refuses when the queue is full. */
#define RAVLIN_RO_SEND_BACKLOG 4
/* seconds a peer may send only empty messages before it times out; 0 (default): no limit */
#define RAVLIN_RO_IDLE_TIMEOUT 10
/* peers accepted and open plus those waiting for accept, 0 to 16777216; 0 (default): no cap */
#define RAVLIN_RO_MAX_PEERS 11
#define RAVLIN_RO_SESSION_PATH_SIZE 20    /* sessions: path size in bytes, 576 to 65535; 1280 */
#define RAVLIN_RO_SESSION_LANE_WEIGHT0 21 /* sessions: weight of lane 0 (to 3: 24), 1 to 1000 */
#define RAVLIN_RO_SESSION_LANE_WEIGHT1 22
#define RAVLIN_RO_SESSION_LANE_WEIGHT2 23
#define RAVLIN_RO_SESSION_LANE_WEIGHT3 24
#define RAVLIN_RO_SESSION_RECEIVE_WINDOW 25 /* sessions: incoming window in bytes; 0: 262144 */

/* Delivery classes of ravlin_socket_put on a session. */
#define RAVLIN_RD_RELIABLE_ORDERED 0     /* once, in order within its lane */
#define RAVLIN_RD_RELIABLE_UNORDERED 1   /* once, as soon as it is whole */
#define RAVLIN_RD_UNRELIABLE_SEQUENCED 2 /* may be lost; never after a newer one of its lane */
#define RAVLIN_SESSION_LANES 4

typedef struct ravlin_manager ravlin_manager;
typedef struct ravlin_socket ravlin_socket;
typedef struct ravlin_type ravlin_type;

/* An error report, valid only during the callback that receives it. */
typedef struct ravlin_error_report {
    int code;              /* severity | area | option */
    int severity;          /* code & RAVLIN_ES_MASK */
    int area;              /* code & RAVLIN_EA_MASK */
    int option;            /* code & RAVLIN_EO_MASK */
    const char* text;      /* the report's text */
    int system_error;      /* the system's socket error number, 0 if none, -1 for failed checks */
    ravlin_socket* socket; /* the socket concerned once the host holds it, else null */
} ravlin_error_report;

typedef void (*ravlin_error_fn)(const ravlin_error_report* report, void* user);
/* Called at the end of a poll in which the socket had activity. */
typedef void (*ravlin_notify_fn)(ravlin_socket* socket, void* user);

/* The socket manager a host asks for; ravlin_settings_init() gives the defaults. */
typedef struct ravlin_settings {
    unsigned int size;              /* never examined */
    unsigned int version;           /* low half: version asked for; high half: supported */
    unsigned int max_message_count; /* messages per queue; 0 means 50 */
    unsigned int max_message_size;  /* largest message in bytes; 0 means 1400 */
    unsigned int queue_size;        /* payload bytes per queue; 0 means 4000 */
    unsigned short port;            /* local port; 0 lets the system pick */
    int reliable;                   /* non-zero: TCP with framed messages; 0: UDP datagrams */
    int accepting;                  /* take peers in */
    int debug;                      /* debug output of this manager */
    double keep_alive_interval;     /* > 0: queue an empty message after this long unsent */
    double peer_timeout;            /* > 0: close a peer silent for longer than this */
    ravlin_error_fn error_callback; /* this manager's error callback; null for the global one */
    void* error_user;               /* handed to error_callback */
} ravlin_settings;

/* A socket's state and figures. The caller sets `size` to sizeof(ravlin_socket_info);
 * fields beyond `size` are left alone, so the record can grow. */
typedef struct ravlin_socket_info {
    unsigned int size;
    int state;        /* RAVLIN_RS_* */
    int close_reason; /* RAVLIN_RC_* */
    unsigned int messages_queued_in;
    unsigned int bytes_queued_in;
    unsigned int messages_queued_out;
    unsigned int bytes_queued_out;
    unsigned long long messages_sent;
    unsigned long long bytes_sent;
    unsigned long long messages_received;
    unsigned long long bytes_received;
    unsigned long long keep_alives_sent;
    unsigned long long keep_alives_received;
    unsigned long long messages_dropped;
    double seconds_since_receive;
    double seconds_since_send;
    /* The path as the system sees it, -1 where unknown (see RavlinSocketInfo in
     * ravlin/host.h): TCP from the system's own figures, plain UDP never. */
    double round_trip_time;     /* seconds, smoothed */
    double round_trip_variance; /* seconds, its mean deviation */
    long long packets_sent;
    long long packets_lost;
    long long packets_retransmitted;
    long long congestion_window; /* bytes */
    long long bytes_in_flight;
    long long packets_rejected; /* sealed sessions: packets dropped unopened; -1 otherwise */
} ravlin_socket_info;

/* A manager's figures; same conventions as ravlin_socket_info. */
typedef struct ravlin_manager_info {
    unsigned int size;
    unsigned int local_port;
    unsigned int peers;   /* handed out and open */
    unsigned int pending; /* waiting for accept */
    unsigned long long admissions_refused;
    unsigned long long accept_failures;
    unsigned long long messages_sent;
    unsigned long long bytes_sent;
    unsigned long long messages_received;
    unsigned long long bytes_received;
} ravlin_manager_info;

/* The calling thread's text of its last refused or failed call; never null. */
RAVLIN_API const char* ravlin_last_error(void);
/* The text of an error code, "<severity> in <area>: <option>"; never null. */
RAVLIN_API const char* ravlin_error_text(int code);
/* The process-wide error callback (null removes it) and its user data. */
RAVLIN_API int ravlin_set_error_callback(ravlin_error_fn callback, void* user);

/* Fills in the defaults of the C++ settings: version 0x13001300, reliable, debug. */
RAVLIN_API int ravlin_settings_init(ravlin_settings* settings);

/* Returns an open manager, or null. `settings` may be null for the defaults;
 * zero limits are filled in in the caller's record. */
RAVLIN_API ravlin_manager* ravlin_manager_create(ravlin_settings* settings);
/* As ravlin_manager_create, but the peers are sessions over UDP (both ends
 * must use them): reliable and unreliable messages in lanes on one peer. */
RAVLIN_API ravlin_manager* ravlin_manager_create_sessions(ravlin_settings* settings);
/* Deletes the sockets the host still holds (their handles then report closed
 * until ravlin_socket_delete), reports what is left and destroys the manager.
 * Refused from a callback of the manager's own poll, as is poll itself. */
RAVLIN_API int ravlin_manager_dispose(ravlin_manager* manager);
/* Called on the thread that polls the manager: unbinds it, so that another
 * thread may call it (and bind it with its own poll), for example to dispose
 * it after the polling thread ends. Refused from a callback of its poll. */
RAVLIN_API int ravlin_manager_release_thread(ravlin_manager* manager);
/* Services every socket for up to `timeout` seconds and stores up to
 * `max_active` sockets that had activity; returns their number, or -1. */
RAVLIN_API int ravlin_manager_poll(ravlin_manager* manager, double timeout, ravlin_socket** active,
                                   int max_active);
/* Hands up to `count` peers taken in to the host; returns their number. */
RAVLIN_API int ravlin_manager_accept(ravlin_manager* manager, ravlin_socket** sockets, int count);
/* Creates a socket to host:port, blocking until connected; returns 1 and stores it, or -1. */
RAVLIN_API int ravlin_manager_connect(ravlin_manager* manager, const char* host,
                                      unsigned short port, ravlin_socket** socket);

/* Starts a connect that does not wait for the network: returns 1 and stores
 * the socket at once (RAVLIN_RS_CONNECTING over TCP until it opens; poll lists
 * it when it opens or fails), or -1. `timeout` <= 0: RAVLIN_RO_CONNECT_TIMEOUT. */
RAVLIN_API int ravlin_manager_connect_nonblocking(ravlin_manager* manager, const char* host,
                                                  unsigned short port, double timeout,
                                                  ravlin_socket** socket);
/* The port the manager's own socket is bound to (the system's choice for port
 * 0); 0 when it has none. */
RAVLIN_API int ravlin_manager_local_port(ravlin_manager* manager);
/* A descriptor for the host's own event loop: readable when a poll with time-out
 * 0 would find work, until a poll has done it. Wait on it for reading only;
 * never read or close it. -1 where the platform has none (Windows): poll with a
 * time-out instead. Time passing does not make it readable. */
RAVLIN_API int ravlin_manager_wait_handle(ravlin_manager* manager);
/* Seconds until the manager's next deadline (keep-alive, time-out, repeated
 * hello, pending time-out, connect time limit): the time-out of the host's own
 * timer. 0 when one is due already, -1 when none is. */
RAVLIN_API double ravlin_manager_next_deadline(ravlin_manager* manager);
/* Sets a RAVLIN_RO_* option; 1, or -1 for an unknown option or a value out of range. */
RAVLIN_API int ravlin_manager_set_option(ravlin_manager* manager, int option, double value);
/* Fills `info` up to info->size bytes; 1, or -1 for a size below the first four fields. */
RAVLIN_API int ravlin_manager_get_info(ravlin_manager* manager, ravlin_manager_info* info);

/* Sealed sessions' keys, RAVLIN_C_KEY_SIZE bytes each (host.h's key calls: a
 * report and -1 in a build without sealed sessions; no key ever in a report). */
#define RAVLIN_C_KEY_SIZE 32
/* A fresh key pair; 1, or -1. Needs no manager. */
RAVLIN_API int ravlin_generate_key_pair(unsigned char public_key[32], unsigned char secret_key[32]);
/* Loads the manager's static secret key (a server's identity); 1, or -1. */
RAVLIN_API int ravlin_manager_set_static_key(ravlin_manager* manager,
                                             const unsigned char secret_key[32]);
/* The public half of the manager's static key; 1, 0 when none is set. */
RAVLIN_API int ravlin_manager_get_static_key(ravlin_manager* manager, unsigned char public_key[32]);
/* Pins the server's public key on a client's manager; 1, or -1. */
RAVLIN_API int ravlin_manager_pin_server_key(ravlin_manager* manager,
                                             const unsigned char public_key[32]);
/* The static key the peer proved in the handshake; 1, 0 when it has none. */
RAVLIN_API int ravlin_socket_peer_key(ravlin_socket* socket, unsigned char public_key[32]);

/* Takes the oldest received message; returns its length, or -1 when there is
 * none or it is longer than `size` (it then stays queued). */
RAVLIN_API int ravlin_socket_get_message(ravlin_socket* socket, void* data, unsigned int size);
/* Queues a copy of `size` bytes; returns `size`, or -1 when refused. */
RAVLIN_API int ravlin_socket_put_message(ravlin_socket* socket, const void* data,
                                         unsigned int size);
/* Queues a message with a delivery class (RAVLIN_RD_*) on a lane of a
 * session; returns `size`, or -1 when refused. Other sockets take only
 * RAVLIN_RD_RELIABLE_ORDERED on lane 0. */
RAVLIN_API int ravlin_socket_put(ravlin_socket* socket, const void* data, unsigned int size,
                                 unsigned int delivery, unsigned int lane);
/* 1 when ravlin_socket_put_message of `size` bytes would be taken now, 0 when
 * it would be refused (the outgoing queue is too full, the message too long,
 * the socket closed or shut down): an echoing host takes a message only while
 * its reply fits, so that no reply is lost. */
RAVLIN_API int ravlin_socket_can_put(ravlin_socket* socket, unsigned int size);
/* 1 once closed, 0 while open. */
RAVLIN_API int ravlin_socket_is_closed(ravlin_socket* socket);
/* The peer's IPv4 address (host order, 0x7F000001 for 127.0.0.1) and port. */
RAVLIN_API int ravlin_socket_address(ravlin_socket* socket, unsigned int* ipv4,
                                     unsigned short* port);
/* The peer's full address: `*family` 4 or 6, `address` its 4 or 16 bytes in
 * network order (an IPv4 peer never as a mapped IPv6 address), and the port. */
RAVLIN_API int ravlin_socket_peer_address(ravlin_socket* socket, int* family,
                                          unsigned char address[16], unsigned short* port);
/* Attaches a callback (null removes it): poll then no longer lists the socket. */
RAVLIN_API int ravlin_socket_set_notify(ravlin_socket* socket, ravlin_notify_fn notify, void* user);
/* Fills `info` up to info->size bytes; 1, or -1 for a size below the first
 * three fields. A socket whose manager was disposed reads closed, RAVLIN_RC_DISPOSED. */
RAVLIN_API int ravlin_socket_get_info(ravlin_socket* socket, ravlin_socket_info* info);
/* The orderly close: no more puts, the queue is sent, then the sending side
 * closes; the socket stays readable until the peer closes. 1, or -1 when closed. */
RAVLIN_API int ravlin_socket_shutdown(ravlin_socket* socket);
/* Closes the socket and releases its handle. */
RAVLIN_API int ravlin_socket_delete(ravlin_socket* socket);

/* Marshalling of C structures. A type describes one structure of
 * `instance_size` bytes member by member, at offsets the caller gives
 * (offsetof). Member kinds and the C type each one occupies:
 *   int     int32_t in [min, max]          uint    uint32_t of `bits` bits
 *   uint64  uint64_t of `bits` bits        float   float in [min, max] by `precision`
 *   double  double                         bool    _Bool (one byte)
 *   string  char[max_len + 1], zero-terminated
 *   type    a structure described by the type registered under `type_name`
 *   array   a bounded C array of one of these, with an unsigned int count
 * Names are copied. A type is registered under its name, and every registered
 * type is resolved by ravlin_marshal_startup(); registered types live until the
 * process ends. The bytes are the same as for the C++ description. */
/* The kinds of an array's elements, in ravlin_element.kind. */
#define RAVLIN_KIND_INT 1
#define RAVLIN_KIND_UINT 2
#define RAVLIN_KIND_UINT64 3
#define RAVLIN_KIND_FLOAT 4
#define RAVLIN_KIND_DOUBLE 5
#define RAVLIN_KIND_BOOL 6
#define RAVLIN_KIND_STRING 7

/* One primitive element kind with its parameters; the others are ignored. */
typedef struct ravlin_element {
    int kind;                    /* RAVLIN_KIND_* */
    int min, max;                /* int */
    int bits;                    /* uint, uint64 */
    float fmin, fmax, precision; /* float */
    unsigned int max_len;        /* string: each element a char[max_len + 1] */
} ravlin_element;

RAVLIN_API ravlin_type* ravlin_type_create(const char* name, unsigned int instance_size);
/* Each ravlin_type_add_* refuses with RAVLIN_C_INVALID, adding nothing, a member that no
 * value could be marshalled with: one outside the structure, an int with min above max, a
 * uint of other than 1 to 32 bits, a uint64 of other than 1 to 64, a float range that is
 * invalid, an array whose count lies among its elements. */
RAVLIN_API int ravlin_type_add_int(ravlin_type* type, const char* name, unsigned int offset,
                                   int min, int max);
RAVLIN_API int ravlin_type_add_uint(ravlin_type* type, const char* name, unsigned int offset,
                                    int bits);
RAVLIN_API int ravlin_type_add_uint64(ravlin_type* type, const char* name, unsigned int offset,
                                      int bits);
RAVLIN_API int ravlin_type_add_float(ravlin_type* type, const char* name, unsigned int offset,
                                     float min, float max, float precision);
RAVLIN_API int ravlin_type_add_double(ravlin_type* type, const char* name, unsigned int offset);
RAVLIN_API int ravlin_type_add_bool(ravlin_type* type, const char* name, unsigned int offset);
RAVLIN_API int ravlin_type_add_string(ravlin_type* type, const char* name, unsigned int offset,
                                      unsigned int max_len);
RAVLIN_API int ravlin_type_add_type(ravlin_type* type, const char* type_name, const char* name,
                                    unsigned int offset);
/* An array member: up to `max_count` elements, the first at `offset` and each
 * `stride` bytes after the one before (sizeof the element), with the number in
 * use in the unsigned int at `count_offset`. ravlin_type_add_array takes
 * elements of the type registered under `type_name`; ravlin_type_add_array_of
 * takes elements of one primitive kind. A count above max_count fails. */
RAVLIN_API int ravlin_type_add_array(ravlin_type* type, const char* type_name, const char* name,
                                     unsigned int offset, unsigned int stride,
                                     unsigned int max_count, unsigned int count_offset);
RAVLIN_API int ravlin_type_add_array_of(ravlin_type* type, const ravlin_element* element,
                                        const char* name, unsigned int offset, unsigned int stride,
                                        unsigned int max_count, unsigned int count_offset);
/* Registers the type under its name with `id` (0 for none); no members can be added after.
 * A type without members is refused with RAVLIN_C_INVALID. */
RAVLIN_API int ravlin_type_register(ravlin_type* type, int id);
/* Releases a type that was never registered. */
RAVLIN_API int ravlin_type_delete(ravlin_type* type);
/* Resolves every registered type; RAVLIN_C_FAILED with the reason in ravlin_last_error(). */
RAVLIN_API int ravlin_marshal_startup(void);
/* The largest number of bytes one value marshals to, once resolved. */
RAVLIN_API int ravlin_type_max_marshalled_size(ravlin_type* type);
/* The canonical schema text of a resolved description (kinds, ranges and
 * nesting: what fixes the bytes, no member names), written zero-terminated
 * into text[0..size) as far as it fits; returns the text's full length. */
RAVLIN_API int ravlin_type_schema_text(ravlin_type* type, char* text, unsigned int size);
/* The 64-bit fingerprint of the schema text, equal on every platform for equal texts. */
RAVLIN_API int ravlin_type_fingerprint(ravlin_type* type, unsigned long long* fingerprint);
/* The same for any type registered under `type_name`, in C or in C++. */
RAVLIN_API int ravlin_marshal_schema_text(const char* type_name, char* text, unsigned int size);
RAVLIN_API int ravlin_marshal_fingerprint(const char* type_name, unsigned long long* fingerprint);
/* Writes the value at `instance` into buffer[0..size); returns the bytes
 * written, 0 when they do not fit. A value out of range fails. */
RAVLIN_API int ravlin_type_marshal(ravlin_type* type, const void* instance, void* buffer,
                                   unsigned int size);
/* Reads one value from buffer[0..size) into `instance`; returns the bytes
 * consumed, 0 when the buffer holds too few. */
RAVLIN_API int ravlin_type_demarshal(ravlin_type* type, const void* buffer, unsigned int size,
                                     void* instance);

#ifdef __cplusplus
}
#endif

#endif
