// The readiness wait's bookkeeping on POSIX: one poll entry per descriptor
// however many sets name it, each set reduced on its own, in its own order,
// and no entry left over from one wait to the next.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/platform.h"

namespace {

namespace platform = ravlin::platform;
using platform::Handle;

class WaitReady : public ::testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        idle_ = static_cast<Handle>(fds[0]);
        readable_ = static_cast<Handle>(fds[1]);
        // Data waits on one end only: readable_ is readable, idle_ is not.
        ASSERT_EQ(::write(fds[0], "x", 1), 1);
    }
    void TearDown() override {
        ::close(static_cast<int>(idle_));
        ::close(static_cast<int>(readable_));
    }
    static std::vector<Handle> ready(std::vector<Handle> handles, bool read) {
        platform::HandleSet set{static_cast<std::uint32_t>(handles.size()),
                                static_cast<std::uint32_t>(handles.size()), handles.data()};
        platform::wait_ready(read ? &set : nullptr, read ? nullptr : &set, nullptr, 0, 0, 0);
        handles.resize(set.count);
        return handles;
    }

    Handle idle_ = platform::kNoHandle;
    Handle readable_ = platform::kNoHandle;
};

TEST_F(WaitReady, EachSetKeepsItsOwnReadyHandlesInItsOwnOrder) {
    std::vector<Handle> read = {idle_, readable_}, write = {readable_, idle_};
    platform::HandleSet r{2, 2, read.data()}, w{2, 2, write.data()};
    ASSERT_GT(platform::wait_ready(&r, &w, nullptr, 0, 0, 0), 0);
    read.resize(r.count);
    write.resize(w.count);
    EXPECT_EQ(read, std::vector<Handle>{readable_});
    EXPECT_EQ(write, (std::vector<Handle>{readable_, idle_}));
}

TEST_F(WaitReady, DescriptorsThatAreNotOpenComeBackReadableWhateverTheirValue) {
    // A closed descriptor, and values far beyond any descriptor table.
    const Handle closed = static_cast<Handle>(::dup(static_cast<int>(idle_)));
    ::close(static_cast<int>(closed));
    for (Handle bogus : {closed, Handle{1u << 20}, Handle{0x7FFFFFF0u}}) {
        EXPECT_EQ(ready({idle_, bogus, readable_}, true), (std::vector<Handle>{bogus, readable_}))
            << bogus;
    }
}

TEST_F(WaitReady, NothingCarriesOverFromOneWaitToTheNext) {
    EXPECT_EQ(ready({readable_}, true), std::vector<Handle>{readable_});
    EXPECT_EQ(ready({idle_}, true), std::vector<Handle>{});
    EXPECT_EQ(ready({idle_, readable_, idle_}, true), std::vector<Handle>{readable_});
}

}  // namespace
