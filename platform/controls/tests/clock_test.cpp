/*
 * Checks the clock functions, the timer and the nested waits against virtual time, so that long
 * delays pass at once and exact tick counts can be expected. The fixture installs a clock starting
 * at 1000. A test either moves it with advance() or sets a step per pump, which lets a blocking
 * wait move time by itself. Zero-length Qt timers run code from inside such a wait.
 */
#include "controls/clock.h"
#include "virtual_clock.h"

#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>
#include <vector>

namespace vb {
namespace {

using testing::VirtualClock;

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset before and after, so that no wait state is carried from one test to another.
        NestedWaits::reset_for_tests();
        set_clock(&clock_);
    }
    void TearDown() override {
        set_clock(nullptr);
        NestedWaits::reset_for_tests();
    }
    VirtualClock clock_{1000};
};

TEST_F(ClockTest, MsTimerIsTheTickCountBitForBit) {
    VirtualClock high(0xFFFFFFF0u);
    // Takes the place of the fixture's clock. The local clock uninstalls itself when destroyed, so
    // no pointer to it stays behind.
    set_clock(&high);
    // 0xFFFFFFF0 read as a signed 32-bit number is -16; adding 0x20 wraps to 0x10.
    EXPECT_EQ(MS_TIMER(), -16);
    high.advance(0x20);
    EXPECT_EQ(MS_TIMER(), 0x10);
}

TEST_F(ClockTest, PauseMsWaitsItsFullLengthAcrossTheWraps) {
    // The first start crosses the signed limit after 16 ms, the second wraps to 0 after 16 ms, and
    // the third does neither.
    for (uint32_t start : {0x7FFFFFF0u, 0xFFFFFFF0u, 5u}) {
        VirtualClock c(start);
        c.set_step_per_pump(7);
        set_clock(&c);
        PauseMS(100);
        // Unsigned subtraction holds across the wrap: 0xFFFFFFF0 plus 105 is 0x59, and 0x59 minus
        // the start is 105 again.
        EXPECT_EQ(c.tick_count() - start, 105u) << start;  // 15 pumps of 7 ms: the first >= 100
        EXPECT_EQ(c.pumps(), 15) << start;
    }
}

TEST_F(ClockTest, PauseMsBelowOneReturnsWithoutPumping) {
    clock_.set_step_per_pump(1);
    PauseMS(0);
    PauseMS(-5);
    EXPECT_EQ(clock_.pumps(), 0);
    PauseMS(1);
    EXPECT_EQ(clock_.pumps(), 1);
}

TEST_F(ClockTest, EachStepWaitsForTheSettleAndTheAnswersItBrought) {
    clock_.set_step_per_pump(10);
    std::vector<uint32_t> settled_at, answered_at;
    clock_.set_settle([&] {
        settled_at.push_back(clock_.tick_count());
        // A peer's answer arriving while the test waits for it: taken in before the step.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [&] { answered_at.push_back(clock_.tick_count()); },
            Qt::QueuedConnection);
    });
    // Three steps of 10 ms; the hook runs before each step and so sees 1000, 1010 and 1020. The
    // queued answer is delivered before the step as well, hence the same times.
    PauseMS(30);
    clock_.set_settle(nullptr);
    EXPECT_EQ(settled_at, (std::vector<uint32_t>{1000, 1010, 1020}));
    EXPECT_EQ(answered_at, settled_at);
    clock_.set_step_per_pump(0);
    clock_.set_settle([&] { settled_at.push_back(0); });
    clock_.pump_events(0);  // no step, nothing to settle
    // A fourth entry would mean that the hook ran although the step was 0.
    EXPECT_EQ(settled_at.size(), 3u);
}

TEST_F(ClockTest, PauseMsPumpsWindowEvents) {
    clock_.set_step_per_pump(10);
    bool ran = false;
    QTimer::singleShot(0, [&] { ran = true; });
    PauseMS(50);
    EXPECT_TRUE(ran);
}

TEST_F(ClockTest, TimerFollowsEnabledAndIntervalRules) {
    Timer t;
    int ticks = 0;
    QObject::connect(&t, &Timer::tick, [&] { ++ticks; });
    clock_.advance(5000);
    EXPECT_EQ(ticks, 0) << "interval 0 never ticks";
    t.setInterval(100);
    // The interval was set at 5000 ms of elapsed time, so ticks fall at 5100, 5200 and 5300, with
    // 50 ms of the next interval gone.
    clock_.advance(350);
    EXPECT_EQ(ticks, 3);
    t.setEnabled(true);  // already enabled: the count goes on
    clock_.advance(50);
    EXPECT_EQ(ticks, 4);
    t.setInterval(100);  // restarts the count
    clock_.advance(99);
    EXPECT_EQ(ticks, 4);
    t.setEnabled(false);
    clock_.advance(1000);
    EXPECT_EQ(ticks, 4);
    t.setEnabled(true);  // enabling restarts the count
    // Exactly one more tick shows that the count began anew; a deadline left from before the pause
    // would have brought several.
    clock_.advance(100);
    EXPECT_EQ(ticks, 5);
}

TEST_F(ClockTest, TimerTickDoesNotReenterItsHandler) {
    Timer t;
    t.setInterval(10);
    clock_.set_step_per_pump(10);
    int depth = 0, max_depth = 0, ticks = 0;
    QObject::connect(&t, &Timer::tick, [&] {
        ++ticks;
        max_depth = std::max(max_depth, ++depth);
        // Pauses in the first tick only. Its ten steps of 10 ms each pass a deadline of this timer
        // while the handler is still running, and depth would reach 2 if it were entered again.
        if (ticks == 1) PauseMS(100);  // the timer's interval passes ten times meanwhile
        --depth;
    });
    clock_.advance(10);
    EXPECT_EQ(max_depth, 1);
}

TEST_F(ClockTest, WaitUntilEndsOnConditionTimeOutOrCancel) {
    bool flag = false;
    QTimer::singleShot(0, [&] { flag = true; });
    // No step is set, so virtual time stands still and only the condition can end this wait.
    EXPECT_TRUE(WaitUntil([&] { return flag; }, 1000));

    // Moves the clock to the time-out from inside the wait, which must then return false.
    QTimer::singleShot(0, [&] { clock_.advance(10000); });
    const uint32_t start = clock_.tick_count();
    EXPECT_FALSE(WaitUntil([] { return false; }, 10000));
    EXPECT_GE(clock_.tick_count() - start, 10000u);

    // Time stands still again, so the limit is never reached and the cancel has to end the wait.
    QTimer::singleShot(0, [] { NestedWaits::cancel_all(); });
    EXPECT_FALSE(WaitUntil([] { return false; }, 1000000));
}

TEST_F(ClockTest, ActionsWaitUntilNestedWaitsHaveUnwound) {
    std::vector<int> order;
    NestedWaits::when_unwound([&] { order.push_back(0); });  // no wait: runs at once
    clock_.set_step_per_pump(10);
    QTimer::singleShot(0, [&] {
        // Asked for during the pause, so it is held back: 1 is recorded first, 2 once the pause
        // has unwound, and 3 after PauseMS has returned.
        NestedWaits::when_unwound([&] { order.push_back(2); });
        order.push_back(1);
    });
    PauseMS(20);
    order.push_back(3);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(NestedWaits::depth(), 0);
}

}  // namespace
}  // namespace vb
