// The manager's part of an error report's scope, for the error subsystem.
#include "../errors/reporting.h"
#include "socket.h"

namespace ravlin {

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

}  // namespace ravlin
