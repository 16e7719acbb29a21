// Arbitrary stream bytes in arbitrary pieces into put_data and into the
// lossless intake, with the host draining at arbitrary moments. Checks the
// buffer's invariants after every call, and that the lossless intake delivers
// exactly the frames an empty queue could take, in order.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "buffer/buffer_impl.h"
#include "ravlin/buffer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "buffer invariant broken: %s\n", what);
    std::abort();
}

void check_invariants(ravlin::Buffer& buffer) {
    const ravlin::Impl& impl = *buffer.impl_;
    require(impl.maxMessageSize_ <= 65535, "message limit above 16 bits");
    require(impl.messages_.size() <= impl.maxMessageCount_, "too many messages");
    std::uint64_t sum = 0;
    for (const ravlin::Impl::MessagePtr& m : impl.messages_) {
        require(m->length <= impl.maxMessageSize_, "message above the limit");
        require(m->offset == 0, "queued message with an offset");
        sum += m->length;
    }
    require(sum == impl.used_, "space_used differs from the queued bytes");
    require(impl.used_ <= impl.queueSize_, "queue over its bytes");
    require(buffer.message_count() == impl.messages_.size(), "message_count");
    require(buffer.space_used() == impl.used_, "space_used");
    const bool prefix = impl.tmpSize_ != ravlin::Impl::kNoPrefix;
    require(int(prefix) + int(bool(impl.curTarget_)) + int(impl.toSkip_ > 0) <= 1,
            "more than one stream-in state");
    if (prefix) require(impl.tmpSize_ <= 0xff00 && (impl.tmpSize_ & 0xff) == 0, "half prefix");
    if (impl.curTarget_) require(impl.curTarget_->offset < impl.curTarget_->length, "target");
}

void take(ravlin::Buffer& buffer, unsigned int most, std::vector<Bytes>* into) {
    static Bytes scratch(65535);
    for (; most > 0; --most) {
        const int n = buffer.get_message(scratch.data(), 65535);
        if (n < 0) return;
        if (into) into->emplace_back(scratch.begin(), scratch.begin() + n);
    }
}

// The frames of `stream` that an empty queue could take, and how many it never could.
void expected_frames(const Bytes& stream, const ravlin::Impl& limits, std::vector<Bytes>& frames,
                     unsigned int& never) {
    size_t at = 0;
    while (stream.size() - at >= 2) {
        const unsigned int length = stream[at] << 8 | stream[at + 1];
        at += 2;
        const bool fits = length <= limits.maxMessageSize_ && length <= limits.queueSize_ &&
                          limits.maxMessageCount_ > 0;
        if (!fits) ++never;
        if (stream.size() - at < length) return;
        if (fits) frames.emplace_back(stream.begin() + at, stream.begin() + at + length);
        at += length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const auto maxMessageSize = in.ConsumeIntegralInRange<unsigned int>(0, 70000);
    const auto queueSize = in.ConsumeIntegralInRange<unsigned int>(0, 70000);
    const auto maxMessageCount = in.ConsumeIntegralInRange<unsigned int>(0, 20);
    ravlin::Buffer plain(maxMessageSize, queueSize, maxMessageCount);
    ravlin::Buffer lossless(maxMessageSize, queueSize, maxMessageCount);

    Bytes stream, held;
    std::vector<Bytes> delivered;
    unsigned int oversized = 0;
    while (in.remaining_bytes() > 0) {
        const Bytes piece = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(1, 600));
        const unsigned int drains = in.ConsumeIntegralInRange(0, 3);
        stream.insert(stream.end(), piece.begin(), piece.end());

        require(plain.put_data(piece.data(), unsigned(piece.size())) == int(piece.size()),
                "put_data consumed less than its input");
        check_invariants(plain);
        take(plain, drains, nullptr);

        held.insert(held.end(), piece.begin(), piece.end());
        unsigned int dropped = 0;
        const int used = lossless.put_data_lossless(held.data(), unsigned(held.size()), &dropped);
        require(used >= 0 && size_t(used) <= held.size(), "lossless consumed too much");
        require(size_t(used) == held.size() || lossless.message_count() > 0,
                "lossless stalled on an empty queue");
        check_invariants(lossless);
        held.erase(held.begin(), held.begin() + used);
        oversized += dropped;
        take(lossless, drains, &delivered);
    }
    // The host drains everything each time; every call must then make progress.
    take(lossless, ~0u, &delivered);
    while (!held.empty()) {
        unsigned int dropped = 0;
        const int used = lossless.put_data_lossless(held.data(), unsigned(held.size()), &dropped);
        require(used > 0, "held bytes refused by an empty queue");
        held.erase(held.begin(), held.begin() + used);
        oversized += dropped;
        take(lossless, ~0u, &delivered);
    }

    std::vector<Bytes> frames;
    unsigned int never = 0;
    expected_frames(stream, *lossless.impl_, frames, never);
    require(delivered == frames, "lossless intake lost or changed a frame");
    require(oversized == never, "oversized count");
    return 0;
}
