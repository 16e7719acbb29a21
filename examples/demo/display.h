// The one-line progress display and the final table.
#ifndef RAVLIN_DEMO_DISPLAY_H
#define RAVLIN_DEMO_DISPLAY_H

#include <string>

#include "stats.h"

namespace demo {

class Progress {
  public:
    Progress();
    // Shows `status` and the counters; redrawn in place on a terminal, else a
    // plain line now and then. `force` shows it whenever it was last shown.
    void update(double now, const std::string& status, const Stats& stats,
                const ReportCounter& reports, bool force = false);
    // Ends the in-place line, so that what follows starts on a line of its own.
    void done();

  private:
    bool terminal_;
    double next_ = 0;
    size_t width_ = 0;
};

struct Summary {
    std::string title;
    double seconds = 0;
    unsigned int stateSize = 0;      // sizeof(PlayerState)
    unsigned int stateMaxBytes = 0;  // the description's maxMarshalledSize()
    bool completed = false;          // the run reached its end before the time limit
    std::string silentClient;        // the name of the client that went silent, if it ran here
    double silentAt = 0;
};

// Prints the table; returns whether every check passed.
bool print_summary(const Summary& summary, const Stats& stats, const ReportCounter& reports);

}  // namespace demo

#endif
