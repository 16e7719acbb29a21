// The per-kind limit on a manager's debug lines.
#include <cstdio>

#include "../platform/platform.h"
#include "reporting.h"

namespace ravlin {
namespace {

// Debug lines are counted per exact text, each text in its own time window: write() prints a line
// while its window has room and otherwise leaves it out. The number left out is reported when the
// same text arrives after the window's end, when a full map is swept, or on flush(). No timer runs
// here, so a summary waits for one of these calls.
double seconds_now() {
    return static_cast<double>(platform::counter()) * platform::tick_seconds();
}

void write_summary(const std::string& kind, unsigned left, double seconds) {
    if (left == 0) return;
    if (kind.empty()) {
        debug_printf("Ravlin: %u more lines of other kinds were left out in %.1f s.\n", left,
                     seconds);
    } else {
        // No newline here: the kind is the whole line and brings its own.
        debug_printf("Ravlin: %u more lines like this were left out in %.1f s: %s", left, seconds,
                     kind.c_str());
    }
}

FloodLimit new_window(double now) {
    return FloodLimit(LineLimiter::kLinesPerWindow, LineLimiter::kWindowSeconds,
                      FloodLimit::Refill::perWindow, now);
}

}  // namespace

void LineLimiter::write(const char* line) {
    const double now = seconds_now();
    auto it = kinds_.find(line);
    if (it == kinds_.end()) {
        if (kinds_.size() >= kMaxKinds) {
            flush_ended(now);
            // Still full: the line is counted among the other kinds.
            it = kinds_.size() >= kMaxKinds ? kinds_.find(std::string())
                                            : kinds_.emplace(line, new_window(now)).first;
            // The shared entry goes in beyond the cap: with 32 texts and this one, two must end
            // before a new text gets its own window.
            if (it == kinds_.end()) it = kinds_.emplace(std::string(), new_window(now)).first;
        } else {
            it = kinds_.emplace(line, new_window(now)).first;
        }
    }
    FloodLimit& w = it->second;
    if (w.ended(now)) {
        // Reported before restart(), while the window still holds its old count and start.
        write_summary(it->first, w.left(), now - w.start());
        w.restart(now);
    }
    if (it->first.empty()) {
        w.leave_out();
    } else if (w.take(now)) {
        debug_output(line);
    }
}

void LineLimiter::flush_ended(double now) {
    for (auto it = kinds_.begin(); it != kinds_.end();) {
        if (!it->second.ended(now)) {
            ++it;
            continue;
        }
        write_summary(it->first, it->second.left(), now - it->second.start());
        // erase() returns the next entry; the erased iterator is no longer valid.
        it = kinds_.erase(it);
    }
}

void LineLimiter::flush(bool all) {
    if (kinds_.empty()) return;
    const double now = seconds_now();
    if (!all) {
        flush_ended(now);
        return;
    }
    for (const auto& kind : kinds_)
        write_summary(kind.first, kind.second.left(), now - kind.second.start());
    kinds_.clear();
}

}  // namespace ravlin
