// What the C interface costs over the C++ one, in one run: a call on a socket,
// a message put and taken, and a structure marshalled and demarshalled, each
// through both faces. Prints ns per operation and the ratio C / C++.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "ravlin/ravlin.h"
#include "ravlin/ravlin_c.h"

namespace {

// One TCP connection over loopback, opened through the C interface; the C++
// face reaches the same socket through the C++ manager of a second pair.
struct Pair {
    // Both managers are kept next to the socket, so the server end of the connection stays
    // reachable for as long as the pair does.
    ravlin_manager* server = nullptr;
    ravlin_manager* client = nullptr;
    ravlin_socket* socket = nullptr;
};

Pair& c_pair() {
    // The lambda runs once, on the first call. The benchmark library may call a benchmark function
    // several times while it settles on an iteration count, and every such call gets this same
    // connection.
    static Pair pair = [] {
        Pair p;
        ravlin_settings s;
        ravlin_settings_init(&s);
        s.debug = 0;
        s.accepting = 1;
        p.server = ravlin_manager_create(&s);
        // One settings struct serves both managers, so accepting has to be switched off between
        // the two creations: the first manager listens, the second only connects.
        s.accepting = 0;
        p.client = ravlin_manager_create(&s);
        // The null tests come first and short-circuit, so connect runs only with two managers. The
        // port is asked of the running server instead of being fixed here, and any result other
        // than 1 ends the program, since no benchmark could run without a socket.
        if (p.server == nullptr || p.client == nullptr ||
            ravlin_manager_connect(p.client, "127.0.0.1",
                                   static_cast<unsigned short>(ravlin_manager_local_port(p.server)),
                                   &p.socket) != 1) {
            std::fprintf(stderr, "no loopback connection: %s\n", ravlin_last_error());
            std::abort();
        }
        return p;
    }();
    return pair;
}

// Builds its own server and client instead of borrowing those of c_pair, so messages queued
// through one interface never fill the queue measured through the other. Only the connected socket
// is kept for callers.
ISocket* cxx_socket() {
    static ISocket* socket = [] {
        RavlinSettings s;
        s.debug = false;
        s.accepting = true;
        ISocketManager* server = CreateRavlin(&s);
        s.accepting = false;
        ISocketManager* client = CreateRavlin(&s);
        ISocket* made = nullptr;
        if (server == nullptr || client == nullptr ||
            client->connect("127.0.0.1", GetRavlinLocalPort(server), &made) != 1) {
            std::fprintf(stderr, "no loopback connection\n");
            std::abort();
        }
        return made;
    }();
    return socket;
}

void BM_IsClosedC(benchmark::State& state) {
    // Fetched before the loop, so opening the connection is not part of the measured time.
    ravlin_socket* s = c_pair().socket;
    for (auto _ : state) benchmark::DoNotOptimize(ravlin_socket_is_closed(s));
}

void BM_IsClosedCxx(benchmark::State& state) {
    ISocket* s = cxx_socket();
    for (auto _ : state) benchmark::DoNotOptimize(s->is_closed());
}

// A put into the outgoing queue, which nobody polls, and a get from the empty
// incoming queue: once the queue is full, a refused put and an empty get, the
// queue's cheapest work, so the crossing itself shows.
void BM_PutGetC(benchmark::State& state) {
    ravlin_socket* s = c_pair().socket;
    char message[64] = {1};
    int refused = 0;
    for (auto _ : state) {
        // A negative result is a refused put; the comparison adds 1 for it and 0 otherwise.
        // Handing the total to DoNotOptimize after the loop keeps this counting from being dropped
        // as unused.
        refused += ravlin_socket_put_message(s, message, sizeof message) < 0;
        benchmark::DoNotOptimize(ravlin_socket_get_message(s, message, sizeof message));
    }
    benchmark::DoNotOptimize(refused);
}

void BM_PutGetCxx(benchmark::State& state) {
    ISocket* s = cxx_socket();
    char message[64] = {1};
    int refused = 0;
    for (auto _ : state) {
        refused += s->put_message(message, sizeof message) < 0;
        benchmark::DoNotOptimize(s->get_message(message, sizeof message));
    }
    benchmark::DoNotOptimize(refused);
}

struct Vec {
    float x, y, z;
};

struct CState {
    int id;
    Vec at;
    unsigned int flags;
    bool alive;
    // Room for the 16 characters that the description allows plus a terminating zero.
    char name[17];
    double stamp;
};

struct CxxState {
    int id;
    Vec at;
    unsigned int flags;
    bool alive;
    std::string name;
    double stamp;
};

// Describes CxxState to the C++ interface with the same fields, ranges and precision as the C
// description built in types(). The nested position is given by the name "BenchVec", which types()
// registers through the C interface, so both descriptions share that one type.
class CxxStateMarshal : public marshaller::TypeMarshal {
  public:
    CxxStateMarshal() : TypeMarshal("BenchCxxState") {
        description()
            .addInt("id", offsetof(CxxState, id), 0, 1000000)
            .addSomeType("BenchVec", "at", offsetof(CxxState, at))
            .addUint("flags", offsetof(CxxState, flags), 12)
            .addBool("alive", offsetof(CxxState, alive))
            .addString("name", offsetof(CxxState, name), 16)
            .addDouble("stamp", offsetof(CxxState, stamp));
    }
    // Placement new and the explicit destructor call work on storage the caller provides. CxxState
    // holds a std::string, so raw bytes must be constructed before use and destroyed afterwards.
    void construct(void* p) override { new (p) CxxState(); }
    void destruct(void* p) override { static_cast<CxxState*>(p)->~CxxState(); }
};

struct Types {
    ravlin_type* c = nullptr;
    CxxStateMarshal cxx;
};

Types& types() {
    static Types t = [] {
        Types made;
        ravlin_type* vec = ravlin_type_create("BenchVec", sizeof(Vec));
        for (int i = 0; i < 3; ++i) {
            const char* names[] = {"x", "y", "z"};
            // Vec is three consecutive floats, so the offsets come out as 0, 4 and 8 for x, y and
            // z.
            ravlin_type_add_float(vec, names[i], static_cast<unsigned>(i * sizeof(float)), -1000,
                                  1000, 0.01f);
        }
        ravlin_type* c = ravlin_type_create("BenchCState", sizeof(CState));
        ravlin_type_add_int(c, "id", offsetof(CState, id), 0, 1000000);
        ravlin_type_add_type(c, "BenchVec", "at", offsetof(CState, at));
        ravlin_type_add_uint(c, "flags", offsetof(CState, flags), 12);
        ravlin_type_add_bool(c, "alive", offsetof(CState, alive));
        ravlin_type_add_string(c, "name", offsetof(CState, name), 16);
        ravlin_type_add_double(c, "stamp", offsetof(CState, stamp));
        ravlin_type_register(vec, 0);
        ravlin_type_register(c, 0);
        IMarshalManager::instance()->registerMarshaller("BenchCxxState", 0, &made.cxx);
        // Startup comes after all three registrations and before the first marshal call. A failure
        // prints the library's last error and aborts.
        if (ravlin_marshal_startup() != RAVLIN_C_OK) {
            std::fprintf(stderr, "%s\n", ravlin_last_error());
            std::abort();
        }
        made.c = c;
        return made;
    }();
    return t;
}

// Both constants hold the same values, so the two interfaces encode equal content. All lie within
// the described limits: 0x5A5 is 1445, below the 4096 that 12 bits allow, and the name has 8 of 16
// characters.
const CState c_value = {4711, {12.5f, -3.25f, 999.0f}, 0x5A5, true, "wanderer", 1234.5};
const CxxState cxx_value = {4711, {12.5f, -3.25f, 999.0f}, 0x5A5, true, "wanderer", 1234.5};

void BM_MarshalC(benchmark::State& state) {
    ravlin_type* t = types().c;
    unsigned char out[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(ravlin_type_marshal(t, &c_value, out, sizeof out));
        benchmark::ClobberMemory();
    }
}

void BM_MarshalCxx(benchmark::State& state) {
    CxxStateMarshal& t = types().cxx;
    unsigned char out[64];
    for (auto _ : state) {
        // A new Block over the same array gives each pass the full 64 bytes. Its construction is
        // inside the timed loop, as the counterpart of the pointer and size the C call takes.
        Block block(out, sizeof out);
        benchmark::DoNotOptimize(t.marshal(&cxx_value, block));
        benchmark::ClobberMemory();
    }
}

void BM_DemarshalC(benchmark::State& state) {
    ravlin_type* t = types().c;
    unsigned char bytes[64];
    // Encoded once outside the loop; the timed part then decodes exactly these n bytes again and
    // again into the same object.
    const int n = ravlin_type_marshal(t, &c_value, bytes, sizeof bytes);
    CState into{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            ravlin_type_demarshal(t, bytes, static_cast<unsigned int>(n), &into));
        benchmark::ClobberMemory();
    }
}

void BM_DemarshalCxx(benchmark::State& state) {
    CxxStateMarshal& t = types().cxx;
    unsigned char bytes[64];
    Block out(bytes, sizeof bytes);
    const unsigned int n = t.marshal(&cxx_value, out);
    CxxState into{};
    for (auto _ : state) {
        Block block(bytes, n);
        benchmark::DoNotOptimize(t.demarshal(block, &into));
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_IsClosedC);
BENCHMARK(BM_IsClosedCxx);
BENCHMARK(BM_PutGetC);
BENCHMARK(BM_PutGetCxx);
BENCHMARK(BM_MarshalC);
BENCHMARK(BM_MarshalCxx);
BENCHMARK(BM_DemarshalC);
BENCHMARK(BM_DemarshalCxx);

// Keeps each benchmark's time for the side-by-side table.
class TableReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Aggregates such as mean or median are skipped. If a benchmark is repeated under one
            // name, the last repetition overwrites the earlier ones.
            if (run.run_type == Run::RT_Iteration) {
                // Time per iteration in the run's time unit, which is nanoseconds unless changed;
                // the table's headings rely on that.
                nanoseconds[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        // The base class still prints its usual console lines.
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> nanoseconds;
};

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of the arguments, so it has to run before the benchmarks
    // do.
    benchmark::Initialize(&argc, argv);
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-12s %10s %10s %8s\n", "operation", "C ns", "C++ ns", "C / C++");
    for (const char* op : {"IsClosed", "PutGet", "Marshal", "Demarshal"}) {
        const std::string name = op;
        // The key is rebuilt from the registered function name, for example "BM_" + "PutGet" +
        // "C". A benchmark renamed without changing this list loses its row.
        const double c = reporter.nanoseconds["BM_" + name + "C"];
        const double cxx = reporter.nanoseconds["BM_" + name + "Cxx"];
        // Looking up a missing name in the map yields 0, so an operation with either side filtered
        // out on the command line is left out, which also avoids dividing by zero. With 12 ns for
        // C and 10 ns for C++, the last column shows 1.20.
        if (c > 0 && cxx > 0) std::printf("%-12s %10.1f %10.1f %8.2f\n", op, c, cxx, c / cxx);
    }
    benchmark::Shutdown();
    return 0;
}
