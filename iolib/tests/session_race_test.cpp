// Calls racing each other on one session: abort of a blocked read, close against other
// calls, two threads asking for the same interface session.
#include <atomic>
#include <barrier>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "testdrv_fixture.h"

namespace {

using Races = vorn::testing::TestdrvSessions;

// The order matters: the driver must report that the read is blocked before iabort is called, or
// the abort could arrive before there is a read to wake. The reader then has to come back with the
// abort error, not with data or a time-out.
TEST_F(Races, AbortWakesAReadBlockedOnAnotherThread) {
    const INST id = iopen("tst,1");
    ASSERT_GT(id, 0);
    drv.set_read_blocks(1);
    ASSERT_EQ(itimeout(id, 0), 0);
    auto reader = std::async(std::launch::async, [id] {
        char buffer[8];
        unsigned long count = 0;
        return iread(id, buffer, sizeof buffer, nullptr, &count);
    });
    ASSERT_EQ(drv.wait_read_blocked(10000), 1);
    EXPECT_EQ(iabort(id), 0);
    EXPECT_EQ(reader.get(), I_ERR_ABORTED);
}

// Six threads each make 200 calls on one session while the main thread closes it. With t % 4
// choosing the call, iwrite and igetlu run on two threads each, itermchr and igetaddr on one.
TEST_F(Races, CloseAgainstOtherCallsGivesInvalidInstNeverACrash) {
    constexpr int threads = 6;
    constexpr int calls_each = 200;
    for (int round = 0; round < 10; ++round) {
        const INST id = iopen("tst,1");
        ASSERT_GT(id, 0);
        std::atomic<int> started{0};
        std::atomic<int> unexpected{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < threads; ++t) {
            callers.emplace_back([&, t] {
                bool closed = false;
                for (int n = 0; n < calls_each; ++n) {
                    int lu = 0;
                    char* address = nullptr;
                    int result = 0;
                    switch (t % 4) {
                    case 0: result = iwrite(id, "x", 1, 1, nullptr); break;
                    case 1: result = igetlu(id, &lu); break;
                    case 2: result = itermchr(id, '\n'); break;
                    default: result = igetaddr(id, &address); break;
                    }
                    // Counted after the first call has returned, so iclose below starts when every
                    // thread has used the session at least once.
                    if (n == 0) ++started;
                    // Once closed, a session stays closed for every caller.
                    const bool ok = result == I_ERR_INVALID_INST || (result == 0 && !closed);
                    if (!ok) ++unexpected;
                    closed = result == I_ERR_INVALID_INST;
                }
            });
        }
        while (started.load() < threads) std::this_thread::yield();
        EXPECT_EQ(iclose(id), 0);
        for (std::thread& caller : callers) caller.join();
        EXPECT_EQ(unexpected.load(), 0);
        EXPECT_EQ(drv.open_sessions(), 0);
        drv.reset();
    }
}

TEST_F(Races, TwoThreadsAskingForTheInterfaceSessionShareOne) {
    constexpr int threads = 4;
    const std::int32_t unit = 7;
    // The driver answers opcode 9, the logical unit query, with 7; igetintfsess needs that unit to
    // know which interface to open.
    drv.set_ioctl_block(9, &unit, sizeof unit);
    for (int round = 0; round < 20; ++round) {
        const INST device = iopen("tst,5");
        ASSERT_GT(device, 0);
        // The barrier releases the four threads together, so that several may find no linked
        // interface session and open one of their own.
        std::barrier start(threads);
        std::vector<std::future<INST>> answers;
        for (int t = 0; t < threads; ++t) {
            answers.push_back(std::async(std::launch::async, [&] {
                start.arrive_and_wait();
                return igetintfsess(device);
            }));
        }
        std::set<INST> seen;
        for (auto& answer : answers) seen.insert(answer.get());
        // One distinct value means that all four got the same INST, and the check that it is
        // positive rules out four failures returning 0.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_GT(*seen.begin(), 0);
        // The two sessions left are the device and its one interface session; closing the device
        // takes both away.
        EXPECT_EQ(drv.open_sessions(), 2) << "a surplus interface session is closed again";
        EXPECT_EQ(iclose(device), 0);
        EXPECT_EQ(drv.open_sessions(), 0);
    }
}

}  // namespace
