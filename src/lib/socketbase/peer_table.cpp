// The peer table: its entries, the UDP ids, and the storage of sockets
// deleted during a pass.
#include "peer_table.h"

#include <new>

namespace ravlin {
namespace {

// The socket whose destructor ran last on this thread inside a pass, and the
// table that keeps its storage: the operator delete that follows at once
// hands the storage over instead of freeing it. A socket that was not made
// with new (one on the stack) is never followed by an operator delete, and
// the next destructor overwrites the mark.
struct Marked {
    const void* storage = nullptr;
    PeerTable* table = nullptr;
};
thread_local Marked t_marked;

}  // namespace

PeerTable::~PeerTable() {
    for (void* p : kept_) ::operator delete(p);
}

bool PeerTable::remove(std::uint32_t key, const Socket* s) {
    auto it = keys_.find(key);
    if (it == keys_.end() || it->second != s) return false;
    keys_.erase(it);
    return true;
}

void PeerTable::remove_address(const platform::Address& a, const Socket* s) {
    auto it = addresses_.find(a);
    if (it != addresses_.end() && it->second == s) addresses_.erase(it);
}

std::unordered_set<Socket*> PeerTable::take_handed_out() {
    std::unordered_set<Socket*> taken;
    taken.swap(handedOut_);
    return taken;
}

std::uint32_t PeerTable::next_id(platform::Handle own) {
    for (;;) {
        std::uint32_t id = nextId_++;
        if (nextId_ == 0) nextId_ = 1;
        // The all-ones value means "no handle", so it is never issued either.
        if (id == platform::kNoHandle || id == own || keys_.count(id) != 0) continue;
        return id;
    }
}

void PeerTable::release(Socket* s, const Traffic& traffic) {
    handedOut_.erase(s);
    retired_ += traffic;
    t_marked = Marked{};
    if (passes_ == 0) return;
    gone_.insert(s);
    t_marked = Marked{s, this};
}

bool PeerTable::keep_storage(void* p) {
    if (p == nullptr || t_marked.storage != p) return false;
    PeerTable* table = t_marked.table;
    t_marked = Marked{};
    table->kept_.push_back(p);
    return true;
}

void PeerTable::keep_none() {
    t_marked = Marked{};
}

void PeerTable::end_pass() {
    if (passes_ == 0 || --passes_ > 0 || gone_.empty()) return;
    gone_.clear();
    for (void* p : kept_) ::operator delete(p);
    kept_.clear();
}

}  // namespace ravlin
