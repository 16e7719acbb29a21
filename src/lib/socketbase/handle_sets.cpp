// The handle sets of a manager's waits: their one allocation, growth and the
// rebuild of the set of every handle waited on.
#include "handle_sets.h"

#include <algorithm>
#include <cstddef>

namespace ravlin {
namespace {

constexpr std::uint32_t kInitialCapacity = 64;

}  // namespace

HandleSets::HandleSets() : capacity_(kInitialCapacity) {
    allocate(capacity_);
}

HandleSets::~HandleSets() {
    release();
}

void HandleSets::allocate(std::uint32_t capacity) {
    platform::Handle* block = new platform::Handle[std::size_t{capacity} * 5];
    platform::HandleSet* sets[] = {&master_, &read_, &write_, &nextWrite_, &except_};
    for (platform::HandleSet* set : sets) {
        *set = platform::HandleSet{0, capacity, block};
        block += capacity;
    }
}

void HandleSets::release() {
    delete[] master_.handles;
    master_ = read_ = write_ = nextWrite_ = except_ = platform::HandleSet{};
}

void HandleSets::reserve(std::uint32_t needed) {
    if (needed <= capacity_) return;
    capacity_ = static_cast<std::uint32_t>(needed * 1.5 + 10);
    release();
    allocate(capacity_);
}

void HandleSets::resize(std::uint32_t peers, platform::Handle own) {
    reserve(peers + 1);
    count_ = static_cast<std::int32_t>(peers) + (own != platform::kNoHandle ? 1 : 0);
    stale_ = true;
}

void HandleSets::rebuild(platform::Handle own, const std::map<std::uint32_t, Socket*>& peers,
                         bool withPeers) {
    const std::uint32_t needed = withPeers ? static_cast<std::uint32_t>(peers.size()) + 1 : 1;
    maxHandle_ = 0;
    reserve(needed);
    count_ = static_cast<std::int32_t>(needed) - 1;
    master_.count = 0;
    stale_ = false;
    // The handles are distinct (map keys, and the own socket is never a peer's
    // key in TCP mode), so they are appended without the duplicate test.
    if (own != platform::kNoHandle) {
        master_.handles[master_.count++] = own;
        count_ = static_cast<std::int32_t>(needed);
        maxHandle_ = own;
    }
    if (withPeers) {
        for (const auto& entry : peers) {
            master_.handles[master_.count++] = entry.first;
            maxHandle_ = std::max(maxHandle_, entry.first);
        }
    }
}

}  // namespace ravlin
