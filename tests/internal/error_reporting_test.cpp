/*
 * Pins down how system error numbers turn into RavlinError values and where the resulting reports
 * end up. A table drives GetWsaError for the known numbers, and further tests feed it numbers
 * outside the table. The fixture tests start with the process callback cleared and the process
 * debug flag off, switch them on where needed, and read the outcome from an ErrorRecorder or a
 * DebugCapture. The recorder must be installed, and the flag set, before the call under test,
 * because they decide where that call's report goes. The last test looks at the system's message
 * text by itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "errors/reporting.h"
#include "support/capture.h"
#include "support/names.h"

namespace {

// Expected severity and option for one number. There is no area column, because GetWsaError hands
// back the area its caller passes in.
struct MappingCase {
    int number;
    int severity;
    int option;
};

// One row per system error number of the table, plus numbers it does not know.
const MappingCase kWindowsNumbers[] = {
    {6, ES_catastrophic, EO_invalidParameters},
    {87, ES_catastrophic, EO_invalidParameters},
    {10039, ES_catastrophic, EO_invalidParameters},
    {10056, ES_catastrophic, EO_invalidParameters},
    {10057, ES_catastrophic, EO_invalidParameters},
    {10014, ES_error, EO_invalidParameters},
    {10022, ES_error, EO_invalidParameters},
    {10037, ES_error, EO_invalidParameters},
    {10038, ES_error, EO_invalidParameters},
    {10041, ES_error, EO_invalidParameters},
    {10042, ES_error, EO_invalidParameters},
    {10045, ES_error, EO_invalidParameters},
    {10049, ES_error, EO_invalidParameters},
    {10058, ES_error, EO_invalidParameters},
    {8, ES_error, EO_outOfResources},
    {10050, ES_error, EO_outOfResources},
    {10052, ES_error, EO_outOfResources},
    {10055, ES_error, EO_outOfResources},
    {10024, ES_catastrophic, EO_outOfResources},
    {10067, ES_catastrophic, EO_outOfResources},
    {10040, ES_warning, EO_outOfResources},
    {10035, ES_warning, EO_unknownError},
    {10036, ES_warning, EO_unknownError},
    {996, ES_error, EO_unknownError},
    {997, ES_error, EO_unknownError},
    {10004, ES_error, EO_unknownError},
    {10107, ES_error, EO_unknownError},
    {10109, ES_error, EO_unknownError},
    {10093, ES_catastrophic, EO_unknownError},
    {10043, ES_catastrophic, EO_unsupportedPlatform},
    {10044, ES_catastrophic, EO_unsupportedPlatform},
    {10046, ES_catastrophic, EO_unsupportedPlatform},
    {10047, ES_catastrophic, EO_unsupportedPlatform},
    {10091, ES_catastrophic, EO_unsupportedPlatform},
    {10092, ES_catastrophic, EO_unsupportedVersion},
    {10013, ES_error, EO_alreadyInUse},
    {10048, ES_error, EO_alreadyInUse},
    {10051, ES_error, EO_badAddress},
    {10065, ES_error, EO_badAddress},
    {11001, ES_error, EO_badAddress},
    {11002, ES_error, EO_badAddress},
    {11003, ES_error, EO_badAddress},
    {11004, ES_error, EO_badAddress},
    {10061, ES_error, EO_peerRefusedConnection},
    {995, ES_error, EO_peerDroppedConnection},
    {10054, ES_error, EO_peerDroppedConnection},
    {10101, ES_error, EO_peerDroppedConnection},
    {10053, ES_error, EO_peerTimedOut},
    {10060, ES_error, EO_peerTimedOut},
    {10064, ES_error, EO_peerTimedOut},
};

// The Windows socket numbers from 10004 up mean the same on every platform.
TEST(GetWsaError, MapsTheWindowsSocketNumbers) {
    for (const MappingCase& c : kWindowsNumbers) {
        if (c.number < 10004) continue;  // below 10004 a platform may use its own numbers
        // A fresh capture per row ties the check for an empty log to one number.
        DebugCapture capture;
        RavlinError e = ravlin::GetWsaError(c.number, EA_session);
        EXPECT_EQ(e.severity(), c.severity) << c.number;
        EXPECT_EQ(e.option(), c.option) << c.number;
        EXPECT_EQ(e.area(), EA_session) << c.number;
        // The row for 10004 expects ES_error and EO_unknownError, the same values an unknown
        // number gets. Severity and option alone could not tell a table entry from the fallback
        // there, so the empty log is what shows that the number is known.
        EXPECT_TRUE(capture.lines.empty()) << c.number;
    }
}

TEST(GetWsaError, UnknownNumbersGetDefaultsAndALine) {
    // Zero gets no special treatment as success, and a negative number is printed with its sign.
    for (int number : {0, 42, 9999, 12345, -7}) {
        DebugCapture capture;
        RavlinError e = ravlin::GetWsaError(number, EA_connection);
        EXPECT_EQ(e.severity(), ES_error) << number;
        EXPECT_EQ(e.option(), EO_unknownError) << number;
        EXPECT_EQ(e.area(), EA_connection) << number;
        // Stops the test when no line came, as lines[0] would then read past the end of an empty
        // vector.
        ASSERT_EQ(capture.lines.size(), 1u) << number;
        EXPECT_EQ(capture.lines[0],
                  "Unknown system error code in GetWsaError(): " + std::to_string(number) + "\n");
    }
}

// GetWsaError writes its complaint about an unknown number to the debug log. An installed callback
// does not divert it, unlike the reports of the functions tested below.
TEST(GetWsaError, UnknownLineIsWrittenEvenWithACallback) {
    ProcessState state;
    ErrorRecorder notify;
    SetRavlinErrorNotify(&notify);
    DebugCapture capture;
    ravlin::GetWsaError(42, EA_session);
    EXPECT_EQ(capture.all(), "Unknown system error code in GetWsaError(): 42\n");
}

// Gives each test a known start: no process callback and the process debug flag off. state_ and
// capture_ are built before SetUp changes those settings. capture_ lives as long as the test, so
// lines from several calls pile up in it unless the test clears them.
class Reporting : public ::testing::Test {
  protected:
    void SetUp() override {
        set_process_notify(nullptr);
        set_process_debug(false);
    }
    ProcessState state_;
    DebugCapture capture_;
};

// The result says whether the error is recoverable: true here, since 10035 maps to a warning. With
// the debug flag off a warning leaves no line.
TEST_F(Reporting, WouldBlockIsASilentWarning) {
    EXPECT_TRUE(ravlin::wsa_error_from(nullptr, nullptr, 10035, EA_session));
    EXPECT_TRUE(capture_.lines.empty());
}

// Unlike the warning above, an ES_error is written with the debug flag still off.
TEST_F(Reporting, ErrorsAreAlwaysLogged) {
    EXPECT_TRUE(ravlin::wsa_error_from(nullptr, nullptr, 10054, EA_session));
    ASSERT_EQ(capture_.lines.size(), 1u);
    const std::string prefix =
        "Ravlin: Error 10054 in wsa_error_from(): runtime error in session: peer dropped "
        "connection (";
    const std::string& line = capture_.lines[0];
    // The system's own text differs between platforms, so only the start and the end of the line
    // are compared. This assertion also guards the next step: on a line shorter than two
    // characters, size() - 2 would wrap around and substr would throw.
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    EXPECT_EQ(line.substr(line.size() - 2), ")\n");
    // The two extra characters are the closing parenthesis and the newline, so a greater length
    // means at least one character of system text.
    EXPECT_GT(line.size(), prefix.size() + 2) << "the system's text stands in the parentheses";
}

TEST_F(Reporting, CatastrophicIsNotRecoverable) {
    EXPECT_FALSE(ravlin::wsa_error_from(nullptr, nullptr, 10093, EA_initialization));
    EXPECT_FALSE(ravlin::ravlin_error_from(
        nullptr, nullptr, RavlinError(ES_catastrophic, EA_initialization, EO_unsupportedVersion)));
    // An ES_error is still recoverable; the two calls above return false because their severity is
    // ES_catastrophic.
    EXPECT_TRUE(ravlin::ravlin_error_from(nullptr, nullptr,
                                          RavlinError(ES_error, EA_session, EO_bufferFull)));
}

TEST_F(Reporting, UnknownNumberReportsUnknownError) {
    ErrorRecorder notify;
    SetRavlinErrorNotify(&notify);
    EXPECT_TRUE(ravlin::wsa_error_from(nullptr, nullptr, 42, EA_session));
    ASSERT_EQ(notify.reports.size(), 1u);
    EXPECT_EQ(notify.reports[0].code, ES_error | EA_session | EO_unknownError);
    EXPECT_EQ(notify.reports[0].systemError, 42);
    // Two messages arise from one call and part ways: GetWsaError's line goes to the log, while
    // the report goes to the callback and leaves no line of its own. The report keeps the raw 42
    // although the mapping fell back to EO_unknownError.
    EXPECT_EQ(capture_.all(), "Unknown system error code in GetWsaError(): 42\n");
}

TEST_F(Reporting, ContextTextReachesTheReport) {
    ErrorRecorder notify;
    SetRavlinErrorNotify(&notify);
    // The last argument is joined to the default text with " in ", so the report names the call
    // that failed.
    ravlin::wsa_error_from(nullptr, nullptr, 10061, EA_connection, "::connect()");
    ASSERT_EQ(notify.reports.size(), 1u);
    EXPECT_EQ(notify.reports[0].text,
              "runtime error in connection: peer refused connection in ::connect()");
}

TEST_F(Reporting, DebugFlagGatesNotesAndWarnings) {
    ravlin::ravlin_error_from(nullptr, nullptr, RavlinError(ES_warning, EA_session, EO_bufferFull));
    EXPECT_TRUE(capture_.lines.empty());
    set_process_debug(true);
    // The same warning goes out again with nothing changed but the flag. The capture was still
    // empty, so all() holds just this second report.
    ravlin::ravlin_error_from(nullptr, nullptr, RavlinError(ES_warning, EA_session, EO_bufferFull));
    EXPECT_EQ(capture_.all(),
              "Ravlin: Error in ravlin_error_from(): runtime warning in session: buffer full\n");
}

TEST_F(Reporting, ReportMessageFormatsANote) {
    set_process_debug(true);
    ravlin::report_message(ES_note, "Setting maxMessageCount to %d.", 50);
    // The formatted text stands where the default error text would, and the line carries
    // ravlin_error_from as the function name. The parentheses for the system's text stay empty.
    EXPECT_EQ(capture_.all(),
              "Ravlin: Error in ravlin_error_from(): Setting maxMessageCount to 50. ()\n");
}

TEST_F(Reporting, ReportMessageReachesTheCallback) {
    ErrorRecorder notify;
    SetRavlinErrorNotify(&notify);
    ravlin::report_message(ES_error, "queueSize + maxMessageSize must be <= 65536.");
    ASSERT_EQ(notify.reports.size(), 1u);
    // This call gives just a severity and a text, so the rest of the code is filled with
    // EA_unknown and EO_noError, and the system error and socket are 0 and null.
    EXPECT_EQ(notify.reports[0].code, ES_error | EA_unknown | EO_noError);
    EXPECT_EQ(notify.reports[0].text, "queueSize + maxMessageSize must be <= 65536.");
    EXPECT_EQ(notify.reports[0].systemError, 0);
    EXPECT_EQ(notify.reports[0].socket, nullptr);
}

TEST_F(Reporting, LongMessagesAreCutTo2047Characters) {
    set_process_debug(true);
    std::string huge(5000, 'x');
    ravlin::debug_printf("%s", huge.c_str());
    ASSERT_EQ(capture_.lines.size(), 1u);
    // 2047 characters and a terminating null make 2048 bytes. The remaining 2953 characters are
    // dropped, and the call still writes one line.
    EXPECT_EQ(capture_.lines[0].size(), 2047u);

    ErrorRecorder notify;
    SetRavlinErrorNotify(&notify);
    ravlin::report_message(ES_note, "%s", huge.c_str());
    ASSERT_EQ(notify.reports.size(), 1u);
    // The same limit holds for a text on its way to the callback.
    EXPECT_EQ(notify.reports[0].text.size(), 2047u);
}

TEST_F(Reporting, AssertionGoesToTheCallbackOnly) {
    ErrorRecorder notify;
    SetRavlinErrorNotify(&notify);
    ravlin::assert_failed("ptr != sockets_.end()", "src/lib/socketbase", 77);
    ASSERT_EQ(notify.reports.size(), 1u);
    const auto& r = notify.reports[0];
    EXPECT_EQ(r.code, ES_internal | EA_unknown | EO_unknownError);
    // -1 sets an assertion apart from a report_message report, whose system error is 0. The text
    // below also carries the "Ravlin: " prefix and the final newline, which the other reports here
    // lack.
    EXPECT_EQ(r.systemError, -1);
    EXPECT_EQ(r.socket, nullptr);
    EXPECT_EQ(r.text, "Ravlin: src/lib/socketbase(77): Assertion Failed: ptr != sockets_.end()\n");
    EXPECT_TRUE(capture_.lines.empty());
}

// The debug flag is off here, so an assertion needs neither the flag nor a callback to be seen.
TEST_F(Reporting, AssertionWithoutCallbackIsLogged) {
    ravlin::assert_failed("x", "f", 1);
    EXPECT_EQ(capture_.all(), "Ravlin: f(1): Assertion Failed: x\n");
}

// The text names the subsystem folder whatever path the compiler was given.
TEST_F(Reporting, AssertionNamesTheSubsystemFolder) {
    struct Case {
        const char* file;
        const char* shown;
    };
    // A path containing src/lib is cut before src and after the folder that follows lib, with
    // backslashes turned into slashes: the marshal row drops its drive, its leading folders and
    // plan.cpp. A path that already ends at the folder loses just its leading part, and one
    // without src/lib is shown whole.
    const Case cases[] = {
        {"/home/dev/ravlin/src/lib/buffer/buffer.cpp", "src/lib/buffer"},
        {"src/lib/socketbase/socket.cpp", "src/lib/socketbase"},
        {"C:\\build\\ravlin\\src\\lib\\marshal\\plan.cpp", "src/lib/marshal"},
        {"../src/lib/errors", "src/lib/errors"},
        {"tests/other.cpp", "tests/other.cpp"},
    };
    for (const Case& c : cases) {
        // capture_ is shared by the whole loop, and all() would otherwise return the lines of
        // earlier rows too.
        capture_.lines.clear();
        ravlin::assert_failed("x", c.file, 5);
        EXPECT_EQ(capture_.all(), std::string("Ravlin: ") + c.shown + "(5): Assertion Failed: x\n")
            << c.file;
    }
}

TEST(SystemErrorText, ZeroIsEmptyAndTextsAreCleaned) {
    EXPECT_EQ(ravlin::system_error_text(0), "");
    for (int number : {10054, 10061, 11001, 42}) {
        std::string text = ravlin::system_error_text(number);
        EXPECT_FALSE(text.empty()) << number;
        // The text is placed inside parentheses on a log line, which a line break would split.
        // find_first_of looks for any one of the three characters, so a full stop in the middle of
        // the text fails too.
        EXPECT_EQ(text.find_first_of(".\r\n"), std::string::npos) << text;
    }
}

}  // namespace
