// What the stream fuzz targets check of an incoming queue: its invariants, the
// frames a stream holds, and a host taking messages out.
#ifndef RAVLIN_FUZZ_STREAM_CHECKS_H
#define RAVLIN_FUZZ_STREAM_CHECKS_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "buffer/buffer_impl.h"
#include "ravlin/buffer.h"

namespace ravlin::fuzz {

using Bytes = std::vector<std::uint8_t>;

inline void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

inline void check_invariants(Buffer& buffer) {
    const Impl& impl = *buffer.impl_;
    require(impl.maxMessageSize_ <= 65535, "message limit above 16 bits");
    require(impl.count_ <= impl.maxMessageCount_, "too many messages");
    std::uint64_t sum = 0;
    std::uint64_t framed = 0;
    impl.for_each_message([&](unsigned int length, unsigned int sent) {
        require(length <= impl.maxMessageSize_, "message above the limit");
        require(sent == 0, "queued message with an offset");
        sum += length;
        framed += 2 + length;
    });
    require(framed == impl.tail_ - impl.head_, "stored bytes differ from the queued frames");
    require(sum == impl.used_, "space_used differs from the queued bytes");
    require(impl.used_ <= impl.queueSize_, "queue over its bytes");
    require(buffer.message_count() == impl.count_, "message_count");
    require(buffer.space_used() == impl.used_, "space_used");
    const bool prefix = impl.tmpSize_ != Impl::kNoPrefix;
    require(int(prefix) + int(impl.filling_) + int(impl.toSkip_ > 0) <= 1,
            "more than one stream-in state");
    if (prefix) require(impl.tmpSize_ <= 0xff00 && (impl.tmpSize_ & 0xff) == 0, "half prefix");
    if (impl.filling_) require(impl.targetFill_ < impl.targetLength_, "target");
}

// Takes up to `most` messages out of `buffer`, keeping them in `into` when given.
inline void take(Buffer& buffer, unsigned int most, std::vector<Bytes>* into) {
    static Bytes scratch(65535);
    for (; most > 0; --most) {
        const int n = buffer.get_message(scratch.data(), 65535);
        if (n < 0) return;
        if (into) into->emplace_back(scratch.begin(), scratch.begin() + n);
    }
}

// The frames of `stream` that an empty queue could take, and how many it never could.
inline void expected_frames(const Bytes& stream, const Impl& limits, std::vector<Bytes>& frames,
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

}  // namespace ravlin::fuzz

#endif
