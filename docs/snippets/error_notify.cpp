// Receiving error reports instead of debug lines.
#include <cstdio>

#include <ravlin/ravlin.h>

// [notify]
class LogErrors : public IErrorNotify {
  public:
    void on_error(const ErrorReport& report) override {
        const RavlinError& e = report.error;
        if (e.option() == EO_peerTimedOut) {
            std::printf("peer %p timed out\n", static_cast<void*>(report.socket));
        } else if (e.severity() >= ES_error) {
            // c_str() is "runtime error in connection: peer refused connection", or the
            // library's own text; systemError is the system's error number, 0 if none.
            std::printf("%s (system error %d)\n", e.c_str(), report.systemError);
        }
    }
};
// [/notify]

int main() {
    // [install]
    static LogErrors log;        // outlives every manager that reports to it
    SetRavlinErrorNotify(&log);  // reports that no manager's own callback takes

    RavlinSettings settings;
    settings.errorNotify = &log;  // this manager's reports, whatever the process-wide one is
    settings.debug = false;       // no debug lines from this manager
    ISocketManager* manager = CreateRavlin(&settings);
    // [/install]
    if (manager) manager->dispose();
}
