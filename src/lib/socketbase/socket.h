// One peer of a socket manager. Internal to the library.
#ifndef RAVLIN_SOCKET_H
#define RAVLIN_SOCKET_H

#include <cstdint>

#include "ravlin/buffer.h"
#include "socket_manager.h"

namespace ravlin {

class Socket : public ISocket {
public:
    Socket(SocketManager* mgr, Handle handle, const sockaddr_in& addr);
    ~Socket() override;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    sockaddr_in address() override { return addr_; }
    int get_message(void* data, unsigned int size) override;
    int put_message(const void* data, unsigned int size) override;
    bool is_closed() override { return closed_; }

    void close();
    bool has_output();
    bool has_room();
    bool do_read();
    bool do_write();
    bool do_except();

    SocketManager* mgr_;
    INotify* notify_;
    Handle handle_;
    bool closed_;
    bool accepted_;
    sockaddr_in addr_;
    Buffer bufIn_;
    Buffer bufOut_;
    double lastRecv_;
    double lastSend_;
    unsigned char* staging_;
    std::uint32_t stagingLen_;
};

}  // namespace ravlin

#endif
