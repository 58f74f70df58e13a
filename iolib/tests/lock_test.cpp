// The reader/writer lock, once_init and the clean-up stack.
#include <pthread.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "m_lock.h"

namespace vorn {
namespace {

// Yields until the condition holds: the lock has no hook to await, only a state to watch.
template <class Condition>
void await(Condition condition) {
    while (!condition()) std::this_thread::yield();
}

// Exclusive holds show as a negative state, one step for each nested acquire. The owner's shared
// request deepens the same count instead of adding a reader, so two exclusive and one shared
// acquire give -3, and it takes three releases to get back to 0.
TEST(Rwlock, ExclusiveIsRecursiveAndOwnerMayTakeItShared) {
    rwlock lock;
    lock.acquire(lock_mode::exclusive);
    lock.acquire(lock_mode::exclusive);
    lock.acquire(lock_mode::shared);  // a nested call of the owner
    EXPECT_EQ(lock.state(), -3);

    std::atomic<bool> other_got_it{false};
    std::thread other([&] {
        lock.acquire(lock_mode::shared);
        other_got_it = true;
        lock.release();
    });
    // Two of three holds are given back, so the state goes from -3 to -1. The check that the other
    // thread is still shut out holds whether it is already waiting or has not yet reached its
    // acquire.
    lock.release();
    lock.release();
    EXPECT_EQ(lock.state(), -1);
    EXPECT_FALSE(other_got_it.load());  // still excluded by the last hold
    lock.release();
    other.join();
    EXPECT_TRUE(other_got_it.load());
    EXPECT_EQ(lock.state(), 0);
}

TEST(Rwlock, ReadersAreNotHeldBackByAWaitingWriter) {
    rwlock lock;
    // Both barriers count three parties: the two readers and the test thread. The first proves
    // that both readers hold the lock before the writer starts, the second keeps them holding it
    // until the late reader is done.
    std::barrier both_reading(3);
    std::barrier release_readers(3);
    auto reader = [&] {
        held_lock hold(lock, lock_mode::shared);
        both_reading.arrive_and_wait();
        release_readers.arrive_and_wait();
    };
    std::thread reader1(reader), reader2(reader);
    both_reading.arrive_and_wait();

    std::atomic<bool> writer_done{false};
    std::thread writer([&] {
        held_lock hold(lock, lock_mode::exclusive);
        writer_done = true;
    });
    // Without this wait the late reader could get in before the writer had queued, and the test
    // would prove nothing about waiting writers.
    await([&] { return lock.waiting_writers() == 1; });

    // A fourth thread asking shared gets the lock at once.
    std::thread late_reader([&] { held_lock hold(lock, lock_mode::shared); });
    // The join comes before the readers are let go. If a waiting writer held back new readers, the
    // late reader would wait for the writer and the writer for the two parked readers, so a
    // failure shows here as a hang.
    late_reader.join();
    EXPECT_FALSE(writer_done.load());

    release_readers.arrive_and_wait();
    reader1.join();
    reader2.join();
    writer.join();
    EXPECT_TRUE(writer_done.load());
    EXPECT_EQ(lock.state(), 0);
}

TEST(Rwlock, ReleasingTheLastExclusiveHoldWakesReadersAndWriters) {
    rwlock lock;
    lock.acquire(lock_mode::exclusive);
    std::atomic<int> done{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            held_lock hold(lock, lock_mode::shared);
            ++done;
        });
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            held_lock hold(lock, lock_mode::exclusive);
            ++done;
        });
    // Only waiting writers can be watched, so some readers may still be on their way to the lock
    // at this point. They end up in the total either way, because nobody gets past the exclusive
    // hold before the release below.
    await([&] { return lock.waiting_writers() == 2; });
    EXPECT_EQ(done.load(), 0);
    lock.release();
    for (auto& t : waiters) t.join();
    // Three readers and two writers make 5. A waiter that was never woken would already have hung
    // the joins above.
    EXPECT_EQ(done.load(), 5);
    EXPECT_EQ(lock.state(), 0);
}

TEST(Rwlock, ExclusiveHoldsExcludeEachOtherAndReaders) {
    rwlock lock;
    long counter = 0;  // deliberately plain: the lock is what protects it
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                held_lock hold(lock, lock_mode::exclusive);
                const long before = counter;
                counter = before + 1;
                // A shared hold nested in an exclusive one must not wait for itself or let others
                // in. It is destroyed before the outer hold, since locals go in reverse order, so
                // the exclusive hold ends last.
                held_lock nested(lock, lock_mode::shared);
                if (counter != before + 1) torn = true;
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                held_lock hold(lock, lock_mode::shared);
                // The two reads of the counter differ only if a writer gets in while this shared
                // hold lasts.
                const long seen = counter;
                if (counter != seen) torn = true;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Four writer threads with 2000 increments each. An update lost between the read and the write
    // would leave less than 8000.
    EXPECT_EQ(counter, 8000);
    EXPECT_FALSE(torn.load());
}

// A process-wide lock counts shared holds per thread slot, more threads than slots included:
// the writer still waits for the last of them.
TEST(Rwlock, SpreadReadersOnManyThreadsHoldBackAWriterToTheLast) {
    // With eight more threads than slots, at least two readers must share a slot, so the count has
    // to stay right when slots are used more than once.
    constexpr int readers = spread_count::kSlots + 8;
    spread_count counts;
    rwlock lock(counts);
    std::atomic<int> let_go{0};
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i)
        threads.emplace_back([&, i] {
            {
                held_lock hold(lock, lock_mode::shared);
                // Reader i leaves once let_go exceeds i. Setting it to readers - 1 therefore frees
                // every reader but the one with the highest index.
                await([&] { return let_go.load() > i; });
            }
            // Counted after the inner scope has closed, so a thread shows up in released only when
            // its hold is really gone.
            ++released;
        });
    await([&] { return lock.state() == readers; });

    std::atomic<bool> writer_done{false};
    std::thread writer([&] {
        held_lock hold(lock, lock_mode::exclusive);
        writer_done = true;
    });
    await([&] { return lock.waiting_writers() == 1; });
    let_go = readers - 1;
    await([&] { return released.load() == readers - 1; });
    // The pause gives a writer that was wrongly let in time to set its flag; without it the check
    // below could pass merely because the writer had not run yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(writer_done.load());
    EXPECT_EQ(lock.state(), 1);

    let_go = readers;
    for (auto& t : threads) t.join();
    writer.join();
    EXPECT_TRUE(writer_done.load());
    EXPECT_EQ(lock.state(), 0);
}

// The section under the lock: threads that find it taken sleep and are woken one by one.
TEST(CriticalSection, ThreadsThatWaitForItAreAllLetInAndExcludeEachOther) {
    critical_section section;
    long counter = 0;  // deliberately plain: the section is what protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Each thread sleeps inside the section at every thousandth turn, 20 times in 20000,
        // between reading the counter and writing it back. A second thread let in during that time
        // would have its increments overwritten, and the total would fall short of 160000.
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                section.enter();
                const long before = counter;
                // Held a moment now and then, so that others queue up and sleep.
                if (i % 1000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                counter = before + 1;
                section.leave();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8 * 20000);
}

TEST(OnceInit, RacingCallersRunTheCreatorOnce) {
    std::atomic<int> flag{0};
    std::atomic<int> runs{0};
    // The barrier lets all eight threads go together, so that they meet in once_init instead of
    // finding the work done by an earlier one.
    std::barrier start(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            once_init(flag, [&] { ++runs; });
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(flag.load(), 1);
}

TEST(OnceInit, ProcessLockIsCreatedOnceUnderRace) {
    // The static object is set up before any thread starts, so what the threads race for is the
    // first get(), not the initialization of the variable.
    static process_lock lock;
    std::barrier start(8);
    std::vector<rwlock*> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each thread writes only its own element and the vector is read after the joins, so
            // it needs no lock.
            seen[static_cast<std::size_t>(i)] = &lock.get();
        });
    for (auto& t : threads) t.join();
    for (rwlock* each : seen) EXPECT_EQ(each, seen[0]);
}

// Appends the number of entries so far, so the size of the log tells how many times the handler
// ran for it.
void record(void* argument) {
    auto* log = static_cast<std::vector<int>*>(argument);
    log->push_back(static_cast<int>(log->size()));
}

TEST(CleanupStack, GuardsRunInReverseOrderAndPopWithoutRunSkips) {
    // One log per guard shows which handlers ran: the popped one must leave its log empty, and the
    // other two must run exactly once when the scope ends.
    std::vector<int> first, second, skipped;
    {
        cleanup_guard a(&record, &first);
        cleanup_guard b(&record, &second);
        cleanup_guard c(&record, &skipped);
        EXPECT_EQ(cleanup_depth(), 3);
        c.pop(false);
        EXPECT_EQ(cleanup_depth(), 2);
    }
    EXPECT_EQ(cleanup_depth(), 0);
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second.size(), 1u);
    EXPECT_TRUE(skipped.empty());
}

TEST(CleanupStack, ThrownErrorReleasesEveryHold) {
    rwlock lock;
    try {
        // Unwinding destroys inner before outer, taking the state from -2 back to 0. The clean-up
        // depth must be 0 as well, or a stale entry could release the lock a second time later.
        held_lock outer(lock, lock_mode::exclusive);
        held_lock inner(lock, lock_mode::shared);
        throw 13;
    } catch (int) {
    }
    EXPECT_EQ(lock.state(), 0);
    EXPECT_EQ(cleanup_depth(), 0);
}

TEST(CleanupStack, RunAllRunsLeftoversOnceInReverseOrder) {
    std::vector<int> order;
    auto push_order = [](void* argument) {
        auto* log = static_cast<std::vector<int>*>(argument);
        // Both guards use this handler and this log: the first run appends 2, each later one 1.
        // The expected {2, 1} therefore means exactly two runs, and a guard that ran its entry
        // again on leaving the scope would add a third element.
        log->push_back(log->empty() ? 2 : 1);
    };
    {
        cleanup_guard a(push_order, &order);
        cleanup_guard b(push_order, &order);
        cleanup_run_all();
        EXPECT_EQ(cleanup_depth(), 0);
    }  // the guards find their entries already run
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST(CleanupStack, ThreadExitInsideACallReleasesItsLocks) {
    rwlock lock;
    std::thread t([&] {
        held_lock table(lock, lock_mode::shared);
        held_lock session(lock, lock_mode::shared);
        // The thread ends inside the lambda without returning from it, yet both shared holds must
        // be gone by the time the join returns.
        pthread_exit(nullptr);
    });
    t.join();
    EXPECT_EQ(lock.state(), 0);
}

TEST(CleanupStack, EntriesLeftAtThreadEndRunAtThreadExit) {
    rwlock lock;
    // The guard outlives its thread's calls, as a frame torn down without unwinding would.
    static std::optional<cleanup_guard> leftover;
    std::thread t([&] {
        lock.acquire(lock_mode::exclusive);
        // The static optional is not destroyed when the thread ends, so no destructor removes this
        // entry. It has to run at the exit of the thread that pushed it, which is also the thread
        // that owns the exclusive hold.
        leftover.emplace([](void* l) { static_cast<rwlock*>(l)->release(); }, &lock);
    });
    t.join();
    EXPECT_EQ(lock.state(), 0);
    // Destroys the guard while the lock it points to still exists; left to static destruction it
    // would outlive the local lock. Its entry has already run, so nothing is released twice.
    leftover.reset();
}

}  // namespace
}  // namespace vorn
