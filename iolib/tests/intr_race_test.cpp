// Handler delivery racing iclose, and suspend/resume from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "recording_driver.h"
#include "m_intr.h"

namespace vorn::testing {
namespace {

std::atomic<int> handler_runs{0};
std::atomic<int> unexpected_results{0};
std::promise<void>* first_run = nullptr;
std::atomic<bool> first_run_told{false};

// Calls into the library like a real handler; the session may be closing meanwhile.
void reading_handler(INST id) {
    int type = 0;
    const int err = igetsesstype(id, &type);
    if (err != 0 && err != I_ERR_INVALID_INST) ++unexpected_results;
    ++handler_runs;
    if (!first_run_told.exchange(true)) first_run->set_value();
}

TEST(IntrRace, CloseRacingSrqDeliveryIsClean) {
    for (int round = 0; round < 20; ++round) {
        std::promise<void> started;
        first_run = &started;
        first_run_told = false;
        recording_driver driver;
        const INST id = install_session(driver);
        ASSERT_EQ(ionsrq(id, &reading_handler), 0);
        const auto trampoline = driver.srq_trampoline.load();
        void* const context = driver.srq_context.load();

        std::atomic<bool> stop{false};
        std::thread delivering([&] {
            while (!stop) trampoline(context);
        });
        started.get_future().wait();
        remove_session(id);
        stop = true;
        delivering.join();

        const int runs = handler_runs.load();
        trampoline(context);
        EXPECT_EQ(handler_runs.load(), runs);  // nothing reaches a closed session
    }
    EXPECT_EQ(unexpected_results, 0);
}

// A handler that is still running when iclose reaches the driver, and then calls the library.
std::shared_future<void> close_reached;
std::promise<void>* handler_entered = nullptr;
std::atomic<int> late_call_result{-1};
void late_handler(INST id) {
    handler_entered->set_value();
    close_reached.wait();
    int type = 0;
    late_call_result = igetsesstype(id, &type);
}

TEST(IntrRace, DriverCloseMayWaitForAHandlerThatCallsTheLibrary) {
    recording_driver driver;
    std::promise<void> entered;
    std::promise<void> reached;
    std::promise<void> delivered;
    handler_entered = &entered;
    close_reached = reached.get_future().share();
    auto delivery_done = delivered.get_future().share();
    // Like a driver that lets a delivery under way finish before its close returns.
    driver.on_close = [&] {
        reached.set_value();
        delivery_done.wait();
    };
    const INST id = install_session(driver);
    ASSERT_EQ(ionsrq(id, &late_handler), 0);
    const auto trampoline = driver.srq_trampoline.load();
    void* const context = driver.srq_context.load();
    std::thread delivering([&] {
        trampoline(context);
        delivered.set_value();
    });
    entered.get_future().wait();
    remove_session(id);  // must not deadlock with the handler's call
    delivering.join();
    EXPECT_EQ(late_call_result, I_ERR_INVALID_INST);
}

std::mutex told_mutex;
std::vector<int> told;
void enable_callback(int enabled) {
    std::lock_guard hold(told_mutex);
    told.push_back(enabled);
}

void suspend_resume_from_threads(bool with_waits) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([with_waits] {
            for (int i = 0; i < 500; ++i) {
                iintroff();
                if (with_waits && i % 7 == 0) iwaithdlr(1);
                iintron();
            }
        });
    }
    for (auto& thread : threads) thread.join();
}

TEST(IntrRace, NoticesFollowTheCounterAcrossThreads) {
    register_intr_callback(&enable_callback, 1);
    suspend_resume_from_threads(false);
    {
        std::lock_guard hold(told_mutex);
        ASSERT_GT(told.size(), 1u);
        // Every change of state is told once, in order: the values alternate and end at 1.
        for (std::size_t i = 1; i < told.size(); ++i)
            ASSERT_NE(told[i], told[i - 1]) << "at notice " << i;
        EXPECT_EQ(told.back(), 1);
        told.clear();
    }

    // iwaithdlr's temporary notices interleave too; the last word still matches the counter.
    suspend_resume_from_threads(true);
    register_intr_callback(&enable_callback, 0);
    std::lock_guard hold(told_mutex);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), 1);
    int enabled = 0;
    intr_enabled(&enabled);
    EXPECT_EQ(enabled, 1);
}

}  // namespace
}  // namespace vorn::testing
