// Framing messages out of a buffer and reassembling them in another, next to a
// plain memcpy of the same payload bytes, so the ratio to the copy limit shows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ravlin/buffer.h"

namespace {

// Limits that hold a whole batch of either message size.
constexpr unsigned int kQueueSize = 64000;
constexpr unsigned int kMaxCount = 2000;
// One receive or one send of a connection hands over this many bytes.
constexpr unsigned int kSegment = 1400;

unsigned int batch_for(unsigned int size) {
    const unsigned int byBytes = kQueueSize / (size + 2);
    return byBytes < 1000 ? byBytes : 1000;
}

std::vector<std::uint8_t> message_bytes(unsigned int size) {
    std::vector<std::uint8_t> bytes(size);
    for (unsigned int i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return bytes;
}

// The framed stream of one batch, as get_data produces it.
std::vector<std::uint8_t> stream_of(unsigned int size, unsigned int count) {
    ravlin::Buffer sender(size, kQueueSize, kMaxCount);
    const std::vector<std::uint8_t> message = message_bytes(size);
    for (unsigned int i = 0; i < count; ++i) sender.put_message(message.data(), size);
    std::vector<std::uint8_t> stream(count * (size + 2));
    unsigned int at = 0;
    int n;
    while ((n = sender.get_data(stream.data() + at, kSegment)) > 0) at += n;
    return stream;
}

void report(benchmark::State& state, unsigned int size, unsigned int count) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count * size);
}

// put_message of a batch, then get_data in segments until the queue is empty.
void BM_FrameOut(benchmark::State& state) {
    const auto size = static_cast<unsigned int>(state.range(0));
    const unsigned int count = batch_for(size);
    const std::vector<std::uint8_t> message = message_bytes(size);
    std::vector<std::uint8_t> segment(kSegment);
    ravlin::Buffer sender(size, kQueueSize, kMaxCount);
    for (auto _ : state) {
        for (unsigned int i = 0; i < count; ++i) sender.put_message(message.data(), size);
        while (sender.get_data(segment.data(), kSegment) > 0) benchmark::DoNotOptimize(segment);
    }
    report(state, size, count);
}

// put_data of a batch's stream in segments, then get_message until empty.
void BM_Reassemble(benchmark::State& state) {
    const auto size = static_cast<unsigned int>(state.range(0));
    const unsigned int count = batch_for(size);
    const std::vector<std::uint8_t> stream = stream_of(size, count);
    std::vector<std::uint8_t> out(size);
    ravlin::Buffer receiver(size, kQueueSize, kMaxCount);
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size(); at += kSegment) {
            const size_t n = stream.size() - at < kSegment ? stream.size() - at : kSegment;
            receiver.put_data(stream.data() + at, static_cast<unsigned int>(n));
        }
        while (receiver.get_message(out.data(), size) >= 0) benchmark::DoNotOptimize(out);
    }
    report(state, size, count);
}

// The copy limit: the same payload bytes, one memcpy per message.
void BM_Memcpy(benchmark::State& state) {
    const auto size = static_cast<unsigned int>(state.range(0));
    const unsigned int count = batch_for(size);
    const std::vector<std::uint8_t> from(static_cast<size_t>(count) * size, 7);
    std::vector<std::uint8_t> to(from.size());
    for (auto _ : state) {
        for (unsigned int i = 0; i < count; ++i)
            std::memcpy(to.data() + static_cast<size_t>(i) * size,
                        from.data() + static_cast<size_t>(i) * size, size);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    report(state, size, count);
}

BENCHMARK(BM_Memcpy)->Arg(32)->Arg(1400);
BENCHMARK(BM_FrameOut)->Arg(32)->Arg(1400);
BENCHMARK(BM_Reassemble)->Arg(32)->Arg(1400);

}  // namespace

BENCHMARK_MAIN();
