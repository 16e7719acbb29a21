// Test helper over the exported API: the one recorder of error reports.
#ifndef RAVLIN_TEST_RECORDER_H
#define RAVLIN_TEST_RECORDER_H

#include <string>
#include <vector>

#include "ravlin/errors.h"

namespace ravlin::test {

// A copy of one report, kept after the callback returned.
struct Recorded {
    int code;
    std::string text;
    int systemError;
    ISocket* socket;
};

// Keeps a copy of every report it is handed, as a manager's or the process's callback.
class ErrorRecorder : public IErrorNotify {
  public:
    void on_error(const ErrorReport& report) override {
        reports.push_back(
            {report.error.code_, report.error.c_str(), report.systemError, report.socket});
    }
    // Reports whose area and option are these (severity ignored).
    int count(int area, int option) const {
        int n = 0;
        for (const Recorded& r : reports) {
            if ((r.code & EA_mask) == area && (r.code & EO_mask) == option) ++n;
        }
        return n;
    }
    // Reports whose code carries `option` (and `severity`, when given).
    std::vector<Recorded> matching(int option, int severity = -1) const {
        std::vector<Recorded> found;
        for (const Recorded& r : reports) {
            if ((r.code & EO_mask) == option && (severity < 0 || (r.code & ES_mask) == severity)) {
                found.push_back(r);
            }
        }
        return found;
    }
    // Whether any report's text holds `text`.
    bool mentions(const std::string& text) const {
        for (const Recorded& r : reports) {
            if (r.text.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::vector<Recorded> reports;
};

}  // namespace ravlin::test

#endif
