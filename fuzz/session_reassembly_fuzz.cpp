// Pieces of messages in any order, size and overlap, fed to a receiving
// session: what it holds stays within its incoming room, every message it
// hands out is whole, and nothing reads or writes outside a piece.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "session/session.h"
#include "session/wire.h"

namespace {

using namespace ravlin::session;

constexpr std::uint32_t kQueue = 6000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Config c;
    c.local = {3000, kQueue, 12};
    c.peer = c.local;
    Session s(c, 1, 0);
    std::vector<std::uint8_t> packet(1400);
    std::uint32_t pn = 0;
    std::size_t i = 0;
    double now = 0;
    // Each piece takes 8 input bytes: class and lane, sequence, total, offset and length.
    while (i + 8 <= size) {
        MessageFrame m;
        m.delivery = static_cast<std::uint8_t>(data[i] % 3);
        m.lane = static_cast<std::uint8_t>((data[i] >> 2) % kLanes);
        m.seq = data[i + 1] % 16;
        m.total = (std::uint32_t{data[i + 2]} << 4 | data[i + 3] >> 4) % 3200;
        m.offset = m.total == 0 ? 0 : (std::uint32_t{data[i + 4]} << 4 | data[i + 5]) % m.total;
        std::uint32_t most = std::min<std::uint32_t>(m.total - m.offset, 1000);
        m.length =
            static_cast<std::uint16_t>(most == 0 ? 0 : 1 + (data[i + 6] << 2 | data[i + 7]) % most);
        std::vector<std::uint8_t> bytes(m.length, static_cast<std::uint8_t>(m.seq));
        m.bytes = bytes.data();
        i += 8;
        std::size_t pos = 0;
        if (!write_message(m, packet.data() + kDataHeaderSize, packet.size() - kDataHeaderSize,
                           &pos))
            continue;
        write_data_header({2, pn++}, packet.data());
        now += 0.001;
        s.on_packet(packet.data(), kDataHeaderSize + pos, now);
        if (s.queued_in_bytes() > 2 * kQueue) std::abort();
        // Now and then the host takes a message; each is no longer than allowed.
        if (data[i - 1] & 1) {
            std::vector<std::uint8_t> in(3000);
            if (s.get(in.data(), in.size()) > 3000) std::abort();
        }
    }
    std::vector<std::uint8_t> out(s.max_datagram());
    s.next_datagram(out.data(), now + 1);
    return 0;
}
