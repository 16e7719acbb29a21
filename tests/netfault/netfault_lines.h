// What the network-fault bed's programs share: the clock their times come
// from, the JSON lines they print, the commands they read from the driver, the
// percentiles they report and the rule that gives each numbered message its
// size and bytes.
#ifndef RAVLIN_NETFAULT_LINES_H
#define RAVLIN_NETFAULT_LINES_H

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace netfault {

inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The size and bytes of message `seq` of connection `conn` follow from the seed,
// so that the receiver can check each message without being told what was sent.
inline std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// A message of kHeader bytes or more starts with the connection, the sequence
// number and the time it was put; shorter ones are pattern bytes alone.
constexpr unsigned kHeader = 16;

inline void emit(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The start of an event line, up to its time: the caller adds fields and "}".
inline std::string event(const char* name) {
    return std::string("{\"event\":\"") + name + "\",\"t\":" + std::to_string(now_ns());
}

// -1 for no values.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// A command line from the driver, without waiting; "stop" once the driver went away.
inline bool read_command(std::string& command) {
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 0) <= 0) return false;
    char line[128];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
        command = "stop";
        return true;
    }
    command.assign(line, strcspn(line, "\r\n"));
    return true;
}

}  // namespace netfault

#endif
