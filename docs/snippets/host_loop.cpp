// A TCP echo server: every message a peer sends comes back to it.
#include <vector>

#include <ravlin/ravlin.h>

int main() {
    RavlinSettings settings;  // TCP, limits 50 messages / 1400 bytes / 4000 bytes per queue
    settings.port = 4000;
    settings.accepting = true;         // listen for peers
    settings.keepAliveInterval = 1.0;  // an empty message after 1 s without sending
    settings.peerTimeout = 5.0;        // close a peer silent for 5 s
    ISocketManager* manager = CreateRavlin(&settings);
    if (!manager) return 1;

    std::vector<ISocket*> peers;  // the host owns every socket it is handed
    for (int round = 0; round < 1000; ++round) {
        ISocket* active[16];
        int count = manager->poll(0.01, active, 16);  // all I/O happens in here
        ISocket* fresh[16];
        for (int i = 0, n = manager->accept(fresh, 16); i < n; ++i) peers.push_back(fresh[i]);
        for (int i = 0; i < count; ++i) {
            char message[1400];
            // Take a message only while its reply fits: the rest waits in the
            // peer's queue, and poll lists the peer again once it has sent some.
            for (int len; CanPutRavlinMessage(active[i], sizeof message) == 1 &&
                          (len = active[i]->get_message(message, sizeof message)) >= 0;)
                if (len > 0) active[i]->put_message(message, len);  // 0 bytes: a keep-alive
        }
        for (auto it = peers.begin(); it != peers.end();)  // forget closed peers
            if ((*it)->is_closed()) {
                delete *it;
                it = peers.erase(it);
            } else {
                ++it;
            }
    }
    for (ISocket* peer : peers) delete peer;  // deleting closes
    manager->dispose();
}
