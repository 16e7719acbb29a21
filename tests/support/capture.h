// Test helpers: capture the debug channel, record error reports, restore process-wide state.
#ifndef RAVLIN_TEST_CAPTURE_H
#define RAVLIN_TEST_CAPTURE_H

#include <string>
#include <vector>

#include "errors/reporting.h"
#include "ravlin/errors.h"
#include "support/recorder.h"

namespace ravlin::test {

// Everything written to the debug channel while it lives.
class DebugCapture {
  public:
    DebugCapture() { set_debug_capture(&DebugCapture::take, this); }
    ~DebugCapture() { set_debug_capture(nullptr, nullptr); }
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    std::vector<std::string> lines;
    std::string all() const {
        std::string s;
        for (const std::string& l : lines) s += l;
        return s;
    }

  private:
    static void take(const char* text, void* self) {
        static_cast<DebugCapture*>(self)->lines.emplace_back(text);
    }
};

// The error subsystem's process-wide callback and debug flag, as tests set and read them.
inline void set_process_notify(IErrorNotify* notify) {
    process_error_notify() = notify;
}
inline void set_process_debug(bool on) {
    process_debug_flag() = on;
}
inline bool process_debug() {
    return process_debug_flag();
}

// Restores the process-wide callback and debug flag when it goes.
class ProcessState {
  public:
    ProcessState() : notify_(process_error_notify()), debug_(process_debug_flag()) {}
    ~ProcessState() {
        process_error_notify() = notify_;
        process_debug_flag() = debug_;
    }
    ProcessState(const ProcessState&) = delete;
    ProcessState& operator=(const ProcessState&) = delete;

  private:
    IErrorNotify* notify_;
    bool debug_;
};

}  // namespace ravlin::test

#endif
