// The test driver itself: the recording, the scripts and the delivery thread that library
// tests rely on.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testdrv_control.h"
#include "vorn.h"
#include "vorn_driver.h"

namespace {

using namespace std::chrono_literals;

// Runs the test driver's modules through two doors at once: the ops table that the module's entry
// function fills in, as the library would use it, and the control functions that dlsym finds in
// the same module. A test scripts an answer or fires an event through the control side, then
// checks what the ops side returns, records or delivers. The fixture resets the module, obtains
// the ops and hands over the callback table of Services, before a test opens its session. Services
// is one object for the whole process, so its interrupt state and log outlast a test. Handlers run
// on the driver's thread, hence the mutexes.
void* load(const std::string& name) {
    std::string path = std::string(VORN_DRIVER_DIR) + "/" + name + ".so";
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(module, nullptr) << dlerror();
    return module;
}

// Fn is a function pointer type taken with decltype from the control header, so the signature
// follows the declaration while the address comes from the given module. A missing symbol records
// a failure but does not stop the test: the null pointer is still returned.
template <typename Fn>
Fn control(void* module, const char* name) {
    auto fn = reinterpret_cast<Fn>(dlsym(module, name));
    EXPECT_NE(fn, nullptr) << name;
    return fn;
}

// The control interface of one loaded variant.
struct Control {
    // The pointers lead into the module's code and hold no reference to it, so they are good only
    // while the module stays loaded.
    explicit Control(void* module)
        : reset(control<decltype(&testdrv_control_reset)>(module, "testdrv_control_reset")),
          find_call(
              control<decltype(&testdrv_control_find_call)>(module, "testdrv_control_find_call")),
          count_op(
              control<decltype(&testdrv_control_count_op)>(module, "testdrv_control_count_op")),
          set_result(
              control<decltype(&testdrv_control_set_result)>(module, "testdrv_control_set_result")),
          queue_result(control<decltype(&testdrv_control_queue_result)>(
              module, "testdrv_control_queue_result")),
          set_types(
              control<decltype(&testdrv_control_set_types)>(module, "testdrv_control_set_types")),
          set_ioctl_block(control<decltype(&testdrv_control_set_ioctl_block)>(
              module, "testdrv_control_set_ioctl_block")),
          queue_read(
              control<decltype(&testdrv_control_queue_read)>(module, "testdrv_control_queue_read")),
          set_read_blocks(control<decltype(&testdrv_control_set_read_blocks)>(
              module, "testdrv_control_set_read_blocks")),
          wait_read_blocked(control<decltype(&testdrv_control_wait_read_blocked)>(
              module, "testdrv_control_wait_read_blocked")),
          fire_srq(
              control<decltype(&testdrv_control_fire_srq)>(module, "testdrv_control_fire_srq")),
          fire_intr(
              control<decltype(&testdrv_control_fire_intr)>(module, "testdrv_control_fire_intr")),
          wait_delivered(control<decltype(&testdrv_control_wait_delivered)>(
              module, "testdrv_control_wait_delivered")),
          log(control<decltype(&testdrv_control_log)>(module, "testdrv_control_log")) {}
    decltype(&testdrv_control_reset) reset;
    decltype(&testdrv_control_find_call) find_call;
    decltype(&testdrv_control_count_op) count_op;
    decltype(&testdrv_control_set_result) set_result;
    decltype(&testdrv_control_queue_result) queue_result;
    decltype(&testdrv_control_set_types) set_types;
    decltype(&testdrv_control_set_ioctl_block) set_ioctl_block;
    decltype(&testdrv_control_queue_read) queue_read;
    decltype(&testdrv_control_set_read_blocks) set_read_blocks;
    decltype(&testdrv_control_wait_read_blocked) wait_read_blocked;
    decltype(&testdrv_control_fire_srq) fire_srq;
    decltype(&testdrv_control_fire_intr) fire_intr;
    decltype(&testdrv_control_wait_delivered) wait_delivered;
    decltype(&testdrv_control_log) log;
};

// What the library would hand over: enable callbacks it tells, a log it keeps.
struct Services {
    // Built on first use. The callbacks in the table have no context argument, so they are lambdas
    // without captures and find their state through this function; they run only after the
    // constructor has returned.
    static Services& get() {
        static Services s;
        return s;
    }
    driver_services table{};
    std::mutex mutex;
    std::vector<intr_enable_callback> callbacks;
    std::vector<std::string> logged;
    // The value last told; a callback that registers later receives it at once.
    int enabled = 1;

    // Stores the value first, then calls the callbacks from a copy with the mutex released.
    // std::mutex is not recursive, so a callback that asks intr_enabled or registers another one
    // would deadlock if the lock were still held.
    void tell(int value) {
        std::vector<intr_enable_callback> copy;
        {
            std::lock_guard guard(mutex);
            enabled = value;
            copy = callbacks;
        }
        for (auto cb : copy) cb(value);
    }

private:
    Services() {
        // Adds without looking for duplicates, so a callback registered twice is told twice. A
        // call with add 0 leaves the list as it is.
        table.register_intr_callback = [](intr_enable_callback cb, int add) {
            int value;
            {
                std::lock_guard guard(get().mutex);
                if (!add) return;
                get().callbacks.push_back(cb);
                value = get().enabled;
            }
            // Reports the current state straight away, so a driver that registers during a
            // suspension learns of it without waiting for the next tell. As in tell, this happens
            // outside the lock.
            cb(value);
        };
        table.intr_enabled = [](int* out) {
            std::lock_guard guard(get().mutex);
            *out = get().enabled;
        };
        table.callback_log = [](const char* text) {
            std::lock_guard guard(get().mutex);
            get().logged.push_back(text);
            // The interrupt test expects this 1 back from the control call log.
            return 1;
        };
    }
};

class TestDriver : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but TearDown still runs; opened_ is then still
    // false, which keeps it from calling close through a block that was never filled.
    void SetUp() override {
        module_ = load("testdrv");
        ASSERT_NE(module_, nullptr);
        ctl_ = std::make_unique<Control>(module_);
        // dlopen gives back the same module when the file is already loaded, so scripts and
        // recorded calls of an earlier test would still be there without this.
        ctl_->reset();
        auto entry = reinterpret_cast<driver_getentry_fn>(dlsym(module_, "testdrv_getentry"));
        ASSERT_NE(entry, nullptr);
        std::memset(&block_, 0, sizeof block_);
        std::memset(&lu_, 0, sizeof lu_);
        // Shows up again as the logical unit of the recorded open and as the answer to ioctl 13.
        lu_.logical_unit = 9;
        std::strcpy(lu_.symbolic_name, "tst0");
        lu_.params[0] = "p0";
        ASSERT_EQ(entry(&block_, &lu_), 0);
        // The table lives in the process-wide Services, not in the fixture, so its address stays
        // valid after this test.
        block_.ops.setcallbacks(&Services::get().table);
    }
    void TearDown() override {
        if (opened_) block_.ops.close(block_.handle);
        // A test that stopped between tell(0) and tell(1) would otherwise leave interrupts
        // suspended for the next one.
        Services::get().tell(1);
    }
    // opened_ becomes true only on result 0, so TearDown closes just what was really opened.
    int32_t open(int32_t primary, const char* host = nullptr, const char* remainder = nullptr) {
        int32_t r = block_.ops.open("tst0", primary, -1, 0, host, remainder, &lu_, &block_);
        opened_ = r == 0;
        return r;
    }
    // The same pointer carries the block in and the answer out, so value must be initialised by
    // the caller.
    int32_t ioctl_int(int32_t opcode, int32_t* value) {
        return block_.ops.ioctl(block_.handle, 2, 1000, opcode, 4, 4, value);
    }

    void* module_ = nullptr;
    std::unique_ptr<Control> ctl_;
    driver_block block_;
    luinfo_record lu_;
    bool opened_ = false;
};

TEST_F(TestDriver, RecordsOpenAndAnswersTypesFromTheScript) {
    ASSERT_EQ(open(7, "host", "rest"), 0);
    testdrv_call call{};
    // The index counts the recorded calls of that one entry from 0.
    ASSERT_EQ(ctl_->find_call("open", 0, &call), 0);
    EXPECT_STREQ(call.interface_name, "tst0");
    EXPECT_EQ(call.primary, 7);
    EXPECT_EQ(call.has_name, 1);
    EXPECT_STREQ(call.name_or_host, "host");
    EXPECT_STREQ(call.remainder, "rest");
    EXPECT_EQ(call.logical_unit, 9);
    EXPECT_STREQ(call.param0, "p0");
    EXPECT_EQ(call.handle, block_.handle);

    int32_t value = 0;
    EXPECT_EQ(ioctl_int(7, &value), 0);
    EXPECT_EQ(value, VORN_SESS_DEVICE);  // derived from primary 7
    ctl_->set_types(3, VORN_SESS_COMMANDER, VORN_GATEWAY_LAN);
    // Opcodes 6 and 7 now follow set_types, replacing the type derived from the primary, while 13
    // still answers with the logical unit 9 from SetUp.
    const std::pair<int32_t, int32_t> answers[] = {{6, 3}, {7, 3}, {13, 9}};
    for (auto [opcode, expected] : answers) {
        EXPECT_EQ(ioctl_int(opcode, &value), 0);
        EXPECT_EQ(value, expected);
    }

    // A set result holds, a queued one goes first and only once.
    ctl_->set_result("ioctl", 13, I_ERR_NOT_IMPLEMENTED);
    ctl_->queue_result("ioctl", 13, I_ERR_NOT_SUPPORTED);
    EXPECT_EQ(ioctl_int(13, &value), I_ERR_NOT_SUPPORTED);
    EXPECT_EQ(ioctl_int(13, &value), I_ERR_NOT_IMPLEMENTED);
    // Results are kept per opcode: the error set for 13 does not touch 6.
    EXPECT_EQ(ioctl_int(6, &value), 0);

    // Out-blocks come from the script; in-blocks are recorded.
    ctl_->set_ioctl_block(VORN_IOCTL_LAN_GATEWAY_HOST, "gw.example", 11);
    char host[128] = "in";
    EXPECT_EQ(block_.ops.ioctl(block_.handle, 2, 1000, VORN_IOCTL_LAN_GATEWAY_HOST, 128, 1, host),
              0);
    // The scripted length 11 is the ten characters of the name plus the terminating null, which
    // this comparison relies on.
    EXPECT_STREQ(host, "gw.example");
    // Index 7 is the eighth ioctl: one for the derived type, three in the loop, two of opcode 13,
    // one of opcode 6, then this one. Another ioctl added above shifts the number.
    ASSERT_EQ(ctl_->find_call("ioctl", 7, &call), 0);
    EXPECT_EQ(call.opcode, VORN_IOCTL_LAN_GATEWAY_HOST);
    EXPECT_EQ(call.byte_count, 128);
    // The record still holds "in" although host was overwritten by the answer, so the driver
    // copies the block before it replies.
    EXPECT_STREQ(reinterpret_cast<char*>(call.data), "in");
}

TEST_F(TestDriver, WritesRecordedReadsScriptedAndUnlockSaysWhenNothingIsHeld) {
    ASSERT_EQ(open(VORN_PRIMARY_NONE), 0);
    unsigned long count = 0;
    EXPECT_EQ(block_.ops.write(block_.handle, 0xe, 500, "abc", 3, &count), 0);
    EXPECT_EQ(count, 3u);
    testdrv_call call{};
    ASSERT_EQ(ctl_->find_call("write", 0, &call), 0);
    EXPECT_EQ(call.flags, 0xeu);
    // The three bytes were written without a terminator, so the length has to come from the
    // record.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(call.data), call.data_length), "abc");

    ctl_->queue_read("hello", 5, VORN_REASON_END, 0);
    ctl_->queue_read("par", 3, 0, I_ERR_TIMEOUT);
    char buffer[8];
    int32_t reason = -1;
    // Three of the five queued bytes fit. The read ends with the count reached, and the scripted
    // end reason is held until the rest has been taken.
    EXPECT_EQ(block_.ops.read(block_.handle, 0x46, 500, -1, buffer, 3, &count, &reason), 0);
    EXPECT_EQ(std::string(buffer, count), "hel");
    EXPECT_EQ(reason, VORN_REASON_REQCNT);
    // Eight bytes are allowed but only "lo" comes: a read does not run on into the next queued
    // entry.
    EXPECT_EQ(block_.ops.read(block_.handle, 0x46, 500, -1, buffer, 8, &count, &reason), 0);
    EXPECT_EQ(std::string(buffer, count), "lo");
    EXPECT_EQ(reason, VORN_REASON_END);
    EXPECT_EQ(block_.ops.read(block_.handle, 0x46, 500, -1, buffer, 8, &count, &reason),
              I_ERR_TIMEOUT);
    // A scripted error still delivers its bytes and their count, as a time-out after partial data
    // would.
    EXPECT_EQ(std::string(buffer, count), "par");

    EXPECT_EQ(block_.ops.lock(block_.handle, 3, 100), 0);
    EXPECT_EQ(block_.ops.unlock(block_.handle), 0);
    // One lock allows one unlock; the second finds nothing held and must report an error.
    EXPECT_NE(block_.ops.unlock(block_.handle), 0);
}

TEST_F(TestDriver, BlockingReadEndsOnAbortWhicheverComesFirst) {
    ASSERT_EQ(open(VORN_PRIMARY_NONE), 0);
    ctl_->set_read_blocks(1);
    char buffer[4];
    unsigned long count;
    int32_t reason;
    // Captures the buffer and counters by reference. The second direct call is made only after
    // blocked.get() has returned, so two reads never share them at once.
    auto read = [&] {
        return block_.ops.read(block_.handle, 0x6, 0, -1, buffer, 4, &count, &reason);
    };
    // The async policy forces a thread of its own; a deferred call would not start before get(),
    // and the wait below would find no blocked read.
    auto blocked = std::async(std::launch::async, read);
    // Makes sure the read is already waiting, so that the abort ends a running read and does not
    // become one kept for later.
    ASSERT_EQ(ctl_->wait_read_blocked(5000), 1);
    EXPECT_EQ(block_.ops.abort(block_.handle), 0);
    EXPECT_EQ(blocked.get(), I_ERR_ABORTED);

    // An abort before the read is kept for it.
    EXPECT_EQ(block_.ops.abort(block_.handle), 0);
    EXPECT_EQ(read(), I_ERR_ABORTED);
}

// Context of both handlers, filled on the delivery thread and read by the test under the mutex.
struct Delivered {
    std::mutex mutex;
    std::vector<std::pair<int32_t, int32_t>> intrs;
    int srqs = 0;
    std::thread::id thread;
};

TEST_F(TestDriver, FiresThroughTheTrampolinesOnItsOwnThreadAndHoldsBackWhenSuspended) {
    ASSERT_EQ(open(VORN_PRIMARY_NONE), 0);
    Delivered got;
    auto srq = [](void* context) {
        auto* d = static_cast<Delivered*>(context);
        std::lock_guard guard(d->mutex);
        ++d->srqs;
        d->thread = std::this_thread::get_id();
    };
    auto intr = [](void* context, int32_t reason, int32_t secondary) {
        auto* d = static_cast<Delivered*>(context);
        std::lock_guard guard(d->mutex);
        d->intrs.emplace_back(reason, secondary);
    };
    ASSERT_EQ(block_.ops.onsrq(block_.handle, srq, &got), 0);
    ASSERT_EQ(block_.ops.onintr(block_.handle, intr, &got), 0);

    // Handle 0 reaches the open session without naming it; the unknown handle 12345 further down
    // is refused with -1.
    EXPECT_EQ(ctl_->fire_srq(0), 0);
    EXPECT_EQ(ctl_->fire_intr(block_.handle, 16, 4), 0);
    // wait_delivered returns the running total, here one SRQ and one interrupt.
    EXPECT_EQ(ctl_->wait_delivered(2, 5000), 2);
    {
        std::lock_guard guard(got.mutex);
        EXPECT_EQ(got.srqs, 1);
        EXPECT_NE(got.thread, std::this_thread::get_id());
        ASSERT_EQ(got.intrs.size(), 1u);
        EXPECT_EQ(got.intrs[0], std::make_pair(16, 4));
    }

    Services::get().tell(0);
    EXPECT_EQ(ctl_->fire_intr(0, 20, 0), 0);
    // This wait is meant to run out, so it is short; the total stays at 2 while the interrupt is
    // held.
    EXPECT_EQ(ctl_->wait_delivered(3, 50), 2);  // held back
    Services::get().tell(1);
    // The held interrupt was kept, not dropped: resuming brings the total to 3.
    EXPECT_EQ(ctl_->wait_delivered(3, 5000), 3);
    // Suspending and resuming make two; registering also reports the state, so the count may be
    // higher.
    EXPECT_GE(ctl_->count_op("intr_enable"), 2);
    EXPECT_EQ(ctl_->fire_srq(12345), -1);

    EXPECT_EQ(ctl_->log("from the driver"), 1);
    // Held to the end of the test body and released before TearDown, whose tell takes the same
    // mutex.
    std::lock_guard guard(Services::get().mutex);
    EXPECT_EQ(Services::get().logged.back(), "from the driver");
}

TEST_F(TestDriver, AHandlerMayCloseItsSession) {
    ASSERT_EQ(open(VORN_PRIMARY_NONE), 0);
    struct Context {
        driver_block* block;
        std::promise<int32_t> closed;
    } context{&block_, {}};
    auto srq = [](void* c) {
        auto* ctx = static_cast<Context*>(c);
        ctx->closed.set_value(ctx->block->ops.close(ctx->block->handle));
    };
    ASSERT_EQ(block_.ops.onsrq(block_.handle, srq, &context), 0);
    // Set before firing because the handler closes the session; TearDown would close it a second
    // time.
    opened_ = false;
    ASSERT_EQ(ctl_->fire_srq(0), 0);
    auto result = context.closed.get_future();
    // The handler closes from the delivery thread itself. If close waited for that thread it would
    // never return, and the limit turns such a hang into a failure.
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
}

TEST(TestDriverVariants, WithoutOptionalEntriesAndWithoutEntryPoint) {
    void* noopt = load("testdrv_noopt");
    ASSERT_NE(noopt, nullptr);
    auto entry = reinterpret_cast<driver_getentry_fn>(dlsym(noopt, "testdrv_noopt_getentry"));
    ASSERT_NE(entry, nullptr);
    // Zeroed first, so an entry the driver does not fill reads as null.
    driver_block block{};
    ASSERT_EQ(entry(&block, &block.lu), 0);
    EXPECT_NE(block.ops.open, nullptr);
    EXPECT_EQ(block.ops.map, nullptr);
    EXPECT_EQ(block.ops.unmap, nullptr);
    EXPECT_EQ(block.ops.setcallbacks, nullptr);
    EXPECT_EQ(block.ops.abort, nullptr);

    void* noentry = load("testdrv_noentry");
    ASSERT_NE(noentry, nullptr);
    EXPECT_EQ(dlsym(noentry, "testdrv_noentry_getentry"), nullptr);
    // Finding a control function shows that the module loaded properly and that only its entry
    // point is absent.
    EXPECT_NE(dlsym(noentry, "testdrv_control_reset"), nullptr);
}

}  // namespace
