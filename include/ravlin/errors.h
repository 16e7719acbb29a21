// Ravlin's error value, the error report and the host's error callback.
#ifndef RAVLIN_ERRORS_H
#define RAVLIN_ERRORS_H

#include <ravlin/export.h>

class ISocket;

// Masks of the three fields packed into a RavlinError code.
inline constexpr int ES_mask = 0x7F000000;
inline constexpr int EA_mask = 0x00FF0000;
inline constexpr int EO_mask = 0x0000FFFF;

// Severities, in order of seriousness. Below ES_catastrophic counts as recoverable.
inline constexpr int ES_note = 0x00000000;
inline constexpr int ES_warning = 0x04000000;
inline constexpr int ES_error = 0x08000000;
inline constexpr int ES_catastrophic = 0x0C000000;
inline constexpr int ES_internal = 0x10000000;

// Areas: where in the library a failure arose.
inline constexpr int EA_initialization = 0x00010000;
inline constexpr int EA_address = 0x00020000;
inline constexpr int EA_connection = 0x00030000;
inline constexpr int EA_buffer = 0x00040000;
inline constexpr int EA_session = 0x00050000;
inline constexpr int EA_dispose = 0x00060000;
inline constexpr int EA_unknown = 0x00070000;

// Options: what went wrong.
inline constexpr int EO_noError = 0;
inline constexpr int EO_unknownError = 1;
inline constexpr int EO_unsupportedVersion = 2;
inline constexpr int EO_unsupportedPlatform = 3;
inline constexpr int EO_invalidParameters = 4;
inline constexpr int EO_bufferFull = 5;
inline constexpr int EO_outOfResources = 6;
inline constexpr int EO_badAddress = 7;
inline constexpr int EO_alreadyInUse = 8;
inline constexpr int EO_peerRefusedConnection = 9;
inline constexpr int EO_peerDroppedConnection = 10;
inline constexpr int EO_peerTimedOut = 11;
inline constexpr int EO_peerViolatedProtocol = 12;

/// An error value: one 32-bit code packing severity, area and option, plus an
/// optional text owned by the value. Each component is stored in place (the
/// area "session" is 0x00050000), and the accessors return it unshifted.
class RAVLIN_API RavlinError {
  public:
    /// No error: code 0, no text.
    RavlinError();
    /// Packs the three codes; a code with bits outside its mask is reported
    /// through the assertion handler and packed as it is.
    RavlinError(int severity, int area, int option);
    /// Copies the code and duplicates the text.
    RavlinError(const RavlinError& other);
    /// Releases the text.
    ~RavlinError();
    /// Takes the other's code and a copy of its text.
    RavlinError& operator=(const RavlinError& other);
    /// Sets the raw code without checks; the text stays as it is.
    RavlinError& operator=(int code);

    /// The packed code.
    operator int() const { return code_; }
    /// True for any code but 0 ("no error").
    explicit operator bool() const { return code_ != 0; }
    /// True for code 0.
    bool operator!() const { return code_ == 0; }
    /// Compares codes only, not texts.
    bool operator==(const RavlinError& other) const { return code_ == other.code_; }

    /// The severity, in place (compare with ES_note to ES_internal).
    int severity() const { return code_ & ES_mask; }
    /// The area, in place (compare with EA_initialization to EA_unknown).
    int area() const { return code_ & EA_mask; }
    /// The option (compare with EO_noError to EO_peerViolatedProtocol).
    int option() const { return code_ & EO_mask; }

    /// Replaces the text with a copy of `text`; null brings back the default text.
    void setText(const char* text);
    /// The text, or the default "<severity> in <area>: <option>" formed and kept
    /// on first use. Valid until the text changes or the value is destroyed.
    const char* c_str() const;

    int code_;            ///< Severity, area and option, OR-ed together.
    mutable char* text_;  ///< The owned text, or null until c_str() forms the default.
};

/// What the library hands to an error callback: valid only during the call.
struct RAVLIN_API ErrorReport {
    /// What went wrong, with its text.
    RavlinError error;
    /// The system's socket error number, 0 for errors Ravlin found itself,
    /// -1 for failed internal checks.
    int systemError = 0;
    /// The connection concerned, or null.
    ISocket* socket = nullptr;
};

/// Implemented by the host to receive error reports. Never deleted by Ravlin.
class IErrorNotify {
  public:
    /// Called once for each report, on the thread that made the failing call.
    virtual void on_error(const ErrorReport& report) = 0;

  protected:
    ~IErrorNotify() = default;
};

/// Sets the process-wide error callback; null removes it.
RAVLIN_API void SetRavlinErrorNotify(IErrorNotify* notify);

#endif
