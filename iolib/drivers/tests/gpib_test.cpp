// The gpib driver on the simulated bus, driven through its entry table as the library does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "gpib_client.h"
#include "gpib_sim.h"
#include "vorn.h"
#include "vorn_driver.h"

namespace {

using namespace std::chrono_literals;

// ---- the library's side: services and trampolines ----

struct library_side {
    // Guards all the fields below, which test threads and the driver's own calls reach at the same
    // time.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<intr_enable_callback> callbacks;
    int enabled = 1;
    // The key is the context address given to onsrq, so each session can be counted separately.
    // Looking up an unknown context adds it with a count of 0.
    std::map<void*, int> srq_calls;  // per context
    std::vector<std::string> log;

    static library_side& get() {
        static library_side side;
        return side;
    }

    void set_enabled(int value) {
        // Callbacks run on a copy with the mutex released, because one that calls intr_enabled,
        // callback_log or register_callback needs the same mutex.
        std::vector<intr_enable_callback> told;
        {
            std::lock_guard hold(mutex);
            enabled = value;
            told = callbacks;
        }
        for (auto callback : told) callback(value);
    }

    int srq_count(void* context) {
        std::lock_guard hold(mutex);
        return srq_calls[context];
    }

    // Waits until the context has seen at least n SRQs.
    bool await_srq(void* context, int n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock hold(mutex);
        // The comparison is "at least", since a further SRQ may arrive before this thread wakes.
        // The limit only matters on failure, except where a test passes a short one to show that
        // nothing comes.
        return changed.wait_for(hold, limit, [&] { return srq_calls[context] >= n; });
    }
};

void register_callback(intr_enable_callback callback, int add) {
    library_side& side = library_side::get();
    int enabled = 0;
    {
        std::lock_guard hold(side.mutex);
        if (add == 0) {
            std::erase(side.callbacks, callback);
            return;
        }
        side.callbacks.push_back(callback);
        enabled = side.enabled;
    }
    // Tells the new callback the present state right away, after the lock is released, so a driver
    // that registers while handlers are suspended starts out suspended.
    callback(enabled);
}

void intr_enabled(int* enabled) {
    std::lock_guard hold(library_side::get().mutex);
    *enabled = library_side::get().enabled;
}

int callback_log(const char* text) {
    std::lock_guard hold(library_side::get().mutex);
    library_side::get().log.emplace_back(text);
    return 0;
}

// Passed by address to each driver block, so it has to outlive them all; a namespace constant
// does.
const driver_services services = {&register_callback, &intr_enabled, &callback_log};

// Counts and wakes waiters under one lock, so await_srq cannot miss a call that lands between its
// check and its wait.
void srq_trampoline(void* context) {
    library_side& side = library_side::get();
    std::lock_guard hold(side.mutex);
    ++side.srq_calls[context];
    side.changed.notify_all();
}

// ---- the driver and the bus ----

driver_getentry_fn driver_entry() {
    // Loaded once for the whole process. EXPECT is used because the fatal ASSERT macros only
    // compile in functions returning void; SetUp then stops the test on the null.
    static driver_getentry_fn entry = [] {
        void* module = dlopen(VORN_DRIVER_DIR "/gpib.so", RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(module, nullptr) << dlerror();
        return module ? reinterpret_cast<driver_getentry_fn>(dlsym(module, "gpib_getentry"))
                      : nullptr;
    }();
    return entry;
}

gpib::Library& bus() {
    static gpib::Library library;
    // Checked on each call, so a failed open is tried again the next time instead of leaving the
    // library closed for good.
    if (!library.is_open()) {
        EXPECT_TRUE(library.open(GPIB_LIBRARY)) << library.error();
    }
    return library;
}

// Fetches a simulator function by name. Callers write decltype(&Function), which takes the exact
// type from the header without linking to the function, so a signature that changes there breaks
// the build here rather than the call.
template <class F>
F sim(const char* name) {
    F function = bus().bind<F>(name);
    EXPECT_NE(function, nullptr) << name;
    return function;
}

GpibSimDeviceState device_state(int pad) {
    // Zeroed first, so a query that fails shows zeros and not leftover stack contents. Board is 0
    // and -1 stands for no secondary address.
    GpibSimDeviceState st{};
    sim<decltype(&GpibSimGetDeviceState)>("GpibSimGetDeviceState")(0, pad, -1, &st);
    return st;
}

void request_service(int pad, int status_byte) {
    sim<decltype(&GpibSimRequestService)>("GpibSimRequestService")(0, pad, -1, status_byte);
}

// Gives each test a freshly loaded bus configuration and closes the sessions it leaves open. Tests
// that need a failing open call open() on their own session object; the others use opened(), which
// registers the session for TearDown.
class GpibDriver : public ::testing::Test {
protected:
    struct session {
        driver_block block{};
        driver_ops& ops() { return block.ops; }
        uintptr_t handle() const { return block.handle; }
    };

    void SetUp() override {
        ASSERT_NE(driver_entry(), nullptr);
        // Tests compare absolute counts, such as triggers being 1, so the configuration is loaded
        // anew before each one. With a null path the tests find devices at 22 and 23.
        ASSERT_EQ(sim<decltype(&GpibSimLoadConfig)>("GpibSimLoadConfig")(nullptr), 0);
    }

    void TearDown() override {
        for (auto& s : open_) s->ops().close(s->handle());
    }

    // Opens as iopen does: entry, setcallbacks, open with the parsed address.
    int32_t open(session& s, int primary, int secondary = -1, int board = 0,
                 const char* name = nullptr) {
        lu_.logical_unit = 7;
        // The record is shared by the fixture's sessions, so the board number is written again on
        // every open.
        lu_.number1 = board;
        if (int32_t err = driver_entry()(&s.block, &lu_); err != 0) return err;
        s.ops().setcallbacks(&services);
        return s.ops().open("gpib0", primary, secondary, -1, name, nullptr, &lu_, &s.block);
    }

    session& opened(int primary, int secondary = -1) {
        // Sessions are held by pointer so that the references handed out stay valid when the
        // vector grows.
        open_.push_back(std::make_unique<session>());
        EXPECT_EQ(open(*open_.back(), primary, secondary), 0);
        return *open_.back();
    }

    void close(session& s) {
        s.ops().close(s.handle());
        // This destroys the session, so the caller's reference must not be used afterwards.
        // Removing it also keeps TearDown from closing the handle a second time.
        std::erase_if(open_, [&](const auto& p) { return p.get() == &s; });
    }

    static int32_t write(session& s, const std::string& text, bool end = true, uint32_t flags = 0,
                         int32_t timeout = 2000) {
        unsigned long count = 0;
        // END marks the last byte of a message and is on by default; pass false to send a message
        // in pieces.
        return s.ops().write(s.handle(), flags | (end ? VORN_FLAG_END : 0), timeout, text.data(),
                             text.size(), &count);
    }

    struct read_result {
        int32_t err;
        std::string data;
        int32_t reason;
    };
    static read_result read(session& s, unsigned long size, int32_t timeout = 2000,
                            int termchr = -1, uint32_t flags = 0) {
        std::string buffer(size, '\0');
        unsigned long count = 0;
        int32_t reason = 0;
        if (termchr >= 0) flags |= VORN_FLAG_TERMCHR;
        const int32_t err =
            s.ops().read(s.handle(), flags, timeout, termchr, buffer.data(), size, &count, &reason);
        // Cut to what the driver reported, so a read of 64 that got "hello" compares equal to a
        // five-character string.
        buffer.resize(count);
        return {err, buffer, reason};
    }

    // The byte count comes from the type of the variable passed in: a char sends 1 byte, an
    // int16_t 2, an int32_t 4 and an int32_t[2] 8. Changing a variable's type in a test therefore
    // changes the request.
    template <class Block>
    static int32_t ioctl(session& s, int32_t opcode, Block& block, int32_t timeout = 2000) {
        return s.ops().ioctl(s.handle(), 0, timeout, opcode, sizeof block, sizeof block, &block);
    }
    static int32_t ioctl(session& s, int32_t opcode) {
        return s.ops().ioctl(s.handle(), 0, 2000, opcode, 0, 0, nullptr);
    }
    // One 16-bit word carries the request number in and the answer out. Requests that should fail
    // must go through ioctl directly, since this helper expects success.
    static int16_t bus_status(session& s, int16_t request) {
        int16_t block = request;
        EXPECT_EQ(ioctl(s, VORN_IOCTL_GPIB_BUS_STATUS, block), 0);
        return block;
    }

    luinfo_record lu_{};
    std::vector<std::unique_ptr<session>> open_;
};

TEST_F(GpibDriver, WriteAndReadWithTheirReasons) {
    session& dev = opened(22);
    ASSERT_EQ(write(dev, "hello"), 0);
    read_result got = read(dev, 64);
    EXPECT_EQ(got.err, 0);
    EXPECT_EQ(got.data, "hello");
    EXPECT_EQ(got.reason, VORN_REASON_END);

    ASSERT_EQ(write(dev, "abcdef"), 0);
    // The read stops at its four-byte limit with two bytes left, so the reason is the count and
    // not END; the next read picks up "ef" and the END that came with it.
    got = read(dev, 4);
    EXPECT_EQ(got.data, "abcd");
    EXPECT_EQ(got.reason, VORN_REASON_REQCNT);
    got = read(dev, 64);
    EXPECT_EQ(got.data, "ef");
    EXPECT_EQ(got.reason, VORN_REASON_END);

    ASSERT_EQ(write(dev, "1,2,3"), 0);
    // The comma ends this read and is kept in the data. The unread "2,3" must not show up in the
    // "partial" read further down.
    got = read(dev, 64, 2000, ',');
    EXPECT_EQ(got.data, "1,");
    EXPECT_EQ(got.reason, VORN_REASON_CHR);

    // Without END the device waits for the rest of the message.
    ASSERT_EQ(write(dev, "part", false), 0);
    // Three messages have ended so far: "hello", "abcdef" and "1,2,3". The unfinished "part" must
    // not be counted yet.
    EXPECT_EQ(device_state(22).messages, 2 + 1);
    ASSERT_EQ(write(dev, "ial"), 0);
    EXPECT_EQ(read(dev, 64).data, "partial");
}

TEST_F(GpibDriver, ReadTimesOutWithWhatCame) {
    session& dev = opened(23);
    // Nothing was written to 23, so it has nothing to say and the 100 ms run out with no data.
    const read_result got = read(dev, 16, 100);
    EXPECT_EQ(got.err, I_ERR_TIMEOUT);
    EXPECT_EQ(got.data, "");
}

TEST_F(GpibDriver, RunningOutOfDescriptorsIsNoResources) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to check a call";
#endif
    // A bridge device opens its socket for the first message; nothing need listen, since
    // the socket itself cannot be had.
    const std::string path = ::testing::TempDir() + "gpib_driver_shortage.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the simulator loads it.
    std::ofstream(path) << "board 0\ndevice METER pad=23 kind=bridge endpoint=127.0.0.1:9\n";
    ASSERT_EQ(sim<decltype(&GpibSimLoadConfig)>("GpibSimLoadConfig")(path.c_str()), 0);
    // Opened before the descriptors run out, so that the shortage hits the device's socket and not
    // the opening of the session.
    session& dev = opened(23);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Lowering the soft limit to 512 at most keeps the filling loop short even where the system
    // allows a very large number; a limit already below that stays as it is.
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    // Opens until the system refuses, which leaves no descriptor at all for the socket.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    const int32_t written = write(dev, "*IDN?");
    const read_result got = read(dev, 64);
    // Descriptors and limit are restored before any result is checked, so that a failing
    // expectation can still report and later tests are not starved.
    for (const int fd : filler) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    std::remove(path.c_str());
    // The write itself is expected to succeed; the shortage is reported by the read that follows.
    EXPECT_EQ(written, I_ERR_NO_ERROR);
    EXPECT_EQ(got.err, I_ERR_NO_RESOURCES);
}

TEST_F(GpibDriver, SerialPollEndsTheRequest) {
    session& dev = opened(22);
    request_service(22, 0x01);
    char status_byte = 0;
    ASSERT_EQ(ioctl(dev, VORN_IOCTL_READ_STB, status_byte), 0);
    // The device asked with 0x01, and the poll adds the request bit 0x40, giving 0x41.
    EXPECT_EQ(status_byte, 0x41);
    session& intf = opened(VORN_PRIMARY_NONE);
    EXPECT_EQ(bus_status(intf, 2), 0);  // SRQ released
    // An interface session has no single device to poll, so the same request is refused.
    EXPECT_EQ(ioctl(intf, VORN_IOCTL_READ_STB, status_byte), I_ERR_NOT_SUPPORTED);
}

TEST_F(GpibDriver, SessionQueries) {
    session& dev = opened(22, 3);
    session& intf = opened(VORN_PRIMARY_NONE);
    int32_t value = 0;
    ASSERT_EQ(ioctl(dev, VORN_IOCTL_SESSION_TYPE, value), 0);
    EXPECT_EQ(value, VORN_SESS_DEVICE);
    ASSERT_EQ(ioctl(intf, VORN_IOCTL_SESSION_TYPE, value), 0);
    EXPECT_EQ(value, VORN_SESS_INTERFACE);
    ASSERT_EQ(ioctl(intf, VORN_IOCTL_INTERFACE_TYPE, value), 0);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(ioctl(intf, VORN_IOCTL_LOGICAL_UNIT, value), 0);
    // The logical unit that the fixture's open() put into the record.
    EXPECT_EQ(value, 7);
    int32_t address[2] = {};
    ASSERT_EQ(ioctl(dev, VORN_IOCTL_DEVICE_ADDRESS, address), 0);
    EXPECT_EQ(address[0], 22);
    EXPECT_EQ(address[1], 3);
    ASSERT_EQ(ioctl(intf, VORN_IOCTL_GATEWAY_TYPE, value), 0);
    EXPECT_EQ(value, 0);  // no gateway
}

TEST_F(GpibDriver, OpenRefusesWhatTheBusLacks) {
    // Kept outside opened(), because the first five opens must fail and leave nothing for TearDown
    // to close. The same object is then used for the one that succeeds, and closed by hand.
    session s;
    EXPECT_EQ(open(s, 22, -1, 5), I_ERR_INTF_NOT_ACTIVE);
    // Primary addresses end at 30: a listen address is 0x20 plus the number, and 31 would give
    // 0x3f, the unlisten command.
    EXPECT_EQ(open(s, 31), I_ERR_BAD_ADDRESS);
    EXPECT_EQ(open(s, 22, 31), I_ERR_BAD_ADDRESS);
    EXPECT_EQ(open(s, VORN_PRIMARY_COMMANDER), I_ERR_NOT_SUPPORTED);
    EXPECT_EQ(open(s, VORN_PRIMARY_NAMED, -1, 0, "NOSUCH"), I_ERR_BAD_ADDRESS);
    // A name stands in for the address here; the query below shows that it resolved to primary 23
    // with no secondary.
    ASSERT_EQ(open(s, VORN_PRIMARY_NAMED, -1, 0, "echo23"), 0);
    int32_t address[2] = {};
    ASSERT_EQ(ioctl(s, VORN_IOCTL_DEVICE_ADDRESS, address), 0);
    EXPECT_EQ(address[0], 23);
    EXPECT_EQ(address[1], -1);
    s.ops().close(s.handle());
}

TEST_F(GpibDriver, DeviceControl) {
    session& dev = opened(22);
    ASSERT_EQ(ioctl(dev, 11), 0);  // remote
    EXPECT_EQ(device_state(22).remote, 1);
    ASSERT_EQ(ioctl(dev, 10), 0);  // local
    EXPECT_EQ(device_state(22).remote, 0);
    ASSERT_EQ(ioctl(dev, 1), 0);
    EXPECT_EQ(device_state(22).triggers, 1);
    ASSERT_EQ(ioctl(dev, 0), 0);
    EXPECT_EQ(device_state(22).clears, 1);
    // Lockout is sent from the interface session, yet it is the device's state that must show it.
    session& intf = opened(VORN_PRIMARY_NONE);
    ASSERT_EQ(ioctl(intf, VORN_IOCTL_GPIB_LLO), 0);  // LLO
    EXPECT_EQ(device_state(22).lockout, 1);
}

TEST_F(GpibDriver, ListenerSearchFindsTheConfiguredDevices) {
    session& intf = opened(VORN_PRIMARY_NONE);
    EXPECT_EQ(bus_status(intf, 8), 0);  // the controller's own address
    EXPECT_EQ(bus_status(intf, 4), 1);  // system controller
    EXPECT_EQ(bus_status(intf, 5), 1);  // in charge
    int16_t on = 1;
    ASSERT_EQ(ioctl(intf, VORN_IOCTL_GPIB_ATN, on), 0);
    EXPECT_NE(bus_status(intf, 9) & 0x04, 0);  // ATN
    EXPECT_NE(bus_status(intf, 9) & 0x02, 0);  // every device holds NDAC under ATN
    int16_t off = 0;
    ASSERT_EQ(ioctl(intf, VORN_IOCTL_GPIB_ATN, off), 0);

    std::vector<int> found;
    for (int pad = 1; pad <= 30; ++pad) {
        // Unlisten, then talk address 0 for the controller, then the listen address to try: for
        // pad 22 the last byte is 0x20 + 22 = 0x36. Unlisten comes first so that the device from
        // the previous round does not answer for this one.
        const char probe[3] = {0x3f, 0x40, static_cast<char>(0x20 + pad)};
        ASSERT_EQ(intf.ops().ioctl(intf.handle(), 0, 2000, VORN_IOCTL_GPIB_SEND_CMD, 3, 1,
                                   const_cast<char*>(probe)),
                  0);
        // ATN must be released before looking, because under ATN every device holds NDAC.
        // Afterwards only an addressed listener does, so the bit tells whether this address is
        // occupied.
        ASSERT_EQ(ioctl(intf, VORN_IOCTL_GPIB_ATN, off), 0);
        if ((bus_status(intf, 9) & 0x02) != 0) found.push_back(pad);
    }
    EXPECT_EQ(found, (std::vector<int>{22, 23}));
}

TEST_F(GpibDriver, BusLinesControlAndTiming) {
    session& intf = opened(VORN_PRIMARY_NONE);
    int16_t on = 1;
    ASSERT_EQ(ioctl(intf, VORN_IOCTL_GPIB_REN, on), 0);
    EXPECT_EQ(bus_status(intf, 1), 1);
    int16_t off = 0;
    ASSERT_EQ(ioctl(intf, VORN_IOCTL_GPIB_REN, off), 0);
    EXPECT_EQ(bus_status(intf, 1), 0);
    ASSERT_EQ(ioctl(intf, VORN_IOCTL_GPIB_ATN, off), 0);
    EXPECT_EQ(bus_status(intf, 3), 0);  // ATN released and nobody addressed to listen
    // No such request number exists, so the driver must refuse it. It goes through ioctl because
    // bus_status would count the refusal as a failure.
    int16_t bad = 99;
    EXPECT_EQ(ioctl(intf, VORN_IOCTL_GPIB_BUS_STATUS, bad), I_ERR_PARAMETER);

    // Pairs of the delay set and the delay read back. The first two are kept as given, while 2400
    // comes back as 2000.
    for (const auto& [set, got] :
         std::vector<std::pair<int16_t, int16_t>>{{350, 350}, {500, 500}, {2400, 2000}}) {
        int16_t delay = set;
        ASSERT_EQ(ioctl(intf, VORN_IOCTL_GPIB_SET_T1DELAY, delay), 0);
        int16_t read_back = 0;
        ASSERT_EQ(ioctl(intf, VORN_IOCTL_GPIB_GET_T1DELAY, read_back), 0);
        EXPECT_EQ(read_back, got);
    }
    // Starts at -1 so that the 0 checked below must have been written by the poll.
    int32_t response = -1;
    ASSERT_EQ(ioctl(intf, VORN_IOCTL_GPIB_PPOLL, response), 0);
    EXPECT_EQ(response, 0);
    ASSERT_EQ(ioctl(intf, VORN_IOCTL_GPIB_PULSE_IFC), 0);  // IFC
    int32_t to = 22;
    ASSERT_EQ(ioctl(intf, VORN_IOCTL_GPIB_PASS_CONTROL, to), 0);  // control passes away
    EXPECT_EQ(bus_status(intf, 5), 0);
    ASSERT_EQ(ioctl(intf, VORN_IOCTL_GPIB_PULSE_IFC), 0);  // IFC takes it back
    EXPECT_EQ(bus_status(intf, 5), 1);
}

// The line word is read by the servers: NDAC 2, ATN 4, SRQ 0x20, REN 0x80 and nothing else
// for the lines the bus drives.
TEST_F(GpibDriver, BusLineWordPutsEachLineOnItsBit) {
    session& intf = opened(VORN_PRIMARY_NONE);
    session& dev22 = opened(22);
    int16_t on = 1, off = 0;
    ASSERT_EQ(ioctl(intf, VORN_IOCTL_GPIB_ATN, off), 0);
    ASSERT_EQ(ioctl(intf, VORN_IOCTL_GPIB_REN, off), 0);
    // With both lines released and no request pending, the whole word must be 0. Comparing it
    // exactly, not bit by bit, also catches a line that lands on a wrong bit.
    EXPECT_EQ(bus_status(intf, 9), 0);
    ASSERT_EQ(ioctl(intf, VORN_IOCTL_GPIB_ATN, on), 0);
    EXPECT_EQ(bus_status(intf, 9), 0x04 | 0x02);  // ATN; every device holds NDAC under it
    ASSERT_EQ(ioctl(intf, VORN_IOCTL_GPIB_ATN, off), 0);
    ASSERT_EQ(ioctl(intf, VORN_IOCTL_GPIB_REN, on), 0);
    EXPECT_EQ(bus_status(intf, 9), 0x80);
    // REN is dropped again so that the next exact comparison sees SRQ alone.
    ASSERT_EQ(ioctl(intf, VORN_IOCTL_GPIB_REN, off), 0);
    request_service(22, 0x01);
    EXPECT_EQ(bus_status(intf, 9), 0x20);
    char status_byte = 0;
    ASSERT_EQ(ioctl(dev22, VORN_IOCTL_READ_STB, status_byte), 0);
    EXPECT_EQ(bus_status(intf, 9) & 0x20, 0);  // the poll ended the request
}

TEST_F(GpibDriver, LocksKeepOtherSessionsOut) {
    session& owner = opened(22);
    session& other = opened(22);
    session& elsewhere = opened(23);
    ASSERT_EQ(owner.ops().lock(owner.handle(), 0, 0), 0);
    // Without LOCKWAIT the refusal is immediate; with it the write waits its 50 ms and reports a
    // timeout instead.
    EXPECT_EQ(write(other, "x"), I_ERR_LOCKED);
    EXPECT_EQ(write(other, "x", true, VORN_FLAG_LOCKWAIT, 50), I_ERR_TIMEOUT);
    // The lock covers device 22 only, so a session on 23 still writes.
    EXPECT_EQ(write(elsewhere, "y"), 0);
    EXPECT_EQ(other.ops().lock(other.handle(), 0, 0), I_ERR_LOCKED);
    EXPECT_EQ(write(owner, "z"), 0);
    // A device's lock keeps the board from other sessions too.
    session& board = opened(VORN_PRIMARY_NONE);
    int16_t remote = 1;
    EXPECT_EQ(ioctl(board, VORN_IOCTL_GPIB_REN, remote), I_ERR_LOCKED);

    // A waiting session goes on once the lock is released.
    std::thread waiting([&] { EXPECT_EQ(write(other, "w", true, VORN_FLAG_LOCKWAIT, 0), 0); });
    EXPECT_EQ(owner.ops().unlock(owner.handle()), 0);
    waiting.join();
    // The second unlock is refused, which shows that the first one gave up the only lock held.
    EXPECT_NE(owner.ops().unlock(owner.handle()), 0);  // holds none now
    EXPECT_EQ(ioctl(board, VORN_IOCTL_GPIB_REN, remote), 0);
}

TEST_F(GpibDriver, AbortEndsAWaitForAnotherSessionsLock) {
    session& owner = opened(22);
    session& other = opened(22);
    ASSERT_EQ(owner.ops().lock(owner.handle(), 0, 0), 0);
    // Both ways of waiting for a lock are tried: round 0 waits inside a write, round 1 inside the
    // lock call itself.
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind == 0 ? "write" : "lock");
        std::atomic<bool> done{false};
        // A plain int is enough, because it is read only after join(), when the thread's write to
        // it is complete.
        int32_t result = 0;
        std::thread waiting([&] {
            result = kind == 0 ? write(other, "w", true, VORN_FLAG_LOCKWAIT, 0)
                               : other.ops().lock(other.handle(), VORN_FLAG_LOCKWAIT, 0);
            done = true;
        });
        // The abort is repeated because the first one may come before the other thread has started
        // to wait. With a timeout of 0 the wait does not end by itself, so only an abort can
        // finish it.
        while (!done) {
            other.ops().abort(other.handle());
            std::this_thread::yield();
        }
        waiting.join();
        EXPECT_EQ(result, I_ERR_ABORTED);
    }
    EXPECT_EQ(owner.ops().unlock(owner.handle()), 0);
    EXPECT_EQ(write(other, "after"), 0);  // a spent abort does not linger
}

// What a session asks about itself touches no bus, so another session's lock must not hold
// it up: iopen asks for the block mode under the library's exclusive table lock, where a wait
// could never end (the holder's unlock needs that table lock).
TEST_F(GpibDriver, SessionQueriesIgnoreOtherSessionsLocks) {
    session& owner = opened(VORN_PRIMARY_NONE);  // an interface lock covers the whole board
    session& dev = opened(22);
    ASSERT_EQ(owner.ops().lock(owner.handle(), 0, 0), 0);
    // With and without LOCKWAIT, a query must succeed at once: respecting the lock would give
    // I_ERR_LOCKED in the first round and I_ERR_TIMEOUT after 50 ms in the second.
    for (const uint32_t flags : {0u, VORN_FLAG_LOCKWAIT}) {
        SCOPED_TRACE(flags);
        for (const int32_t opcode : {6, 7, 9, 13}) {
            // The starting value is only a placeholder; the test checks that the call succeeds,
            // not what it answers.
            int32_t value = -1;
            EXPECT_EQ(dev.ops().ioctl(dev.handle(), flags, 50, opcode, 4, 4, &value), 0) << opcode;
        }
        int32_t address[2] = {};
        EXPECT_EQ(dev.ops().ioctl(dev.handle(), flags, 50, 8, 8, 4, address), 0);
        int16_t version[2] = {};
        EXPECT_EQ(dev.ops().ioctl(dev.handle(), flags, 50, 15, 4, 2, version), 0);
        int16_t block_mode = -1;
        EXPECT_EQ(dev.ops().ioctl(dev.handle(), flags, 50, 20, 2, 2, &block_mode), 0);
    }
    // The bus itself stays locked.
    EXPECT_EQ(dev.ops().ioctl(dev.handle(), 0, 50, 1, 0, 0, nullptr), I_ERR_LOCKED);
    EXPECT_EQ(dev.ops().ioctl(dev.handle(), VORN_FLAG_LOCKWAIT, 50, 1, 0, 0, nullptr),
              I_ERR_TIMEOUT);
    EXPECT_EQ(owner.ops().unlock(owner.handle()), 0);
}

TEST_F(GpibDriver, AbortEndsABlockedRead) {
    session& dev = opened(23);
    std::atomic<bool> done{false};
    int32_t result = 0;
    std::thread reading([&] {
        // Nothing was sent to 23 and a timeout of 0 does not expire, so the read stays blocked
        // until it is aborted.
        result = read(dev, 16, 0).err;
        done = true;
    });
    // Aborting in a loop covers the time before the reading thread has entered its read.
    while (!done) {
        dev.ops().abort(dev.handle());
        std::this_thread::yield();
    }
    reading.join();
    EXPECT_EQ(result, I_ERR_ABORTED);
}

TEST_F(GpibDriver, SrqReachesEverySessionThatAsked) {
    session& intf = opened(VORN_PRIMARY_NONE);
    session& dev22 = opened(22);
    session& dev23 = opened(23);
    // Only the addresses matter: each element is a distinct key for the trampoline's counts, and
    // its value is never read.
    int contexts[3];
    ASSERT_EQ(intf.ops().onsrq(intf.handle(), &srq_trampoline, &contexts[0]), 0);
    ASSERT_EQ(dev22.ops().onsrq(dev22.handle(), &srq_trampoline, &contexts[1]), 0);
    library_side& side = library_side::get();

    // The request comes from 23, yet the session on 22 must hear it as well, since SRQ is one line
    // shared by the whole bus.
    request_service(23, 0x02);
    EXPECT_TRUE(side.await_srq(&contexts[0], 1));
    EXPECT_TRUE(side.await_srq(&contexts[1], 1));
    EXPECT_EQ(side.srq_count(&contexts[2]), 0);  // dev23 asked for no SRQ
    char status_byte = 0;
    // The poll ends the request from 23 and releases SRQ, so the next request starts from a quiet
    // line.
    ASSERT_EQ(ioctl(dev23, VORN_IOCTL_READ_STB, status_byte), 0);
    EXPECT_EQ(status_byte, 0x42);

    // Suspended handlers: the next request waits until they resume.
    side.set_enabled(0);
    request_service(22, 0x04);
    // The count has to stay at 1 for the full 100 ms. Once handlers resume it must reach 2, which
    // shows that the request was held back and not lost.
    EXPECT_FALSE(side.await_srq(&contexts[0], 2, 100ms));
    side.set_enabled(1);
    EXPECT_TRUE(side.await_srq(&contexts[0], 2));
    EXPECT_TRUE(side.await_srq(&contexts[1], 2));
    // Clears the request from 22, so that its request in the last part is a new one.
    ASSERT_EQ(ioctl(dev22, VORN_IOCTL_READ_STB, status_byte), 0);

    // A removed trampoline and a closed session hear nothing more.
    ASSERT_EQ(dev22.ops().onsrq(dev22.handle(), nullptr, nullptr), 0);
    close(intf);
    // Counts are taken after the removal and the close, and compared again at the end.
    const int removed = side.srq_count(&contexts[1]);
    const int closed = side.srq_count(&contexts[0]);
    // A fresh session that does listen proves that the last SRQ was delivered. Without it,
    // unchanged counts could simply mean that nothing had arrived yet.
    session& watcher = opened(23);
    ASSERT_EQ(watcher.ops().onsrq(watcher.handle(), &srq_trampoline, &contexts[2]), 0);
    request_service(22, 0x08);
    EXPECT_TRUE(side.await_srq(&contexts[2], 1));
    EXPECT_EQ(side.srq_count(&contexts[0]), closed);
    EXPECT_EQ(side.srq_count(&contexts[1]), removed);
}

}  // namespace
