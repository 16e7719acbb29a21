// The flat C interface over the public C++ one. Handles are registered in one
// table, so a null, released or foreign pointer and a handle of the wrong kind
// are refused before anything is dereferenced; no exception leaves a function.
#include "ravlin/ravlin_c.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "c_types.h"
#include "ravlin/ravlin.h"

// The C records mirror the C++ ones byte for byte, so that `size` means the same in both.
static_assert(sizeof(ravlin_socket_info) == sizeof(RavlinSocketInfo));
// Matching sizes alone would not reveal two swapped fields. The get_info functions memcpy a filled
// C++ record straight into the host's C record, so these checks also pin chosen fields to the same
// offset.
static_assert(offsetof(ravlin_socket_info, messages_sent) ==
              offsetof(RavlinSocketInfo, messagesSent));
static_assert(offsetof(ravlin_socket_info, seconds_since_send) ==
              offsetof(RavlinSocketInfo, secondsSinceSend));
static_assert(offsetof(ravlin_socket_info, round_trip_time) ==
              offsetof(RavlinSocketInfo, roundTripTime));
static_assert(offsetof(ravlin_socket_info, bytes_in_flight) ==
              offsetof(RavlinSocketInfo, bytesInFlight));
static_assert(offsetof(ravlin_socket_info, packets_rejected) ==
              offsetof(RavlinSocketInfo, packetsRejected));
// Close reasons reach the host inside a copied record and options arrive as plain ints, without
// any translation, so the C and C++ constants must have equal values.
static_assert(RAVLIN_RC_HANDSHAKE_FAILED == RC_handshakeFailed);
static_assert(sizeof(ravlin_manager_info) == sizeof(RavlinManagerInfo));
static_assert(offsetof(ravlin_manager_info, admissions_refused) ==
              offsetof(RavlinManagerInfo, admissionsRefused));
static_assert(offsetof(ravlin_manager_info, bytes_received) ==
              offsetof(RavlinManagerInfo, bytesReceived));
static_assert(RAVLIN_RS_CLOSED == RS_closed && RAVLIN_RC_SHUTDOWN == RC_shutdown &&
              RAVLIN_RO_CONNECT_TIMEOUT == RO_connectTimeout &&
              RAVLIN_RO_IDLE_TIMEOUT == RO_idleTimeout);

namespace {

// Tells what a slot's void pointer really points at. find_object compares it before its callers
// cast, so a new handle type needs its own value here and a name in kind_name.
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
    // Reached by a value that matches no enumerator, such as the Kind{} a free slot holds.
    return "unknown";
}

// Per thread, so a failure in one thread does not overwrite the text another is about to read.
// Successful calls leave it alone: the text means something only right after a call that reported
// failure.
thread_local std::string t_lastError = "no error";

// Joins the two parts into text such as "ravlin_manager_poll: negative max_active".
void set_last_error(const char* function, const std::string& what) {
    t_lastError = std::string(function) + ": " + what;
}

// Named ahead of their bodies to break a circle: ManagerObject and SocketObject own them, while
// CErrorNotify calls socket_handle, which reads SocketObject.
class CErrorNotify;
class CNotify;

}  // namespace

namespace {

struct SocketObject;

// What a manager handle stands for. `thread` is the thread allowed to call it:
// claimed for the length of one call while the manager is free, and for good
// by its first poll (`bound`), so a call from any other thread is refused
// before it can race the poll.
struct ManagerObject {
    // Ended through its own dispose(), not by delete, which is why this is a plain pointer that
    // ravlin_manager_dispose has to deal with explicitly.
    ISocketManager* manager = nullptr;
    // Null when the host gave no error callback. The C++ settings carry its raw address, so it has
    // to outlive the manager: ravlin_manager_dispose frees this object after manager->dispose()
    // has returned.
    std::unique_ptr<CErrorNotify> errorNotify;
    std::unordered_set<SocketObject*> sockets;  // handed to the host and not yet deleted
    // poll's results; accept, which a notify callback may call during a poll, has its own.
    std::vector<ISocket*> polled;
    // Set while poll runs: its callbacks may not poll the manager again or dispose it.
    bool polling = false;
    // The default id means that no thread holds the manager. It is atomic because Claim::end and
    // ravlin_manager_release_thread write it without the registry's lock, while Claim::take works
    // under that lock.
    std::atomic<std::thread::id> thread{};
    // Set by ravlin_manager_poll and cleared by ravlin_manager_release_thread. While it is true,
    // Claim::end leaves `thread` in place.
    std::atomic<bool> bound{false};
};

// Outlives its manager if need be: disposing the manager nulls `socket` and `owner` but keeps this
// object and its handle, so later calls still find it. ravlin_socket_delete is what frees it.
struct SocketObject {
    ravlin_socket* handle = nullptr;  // what the host holds
    ISocket* socket = nullptr;        // null once the manager was disposed
    ManagerObject* owner = nullptr;   // null once the manager was disposed
    // The ISocket is given this object's raw address, so it must be replaced or cleared there
    // before this pointer lets the old one go.
    std::unique_ptr<CNotify> notify;
};

// Belongs to the host until it is registered, when ownership moves to Registry::registeredTypes.
// Before that, ravlin_type_delete frees it.
struct TypeObject {
    std::unique_ptr<ravlin::CType> type;
    // Once true, open_type refuses further members, a second registration and deletion.
    bool registered = false;
};

// A handle is a slot number and that slot's generation packed into a
// pointer-sized number, never a pointer: releasing a handle bumps its slot's
// generation, so a released handle is refused forever even once the slot
// serves a new object. A slot whose generations are used up is not reused.
constexpr unsigned kHandleBits = sizeof(std::uintptr_t) * 8;
// A 64-bit handle has 32 index bits and 32 generation bits; a 32-bit one has 20 and 12.
constexpr unsigned kIndexBits = kHandleBits == 64 ? 32 : 20;
// Also the highest slot number a handle can carry: with 20 index bits that is 1048575.
constexpr std::uintptr_t kIndexMask = (std::uintptr_t{1} << kIndexBits) - 1;
// The first generation that no longer fits in the bits above the index. With 12 bits it is 4096,
// so a slot serves generations 1 to 4095.
constexpr std::uint64_t kGenerationEnd = std::uint64_t{1} << (kHandleBits - kIndexBits);

// A slot outlives the objects it serves. Its generation is kept when the object goes, which is how
// old handles are told from new ones.
struct Slot {
    Kind kind = Kind{};
    void* object = nullptr;        // null while free
    std::uint64_t generation = 1;  // wide enough to reach kGenerationEnd
};

// Every handle's slot, and the socket handle of each ISocket so that poll
// results and error reports map back to what the host holds.
struct Registry {
    // Guards the members below. It is not recursive, so code that holds it must not call
    // socket_handle, add_live, remove_live, nested_size, checked or enter, which lock it
    // themselves.
    std::mutex mutex;
    // Grows but never shrinks, so the slot number inside a handle stays valid. Growth may move the
    // slots, so a Slot pointer must not be kept across an add or past the lock.
    std::vector<Slot> slots;
    // Indexes of slots with no object that still have a generation to give. The one freed last is
    // used first.
    std::vector<std::size_t> freeSlots;
    // adopt adds an entry and detach removes it before the ISocket is deleted, so a later socket
    // at the same address cannot be taken for the old one.
    std::unordered_map<ISocket*, SocketObject*> sockets;
    // Registered types stay alive until the process ends: the marshal manager keeps them.
    std::vector<std::unique_ptr<TypeObject>> registeredTypes;
    // The structure size of each type name made here, to check nested members' room.
    std::unordered_map<std::string, unsigned int> typeSizes;

    // Under the lock: a new handle for `object`.
    std::uintptr_t add(Kind kind, void* object) {
        std::size_t index;
        if (!freeSlots.empty()) {
            index = freeSlots.back();
            freeSlots.pop_back();
        } else {
            // The handle stores index + 1, so the last usable slot is the one whose number equals
            // kIndexMask. One more would spill into the generation bits. The callers run inside
            // guarded, which turns the exception into a failed call.
            if (slots.size() >= kIndexMask) throw std::runtime_error("too many live handles");
            index = slots.size();
            slots.emplace_back();
        }
        Slot& slot = slots[index];
        slot.kind = kind;
        slot.object = object;
        // The index is stored plus one so that the low bits are never zero. With 32 index bits,
        // the first slot in generation 1 gives 0x100000001.
        return static_cast<std::uintptr_t>(slot.generation) << kIndexBits | (index + 1);
    }

    // Under the lock: the live slot `value` names, or null.
    Slot* find(std::uintptr_t value) {
        const std::size_t index = static_cast<std::size_t>(value & kIndexMask);
        // Zero covers null and numbers without a slot part; the upper bound covers numbers that
        // name a slot not yet made.
        if (index == 0 || index > slots.size()) return nullptr;
        Slot& slot = slots[index - 1];
        // After one release the first slot is in generation 2, so the old 0x100000001 fails
        // because 1 is not 2. The null test refuses 0x200000001 as well, until the slot has really
        // been given out again.
        if (slot.object == nullptr || (value >> kIndexBits) != slot.generation) return nullptr;
        return &slot;
    }

    // Under the lock: ends the handle `value`, which must be live.
    void release(std::uintptr_t value) {
        // A value that is not live changes nothing, so releasing a handle a second time cannot
        // free a slot that now serves another object.
        Slot* slot = find(value);
        if (slot == nullptr) return;
        slot->object = nullptr;
        slot->kind = Kind{};
        // A slot that reaches the end stays out of freeSlots for good. With 12 generation bits,
        // 4096 shifted left by 20 would come out as 0, and earlier handle values would start to
        // repeat.
        if (++slot->generation < kGenerationEnd) {
            freeSlots.push_back(static_cast<std::size_t>(slot - slots.data()));
        }
    }
};

Registry& registry() {
    // Built on first use, and by one thread even if several arrive together, so calls made while
    // other static objects are being set up also find it ready.
    static Registry r;
    return r;
}

template <typename H>
std::uintptr_t value_of(H* handle) {
    // The handle is read as a number and must not be dereferenced: its pointer type merely lets
    // the C compiler tell handle types apart.
    return reinterpret_cast<std::uintptr_t>(handle);
}

template <typename H>
H* handle_of(std::uintptr_t value) {
    return reinterpret_cast<H*>(value);
}

template <typename H>
H* add_live(Kind kind, void* object) {
    // Takes the lock itself. adopt and ravlin_type_create call Registry::add directly instead,
    // because they update a second table under the same lock.
    std::lock_guard<std::mutex> lock(registry().mutex);
    return handle_of<H>(registry().add(kind, object));
}

template <typename H>
void remove_live(H* handle) {
    // Ends the handle but leaves the object to the caller. Callers do this before they free the
    // object, so no other thread can look up something that is being destroyed.
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().release(value_of(handle));
}

// Under the lock: the object `handle` stands for when it is live and of `kind`,
// else null with the reason recorded.
void* find_object(const void* handle, Kind kind, const char* function) {
    if (handle == nullptr) {
        set_last_error(function, std::string("null ") + kind_name(kind) + " handle");
        return nullptr;
    }
    Slot* slot = registry().find(reinterpret_cast<std::uintptr_t>(handle));
    if (slot == nullptr) {
        set_last_error(function, std::string("not a live ") + kind_name(kind) + " handle");
        return nullptr;
    }
    // The stored pointer is untyped and the callers cast it by the kind they asked for, so a live
    // handle of another kind has to stop here. The text reads, for example, "a socket handle where
    // a manager handle belongs".
    if (slot->kind != kind) {
        set_last_error(function, std::string("a ") + kind_name(slot->kind) + " handle where a " +
                                     kind_name(kind) + " handle belongs");
        return nullptr;
    }
    return slot->object;
}

// One call's hold on a manager for the calling thread: taken under the
// registry's lock, so that the manager cannot be disposed while it is taken.
// A hold taken on a free manager ends with the call unless the call was its
// first poll, which binds the manager to the thread.
class Claim {
  public:
    Claim() = default;
    // Lets callers return early at any point without giving the hold back by hand.
    ~Claim() { end(); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // The registry's lock must be held by the caller, as both enter functions do.
    bool take(ManagerObject* m, const char* function) {
        const std::thread::id me = std::this_thread::get_id();
        std::thread::id held = m->thread.load();
        // The thread already holds the manager, through an earlier poll or through an outer call
        // whose callback led here. taken_ stays null, so the end of this inner call does not drop
        // the outer call's hold.
        if (held == me) return true;
        // The exchange succeeds only if the manager is still free at that moment, so two threads
        // cannot both claim it.
        if (held == std::thread::id{} && m->thread.compare_exchange_strong(held, me)) {
            taken_ = m;
            return true;
        }
        set_last_error(function, m->bound.load()
                                     ? "called from another thread than the one that polls "
                                       "the manager"
                                     : "another thread is inside a call of the same manager");
        return false;
    }

    // Ends the hold now (before the manager is destroyed).
    void end() {
        // `bound` is read here rather than in take because a poll sets it in between: a hold that
        // began as temporary then becomes lasting.
        if (taken_ != nullptr && !taken_->bound.load()) taken_->thread.store(std::thread::id{});
        // Makes a second end() do nothing. ravlin_manager_dispose depends on it: the manager
        // object is already freed when its Claim is destroyed.
        taken_ = nullptr;
    }

  private:
    ManagerObject* taken_ = nullptr;
};

// The manager behind `handle`, held for this call by the calling thread, or null.
ManagerObject* enter(ravlin_manager* handle, const char* function, Claim& claim) {
    // Lookup and claim share one lock, leaving no gap in which another thread could dispose the
    // manager. Once the claim is held the lock may go, since disposing needs the claim too. The
    // caller owns `claim` and must keep it for as long as it uses the result.
    std::lock_guard<std::mutex> lock(registry().mutex);
    auto* m = static_cast<ManagerObject*>(find_object(handle, Kind::manager, function));
    if (m == nullptr || !claim.take(m, function)) return nullptr;
    return m;
}

// The socket behind `handle`, its manager held for this call, or null. A socket
// whose manager was disposed belongs to no thread.
SocketObject* enter(ravlin_socket* handle, const char* function, Claim& claim) {
    // Works as for a manager, but what gets claimed is the socket's owner. With a null owner there
    // is nothing to claim and the call goes on without a hold.
    std::lock_guard<std::mutex> lock(registry().mutex);
    auto* s = static_cast<SocketObject*>(find_object(handle, Kind::socket, function));
    if (s == nullptr || (s->owner != nullptr && !claim.take(s->owner, function))) return nullptr;
    return s;
}

TypeObject* checked(ravlin_type* handle, const char* function) {
    // The lock covers the lookup alone and no hold is taken as it is for managers and sockets. A
    // host that shares a type between threads has to order its own calls, above all deletion.
    std::lock_guard<std::mutex> lock(registry().mutex);
    return static_cast<TypeObject*>(find_object(handle, Kind::type, function));
}

int invalid(const char* function, const char* what) {
    // Returning the code as well lets a refused argument be handled in one return statement.
    set_last_error(function, what);
    return RAVLIN_C_INVALID;
}

// Runs `body`, turning any exception into RAVLIN_C_FAILED (or `failed`) with its text.
template <typename R, typename F>
R guarded(const char* function, R failed, F&& body) {
    // R is deduced from `failed`, which is why some callers cast that argument: a bare nullptr
    // would not give the handle type the body returns. The body's own results, failures included,
    // pass through unchanged.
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
    // Null comes back for a null socket and for one the host holds no handle to, such as a socket
    // not yet handed out.
    if (socket == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(registry().mutex);
    auto it = registry().sockets.find(socket);
    return it == registry().sockets.end() ? nullptr : it->second->handle;
}

// The handle of a socket the manager handed out, made on first sight.
ravlin_socket* adopt(ManagerObject* owner, ISocket* socket) {
    // A socket may turn up in many polls; it keeps the same handle, so the host can compare
    // handles. This lookup takes and drops the lock before the block below takes it again.
    if (ravlin_socket* known = socket_handle(socket)) return known;
    auto object = std::make_unique<SocketObject>();
    object->socket = socket;
    object->owner = owner;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        // The slot and the map entry are made under one lock, so a lookup by ISocket cannot find
        // an object that has no handle yet.
        object->handle = handle_of<ravlin_socket>(registry().add(Kind::socket, object.get()));
        registry().sockets[socket] = object.get();
    }
    // Needs no registry lock: the set belongs to the manager, which the calling thread holds.
    owner->sockets.insert(object.get());
    // From here the object is reached through its handle and the two tables, until
    // ravlin_socket_delete takes it back.
    return object.release()->handle;
}

// Detaches the handle from its ISocket and manager; returns the ISocket to delete.
ISocket* detach(SocketObject* object) {
    // The ISocket is returned, not deleted here, so that its destructor runs after the lock is
    // dropped. An object already detached gives null, which delete accepts. The owner's `sockets`
    // set is left to the caller, because ravlin_manager_dispose is iterating over it when it calls
    // this.
    ISocket* socket = object->socket;
    std::lock_guard<std::mutex> lock(registry().mutex);
    if (socket != nullptr) registry().sockets.erase(socket);
    object->socket = nullptr;
    object->owner = nullptr;
    return socket;
}

// Turns a C++ error report into the C record. One instance may belong to a manager; another, from
// global_notify, serves ravlin_set_error_callback.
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
        // The global instance starts without a callback and returns to that state when the host
        // clears it.
        if (callback == nullptr) return;
        // The record lives on this stack frame, so the callback must copy whatever it wants to
        // keep.
        ravlin_error_report c;
        c.code = report.error;
        c.severity = report.error.severity();
        c.area = report.error.area();
        c.option = report.error.option();
        c.text = report.error.c_str();
        c.system_error = report.systemError;
        // Null when the report names no socket or one the host has no handle to.
        c.socket = socket_handle(report.socket);
        callback(&c, user_);
    }

  private:
    ravlin_error_fn callback_;
    void* user_;
};

// Keeps the handle rather than the SocketObject, so what the callback receives can be passed
// straight back to these functions. The callback is not null: ravlin_socket_set_notify makes no
// CNotify for a null one.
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
    // Static, so the address given to SetRavlinErrorNotify stays good while callbacks come and go.
    static CErrorNotify notify(nullptr, nullptr);
    return notify;
}

void to_cxx(const ravlin_settings& c, RavlinSettings& s) {
    // Size and version are taken as the host set them, replacing the defaults: a zeroed record
    // that skipped ravlin_settings_init arrives with size 0. The error callback is not handled
    // here, since it needs an object that lives as long as the manager; create_manager makes that.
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

TypeObject* open_type(ravlin_type* type, const char* function) {
    // Used wherever a type would change or go away; functions that merely read a type use checked.
    // In both refusals the reason is already recorded, so callers just return RAVLIN_C_INVALID.
    TypeObject* t = checked(type, function);
    if (t != nullptr && t->registered) {
        set_last_error(function, "the type is registered; its members are fixed");
        return nullptr;
    }
    return t;
}

// Marks a poll under way for as long as it runs, exceptions included.
class PollingScope {
  public:
    // Refers to the flag inside the ManagerObject, which has to outlive this scope. It does,
    // because ravlin_manager_dispose refuses to run while the flag is set.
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
    TypeObject* t = open_type(type, function);
    if (t == nullptr) return RAVLIN_C_INVALID;
    if (name == nullptr) return invalid(function, "null member name");
    return guarded(function, RAVLIN_C_FAILED, [&] {
        // This inner handler has to see std::invalid_argument before guarded does, which would
        // report it as RAVLIN_C_FAILED.
        try {
            // The name is copied into the type first, so the host may free or reuse its string
            // after the call. `add` must run its checks before it touches the description; that
            // order is what leaves the type unchanged on a refusal.
            add(*t->type, t->type->keep(name));
        } catch (const std::invalid_argument& e) {
            return invalid(function, e.what());
        }
        return RAVLIN_C_OK;
    });
}

// The size of a structure described here under `name`; 1 for a type described in C++.
unsigned int nested_size(const char* name) {
    // The lookup builds a std::string from `name`, so it must not be null; the callers check that
    // first. With the fallback of 1, a room check can prove only that the member's first byte lies
    // inside the structure.
    std::lock_guard<std::mutex> lock(registry().mutex);
    auto it = registry().typeSizes.find(name);
    return it == registry().typeSizes.end() ? 1 : it->second;
}

// Writes as much of `text` as fits, zero-terminated, and returns its whole length.
int copy_text(const std::string& text, char* out, unsigned int size) {
    // With "abcdef" and size 4, n is 3: "abc" and a zero are written and 6 is returned. A result
    // of `size` or more therefore means the text was cut. Size 0 writes nothing, so `out` may then
    // be null; without this test, size - 1 would wrap around.
    if (size > 0) {
        const size_t n = std::min<size_t>(text.size(), size - 1);
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return text.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(text.size());
}

int clamp_size(unsigned int size) {
    // A larger value would turn negative as an int and could be taken for an error code:
    // 3000000000 would become -1294967296 instead of 2147483647.
    return size > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

}  // namespace

extern "C" {

const char* ravlin_last_error(void) {
    // Points into this thread's own string, so the host should copy the text before its next call
    // that might fail.
    return t_lastError.c_str();
}

const char* ravlin_error_text(int code) {
    // Keeps the text alive after the return, until the same thread calls this function again.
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
        // The callback is in place before the library learns of the notifier. When clearing, it is
        // already null before the library lets go, so a report in between is dropped.
        global_notify().set(callback, user);
        SetRavlinErrorNotify(callback != nullptr ? &global_notify() : nullptr);
        return RAVLIN_C_OK;
    });
}

int ravlin_settings_init(ravlin_settings* settings) {
    if (settings == nullptr) return invalid("ravlin_settings_init", "null settings");
    const RavlinSettings defaults;
    // Clears what the lines below do not set, such as error_callback and error_user: the host
    // assigns those after this call, not before.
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
        // Owns the half-built object, so a failure on the way to the end frees it together with
        // its error notifier.
        auto handle = std::make_unique<ManagerObject>();
        RavlinSettings s;
        // Null settings are allowed: the manager is then created with the C++ defaults and no
        // error callback.
        if (settings != nullptr) {
            to_cxx(*settings, s);
            if (settings->error_callback != nullptr) {
                handle->errorNotify =
                    std::make_unique<CErrorNotify>(settings->error_callback, settings->error_user);
                // Set before create runs, so that errors raised while opening can already reach
                // the host's callback.
                s.errorNotify = handle->errorNotify.get();
            }
        }
        handle->manager = create(&s);
        if (settings != nullptr) {
            // create works on the local copy, so changes it makes to these three values would be
            // lost without this. They are written back even when no manager could be opened.
            settings->max_message_count = s.maxMessageCount;
            settings->max_message_size = s.maxMessageSize;
            settings->queue_size = s.queueSize;
        }
        if (handle->manager == nullptr) {
            set_last_error(function, "no manager could be opened (the error reports say why)");
            return nullptr;
        }
        ravlin_manager* live = add_live<ravlin_manager>(Kind::manager, handle.get());
        // From now on the object is reached through its handle alone; ravlin_manager_dispose takes
        // ownership back.
        handle.release();
        return live;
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
    Claim claim;
    ManagerObject* m = enter(manager, "ravlin_manager_dispose", claim);
    if (m == nullptr) return RAVLIN_C_INVALID;
    // enter lets such a call through, because the callback runs on the thread that holds the
    // manager. Going on would destroy the manager while its poll is still running.
    if (m->polling) {
        return invalid("ravlin_manager_dispose", "called from a callback of the manager's poll");
    }
    // Once its handle is gone no other thread can take the manager; the hold ends before it dies.
    remove_live(manager);
    claim.end();
    // Declared outside the guarded body, so the object is freed even if closing a socket throws,
    // and after `m->manager->dispose()` in the normal case.
    std::unique_ptr<ManagerObject> owned(m);
    return guarded("ravlin_manager_dispose", RAVLIN_C_FAILED, [&] {
        // The C++ manager must outlive its sockets; the handles stay, closed, for the host to
        // delete.
        for (SocketObject* s : m->sockets) {
            // The CNotify stays with the handle and its callback must not fire during the
            // deletion, so it is unhooked first. This also has to come before detach, which nulls
            // s->socket.
            SetRavlinSocketNotify(s->socket, nullptr);
            delete detach(s);
        }
        m->sockets.clear();
        m->manager->dispose();
        return RAVLIN_C_OK;
    });
}

int ravlin_manager_release_thread(ravlin_manager* manager) {
    const char* function = "ravlin_manager_release_thread";
    Claim claim;
    ManagerObject* m = enter(manager, function, claim);
    if (m == nullptr) return RAVLIN_C_INVALID;
    if (m->polling) return invalid(function, "called from a callback of the manager's poll");
    // `bound` is cleared first. In the other order a new thread could claim the manager and bind
    // it by polling, and this line would then wipe out that binding.
    m->bound.store(false);
    m->thread.store(std::thread::id{});
    return RAVLIN_C_OK;
}

int ravlin_manager_poll(ravlin_manager* manager, double timeout, ravlin_socket** active,
                        int max_active) {
    const char* function = "ravlin_manager_poll";
    Claim claim;
    ManagerObject* m = enter(manager, function, claim);
    if (m == nullptr) return RAVLIN_C_INVALID;
    if (max_active < 0) return invalid(function, "negative max_active");
    // A null array is fine with max_active 0: the poll still runs, but no active sockets are
    // returned.
    if (active == nullptr && max_active > 0) return invalid(function, "null active array");
    if (m->polling) return invalid(function, "called from a callback of the same manager's poll");
    // Comes after the checks, so a refused call binds nothing. From here the manager stays with
    // this thread, even if the poll fails, until ravlin_manager_release_thread.
    m->bound.store(true);
    return guarded(function, RAVLIN_C_FAILED, [&] {
        PollingScope scope(m->polling);
        // Refills the vector kept in the manager, so repeated polls of the same size need no new
        // allocation.
        m->polled.assign(static_cast<size_t>(max_active), nullptr);
        const int n = m->manager->poll(timeout, m->polled.data(), max_active);
        // A socket seen for the first time gets its handle here. If n is negative the loop does
        // not run and n goes back to the host as it is.
        for (int i = 0; i < n; ++i) active[i] = adopt(m, m->polled[static_cast<size_t>(i)]);
        return n;
    });
}

int ravlin_manager_accept(ravlin_manager* manager, ravlin_socket** sockets, int count) {
    const char* function = "ravlin_manager_accept";
    Claim claim;
    ManagerObject* m = enter(manager, function, claim);
    // Unlike a poll, accepting does not bind the manager: if this call took a free manager, the
    // hold ends with it.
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
    Claim claim;
    ManagerObject* m = enter(manager, function, claim);
    if (m == nullptr) return RAVLIN_C_INVALID;
    if (host == nullptr) return invalid(function, "null host");
    if (socket == nullptr) return invalid(function, "null socket pointer");
    *socket = nullptr;
    return guarded(function, RAVLIN_C_FAILED, [&] {
        ISocket* s = nullptr;
        const int r = m->manager->connect(host, port, &s);
        // The host's pointer was cleared beforehand, so it stays null for a result other than 1,
        // and also when adopt throws.
        if (r == 1 && s != nullptr) *socket = adopt(m, s);
        return r;
    });
}

int ravlin_manager_connect_nonblocking(ravlin_manager* manager, const char* host,
                                       unsigned short port, double timeout,
                                       ravlin_socket** socket) {
    const char* function = "ravlin_manager_connect_nonblocking";
    Claim claim;
    ManagerObject* m = enter(manager, function, claim);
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
    Claim claim;
    ManagerObject* m = enter(manager, "ravlin_manager_local_port", claim);
    if (m == nullptr) return RAVLIN_C_INVALID;
    return guarded("ravlin_manager_local_port", RAVLIN_C_FAILED,
                   [&] { return static_cast<int>(GetRavlinLocalPort(m->manager)); });
}

int ravlin_manager_wait_handle(ravlin_manager* manager) {
    Claim claim;
    ManagerObject* m = enter(manager, "ravlin_manager_wait_handle", claim);
    if (m == nullptr) return RAVLIN_C_INVALID;
    return guarded("ravlin_manager_wait_handle", RAVLIN_C_FAILED,
                   [&] { return GetRavlinWaitHandle(m->manager); });
}

double ravlin_manager_next_deadline(ravlin_manager* manager) {
    Claim claim;
    ManagerObject* m = enter(manager, "ravlin_manager_next_deadline", claim);
    // Error codes come back as doubles through this function, so the host has to compare the
    // result with them before using it as a time.
    if (m == nullptr) return RAVLIN_C_INVALID;
    // The cast makes guarded return a double; deduced from the plain code, the result would lose
    // its fraction.
    return guarded("ravlin_manager_next_deadline", static_cast<double>(RAVLIN_C_FAILED),
                   [&] { return GetRavlinNextDeadline(m->manager); });
}

int ravlin_manager_set_option(ravlin_manager* manager, int option, double value) {
    Claim claim;
    ManagerObject* m = enter(manager, "ravlin_manager_set_option", claim);
    if (m == nullptr) return RAVLIN_C_INVALID;
    return guarded("ravlin_manager_set_option", RAVLIN_C_FAILED,
                   [&] { return SetRavlinOption(m->manager, option, value); });
}

int ravlin_generate_key_pair(unsigned char public_key[32], unsigned char secret_key[32]) {
    const char* function = "ravlin_generate_key_pair";
    // The [32] in the signature is not enforced by the language: the parameters are plain
    // pointers. The host must supply 32 bytes for each key. No manager is involved, so no thread
    // hold is needed.
    if (public_key == nullptr || secret_key == nullptr) return invalid(function, "null key");
    return guarded(function, RAVLIN_C_FAILED,
                   [&] { return GenerateRavlinKeyPair(public_key, secret_key); });
}

int ravlin_manager_set_static_key(ravlin_manager* manager, const unsigned char secret_key[32]) {
    const char* function = "ravlin_manager_set_static_key";
    Claim claim;
    ManagerObject* m = enter(manager, function, claim);
    if (m == nullptr) return RAVLIN_C_INVALID;
    if (secret_key == nullptr) return invalid(function, "null key");
    return guarded(function, RAVLIN_C_FAILED,
                   [&] { return SetRavlinStaticKey(m->manager, secret_key); });
}

int ravlin_manager_get_static_key(ravlin_manager* manager, unsigned char public_key[32]) {
    const char* function = "ravlin_manager_get_static_key";
    Claim claim;
    ManagerObject* m = enter(manager, function, claim);
    if (m == nullptr) return RAVLIN_C_INVALID;
    if (public_key == nullptr) return invalid(function, "null key");
    return guarded(function, RAVLIN_C_FAILED,
                   [&] { return GetRavlinStaticKey(m->manager, public_key); });
}

int ravlin_manager_pin_server_key(ravlin_manager* manager, const unsigned char public_key[32]) {
    const char* function = "ravlin_manager_pin_server_key";
    Claim claim;
    ManagerObject* m = enter(manager, function, claim);
    if (m == nullptr) return RAVLIN_C_INVALID;
    if (public_key == nullptr) return invalid(function, "null key");
    return guarded(function, RAVLIN_C_FAILED,
                   [&] { return PinRavlinServerKey(m->manager, public_key); });
}

int ravlin_manager_get_info(ravlin_manager* manager, ravlin_manager_info* info) {
    const char* function = "ravlin_manager_get_info";
    Claim claim;
    ManagerObject* m = enter(manager, function, claim);
    if (m == nullptr) return RAVLIN_C_INVALID;
    if (info == nullptr) return invalid(function, "null info");
    return guarded(function, RAVLIN_C_FAILED, [&] {
        RavlinManagerInfo full{};
        // The host sets info->size before the call. With the smaller of the two sizes, a host
        // whose record is shorter than ours gets just the leading part, and nothing past its end
        // is written.
        full.size = std::min<unsigned int>(info->size, sizeof full);
        const int r = GetRavlinManagerInfo(m->manager, &full);
        // The host's record stays untouched on a result other than 1. On success its `size` is
        // overwritten too, since that field is part of the copy.
        if (r == 1) std::memcpy(info, &full, full.size);
        return r;
    });
}

int ravlin_socket_get_message(ravlin_socket* socket, void* data, unsigned int size) {
    const char* function = "ravlin_socket_get_message";
    Claim claim;
    SocketObject* s = enter(socket, function, claim);
    if (s == nullptr) return RAVLIN_C_INVALID;
    if (data == nullptr && size > 0) return invalid(function, "null data");
    // The manager was disposed, so there is no ISocket to ask. This -1 records no last-error text,
    // unlike the refusals above.
    if (s->socket == nullptr) return -1;
    return guarded(function, RAVLIN_C_FAILED, [&] {
        // An empty message may be taken with no buffer at all.
        unsigned char none = 0;
        return s->socket->get_message(data != nullptr ? data : &none, size);
    });
}

extern "C++" {
namespace {

// The checks both put calls share; `send` puts the message on the socket.
template <typename Send>
int put_checked(ravlin_socket* socket, const void* data, unsigned int size, const char* function,
                Send send) {
    // The enclosing extern "C++" is needed because a template cannot have C linkage. The claim
    // lasts until this function returns, so it covers the whole of `send`.
    Claim claim;
    SocketObject* s = enter(socket, function, claim);
    if (s == nullptr) return RAVLIN_C_INVALID;
    if (data == nullptr && size > 0) return invalid(function, "null data");
    // Lengths from 2147483648 up are turned away before the library sees them, and without an
    // error text.
    if (size > static_cast<unsigned int>(INT_MAX)) return -1;
    if (s->socket == nullptr) return -1;
    return guarded(function, RAVLIN_C_FAILED, [&] {
        const unsigned char none = 0;
        // An empty message with no buffer still gets a valid address. The size is not passed on
        // here: the callers' lambdas carry it themselves.
        return send(s->socket, data != nullptr ? data : &none);
    });
}

}  // namespace
}

int ravlin_socket_put_message(ravlin_socket* socket, const void* data, unsigned int size) {
    return put_checked(socket, data, size, "ravlin_socket_put_message",
                       [&](ISocket* s, const void* bytes) { return s->put_message(bytes, size); });
}

int ravlin_socket_put(ravlin_socket* socket, const void* data, unsigned int size,
                      unsigned int delivery, unsigned int lane) {
    return put_checked(socket, data, size, "ravlin_socket_put", [&](ISocket* s, const void* bytes) {
        return PutRavlinMessage(s, bytes, size, delivery, lane);
    });
}

int ravlin_socket_can_put(ravlin_socket* socket, unsigned int size) {
    Claim claim;
    SocketObject* s = enter(socket, "ravlin_socket_can_put", claim);
    if (s == nullptr) return RAVLIN_C_INVALID;
    // Nothing can be queued on a socket whose manager is gone, so this is a plain "no" and not an
    // error.
    if (s->socket == nullptr) return 0;
    return guarded("ravlin_socket_can_put", RAVLIN_C_FAILED,
                   [&] { return CanPutRavlinMessage(s->socket, size); });
}

int ravlin_socket_is_closed(ravlin_socket* socket) {
    Claim claim;
    SocketObject* s = enter(socket, "ravlin_socket_is_closed", claim);
    if (s == nullptr) return RAVLIN_C_INVALID;
    // A socket that has lost its manager counts as closed, so a host loop that tests for this can
    // go on to delete the handle.
    if (s->socket == nullptr) return 1;
    return guarded("ravlin_socket_is_closed", RAVLIN_C_FAILED,
                   [&] { return s->socket->is_closed() ? 1 : 0; });
}

int ravlin_socket_address(ravlin_socket* socket, unsigned int* ipv4, unsigned short* port) {
    const char* function = "ravlin_socket_address";
    Claim claim;
    SocketObject* s = enter(socket, function, claim);
    if (s == nullptr) return RAVLIN_C_INVALID;
    if (ipv4 == nullptr || port == nullptr) return invalid(function, "null result pointer");
    if (s->socket == nullptr) return invalid(function, "the socket's manager was disposed");
    return guarded(function, RAVLIN_C_FAILED, [&] {
        // The address and port are in network order: most significant byte first.
        const sockaddr_in a = s->socket->address();
        // Going through bytes gives the same numbers whatever the machine's byte order. Port bytes
        // 0x1F and 0x90 become 0x1F90, which is 8080; address bytes 1, 2, 3, 4 become 0x01020304.
        // The first byte is widened to unsigned because shifting 128 or more by 24 would overflow
        // an int.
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
    Claim claim;
    SocketObject* s = enter(socket, function, claim);
    if (s == nullptr) return RAVLIN_C_INVALID;
    if (family == nullptr || address == nullptr || port == nullptr) {
        return invalid(function, "null result pointer");
    }
    if (s->socket == nullptr) return invalid(function, "the socket's manager was disposed");
    return guarded(function, RAVLIN_C_FAILED, [&] {
        sockaddr_storage full{};
        // The host's three outputs have not been written at this point, so they keep their old
        // values on -1.
        if (GetRavlinSocketAddress(s->socket, &full) != 1) return -1;
        // An IPv4 address fills the first 4 bytes; this leaves the other 12 zero.
        std::memset(address, 0, 16);
        unsigned char p[2];
        if (full.ss_family == AF_INET6) {
            sockaddr_in6 a;
            // Copying into the right structure avoids reading the generic one through a pointer of
            // another type.
            std::memcpy(&a, &full, sizeof a);
            std::memcpy(address, &a.sin6_addr, 16);
            std::memcpy(p, &a.sin6_port, 2);
            *family = 6;
        } else {
            // Whatever is not AF_INET6 is read as IPv4.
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
    Claim claim;
    SocketObject* s = enter(socket, function, claim);
    if (s == nullptr) return RAVLIN_C_INVALID;
    if (s->socket == nullptr) return invalid(function, "the socket's manager was disposed");
    return guarded(function, RAVLIN_C_FAILED, [&] {
        std::unique_ptr<CNotify> next;
        if (notify != nullptr) next = std::make_unique<CNotify>(socket, notify, user);
        // The new notifier, or null, goes in before the next line frees the old one, so the
        // ISocket does not keep a dangling pointer. A callback may replace itself this way,
        // because on_activity touches nothing after the callback returns.
        SetRavlinSocketNotify(s->socket, next.get());
        s->notify = std::move(next);
        return RAVLIN_C_OK;
    });
}

int ravlin_socket_get_info(ravlin_socket* socket, ravlin_socket_info* info) {
    const char* function = "ravlin_socket_get_info";
    Claim claim;
    SocketObject* s = enter(socket, function, claim);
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
            // There is no ISocket to fill the record, so it is made up here. -1 marks figures that
            // are not available, where 0 could pass for a measurement. Fields not named here keep
            // what full{} gave them.
            full.state = RS_closed;
            full.closeReason = RC_disposed;
            full.roundTripTime = full.roundTripVariance = -1;
            full.packetsSent = full.packetsLost = full.packetsRetransmitted = -1;
            full.congestionWindow = full.bytesInFlight = full.packetsRejected = -1;
        }
        if (r == 1) std::memcpy(info, &full, full.size);
        return r;
    });
}

int ravlin_socket_peer_key(ravlin_socket* socket, unsigned char public_key[32]) {
    const char* function = "ravlin_socket_peer_key";
    Claim claim;
    SocketObject* s = enter(socket, function, claim);
    if (s == nullptr) return RAVLIN_C_INVALID;
    if (public_key == nullptr) return invalid(function, "null key");
    // No peer key is available without an ISocket; public_key is left as it was.
    if (s->socket == nullptr) return 0;
    return guarded(function, RAVLIN_C_FAILED,
                   [&] { return GetRavlinPeerKey(s->socket, public_key); });
}

int ravlin_socket_shutdown(ravlin_socket* socket) {
    Claim claim;
    SocketObject* s = enter(socket, "ravlin_socket_shutdown", claim);
    if (s == nullptr) return RAVLIN_C_INVALID;
    if (s->socket == nullptr) return -1;
    return guarded("ravlin_socket_shutdown", RAVLIN_C_FAILED,
                   [&] { return ShutdownRavlinSocket(s->socket); });
}

int ravlin_socket_delete(ravlin_socket* socket) {
    Claim claim;
    SocketObject* s = enter(socket, "ravlin_socket_delete", claim);
    if (s == nullptr) return RAVLIN_C_INVALID;
    // The handle goes first, so no other call can find the object while it is taken apart.
    remove_live(socket);
    std::unique_ptr<SocketObject> owned(s);
    // Must come before detach, which nulls the owner. Left in the set, the freed object would be
    // visited when the manager is disposed.
    if (s->owner != nullptr) s->owner->sockets.erase(s);
    return guarded("ravlin_socket_delete", RAVLIN_C_FAILED, [&] {
        // The CNotify is part of `owned`, which is freed on return, so the notifier address the
        // ISocket holds stays valid through its destructor. After a dispose, detach returns null
        // and the delete does nothing.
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
        auto handle = std::make_unique<TypeObject>();
        handle->type = std::make_unique<ravlin::CType>(name, instance_size);
        // Taken once the type has been built, and held for both table updates, so another thread
        // sees the handle and the size together.
        std::lock_guard<std::mutex> lock(registry().mutex);
        ravlin_type* live = handle_of<ravlin_type>(registry().add(Kind::type, handle.get()));
        // nested_size reads this when another type nests this one by name. Creating a type under
        // the same name again replaces the size.
        registry().typeSizes[name] = instance_size;
        handle.release();
        return live;
    });
}

int ravlin_type_add_int(ravlin_type* type, const char* name, unsigned int offset, int min,
                        int max) {
    return add_member(type, name, "ravlin_type_add_int", [&](ravlin::CType& t, const char* n) {
        // The 4 is the width in bytes of the member in the host's structure. Both checks throw
        // before addInt runs, so a refusal adds no member.
        t.check_room(offset, 4);
        ravlin::CType::check_int(min, max);
        t.description().addInt(n, offset, min, max);
    });
}

int ravlin_type_add_uint(ravlin_type* type, const char* name, unsigned int offset, int bits) {
    return add_member(type, name, "ravlin_type_add_uint", [&](ravlin::CType& t, const char* n) {
        t.check_room(offset, 4);
        // The kind selects the limit: 33 bits are refused here but accepted for a 64-bit member.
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
    // add_member checks the type again; asking here as well makes a bad type handle the reported
    // reason ahead of a null type name.
    if (open_type(type, function) == nullptr) return RAVLIN_C_INVALID;
    if (type_name == nullptr) return invalid(function, "null type name");
    return add_member(type, name, function, [&](ravlin::CType& t, const char* n) {
        // nested_size takes the registry's lock, which is free at this point because add_member's
        // own lookup has already let it go.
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
        // The element comes first because it supplies the byte size that check_array needs. The
        // type owns it, so if check_array then refuses the array, it stays unused until the type
        // goes.
        IMarshaller* m =
            t.element(element->kind, element->min, element->max, element->bits, element->fmin,
                      element->fmax, element->precision, element->max_len, &size);
        t.check_array(offset, stride, max_count, count_offset, size);
        t.description().addArrayOf(m, n, offset, stride, max_count, count_offset);
    });
}

int ravlin_type_register(ravlin_type* type, int id) {
    const char* function = "ravlin_type_register";
    TypeObject* t = open_type(type, function);
    if (t == nullptr) return RAVLIN_C_INVALID;
    // A description without members marshals nothing: every marshal would fail.
    if (t->type->memberCount() == 0) return invalid(function, "the type has no members");
    return guarded(function, RAVLIN_C_FAILED, [&] {
        // The marshal manager gets a raw pointer into this type, so from here the type may neither
        // change nor be freed.
        IMarshalManager::instance()->registerMarshaller(t->type->name(), id, t->type.get());
        // Set after the registration has returned: if that throws, the type stays open and can
        // still be corrected or deleted.
        t->registered = true;
        std::lock_guard<std::mutex> lock(registry().mutex);
        // Ownership passes to the registry, but the handle stays live, so the host can go on
        // marshalling through it.
        registry().registeredTypes.emplace_back(t);
        return RAVLIN_C_OK;
    });
}

int ravlin_type_delete(ravlin_type* type) {
    // open_type refuses a registered type, which the marshal manager still points at.
    TypeObject* t = open_type(type, "ravlin_type_delete");
    if (t == nullptr) return RAVLIN_C_INVALID;
    remove_live(type);
    delete t;
    return RAVLIN_C_OK;
}

int ravlin_marshal_startup(void) {
    return guarded("ravlin_marshal_startup", RAVLIN_C_FAILED, [&] {
        // A non-null result is the failure text. It is recorded as the last error, while null
        // means success.
        if (const char* failure = IMarshalManager::startup()) {
            set_last_error("ravlin_marshal_startup", failure);
            return RAVLIN_C_FAILED;
        }
        return RAVLIN_C_OK;
    });
}

int ravlin_type_max_marshalled_size(ravlin_type* type) {
    // Uses checked, not open_type, so the size can be read both before and after registration.
    TypeObject* t = checked(type, "ravlin_type_max_marshalled_size");
    if (t == nullptr) return RAVLIN_C_INVALID;
    return guarded("ravlin_type_max_marshalled_size", RAVLIN_C_FAILED,
                   [&] { return clamp_size(t->type->maxMarshalledSize()); });
}

int ravlin_type_schema_text(ravlin_type* type, char* text, unsigned int size) {
    const char* function = "ravlin_type_schema_text";
    TypeObject* t = checked(type, function);
    if (t == nullptr) return RAVLIN_C_INVALID;
    // A host can call with null and 0 to learn the length, then again with a buffer one byte
    // longer than that for the closing zero.
    if (text == nullptr && size > 0) return invalid(function, "null text");
    return guarded(function, RAVLIN_C_FAILED,
                   [&] { return copy_text(t->type->schemaText(), text, size); });
}

int ravlin_type_fingerprint(ravlin_type* type, unsigned long long* fingerprint) {
    const char* function = "ravlin_type_fingerprint";
    TypeObject* t = checked(type, function);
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
        // Looks the type up by name in the marshal manager instead of through a handle, so it also
        // serves types described in C++.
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
    TypeObject* t = checked(type, function);
    if (t == nullptr) return RAVLIN_C_INVALID;
    if (instance == nullptr) return invalid(function, "null instance");
    if (buffer == nullptr && size > 0) return invalid(function, "null buffer");
    return guarded(function, RAVLIN_C_FAILED, [&] {
        unsigned char none = 0;
        // A null buffer is replaced by a valid address with length 0. The length is held to
        // INT_MAX, so a size of 3000000000 offers the marshaller 2147483647 bytes.
        Block block(buffer != nullptr ? buffer : &none,
                    static_cast<unsigned int>(clamp_size(size)));
        return clamp_size(t->type->marshal(instance, block));
    });
}

int ravlin_type_demarshal(ravlin_type* type, const void* buffer, unsigned int size,
                          void* instance) {
    const char* function = "ravlin_type_demarshal";
    TypeObject* t = checked(type, function);
    if (t == nullptr) return RAVLIN_C_INVALID;
    if (instance == nullptr) return invalid(function, "null instance");
    if (buffer == nullptr && size > 0) return invalid(function, "null buffer");
    return guarded(function, RAVLIN_C_FAILED, [&] {
        unsigned char none = 0;
        // The block only reads from the caller's bytes.
        Block block(buffer != nullptr ? const_cast<void*>(buffer) : &none,
                    static_cast<unsigned int>(clamp_size(size)));
        // The result is cut to INT_MAX as in ravlin_type_marshal. An exception from a refused
        // value becomes RAVLIN_C_FAILED, with the reason left for ravlin_last_error.
        return clamp_size(t->type->demarshal(block, instance));
    });
}

}  // extern "C"
