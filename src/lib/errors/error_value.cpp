// RavlinError: the code, its display names from the tables, and its text.
#include <cstdio>
#include <cstring>

#include "error_names.h"
#include "ravlin/errors.h"
#include "reporting.h"

namespace ravlin {
namespace {

// Turns a packed error code into readable text. The constant tables feed one lookup, which the
// three name functions call after masking out their part of the code. RavlinError stores the code
// plus an optional heap string: either text given by the caller or a message that c_str() composes
// on demand and keeps. Every such string comes from copy_text, so delete[] is the matching release
// throughout.
struct Name {
    int code;
    const char* text;
};

// One table per field drives the lookups and the tests that check them.
constexpr Name kSeverities[] = {
    {ES_note, "runtime note"},       {ES_warning, "runtime warning"},
    {ES_error, "runtime error"},     {ES_catastrophic, "catastrophic error"},
    {ES_internal, "internal error"},
};
constexpr Name kAreas[] = {
    {EA_initialization, "initialization"},
    {EA_address, "address"},
    {EA_connection, "connection"},
    {EA_buffer, "buffer"},
    {EA_session, "session"},
    {EA_dispose, "dispose"},
    {EA_unknown, "unknown area"},
};
constexpr Name kOptions[] = {
    {EO_noError, "no error"},
    {EO_unknownError, "unknown error"},
    {EO_unsupportedVersion, "unsupported version"},
    {EO_unsupportedPlatform, "unsupported platform"},
    {EO_invalidParameters, "invalid parameters"},
    {EO_bufferFull, "buffer full"},
    {EO_outOfResources, "out of resources"},
    {EO_badAddress, "bad address"},
    {EO_alreadyInUse, "already in use"},
    {EO_peerRefusedConnection, "peer refused connection"},
    {EO_peerDroppedConnection, "peer dropped connection"},
    {EO_peerTimedOut, "peer timed out"},
    {EO_peerViolatedProtocol, "peer violated protocol"},
};

// Linear scan in which the first match wins. Results are string literals, so callers must not free
// them.
template <size_t N>
const char* lookup(const Name (&table)[N], int code, const char* illegal) {
    for (const Name& n : table) {
        if (n.code == code) return n.text;
    }
    return illegal;
}

// The caller owns the result. Null means either null input or a failed allocation, since nothrow
// new reports failure without an exception.
char* copy_text(const char* text) {
    if (text == nullptr) return nullptr;
    // One extra byte holds the terminator: "abc" takes 4.
    size_t n = std::strlen(text) + 1;
    char* copy = new (std::nothrow) char[n];
    if (copy != nullptr) std::memcpy(copy, text, n);
    return copy;
}

}  // namespace

const char* severity_name(int code) {
    return lookup(kSeverities, code & ES_mask, "illegal severity code");
}
const char* area_name(int code) {
    return lookup(kAreas, code & EA_mask, "illegal area code");
}
const char* option_name(int code) {
    return lookup(kOptions, static_cast<int>(static_cast<unsigned>(code) & 0xFFFFu),
                  "illegal option code");
}

}  // namespace ravlin

RavlinError::RavlinError() : code_(0), text_(nullptr) {}

// A failed check is only reported, so the part is still merged into the code with its stray bits.
RavlinError::RavlinError(int severity, int area, int option) : code_(0), text_(nullptr) {
    RAVLIN_ASSERT((severity & ES_mask) == severity, "(severity&ES_mask) == severity");
    RAVLIN_ASSERT((area & EA_mask) == area, "(area&EA_mask) == area");
    RAVLIN_ASSERT((option & EO_mask) == option, "(option&EO_mask) == option");
    code_ = severity | area | option;
}

// Duplicates the text so that each object's destructor frees its own buffer.
RavlinError::RavlinError(const RavlinError& other)
    : code_(other.code_), text_(ravlin::copy_text(other.text_)) {}

RavlinError::~RavlinError() {
    delete[] text_;
}

RavlinError& RavlinError::operator=(const RavlinError& other) {
    // Without this test, self-assignment would free the text before copying it.
    if (this == &other) return *this;
    delete[] text_;
    code_ = other.code_;
    text_ = ravlin::copy_text(other.text_);
    return *this;
}

RavlinError& RavlinError::operator=(int code) {
    code_ = code;
    return *this;
}

void RavlinError::setText(const char* text) {
    // Copying before the delete lets callers pass this object's own c_str() result. Null drops the
    // text, so c_str() composes a message again.
    char* copy = ravlin::copy_text(text);
    delete[] text_;
    text_ = copy;
}

// The object keeps ownership of the returned text; setText, assignment from another RavlinError or
// destruction frees it.
const char* RavlinError::c_str() const {
    if (text_ == nullptr) {
        char line[2048];
        // ES_error, EA_buffer and EO_bufferFull give "runtime error in buffer: buffer full".
        std::snprintf(line, sizeof line, "%s in %s: %s", ravlin::severity_name(severity()),
                      ravlin::area_name(area()), ravlin::option_name(option()));
        text_ = ravlin::copy_text(line);
        // The failure isn't stored, so the next call tries again.
        if (text_ == nullptr) return "";
    }
    return text_;
}
