// The game structure of the marshalling comparison, the set of values every
// contender encodes, and the loop that times encode and decode the same way
// for all of them.
#ifndef RAVLIN_BENCH_COMPARE_GAME_H
#define RAVLIN_BENCH_COMPARE_GAME_H

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "compare_common.h"

namespace ravlin::bench {

// id 0..1,000,000; position -1000..1000 at precision 0.01; flags in 12 bits;
// a bool; a name of up to 16 bytes; a timestamp.
struct Player {
    int id = 0;
    float x = 0, y = 0, z = 0;
    unsigned int flags = 0;
    bool alive = false;
    std::string name;
    double timestamp = 0;
};

inline constexpr int kMaxId = 1000000;
inline constexpr float kMinPos = -1000.0f, kMaxPos = 1000.0f, kPrecision = 0.01f;
inline constexpr int kFlagBits = 12;
inline constexpr unsigned kMaxName = 16;

inline constexpr int kPlayers = 1024;  // distinct values, encoded one message each
inline constexpr int kPasses = 1000;   // timed passes over all of them

// The same pseudo-random players on every run and for every contender.
inline std::vector<Player> make_players() {
    std::uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    auto position = [&] { return kMinPos + static_cast<float>(next() % 2000000) * 0.001f; };
    std::vector<Player> players(kPlayers);
    for (Player& p : players) {
        p.id = static_cast<int>(next() % (kMaxId + 1));
        p.x = position();
        p.y = position();
        p.z = position();
        p.flags = next() & ((1u << kFlagBits) - 1);
        p.alive = (next() & 1) != 0;
        p.name.assign(next() % (kMaxName + 1), 'a');
        for (char& c : p.name) c = static_cast<char>('a' + next() % 26);
        p.timestamp = 1.7e9 + next() * 1e-3;
    }
    return players;
}

// The position that step index q stands for.
inline float unstep(std::int64_t q) {
    return static_cast<float>(static_cast<double>(q) * kPrecision + static_cast<double>(kMinPos));
}

// The step a quantizing wire form sends for a position: the largest one whose value does not
// exceed it. The quotient alone can be one off, since the float precision is not 0.01 exactly.
// Only a quotient this close to a whole step (in steps) needs the check.
inline const double kStepSlack = 1000.0 * (0x1p-22 + 0x1p-44) / kPrecision;
inline std::uint32_t step(float v) {
    const double quotient = (static_cast<double>(v) - kMinPos) / kPrecision;
    auto q = static_cast<std::int64_t>(quotient);
    const double fraction = quotient - static_cast<double>(q);
    if (fraction > kStepSlack && fraction < 1.0 - kStepSlack) return static_cast<std::uint32_t>(q);
    if (unstep(q + 1) <= v) ++q;
    if (q > 0 && unstep(q) > v) --q;
    return static_cast<std::uint32_t>(q);
}

// What a quantizing wire form gives back for a position: the step below it.
inline float quantized(float v) {
    return unstep(step(v));
}

inline bool same(const Player& a, const Player& b, bool quantizes) {
    auto pos = [quantizes](float v) { return quantizes ? quantized(v) : v; };
    return a.id == b.id && pos(a.x) == b.x && pos(a.y) == b.y && pos(a.z) == b.z &&
           a.flags == b.flags && a.alive == b.alive && a.name == b.name &&
           a.timestamp == b.timestamp;
}

// Times a contender: `encode(player, out)` appends one message and returns its
// length (0 on failure); `decode(in, length, player)` reads one back and returns
// false on failure. Checks every decoded player, then reports ns per encode, ns
// per decode and bytes per message.
template <class Encode, class Decode>
void time_marshalling(const char* contender, bool quantizes, Encode encode, Decode decode) {
    const std::string bench = "marshal_game";
    std::vector<Player> players = make_players();
    std::vector<unsigned char> wire(static_cast<std::size_t>(kPlayers) * 256);
    std::vector<std::size_t> offsets(kPlayers + 1);
    std::vector<Player> decoded(kPlayers);

    double encodeSeconds = 0, decodeSeconds = 0;
    bool ok = true;
    for (int pass = 0; ok && pass < kPasses; ++pass) {
        double t0 = now_seconds();
        std::size_t at = 0;
        for (int i = 0; i < kPlayers; ++i) {
            offsets[i] = at;
            at += encode(players[i], wire.data() + at);
        }
        offsets[kPlayers] = at;
        double t1 = now_seconds();
        for (int i = 0; ok && i < kPlayers; ++i)
            ok = decode(wire.data() + offsets[i], offsets[i + 1] - offsets[i], decoded[i]);
        double t2 = now_seconds();
        encodeSeconds += t1 - t0;
        decodeSeconds += t2 - t1;
        for (int i = 0; ok && i < kPlayers; ++i) ok = same(players[i], decoded[i], quantizes);
    }
    if (!ok) return failure(bench, contender, "decoded values differ");
    const double messages = static_cast<double>(kPlayers) * kPasses;
    result(bench, contender, "ns_per_encode", encodeSeconds / messages * 1e9);
    result(bench, contender, "ns_per_decode", decodeSeconds / messages * 1e9);
    result(bench, contender, "bytes_per_msg", static_cast<double>(offsets[kPlayers]) / kPlayers);
}

}  // namespace ravlin::bench

#endif
