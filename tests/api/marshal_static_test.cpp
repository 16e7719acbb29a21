// Descriptions made at compile time against the same descriptions made at run time with
// MarshalOp: over a table of structures (every member kind, odd ranges, nested types and
// arrays of each), the bytes, results, exceptions and block states of marshal and
// demarshal, maxMarshalledSize, the schema text and the fingerprint must be the same. Also
// the batch calls of the run-time path against one call per value.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "ravlin/marshal_static.h"
#include "ravlin/ravlin.h"

namespace {

namespace fx = marshaller::fixed;
using Bytes = std::vector<unsigned char>;
using Rng = std::mt19937;

// Every primitive kind, with ranges at the edges of their widths.
struct Flat {
    int id = 0;
    int full = 0;
    int single = 0;
    std::uint32_t flags = 0;
    std::uint32_t wide = 0;
    std::uint64_t serial = 0;
    std::uint64_t all = 0;
    float x = 0;
    float fine = 0;
    float fixedAt = 0;
    double stamp = 0;
    bool alive = false;
    std::string name;
    std::string longer;
};

struct Vec {
    float x = 0;
    float y = 0;
};

// Nested types, arrays of primitives and of described types, a range finer than floats.
struct Scene {
    Vec at;
    std::uint32_t scoreCount = 0;
    int scores[4] = {};
    std::uint32_t spotCount = 0;
    Vec spots[3];
    std::uint32_t tagCount = 0;
    std::string tags[2];
    bool visible = false;
    std::uint32_t flagCount = 0;
    bool flags[300] = {};
    float distant = 0;
};

// The game structure of the benchmarks.
struct Game {
    int id = 0;
    float x = 0, y = 0, z = 0;
    std::uint32_t flags = 0;
    bool alive = false;
    std::string name;
    double timestamp = 0;
};

}  // namespace

template <>
struct marshaller::fixed::Description<Flat> {
    static constexpr const char* name = "StaticFlat";
    static constexpr auto members = fx::members(
        fx::integer("id", &Flat::id, -100, 100),
        fx::integer("full", &Flat::full, std::numeric_limits<int>::min(),
                    std::numeric_limits<int>::max()),
        fx::integer("single", &Flat::single, 7, 7), fx::bits("flags", &Flat::flags, 12),
        fx::bits("wide", &Flat::wide, 32), fx::bits64("serial", &Flat::serial, 40),
        fx::bits64("all", &Flat::all, 64), fx::quantized("x", &Flat::x, -1000.0f, 1000.0f, 0.01f),
        fx::quantized("fine", &Flat::fine, 1000.0f, 1001.0f, 1e-5f),
        fx::quantized("fixedAt", &Flat::fixedAt, 5.0f, 5.0f, 0.0f), fx::real("stamp", &Flat::stamp),
        fx::boolean("alive", &Flat::alive), fx::string("name", &Flat::name, 16),
        fx::string("longer", &Flat::longer, 300));
};

template <>
struct marshaller::fixed::Description<Vec> {
    static constexpr const char* name = "StaticVec";
    static constexpr auto members = fx::members(fx::quantized("x", &Vec::x, -40.0f, 40.0f, 0.25f),
                                                fx::quantized("y", &Vec::y, 0.0f, 10.0f, 0.5f));
};

template <>
struct marshaller::fixed::Description<Scene> {
    static constexpr const char* name = "StaticScene";
    static constexpr auto members =
        fx::members(fx::nested("at", &Scene::at),
                    fx::array("scores", &Scene::scores, &Scene::scoreCount, fx::Int{0, 1000}),
                    fx::array("spots", &Scene::spots, &Scene::spotCount, fx::nested<Vec>()),
                    fx::array("tags", &Scene::tags, &Scene::tagCount, fx::String{3}),
                    fx::boolean("visible", &Scene::visible),
                    fx::array("flags", &Scene::flags, &Scene::flagCount, fx::Bool{}),
                    fx::quantized("distant", &Scene::distant, 0.0f, 1e7f, 0.5f));
};

template <>
struct marshaller::fixed::Description<Game> {
    static constexpr const char* name = "StaticGame";
    static constexpr auto members =
        fx::members(fx::integer("id", &Game::id, 0, 1000000),
                    fx::quantized("x", &Game::x, -1000.0f, 1000.0f, 0.01f),
                    fx::quantized("y", &Game::y, -1000.0f, 1000.0f, 0.01f),
                    fx::quantized("z", &Game::z, -1000.0f, 1000.0f, 0.01f),
                    fx::bits("flags", &Game::flags, 12), fx::boolean("alive", &Game::alive),
                    fx::string("name", &Game::name, 16), fx::real("timestamp", &Game::timestamp));
};

namespace {

template <typename T>
class Described : public marshaller::TypeMarshal {
  public:
    explicit Described(const char* name) : TypeMarshal(name) {}
    void construct(void* instance) override { new (instance) T(); }
    void destruct(void* instance) override { static_cast<T*>(instance)->~T(); }
};

// The same forms described at run time, the nested type registered by name.
struct RunTime {
    Described<Flat> flat{"StaticFlat"};
    Described<Vec> vec{"StaticVec"};
    Described<Scene> scene{"StaticScene"};
    Described<Game> game{"StaticGame"};
    marshaller::IntMarshaller score{0, 1000};
    marshaller::StringMarshaller tag{3};
    marshaller::BoolMarshaller flag;

    RunTime() {
        flat.description()
            .addInt("id", offsetof(Flat, id), -100, 100)
            .addInt("full", offsetof(Flat, full), std::numeric_limits<int>::min(),
                    std::numeric_limits<int>::max())
            .addInt("single", offsetof(Flat, single), 7, 7)
            .addUint("flags", offsetof(Flat, flags), 12)
            .addUint("wide", offsetof(Flat, wide), 32)
            .addUint64("serial", offsetof(Flat, serial), 40)
            .addUint64("all", offsetof(Flat, all), 64)
            .addFloat("x", offsetof(Flat, x), -1000.0f, 1000.0f, 0.01f)
            .addFloat("fine", offsetof(Flat, fine), 1000.0f, 1001.0f, 1e-5f)
            .addFloat("fixedAt", offsetof(Flat, fixedAt), 5.0f, 5.0f, 0.0f)
            .addDouble("stamp", offsetof(Flat, stamp))
            .addBool("alive", offsetof(Flat, alive))
            .addString("name", offsetof(Flat, name), 16)
            .addString("longer", offsetof(Flat, longer), 300);
        vec.description()
            .addFloat("x", offsetof(Vec, x), -40.0f, 40.0f, 0.25f)
            .addFloat("y", offsetof(Vec, y), 0.0f, 10.0f, 0.5f);
        scene.description()
            .addSomeType("StaticVec", "at", offsetof(Scene, at))
            .addArrayOf(&score, "scores", offsetof(Scene, scores), sizeof(int), 4,
                        offsetof(Scene, scoreCount))
            .addArray("StaticVec", "spots", offsetof(Scene, spots), sizeof(Vec), 3,
                      offsetof(Scene, spotCount))
            .addArrayOf(&tag, "tags", offsetof(Scene, tags), sizeof(std::string), 2,
                        offsetof(Scene, tagCount))
            .addBool("visible", offsetof(Scene, visible))
            .addArrayOf(&flag, "flags", offsetof(Scene, flags), sizeof(bool), 300,
                        offsetof(Scene, flagCount))
            .addFloat("distant", offsetof(Scene, distant), 0.0f, 1e7f, 0.5f);
        game.description()
            .addInt("id", offsetof(Game, id), 0, 1000000)
            .addFloat("x", offsetof(Game, x), -1000.0f, 1000.0f, 0.01f)
            .addFloat("y", offsetof(Game, y), -1000.0f, 1000.0f, 0.01f)
            .addFloat("z", offsetof(Game, z), -1000.0f, 1000.0f, 0.01f)
            .addUint("flags", offsetof(Game, flags), 12)
            .addBool("alive", offsetof(Game, alive))
            .addString("name", offsetof(Game, name), 16)
            .addDouble("timestamp", offsetof(Game, timestamp));
        IMarshalManager* manager = IMarshalManager::instance();
        for (marshaller::TypeMarshal* t :
             std::initializer_list<marshaller::TypeMarshal*>{&flat, &vec, &scene, &game}) {
            manager->registerMarshaller(t->name(), 0, t);
        }
        const char* failure = IMarshalManager::startup();
        EXPECT_EQ(failure, nullptr) << failure;
    }
};

RunTime& run_time() {
    static RunTime described;
    return described;
}

std::uint32_t pick(Rng& rng, std::uint32_t below) {
    return static_cast<std::uint32_t>(rng() % below);
}

// A value in [min, max] most of the time, now and then one outside it.
std::int32_t some_int(Rng& rng, std::int64_t min, std::int64_t max) {
    if (pick(rng, 12) == 0) return static_cast<std::int32_t>(rng());
    if (pick(rng, 6) == 0) return static_cast<std::int32_t>(pick(rng, 2) == 0 ? min : max);
    return static_cast<std::int32_t>(
        min + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(max - min + 1)));
}

float some_float(Rng& rng, float min, float max) {
    switch (pick(rng, 14)) {
        case 0:
            return max + 1;
        case 1:
            return std::numeric_limits<float>::quiet_NaN();
        case 2:
            return max;
        case 3:
            return min;
        default: {
            const double t = static_cast<double>(rng()) / 4294967296.0;
            const auto v = static_cast<float>(min + t * (static_cast<double>(max) - min));
            return v > max ? max : v;
        }
    }
}

std::string some_text(Rng& rng, unsigned int most) {
    std::string text(pick(rng, 10) == 0 ? most + 1 : pick(rng, most + 1), 'a');
    for (char& c : text) c = static_cast<char>(rng());
    return text;
}

std::uint32_t some_count(Rng& rng, std::uint32_t most) {
    return pick(rng, 10) == 0 ? most + 1 : pick(rng, most + 1);
}

void fill(Flat& v, Rng& rng) {
    v.id = some_int(rng, -100, 100);
    v.full = static_cast<int>(rng());
    v.single = some_int(rng, 7, 7);
    v.flags = static_cast<std::uint32_t>(some_int(rng, 0, 4095));
    v.wide = static_cast<std::uint32_t>(rng());
    v.serial = (std::uint64_t{rng()} << 32 | rng()) >> (pick(rng, 10) == 0 ? 0 : 24);
    v.all = std::uint64_t{rng()} << 32 | rng();
    v.x = some_float(rng, -1000.0f, 1000.0f);
    v.fine = some_float(rng, 1000.0f, 1001.0f);
    v.fixedAt = pick(rng, 8) == 0 ? 6.0f : 5.0f;
    const std::uint64_t bits = std::uint64_t{rng()} << 32 | rng();
    std::memcpy(&v.stamp, &bits, sizeof bits);
    v.alive = pick(rng, 2) == 0;
    v.name = some_text(rng, 16);
    v.longer = some_text(rng, 300);
}

void fill(Vec& v, Rng& rng) {
    v.x = some_float(rng, -40.0f, 40.0f);
    v.y = some_float(rng, 0.0f, 10.0f);
}

void fill(Scene& v, Rng& rng) {
    fill(v.at, rng);
    v.scoreCount = some_count(rng, 4);
    for (int& s : v.scores) s = some_int(rng, 0, 1000);
    v.spotCount = some_count(rng, 3);
    for (Vec& s : v.spots) fill(s, rng);
    v.tagCount = some_count(rng, 2);
    for (std::string& t : v.tags) t = some_text(rng, 3);
    v.visible = pick(rng, 2) == 0;
    v.flagCount = pick(rng, 4) == 0 ? some_count(rng, 300) : pick(rng, 5);
    for (bool& f : v.flags) f = pick(rng, 2) == 0;
    v.distant = some_float(rng, 0.0f, 1e7f);
}

void fill(Game& v, Rng& rng) {
    v.id = some_int(rng, 0, 1000000);
    v.x = some_float(rng, -1000.0f, 1000.0f);
    v.y = some_float(rng, -1000.0f, 1000.0f);
    v.z = some_float(rng, -1000.0f, 1000.0f);
    v.flags = static_cast<std::uint32_t>(some_int(rng, 0, 4095));
    v.alive = pick(rng, 2) == 0;
    v.name = some_text(rng, 16);
    v.timestamp = 1.7e9 + rng() * 1e-3;
}

// What one value holds, to compare two values after a demarshal: the bytes of every member,
// strings by content.
template <typename V>
std::string bytes_of(const V& v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

std::string digest(const Flat& v) {
    return bytes_of(v.id) + bytes_of(v.full) + bytes_of(v.single) + bytes_of(v.flags) +
           bytes_of(v.wide) + bytes_of(v.serial) + bytes_of(v.all) + bytes_of(v.x) +
           bytes_of(v.fine) + bytes_of(v.fixedAt) + bytes_of(v.stamp) + (v.alive ? "1" : "0") +
           "|" + v.name + "|" + v.longer;
}
std::string digest(const Vec& v) {
    return bytes_of(v.x) + bytes_of(v.y);
}
std::string digest(const Scene& v) {
    std::string out = digest(v.at);
    out += std::to_string(v.scoreCount) + "|" + std::to_string(v.spotCount) + "|" +
           std::to_string(v.tagCount) + "|" + std::to_string(v.flagCount) + "|";
    out.append(reinterpret_cast<const char*>(v.scores), sizeof v.scores);
    for (const Vec& s : v.spots) out += digest(s);
    for (const std::string& t : v.tags) out += t + "|";
    for (bool f : v.flags) out += f ? '1' : '0';
    out.append(reinterpret_cast<const char*>(&v.distant), sizeof v.distant);
    return out + (v.visible ? "1" : "0");
}
std::string digest(const Game& v) {
    return std::to_string(v.id) + "|" + digest(Vec{v.x, v.y}) + digest(Vec{v.z, 0}) +
           std::to_string(v.flags) + (v.alive ? "1" : "0") + v.name + "|" +
           std::string(reinterpret_cast<const char*>(&v.timestamp), sizeof v.timestamp);
}

// What one call did: its result or exception and the block afterwards.
struct Outcome {
    unsigned int result = 0;
    std::string error;
    unsigned int pos = 0;
    bool eof = false;
    Bytes bytes;

    bool operator==(const Outcome& o) const {
        return result == o.result && error == o.error && pos == o.pos && eof == o.eof &&
               bytes == o.bytes;
    }
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << "result " << o.result << " error '" << o.error << "' pos " << o.pos << " eof "
               << o.eof;
}

// Where two byte strings first differ, for the failure text.
std::string first_difference(const Bytes& a, const Bytes& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] != b[i]) {
            return ", bytes differ first at " + std::to_string(i) + ": " + std::to_string(a[i]) +
                   " against " + std::to_string(b[i]);
        }
    }
    return a.size() == b.size() ? "" : ", sizes differ";
}

Outcome run(Bytes bytes, unsigned int size, unsigned int at, bool eof,
            const std::function<unsigned int(Block&)>& call) {
    bytes.resize(size, 0xEE);
    Block block(bytes.data(), static_cast<unsigned int>(bytes.size()));
    block.seek(at);
    block.eof_ = eof;
    Outcome out;
    try {
        out.result = call(block);
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    out.pos = block.pos();
    out.eof = block.eof();
    out.bytes = bytes;
    return out;
}

template <typename T>
void compare_with_run_time(marshaller::TypeMarshal& described, std::uint32_t seed, int values) {
    SCOPED_TRACE(fx::Description<T>::name);
    EXPECT_EQ(fx::maxMarshalledSize<T>(), described.maxMarshalledSize());
    EXPECT_EQ(fx::schemaText<T>(), described.schemaText());
    EXPECT_EQ(fx::fingerprint<T>(), described.fingerprint());
    EXPECT_EQ(fx::description<T>().maxMarshalledSize(), described.maxMarshalledSize());
    const unsigned int largest = described.maxMarshalledSize();
    Rng rng(seed);
    for (int n = 0; n < values; ++n) {
        T value;
        fill(value, rng);
        const unsigned int at = pick(rng, 3);
        const bool eof = pick(rng, 2) == 0;
        const unsigned int room = pick(rng, 4) == 0 ? pick(rng, largest + 2) : largest + 8;
        const Outcome a =
            run({}, room + at, at, eof, [&](Block& b) { return fx::marshal(value, b); });
        const Outcome b =
            run({}, room + at, at, eof, [&](Block& b) { return described.marshal(&value, b); });
        ASSERT_EQ(a, b) << "marshal, value " << n << first_difference(a.bytes, b.bytes);
        // One byte short of what was written.
        if (a.result > 0) {
            const Outcome c = run({}, a.result - 1, 0, false,
                                  [&](Block& blk) { return fx::marshal(value, blk); });
            const Outcome d = run({}, a.result - 1, 0, false,
                                  [&](Block& blk) { return described.marshal(&value, blk); });
            ASSERT_EQ(c, d) << "marshal one byte short, value " << n;
        }

        // Read back what was written, cut short or with a byte changed at times.
        Bytes wire(a.bytes.begin() + at, a.bytes.begin() + at + a.result);
        switch (pick(rng, 4)) {
            case 0:
                if (!wire.empty()) wire.resize(pick(rng, static_cast<std::uint32_t>(wire.size())));
                break;
            case 1:
                if (!wire.empty())
                    wire[pick(rng, static_cast<std::uint32_t>(wire.size()))] ^=
                        static_cast<unsigned char>(1u << pick(rng, 8));
                break;
            default:
                break;
        }
        Bytes input(at, 0x55);
        input.insert(input.end(), wire.begin(), wire.end());
        T into, other;
        fill(into, rng);
        other = into;
        const auto size = static_cast<unsigned int>(input.size());
        const Outcome e =
            run(input, size, at, eof, [&](Block& blk) { return fx::demarshal(blk, into); });
        const Outcome f =
            run(input, size, at, eof, [&](Block& blk) { return described.demarshal(blk, &other); });
        ASSERT_EQ(e, f) << "demarshal, value " << n;
        ASSERT_EQ(digest(into), digest(other)) << "demarshal, value " << n;
    }
}

TEST(MarshalStatic, MatchesTheSameDescriptionMadeAtRunTime) {
    RunTime& described = run_time();
    compare_with_run_time<Flat>(described.flat, 1, 3000);
    compare_with_run_time<Vec>(described.vec, 2, 1000);
    compare_with_run_time<Scene>(described.scene, 3, 3000);
    compare_with_run_time<Game>(described.game, 4, 3000);
}

// The widths are constants: the largest form is known to the compiler.
static_assert(fx::maxMarshalledSize<Game>() == 3 + 3 * 3 + 2 + 1 + 1 + 16 + 8);
static_assert(fx::maxMarshalledSize<Vec>() == 2 + 1);

// The compile-time description registers with the marshal manager like any other.
TEST(MarshalStatic, ItsRunTimeDescriptionRegistersAndResolves) {
    marshaller::TypeMarshal& game = fx::description<Game>();
    IMarshalManager::instance()->registerMarshaller("StaticGameAgain", 9, &game);
    ASSERT_EQ(IMarshalManager::startup(), nullptr);
    EXPECT_EQ(IMarshalManager::instance()->marshallerById(9), &game);
    EXPECT_EQ(IMarshalManager::instance()->fingerprint("StaticGameAgain"), fx::fingerprint<Game>());
}

// marshalMany and demarshalMany: the bytes and the results of one call per value, in one pass.
TEST(MarshalBatch, ManyValuesInOnePassAsOneCallEach) {
    RunTime& described = run_time();
    Rng rng(5);
    std::vector<Game> games(64);
    for (Game& g : games) {
        fill(g, rng);
        if (g.id < 0 || g.id > 1000000) g.id = 1;
        if (g.flags > 4095) g.flags = 1;
        if (g.name.size() > 16) g.name.resize(16);
        for (float* f : {&g.x, &g.y, &g.z}) {
            if (!(*f >= -1000.0f && *f <= 1000.0f)) *f = 0;
        }
    }
    // Rooms that cut the batch at every place, and one that holds it all.
    for (unsigned int room : {0u, 1u, 30u, 200u, 1000u, 4000u}) {
        Bytes one(room, 0xEE), many(room, 0xEE);
        Block a(one.data(), room), b(many.data(), room);
        unsigned int written = 0;
        while (written < games.size() && described.game.marshal(&games[written], a) != 0) ++written;
        EXPECT_EQ(described.game.marshalMany(games.data(), sizeof(Game),
                                             static_cast<unsigned int>(games.size()), b),
                  written)
            << room;
        EXPECT_EQ(a.pos(), b.pos()) << room;
        EXPECT_EQ(one, many) << room;

        std::vector<Game> back(games.size());
        Block in(many.data(), b.pos());
        EXPECT_EQ(described.game.demarshalMany(in, back.data(), sizeof(Game),
                                               static_cast<unsigned int>(back.size())),
                  written);
        EXPECT_EQ(in.pos(), b.pos());
        for (unsigned int i = 0; i < written; ++i) {
            EXPECT_EQ(back[i].id, games[i].id);
            EXPECT_EQ(back[i].flags, games[i].flags);
            EXPECT_EQ(back[i].name, games[i].name);
            EXPECT_EQ(back[i].timestamp, games[i].timestamp);
        }
    }
    // An exception reaches the caller with the values before it written.
    games[3].id = -1;
    Bytes out(4000);
    Block block(out.data(), 4000), three(out.data(), 4000);
    for (unsigned int i = 0; i < 3; ++i) described.game.marshal(&games[i], three);
    EXPECT_THROW(described.game.marshalMany(games.data(), sizeof(Game), 10, block),
                 std::invalid_argument);
    EXPECT_EQ(block.pos(), three.pos());
}

}  // namespace
