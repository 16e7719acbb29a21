// The set of peers that may have messages queued, and each peer's mark in it.
#include "output_set.h"

#include "socket.h"

namespace ravlin {

void OutputSet::list(Socket* s) {
    if (s->listedOutput_) return;
    s->listedOutput_ = true;
    keys_.insert(s->handle_);
}

void OutputSet::strike(Socket* s) {
    if (!s->listedOutput_) return;
    s->listedOutput_ = false;
    keys_.erase(s->handle_);
}

OutputSet::const_iterator OutputSet::strike(const_iterator it, Socket* s) {
    if (s != nullptr) s->listedOutput_ = false;
    return keys_.erase(it);
}

void OutputSet::unmark(Socket* s) {
    s->listedOutput_ = false;
}

}  // namespace ravlin
