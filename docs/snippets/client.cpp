// A client: connects to a server, sends one message, and is told by an INotify
// when something arrives.
#include <cstdio>

#include <ravlin/ravlin.h>

// [notify]
class Inbox : public INotify {
  public:
    explicit Inbox(ISocket* socket) : socket_(socket) {}
    // Called at the end of each poll in which the socket had activity.
    void on_activity() override {
        char message[1400];
        for (int len; (len = socket_->get_message(message, sizeof message)) >= 0;) {
            if (len > 0) std::printf("got %d bytes\n", len);  // 0 bytes: a keep-alive
        }
        if (socket_->is_closed()) std::printf("the server has gone\n");
    }

  private:
    ISocket* socket_;
};
// [/notify]

int main() {
    // [connect]
    RavlinSettings settings;  // reliable (TCP), not accepting: no socket of its own
    ISocketManager* manager = CreateRavlin(&settings);
    ISocket* server = nullptr;
    if (!manager || manager->connect("127.0.0.1", 4000, &server) != 1) return 1;
    Inbox inbox(server);
    SetRavlinSocketNotify(server, &inbox);  // from now on, poll calls inbox instead of listing it
    server->put_message("hello", 5);
    ISocket* unused[1];
    for (int i = 0; i < 100 && !server->is_closed(); ++i) manager->poll(0.01, unused, 1);
    delete server;  // the host deletes every socket it was handed, then the manager
    manager->dispose();
    // [/connect]
}
