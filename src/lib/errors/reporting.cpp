#include "reporting.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "../platform/platform.h"

namespace ravlin {
namespace {

struct Mapping {
    int severity;
    int option;
};

struct MappingRow {
    int severity;
    int option;
    int numbers[9];  // the row's system error numbers, ended by 0
};

// The system error table, in the Windows socket layer's numbers. The platform
// turns its own error numbers into these first (canonical_error).
constexpr MappingRow kMappingRows[] = {
    {ES_catastrophic, EO_invalidParameters, {6, 87, 10039, 10056, 10057}},
    {ES_error,
     EO_invalidParameters,
     {10014, 10022, 10037, 10038, 10041, 10042, 10045, 10049, 10058}},
    {ES_error, EO_outOfResources, {8, 10050, 10052, 10055}},
    {ES_catastrophic, EO_outOfResources, {10024, 10067}},
    {ES_warning, EO_outOfResources, {10040}},
    {ES_warning, EO_unknownError, {10035, 10036}},
    {ES_error, EO_unknownError, {996, 997, 10004, 10107, 10109}},
    {ES_catastrophic, EO_unknownError, {10093}},
    {ES_catastrophic, EO_unsupportedPlatform, {10043, 10044, 10046, 10047, 10091}},
    {ES_catastrophic, EO_unsupportedVersion, {10092}},
    {ES_error, EO_alreadyInUse, {10013, 10048}},
    {ES_error, EO_badAddress, {10051, 10065, 11001, 11002, 11003, 11004}},
    {ES_error, EO_peerRefusedConnection, {10061}},
    {ES_error, EO_peerDroppedConnection, {995, 10054, 10101}},
    {ES_error, EO_peerTimedOut, {10053, 10060, 10064}},
};

bool map_known(int n, Mapping* m) {
    if (n == 0) return false;
    for (const MappingRow& row : kMappingRows) {
        for (int number : row.numbers) {
            if (number == 0) break;
            if (number == n) {
                *m = {row.severity, row.option};
                return true;
            }
        }
    }
    return false;
}

IErrorNotify* g_notify = nullptr;
bool g_debug = true;
DebugCapture g_capture = nullptr;
void* g_captureContext = nullptr;

// std::mutex is constant-initialised: the lock exists from the moment the
// library is loaded, before any code of it runs, and goes when it is unloaded.
std::mutex g_lock;

bool recoverable(int severity) {
    return (severity & ES_mask) < ES_catastrophic;
}

}  // namespace

IErrorNotify*& process_error_notify() {
    return g_notify;
}
bool& process_debug_flag() {
    return g_debug;
}
std::mutex& process_lock() {
    return g_lock;
}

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

namespace {

// A line on behalf of a manager goes through its limiter; lines of no manager
// are written as they come.
void manager_line(SocketManager* mgr, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
void manager_line(SocketManager* mgr, const char* format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (mgr != nullptr) {
        manager_lines(mgr).write(line);
    } else {
        debug_output(line);
    }
}

RavlinError map_system_error(int systemError, int area, SocketManager* mgr) {
    Mapping m{ES_error, EO_unknownError};
    if (!map_known(platform::canonical_error(systemError), &m)) {
        manager_line(mgr, "Unknown system error code in GetWsaError(): %d\n", systemError);
    }
    return RavlinError(m.severity, area, m.option);
}

}  // namespace

RavlinError GetWsaError(int systemError, int area) {
    return map_system_error(systemError, area, nullptr);
}

bool wsa_error_from(ISocket* socket, SocketManager* mgr, int systemError, int area,
                    const char* context) {
    IErrorNotify* notify = g_notify;
    if (mgr != nullptr && manager_error_notify(mgr) != nullptr) notify = manager_error_notify(mgr);

    ErrorReport report;
    report.error = map_system_error(systemError, area, mgr);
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
        manager_line(mgr, "Ravlin: Error %d in wsa_error_from(): %s (%s)\n", systemError,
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
        manager_line(mgr, "Ravlin: Error in ravlin_error_from(): %s\n", report.error.c_str());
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
        manager_line(counting, "Ravlin: Error in ravlin_error_from(): %s (%s)\n",
                     report.error.c_str(), system_error_text(report.systemError).c_str());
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

namespace {

// "src/lib/<subsystem>" out of a source path as the compiler spells it; anything else
// (a folder already, a bare name) is shown as it is.
std::string source_folder(const char* file) {
    std::string path(file);
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::string root = "src/lib/";
    std::size_t at = path.rfind(root);
    if (at == std::string::npos) return path;
    std::size_t end = path.find('/', at + root.size());
    return end == std::string::npos ? path.substr(at) : path.substr(at, end - at);
}

}  // namespace

void assert_failed(const char* expression, const char* file, int line) {
    char text[2048];
    std::snprintf(text, sizeof text, "Ravlin: %s(%d): Assertion Failed: %s\n",
                  source_folder(file).c_str(), line, expression);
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

void SetRavlinErrorNotify(IErrorNotify* notify) {
    ravlin::process_error_notify() = notify;
}
