// Stand-ins for the poll loop, the listening handlers, connect and accept, so
// that the library links until their real definitions arrive.
#include "socket.h"
#include "socket_manager.h"

namespace ravlin {

int SocketManager::poll(double /*timeout*/, ISocket** /*active*/, int /*maxActive*/) {
    return 0;
}

int SocketManager::accept(ISocket** /*sockets*/, int /*count*/) {
    return 0;
}

int SocketManager::connect(const char* /*host*/, unsigned short /*port*/, ISocket** socket) {
    if (socket != nullptr) *socket = nullptr;
    return -1;
}

void SocketManager::check_timeouts() {}

bool SocketManager::handle_listening_read(unsigned /*maxActive*/) {
    return true;
}

bool SocketManager::handle_listening_write(int /*maxActive*/) {
    return true;
}

bool SocketManager::handle_listening_except(int /*maxActive*/) {
    return true;
}

}  // namespace ravlin
