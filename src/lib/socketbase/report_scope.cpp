// The manager's part of an error report's scope, registered with the error subsystem.
#include "../errors/reporting.h"
#include "socket.h"

namespace ravlin {
namespace {

IErrorNotify* manager_error_notify(const SocketManager* mgr) {
    return mgr->settings_.errorNotify;
}

bool manager_debug(const SocketManager* mgr) {
    return mgr->settings_.debug;
}

LineLimiter& manager_lines(SocketManager* mgr) {
    return mgr->debugLines_;
}

// Every ISocket the library hands out is a ravlin::Socket.
SocketManager* socket_manager(const ISocket* socket) {
    return static_cast<const Socket*>(socket)->mgr_;
}

constexpr ManagerScope kManagerScope{manager_error_notify, manager_debug, manager_lines,
                                     socket_manager};

}  // namespace

void register_manager_scope() {
    // Once, and safe when managers are made on several threads at a time.
    static const bool registered = (set_manager_scope(kManagerScope), true);
    (void)registered;
}

}  // namespace ravlin
