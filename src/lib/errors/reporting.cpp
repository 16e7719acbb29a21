#include "reporting.h"

#include <cstdarg>
#include <cstdio>

#include "../platform/platform.h"

namespace ravlin {
namespace {

struct Mapping {
    int severity;
    int option;
};

// The rows of the system error table; numbers are the Windows socket layer's.
// The platform turns its own error numbers into these first (canonical_error).
bool map_known(int n, Mapping* m) {
    switch (n) {
        case 6: case 87: case 10039: case 10056: case 10057:
            *m = {ES_catastrophic, EO_invalidParameters}; return true;
        case 10014: case 10022: case 10037: case 10038: case 10041: case 10042: case 10045:
        case 10049: case 10058:
            *m = {ES_error, EO_invalidParameters}; return true;
        case 8: case 10050: case 10052: case 10055:
            *m = {ES_error, EO_outOfResources}; return true;
        case 10024: case 10067:
            *m = {ES_catastrophic, EO_outOfResources}; return true;
        case 10040:
            *m = {ES_warning, EO_outOfResources}; return true;
        case 10035: case 10036:
            *m = {ES_warning, EO_unknownError}; return true;
        case 996: case 997: case 10004: case 10107: case 10109:
            *m = {ES_error, EO_unknownError}; return true;
        case 10093:
            *m = {ES_catastrophic, EO_unknownError}; return true;
        case 10043: case 10044: case 10046: case 10047: case 10091:
            *m = {ES_catastrophic, EO_unsupportedPlatform}; return true;
        case 10092:
            *m = {ES_catastrophic, EO_unsupportedVersion}; return true;
        case 10013: case 10048:
            *m = {ES_error, EO_alreadyInUse}; return true;
        case 10051: case 10065: case 11001: case 11002: case 11003: case 11004:
            *m = {ES_error, EO_badAddress}; return true;
        case 10061:
            *m = {ES_error, EO_peerRefusedConnection}; return true;
        case 995: case 10054: case 10101:
            *m = {ES_error, EO_peerDroppedConnection}; return true;
        case 10053: case 10060: case 10064:
            *m = {ES_error, EO_peerTimedOut}; return true;
        default:
            return false;
    }
}

IErrorNotify* g_notify = nullptr;
bool g_debug = true;
DebugCapture g_capture = nullptr;
void* g_captureContext = nullptr;

// Constructed on first use and never destroyed, so reports made while static
// objects are torn down still find it.
std::mutex& lock_instance() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}
// Creates the lock while the library loads, before any thread can race for it.
[[maybe_unused]] const bool g_lockCreated = (lock_instance(), true);

bool recoverable(int severity) { return (severity & ES_mask) < ES_catastrophic; }

}  // namespace

IErrorNotify*& process_error_notify() { return g_notify; }
bool& process_debug_flag() { return g_debug; }
std::mutex& process_lock() { return lock_instance(); }

void set_debug_capture(DebugCapture capture, void* context) {
    g_capture = capture;
    g_captureContext = context;
}

void debug_output(const char* text) {
    if (g_capture != nullptr) {
        g_capture(text, g_captureContext);
        return;
    }
    platform::debug_write(text);
}

void debug_printf(const char* format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    debug_output(line);
}

std::string system_error_text(int systemError) {
    if (systemError == 0) return std::string();
    char raw[2048];
    platform::system_message(systemError, raw, sizeof raw);
    std::string text;
    for (const char* p = raw; *p != '\0'; ++p) {
        if (*p != '\n' && *p != '\r' && *p != '.') text += *p;
    }
    return text;
}

RavlinError GetWsaError(int systemError, int area) {
    Mapping m{ES_error, EO_unknownError};
    if (!map_known(platform::canonical_error(systemError), &m)) {
        char line[1024];
        std::snprintf(line, sizeof line, "Unknown system error code in GetWsaError(): %d\n",
                      systemError);
        debug_output(line);
    }
    return RavlinError(m.severity, area, m.option);
}

bool wsa_error_from(ISocket* socket, SocketManager* mgr, int systemError, int area,
                    const char* context) {
    IErrorNotify* notify = g_notify;
    if (mgr != nullptr && manager_error_notify(mgr) != nullptr) notify = manager_error_notify(mgr);

    ErrorReport report;
    report.error = GetWsaError(systemError, area);
    report.systemError = systemError;
    report.socket = socket;
    if (context != nullptr) {
        std::string text = report.error.c_str();
        text += " in ";
        text += context;
        report.error.setText(text.c_str());
    }
    int severity = report.error.severity();
    if (notify != nullptr) {
        notify->on_error(report);
    } else if (severity >= ES_error || (mgr != nullptr && manager_debug(mgr)) || g_debug) {
        debug_printf("Ravlin: Error %d in wsa_error_from(): %s (%s)\n", systemError,
                     report.error.c_str(), system_error_text(systemError).c_str());
    }
    return recoverable(severity);
}

bool ravlin_error_from(ISocket* socket, SocketManager* mgr, const RavlinError& error) {
    IErrorNotify* notify = g_notify;
    if (mgr != nullptr && manager_error_notify(mgr) != nullptr) notify = manager_error_notify(mgr);

    ErrorReport report;
    report.error = error;
    report.systemError = 0;
    report.socket = socket;
    if (notify != nullptr) {
        notify->on_error(report);
    } else if ((mgr != nullptr && manager_debug(mgr)) || g_debug) {
        debug_printf("Ravlin: Error in ravlin_error_from(): %s\n", report.error.c_str());
    }
    return recoverable(error.severity());
}

bool ravlin_error_from(SocketManager* mgr, const ErrorReport& report) {
    IErrorNotify* notify = g_notify;
    if (mgr != nullptr && manager_error_notify(mgr) != nullptr) notify = manager_error_notify(mgr);
    SocketManager* counting = mgr;
    if (report.socket != nullptr) {
        SocketManager* own = socket_manager(report.socket);
        if (own != nullptr && manager_error_notify(own) != nullptr) {
            notify = manager_error_notify(own);
        }
        counting = own;
    }
    if (notify != nullptr) {
        ErrorReport copy = report;
        notify->on_error(copy);
    } else if ((counting != nullptr && manager_debug(counting)) || g_debug) {
        debug_printf("Ravlin: Error in ravlin_error_from(): %s (%s)\n", report.error.c_str(),
                     system_error_text(report.systemError).c_str());
    }
    return recoverable(report.error.severity());
}

void report_message(int severity, const char* format, ...) {
    char message[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);

    ErrorReport report;
    report.error = RavlinError(severity, EA_unknown, EO_noError);
    report.error.setText(message);
    ravlin_error_from(nullptr, report);
}

void assert_failed(const char* expression, const char* file, int line) {
    char text[2048];
    std::snprintf(text, sizeof text, "Ravlin: %s(%d): Assertion Failed: %s\n", file, line,
                  expression);
    if (g_notify != nullptr) {
        ErrorReport report;
        report.error = RavlinError(ES_internal, EA_unknown, EO_unknownError);
        report.error.setText(text);
        report.systemError = -1;
        g_notify->on_error(report);
        return;
    }
    debug_output(text);
    if (!g_debug) return;
    if (!platform::alert_ok_cancel(text, "Ravlin: Assert Failure")) {
        debug_output("User pressed CANCEL on assert dialog; hitting breakpoint.\n");
        platform::breakpoint();
    }
}

}  // namespace ravlin

void SetRavlinErrorNotify(IErrorNotify* notify) { ravlin::process_error_notify() = notify; }
