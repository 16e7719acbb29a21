// Keeps the member marshallers that description builders create, for as long as the library is
// loaded.
#include "member_owner.h"

#include <mutex>
#include <vector>

namespace marshaller {

namespace {

struct Kept {
    // Descriptions may be built on several threads at once; this is their only shared state.
    std::mutex lock;
    std::vector<OwnedMarshaller> marshallers;
};

Kept& kept() {
    static Kept instance;
    return instance;
}

// Created no later than the library's own start-up, so it is destroyed after any
// static description of the host that was built after it.
[[maybe_unused]] const bool kept_early = (kept(), true);

}  // namespace

void keep_member_marshaller(OwnedMarshaller marshaller) {
    Kept& store = kept();
    std::lock_guard<std::mutex> hold(store.lock);
    store.marshallers.push_back(std::move(marshaller));
}

}  // namespace marshaller
