// The reporting entry points, the system-error table, the process-wide callback and debug flag, and
// the assertion handler.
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

const ManagerScope* g_scope = nullptr;

IErrorNotify* manager_notify(SocketManager* mgr) {
    return mgr != nullptr && g_scope != nullptr ? g_scope->errorNotify(mgr) : nullptr;
}

// The manager's callback when it has one, else `fallback`.
IErrorNotify* notify_for(SocketManager* mgr, IErrorNotify* fallback) {
    IErrorNotify* own = manager_notify(mgr);
    return own != nullptr ? own : fallback;
}

bool debugging(SocketManager* mgr) {
    return (mgr != nullptr && g_scope != nullptr && g_scope->debug(mgr)) || g_debug;
}

// A flood line on behalf of a manager goes through its limiter; every other
// line is written as it comes.
void manager_line(SocketManager* mgr, LineKind kind, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
void manager_line(SocketManager* mgr, LineKind kind, const char* format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    LineLimiter::write_for(mgr, kind, line);
}

RavlinError map_system_error(int systemError, int area) {
    Mapping m{ES_error, EO_unknownError};
    if (!map_known(platform::canonical_error(systemError), &m)) {
        debug_printf("Unknown system error code in GetWsaError(): %d\n", systemError);
    }
    return RavlinError(m.severity, area, m.option);
}

// Which reporting function a report came through: it decides the debug line's form, and
// a failed system call at ES_error or above is logged even with every debug flag off.
enum class Form { system, detected, whole };

// The one way out of the reporting functions: the callback in scope takes the report;
// without one, its line goes to the debug channel of `lines` when that logs it.
bool deliver(const ErrorReport& report, IErrorNotify* notify, SocketManager* lines, Form form,
             LineKind kind) {
    const int severity = report.error.severity();
    if (notify != nullptr) {
        notify->on_error(report);
    } else if ((form == Form::system && severity >= ES_error) || debugging(lines)) {
        switch (form) {
            case Form::system:
                manager_line(lines, kind, "Ravlin: Error %d in wsa_error_from(): %s (%s)\n",
                             report.systemError, report.error.c_str(),
                             system_error_text(report.systemError).c_str());
                break;
            case Form::detected:
                manager_line(lines, kind, "Ravlin: Error in ravlin_error_from(): %s\n",
                             report.error.c_str());
                break;
            case Form::whole:
                manager_line(lines, kind, "Ravlin: Error in ravlin_error_from(): %s (%s)\n",
                             report.error.c_str(), system_error_text(report.systemError).c_str());
                break;
        }
    }
    return recoverable(severity);
}

bool system_report(ISocket* socket, SocketManager* mgr, int systemError, const RavlinError& error,
                   const char* context, LineKind kind) {
    ErrorReport report;
    report.error = error;
    report.systemError = systemError;
    report.socket = socket;
    if (context != nullptr) {
        std::string text = report.error.c_str();
        text += " in ";
        text += context;
        report.error.setText(text.c_str());
    }
    return deliver(report, notify_for(mgr, g_notify), mgr, Form::system, kind);
}

}  // namespace

void set_manager_scope(const ManagerScope& scope) {
    g_scope = &scope;
}

void LineLimiter::write_for(SocketManager* mgr, LineKind kind, const char* line) {
    if (kind == LineKind::flood && mgr != nullptr && g_scope != nullptr) {
        g_scope->lines(mgr).write(line);
    } else {
        debug_output(line);
    }
}

RavlinError GetWsaError(int systemError, int area) {
    return map_system_error(systemError, area);
}

bool wsa_error_from(ISocket* socket, SocketManager* mgr, int systemError, int area,
                    const char* context, LineKind kind) {
    return system_report(socket, mgr, systemError, map_system_error(systemError, area), context,
                         kind);
}

bool no_system_error_from(ISocket* socket, SocketManager* mgr, int area, const char* context,
                          LineKind kind) {
    return system_report(socket, mgr, 0, RavlinError(ES_error, area, EO_unknownError), context,
                         kind);
}

bool ravlin_error_from(ISocket* socket, SocketManager* mgr, const RavlinError& error,
                       LineKind kind) {
    ErrorReport report;
    report.error = error;
    report.systemError = 0;
    report.socket = socket;
    return deliver(report, notify_for(mgr, g_notify), mgr, Form::detected, kind);
}

// The socket's own manager's callback wins over the given manager's, and its
// debug flag and limiter take the line.
bool ravlin_error_from(SocketManager* mgr, const ErrorReport& report) {
    // The callback gets a copy of its own, apart from the caller's object.
    const ErrorReport copy = report;
    if (report.socket == nullptr) {
        return deliver(copy, notify_for(mgr, g_notify), mgr, Form::whole, LineKind::kept);
    }
    SocketManager* own = g_scope != nullptr ? g_scope->ofSocket(report.socket) : nullptr;
    return deliver(copy, notify_for(own, notify_for(mgr, g_notify)), own, Form::whole,
                   LineKind::kept);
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
