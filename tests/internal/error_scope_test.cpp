#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "errors/reporting.h"
#include "platform/platform.h"
#include "socketbase/socket.h"
#include "socketbase/socket_manager.h"
#include "support/capture.h"
#include "support/manager_probe.h"
#include "support/names.h"
#include "support/platform_loopback.h"

namespace {

// Selects the reporting function: wsa_error_from, ravlin_error_from with a separate socket and
// error, or ravlin_error_from with a filled ErrorReport.
enum class Form { Wsa, Detected, Whole };

// Managers by role: one with its own callback, one with its debug flag on, one
// with neither.
enum Role { kNone, kNotifying, kDebugging, kSilent };

// Which callback takes a report, and which debug flag lets it into the log,
// for each reporting function and each pairing of manager and socket.
class ReportScope : public ::testing::Test {
  protected:
    void SetUp() override {
        set_process_notify(nullptr);
        set_process_debug(false);
        ravlin::test::ManagerProbe(managers_[kNotifying]).settings().errorNotify = &managerNotify_;
        ravlin::test::ManagerProbe(managers_[kNotifying]).settings().debug = false;
        ravlin::test::ManagerProbe(managers_[kDebugging]).settings().debug = true;
        ravlin::test::ManagerProbe(managers_[kSilent]).settings().debug = false;
        for (int role : {kNotifying, kDebugging, kSilent}) {
            SocketManager& mgr = managers_[role];
            sockets_[role] = std::make_unique<Socket>(&mgr, ravlin::kNoHandle,
                                                      ravlin::test::loopback_address(9));
            ravlin::test::ManagerProbe(mgr).pendingAccept().push_back(sockets_[role].get());
        }
    }

    // kNone becomes a null pointer, which is how a row leaves out the manager or, below, the
    // socket.
    SocketManager* manager(int role) { return role == kNone ? nullptr : &managers_[role]; }
    ISocket* socket(int role) { return role == kNone ? nullptr : sockets_[role].get(); }

    // A warning, so that only a debug flag lets it into the log.
    void report(Form form, int mgr, int sock) {
        const RavlinError warning(ES_warning, EA_session, EO_bufferFull);
        switch (form) {
            case Form::Wsa:
                // 10035 maps to ES_warning, so this form too stays out of the log unless a debug
                // flag is on.
                ravlin::wsa_error_from(socket(sock), manager(mgr), 10035, EA_session);
                break;
            case Form::Detected:
                ravlin::ravlin_error_from(socket(sock), manager(mgr), warning);
                break;
            case Form::Whole: {
                // Just the error and the socket are filled in; the manager travels as a separate
                // argument.
                ErrorReport r;
                r.error = warning;
                r.socket = socket(sock);
                ravlin::ravlin_error_from(manager(mgr), r);
                break;
            }
        }
    }

    ProcessState state_;
    // Must outlive managers_, as one of them holds its address; being declared earlier, it is
    // destroyed later.
    ErrorRecorder managerNotify_;
    // Indexed by role. Slot kNone is never handed out, since manager() returns null for it.
    SocketManager managers_[4];
    std::unique_ptr<Socket> sockets_[4];  // destroyed before their managers
};

TEST_F(ReportScope, ManagerCallbackProcessCallbackOrTheDebugLog) {
    struct Case {
        const char* name;
        Form form;
        int mgr;
        int socket;
        bool toManager;  // the notifying manager's callback takes it
        bool logged;     // with no callback and the process-wide flag off
    };
    // The first two forms consult the manager argument alone. The whole form asks the socket's
    // manager first and falls back to the manager argument for a callback, but not for the debug
    // flag: with kNotifying and a kSilent socket the manager's callback still takes the report,
    // while with kDebugging and a kSilent socket nothing is logged.
    const Case cases[] = {
        {"wsa: the manager's callback", Form::Wsa, kNotifying, kNone, true, false},
        {"wsa: no manager callback", Form::Wsa, kSilent, kNone, false, false},
        {"wsa: the manager's debug flag", Form::Wsa, kDebugging, kNone, false, true},
        {"wsa: not the socket's callback", Form::Wsa, kSilent, kNotifying, false, false},
        {"wsa: not the socket's debug flag", Form::Wsa, kNone, kDebugging, false, false},
        {"detected: the manager's callback", Form::Detected, kNotifying, kNone, true, false},
        {"detected: not the socket's callback", Form::Detected, kSilent, kNotifying, false, false},
        {"detected: the manager's debug flag", Form::Detected, kDebugging, kSilent, false, true},
        {"detected: not the socket's debug flag", Form::Detected, kNone, kDebugging, false, false},
        {"whole: the manager's callback", Form::Whole, kNotifying, kNone, true, false},
        {"whole: the socket's manager's callback wins", Form::Whole, kSilent, kNotifying, true,
         false},
        {"whole: the socket's manager alone", Form::Whole, kNone, kNotifying, true, false},
        {"whole: a socket's manager without one keeps the manager's", Form::Whole, kNotifying,
         kSilent, true, false},
        {"whole: the socket's manager's debug flag", Form::Whole, kSilent, kDebugging, false, true},
        {"whole: not the manager's debug flag when a socket is given", Form::Whole, kDebugging,
         kSilent, false, false},
        {"whole: the manager's debug flag without a socket", Form::Whole, kDebugging, kNone, false,
         true},
        {"whole: neither", Form::Whole, kNone, kNone, false, false},
    };
    for (const Case& c : cases) {
        // With a process-wide callback: it takes what no manager's callback takes.
        ErrorRecorder processNotify;
        set_process_notify(&processNotify);
        set_process_debug(false);
        // managerNotify_ lives across rows, unlike processNotify, so old reports must go before
        // the count is checked.
        managerNotify_.reports.clear();
        {
            DebugCapture capture;
            report(c.form, c.mgr, c.socket);
            // A callback takes the report instead of the log, even in rows where a manager's debug
            // flag is on.
            EXPECT_TRUE(capture.lines.empty()) << c.name;
        }
        const ErrorRecorder& taker = c.toManager ? managerNotify_ : processNotify;
        const ErrorRecorder& other = c.toManager ? processNotify : managerNotify_;
        ASSERT_EQ(taker.reports.size(), 1u) << c.name;
        EXPECT_TRUE(other.reports.empty()) << c.name;
        EXPECT_EQ(taker.reports[0].socket, socket(c.socket)) << c.name;

        // Without one, and with the process-wide debug flag off then on.
        set_process_notify(nullptr);
        for (bool processDebug : {false, true}) {
            set_process_debug(processDebug);
            managerNotify_.reports.clear();
            DebugCapture capture;
            report(c.form, c.mgr, c.socket);
            EXPECT_EQ(managerNotify_.reports.size(), c.toManager ? 1u : 0u) << c.name;
            // For "wsa: not the socket's debug flag" both columns are false, so the line count is
            // 0 with the process flag off and 1 with it on. A row with toManager stays at 0 in
            // both passes, as the callback takes the report whatever the flag says.
            const bool logged = !c.toManager && (c.logged || processDebug);
            EXPECT_EQ(capture.lines.size(), logged ? 1u : 0u) << c.name << ", " << processDebug;
        }
    }
}

TEST_F(ReportScope, TheLinesOfEachForm) {
    set_process_debug(true);
    struct Case {
        Form form;
        std::string line;  // the whole line, or its start for the system's text
        bool prefixOnly;
    };
    // Wsa adds the number and the system's text, Detected has no parentheses, and Whole prints
    // them empty.
    const Case cases[] = {
        {Form::Wsa,
         "Ravlin: Error 10035 in wsa_error_from(): runtime warning in session: unknown error (",
         true},
        {Form::Detected,
         "Ravlin: Error in ravlin_error_from(): runtime warning in session: buffer full\n", false},
        {Form::Whole,
         "Ravlin: Error in ravlin_error_from(): runtime warning in session: buffer full ()\n",
         false},
    };
    for (const Case& c : cases) {
        DebugCapture capture;
        // kSilent has neither callback nor flag, so the process flag set above is what lets these
        // lines through.
        report(c.form, kSilent, kSilent);
        ASSERT_EQ(capture.lines.size(), 1u);
        const std::string& line = capture.lines[0];
        if (c.prefixOnly) {
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(line.rfind(c.line, 0), 0u) << line;
            EXPECT_EQ(line.substr(line.size() - 2), ")\n") << line;
        } else {
            EXPECT_EQ(line, c.line);
        }
    }
}

}  // namespace
