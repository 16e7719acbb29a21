// Ravlin's side of the marshalling comparison: the game structure through a
// described TypeMarshal (one call per value, and the batch call over all of them),
// through the same description made at compile time, and a hand-written encoder of
// the same wire form (the best a host can do for that form by hand). All must
// produce the same bytes.
#include <ravlin/marshal.h>
#include <ravlin/marshal_static.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "compare_game.h"

namespace ravlin::bench {
namespace {

class PlayerMarshal : public marshaller::TypeMarshal {
  public:
    PlayerMarshal() : TypeMarshal("Player") {
        description()
            .addInt("id", offsetof(Player, id), 0, kMaxId)
            .addFloat("x", offsetof(Player, x), kMinPos, kMaxPos, kPrecision)
            .addFloat("y", offsetof(Player, y), kMinPos, kMaxPos, kPrecision)
            .addFloat("z", offsetof(Player, z), kMinPos, kMaxPos, kPrecision)
            .addUint("flags", offsetof(Player, flags), kFlagBits)
            .addBool("alive", offsetof(Player, alive))
            .addString("name", offsetof(Player, name), kMaxName)
            .addDouble("timestamp", offsetof(Player, timestamp));
    }
    void construct(void* instance) override { new (instance) Player(); }
    void destruct(void* instance) override { static_cast<Player*>(instance)->~Player(); }
};

// The wire form written out by hand: id in 3 bytes, each position as its step
// index in 3 bytes, flags in 2, the bool in 1, the name's length in 1 and its
// bytes, the double's bit pattern in 8; all most significant byte first.
namespace hand {

// Steps of a position: enough for (max - min) / precision, as the description computes it.
const std::int32_t kSteps =
    static_cast<std::int32_t>(std::ceil((static_cast<double>(kMaxPos) - kMinPos) / kPrecision)) + 1;

unsigned char* put(unsigned char* p, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
    return p + bytes;
}
std::uint64_t get(const unsigned char*& p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | *p++;
    return v;
}
bool position_ok(float v) {
    return v >= kMinPos && v <= kMaxPos;
}

std::size_t encode(const Player& p, unsigned char* out) {
    if (p.id < 0 || p.id > kMaxId || !position_ok(p.x) || !position_ok(p.y) || !position_ok(p.z) ||
        p.flags >= (1u << kFlagBits) || p.name.size() > kMaxName)
        return 0;
    unsigned char* o = put(out, static_cast<std::uint32_t>(p.id), 3);
    o = put(o, step(p.x), 3);
    o = put(o, step(p.y), 3);
    o = put(o, step(p.z), 3);
    o = put(o, p.flags, 2);
    *o++ = p.alive ? 1 : 0;
    *o++ = static_cast<unsigned char>(p.name.size());
    std::memcpy(o, p.name.data(), p.name.size());
    o += p.name.size();
    std::uint64_t bits;
    std::memcpy(&bits, &p.timestamp, sizeof bits);
    o = put(o, bits, 8);
    return static_cast<std::size_t>(o - out);
}

bool decode(const unsigned char* in, std::size_t size, Player& p) {
    if (size < 24) return false;
    const unsigned char* i = in;
    std::uint64_t id = get(i, 3), qx = get(i, 3), qy = get(i, 3), qz = get(i, 3);
    std::uint64_t flags = get(i, 2);
    bool alive = *i++ != 0;
    std::size_t len = *i++;
    if (id > kMaxId || qx > static_cast<std::uint64_t>(kSteps) ||
        qy > static_cast<std::uint64_t>(kSteps) || qz > static_cast<std::uint64_t>(kSteps) ||
        len > kMaxName || size != 24 + len)
        return false;
    p.id = static_cast<int>(id);
    p.x = unstep(static_cast<std::int64_t>(qx));
    p.y = unstep(static_cast<std::int64_t>(qy));
    p.z = unstep(static_cast<std::int64_t>(qz));
    p.flags = static_cast<unsigned>(flags);
    p.alive = alive;
    p.name.assign(reinterpret_cast<const char*>(i), len);
    i += len;
    std::uint64_t bits = get(i, 8);
    std::memcpy(&p.timestamp, &bits, sizeof bits);
    return true;
}

}  // namespace hand

// The hand-written bytes must be exactly the description's.
bool same_wire(IMarshaller& described) {
    unsigned char a[256], b[256];
    for (const Player& p : make_players()) {
        Block block(a, sizeof a);
        unsigned n = described.marshal(&p, block);
        std::size_t m = hand::encode(p, b);
        if (n != m || std::memcmp(a, b, n) != 0) return false;
    }
    return true;
}

}  // namespace
}  // namespace ravlin::bench

namespace fx = marshaller::fixed;

template <>
struct marshaller::fixed::Description<ravlin::bench::Player> {
    using Player = ravlin::bench::Player;
    static constexpr const char* name = "Player";
    static constexpr auto members =
        fx::members(fx::integer("id", &Player::id, 0, ravlin::bench::kMaxId),
                    fx::quantized("x", &Player::x, ravlin::bench::kMinPos, ravlin::bench::kMaxPos,
                                  ravlin::bench::kPrecision),
                    fx::quantized("y", &Player::y, ravlin::bench::kMinPos, ravlin::bench::kMaxPos,
                                  ravlin::bench::kPrecision),
                    fx::quantized("z", &Player::z, ravlin::bench::kMinPos, ravlin::bench::kMaxPos,
                                  ravlin::bench::kPrecision),
                    fx::bits("flags", &Player::flags, ravlin::bench::kFlagBits),
                    fx::boolean("alive", &Player::alive),
                    fx::string("name", &Player::name, ravlin::bench::kMaxName),
                    fx::real("timestamp", &Player::timestamp));
};

namespace ravlin::bench {
namespace {

// The compile-time description's bytes, size and fingerprint must be the run-time one's.
bool same_as_static(marshaller::TypeMarshal& described) {
    if (fx::maxMarshalledSize<Player>() != described.maxMarshalledSize() ||
        fx::fingerprint<Player>() != described.fingerprint()) {
        return false;
    }
    unsigned char a[256], b[256];
    for (const Player& p : make_players()) {
        Block one(a, sizeof a), other(b, sizeof b);
        const unsigned n = described.marshal(&p, one);
        if (fx::marshal(p, other) != n || std::memcmp(a, b, n) != 0) return false;
    }
    return true;
}

// The batch call over all values of a pass: the same loop and checks as time_marshalling,
// with every value of a pass encoded by one call and decoded by one call.
void time_batch(marshaller::TypeMarshal& described) {
    const std::string bench = "marshal_game";
    const char* contender = "ravlin_batch";
    std::vector<Player> players = make_players();
    std::vector<unsigned char> wire(static_cast<std::size_t>(kPlayers) * 256);
    std::vector<Player> decoded(kPlayers);
    double encodeSeconds = 0, decodeSeconds = 0;
    unsigned int length = 0;
    for (int pass = 0; pass < kPasses; ++pass) {
        double t0 = now_seconds();
        Block out(wire.data(), static_cast<unsigned int>(wire.size()));
        const unsigned int written =
            described.marshalMany(players.data(), sizeof(Player), kPlayers, out);
        double t1 = now_seconds();
        Block in(wire.data(), out.pos());
        const unsigned int read =
            described.demarshalMany(in, decoded.data(), sizeof(Player), kPlayers);
        double t2 = now_seconds();
        encodeSeconds += t1 - t0;
        decodeSeconds += t2 - t1;
        length = out.pos();
        bool ok = written == kPlayers && read == kPlayers && in.pos() == out.pos();
        for (int i = 0; ok && i < kPlayers; ++i) ok = same(players[i], decoded[i], true);
        if (!ok) return failure(bench, contender, "decoded values differ");
    }
    const double messages = static_cast<double>(kPlayers) * kPasses;
    result(bench, contender, "ns_per_encode", encodeSeconds / messages * 1e9);
    result(bench, contender, "ns_per_decode", decodeSeconds / messages * 1e9);
    result(bench, contender, "bytes_per_msg", static_cast<double>(length) / kPlayers);
}

}  // namespace
}  // namespace ravlin::bench

int main() {
    using namespace ravlin::bench;
    static PlayerMarshal description;
    IMarshalManager::instance()->registerMarshaller("Player", 1, &description);
    if (const char* error = IMarshalManager::startup()) {
        std::printf("FAIL marshal_game ravlin %s\n", error);
        return 1;
    }
    IMarshaller& player = description;
    if (!same_wire(player)) failure("marshal_game", "handwritten", "bytes differ from Ravlin's");
    time_marshalling(
        "ravlin", true,
        [&](const Player& p, unsigned char* out) -> std::size_t {
            Block block(out, 256);
            return player.marshal(&p, block);
        },
        [&](const unsigned char* in, std::size_t size, Player& p) {
            Block block(const_cast<unsigned char*>(in), static_cast<unsigned>(size));
            return player.demarshal(block, &p) == size;
        });
    if (!same_as_static(description)) {
        failure("marshal_game", "ravlin_static", "bytes differ from the run-time description's");
    }
    time_marshalling(
        "ravlin_static", true,
        [](const Player& p, unsigned char* out) -> std::size_t {
            Block block(out, 256);
            return fx::marshal(p, block);
        },
        [](const unsigned char* in, std::size_t size, Player& p) {
            Block block(const_cast<unsigned char*>(in), static_cast<unsigned>(size));
            return fx::demarshal(block, p) == size;
        });
    time_batch(description);
    time_marshalling("handwritten", true, hand::encode, hand::decode);
    return 0;
}
