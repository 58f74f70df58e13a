// SRQ and interrupt handlers, the suspend counter and iwaithdlr.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "recording_driver.h"
#include "m_intr.h"

namespace vorn::testing {
namespace {

class Handlers : public ::testing::Test {
protected:
    void SetUp() override { id = install_session(driver); }
    // A test that removes the session itself sets id to 0, so that it is not removed twice. The
    // driver is a member and outlives the session.
    void TearDown() override {
        if (id != 0) remove_session(id);
    }

    // Delivers an SRQ the way the driver would: the trampoline with the context it was given.
    void fire_srq() { driver.srq_trampoline.load()(driver.srq_context.load()); }

    recording_driver driver;
    INST id = 0;
};

// Handlers are plain functions without a user argument, so they report through globals. These are
// atomic because some tests deliver from another thread, and they keep their values between tests,
// so a test that counts resets them first.
std::atomic<int> srq_calls{0};
std::atomic<INST> srq_inst{0};
void count_srq(INST id) {
    srq_inst = id;
    ++srq_calls;
}

std::atomic<int> other_calls{0};
void other_srq(INST) {
    ++other_calls;
}

TEST_F(Handlers, SrqNeedsAnInterfaceOrDeviceSession) {
    driver.session_type = VORN_SESS_COMMANDER;
    EXPECT_EQ(ionsrq(id, &count_srq), I_ERR_NOT_SUPPORTED);
    EXPECT_EQ(driver.onsrq_calls, 0);
    // Starts as a handler that was never installed, so the null seen below must have been written
    // by igetonsrq.
    srq_handler got = &other_srq;
    EXPECT_EQ(igetonsrq(id, &got), I_ERR_NOT_SUPPORTED);

    // The same session is accepted once the driver reports another type, so the type is not fixed
    // when the session is installed.
    driver.session_type = VORN_SESS_INTERFACE;
    ASSERT_EQ(igetonsrq(id, &got), 0);
    EXPECT_EQ(got, nullptr);  // the refused handler was not stored
    EXPECT_EQ(igetonsrq(id, nullptr), I_ERR_PARAMETER);
}

// The driver is called when the state goes from no handler to some handler or back. Of the four
// ionsrq calls here, the first and the last reach it, which makes onsrq_calls 2.
TEST_F(Handlers, DriverHearsOnlyWhenTheInstalledStateChanges) {
    srq_calls = 0;
    other_calls = 0;
    ASSERT_EQ(ionsrq(id, &count_srq), 0);
    ASSERT_EQ(ionsrq(id, &count_srq), 0);
    EXPECT_EQ(driver.onsrq_calls, 1);
    ASSERT_EQ(ionsrq(id, &other_srq), 0);  // a replacement keeps the trampoline
    EXPECT_EQ(driver.onsrq_calls, 1);

    // The trampoline finds the handler when the event arrives, so the replacement takes effect
    // although the driver was not told of it.
    fire_srq();
    EXPECT_EQ(other_calls, 1);
    EXPECT_EQ(srq_calls, 0);

    srq_handler got = nullptr;
    ASSERT_EQ(igetonsrq(id, &got), 0);
    EXPECT_EQ(got, &other_srq);

    ASSERT_EQ(ionsrq(id, nullptr), 0);
    EXPECT_EQ(driver.onsrq_calls, 2);
    EXPECT_EQ(driver.srq_trampoline.load(), nullptr);
}

// The handler is stored although the driver refuses, but the driver does not count as armed.
// Installing the same handler again therefore reaches the driver a second time, unlike the repeat
// in the test above.
TEST_F(Handlers, RefusedInstallKeepsTheHandlerAndTriesAgainLater) {
    driver.onsrq_result = I_ERR_NO_RESOURCES;
    EXPECT_EQ(ionsrq(id, &count_srq), I_ERR_NO_RESOURCES);
    srq_handler got = nullptr;
    ASSERT_EQ(igetonsrq(id, &got), 0);
    EXPECT_EQ(got, &count_srq);

    driver.onsrq_result = 0;
    EXPECT_EQ(ionsrq(id, &count_srq), 0);
    EXPECT_EQ(driver.onsrq_calls, 2);
    EXPECT_NE(driver.srq_trampoline.load(), nullptr);
}

std::atomic<int> intr_reason{0};
std::atomic<int> intr_secondary{0};
void record_intr(INST, int32_t reason, int32_t secondary) {
    intr_reason = reason;
    intr_secondary = secondary;
}

TEST_F(Handlers, InterruptHandlersAndConditions) {
    driver.session_type = VORN_SESS_COMMANDER;  // no type check for interrupts
    ASSERT_EQ(ionintr(id, &record_intr), 0);
    EXPECT_EQ(driver.onintr_calls, 1);
    intr_handler got = nullptr;
    ASSERT_EQ(igetonintr(id, &got), 0);
    EXPECT_EQ(got, &record_intr);
    EXPECT_EQ(igetonintr(id, nullptr), I_ERR_PARAMETER);

    // Both values must arrive unchanged, the negative one included.
    driver.intr_trampoline.load()(driver.intr_context.load(), 16, -7);
    EXPECT_EQ(intr_reason, 16);
    EXPECT_EQ(intr_secondary, -7);

    // Interrupt numbers run from 0 to 31. 32 and -1 are refused before the driver is called, so
    // setintr_calls holds just the two valid pairs.
    EXPECT_EQ(isetintr(id, 31, 1), 0);
    EXPECT_EQ(isetintr(id, 0, 0), 0);
    EXPECT_EQ(isetintr(id, 32, 1), I_ERR_PARAMETER);
    EXPECT_EQ(isetintr(id, -1, 1), I_ERR_PARAMETER);
    EXPECT_EQ(driver.setintr_calls, (std::vector<std::pair<int, int>>{{31, 1}, {0, 0}}));
}

// A handler that calls back into the library on the thread that delivered the event.
std::atomic<int> calling_type{-1};
std::atomic<int> calling_result{-1};
std::thread::id calling_thread;
void calling_srq(INST id) {
    calling_thread = std::this_thread::get_id();
    int type = 0;
    calling_result = igetsesstype(id, &type);
    calling_type = type;
    // The two results are combined with OR, so a failure of either call leaves calling_result
    // nonzero.
    calling_result = calling_result | isetdata(id, reinterpret_cast<void*>(0x5eed));
}

TEST_F(Handlers, HandlerRunsOnTheDriversThreadAndMayCallTheLibrary) {
    ASSERT_EQ(ionsrq(id, &calling_srq), 0);
    std::thread::id driver_thread;
    std::thread delivering([&] {
        driver_thread = std::this_thread::get_id();
        fire_srq();
    });
    // calling_thread and driver_thread are not atomic; the join puts their writes before the reads
    // below.
    delivering.join();
    EXPECT_EQ(calling_thread, driver_thread);
    EXPECT_EQ(calling_result, 0);
    EXPECT_EQ(calling_type, VORN_SESS_DEVICE);
    void* data = nullptr;
    ASSERT_EQ(igetdata(id, &data), 0);
    EXPECT_EQ(data, reinterpret_cast<void*>(0x5eed));
}

TEST_F(Handlers, EventsOfAClosedSessionAreDropped) {
    srq_calls = 0;
    ASSERT_EQ(ionsrq(id, &count_srq), 0);
    // Trampoline and context are copied before the session is removed, to stand for an event that
    // the driver still had under way.
    const auto old_trampoline = driver.srq_trampoline.load();
    void* const old_context = driver.srq_context.load();
    remove_session(id);
    // Keeps TearDown from removing the session again if an assertion ends the test early.
    id = 0;
    old_trampoline(old_context);
    EXPECT_EQ(srq_calls, 0);

    // The slot is taken again: an event for its former session still goes nowhere.
    recording_driver second;
    id = install_session(second);
    ASSERT_EQ(ionsrq(id, &count_srq), 0);
    // The new session must have a context of its own. With the old one reused, a late event for
    // the former session would run the new session's handler.
    ASSERT_EQ(second.srq_context.load() == old_context, false);
    old_trampoline(old_context);
    EXPECT_EQ(srq_calls, 0);
    second.srq_trampoline.load()(second.srq_context.load());
    EXPECT_EQ(srq_calls, 1);
    EXPECT_EQ(srq_inst, id);
    // second is destroyed at the end of this body, before TearDown, so its session has to go
    // first. The fixture then gets a new session on its own driver.
    remove_session(id);
    id = install_session(driver);
}

// ---- suspending ----

std::mutex told_mutex;
std::vector<int> told;
void enable_callback(int enabled) {
    std::lock_guard hold(told_mutex);
    told.push_back(enabled);
}

// Empties the list as it reads, so each check sees just the notices since the previous one.
std::vector<int> take_told() {
    std::lock_guard hold(told_mutex);
    return std::exchange(told, {});
}

// The suspend counter belongs to the process, not to a session, so a test must leave it balanced.
// Two iintroff calls take it to 2 with one notice of 0; the first iintron takes it to 1 silently,
// and the second to 0 with a notice of 1.
TEST(Suspend, CounterAndDriverNotices) {
    register_intr_callback(&enable_callback, 1);
    EXPECT_EQ(take_told(), std::vector<int>{1});  // told at once

    EXPECT_EQ(iintroff(), 0);
    EXPECT_EQ(iintroff(), 0);
    EXPECT_EQ(take_told(), std::vector<int>{0});
    int enabled = -1;
    intr_enabled(&enabled);
    EXPECT_EQ(enabled, 0);

    EXPECT_EQ(iintron(), 0);
    EXPECT_TRUE(take_told().empty());
    EXPECT_EQ(iintron(), 0);
    EXPECT_EQ(take_told(), std::vector<int>{1});
    intr_enabled(&enabled);
    EXPECT_EQ(enabled, 1);

    // One iintron too many is refused and leaves the counter at 0; otherwise the next iintroff
    // would not suspend.
    EXPECT_EQ(iintron(), I_ERR_PARAMETER);
    EXPECT_EQ(igeterrno(), I_ERR_PARAMETER);
    EXPECT_TRUE(take_told().empty());

    // A driver that registers during a suspension is told 0 at once.
    register_intr_callback(&enable_callback, 0);
    EXPECT_EQ(iintroff(), 0);
    register_intr_callback(&enable_callback, 1);
    EXPECT_EQ(take_told(), std::vector<int>{0});
    EXPECT_EQ(iintron(), 0);
    EXPECT_EQ(take_told(), std::vector<int>{1});
    register_intr_callback(&enable_callback, 0);
    EXPECT_EQ(iintroff(), 0);
    EXPECT_EQ(iintron(), 0);
    EXPECT_TRUE(take_told().empty());  // removed
}

TEST(Suspend, DuplicateRegistrationAndUnknownRemovalAreLogged) {
    // An array rather than a pointer to a literal, because mkstemp writes the final name into it.
    char path[] = "/tmp/vorn_intr_log_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("VORN_EVENTLOG_FILE", path, 1);

    register_intr_callback(&enable_callback, 1);
    register_intr_callback(&enable_callback, 1);
    register_intr_callback(&enable_callback, 0);
    register_intr_callback(&enable_callback, 0);
    // Drops the notice given at registration, so that the empty list below speaks for iintroff and
    // iintron alone.
    take_told();
    EXPECT_EQ(iintroff(), 0);
    EXPECT_EQ(iintron(), 0);
    EXPECT_TRUE(take_told().empty());  // one registration, one removal

    std::stringstream log;
    log << std::ifstream(path).rdbuf();
    // The variable belongs to the process; left set, it would send the log entries of later tests
    // to this path.
    unsetenv("VORN_EVENTLOG_FILE");
    unlink(path);
    EXPECT_NE(log.str().find("Internal TAVIK driver error, 69"), std::string::npos);
    EXPECT_NE(log.str().find("Internal TAVIK driver error, 42"), std::string::npos);
}

// ---- iwaithdlr ----

TEST_F(Handlers, WaitTimesOutWithoutHandlerCalls) {
    EXPECT_EQ(iwaithdlr(100), I_ERR_TIMEOUT);
    EXPECT_EQ(igeterrno(), I_ERR_TIMEOUT);
    EXPECT_EQ(iwaithdlr(-1), I_ERR_PARAMETER);
}

TEST_F(Handlers, WaitEndsWhenAHandlerRuns) {
    ASSERT_EQ(ionsrq(id, &count_srq), 0);
    std::atomic<bool> done{false};
    // Fires over and over, because a single event could come before the wait has begun and leave
    // it without an end.
    std::thread delivering([&] {
        while (!done) fire_srq();
    });
    // A time-out of 0 does not make the call give up at once; it returns 0 after a handler has
    // run.
    EXPECT_EQ(iwaithdlr(0), 0);
    done = true;
    delivering.join();
}

TEST_F(Handlers, SrqWithoutHandlerDoesNotEndTheWait) {
    ASSERT_EQ(ionsrq(id, &count_srq), 0);
    ASSERT_EQ(ionsrq(id, nullptr), 0);
    // The driver keeps the old trampoline to show the library ignores it.
    recording_driver silent;
    const INST quiet = install_session(silent);
    ASSERT_EQ(ionsrq(quiet, &count_srq), 0);
    // Copied while the handler is installed, since removing it sets the driver's own trampoline to
    // null.
    const auto trampoline = silent.srq_trampoline.load();
    void* const context = silent.srq_context.load();
    ASSERT_EQ(ionsrq(quiet, nullptr), 0);
    std::atomic<bool> done{false};
    std::thread delivering([&] {
        while (!done) trampoline(context);
    });
    // Events arrive throughout these 100 ms, but no handler runs, and only a handler's run ends
    // the wait.
    EXPECT_EQ(iwaithdlr(100), I_ERR_TIMEOUT);
    done = true;
    delivering.join();
    // silent is local to this test, so its session is removed before it goes out of scope.
    remove_session(quiet);
}

TEST(Suspend, WaitLetsSuspendedDriversDeliverMeanwhile) {
    register_intr_callback(&enable_callback, 1);
    EXPECT_EQ(iintroff(), 0);
    take_told();
    EXPECT_EQ(iwaithdlr(20), I_ERR_TIMEOUT);
    // The wait tells the driver 1 when it starts and 0 when it ends, while the counter stays at 1
    // throughout.
    EXPECT_EQ(take_told(), (std::vector<int>{1, 0}));
    EXPECT_EQ(iintron(), 0);
    register_intr_callback(&enable_callback, 0);
    EXPECT_EQ(take_told(), std::vector<int>{1});
}

}  // namespace
}  // namespace vorn::testing
