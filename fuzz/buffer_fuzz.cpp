// Arbitrary stream bytes in arbitrary pieces into put_data and into the
// lossless intake, with the host draining at arbitrary moments. Checks the
// buffer's invariants after every call, and that the lossless intake delivers
// exactly the frames an empty queue could take, in order.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "ravlin/buffer.h"
#include "stream_checks.h"

using ravlin::fuzz::Bytes;
using ravlin::fuzz::check_invariants;
using ravlin::fuzz::expected_frames;
using ravlin::fuzz::require;
using ravlin::fuzz::take;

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
