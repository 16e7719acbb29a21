// A game host on sessions over UDP: one session per player carries its chat
// (reliable, in order) on lane 0 and its snapshots (unreliable, only the newest
// counts) on lane 1; the player leaves in order.
#include <cstdio>

#include <ravlin/ravlin.h>

int main() {
    // [server]
    RavlinSettings settings;
    settings.accepting = true;
    settings.port = 4000;
    settings.keepAliveInterval = 0.2;
    settings.peerTimeout = 1.5;
    ISocketManager* server = CreateRavlinSessions(&settings);  // the client must use sessions too
    if (server == nullptr) return 1;
    SetRavlinOption(server, RO_sessionLaneWeight0, 4);  // chat before snapshots when both wait
    // [/server]

    RavlinSettings clientSettings;
    ISocketManager* client = CreateRavlinSessions(&clientSettings);
    ISocket* player = nullptr;
    if (client == nullptr || ConnectRavlin(client, "127.0.0.1", 4000, 0, &player) != 1) return 1;

    // [put]
    const char chat[] = "hello";
    PutRavlinMessage(player, chat, sizeof chat - 1, RD_reliableOrdered, 0);  // as put_message
    const unsigned char snapshot[64] = {};
    PutRavlinMessage(player, snapshot, sizeof snapshot, RD_unreliableSequenced, 1);
    // [/put]

    ISocket* peer = nullptr;
    ISocket* active[16];
    for (int i = 0; i < 500 && peer == nullptr; ++i) {
        client->poll(0.002, active, 16);
        server->poll(0.002, active, 16);
        server->accept(&peer, 1);
    }
    // [leave]
    ShutdownRavlinSocket(player);  // what is queued is delivered first
    for (int i = 0; i < 500 && !(player->is_closed() && peer != nullptr && peer->is_closed());
         ++i) {
        client->poll(0.002, active, 16);
        server->poll(0.002, active, 16);
    }
    if (peer != nullptr) {
        RavlinSocketInfo info;
        info.size = sizeof info;
        GetRavlinSocketInfo(peer, &info);
        // RC_peerClosed: the player left in order; its last messages are still readable.
        std::printf("closed, reason %d\n", info.closeReason);
    }
    // [/leave]
    delete peer;
    delete player;
    client->dispose();
    server->dispose();
    return 0;
}
