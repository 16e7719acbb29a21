/*
 * Checks how errno values become the library's errors. canonical_error turns an errno into a
 * Windows socket number, and GetWsaError, given the same raw errno, must yield the severity and
 * option expected for that number. A DebugCapture around each lookup shows whether it wrote a
 * debug line: known values write none, unknown ones write one.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "errors/reporting.h"
#include "platform/platform.h"
#include "support/capture.h"
#include "support/names.h"

namespace {

// One errno with the number canonical_error must return and the severity and option GetWsaError
// must give. Several errno values may share a number: ECONNRESET and EPIPE both become 10054.
struct ErrnoCase {
    int posix;
    int windows;
    int severity;
    int option;
};

// errno values of like meaning land on the rows of the Windows socket numbers.
TEST(PosixErrorNumbers, MapOntoTheRowsOfLikeMeaning) {
    const ErrnoCase cases[] = {
        {EWOULDBLOCK, 10035, ES_warning, EO_unknownError},
        {EAGAIN, 10035, ES_warning, EO_unknownError},
        {EINPROGRESS, 10036, ES_warning, EO_unknownError},
        {EINTR, 10004, ES_error, EO_unknownError},
        {EINVAL, 10022, ES_error, EO_invalidParameters},
        {EMSGSIZE, 10040, ES_warning, EO_outOfResources},
        {EADDRINUSE, 10048, ES_error, EO_alreadyInUse},
        {ECONNRESET, 10054, ES_error, EO_peerDroppedConnection},
        {EPIPE, 10054, ES_error, EO_peerDroppedConnection},
        {ECONNREFUSED, 10061, ES_error, EO_peerRefusedConnection},
        {ETIMEDOUT, 10060, ES_error, EO_peerTimedOut},
        {ECONNABORTED, 10053, ES_error, EO_peerTimedOut},
        {EMFILE, 10024, ES_catastrophic, EO_outOfResources},
        {ENFILE, 10024, ES_catastrophic, EO_outOfResources},
        {ENOBUFS, 10055, ES_error, EO_outOfResources},
        {ENOMEM, 8, ES_error, EO_outOfResources},
        {ENETUNREACH, 10051, ES_error, EO_badAddress},
        {EHOSTUNREACH, 10065, ES_error, EO_badAddress},
        {ENOTSOCK, 10038, ES_error, EO_invalidParameters},
        {EBADF, 6, ES_catastrophic, EO_invalidParameters},
        {ENOTCONN, 10057, ES_catastrophic, EO_invalidParameters},
        {EAFNOSUPPORT, 10047, ES_catastrophic, EO_unsupportedPlatform},
        {EACCES, 10013, ES_error, EO_alreadyInUse},
    };
    for (const ErrnoCase& c : cases) {
        // A fresh capture for each case, so a line written for one errno cannot fail the next.
        ravlin::test::DebugCapture capture;
        EXPECT_EQ(ravlin::platform::canonical_error(c.posix), c.windows) << c.posix;
        RavlinError e = ravlin::GetWsaError(c.posix, EA_session);
        EXPECT_EQ(e.severity(), c.severity) << c.posix;
        EXPECT_EQ(e.option(), c.option) << c.posix;
        EXPECT_TRUE(capture.lines.empty()) << c.posix;
    }
}

// Translation serves only the lookup; the text keeps the caller's number. On Linux ECONNRESET is
// 104, so the line must begin "Ravlin: Error 104 in", not 10054.
TEST(PosixErrorNumbers, ThePrintedNumberIsTheOnePassedIn) {
    ravlin::test::ProcessState state;
    set_process_notify(nullptr);
    ravlin::test::DebugCapture capture;
    ravlin::wsa_error_from(nullptr, nullptr, ECONNRESET, EA_session);
    ASSERT_EQ(capture.lines.size(), 1u);
    // rfind from position 0 is a prefix test, and the trailing " in" stops a longer number from
    // matching.
    EXPECT_EQ(capture.lines[0].rfind("Ravlin: Error " + std::to_string(ECONNRESET) + " in", 0), 0u)
        << capture.lines[0];
}

TEST(PosixErrorNumbers, ErrnoValuesWithoutARowAreUnknown) {
    // ENXIO is 6 and ENOEXEC 8 on Linux: the same numbers as Windows rows, other meanings.
    for (int number : {ENXIO, ENOEXEC, ENOMSG}) {
        ravlin::test::DebugCapture capture;
        // Passed through untranslated, ENXIO would hit row 6, where EBADF lands, and give
        // EO_invalidParameters.
        RavlinError e = ravlin::GetWsaError(number, EA_session);
        EXPECT_EQ(e.option(), EO_unknownError) << number;
        EXPECT_EQ(e.severity(), ES_error) << number;
        EXPECT_EQ(capture.lines.size(), 1u) << number;
    }
}

TEST(PosixErrorNumbers, WouldBlockAndInvalidArgument) {
    EXPECT_TRUE(ravlin::platform::is_would_block(EAGAIN));
    // The canonical number is accepted as well as the raw errno.
    EXPECT_TRUE(ravlin::platform::is_would_block(10035));
    EXPECT_FALSE(ravlin::platform::is_would_block(ECONNRESET));
    EXPECT_EQ(ravlin::platform::canonical_error(ravlin::platform::invalid_argument_error()), 10022);
}

}  // namespace
