// The settings record and the library's entry point for the socket layer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "../errors/reporting.h"
#include "../platform/platform.h"
#include "../session/session_hooks.h"
#include "socket.h"
#include "socket_manager.h"

// The record crosses the library boundary, so its layout is part of the interface.
static_assert(sizeof(RavlinSettings) == 56, "RavlinSettings must be 56 bytes");
static_assert(offsetof(RavlinSettings, size) == 0);
static_assert(offsetof(RavlinSettings, version) == 4);
static_assert(offsetof(RavlinSettings, maxMessageCount) == 8);
static_assert(offsetof(RavlinSettings, maxMessageSize) == 12);
static_assert(offsetof(RavlinSettings, queueSize) == 16);
static_assert(offsetof(RavlinSettings, port) == 20);
static_assert(offsetof(RavlinSettings, reliable) == 22);
static_assert(offsetof(RavlinSettings, accepting) == 23);
static_assert(offsetof(RavlinSettings, debug) == 24);
static_assert(offsetof(RavlinSettings, keepAliveInterval) == 32);
static_assert(offsetof(RavlinSettings, peerTimeout) == 40);
static_assert(sizeof(void*) != 8 || offsetof(RavlinSettings, errorNotify) == 48,
              "errorNotify fills offsets 48 to 55 with 8-byte pointers");

namespace ravlin {
namespace {

constexpr unsigned kDefaultMessageCount = 50;
constexpr unsigned kDefaultMessageSize = 1400;
constexpr unsigned kDefaultQueueSize = 4000;
constexpr std::uint64_t kQueueLimit = 65536;

// Set once the platform's socket layer has started; never cleared.
bool g_socketLayerStarted = false;

void default_limit(unsigned* field, unsigned value, const char* name) {
    if (*field != 0) return;
    *field = value;
    report_message(ES_note, "Setting %s to %u.", name, value);
}

bool start_socket_layer_once() {
    if (g_socketLayerStarted) return true;
    if (!platform::start_socket_layer()) return false;
    g_socketLayerStarted = true;
    return true;
}

}  // namespace
}  // namespace ravlin

RavlinSettings::RavlinSettings() {
    // Zero the padding too: the host may hand the record on byte for byte.
    std::memset(static_cast<void*>(this), 0, sizeof *this);
    size = sizeof(RavlinSettings);
    version = 0x13001300;
    reliable = true;
    debug = true;
}

ISocketManager* CreateRavlin(RavlinSettings* settings) {
    using namespace ravlin;
    RavlinSettings defaults;
    if (settings == nullptr) settings = &defaults;

    if ((settings->version & 0xFFFF) > (defaults.version >> 16)) {
        debug_output("CreateRavlin: Requested version is greater than supported version.\n");
        ravlin_error_from(nullptr, nullptr,
                          RavlinError(ES_catastrophic, EA_initialization, EO_unsupportedVersion));
        return nullptr;
    }
    process_debug_flag() = settings->debug;

    default_limit(&settings->maxMessageCount, kDefaultMessageCount, "maxMessageCount");
    default_limit(&settings->maxMessageSize, kDefaultMessageSize, "maxMessageSize");
    default_limit(&settings->queueSize, kDefaultQueueSize, "queueSize");

    // Added in 64 bits: a 32-bit sum could wrap below the limit and let huge
    // queues and messages through.
    if (std::uint64_t{settings->queueSize} + settings->maxMessageSize > kQueueLimit) {
        report_message(ES_error, "queueSize + maxMessageSize must be <= 65536.");
        return nullptr;
    }

    if (!start_socket_layer_once()) {
        debug_output("CreateRavlin: WSAStartup() returned error.\n");
        ravlin_error_from(nullptr, nullptr,
                          RavlinError(ES_catastrophic, EA_initialization, EO_unsupportedVersion));
        return nullptr;
    }

    auto mgr = std::make_unique<SocketManager>();
    if (!mgr->open(settings)) {
        mgr.release()->dispose();  // dispose frees the manager
        return nullptr;
    }
    return mgr.release();
}

void SetRavlinSocketNotify(ISocket* socket, INotify* notify) {
    if (socket == nullptr || ravlin::session::hook_notify(socket, notify)) return;
    // Every ISocket the library hands out is a ravlin::Socket.
    static_cast<ravlin::Socket*>(socket)->notify_ = notify;
}
