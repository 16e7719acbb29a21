/*
 * Sorts each report into one counter, taking time-outs by option before severity counts.
 */
#include "stats.h"

namespace demo {

void ReportCounter::on_error(const ErrorReport& report) {
    const RavlinError& e = report.error;
    lastArea = e.area();
    if (e.option() == EO_peerTimedOut) {
        ++timeouts;
        return;
    }
    if (e.severity() == ES_note) {
        ++notes;
    } else if (e.severity() == ES_warning) {
        ++warnings;
    } else {
        ++errors;
    }
    // Time-outs returned above, so they use none of the five places.
    if (texts.size() < 5) texts.emplace_back(e.c_str());
}

}  // namespace demo
