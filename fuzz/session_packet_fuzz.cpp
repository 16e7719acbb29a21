// Any datagram, read as a session packet of every kind: the parsers must stay
// within the bytes, and an engine fed the datagram must keep its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "session/session.h"
#include "session/wire.h"

namespace {

using namespace ravlin::session;

struct Check : FrameSink {
    void on_ack(const AckFrame& a) override {
        if (a.ranges.empty() || a.ranges.size() > kMaxAckRanges) std::abort();
        for (std::size_t i = 0; i < a.ranges.size(); ++i) {
            // Ranges must run from the highest down with a gap between neighbours: after a range
            // starting at 10, the next may end at 8, but 9 aborts because 9 + 1 reaches 10.
            if (a.ranges[i].first > a.ranges[i].second) std::abort();
            if (i > 0 && a.ranges[i].second + 1 >= a.ranges[i - 1].first) std::abort();
        }
    }
    void on_message(const MessageFrame& m) override {
        // Adding in 64 bits keeps a huge offset from wrapping round to a sum below the total.
        if (m.offset + std::uint64_t{m.length} > m.total || m.lane >= kLanes) std::abort();
    }
    void on_ping() override {}
    void on_close(std::uint8_t) override {}
    void on_close_ack() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Opening o;
    if (read_opening(data, size, &o)) {
        auto again = write_opening(o);
        Opening back;
        // What was read must survive being written and read again.
        if (!read_opening(again.data(), again.size(), &back) || back.clientId != o.clientId)
            std::abort();
    }
    DataHeader h;
    if (read_data_header(data, size, &h)) {
        Check check;
        // The subtraction relies on read_data_header having refused input shorter than the header.
        read_frames(data + kDataHeaderSize, size - kDataHeaderSize, &check, kLanes);
        Config c;
        c.local = {4000, 8000, 16};
        c.peer = c.local;
        Session s(c, 1, 0);
        // libFuzzer forbids changing its input, so the session gets a copy.
        std::vector<std::uint8_t> copy(data, data + size);
        s.on_packet(copy.data(), copy.size(), 0.01);
        s.on_time(0.02);
        std::vector<std::uint8_t> out(s.max_datagram());
        // Stops at the first call that yields nothing, or after eight datagrams.
        for (int i = 0; i < 8 && s.next_datagram(out.data(), 0.03) > 0; ++i) {
        }
        if (s.queued_in_bytes() > 2 * 8000) std::abort();
    }
    return 0;
}
