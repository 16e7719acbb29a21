// Reporting functions, the debug channel and the process-wide state of the
// error subsystem. Internal to the library.
#ifndef RAVLIN_REPORTING_H
#define RAVLIN_REPORTING_H

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "assertion.h"
#include "flood_limit.h"
#include "ravlin/errors.h"

namespace ravlin {

class SocketManager;

// Whether a report's debug line may be held back. A remote peer can cause some
// reports at will and without end (a datagram flood into a full queue, frames
// too long, urgent bytes, unknown senders beyond the pending cap): their lines
// go through the manager's LineLimiter. Every other line, those whose cause is
// the host's own and the one-off reports, is always written.
enum class LineKind { kept, flood };

// Reports a failed socket call. `context` names the call ("::bind()"); when
// given, the error's text is its default text followed by " in " and the context.
// Returns true while the mapped severity is below ES_catastrophic.
bool wsa_error_from(ISocket* socket, SocketManager* mgr, int systemError, int area,
                    const char* context = nullptr, LineKind kind = LineKind::kept);
// As wsa_error_from for a condition that no system call reported (an urgent
// byte): ES_error / EO_unknownError, system error 0, and the same line, but no
// "Unknown system error code" line for the 0.
bool no_system_error_from(ISocket* socket, SocketManager* mgr, int area, const char* context,
                          LineKind kind);
// Maps a system error number (Windows socket numbers, or the platform's own) to a value.
RavlinError GetWsaError(int systemError, int area);
// Reports an error the library detected itself.
bool ravlin_error_from(ISocket* socket, SocketManager* mgr, const RavlinError& error,
                       LineKind kind = LineKind::kept);
// Reports a complete report; the socket's own manager's callback wins.
bool ravlin_error_from(SocketManager* mgr, const ErrorReport& report);
// Formats a message and reports it as a text error with no manager and no socket.
void report_message(int severity, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
// The platform's text for a system error, without line ends and full stops.
std::string system_error_text(int systemError);

// Writes one whole text to the debug-output channel.
void debug_output(const char* text);
// Formats into a 2048-byte line (cut to 2047 characters) and writes it.
void debug_printf(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// A manager's flood lines (LineKind::flood), limited per text: a peer that keeps
// causing the same report could otherwise write hundreds of thousands of lines a
// second. Each text writes at most kLinesPerWindow lines per window of
// kWindowSeconds, far more than a host meets short of a flood; when the window
// has ended, one line says how many were left out. Reports still reach an
// installed callback one by one: only the debug channel is limited.
class LineLimiter {
  public:
    static constexpr unsigned kLinesPerWindow = 200;
    static constexpr double kWindowSeconds = 1.0;
    // Texts tracked at once; lines of further texts are counted together.
    static constexpr std::size_t kMaxKinds = 32;

    void write(const char* line);
    // Writes `line` through `mgr`'s limiter when it is a flood line of a manager,
    // else at once.
    static void write_for(SocketManager* mgr, LineKind kind, const char* line);
    // Writes the summaries of ended windows; `all`: of every window, and forgets them.
    void flush(bool all);

  private:
    void flush_ended(double now);
    // One window of kLinesPerWindow lines per text.
    std::map<std::string, FloodLimit> kinds_;
};

// Test seam: while set, every text written to the debug channel goes to the
// capture instead of the platform's channel.
using DebugCapture = void (*)(const char* text, void* context);
void set_debug_capture(DebugCapture capture, void* context);

// Process-wide state: plain data, set while no other thread is in the library.
IErrorNotify*& process_error_notify();
bool& process_debug_flag();
std::mutex& process_lock();

// The manager's part of a report's scope: its callback, its debug flag, its line
// limiter, and the manager a socket belongs to. The errors layer knows managers only
// through these; the socket layer registers them when it makes its first manager, so
// a report made before then has no manager's part.
struct ManagerScope {
    IErrorNotify* (*errorNotify)(const SocketManager* mgr);
    bool (*debug)(const SocketManager* mgr);
    LineLimiter& (*lines)(SocketManager* mgr);
    SocketManager* (*ofSocket)(const ISocket* socket);
};
// Keeps a reference to `scope`, which must outlive every report.
void set_manager_scope(const ManagerScope& scope);

}  // namespace ravlin

#endif
