// On Windows the socket layer's numbers are the error table's own: they pass
// through unchanged, and real sockets leave exactly those numbers behind.
#include <gtest/gtest.h>

#include "errors/reporting.h"
#include "platform/platform.h"
#include "support/capture.h"
#include "support/platform_loopback.h"

namespace {

namespace platform = ravlin::platform;

struct Row {
    int number;
    int severity;
    int option;
};

// The rows below 10004 are Windows' own numbers, which the portable tests leave out.
TEST(Win32ErrorNumbers, WindowsOwnNumbersMapAsTheTableSays) {
    const Row rows[] = {
        {6, ES_catastrophic, EO_invalidParameters},
        {87, ES_catastrophic, EO_invalidParameters},
        {8, ES_error, EO_outOfResources},
        {995, ES_error, EO_peerDroppedConnection},
        {996, ES_error, EO_unknownError},
        {997, ES_error, EO_unknownError},
        {10035, ES_warning, EO_unknownError},
        {10054, ES_error, EO_peerDroppedConnection},
        {10061, ES_error, EO_peerRefusedConnection},
        {10093, ES_catastrophic, EO_unknownError},
        {11001, ES_error, EO_badAddress},
        {11004, ES_error, EO_badAddress},
    };
    for (const Row& r : rows) {
        ravlin::test::DebugCapture capture;
        EXPECT_EQ(platform::canonical_error(r.number), r.number);
        RavlinError e = ravlin::GetWsaError(r.number, EA_session);
        EXPECT_EQ(e.severity(), r.severity) << r.number;
        EXPECT_EQ(e.option(), r.option) << r.number;
        EXPECT_TRUE(capture.lines.empty()) << r.number;
    }
    EXPECT_EQ(platform::invalid_argument_error(), 10022);
    EXPECT_EQ(platform::message_size_error(), 10040);
}

// A would-block on a real socket reaches the report as Winsock's 10035, a warning.
TEST(Win32ErrorNumbers, WouldBlockOnARealSocketIs10035) {
    ASSERT_TRUE(platform::start_socket_layer());
    platform::Handle h = platform::socket_create(false);
    ASSERT_NE(h, platform::kNoHandle);
    ASSERT_TRUE(ravlin::test::bind_loopback(h, 0));
    ASSERT_TRUE(platform::set_non_blocking(h));
    char buffer[8];
    platform::Address from;
    EXPECT_EQ(platform::real_io().recv_from(h, buffer, sizeof buffer, &from), -1);
    int e = platform::last_socket_error();
    platform::close(h);
    EXPECT_EQ(e, 10035);

    ravlin::test::ProcessState state;
    ravlin::test::ErrorRecorder notify;
    SetRavlinErrorNotify(&notify);
    EXPECT_TRUE(ravlin::wsa_error_from(nullptr, nullptr, e, EA_session, "::recv()"));
    ASSERT_EQ(notify.reports.size(), 1u);
    EXPECT_EQ(notify.reports[0].systemError, 10035);
    EXPECT_EQ(notify.reports[0].code, ES_warning | EA_session | EO_unknownError);
}

TEST(Win32ErrorNumbers, TextsComeFromTheSystemMessageTable) {
    // 6 is ERROR_INVALID_HANDLE, 8 ERROR_NOT_ENOUGH_MEMORY: texts every system has.
    for (int number : {6, 8}) {
        std::string text = ravlin::system_error_text(number);
        EXPECT_FALSE(text.empty()) << number;
        EXPECT_EQ(text.rfind("Unknown error", 0), std::string::npos) << number << ": " << text;
    }
    // A number the message table has no text for still gets one.
    EXPECT_EQ(ravlin::system_error_text(42), "Unknown error 42");
}

}  // namespace
