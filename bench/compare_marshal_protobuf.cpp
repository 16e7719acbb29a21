// Protocol Buffers' side of the marshalling comparison: the game structure as
// a proto3 message compiled by protoc. The host's struct is copied into one
// reused message before serializing and out of it after parsing, as a host that
// keeps its own structures does; floats travel whole, not quantized.
#include <string>

#include "compare_game.h"
#include "compare_game.pb.h"

namespace ravlin::bench {
namespace {

void run() {
    ravlin_bench::Player out, in;
    time_marshalling(
        "protobuf", false,
        [&](const Player& p, unsigned char* wire) -> std::size_t {
            out.set_id(static_cast<std::uint32_t>(p.id));
            out.set_x(p.x);
            out.set_y(p.y);
            out.set_z(p.z);
            out.set_flags(p.flags);
            out.set_alive(p.alive);
            out.set_name(p.name);
            out.set_timestamp(p.timestamp);
            auto size = out.ByteSizeLong();
            return out.SerializeToArray(wire, static_cast<int>(size)) ? size : 0;
        },
        [&](const unsigned char* wire, std::size_t size, Player& p) {
            if (!in.ParseFromArray(wire, static_cast<int>(size))) return false;
            p.id = static_cast<int>(in.id());
            p.x = in.x();
            p.y = in.y();
            p.z = in.z();
            p.flags = in.flags();
            p.alive = in.alive();
            p.name = in.name();
            p.timestamp = in.timestamp();
            return true;
        });
}

}  // namespace
}  // namespace ravlin::bench

int main() {
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    ravlin::bench::run();
    google::protobuf::ShutdownProtobufLibrary();
    return 0;
}
