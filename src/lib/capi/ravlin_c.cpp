// The flat C interface over the public C++ one. Handles are registered in one
// table, so a null, released or foreign pointer and a handle of the wrong kind
// are refused before anything is dereferenced; no exception leaves a function.
#include "ravlin/ravlin_c.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "c_types.h"
#include "ravlin/ravlin.h"

// The C records mirror the C++ ones byte for byte, so that `size` means the same in both.
static_assert(sizeof(ravlin_socket_info) == sizeof(RavlinSocketInfo));
static_assert(offsetof(ravlin_socket_info, messages_sent) ==
              offsetof(RavlinSocketInfo, messagesSent));
static_assert(offsetof(ravlin_socket_info, seconds_since_send) ==
              offsetof(RavlinSocketInfo, secondsSinceSend));
static_assert(offsetof(ravlin_socket_info, round_trip_time) ==
              offsetof(RavlinSocketInfo, roundTripTime));
static_assert(offsetof(ravlin_socket_info, bytes_in_flight) ==
              offsetof(RavlinSocketInfo, bytesInFlight));
static_assert(sizeof(ravlin_manager_info) == sizeof(RavlinManagerInfo));
static_assert(offsetof(ravlin_manager_info, admissions_refused) ==
              offsetof(RavlinManagerInfo, admissionsRefused));
static_assert(offsetof(ravlin_manager_info, bytes_received) ==
              offsetof(RavlinManagerInfo, bytesReceived));
static_assert(RAVLIN_RS_CLOSED == RS_closed && RAVLIN_RC_SHUTDOWN == RC_shutdown &&
              RAVLIN_RO_CONNECT_TIMEOUT == RO_connectTimeout);

namespace {

enum class Kind : std::uint32_t { manager = 0x524D4752, socket = 0x52534F43, type = 0x52545950 };

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::manager:
            return "manager";
        case Kind::socket:
            return "socket";
        case Kind::type:
            return "type";
    }
    return "unknown";
}

thread_local std::string t_lastError = "no error";

void set_last_error(const char* function, const std::string& what) {
    t_lastError = std::string(function) + ": " + what;
}

class CErrorNotify;
class CNotify;

}  // namespace

struct ravlin_manager {
    Kind kind = Kind::manager;
    ISocketManager* manager = nullptr;
    std::unique_ptr<CErrorNotify> errorNotify;
    std::unordered_set<ravlin_socket*> sockets;  // handed to the host and not yet deleted
    // poll's results; accept, which a notify callback may call during a poll, has its own.
    std::vector<ISocket*> polled;
    // Set while poll runs: its callbacks may not poll the manager again or dispose it.
    bool polling = false;
};

struct ravlin_socket {
    Kind kind = Kind::socket;
    ISocket* socket = nullptr;  // null once the manager was disposed
    ravlin_manager* owner = nullptr;
    std::unique_ptr<CNotify> notify;
};

struct ravlin_type {
    Kind kind = Kind::type;
    std::unique_ptr<ravlin::CType> type;
    bool registered = false;
};

namespace {

// Every live handle with its kind, and the socket handle of each ISocket so
// that poll results and error reports map back to what the host holds.
struct Registry {
    std::mutex mutex;
    std::unordered_map<const void*, Kind> live;
    std::unordered_map<ISocket*, ravlin_socket*> sockets;
    // Registered types stay alive until the process ends: the marshal manager keeps them.
    std::vector<std::unique_ptr<ravlin_type>> registeredTypes;
    // The structure size of each type name made here, to check nested members' room.
    std::unordered_map<std::string, unsigned int> typeSizes;
};

Registry& registry() {
    static Registry r;
    return r;
}

void add_live(const void* handle, Kind kind) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().live[handle] = kind;
}

void remove_live(const void* handle) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().live.erase(handle);
}

// The handle cast to its type when it is live and of `kind`, else null with the reason recorded.
template <typename H>
H* checked(H* handle, Kind kind, const char* function) {
    if (handle == nullptr) {
        set_last_error(function, std::string("null ") + kind_name(kind) + " handle");
        return nullptr;
    }
    Kind found;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        auto it = registry().live.find(handle);
        if (it == registry().live.end()) {
            found = Kind{};
        } else {
            found = it->second;
        }
    }
    if (found == Kind{}) {
        set_last_error(function, std::string("not a live ") + kind_name(kind) + " handle");
        return nullptr;
    }
    if (found != kind) {
        set_last_error(function, std::string("a ") + kind_name(found) + " handle where a " +
                                     kind_name(kind) + " handle belongs");
        return nullptr;
    }
    return handle;
}

int invalid(const char* function, const char* what) {
    set_last_error(function, what);
    return RAVLIN_C_INVALID;
}

// Runs `body`, turning any exception into RAVLIN_C_FAILED (or `failed`) with its text.
template <typename R, typename F>
R guarded(const char* function, R failed, F&& body) {
    try {
        return body();
    } catch (const marshaller::MemberError& e) {
        // A refused value names its type and member, so that a caller can tell which one.
        set_last_error(function, e.describe());
    } catch (const std::exception& e) {
        set_last_error(function, e.what());
    } catch (...) {
        set_last_error(function, "unknown exception");
    }
    return failed;
}

ravlin_socket* socket_handle(ISocket* socket) {
    if (socket == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(registry().mutex);
    auto it = registry().sockets.find(socket);
    return it == registry().sockets.end() ? nullptr : it->second;
}

// The handle of a socket the manager handed out, made on first sight.
ravlin_socket* adopt(ravlin_manager* owner, ISocket* socket) {
    if (ravlin_socket* known = socket_handle(socket)) return known;
    auto handle = std::make_unique<ravlin_socket>();
    handle->socket = socket;
    handle->owner = owner;
    ravlin_socket* h = handle.release();
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        registry().live[h] = Kind::socket;
        registry().sockets[socket] = h;
    }
    owner->sockets.insert(h);
    return h;
}

// Detaches the handle from its ISocket and manager; returns the ISocket to delete.
ISocket* detach(ravlin_socket* handle) {
    ISocket* socket = handle->socket;
    if (socket != nullptr) {
        std::lock_guard<std::mutex> lock(registry().mutex);
        registry().sockets.erase(socket);
    }
    handle->socket = nullptr;
    return socket;
}

class CErrorNotify final : public IErrorNotify {
  public:
    CErrorNotify(ravlin_error_fn callback, void* user) : callback_(callback), user_(user) {}
    ~CErrorNotify() = default;

    void set(ravlin_error_fn callback, void* user) {
        callback_ = callback;
        user_ = user;
    }

    void on_error(const ErrorReport& report) override {
        ravlin_error_fn callback = callback_;
        if (callback == nullptr) return;
        ravlin_error_report c;
        c.code = report.error;
        c.severity = report.error.severity();
        c.area = report.error.area();
        c.option = report.error.option();
        c.text = report.error.c_str();
        c.system_error = report.systemError;
        c.socket = socket_handle(report.socket);
        callback(&c, user_);
    }

  private:
    ravlin_error_fn callback_;
    void* user_;
};

class CNotify final : public INotify {
  public:
    CNotify(ravlin_socket* socket, ravlin_notify_fn callback, void* user)
        : socket_(socket), callback_(callback), user_(user) {}
    ~CNotify() = default;

    // The callback may delete the socket and with it this object: nothing is touched after it.
    void on_activity() override { callback_(socket_, user_); }

  private:
    ravlin_socket* socket_;
    ravlin_notify_fn callback_;
    void* user_;
};

CErrorNotify& global_notify() {
    static CErrorNotify notify(nullptr, nullptr);
    return notify;
}

void to_cxx(const ravlin_settings& c, RavlinSettings& s) {
    s.size = c.size;
    s.version = c.version;
    s.maxMessageCount = c.max_message_count;
    s.maxMessageSize = c.max_message_size;
    s.queueSize = c.queue_size;
    s.port = c.port;
    s.reliable = c.reliable != 0;
    s.accepting = c.accepting != 0;
    s.debug = c.debug != 0;
    s.keepAliveInterval = c.keep_alive_interval;
    s.peerTimeout = c.peer_timeout;
}

ravlin_type* open_type(ravlin_type* type, const char* function) {
    ravlin_type* t = checked(type, Kind::type, function);
    if (t != nullptr && t->registered) {
        set_last_error(function, "the type is registered; its members are fixed");
        return nullptr;
    }
    return t;
}

// Marks a poll under way for as long as it runs, exceptions included.
class PollingScope {
  public:
    explicit PollingScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~PollingScope() { flag_ = false; }
    PollingScope(const PollingScope&) = delete;
    PollingScope& operator=(const PollingScope&) = delete;

  private:
    bool& flag_;
};

// Adds one member through `add`, after the checks every kind shares. A member the
// description refuses (std::invalid_argument: outside the structure, a range or width that
// cannot work) is a refused argument, RAVLIN_C_INVALID; the type is left as it was.
template <typename F>
int add_member(ravlin_type* type, const char* name, const char* function, F&& add) {
    ravlin_type* t = open_type(type, function);
    if (t == nullptr) return RAVLIN_C_INVALID;
    if (name == nullptr) return invalid(function, "null member name");
    return guarded(function, RAVLIN_C_FAILED, [&] {
        try {
            add(*t->type, t->type->keep(name));
        } catch (const std::invalid_argument& e) {
            return invalid(function, e.what());
        }
        return RAVLIN_C_OK;
    });
}

// The size of a structure described here under `name`; 1 for a type described in C++.
unsigned int nested_size(const char* name) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    auto it = registry().typeSizes.find(name);
    return it == registry().typeSizes.end() ? 1 : it->second;
}

// Writes as much of `text` as fits, zero-terminated, and returns its whole length.
int copy_text(const std::string& text, char* out, unsigned int size) {
    if (size > 0) {
        const size_t n = std::min<size_t>(text.size(), size - 1);
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return text.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(text.size());
}

int clamp_size(unsigned int size) {
    return size > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

}  // namespace

extern "C" {

const char* ravlin_last_error(void) {
    return t_lastError.c_str();
}

const char* ravlin_error_text(int code) {
    thread_local std::string text;
    return guarded("ravlin_error_text", "unknown error", [&] {
        RavlinError error;
        error = code;
        text = error.c_str();
        return text.c_str();
    });
}

int ravlin_set_error_callback(ravlin_error_fn callback, void* user) {
    return guarded("ravlin_set_error_callback", RAVLIN_C_FAILED, [&] {
        global_notify().set(callback, user);
        SetRavlinErrorNotify(callback != nullptr ? &global_notify() : nullptr);
        return RAVLIN_C_OK;
    });
}

int ravlin_settings_init(ravlin_settings* settings) {
    if (settings == nullptr) return invalid("ravlin_settings_init", "null settings");
    const RavlinSettings defaults;
    std::memset(static_cast<void*>(settings), 0, sizeof *settings);
    settings->size = defaults.size;
    settings->version = defaults.version;
    settings->max_message_count = defaults.maxMessageCount;
    settings->max_message_size = defaults.maxMessageSize;
    settings->queue_size = defaults.queueSize;
    settings->port = defaults.port;
    settings->reliable = defaults.reliable;
    settings->accepting = defaults.accepting;
    settings->debug = defaults.debug;
    settings->keep_alive_interval = defaults.keepAliveInterval;
    settings->peer_timeout = defaults.peerTimeout;
    return RAVLIN_C_OK;
}

namespace {

ravlin_manager* create_manager(ravlin_settings* settings, const char* function,
                               ISocketManager* (*create)(RavlinSettings*)) {
    return guarded(function, static_cast<ravlin_manager*>(nullptr), [&]() -> ravlin_manager* {
        auto handle = std::make_unique<ravlin_manager>();
        RavlinSettings s;
        if (settings != nullptr) {
            to_cxx(*settings, s);
            if (settings->error_callback != nullptr) {
                handle->errorNotify =
                    std::make_unique<CErrorNotify>(settings->error_callback, settings->error_user);
                s.errorNotify = handle->errorNotify.get();
            }
        }
        handle->manager = create(&s);
        if (settings != nullptr) {
            settings->max_message_count = s.maxMessageCount;
            settings->max_message_size = s.maxMessageSize;
            settings->queue_size = s.queueSize;
        }
        if (handle->manager == nullptr) {
            set_last_error(function, "no manager could be opened (the error reports say why)");
            return nullptr;
        }
        add_live(handle.get(), Kind::manager);
        return handle.release();
    });
}

}  // namespace

ravlin_manager* ravlin_manager_create(ravlin_settings* settings) {
    return create_manager(settings, "ravlin_manager_create", CreateRavlin);
}

ravlin_manager* ravlin_manager_create_sessions(ravlin_settings* settings) {
    return create_manager(settings, "ravlin_manager_create_sessions", CreateRavlinSessions);
}

int ravlin_manager_dispose(ravlin_manager* manager) {
    ravlin_manager* m = checked(manager, Kind::manager, "ravlin_manager_dispose");
    if (m == nullptr) return RAVLIN_C_INVALID;
    if (m->polling) {
        return invalid("ravlin_manager_dispose", "called from a callback of the manager's poll");
    }
    remove_live(m);
    std::unique_ptr<ravlin_manager> owned(m);
    return guarded("ravlin_manager_dispose", RAVLIN_C_FAILED, [&] {
        // The C++ manager must outlive its sockets; the handles stay, closed, for the host to
        // delete.
        for (ravlin_socket* s : m->sockets) {
            SetRavlinSocketNotify(s->socket, nullptr);
            delete detach(s);
            s->owner = nullptr;
        }
        m->sockets.clear();
        m->manager->dispose();
        return RAVLIN_C_OK;
    });
}

int ravlin_manager_poll(ravlin_manager* manager, double timeout, ravlin_socket** active,
                        int max_active) {
    const char* function = "ravlin_manager_poll";
    ravlin_manager* m = checked(manager, Kind::manager, function);
    if (m == nullptr) return RAVLIN_C_INVALID;
    if (max_active < 0) return invalid(function, "negative max_active");
    if (active == nullptr && max_active > 0) return invalid(function, "null active array");
    if (m->polling) return invalid(function, "called from a callback of the same manager's poll");
    return guarded(function, RAVLIN_C_FAILED, [&] {
        PollingScope scope(m->polling);
        m->polled.assign(static_cast<size_t>(max_active), nullptr);
        const int n = m->manager->poll(timeout, m->polled.data(), max_active);
        for (int i = 0; i < n; ++i) active[i] = adopt(m, m->polled[static_cast<size_t>(i)]);
        return n;
    });
}

int ravlin_manager_accept(ravlin_manager* manager, ravlin_socket** sockets, int count) {
    const char* function = "ravlin_manager_accept";
    ravlin_manager* m = checked(manager, Kind::manager, function);
    if (m == nullptr) return RAVLIN_C_INVALID;
    if (count < 0) return invalid(function, "negative count");
    if (sockets == nullptr && count > 0) return invalid(function, "null sockets array");
    return guarded(function, RAVLIN_C_FAILED, [&] {
        std::vector<ISocket*> taken(static_cast<size_t>(count), nullptr);
        const int n = m->manager->accept(taken.data(), count);
        for (int i = 0; i < n; ++i) sockets[i] = adopt(m, taken[static_cast<size_t>(i)]);
        return n;
    });
}

int ravlin_manager_connect(ravlin_manager* manager, const char* host, unsigned short port,
                           ravlin_socket** socket) {
    const char* function = "ravlin_manager_connect";
    ravlin_manager* m = checked(manager, Kind::manager, function);
    if (m == nullptr) return RAVLIN_C_INVALID;
    if (host == nullptr) return invalid(function, "null host");
    if (socket == nullptr) return invalid(function, "null socket pointer");
    *socket = nullptr;
    return guarded(function, RAVLIN_C_FAILED, [&] {
        ISocket* s = nullptr;
        const int r = m->manager->connect(host, port, &s);
        if (r == 1 && s != nullptr) *socket = adopt(m, s);
        return r;
    });
}

int ravlin_manager_connect_nonblocking(ravlin_manager* manager, const char* host,
                                       unsigned short port, double timeout,
                                       ravlin_socket** socket) {
    const char* function = "ravlin_manager_connect_nonblocking";
    ravlin_manager* m = checked(manager, Kind::manager, function);
    if (m == nullptr) return RAVLIN_C_INVALID;
    if (host == nullptr) return invalid(function, "null host");
    if (socket == nullptr) return invalid(function, "null socket pointer");
    *socket = nullptr;
    return guarded(function, RAVLIN_C_FAILED, [&] {
        ISocket* s = nullptr;
        const int r = ConnectRavlin(m->manager, host, port, timeout, &s);
        if (r == 1 && s != nullptr) *socket = adopt(m, s);
        return r;
    });
}

int ravlin_manager_local_port(ravlin_manager* manager) {
    ravlin_manager* m = checked(manager, Kind::manager, "ravlin_manager_local_port");
    if (m == nullptr) return RAVLIN_C_INVALID;
    return guarded("ravlin_manager_local_port", RAVLIN_C_FAILED,
                   [&] { return static_cast<int>(GetRavlinLocalPort(m->manager)); });
}

int ravlin_manager_wait_handle(ravlin_manager* manager) {
    ravlin_manager* m = checked(manager, Kind::manager, "ravlin_manager_wait_handle");
    if (m == nullptr) return RAVLIN_C_INVALID;
    return guarded("ravlin_manager_wait_handle", RAVLIN_C_FAILED,
                   [&] { return GetRavlinWaitHandle(m->manager); });
}

double ravlin_manager_next_deadline(ravlin_manager* manager) {
    ravlin_manager* m = checked(manager, Kind::manager, "ravlin_manager_next_deadline");
    if (m == nullptr) return RAVLIN_C_INVALID;
    return guarded("ravlin_manager_next_deadline", static_cast<double>(RAVLIN_C_FAILED),
                   [&] { return GetRavlinNextDeadline(m->manager); });
}

int ravlin_manager_set_option(ravlin_manager* manager, int option, double value) {
    ravlin_manager* m = checked(manager, Kind::manager, "ravlin_manager_set_option");
    if (m == nullptr) return RAVLIN_C_INVALID;
    return guarded("ravlin_manager_set_option", RAVLIN_C_FAILED,
                   [&] { return SetRavlinOption(m->manager, option, value); });
}

int ravlin_manager_get_info(ravlin_manager* manager, ravlin_manager_info* info) {
    const char* function = "ravlin_manager_get_info";
    ravlin_manager* m = checked(manager, Kind::manager, function);
    if (m == nullptr) return RAVLIN_C_INVALID;
    if (info == nullptr) return invalid(function, "null info");
    return guarded(function, RAVLIN_C_FAILED, [&] {
        RavlinManagerInfo full{};
        full.size = std::min<unsigned int>(info->size, sizeof full);
        const int r = GetRavlinManagerInfo(m->manager, &full);
        if (r == 1) std::memcpy(info, &full, full.size);
        return r;
    });
}

int ravlin_socket_get_message(ravlin_socket* socket, void* data, unsigned int size) {
    const char* function = "ravlin_socket_get_message";
    ravlin_socket* s = checked(socket, Kind::socket, function);
    if (s == nullptr) return RAVLIN_C_INVALID;
    if (data == nullptr && size > 0) return invalid(function, "null data");
    if (s->socket == nullptr) return -1;
    return guarded(function, RAVLIN_C_FAILED, [&] {
        // An empty message may be taken with no buffer at all.
        unsigned char none = 0;
        return s->socket->get_message(data != nullptr ? data : &none, size);
    });
}

int ravlin_socket_put_message(ravlin_socket* socket, const void* data, unsigned int size) {
    const char* function = "ravlin_socket_put_message";
    ravlin_socket* s = checked(socket, Kind::socket, function);
    if (s == nullptr) return RAVLIN_C_INVALID;
    if (data == nullptr && size > 0) return invalid(function, "null data");
    if (size > static_cast<unsigned int>(INT_MAX)) return -1;
    if (s->socket == nullptr) return -1;
    return guarded(function, RAVLIN_C_FAILED, [&] {
        const unsigned char none = 0;
        return s->socket->put_message(data != nullptr ? data : &none, size);
    });
}

int ravlin_socket_put(ravlin_socket* socket, const void* data, unsigned int size,
                      unsigned int delivery, unsigned int lane) {
    const char* function = "ravlin_socket_put";
    ravlin_socket* s = checked(socket, Kind::socket, function);
    if (s == nullptr) return RAVLIN_C_INVALID;
    if (data == nullptr && size > 0) return invalid(function, "null data");
    if (size > static_cast<unsigned int>(INT_MAX)) return -1;
    if (s->socket == nullptr) return -1;
    return guarded(function, RAVLIN_C_FAILED, [&] {
        const unsigned char none = 0;
        return PutRavlinMessage(s->socket, data != nullptr ? data : &none, size, delivery, lane);
    });
}

int ravlin_socket_can_put(ravlin_socket* socket, unsigned int size) {
    ravlin_socket* s = checked(socket, Kind::socket, "ravlin_socket_can_put");
    if (s == nullptr) return RAVLIN_C_INVALID;
    if (s->socket == nullptr) return 0;
    return guarded("ravlin_socket_can_put", RAVLIN_C_FAILED,
                   [&] { return CanPutRavlinMessage(s->socket, size); });
}

int ravlin_socket_is_closed(ravlin_socket* socket) {
    ravlin_socket* s = checked(socket, Kind::socket, "ravlin_socket_is_closed");
    if (s == nullptr) return RAVLIN_C_INVALID;
    if (s->socket == nullptr) return 1;
    return guarded("ravlin_socket_is_closed", RAVLIN_C_FAILED,
                   [&] { return s->socket->is_closed() ? 1 : 0; });
}

int ravlin_socket_address(ravlin_socket* socket, unsigned int* ipv4, unsigned short* port) {
    const char* function = "ravlin_socket_address";
    ravlin_socket* s = checked(socket, Kind::socket, function);
    if (s == nullptr) return RAVLIN_C_INVALID;
    if (ipv4 == nullptr || port == nullptr) return invalid(function, "null result pointer");
    if (s->socket == nullptr) return invalid(function, "the socket's manager was disposed");
    return guarded(function, RAVLIN_C_FAILED, [&] {
        // The address and port are in network order: most significant byte first.
        const sockaddr_in a = s->socket->address();
        unsigned char b[6];
        std::memcpy(b, &a.sin_addr.s_addr, 4);
        std::memcpy(b + 4, &a.sin_port, 2);
        *ipv4 = static_cast<unsigned int>(b[0]) << 24 | static_cast<unsigned int>(b[1]) << 16 |
                static_cast<unsigned int>(b[2]) << 8 | b[3];
        *port = static_cast<unsigned short>(b[4] << 8 | b[5]);
        return RAVLIN_C_OK;
    });
}

int ravlin_socket_peer_address(ravlin_socket* socket, int* family, unsigned char address[16],
                               unsigned short* port) {
    const char* function = "ravlin_socket_peer_address";
    ravlin_socket* s = checked(socket, Kind::socket, function);
    if (s == nullptr) return RAVLIN_C_INVALID;
    if (family == nullptr || address == nullptr || port == nullptr) {
        return invalid(function, "null result pointer");
    }
    if (s->socket == nullptr) return invalid(function, "the socket's manager was disposed");
    return guarded(function, RAVLIN_C_FAILED, [&] {
        sockaddr_storage full{};
        if (GetRavlinSocketAddress(s->socket, &full) != 1) return -1;
        std::memset(address, 0, 16);
        unsigned char p[2];
        if (full.ss_family == AF_INET6) {
            sockaddr_in6 a;
            std::memcpy(&a, &full, sizeof a);
            std::memcpy(address, &a.sin6_addr, 16);
            std::memcpy(p, &a.sin6_port, 2);
            *family = 6;
        } else {
            sockaddr_in a;
            std::memcpy(&a, &full, sizeof a);
            std::memcpy(address, &a.sin_addr, 4);
            std::memcpy(p, &a.sin_port, 2);
            *family = 4;
        }
        *port = static_cast<unsigned short>(p[0] << 8 | p[1]);
        return RAVLIN_C_OK;
    });
}

int ravlin_socket_set_notify(ravlin_socket* socket, ravlin_notify_fn notify, void* user) {
    const char* function = "ravlin_socket_set_notify";
    ravlin_socket* s = checked(socket, Kind::socket, function);
    if (s == nullptr) return RAVLIN_C_INVALID;
    if (s->socket == nullptr) return invalid(function, "the socket's manager was disposed");
    return guarded(function, RAVLIN_C_FAILED, [&] {
        std::unique_ptr<CNotify> next;
        if (notify != nullptr) next = std::make_unique<CNotify>(s, notify, user);
        SetRavlinSocketNotify(s->socket, next.get());
        s->notify = std::move(next);
        return RAVLIN_C_OK;
    });
}

int ravlin_socket_get_info(ravlin_socket* socket, ravlin_socket_info* info) {
    const char* function = "ravlin_socket_get_info";
    ravlin_socket* s = checked(socket, Kind::socket, function);
    if (s == nullptr) return RAVLIN_C_INVALID;
    if (info == nullptr) return invalid(function, "null info");
    return guarded(function, RAVLIN_C_FAILED, [&] {
        RavlinSocketInfo full{};
        full.size = std::min<unsigned int>(info->size, sizeof full);
        int r = 1;
        if (s->socket != nullptr) {
            r = GetRavlinSocketInfo(s->socket, &full);
        } else if (full.size < offsetof(RavlinSocketInfo, messagesQueuedIn)) {
            r = -1;
        } else {
            full.state = RS_closed;
            full.closeReason = RC_disposed;
            full.roundTripTime = full.roundTripVariance = -1;
            full.packetsSent = full.packetsLost = full.packetsRetransmitted = -1;
            full.congestionWindow = full.bytesInFlight = -1;
        }
        if (r == 1) std::memcpy(info, &full, full.size);
        return r;
    });
}

int ravlin_socket_shutdown(ravlin_socket* socket) {
    ravlin_socket* s = checked(socket, Kind::socket, "ravlin_socket_shutdown");
    if (s == nullptr) return RAVLIN_C_INVALID;
    if (s->socket == nullptr) return -1;
    return guarded("ravlin_socket_shutdown", RAVLIN_C_FAILED,
                   [&] { return ShutdownRavlinSocket(s->socket); });
}

int ravlin_socket_delete(ravlin_socket* socket) {
    ravlin_socket* s = checked(socket, Kind::socket, "ravlin_socket_delete");
    if (s == nullptr) return RAVLIN_C_INVALID;
    remove_live(s);
    std::unique_ptr<ravlin_socket> owned(s);
    if (s->owner != nullptr) s->owner->sockets.erase(s);
    return guarded("ravlin_socket_delete", RAVLIN_C_FAILED, [&] {
        delete detach(s);
        return RAVLIN_C_OK;
    });
}

ravlin_type* ravlin_type_create(const char* name, unsigned int instance_size) {
    const char* function = "ravlin_type_create";
    if (name == nullptr) {
        set_last_error(function, "null type name");
        return nullptr;
    }
    if (instance_size == 0) {
        set_last_error(function, "instance size 0");
        return nullptr;
    }
    return guarded(function, static_cast<ravlin_type*>(nullptr), [&] {
        auto handle = std::make_unique<ravlin_type>();
        handle->type = std::make_unique<ravlin::CType>(name, instance_size);
        add_live(handle.get(), Kind::type);
        std::lock_guard<std::mutex> lock(registry().mutex);
        registry().typeSizes[name] = instance_size;
        return handle.release();
    });
}

int ravlin_type_add_int(ravlin_type* type, const char* name, unsigned int offset, int min,
                        int max) {
    return add_member(type, name, "ravlin_type_add_int", [&](ravlin::CType& t, const char* n) {
        t.check_room(offset, 4);
        ravlin::CType::check_int(min, max);
        t.description().addInt(n, offset, min, max);
    });
}

int ravlin_type_add_uint(ravlin_type* type, const char* name, unsigned int offset, int bits) {
    return add_member(type, name, "ravlin_type_add_uint", [&](ravlin::CType& t, const char* n) {
        t.check_room(offset, 4);
        ravlin::CType::check_bits(RAVLIN_KIND_UINT, bits);
        t.description().addUint(n, offset, bits);
    });
}

int ravlin_type_add_uint64(ravlin_type* type, const char* name, unsigned int offset, int bits) {
    return add_member(type, name, "ravlin_type_add_uint64", [&](ravlin::CType& t, const char* n) {
        t.check_room(offset, 8);
        ravlin::CType::check_bits(RAVLIN_KIND_UINT64, bits);
        t.description().addUint64(n, offset, bits);
    });
}

int ravlin_type_add_float(ravlin_type* type, const char* name, unsigned int offset, float min,
                          float max, float precision) {
    return add_member(type, name, "ravlin_type_add_float", [&](ravlin::CType& t, const char* n) {
        t.check_room(offset, 4);
        t.description().addFloat(n, offset, min, max, precision);
    });
}

int ravlin_type_add_double(ravlin_type* type, const char* name, unsigned int offset) {
    return add_member(type, name, "ravlin_type_add_double", [&](ravlin::CType& t, const char* n) {
        t.check_room(offset, 8);
        t.description().addDouble(n, offset);
    });
}

int ravlin_type_add_bool(ravlin_type* type, const char* name, unsigned int offset) {
    return add_member(type, name, "ravlin_type_add_bool", [&](ravlin::CType& t, const char* n) {
        t.check_room(offset, 1);
        t.description().addBool(n, offset);
    });
}

int ravlin_type_add_string(ravlin_type* type, const char* name, unsigned int offset,
                           unsigned int max_len) {
    return add_member(type, name, "ravlin_type_add_string",
                      [&](ravlin::CType& t, const char* n) { t.add_string(n, offset, max_len); });
}

int ravlin_type_add_type(ravlin_type* type, const char* type_name, const char* name,
                         unsigned int offset) {
    const char* function = "ravlin_type_add_type";
    if (open_type(type, function) == nullptr) return RAVLIN_C_INVALID;
    if (type_name == nullptr) return invalid(function, "null type name");
    return add_member(type, name, function, [&](ravlin::CType& t, const char* n) {
        t.check_room(offset, nested_size(type_name));
        t.description().addSomeType(t.keep(type_name), n, offset);
    });
}

int ravlin_type_add_array(ravlin_type* type, const char* type_name, const char* name,
                          unsigned int offset, unsigned int stride, unsigned int max_count,
                          unsigned int count_offset) {
    const char* function = "ravlin_type_add_array";
    if (open_type(type, function) == nullptr) return RAVLIN_C_INVALID;
    if (type_name == nullptr) return invalid(function, "null type name");
    return add_member(type, name, function, [&](ravlin::CType& t, const char* n) {
        t.check_array(offset, stride, max_count, count_offset, nested_size(type_name));
        t.description().addArray(t.keep(type_name), n, offset, stride, max_count, count_offset);
    });
}

int ravlin_type_add_array_of(ravlin_type* type, const ravlin_element* element, const char* name,
                             unsigned int offset, unsigned int stride, unsigned int max_count,
                             unsigned int count_offset) {
    const char* function = "ravlin_type_add_array_of";
    if (open_type(type, function) == nullptr) return RAVLIN_C_INVALID;
    if (element == nullptr) return invalid(function, "null element");
    return add_member(type, name, function, [&](ravlin::CType& t, const char* n) {
        unsigned int size = 0;
        IMarshaller* m =
            t.element(element->kind, element->min, element->max, element->bits, element->fmin,
                      element->fmax, element->precision, element->max_len, &size);
        t.check_array(offset, stride, max_count, count_offset, size);
        t.description().addArrayOf(m, n, offset, stride, max_count, count_offset);
    });
}

int ravlin_type_register(ravlin_type* type, int id) {
    const char* function = "ravlin_type_register";
    ravlin_type* t = open_type(type, function);
    if (t == nullptr) return RAVLIN_C_INVALID;
    // A description without members marshals nothing: every marshal would fail.
    if (t->type->memberCount() == 0) return invalid(function, "the type has no members");
    return guarded(function, RAVLIN_C_FAILED, [&] {
        IMarshalManager::instance()->registerMarshaller(t->type->name(), id, t->type.get());
        t->registered = true;
        std::lock_guard<std::mutex> lock(registry().mutex);
        registry().registeredTypes.emplace_back(t);
        return RAVLIN_C_OK;
    });
}

int ravlin_type_delete(ravlin_type* type) {
    ravlin_type* t = open_type(type, "ravlin_type_delete");
    if (t == nullptr) return RAVLIN_C_INVALID;
    remove_live(t);
    delete t;
    return RAVLIN_C_OK;
}

int ravlin_marshal_startup(void) {
    return guarded("ravlin_marshal_startup", RAVLIN_C_FAILED, [&] {
        if (const char* failure = IMarshalManager::startup()) {
            set_last_error("ravlin_marshal_startup", failure);
            return RAVLIN_C_FAILED;
        }
        return RAVLIN_C_OK;
    });
}

int ravlin_type_max_marshalled_size(ravlin_type* type) {
    ravlin_type* t = checked(type, Kind::type, "ravlin_type_max_marshalled_size");
    if (t == nullptr) return RAVLIN_C_INVALID;
    return guarded("ravlin_type_max_marshalled_size", RAVLIN_C_FAILED,
                   [&] { return clamp_size(t->type->maxMarshalledSize()); });
}

int ravlin_type_schema_text(ravlin_type* type, char* text, unsigned int size) {
    const char* function = "ravlin_type_schema_text";
    ravlin_type* t = checked(type, Kind::type, function);
    if (t == nullptr) return RAVLIN_C_INVALID;
    if (text == nullptr && size > 0) return invalid(function, "null text");
    return guarded(function, RAVLIN_C_FAILED,
                   [&] { return copy_text(t->type->schemaText(), text, size); });
}

int ravlin_type_fingerprint(ravlin_type* type, unsigned long long* fingerprint) {
    const char* function = "ravlin_type_fingerprint";
    ravlin_type* t = checked(type, Kind::type, function);
    if (t == nullptr) return RAVLIN_C_INVALID;
    if (fingerprint == nullptr) return invalid(function, "null fingerprint");
    return guarded(function, RAVLIN_C_FAILED, [&] {
        *fingerprint = t->type->fingerprint();
        return RAVLIN_C_OK;
    });
}

int ravlin_marshal_schema_text(const char* type_name, char* text, unsigned int size) {
    const char* function = "ravlin_marshal_schema_text";
    if (type_name == nullptr) return invalid(function, "null type name");
    if (text == nullptr && size > 0) return invalid(function, "null text");
    return guarded(function, RAVLIN_C_FAILED, [&] {
        return copy_text(IMarshalManager::instance()->schemaText(type_name), text, size);
    });
}

int ravlin_marshal_fingerprint(const char* type_name, unsigned long long* fingerprint) {
    const char* function = "ravlin_marshal_fingerprint";
    if (type_name == nullptr) return invalid(function, "null type name");
    if (fingerprint == nullptr) return invalid(function, "null fingerprint");
    return guarded(function, RAVLIN_C_FAILED, [&] {
        *fingerprint = IMarshalManager::instance()->fingerprint(type_name);
        return RAVLIN_C_OK;
    });
}

int ravlin_type_marshal(ravlin_type* type, const void* instance, void* buffer, unsigned int size) {
    const char* function = "ravlin_type_marshal";
    ravlin_type* t = checked(type, Kind::type, function);
    if (t == nullptr) return RAVLIN_C_INVALID;
    if (instance == nullptr) return invalid(function, "null instance");
    if (buffer == nullptr && size > 0) return invalid(function, "null buffer");
    return guarded(function, RAVLIN_C_FAILED, [&] {
        unsigned char none = 0;
        Block block(buffer != nullptr ? buffer : &none,
                    static_cast<unsigned int>(clamp_size(size)));
        return clamp_size(t->type->marshal(instance, block));
    });
}

int ravlin_type_demarshal(ravlin_type* type, const void* buffer, unsigned int size,
                          void* instance) {
    const char* function = "ravlin_type_demarshal";
    ravlin_type* t = checked(type, Kind::type, function);
    if (t == nullptr) return RAVLIN_C_INVALID;
    if (instance == nullptr) return invalid(function, "null instance");
    if (buffer == nullptr && size > 0) return invalid(function, "null buffer");
    return guarded(function, RAVLIN_C_FAILED, [&] {
        unsigned char none = 0;
        // The block only reads from the caller's bytes.
        Block block(buffer != nullptr ? const_cast<void*>(buffer) : &none,
                    static_cast<unsigned int>(clamp_size(size)));
        return clamp_size(t->type->demarshal(block, instance));
    });
}

}  // extern "C"
