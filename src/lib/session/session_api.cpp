// The host API of sessions: creating a session manager, the put with a
// delivery class and lane, and the hooks the rest of the host API calls.
#include <cstdint>

#include "../errors/reporting.h"
#include "../platform/platform.h"
#include "session_hooks.h"
#include "session_manager.h"

using ravlin::session::as_session_manager;
using ravlin::session::as_session_socket;

// Works in the order check, fill in, start, create: each failure reports itself and returns null
// before any manager exists. With null settings the same steps run on a local default set.
ISocketManager* CreateRavlinSessions(RavlinSettings* settings) {
    using namespace ravlin;
    // Lives only until this function returns, so whatever the manager keeps from the settings must
    // be a copy.
    RavlinSettings defaults;
    if (settings == nullptr) settings = &defaults;
    // The low 16 bits of the caller's version are compared with the high 16 bits of the default
    // one: a low half of 3 against a high half of 2 is refused.
    if ((settings->version & 0xFFFF) > (defaults.version >> 16)) {
        debug_output(
            "CreateRavlinSessions: Requested version is greater than supported version.\n");
        ravlin_error_from(nullptr, nullptr,
                          RavlinError(ES_catastrophic, EA_initialization, EO_unsupportedVersion));
        return nullptr;
    }
    // Zero means "use the default". The values are written into the caller's own struct, which
    // therefore changes even if a later step fails.
    if (settings->maxMessageCount == 0) settings->maxMessageCount = 50;
    if (settings->maxMessageSize == 0) settings->maxMessageSize = 1400;
    if (settings->queueSize == 0) settings->queueSize = 4000;
    // Tested after the zeros are replaced, so the defaults count too: 4000 + 1400 = 5400 passes,
    // 64200 + 1400 = 65600 does not. The sum is taken in 64 bits so that huge values cannot wrap
    // round and pass.
    if (std::uint64_t{settings->queueSize} + settings->maxMessageSize > 65536) {
        report_message(ES_error, "queueSize + maxMessageSize must be <= 65536.");
        return nullptr;
    }
    if (!platform::start_socket_layer()) {
        ravlin_error_from(nullptr, nullptr,
                          RavlinError(ES_catastrophic, EA_initialization, EO_unsupportedVersion));
        return nullptr;
    }
    return session::SessionManager::create(*settings);
}

// Session sockets get delivery class and lane passed on. Other sockets' put_message has no
// parameter for either, so only reliable ordered on lane 0 is accepted there; anything else gives
// -1 instead of being silently sent another way.
int PutRavlinMessage(ISocket* socket, const void* data, unsigned int size, unsigned int delivery,
                     unsigned int lane) {
    if (socket == nullptr) return -1;
    if (auto* s = as_session_socket(socket)) return s->put(data, size, delivery, lane);
    if (delivery != RD_reliableOrdered || lane != 0) return -1;
    return socket->put_message(data, size);
}

namespace ravlin {
namespace session {

// As in the other hooks, the return value only tells whether the object belongs to a session; on
// false the output is left untouched.
bool hook_local_port(ISocketManager* manager, unsigned short* port) {
    auto* m = as_session_manager(manager);
    if (m == nullptr) return false;
    *port = m->local_port();
    return true;
}

bool hook_socket_info(ISocket* socket, RavlinSocketInfo* full) {
    auto* s = as_session_socket(socket);
    if (s == nullptr) return false;
    s->fill_info(full);
    return true;
}

bool hook_manager_info(ISocketManager* manager, RavlinManagerInfo* full) {
    auto* m = as_session_manager(manager);
    if (m == nullptr) return false;
    m->fill_info(full);
    return true;
}

// True even when connecting failed: the outcome is in *result alone.
bool hook_connect(ISocketManager* manager, const char* host, unsigned short port, double timeout,
                  ISocket** socket, int* result) {
    auto* m = as_session_manager(manager);
    if (m == nullptr) return false;
    *result = m->connect_with(host, port, timeout, socket);
    return true;
}

bool hook_option(ISocketManager* manager, int option, double value, int* result) {
    auto* m = as_session_manager(manager);
    if (m == nullptr) return false;
    *result = m->set_option(option, value);
    // A refused option is reported here, yet the hook still returns true, because the call was
    // handled.
    if (*result < 0)
        report_message(ES_error, "SetRavlinOption: unknown option or value out of range.");
    return true;
}

// Failure is -1 here, while hook_can_put answers 0 for "no".
bool hook_shutdown(ISocket* socket, int* result) {
    auto* s = as_session_socket(socket);
    if (s == nullptr) return false;
    *result = s->shut_down() ? 1 : -1;
    return true;
}

bool hook_can_put(ISocket* socket, unsigned int size, int* result) {
    auto* s = as_session_socket(socket);
    if (s == nullptr) return false;
    *result = s->fits(size) ? 1 : 0;
    return true;
}

bool hook_notify(ISocket* socket, INotify* notify) {
    auto* s = as_session_socket(socket);
    if (s == nullptr) return false;
    s->set_notify(notify);
    return true;
}

bool hook_wait_handle(ISocketManager* manager, int* result) {
    auto* m = as_session_manager(manager);
    if (m == nullptr) return false;
    *result = m->wait_handle();
    return true;
}

bool hook_next_deadline(ISocketManager* manager, double* seconds) {
    auto* m = as_session_manager(manager);
    if (m == nullptr) return false;
    *seconds = m->seconds_to_deadline();
    return true;
}

}  // namespace session
}  // namespace ravlin
