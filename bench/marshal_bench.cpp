// A typical game structure marshalled through its description (one call per
// struct, and the batch call over many), through the same description made at
// compile time, and next to a hand-written encoder and decoder of the very same
// wire form (the limit for this form), in one run. Prints ns per struct, the
// ratios to hand-written code, and the bytes per struct against the structure's
// size in memory.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "ravlin/marshal.h"
#include "ravlin/marshal_static.h"

namespace {

// The one structure that every codec here handles. Its members are described three times: in
// GameStateMarshal, in the Description specialisation and in hand::encode and hand::decode. A
// member added, moved or given another range must change in all three, or wire() aborts.
struct GameState {
    int id;
    float x;
    float y;
    float z;
    unsigned int flags;
    bool alive;
    std::string name;
    double stamp;
};

// The three codecs share these limits, but the hand-written one also fixes its widths. A range of
// 2000 at 0.01 gives about 200000 steps, which needs 18 bits and so takes three bytes. A finer
// precision or wider range must stay below 2^24 steps or the hand-written code needs wider fields.
constexpr float kMin = -1000.0f;
constexpr float kMax = 1000.0f;
constexpr float kPrecision = 0.01f;
// The hand-written form stores the length in one byte, so this may not pass 255, and kFixedBytes +
// kMaxName must stay within kWireRoom.
constexpr unsigned int kMaxName = 16;

class GameStateMarshal : public marshaller::TypeMarshal {
  public:
    // The order of these calls is the order of the fields on the wire, and hand::encode writes its
    // fields in the same order.
    GameStateMarshal() : TypeMarshal("BenchGameState") {
        description()
            .addInt("id", offsetof(GameState, id), 0, 1000000)
            .addFloat("x", offsetof(GameState, x), kMin, kMax, kPrecision)
            .addFloat("y", offsetof(GameState, y), kMin, kMax, kPrecision)
            .addFloat("z", offsetof(GameState, z), kMin, kMax, kPrecision)
            .addUint("flags", offsetof(GameState, flags), 12)
            .addBool("alive", offsetof(GameState, alive))
            .addString("name", offsetof(GameState, name), kMaxName)
            .addDouble("stamp", offsetof(GameState, stamp));
    }
    // Builds the object in memory that the caller already owns. The placement new is needed
    // because name is a std::string, which raw bytes can't stand in for.
    void construct(void* instance) override { new (instance) GameState(); }
    // Ends the object's life, releasing what name holds, but leaves the memory itself to the
    // caller.
    void destruct(void* instance) override { static_cast<GameState*>(instance)->~GameState(); }
};

}  // namespace

// The compile-time counterpart of GameStateMarshal, with member pointers in place of offsets.
// Names, order, ranges and widths repeat that description, and wire() compares the resulting bytes
// for each state.
template <>
struct marshaller::fixed::Description<GameState> {
    static constexpr const char* name = "BenchGameState";
    static constexpr auto members = marshaller::fixed::members(
        marshaller::fixed::integer("id", &GameState::id, 0, 1000000),
        marshaller::fixed::quantized("x", &GameState::x, kMin, kMax, kPrecision),
        marshaller::fixed::quantized("y", &GameState::y, kMin, kMax, kPrecision),
        marshaller::fixed::quantized("z", &GameState::z, kMin, kMax, kPrecision),
        marshaller::fixed::bits("flags", &GameState::flags, 12),
        marshaller::fixed::boolean("alive", &GameState::alive),
        marshaller::fixed::string("name", &GameState::name, kMaxName),
        marshaller::fixed::real("stamp", &GameState::stamp));
};

namespace {

// Returns the one registered instance. The function statics make registration and startup run
// once, on the first call, with registration first. The instance is static too, so the pointer
// given to the manager stays valid after the call.
GameStateMarshal& described() {
    static GameStateMarshal type;
    static const bool started = [] {
        IMarshalManager::instance()->registerMarshaller("BenchGameState", 0, &type);
        return IMarshalManager::startup() == nullptr;
    }();
    // Startup reports success with a null pointer; with anything else no figure would be worth
    // measuring.
    if (!started) std::abort();
    return type;
}

// The hand-written form: the same fields, widths and range checks as the description.
namespace hand {

// Steps of a float range as the description counts them: N = ceil(span / precision) + 1.
const std::int32_t kSteps = static_cast<std::int32_t>(
    std::ceil((static_cast<double>(kMax) - kMin) / static_cast<double>(kPrecision)) + 1.0);

// Writes the low `bytes` bytes of value, highest first, and moves out past them. It fills from the
// last byte backwards: 1000000 is 0x0F4240, so three bytes become 0F 42 40. Higher bits are
// dropped silently and room isn't checked, so callers check both beforehand.
void put(unsigned char*& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = static_cast<unsigned char>(value);
        value >>= 8;
    }
    out += bytes;
}

// The inverse of put: each byte shifts the earlier ones up, so 0F 42 40 gives 1000000 again. The
// caller must have made sure that the bytes are there.
std::uint64_t get(const unsigned char*& in, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | in[i];
    in += bytes;
    return value;
}

// id 3, three floats 3 each, flags 2, bool 1, name prefix 1, stamp 8; the name's bytes come on top.
constexpr unsigned int kFixedBytes = 24;

// Computes in double and rounds to float only at the end. put_float calls this same function, so
// the encoder judges a step by exactly the value the decoder will produce.
float unstep(std::int32_t step) {
    return static_cast<float>(step * static_cast<double>(kPrecision) + kMin);
}

// The largest step below N whose value does not exceed `value`; the quotient alone can be one
// off.
bool put_float(unsigned char*& out, float value) {
    // Written as a negated "inside" test so that NaN, for which both comparisons are false, is
    // refused as well.
    if (!(value >= kMin && value <= kMax)) return false;
    // Only a quotient this close to a whole step needs checking against the decoder.
    static const double slack = 1000.0 * (0x1p-22 + 0x1p-44) / kPrecision;
    const double quotient = (static_cast<double>(value) - kMin) / kPrecision;
    // The quotient isn't negative here, so the cast rounds down. For 0.0f it is about 100000.002,
    // giving step 100000, which decodes to about -0.00002.
    auto step = static_cast<std::int32_t>(quotient);
    const double fraction = quotient - step;
    // Rounding to float can put a decoded value just under its own step. Step 4 decodes to about
    // -999.96002, whose quotient is 3.9978; the cast gives 3, and the check against unstep(4)
    // restores 4. Without this, encoding a decoded value again could lose a step. The band is
    // about 0.024 of a step at each end, so most values skip the unstep calls.
    if (fraction <= slack || fraction >= 1.0 - slack) {
        if (step < kSteps - 1 && unstep(step + 1) <= value) ++step;
        if (step > 0 && unstep(step) > value) --step;
    }
    put(out, static_cast<std::uint32_t>(step), 3);
    return true;
}

bool get_float(const unsigned char*& in, float& value) {
    const auto step = static_cast<std::int32_t>(get(in, 3));
    // Three bytes can carry far larger numbers than there are steps, so a received step has to be
    // checked before it is turned into a value.
    if (step > kSteps) return false;
    value = unstep(step);
    return true;
}

// Returns the bytes written, 0 when the room or a range check fails.
unsigned int encode(const GameState& s, unsigned char* out, unsigned int room) {
    const std::size_t length = s.name.size();
    // Room is checked for the whole form before the first write, since put doesn't check. The sign
    // test on id must come before the cast to unsigned further down.
    if (room < kFixedBytes + length || s.id < 0 || s.id > 1000000 || s.flags > 4095 ||
        length > kMaxName) {
        return 0;
    }
    unsigned char* at = out;
    put(at, static_cast<std::uint32_t>(s.id), 3);
    // A float out of range fails only here, after some bytes have been written, so on a return of
    // 0 the contents of out are not to be used.
    if (!put_float(at, s.x) || !put_float(at, s.y) || !put_float(at, s.z)) return 0;
    put(at, s.flags, 2);
    *at++ = s.alive ? 1 : 0;
    *at++ = static_cast<unsigned char>(length);
    std::memcpy(at, s.name.data(), length);
    at += length;
    std::uint64_t bits;
    // Takes the bit pattern of the double unchanged. Sending it through put fixes the byte order
    // whatever the machine's own is.
    std::memcpy(&bits, &s.stamp, sizeof bits);
    put(at, bits, 8);
    return static_cast<unsigned int>(at - out);
}

// Returns the bytes consumed, which may be fewer than size, or 0 on failure. Fields are stored as
// they are read, so after a failure s may be partly overwritten.
unsigned int decode(const unsigned char* in, unsigned int size, GameState& s) {
    // Covers all reads up to and including the length byte, which is the 16th. The name and stamp
    // behind it are covered by the second size check, once the length is known.
    if (size < kFixedBytes) return 0;
    const unsigned char* at = in;
    s.id = static_cast<int>(get(at, 3));
    // Three bytes can't give a negative int, so only the upper limit needs a test.
    if (s.id > 1000000) return 0;
    if (!get_float(at, s.x) || !get_float(at, s.y) || !get_float(at, s.z)) return 0;
    s.flags = static_cast<unsigned int>(get(at, 2));
    if (s.flags > 4095) return 0;
    s.alive = *at++ != 0;
    const unsigned int length = *at++;
    // With a five-letter name the form takes 24 + 5 = 29 bytes, so a size of 28 stops here, before
    // the name is read.
    if (length > kMaxName || size < kFixedBytes + length) return 0;
    s.name.assign(reinterpret_cast<const char*>(at), length);
    at += length;
    const std::uint64_t bits = get(at, 8);
    std::memcpy(&s.stamp, &bits, sizeof bits);
    return static_cast<unsigned int>(at - in);
}

}  // namespace hand

// A fixed set of varied states, cycled through so that no branch is trivially predicted.
const std::vector<GameState>& states() {
    // The fixed seed repeats the same generator sequence on each run, and a braced list is
    // evaluated left to right, so the draws reach the members in a set order.
    static const std::vector<GameState> all = [] {
        std::mt19937 random(12345);
        std::uniform_real_distribution<float> position(kMin, kMax);
        std::vector<GameState> made;
        for (unsigned int i = 0; i < 1024; ++i) {
            made.push_back(GameState{
                static_cast<int>(random() % 1000001), position(random), position(random),
                position(random), static_cast<unsigned int>(random() % 4096), random() % 2 == 0,
                std::string(random() % (kMaxName + 1), 'a' + i % 26), random() / 1000.0});
        }
        return made;
    }();
    return all;
}

// Enough for the longest form, 24 fixed bytes and 16 of name, which makes 40.
constexpr unsigned int kWireRoom = 64;

// Every state marshalled one after another, with each one's length.
struct Wire {
    std::vector<unsigned char> bytes;
    // Offset in bytes of each state's form; starts[i] and lengths[i] belong to states()[i].
    std::vector<unsigned int> starts;
    std::vector<unsigned int> lengths;
};

// Built on the first call and also the check on the whole comparison: it aborts unless all three
// encoders agree on every state.
const Wire& wire() {
    static const Wire all = [] {
        Wire made;
        unsigned char one[kWireRoom];
        for (const GameState& s : states()) {
            Block block(one, sizeof one);
            const unsigned int length = described().marshal(&s, block);
            // Both encoders must produce the very same bytes, or the comparison means nothing.
            unsigned char other[kWireRoom];
            unsigned char fixedOut[kWireRoom];
            Block fixedBlock(fixedOut, sizeof fixedOut);
            // The length is compared before the bytes, so memcmp reads only what both encoders
            // wrote.
            if (length == 0 || hand::encode(s, other, sizeof other) != length ||
                std::memcmp(one, other, length) != 0 ||
                marshaller::fixed::marshal(s, fixedBlock) != length ||
                std::memcmp(one, fixedOut, length) != 0) {
                std::fprintf(stderr, "the two encoders disagree\n");
                std::abort();
            }
            // Taken before the insert, so it is the offset of this form's first byte. If the first
            // form has 30 bytes, the second starts at 30.
            made.starts.push_back(static_cast<unsigned int>(made.bytes.size()));
            made.lengths.push_back(length);
            // Must come before the short-block checks, because shortOut lets marshal write into
            // `one` again.
            made.bytes.insert(made.bytes.end(), one, one + length);
            // Both must also refuse a block one byte short, in each direction.
            Block shortOut(one, length - 1);
            Block shortIn(one, length - 1);
            GameState back{};
            // An empty name gives 24 bytes, so 23 fails hand::decode's first size check; longer
            // forms fail its second.
            if (described().marshal(&s, shortOut) != 0 || hand::encode(s, other, length - 1) != 0 ||
                described().demarshal(shortIn, &back) != 0 ||
                hand::decode(one, length - 1, back) != 0) {
                std::fprintf(stderr, "a codec overruns a short block\n");
                std::abort();
            }
        }
        return made;
    }();
    return all;
}

double average_bytes() {
    double sum = 0;
    for (unsigned int length : wire().lengths) sum += length;
    return sum / static_cast<double>(wire().lengths.size());
}

// Called after the timed loop, when the iteration count is final. The first call may build wire(),
// and that work stays out of the measured time.
void set_counters(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes/struct"] = average_bytes();
    state.counters["memory/struct"] = sizeof(GameState);
}

void BM_MarshalDescribed(benchmark::State& state) {
    // Fetched before the loop, so registration and the making of the states aren't timed.
    GameStateMarshal& type = described();
    const std::vector<GameState>& all = states();
    unsigned char out[kWireRoom];
    std::size_t i = 0;
    for (auto _ : state) {
        // A new Block in each round, so that each state is written from the start of the buffer.
        Block block(out, sizeof out);
        benchmark::DoNotOptimize(type.marshal(&all[i], block));
        // Together with DoNotOptimize this keeps the compiler from dropping the work because
        // nobody reads the result.
        benchmark::ClobberMemory();
        i = (i + 1) % all.size();
    }
    set_counters(state);
}

void BM_MarshalHandWritten(benchmark::State& state) {
    const std::vector<GameState>& all = states();
    unsigned char out[kWireRoom];
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hand::encode(all[i], out, sizeof out));
        benchmark::ClobberMemory();
        i = (i + 1) % all.size();
    }
    set_counters(state);
}

void BM_DemarshalDescribed(benchmark::State& state) {
    GameStateMarshal& type = described();
    const Wire& w = wire();
    // A copy, since wire() hands out const bytes and the Block is given a writable pointer.
    std::vector<unsigned char> bytes = w.bytes;
    // One object takes all the results, so its construction isn't timed and name can reuse its
    // storage.
    GameState into{};
    std::size_t i = 0;
    for (auto _ : state) {
        Block block(bytes.data() + w.starts[i], w.lengths[i]);
        benchmark::DoNotOptimize(type.demarshal(block, &into));
        benchmark::ClobberMemory();
        i = (i + 1) % w.lengths.size();
    }
    set_counters(state);
}

void BM_DemarshalHandWritten(benchmark::State& state) {
    const Wire& w = wire();
    GameState into{};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hand::decode(w.bytes.data() + w.starts[i], w.lengths[i], into));
        benchmark::ClobberMemory();
        i = (i + 1) % w.lengths.size();
    }
    set_counters(state);
}

void BM_MarshalStatic(benchmark::State& state) {
    const std::vector<GameState>& all = states();
    unsigned char out[kWireRoom];
    std::size_t i = 0;
    for (auto _ : state) {
        Block block(out, sizeof out);
        benchmark::DoNotOptimize(marshaller::fixed::marshal(all[i], block));
        benchmark::ClobberMemory();
        i = (i + 1) % all.size();
    }
    set_counters(state);
}

void BM_DemarshalStatic(benchmark::State& state) {
    const Wire& w = wire();
    std::vector<unsigned char> bytes = w.bytes;
    GameState into{};
    std::size_t i = 0;
    for (auto _ : state) {
        Block block(bytes.data() + w.starts[i], w.lengths[i]);
        benchmark::DoNotOptimize(marshaller::fixed::demarshal(block, into));
        benchmark::ClobberMemory();
        i = (i + 1) % w.lengths.size();
    }
    set_counters(state);
}

// The batch call over all the states at once; the time is per struct.
void BM_MarshalBatch(benchmark::State& state) {
    GameStateMarshal& type = described();
    const std::vector<GameState>& all = states();
    // 1024 states at 64 bytes each give 65536 bytes, where the longest forms would need 40960.
    std::vector<unsigned char> out(all.size() * kWireRoom);
    for (auto _ : state) {
        Block block(out.data(), static_cast<unsigned int>(out.size()));
        benchmark::DoNotOptimize(type.marshalMany(all.data(), sizeof(GameState),
                                                  static_cast<unsigned int>(all.size()), block));
        benchmark::ClobberMemory();
    }
    // One iteration handles the whole set, so the items are iterations times 1024.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(all.size()));
    // TableReporter divides by this counter; without it the table would show the time of a whole
    // batch as that of one struct.
    state.counters["structs/batch"] = static_cast<double>(all.size());
}

void BM_DemarshalBatch(benchmark::State& state) {
    GameStateMarshal& type = described();
    // The single forms back to back serve as the batch input; the number of structs comes from the
    // size of into.
    std::vector<unsigned char> bytes = wire().bytes;
    std::vector<GameState> into(states().size());
    for (auto _ : state) {
        Block block(bytes.data(), static_cast<unsigned int>(bytes.size()));
        benchmark::DoNotOptimize(type.demarshalMany(block, into.data(), sizeof(GameState),
                                                    static_cast<unsigned int>(into.size())));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(into.size()));
    state.counters["structs/batch"] = static_cast<double>(into.size());
}

// print_table looks results up by these function names, so a renamed benchmark would drop out of
// the table.
BENCHMARK(BM_MarshalDescribed);
BENCHMARK(BM_MarshalBatch);
BENCHMARK(BM_MarshalStatic);
BENCHMARK(BM_MarshalHandWritten);
BENCHMARK(BM_DemarshalDescribed);
BENCHMARK(BM_DemarshalBatch);
BENCHMARK(BM_DemarshalStatic);
BENCHMARK(BM_DemarshalHandWritten);

// Keeps each benchmark's time per struct for the side-by-side table.
class TableReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Skips aggregates such as mean and median. With repetitions, the last one's time
            // remains in the map.
            if (run.run_type == Run::RT_Iteration) {
                // A batch's time is for all of its structs.
                const auto batch = run.counters.find("structs/batch");
                const double structs = batch == run.counters.end() ? 1.0 : batch->second.value;
                // The adjusted time is per iteration, in nanoseconds as the default unit. A batch
                // of 1024 that takes 51200 ns is kept as 50.
                nanoseconds[run.benchmark_name()] = run.GetAdjustedRealTime() / structs;
            }
        }
        // Passes the runs on, so the usual console output still appears.
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> nanoseconds;
};

void print_table(const std::map<std::string, double>& ns) {
    std::printf("\n%-10s %20s %22s %8s\n", "operation", "described ns/struct",
                "hand-written ns/struct", "ratio");
    for (const char* op : {"Marshal", "Demarshal"}) {
        const auto d = ns.find(std::string("BM_") + op + "Described");
        const auto h = ns.find(std::string("BM_") + op + "HandWritten");
        // A command-line filter may have left out either benchmark; the row is then skipped. A
        // ratio above 1 means slower than the hand-written code: 60 ns against 40 prints 1.50x.
        if (d == ns.end() || h == ns.end()) continue;
        std::printf("%-10s %20.1f %22.1f %7.2fx\n", op, d->second, h->second,
                    d->second / h->second);
    }
    std::printf("\n%-10s %16s %8s %16s %8s\n", "operation", "batch ns/struct", "ratio",
                "static ns/struct", "ratio");
    for (const char* op : {"Marshal", "Demarshal"}) {
        const auto b = ns.find(std::string("BM_") + op + "Batch");
        const auto s = ns.find(std::string("BM_") + op + "Static");
        const auto h = ns.find(std::string("BM_") + op + "HandWritten");
        if (b == ns.end() || s == ns.end() || h == ns.end()) continue;
        std::printf("%-10s %16.1f %7.2fx %16.1f %7.2fx\n", op, b->second, b->second / h->second,
                    s->second, s->second / h->second);
    }
    // Printed even if the filter chose no benchmark; average_bytes() then builds wire() and so
    // still runs its checks.
    std::printf(
        "bytes per struct on the wire: %.1f on average, at most %u; in memory: %zu "
        "(ratio %.2f)\n",
        average_bytes(), described().maxMarshalledSize(), sizeof(GameState),
        average_bytes() / static_cast<double>(sizeof(GameState)));
}

}  // namespace

int main(int argc, char** argv) {
    // Removes the library's own flags from argv, so what is left over for the next line is unknown
    // and ends the program.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The times are read from our own reporter object, which outlives the library's shutdown.
    print_table(reporter.nanoseconds);
    return 0;
}
