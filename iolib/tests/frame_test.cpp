// The per-call frame, session data and the session queries, on sessions served by a fake
// driver.
#include <pthread.h>

#include <atomic>
#include <barrier>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "recording_driver.h"
#include "m_vorn.h"

namespace vorn {
namespace {

using testing::install_session;
using testing::recording_driver;
using testing::session_of;

// One record per run of the handler. The lock state is captured while the handler runs, because by
// the time a test looks, the library call has returned and its locks would be free anyway.
struct handler_call {
    INST id;
    int error;
    std::int32_t table_state;  // table_lock seen by the handler
    int cleanup_depth;
};
// Per thread, so handlers running on worker threads append to their own list: no race on the
// vector, and the assertions on the test's thread see just the errors reported there.
thread_local std::vector<handler_call> handler_calls;

void recording_handler(INST id, int error) {
    handler_calls.push_back({id, error, table_lock().state(), cleanup_depth()});
}

class Frame : public ::testing::Test {
protected:
    void SetUp() override {
        handler_calls.clear();
        // Puts this thread's last error number back to 0. A successful call leaves that number
        // alone, so an error from an earlier test would otherwise still be readable here.
        icauseerr(0, 0, 0);
        ionerror(&recording_handler);
    }
    void TearDown() override {
        // The handler goes first, so an error while closing the sessions is not recorded.
        ionerror(nullptr);
        for (INST id : opened) close_session(id);
    }
    INST open(recording_driver& driver) {
        opened.push_back(install_session(driver));
        return opened.back();
    }
    // Drivers outlive their sessions, which TearDown closes.
    recording_driver& make_driver() { return drivers.emplace_back(); }
    // Numbers that TearDown still has to close. A test that closes its sessions itself must clear
    // this list, or TearDown would close numbers that are already free or in use again.
    std::vector<INST> opened;
    // A deque, because adding at its end leaves existing elements where they are. The references
    // handed out by make_driver, and the sessions built on those drivers, stay valid when a test
    // makes a second or third one.
    std::deque<recording_driver> drivers;
};

TEST_F(Frame, InvalidInstGives4AndCallsTheHandlerWithThatInst) {
    recording_driver& driver = make_driver();
    const INST open_one = open(driver);
    // The last value sits next to a live number but has no session behind it, so the lookup has to
    // notice an unused entry as well as an impossible number.
    for (INST id : {0, 256, -1, open_one + 1}) {
        SCOPED_TRACE(id);
        handler_calls.clear();
        void* data = nullptr;
        EXPECT_EQ(igetdata(id, &data), I_ERR_INVALID_INST);
        EXPECT_EQ(igeterrno(), I_ERR_INVALID_INST);
        ASSERT_EQ(handler_calls.size(), 1u);
        EXPECT_EQ(handler_calls[0].id, id);
        EXPECT_EQ(handler_calls[0].error, I_ERR_INVALID_INST);
    }
}

TEST_F(Frame, HandlerRunsWithEveryLockReleased) {
    recording_driver& driver = make_driver();
    // The failure comes from the driver, so it arises in the middle of the call, when locks have
    // been taken, and not in an early argument check.
    driver.result = I_ERR_TIMEOUT;
    const INST id = open(driver);
    int lu = 0;
    EXPECT_EQ(igetlu(id, &lu), I_ERR_TIMEOUT);
    ASSERT_EQ(handler_calls.size(), 1u);
    EXPECT_EQ(handler_calls[0].table_state, 0);
    EXPECT_EQ(handler_calls[0].cleanup_depth, 0);
    EXPECT_EQ(session_of(id).lock.state(), 0);
}

TEST_F(Frame, WideErrorStoresLowBitsButReturnsAndReportsTheWholeNumber) {
    recording_driver& driver = make_driver();
    // Wider than one byte: 0x1234 comes back whole from the call and in the handler, while
    // igeterrno gives its low byte, 0x34.
    driver.result = 0x1234;
    const INST id = open(driver);
    int type = 0;
    EXPECT_EQ(igetintftype(id, &type), 0x1234);
    EXPECT_EQ(igeterrno(), 0x34);
    ASSERT_EQ(handler_calls.size(), 1u);
    EXPECT_EQ(handler_calls[0].error, 0x1234);
}

TEST_F(Frame, SuccessLeavesTheLastErrorAndCallsNoHandler) {
    recording_driver& driver = make_driver();
    const INST id = open(driver);
    // With 0 as its last argument this sets the error number without running the handler, which is
    // why the list can still be expected empty below.
    icauseerr(0, I_ERR_IO, 0);
    EXPECT_EQ(isetdata(id, &driver), 0);
    EXPECT_EQ(igeterrno(), I_ERR_IO);
    EXPECT_TRUE(handler_calls.empty());
}

TEST_F(Frame, ThrownErrorIsReportedAfterTheLocksAreReleased) {
    recording_driver& driver = make_driver();
    const INST id = open(driver);
    // The argument is evaluated before report_error is entered. The throw therefore unwinds the
    // session lock and then the table lock inside catch_errors, which turns it into a number, and
    // the handler runs after both are free.
    const int result =
        report_error(id, catch_errors([&] {
                         held_lock table(table_lock(), lock_mode::shared);
                         // The return type is spelled out because the body has no return statement
                         // to deduce it from; the throw leaves the lambda instead.
                         checked_session(id).locked([]() -> int { raise_error(I_ERR_FORMAT); });
                         return 0;
                     }));
    EXPECT_EQ(result, I_ERR_FORMAT);
    ASSERT_EQ(handler_calls.size(), 1u);
    EXPECT_EQ(handler_calls[0].table_state, 0);
    EXPECT_EQ(session_of(id).lock.state(), 0);
}

TEST_F(Frame, HandlerMayCallTheLibrary) {
    recording_driver& driver = make_driver();
    const INST id = open(driver);
    // Static, because the handler is a plain function pointer: a lambda converts to one only if it
    // captures nothing.
    static INST target, seen_id;
    static void* seen_data;
    target = id;
    ionerror([](INST bad, int) {
        seen_id = bad;
        igetdata(target, &seen_data);  // would deadlock if a lock were still held
    });
    EXPECT_EQ(isetdata(id, &driver), 0);
    void* data = nullptr;
    EXPECT_EQ(igetdata(0, &data), I_ERR_INVALID_INST);
    EXPECT_EQ(seen_id, 0);
    EXPECT_EQ(seen_data, &driver);
}

TEST_F(Frame, SessionDataRoundTripsAndRefusesNull) {
    recording_driver& driver = make_driver();
    const INST id = open(driver);
    // Starts as non-null, so reading back null proves that igetdata wrote to it.
    void* data = &driver;
    EXPECT_EQ(igetdata(id, &data), 0);
    EXPECT_EQ(data, nullptr);  // nothing stored yet

    int object = 0;
    EXPECT_EQ(isetdata(id, &object), 0);
    EXPECT_EQ(igetdata(id, &data), 0);
    EXPECT_EQ(data, &object);

    EXPECT_EQ(isetcscpidata(id, &object), 0);
    EXPECT_EQ(isetcscpidata(id, nullptr), I_ERR_PARAMETER);
    EXPECT_EQ(igetcscpidata(id, &data), 0);
    EXPECT_EQ(data, &object);  // the refused value left it as it was

    EXPECT_EQ(igetdata(id, nullptr), I_ERR_PARAMETER);
    EXPECT_EQ(igetcscpidata(id, nullptr), I_ERR_PARAMETER);
    EXPECT_EQ(driver.ioctl_calls.load(), 0);
}

struct query_case {
    const char* name;
    int (*call)(INST, int*);
    std::int32_t opcode;
};

TEST_F(Frame, QueriesPassTheirIoctlAndWriteOnlyOnSuccess) {
    const query_case cases[] = {
        {"igetintftype", &igetintftype, 6},
        {"igetsesstype", &igetsesstype, 7},
        {"igetlu", &igetlu, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh driver and session for each query, so the recorded opcode and sizes cannot be
        // left over from the previous case.
        recording_driver& driver = make_driver();
        driver.answer = {42};
        const INST id = open(driver);
        // A value the driver does not answer with: 42 afterwards shows a write, and -7 after the
        // failure below shows that the caller's variable was left alone.
        int value = -7;
        EXPECT_EQ(c.call(id, &value), 0);
        EXPECT_EQ(value, 42);
        EXPECT_EQ(driver.last_opcode, c.opcode);
        EXPECT_EQ(driver.last_byte_count, 4);
        EXPECT_EQ(driver.last_element_size, 4);

        driver.result = I_ERR_IO;
        value = -7;
        EXPECT_EQ(c.call(id, &value), I_ERR_IO);
        EXPECT_EQ(value, -7);

        const int calls = driver.ioctl_calls;
        EXPECT_EQ(c.call(id, nullptr), I_ERR_PARAMETER);
        EXPECT_EQ(driver.ioctl_calls.load(), calls);  // no driver call for a null out
    }
}

TEST_F(Frame, DeviceAddressQueryNeedsBothPointers) {
    recording_driver& driver = make_driver();
    // Two 4-byte elements in the order primary, secondary, hence a byte count of 8 with an element
    // size of 4.
    driver.answer = {22, 3};
    const INST id = open(driver);
    int primary = 0, secondary = 0;
    EXPECT_EQ(igetdevaddr(id, &primary, &secondary), 0);
    EXPECT_EQ(primary, 22);
    EXPECT_EQ(secondary, 3);
    EXPECT_EQ(driver.last_opcode, 8);
    EXPECT_EQ(driver.last_byte_count, 8);
    EXPECT_EQ(driver.last_element_size, 4);
    EXPECT_EQ(igetdevaddr(id, nullptr, &secondary), I_ERR_PARAMETER);
    EXPECT_EQ(igetdevaddr(id, &primary, nullptr), I_ERR_PARAMETER);
}

TEST_F(Frame, RawWriteAndReadSetTheirFlagBits) {
    recording_driver& driver = make_driver();
    const INST id = open(driver);
    isess& s = session_of(id);
    // The raw operations run under the session lock, as every call that reaches them holds it.
    auto write = [&](int end, unsigned long* count) {
        return s.locked([&] { return s.raw_write("ab", 2, end, count); });
    };
    auto read = [&](char* buffer, int* reason, unsigned long* count) {
        return s.locked([&] { return s.raw_read(buffer, 4, reason, count); });
    };
    unsigned long count = 0;
    EXPECT_EQ(write(1, &count), 0);
    EXPECT_EQ(count, 2u);
    // Masked to the two bits under test, so other bits in the flags word do not matter.
    EXPECT_EQ(driver.last_flags & (VORN_FLAG_IO | VORN_FLAG_END), VORN_FLAG_IO | VORN_FLAG_END);
    EXPECT_EQ(write(0, nullptr), 0);
    EXPECT_EQ(driver.last_flags & VORN_FLAG_END, 0u);  // stays as the last write left it

    char buffer[4];
    int reason = 0;
    driver.deliver("");  // two empty messages, each ending in END
    driver.deliver("");
    // A non-null reason pointer is what sets the WANT_REASON bit. The second read passes null and
    // must clear the bit again, as the flags word outlives the call.
    EXPECT_EQ(read(buffer, &reason, nullptr), 0);
    EXPECT_EQ(reason, VORN_REASON_END);
    EXPECT_NE(driver.last_flags & VORN_FLAG_WANT_REASON, 0u);
    EXPECT_EQ(read(buffer, nullptr, &count), 0);
    EXPECT_EQ(driver.last_flags & VORN_FLAG_WANT_REASON, 0u);
}

TEST_F(Frame, ImplicitInterfaceSessionCannotBeClosedAlone) {
    recording_driver& device_driver = make_driver();
    recording_driver& intf_driver = make_driver();
    const INST device = open(device_driver);
    const INST intf = open(intf_driver);
    // Links the two sessions by hand: the interface session is marked implicit, and the device
    // session holds its number. Closing the interface alone is refused before its driver is
    // touched; closing the device closes both.
    session_of(intf).implicit_intf = 1;
    session_of(device).linked_intf = intf;
    EXPECT_EQ(close_session(intf), I_ERR_INVALID_INST);
    EXPECT_EQ(intf_driver.closes.load(), 0);
    EXPECT_EQ(close_session(device), 0);
    EXPECT_EQ(device_driver.closes.load(), 1);
    EXPECT_EQ(intf_driver.closes.load(), 1);
    EXPECT_FALSE(session_exists(device));
    EXPECT_FALSE(session_exists(intf));
    opened.clear();
}

TEST_F(Frame, UnloadClosesEveryOpenSessionWithoutCallingTheHandler) {
    recording_driver& a = make_driver();
    recording_driver& b = make_driver();
    recording_driver& intf = make_driver();
    const INST first = open(a);
    // Opened ahead of its device, so closing in order of opening meets the implicit session first,
    // where a close is refused. It must still end up closed exactly once, through the device.
    const INST linked = open(intf);
    const INST device = open(b);
    session_of(linked).implicit_intf = 1;
    session_of(device).linked_intf = linked;
    opened.clear();

    process_detach();
    EXPECT_EQ(a.closes.load(), 1);
    EXPECT_EQ(b.closes.load(), 1);
    EXPECT_EQ(intf.closes.load(), 1);
    for (INST id : {first, linked, device}) EXPECT_FALSE(session_exists(id));
    EXPECT_TRUE(handler_calls.empty());  // the refused implicit close reached no handler
    // Preset to a real handler, so reading null shows that the detach removed the installed one.
    error_handler installed = &recording_handler;
    EXPECT_EQ(igetonerror(&installed), 0);
    EXPECT_EQ(installed, nullptr);
}

TEST_F(Frame, FreedInstIsReused) {
    recording_driver& a = make_driver();
    recording_driver& b = make_driver();
    const INST first = open(a);
    EXPECT_EQ(close_session(first), 0);
    // The freed number is about to be handed out again; left in the list it would appear twice and
    // be closed twice.
    opened.clear();
    EXPECT_EQ(open(b), first);
}

// ---- races (also run under ThreadSanitizer) ----

TEST_F(Frame, ErrorNumberIsPerThread) {
    recording_driver& driver = make_driver();
    const INST id = open(driver);
    // Neither thread reads its number until both have failed. If the number were shared, the later
    // failure would overwrite the earlier one and both threads would read the same value.
    std::barrier both_failed(2);
    int seen_a = -1, seen_b = -1;
    std::thread a([&] {
        void* data = nullptr;
        igetdata(0, &data);
        both_failed.arrive_and_wait();
        seen_a = igeterrno();
    });
    std::thread b([&] {
        igetdata(id, nullptr);
        both_failed.arrive_and_wait();
        seen_b = igeterrno();
    });
    a.join();
    b.join();
    EXPECT_EQ(seen_a, I_ERR_INVALID_INST);
    EXPECT_EQ(seen_b, I_ERR_PARAMETER);
    EXPECT_EQ(igeterrno(), 0);
}

TEST_F(Frame, SettersLoseNoFlagUpdateWhileADriverCallRewritesTheFlags) {
    recording_driver& driver = make_driver();
    const INST id = open(driver);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i)
            iwrite(id, "x", 1, i & 1, nullptr);  // rewrites the I/O and END bits each time
    });
    // The setters change their bits under the table lock alone; each value set must be the
    // value read back, whatever the writes do to the flags word meanwhile.
    int lost = 0;
    for (int i = 0; i < 100000; ++i) {
        // The low bits of i pick the settings, so the combinations keep changing. For i = 7, wait
        // is 1, the character is '\n' and the hint is (7 >> 2) % 6 = 1.
        const int wait = i & 1;
        const int character = (i & 2) != 0 ? '\n' : -1;
        isetlockwait(id, wait);
        itermchr(id, character);
        ihint(id, (i >> 2) % 6);
        // Start values that are not among those set, so a getter that writes nothing counts as a
        // loss. The character needs -2, since -1 is itself one of the values set.
        int wait_now = -1;
        int character_now = -2;
        igetlockwait(id, &wait_now);
        igettermchr(id, &character_now);
        lost += wait_now != wait || character_now != character ? 1 : 0;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(lost, 0);
}

TEST_F(Frame, BlockedDriverCallHoldsOnlyItsOwnSession) {
    recording_driver& slow = make_driver();
    recording_driver& other = make_driver();
    const INST slow_id = open(slow);
    const INST other_id = open(other);
    // The first promise tells the test that the reader is inside the driver, holding its session
    // lock; the second keeps it there until the other session has been queried. Without the first,
    // the query could run before the reader had locked anything.
    std::promise<void> entered, release;
    slow.on_io = [&] {
        entered.set_value();
        release.get_future().wait();
    };
    std::thread reader([&] {
        char buffer[8];
        isess& s = session_of(slow_id);
        s.locked([&] { return s.raw_read(buffer, sizeof buffer, nullptr, nullptr); });
    });
    entered.get_future().wait();
    int lu = 0;
    EXPECT_EQ(igetlu(other_id, &lu), 0);  // another session is not held up
    release.set_value();
    reader.join();
}

TEST_F(Frame, ThreadEndingInsideADriverCallReleasesTableAndSessionLocks) {
    recording_driver& driver = make_driver();
    const INST id = open(driver);
    // With glibc, pthread_exit unwinds the thread's stack and runs the destructors on the way,
    // which is what gives both locks back.
    driver.on_io = [] { pthread_exit(nullptr); };
    std::thread t([&] {
        held_lock table(table_lock(), lock_mode::shared);
        char buffer[4];
        isess& s = checked_session(id);
        s.locked([&] { return s.raw_read(buffer, sizeof buffer, nullptr, nullptr); });
    });
    t.join();
    EXPECT_EQ(table_lock().state(), 0);
    EXPECT_EQ(session_of(id).lock.state(), 0);
    held_lock exclusive(table_lock(), lock_mode::exclusive);  // as iopen would
}

// The same through the exported calls, formatted ones included: the thread's exit passes
// through the library (it is no error to map), the locks come free and the session works on.
TEST_F(Frame, ThreadEndingInsideAnExportedCallLeavesTheSessionUsable) {
    recording_driver& driver = make_driver();
    const INST id = open(driver);
    const std::function<void()> calls[] = {
        [&] {
            char b[4];
            unsigned long n = 0;
            iread(id, b, sizeof b, nullptr, &n);
        },
        [&] {
            unsigned long n = 0;
            iwrite(id, "X", 1, 1, &n);
        },
        [&] {
            char b[16];
            ipromptf(id, "*IDN?\n", "%t", b);
        },
        [&] {
            char b[16];
            iscanf(id, "%t", b);
        },
    };
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        driver.on_io = [] { pthread_exit(nullptr); };
        std::thread([&] { calls[i](); }).join();
        // Must be removed before the prompt below, which runs on the test's own thread and would
        // otherwise end that one.
        driver.on_io = nullptr;
        EXPECT_EQ(table_lock().state(), 0) << i;
        EXPECT_EQ(session_of(id).lock.state(), 0) << i;
        driver.deliver("OK\n");
        // Cleared on each round, so the text from the round before cannot pass for a new reply.
        char reply[16] = {};
        EXPECT_EQ(ipromptf(id, "*IDN?\n", "%t", reply), 1) << i;
        EXPECT_STREQ(reply, "OK\n") << i;
    }
}

}  // namespace
}  // namespace vorn
