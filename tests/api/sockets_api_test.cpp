/*
 * Pins the byte layout of the settings record and takes one manager from creation to disposal,
 * checking that limits left unset come back filled in and that a different version number yields
 * no manager.
 */
#include <gtest/gtest.h>

#include <cstddef>

#include "ravlin/ravlin.h"
#include "support/recorder.h"

namespace {

// The record's layout is fixed for hosts built apart from the library.
static_assert(sizeof(RavlinSettings) == 56);
// The offset is checked only where pointers take 8 bytes.
static_assert(sizeof(void*) != 8 || offsetof(RavlinSettings, errorNotify) == 48);

TEST(SocketsApi, CreateRavlinAndDisposeThroughTheExportedInterface) {
    ravlin::test::ErrorRecorder quiet;
    RavlinSettings settings;
    settings.debug = false;
    settings.errorNotify = &quiet;
    SetRavlinErrorNotify(&quiet);
    ISocketManager* mgr = CreateRavlin(&settings);
    ASSERT_NE(mgr, nullptr);
    EXPECT_EQ(settings.maxMessageCount, 50u);
    EXPECT_EQ(settings.maxMessageSize, 1400u);
    EXPECT_EQ(settings.queueSize, 4000u);
    EXPECT_EQ(quiet.reports.size(), 3u);  // one note per defaulted limit
    mgr->dispose();

    settings.version = 0x1301;
    EXPECT_EQ(CreateRavlin(&settings), nullptr);
    SetRavlinSocketNotify(nullptr, nullptr);
    // quiet is a local, so the library must let go of it first.
    SetRavlinErrorNotify(nullptr);
}

}  // namespace
