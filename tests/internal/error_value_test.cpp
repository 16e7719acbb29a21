/*
 * Tests the error value itself: the three lookups that turn the fields of a code into words, and
 * RavlinError, which packs severity, area and option into one integer and holds an optional text
 * beside it. c_str() forms the default text when there is none and keeps it, so the order of
 * c_str(), setText() and assignment decides what text is seen later. Some tests read code_ and
 * text_ directly, for instance to tell a copied buffer from a shared one. Where a component lies
 * outside its mask, an ErrorRecorder is installed before the constructor runs, because
 * construction itself raises the report.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "errors/error_names.h"
#include "ravlin/errors.h"
#include "support/capture.h"
#include "support/names.h"

namespace {

struct NameCase {
    int code;
    // One pointer type for all three lookups lets a single table cover them.
    const char* (*lookup)(int);
    const char* name;
};

// A value that matches no known code gets an "illegal" text, not a null pointer, so the result can
// be printed as it is.
TEST(ErrorNames, EveryCodeAndTheIllegalOnes) {
    const NameCase cases[] = {
        {ES_note, ravlin::severity_name, "runtime note"},
        {ES_warning, ravlin::severity_name, "runtime warning"},
        {ES_error, ravlin::severity_name, "runtime error"},
        {ES_catastrophic, ravlin::severity_name, "catastrophic error"},
        {ES_internal, ravlin::severity_name, "internal error"},
        {0x01000000, ravlin::severity_name, "illegal severity code"},
        {0x7F000000, ravlin::severity_name, "illegal severity code"},
        {0, ravlin::area_name, "illegal area code"},
        {EA_initialization, ravlin::area_name, "initialization"},
        {EA_address, ravlin::area_name, "address"},
        {EA_connection, ravlin::area_name, "connection"},
        {EA_buffer, ravlin::area_name, "buffer"},
        {EA_session, ravlin::area_name, "session"},
        {EA_dispose, ravlin::area_name, "dispose"},
        {EA_unknown, ravlin::area_name, "unknown area"},
        {0x00080000, ravlin::area_name, "illegal area code"},
        {EO_noError, ravlin::option_name, "no error"},
        {EO_unknownError, ravlin::option_name, "unknown error"},
        {EO_unsupportedVersion, ravlin::option_name, "unsupported version"},
        {EO_unsupportedPlatform, ravlin::option_name, "unsupported platform"},
        {EO_invalidParameters, ravlin::option_name, "invalid parameters"},
        {EO_bufferFull, ravlin::option_name, "buffer full"},
        {EO_outOfResources, ravlin::option_name, "out of resources"},
        {EO_badAddress, ravlin::option_name, "bad address"},
        {EO_alreadyInUse, ravlin::option_name, "already in use"},
        {EO_peerRefusedConnection, ravlin::option_name, "peer refused connection"},
        {EO_peerDroppedConnection, ravlin::option_name, "peer dropped connection"},
        {EO_peerTimedOut, ravlin::option_name, "peer timed out"},
        {EO_peerViolatedProtocol, ravlin::option_name, "peer violated protocol"},
        {13, ravlin::option_name, "illegal option code"},
        {0xFFFF, ravlin::option_name, "illegal option code"},
        // The lookups mask their argument: stray bits of other fields do not matter.
        {ES_error | EA_session | EO_bufferFull, ravlin::option_name, "buffer full"},
        {ES_error | EA_session | EO_bufferFull, ravlin::area_name, "session"},
        {ES_error | EA_session | EO_bufferFull, ravlin::severity_name, "runtime error"},
    };
    for (const NameCase& c : cases) {
        // Compares characters, not addresses; std::hex lets a failing code be read field by field.
        EXPECT_STREQ(c.lookup(c.code), c.name) << std::hex << c.code;
    }
}

TEST(RavlinError, DefaultValueIsNoError) {
    RavlinError e;
    EXPECT_FALSE(static_cast<bool>(e));
    EXPECT_TRUE(!e);
    EXPECT_EQ(static_cast<int>(e), 0);
    // A code of 0 reads as a note and as no error, but no area has the value 0, hence the illegal
    // area in the text.
    EXPECT_STREQ(e.c_str(), "runtime note in illegal area code: no error");
}

TEST(RavlinError, PacksComponentsInPlace) {
    // Plain numbers instead of enumerators tie the test to the layout itself: 0x08000000 |
    // 0x00030000 | 9 = 0x08030009.
    RavlinError e(0x08000000, 0x00030000, 9);
    EXPECT_STREQ(e.c_str(), "runtime error in connection: peer refused connection");
    EXPECT_EQ(e.severity(), 0x08000000);
    EXPECT_EQ(e.area(), 0x00030000);
    EXPECT_EQ(e.option(), 9);
    EXPECT_EQ(static_cast<int>(e), 0x08030009);
    EXPECT_TRUE(static_cast<bool>(e));
    EXPECT_STREQ(RavlinError(ES_note, EA_session, EO_peerTimedOut).c_str(),
                 "runtime note in session: peer timed out");
}

TEST(RavlinError, EqualityIgnoresTexts) {
    RavlinError a(ES_error, EA_session, EO_bufferFull);
    RavlinError b(ES_error, EA_session, EO_bufferFull);
    a.setText("one");
    b.setText("two");
    // Equality looks at the packed codes, so different wording does not make two errors differ.
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == RavlinError(ES_warning, EA_session, EO_bufferFull));
}

TEST(RavlinError, TextLifecycle) {
    RavlinError e(ES_warning, EA_buffer, EO_bufferFull);
    const char* first = e.c_str();
    EXPECT_EQ(e.c_str(), first);  // formed once and kept

    const char* given = "custom text";
    e.setText(given);
    EXPECT_STREQ(e.c_str(), "custom text");
    EXPECT_NE(e.c_str(), given);  // a copy

    // Null drops the custom text, and the next c_str() forms the default again.
    e.setText(nullptr);
    EXPECT_STREQ(e.c_str(), "runtime warning in buffer: buffer full");

    // The argument is the buffer the object already holds, so setText must copy it before
    // releasing it.
    e.setText(e.c_str());  // its own text as the new text
    EXPECT_STREQ(e.c_str(), "runtime warning in buffer: buffer full");
}

TEST(RavlinError, CopiesOwnTheirTexts) {
    RavlinError a(ES_error, EA_address, EO_badAddress);
    a.c_str();  // form the default text
    RavlinError b(a);
    EXPECT_NE(b.text_, nullptr);
    // Each object needs a buffer of its own; with a shared one, replacing the text of one would
    // affect the other.
    EXPECT_NE(b.text_, a.text_);
    EXPECT_STREQ(b.text_, a.text_);

    RavlinError c;
    c.setText("old");
    c = a;
    EXPECT_EQ(c.code_, a.code_);
    EXPECT_STREQ(c.c_str(), a.c_str());
    EXPECT_NE(c.text_, a.text_);

    // Assignment to itself must leave the text intact; releasing the old text before copying it
    // would mean reading freed memory.
    RavlinError& self = c;
    c = self;
    EXPECT_STREQ(c.c_str(), "runtime error in address: bad address");

    RavlinError none;
    RavlinError d(none);
    // Copying does not form a text: a null text_ stays null.
    EXPECT_EQ(d.text_, nullptr);
}

TEST(RavlinError, AssigningACodeKeepsTheText) {
    RavlinError e(ES_note, EA_session, EO_noError);
    e.c_str();
    // Replaces the code only. The text formed by the earlier c_str() stays, so option() already
    // gives EO_peerTimedOut while c_str() still describes the old code.
    e = ES_error | EA_connection | EO_peerTimedOut;
    EXPECT_EQ(e.option(), EO_peerTimedOut);
    EXPECT_STREQ(e.c_str(), "runtime note in session: no error");
}

TEST(RavlinError, IllegalCodesPrintAsIllegal) {
    ProcessState state;
    ErrorRecorder notify;
    SetRavlinErrorNotify(&notify);
    // 0x01000000 and 13 fit into their fields but have no name there. That affects the wording
    // alone; a report is raised for bits outside the mask, as the next test shows.
    EXPECT_STREQ(RavlinError(0x01000000, EA_session, 13).c_str(),
                 "illegal severity code in session: illegal option code");
    EXPECT_STREQ(RavlinError(ES_error, 0, EO_noError).c_str(),
                 "runtime error in illegal area code: no error");
    EXPECT_TRUE(notify.reports.empty());  // all within their masks
}

// Three components, one of them outside its mask, and the source text of the check that fails,
// which the assertion report quotes.
struct MaskCase {
    int severity, area, option;
    const char* expression;
};

TEST(RavlinError, OutOfMaskComponentsReportAndPackAnyway) {
    const MaskCase cases[] = {
        {static_cast<int>(0x80000000u), 0, 0, "(severity&ES_mask) == severity"},
        {ES_error, 0x01000000, 0, "(area&EA_mask) == area"},
        {ES_error, EA_session, 0x10001, "(option&EO_mask) == option"},
    };
    for (const MaskCase& c : cases) {
        ProcessState state;
        ErrorRecorder notify;
        SetRavlinErrorNotify(&notify);
        RavlinError e(c.severity, c.area, c.option);
        ASSERT_EQ(notify.reports.size(), 1u) << c.expression;
        const auto& r = notify.reports[0];
        EXPECT_EQ(r.code, ES_internal | EA_unknown | EO_unknownError);
        EXPECT_EQ(r.systemError, -1);
        EXPECT_NE(r.text.find(c.expression), std::string::npos) << r.text;
        // Stops at the parenthesis, so the source line number that follows is left open.
        EXPECT_NE(r.text.find("src/lib/errors("), std::string::npos) << r.text;
        // Stray bits are packed, not masked away: ES_error | 0x01000000 gives 0x09000000, so a bit
        // passed as area lands in the severity field.
        EXPECT_EQ(e.code_, c.severity | c.area | c.option);
    }
    ProcessState state;
    ErrorRecorder notify;
    SetRavlinErrorNotify(&notify);
    // The top bit stays in code_, but severity() masks it out, which leaves 0.
    EXPECT_EQ(RavlinError(static_cast<int>(0x80000000u), 0, 0).severity(), 0);
}

}  // namespace
