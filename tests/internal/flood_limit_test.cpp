// The flood guards' one limiter: the steady budget of answers to repeated
// hellos and the per-text windows of debug lines, as events arrive in time.
#include <gtest/gtest.h>

#include <vector>

#include "errors/flood_limit.h"

namespace {

using ravlin::FloodLimit;

TEST(FloodLimit, PassesWhatTheBudgetHoldsAtEachMoment) {
    struct Step {
        double at;
        int asked;
        int passed;
    };
    struct Case {
        const char* name;
        FloodLimit::Refill refill;
        std::vector<Step> steps;
    };
    // A budget of 4 per 2 seconds.
    const Case cases[] = {
        // Steady: the whole budget at once, then one more per half second.
        {"steady",
         FloodLimit::Refill::steady,
         {{0.0, 6, 4}, {0.5, 2, 1}, {1.2, 3, 1}, {9.0, 9, 4}}},
        // Per window: nothing comes back until the window restarts.
        {"per window", FloodLimit::Refill::perWindow, {{0.0, 6, 4}, {0.5, 2, 0}, {1.9, 1, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FloodLimit limit(4, 2.0, c.refill);
        int left = 0;
        for (const Step& s : c.steps) {
            int passed = 0;
            for (int i = 0; i < s.asked; ++i) passed += limit.take(s.at) ? 1 : 0;
            EXPECT_EQ(passed, s.passed) << "at " << s.at;
            left += s.asked - passed;
        }
        EXPECT_EQ(limit.left(), static_cast<unsigned>(left));
    }
}

TEST(FloodLimit, AWindowEndsAfterItsSecondsAndRestartsWhole) {
    FloodLimit limit(2, 1.0, FloodLimit::Refill::perWindow, 10.0);
    EXPECT_TRUE(limit.take(10.0));
    EXPECT_TRUE(limit.take(10.5));
    EXPECT_FALSE(limit.take(10.9));
    limit.leave_out();
    EXPECT_FALSE(limit.ended(10.99));
    EXPECT_TRUE(limit.ended(11.0));
    EXPECT_EQ(limit.left(), 2u);
    limit.restart(11.0);
    EXPECT_EQ(limit.left(), 0u);
    EXPECT_EQ(limit.start(), 11.0);
    EXPECT_TRUE(limit.take(11.0));
    EXPECT_TRUE(limit.take(11.0));
    EXPECT_FALSE(limit.take(11.0));
}

}  // namespace
