/*
 * Builds the demo's socket managers from one set of settings and sends text through them. The
 * switch for sessions is shared by the whole process and read at each call, so it must be set
 * before the first manager is made.
 */
#include "protocol.h"

namespace demo {

bool& chat_in_sessions() {
    static bool sessions = false;
    return sessions;
}

Manager make_manager(bool tcp, bool accepting, unsigned short port, IErrorNotify* notify) {
    RavlinSettings settings;
    settings.maxMessageCount = 256;
    settings.maxMessageSize = kMaxMessage;
    settings.queueSize = 16384;
    settings.reliable = tcp;
    settings.accepting = accepting;
    settings.port = port;
    settings.debug = false;  // reports go to `notify`, so nothing is printed behind our back
    settings.keepAliveInterval = kKeepAlive;
    settings.peerTimeout = kPeerTimeout;
    settings.errorNotify = notify;
    // The states' manager stays plain UDP in either mode.
    if (tcp && chat_in_sessions()) return Manager(CreateRavlinSessions(&settings));
    return Manager(CreateRavlin(&settings));
}

bool send_text(ISocket& socket, const std::string& text) {
    return socket.put_message(text.data(), static_cast<unsigned int>(text.size())) >= 0;
}

}  // namespace demo
