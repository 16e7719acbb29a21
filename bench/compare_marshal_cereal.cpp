// cereal's side of the marshalling comparison: the game structure through a
// binary archive over a fixed memory buffer, one archive per message. Floats
// travel whole, the name with an 8-byte length.
#include <cereal/archives/binary.hpp>
#include <cereal/types/string.hpp>
#include <streambuf>

#include "compare_game.h"

namespace ravlin::bench {

template <class Archive>
void serialize(Archive& ar, Player& p) {
    ar(p.id, p.x, p.y, p.z, p.flags, p.alive, p.name, p.timestamp);
}

namespace {

// A stream buffer over caller memory, so no contender pays for a growing stream.
class MemoryBuffer : public std::streambuf {
  public:
    void reset(unsigned char* data, std::size_t size) {
        char* p = reinterpret_cast<char*>(data);
        setp(p, p + size);
        setg(p, p, p + size);
    }
    std::size_t written() const { return static_cast<std::size_t>(pptr() - pbase()); }
    bool read_all() const { return gptr() == egptr(); }
};

void run() {
    MemoryBuffer buffer;
    std::ostream out(&buffer);
    std::istream in(&buffer);
    time_marshalling(
        "cereal", false,
        [&](const Player& p, unsigned char* wire) -> std::size_t {
            buffer.reset(wire, 256);
            out.clear();
            cereal::BinaryOutputArchive archive(out);
            archive(p);
            return out ? buffer.written() : 0;
        },
        [&](const unsigned char* wire, std::size_t size, Player& p) {
            buffer.reset(const_cast<unsigned char*>(wire), size);
            in.clear();
            cereal::BinaryInputArchive archive(in);
            try {
                archive(p);
            } catch (const cereal::Exception&) {
                return false;
            }
            return buffer.read_all();
        });
}

}  // namespace
}  // namespace ravlin::bench

int main() {
    ravlin::bench::run();
    return 0;
}
