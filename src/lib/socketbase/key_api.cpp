// The host API of sealed sessions' keys: generating a pair, the manager's own
// static key, the pinned server key and the peer's proven key. Reports name the
// call and the fault, never a key's bytes.
#include <algorithm>

#include "../crypto/keys.h"
#include "../errors/reporting.h"
#include "../session/session_manager.h"
#include "ravlin/host.h"
#include "socket.h"
#include "socket_manager.h"

namespace ravlin {
namespace {

int refuse_key(SocketManager* mgr, int option, const char* text) {
    RavlinError error(ES_error, EA_initialization, option);
    error.setText(text);
    ravlin_error_from(nullptr, mgr, error);
    return -1;
}

// The refusal of a build without libsodium, or -1 when there is nothing to refuse.
int refuse_unavailable(SocketManager* mgr, const char* call) {
    std::string text = call;
    text += ": this build of Ravlin has no sealed sessions (built without libsodium).";
    return refuse_key(mgr, EO_unsupportedPlatform, text.c_str());
}

// A session manager's keys seal its sessions; a plain manager keeps them only.
struct KeysOf {
    ManagerKeys* keys = nullptr;
    session::SessionManager* sessions = nullptr;
    SocketManager* plain = nullptr;  // where reports go
};

KeysOf keys_of(ISocketManager* manager) {
    KeysOf k;
    if (manager == nullptr) return k;
    if (auto* s = session::as_session_manager(manager)) {
        k.sessions = s;
        k.keys = &s->keys();
    } else {
        k.plain = static_cast<SocketManager*>(manager);
        k.keys = &k.plain->keys_;
    }
    return k;
}

}  // namespace
}  // namespace ravlin

int GenerateRavlinKeyPair(unsigned char* publicKey, unsigned char* secretKey) {
    using namespace ravlin;
    if (!crypto::available()) return refuse_unavailable(nullptr, "GenerateRavlinKeyPair");
    if (publicKey == nullptr || secretKey == nullptr) {
        return refuse_key(nullptr, EO_invalidParameters, "GenerateRavlinKeyPair: a null key.");
    }
    return crypto::generate_key_pair(publicKey, secretKey) ? 1 : -1;
}

int SetRavlinStaticKey(ISocketManager* manager, const unsigned char* secretKey) {
    using namespace ravlin;
    KeysOf k = keys_of(manager);
    if (!crypto::available()) return refuse_unavailable(k.plain, "SetRavlinStaticKey");
    if (manager == nullptr || secretKey == nullptr) {
        return refuse_key(k.plain, EO_invalidParameters, "SetRavlinStaticKey: a null argument.");
    }
    if (!k.keys->set_static(secretKey)) {
        return refuse_key(k.plain, EO_invalidParameters,
                          "SetRavlinStaticKey: the secret gives no usable key.");
    }
    if (k.sessions) k.sessions->seal_with_keys();
    return 1;
}

int GetRavlinStaticKey(ISocketManager* manager, unsigned char* publicKey) {
    using namespace ravlin;
    if (manager == nullptr || publicKey == nullptr) return -1;
    const ManagerKeys& keys = *keys_of(manager).keys;
    if (!keys.has_static()) return 0;
    std::copy(keys.static_public().begin(), keys.static_public().end(), publicKey);
    return 1;
}

int PinRavlinServerKey(ISocketManager* manager, const unsigned char* publicKey) {
    using namespace ravlin;
    KeysOf k = keys_of(manager);
    if (!crypto::available()) return refuse_unavailable(k.plain, "PinRavlinServerKey");
    if (manager == nullptr || publicKey == nullptr) {
        return refuse_key(k.plain, EO_invalidParameters, "PinRavlinServerKey: a null argument.");
    }
    k.keys->pin_server(publicKey);
    if (k.sessions) k.sessions->seal_with_keys();
    return 1;
}

int GetRavlinPeerKey(ISocket* socket, unsigned char* publicKey) {
    using namespace ravlin;
    if (socket == nullptr || publicKey == nullptr) return -1;
    // Only sealed sessions prove a peer's key; no other socket has one.
    auto* s = session::as_session_socket(socket);
    return s != nullptr && s->peer_key(publicKey) ? 1 : 0;
}
