// The few places where the host API meets session managers: each hook returns
// true when its argument is a session manager or socket and it did the call.
#ifndef RAVLIN_SESSION_SESSION_HOOKS_H
#define RAVLIN_SESSION_SESSION_HOOKS_H

#include "ravlin/host.h"

namespace ravlin {
namespace session {

bool hook_local_port(ISocketManager* manager, unsigned short* port);
/// Fills every field of `full` but `size`.
bool hook_socket_info(ISocket* socket, RavlinSocketInfo* full);
bool hook_manager_info(ISocketManager* manager, RavlinManagerInfo* full);
bool hook_connect(ISocketManager* manager, const char* host, unsigned short port, double timeout,
                  ISocket** socket, int* result);
bool hook_option(ISocketManager* manager, int option, double value, int* result);
bool hook_shutdown(ISocket* socket, int* result);
bool hook_can_put(ISocket* socket, unsigned int size, int* result);
bool hook_notify(ISocket* socket, INotify* notify);
bool hook_wait_handle(ISocketManager* manager, int* result);
bool hook_next_deadline(ISocketManager* manager, double* seconds);

}  // namespace session
}  // namespace ravlin

#endif
