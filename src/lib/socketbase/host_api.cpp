// The host API: the bound port, socket and manager figures, options, the
// connect that does not block and the orderly close.
#include <cmath>

#include "../errors/reporting.h"
#include "ravlin/host.h"
#include "socket.h"
#include "socket_manager.h"

namespace ravlin {
namespace {

// Every ISocketManager and ISocket the library hands out is one of its own.
SocketManager* manager_of(ISocketManager* manager) {
    return static_cast<SocketManager*>(manager);
}

int refuse_option(SocketManager* mgr, const char* text) {
    RavlinError error(ES_error, EA_initialization, EO_invalidParameters);
    error.setText(text);
    ravlin_error_from(nullptr, mgr, error);
    return -1;
}

}  // namespace
}  // namespace ravlin

unsigned short GetRavlinLocalPort(ISocketManager* manager) {
    using namespace ravlin;
    if (manager == nullptr) return 0;
    SocketManager* mgr = manager_of(manager);
    if (mgr->listening_ == kNoHandle) return 0;
    return platform::local_port(mgr->listening_);
}

int GetRavlinSocketInfo(ISocket* socket, RavlinSocketInfo* info) {
    (void)socket;
    (void)info;
    return -1;
}

int GetRavlinManagerInfo(ISocketManager* manager, RavlinManagerInfo* info) {
    (void)manager;
    (void)info;
    return -1;
}

int ConnectRavlin(ISocketManager* manager, const char* host, unsigned short port, double timeout,
                  ISocket** socket) {
    (void)manager;
    (void)host;
    (void)port;
    (void)timeout;
    if (socket != nullptr) *socket = nullptr;
    return -1;
}

int SetRavlinOption(ISocketManager* manager, int option, double value) {
    using namespace ravlin;
    if (manager == nullptr) return refuse_option(nullptr, "SetRavlinOption: no manager.");
    SocketManager* mgr = manager_of(manager);
    // Written so that a value that is not a number fails every range.
    switch (option) {
        case RO_maxPending:
            if (!(value >= 1 && value <= 1048576) || value != std::floor(value)) {
                return refuse_option(mgr,
                                     "RO_maxPending must be a whole number from 1 to 1048576.");
            }
            mgr->maxPending_ = static_cast<std::uint32_t>(value);
            return 1;
        case RO_pendingTimeout:
            if (!(value >= 0 && value <= 86400)) {
                return refuse_option(mgr, "RO_pendingTimeout must be from 0 to 86400 seconds.");
            }
            mgr->pendingTimeout_ = value;
            return 1;
        case RO_connectTimeout:
            if (!(value >= 0.001 && value <= 86400)) {
                return refuse_option(mgr, "RO_connectTimeout must be from 0.001 to 86400 seconds.");
            }
            mgr->connectTimeout_ = value;
            return 1;
        default:
            return refuse_option(mgr, "SetRavlinOption: unknown option.");
    }
}

int ShutdownRavlinSocket(ISocket* socket) {
    (void)socket;
    return -1;
}
