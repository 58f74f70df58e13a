// The serial driver on a pseudo-terminal: the test holds the master side as the instrument.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "driver_harness.hpp"
#include "serialline.h"

namespace {

using namespace harness;

// The instrument's end of a serial line. The driver opens slave_path() as its port while the test
// sends and receives on the master. If any setup step fails the path stays empty, which the
// fixture checks before a test runs.
class PseudoTerminal {
public:
    PseudoTerminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The slave side can't be opened until it has been granted and unlocked.
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        // ptsname returns a shared buffer that the next call overwrites, so the path is copied
        // here.
        slave_path_ = ptsname(master_);
    }
    ~PseudoTerminal() { hang_up(); }
    const std::string& slave_path() const { return slave_path_; }

    // A short write counts as a failure, so a test never goes on believing that part of a reply
    // was the whole.
    void send(const std::string& bytes) {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Reads what the driver wrote, waiting for `size` bytes.
    std::string receive(std::size_t size) {
        // Each wait is limited to 5 s, and a short result is returned as it is, so a driver that
        // wrote too little fails the comparison instead of hanging the test.
        std::string got;
        while (got.size() < size) {
            pollfd pfd{master_, POLLIN, 0};
            if (poll(&pfd, 1, 5000) <= 0) break;
            char chunk[256];
            ssize_t n = ::read(master_, chunk, std::min(sizeof chunk, size - got.size()));
            if (n <= 0) break;
            got.append(chunk, static_cast<std::size_t>(n));
        }
        return got;
    }
    // On Linux, asking the master gives the settings of the slave side, so this shows what the
    // driver applied without opening the port a second time.
    termios settings() const {
        termios tio{};
        tcgetattr(master_, &tio);
        return tio;
    }
    // Closing the master is a hang-up for whoever has the slave open. Setting master_ to -1 lets
    // the destructor call this again after a test already has.
    void hang_up() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    std::string slave_path_;
};

class SerialDriver : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running without a terminal. GoogleTest
    // builds a new fixture for each test, so each has its own pty_.
    void SetUp() override { ASSERT_FALSE(pty_.slave_path().empty()); }

    // With no parameters the port is this fixture's terminal. A caller who passes its own must put
    // the path first; a baud rate may follow.
    std::unique_ptr<Session> open_port(std::vector<std::string> params = {}) {
        Address address{.interface_name = "COM1", .params = {}};
        address.params = params.empty() ? std::vector<std::string>{pty_.slave_path()} : params;
        return std::make_unique<Session>("serial", address);
    }
    // Status request 14 reports how many bytes are waiting without taking them. Tests poll it to
    // learn that sent bytes have reached the driver's side.
    int32_t bytes_waiting(Session& s) {
        int32_t n = 0;
        EXPECT_EQ(s.ioctl_pair(VORN_IOCTL_SERIAL_STATUS, 14, &n), 0);
        return n;
    }

    PseudoTerminal pty_;
};

TEST_F(SerialDriver, WritesAndReadsWithTerminationCharacterAndTimeout) {
    auto port = open_port();
    ASSERT_EQ(port->open_result(), 0);

    unsigned long count = 0;
    EXPECT_EQ(port->write("*IDN?\r\n", VORN_FLAG_END, 1000, &count), 0);
    EXPECT_EQ(count, 7u);
    // The bytes must come through unchanged. A terminal with output processing on would turn the
    // line feed into a second CR LF pair.
    EXPECT_EQ(pty_.receive(7), "*IDN?\r\n");

    // One send serves two reads: the first stops at the line feed, and the second gets "rest" by
    // count, 4 of 4.
    pty_.send("ACME,1\nrest");
    auto line = port->read(64, 2000, '\n');
    EXPECT_EQ(line.error, 0);
    EXPECT_EQ(line.data, "ACME,1\n");
    EXPECT_EQ(line.reason, VORN_REASON_CHR);

    auto exact = port->read(4, 2000);
    EXPECT_EQ(exact.error, 0);
    EXPECT_EQ(exact.data, "rest");
    EXPECT_EQ(exact.reason, VORN_REASON_REQCNT);

    // A line feed is only a terminator when the termination character is active.
    pty_.send("ab\ncd");
    // Only 5 of the 10 bytes come and the line feed among them doesn't end the read, so it times
    // out with no reason set.
    auto partial = port->read(10, 100);
    EXPECT_EQ(partial.error, I_ERR_TIMEOUT);
    EXPECT_EQ(partial.data, "ab\ncd");
    EXPECT_EQ(partial.reason, 0);
}

// Dropping an old reply: what has arrived, with success and no wait for a terminator, even
// without a time-out; the terminator still ends the read, and what follows it stays.
TEST_F(SerialDriver, ArrivedReadsTakeWhatCameWithoutWaitingForATerminator) {
    auto port = open_port();
    ASSERT_EQ(port->open_result(), 0);

    // These bytes would suffer from terminal input processing: a carriage return could become a
    // line feed and end the read, and 0xff could lose its top bit. The explicit length keeps the
    // null byte.
    const std::string old_reply("AB\0\r\xff", 5);
    pty_.send(old_reply);
    std::string taken;
    // Delivery through the terminal may lag behind the send, so empty or partial results are
    // allowed and the pieces are joined.
    for (int i = 0; i < 100 && taken.size() < old_reply.size(); ++i) {
        auto got = port->read(64, 0, '\n', VORN_FLAG_ARRIVED);
        ASSERT_EQ(got.error, 0);
        EXPECT_EQ(got.reason, 0);
        taken += got.data;
    }
    EXPECT_EQ(taken, old_reply);
    auto nothing = port->read(64, 0, '\n', VORN_FLAG_ARRIVED);
    EXPECT_EQ(nothing.error, 0);
    EXPECT_EQ(nothing.data, "");

    pty_.send("EF\nGH\n");
    std::string line;
    for (int i = 0; i < 100 && line.empty(); ++i)
        line = port->read(64, 0, '\n', VORN_FLAG_ARRIVED).data;
    EXPECT_EQ(line, "EF\n");
    // The second line is still complete, so the arrived read stopped at its terminator even if
    // more had come.
    EXPECT_EQ(port->read(64, 2000, '\n').data, "GH\n");
}

TEST_F(SerialDriver, ClearDiscardsWaitingInput) {
    auto port = open_port();
    ASSERT_EQ(port->open_result(), 0);
    pty_.send("junk");
    // The clear only counts as tested once all 4 bytes are in; bytes arriving after it would
    // survive and fail the checks below.
    ASSERT_TRUE(eventually([&] { return bytes_waiting(*port) == 4; }));

    EXPECT_EQ(port->ioctl(VORN_IOCTL_CLEAR, 0, 0, nullptr), 0);
    EXPECT_EQ(bytes_waiting(*port), 0);
    // The status count covers what is waiting, and this read checks that the driver hands out none
    // of the old bytes either.
    EXPECT_EQ(port->read(4, 50).error, I_ERR_TIMEOUT);

    // iserialctrl request 9 clears the same way.
    pty_.send("more");
    ASSERT_TRUE(eventually([&] { return bytes_waiting(*port) == 4; }));
    int32_t one = 1;
    EXPECT_EQ(port->ioctl_pair(VORN_IOCTL_SERIAL_CONTROL, 9, &one), 0);
    EXPECT_EQ(bytes_waiting(*port), 0);
}

TEST_F(SerialDriver, ControlRequestsReachThePortAndReadBack) {
    // The second parameter is the baud rate, applied during open.
    auto port = open_port({pty_.slave_path(), "19200"});
    ASSERT_EQ(port->open_result(), 0);
    termios opened = pty_.settings();
    EXPECT_EQ(cfgetospeed(&opened), B19200);

    struct Case {
        int32_t request;
        int32_t value;
        int32_t expected;
    };
    // The requests build on each other, and a refused value must leave the last accepted one
    // alone. Request 1 takes 12345, refuses 0 and then takes 115200, so 115200 is what both the
    // line and the readback show. In the same way request 10 keeps its 512 after the 0.
    const Case cases[] = {
        {1, 12345, 0},  // baud: any rate the line takes
        {1, 0, I_ERR_PARAMETER},
        {1, 115200, 0},
        {2, 1, 0},
        {2, 7, I_ERR_PARAMETER},  // parity: even
        {3, 2, 0},
        {3, 0, I_ERR_PARAMETER},  // stop bits
        {4, 7, 0},
        {4, 9, I_ERR_PARAMETER},  // data bits
        {5, 2, 0},
        {5, 3, I_ERR_NOT_SUPPORTED},  // RTS/CTS; DTR/DSR has no termios form
        {10, 512, 0},
        {10, 0, I_ERR_PARAMETER},  // read buffer size
        {13, 2048, 0},
        {12, 2, 0},
        {12, 3, I_ERR_PARAMETER},
        {99, 1, I_ERR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        // The call takes a pointer it may write through, so it gets a copy and not the constant
        // case.
        int32_t value = c.value;
        EXPECT_EQ(port->ioctl_pair(VORN_IOCTL_SERIAL_CONTROL, c.request, &value), c.expected)
            << "request " << c.request << " value " << c.value;
    }

    termios tio = pty_.settings();
    EXPECT_EQ(cfgetospeed(&tio), B115200);
    // The second stop bit comes from request 3 with value 2, and the flow control from request 5
    // with value 2.
    EXPECT_TRUE(tio.c_cflag & CSTOPB);
    EXPECT_TRUE(tio.c_cflag & CRTSCTS);
    // Parity and character size do not exist on a pseudo-terminal; the port keeps them
    // as set and reports them back below.

    const std::pair<int32_t, int32_t> readback[] = {{1, 115200}, {2, 1},    {3, 2},  {4, 7},
                                                    {5, 2},      {10, 512}, {12, 2}, {13, 2048}};
    for (auto [request, expected] : readback) {
        int32_t value = -1;
        EXPECT_EQ(port->ioctl_pair(VORN_IOCTL_SERIAL_STATUS, request, &value), 0);
        EXPECT_EQ(value, expected) << "request " << request;
    }
    int32_t status = 0;
    EXPECT_EQ(port->ioctl_pair(VORN_IOCTL_SERIAL_STATUS, 7, &status), 0);
    EXPECT_EQ(status & 1, 0);    // nothing waiting
    EXPECT_EQ(status & 32, 32);  // transmitter empty
    EXPECT_EQ(port->ioctl(VORN_IOCTL_SERIAL_BREAK, 0, 0, nullptr), 0);
    int32_t rts = 1;
    EXPECT_EQ(port->ioctl_pair(VORN_IOCTL_SERIAL_LINE_CONTROL, 1, &rts),
              I_ERR_PARAMETER);                                                      // no such line
    EXPECT_EQ(port->ioctl(VORN_IOCTL_SERIAL_CONTROL, 4, 4, &rts), I_ERR_PARAMETER);  // short block
}

TEST_F(SerialDriver, CoreIoctlsDescribeAnInterfaceSession) {
    auto port = open_port();
    ASSERT_EQ(port->open_result(), 0);
    // Unlike the LAN driver, a plain open here is an interface session, and opcode 13 answers 0.
    const std::pair<int32_t, int32_t> answers[] = {
        {6, 3}, {7, VORN_SESS_INTERFACE}, {9, 7}, {13, 0}};
    for (auto [opcode, expected] : answers) {
        int32_t value = -1;
        EXPECT_EQ(port->ioctl_int(opcode, &value), 0) << opcode;
        EXPECT_EQ(value, expected) << opcode;
    }
    // The block is described by its size in bytes and the width of one element: 4 bytes in units
    // of 2 for two 16-bit numbers. Only the first is checked.
    int16_t version[2] = {};
    EXPECT_EQ(port->ioctl(VORN_IOCTL_DRIVER_VERSION, 4, 2, version), 0);
    EXPECT_EQ(version[0], 1);
    int16_t block_mode = -1;
    EXPECT_EQ(port->ioctl(VORN_IOCTL_BLOCK_MODE, 2, 2, &block_mode), 0);
    EXPECT_EQ(block_mode, 0);
    int32_t addr[2];
    EXPECT_EQ(port->ioctl(VORN_IOCTL_DEVICE_ADDRESS, 8, 4, addr), I_ERR_NOT_SUPPORTED);
    EXPECT_EQ(port->ioctl(VORN_IOCTL_TRIGGER, 0, 0, nullptr), I_ERR_NOT_SUPPORTED);
    EXPECT_EQ(port->ioctl(VORN_IOCTL_INTERFACE_TYPE, 2, 2, addr), I_ERR_PARAMETER);
}

TEST_F(SerialDriver, OpenFailures) {
    struct Case {
        const char* port;
        int32_t expected;
    };
    const Case cases[] = {
        {"/dev/vorn-no-such-port", I_ERR_NO_DEVICE},
        {"ttyS0", I_ERR_CONFIGURATION},  // relative paths are not taken
        {"COMx", I_ERR_CONFIGURATION},
        {"/dev/null", I_ERR_CONFIGURATION},  // not a serial line
    };
    for (const Case& c : cases) {
        Session s("serial", Address{.interface_name = "COM1", .params = {c.port}});
        EXPECT_EQ(s.open_result(), c.expected) << c.port;
    }
    // A baud rate that isn't a number is a configuration error even though the port itself is
    // usable.
    Session bad_baud("serial",
                     Address{.interface_name = "COM1", .params = {pty_.slave_path(), "fast"}});
    EXPECT_EQ(bad_baud.open_result(), I_ERR_CONFIGURATION);
    // A primary address asks for a device on the interface, and this driver refuses that.
    Session device("serial",
                   Address{.interface_name = "COM1", .primary = 5, .params = {pty_.slave_path()}});
    EXPECT_EQ(device.open_result(), I_ERR_INVALID_ADDRESS);

    auto first = open_port();
    ASSERT_EQ(first->open_result(), 0);
    // The temporary session is gone at the end of the statement, and its failed open must not
    // disturb the one that holds the port.
    EXPECT_EQ(open_port()->open_result(), I_ERR_INTF_IN_USE);
    first->close();
    // This session also ends with the statement, which leaves the port free for the block below.
    EXPECT_EQ(open_port()->open_result(), 0);
    {
        // Held by the serial port control, which opens lines through the same piece: in use,
        // even for root, whom TIOCEXCL alone would let in.
        serialline::Line control_side;
        ASSERT_EQ(control_side.open(pty_.slave_path(), {}), 0);
        EXPECT_EQ(open_port()->open_result(), I_ERR_INTF_IN_USE);
    }
    // Leaving the block destroyed control_side, and that must be enough to release the line.
    EXPECT_EQ(open_port()->open_result(), 0);
}

TEST_F(SerialDriver, ComPortNamesGoThroughTheRegistryPortMap) {
    namespace fs = std::filesystem;
    // The process id keeps test programs running at the same time out of each other's directories.
    fs::path hives = fs::temp_directory_path() / ("vorn-serial-" + std::to_string(getpid()));
    fs::create_directories(hives);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the driver looks for COM7.
    std::ofstream(hives / "HKEY_LOCAL_MACHINE.reg")
        << "Windows Registry Editor Version 5.00\n\n"
        << "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\n"
        << "\"" << pty_.slave_path() << "\"=\"COM7\"\n";
    setenv("VORN_REGISTRY", hives.c_str(), 1);

    auto by_name = open_port({"COM7"});
    EXPECT_EQ(by_name->open_result(), 0);
    // Both names lead to the same terminal, which admits one session at a time, so the first has
    // to go before the second opens.
    by_name->close();
    // Without params the interface's own name is the port.
    Session by_interface("serial", Address{.interface_name = "com7", .params = {}});
    // The interface is named "com7" and the map holds "COM7", so the lookup must ignore case.
    EXPECT_EQ(by_interface.open_result(), 0);

    // The environment belongs to the whole process, so a setting left behind would reach the tests
    // that follow.
    unsetenv("VORN_REGISTRY");
    fs::remove_all(hives);
}

// The interrupt-enable callback is the library's only hold on the driver: it goes with the
// last session, so a library unloaded and loaded again is told of the driver afresh.
TEST_F(SerialDriver, InterruptCallbackIsRegisteredWhileSessionsAreOpen) {
    Services& services = Services::instance();
    // The count is shared by the whole program, so this also requires that no session from an
    // earlier test is still registered.
    ASSERT_EQ(services.registrations(), 0u);
    PseudoTerminal other;
    auto first = open_port();
    ASSERT_EQ(first->open_result(), 0);
    EXPECT_EQ(services.registrations(), 1u);
    // A second session needs a terminal of its own, because one line can't be opened twice.
    auto second = open_port({other.slave_path()});
    ASSERT_EQ(second->open_result(), 0);
    EXPECT_EQ(services.registrations(), 1u) << "once, however many sessions";
    first.reset();
    // One session is still open, so the registration has to stay until the second is gone.
    EXPECT_EQ(services.registrations(), 1u);
    second.reset();
    EXPECT_EQ(services.registrations(), 0u);

    auto again = open_port();
    ASSERT_EQ(again->open_result(), 0);
    EXPECT_EQ(services.registrations(), 1u);
}

TEST_F(SerialDriver, UnlockReportsWhenNothingIsHeld) {
    auto port = open_port();
    ASSERT_EQ(port->open_result(), 0);
    // Two locks take two unlocks, and only the third unlock finds nothing held.
    EXPECT_EQ(port->ops().lock(port->handle(), VORN_FLAG_FIXED, 100), 0);
    EXPECT_EQ(port->ops().lock(port->handle(), VORN_FLAG_FIXED, 100), 0);
    EXPECT_EQ(port->ops().unlock(port->handle()), 0);
    EXPECT_EQ(port->ops().unlock(port->handle()), 0);
    EXPECT_EQ(port->ops().unlock(port->handle()), I_ERR_NOT_LOCKED);
}

TEST_F(SerialDriver, AbortWakesABlockedRead) {
    auto port = open_port();
    ASSERT_EQ(port->open_result(), 0);
    // With time-out 0 the read has no limit, so without the abort it would never return.
    auto reading = std::async(std::launch::async, [&] { return port->read(16, 0).error; });
    // The abort only ends an operation in progress, so repeat it until the read has met one.
    while (reading.wait_for(10ms) != std::future_status::ready)
        EXPECT_EQ(port->ops().abort(port->handle()), 0);
    EXPECT_EQ(reading.get(), I_ERR_ABORTED);
    // The next read is not affected.
    pty_.send("ok");
    EXPECT_EQ(port->read(2, 2000).data, "ok");
}

TEST_F(SerialDriver, WriteTimesOutWithThePartialCountAndCanBeAborted) {
    auto port = open_port();
    ASSERT_EQ(port->open_result(), 0);
    // Nobody reads the other end, so the line's buffers fill up.
    const std::string big(1 << 20, 'x');
    // Some but not all of the 1,048,576 bytes must be counted: the line took a part before it
    // filled, and the caller learns how much.
    unsigned long count = 0;
    EXPECT_EQ(port->write(big, 0, 100, &count), I_ERR_TIMEOUT);
    EXPECT_GT(count, 0u);
    EXPECT_LT(count, big.size());

    // The buffers are still full from the first write and there is no time-out, so the abort is
    // the only way out.
    auto writing = std::async(std::launch::async, [&] { return port->write(big, 0, 0); });
    while (writing.wait_for(10ms) != std::future_status::ready)
        EXPECT_EQ(port->ops().abort(port->handle()), 0);
    EXPECT_EQ(writing.get(), I_ERR_ABORTED);
}

TEST_F(SerialDriver, ModemLinesAreNotSupportedOnAPseudoTerminal) {
    auto port = open_port();
    ASSERT_EQ(port->open_result(), 0);
    int32_t value = 0;
    // A pseudo-terminal has no modem lines to read or set, and the driver must say so instead of
    // making up a state.
    EXPECT_EQ(port->ioctl_pair(VORN_IOCTL_SERIAL_STATUS, 6, &value), I_ERR_NOT_SUPPORTED);
    value = 1;
    EXPECT_EQ(port->ioctl_pair(VORN_IOCTL_SERIAL_LINE_CONTROL, 4096, &value), I_ERR_NOT_SUPPORTED);
}

TEST_F(SerialDriver, ReadEndsWhenTheLineHangsUp) {
    auto port = open_port();
    ASSERT_EQ(port->open_result(), 0);
    pty_.hang_up();
    // The read has no time-out, so it must notice the hang-up itself or it would wait for ever.
    EXPECT_EQ(port->read(10, 0).error, I_ERR_NO_CONNECTION);
}

// Adds an open port whose interrupts go to log_. The trampoline is installed here, and each test
// then enables the conditions it needs with setintr.
class SerialInterrupts : public SerialDriver {
protected:
    void SetUp() override {
        SerialDriver::SetUp();
        port_ = open_port();
        ASSERT_EQ(port_->open_result(), 0);
        ASSERT_EQ(port_->ops().onintr(port_->handle(), &InterruptLog::trampoline, &log_), 0);
    }
    // The switch is shared by the whole program. Restoring it here covers a test that stops at a
    // failed assertion while handlers are suspended.
    void TearDown() override { Services::instance().set_enabled(1); }

    // The log is declared before the port and so destroyed after it: the session has to be gone
    // before the log its trampoline points to.
    InterruptLog log_;
    std::unique_ptr<Session> port_;
};

TEST_F(SerialInterrupts, DataAvailableAndTransmitEmptyArriveOnTheDriverThread) {
    EXPECT_GE(Services::instance().registrations(), 1u);
    EXPECT_EQ(port_->ops().setintr(port_->handle(), 16, 1), 0);
    EXPECT_EQ(port_->ops().setintr(port_->handle(), 20, 1), 0);
    // This condition is enabled too but nothing here causes it, so its count must still be 0
    // further down.
    EXPECT_EQ(port_->ops().setintr(port_->handle(), 19, 2), 0);
    EXPECT_EQ(port_->ops().setintr(port_->handle(), 5, 1), I_ERR_NOT_SUPPORTED);

    pty_.send("x");
    ASSERT_TRUE(log_.wait_for(16));
    auto first = log_.events().front();
    EXPECT_EQ(first.secondary, 1);  // bytes waiting
    // The handler runs on a thread other than the test's, so whatever it touches is shared between
    // threads.
    EXPECT_NE(first.thread, std::this_thread::get_id());

    EXPECT_EQ(port_->write("go\n"), 0);
    ASSERT_TRUE(log_.wait_for(20));
    EXPECT_EQ(log_.count(19), 0);

    // A disabled condition stays quiet.
    EXPECT_EQ(port_->ops().setintr(port_->handle(), 20, 0), 0);
    EXPECT_EQ(port_->write("go\n"), 0);
    pty_.send("y");
    // The "x" was never read, so new input raises an event even when older input is still waiting.
    // Waiting for this second event also gives a wrongly sent 20 time to show up before the count
    // is checked.
    ASSERT_TRUE(log_.wait_for(16, 2));
    EXPECT_EQ(log_.count(20), 1);
}

TEST_F(SerialInterrupts, HeldBackWhileHandlersAreSuspended) {
    EXPECT_EQ(port_->ops().setintr(port_->handle(), 16, 1), 0);
    Services::instance().set_enabled(0);
    pty_.send("abc");
    // All three bytes must be in before handlers are enabled again, so that the number reported
    // below is settled.
    ASSERT_TRUE(eventually([&] { return bytes_waiting(*port_) == 3; }));
    EXPECT_EQ(log_.count(16), 0);

    Services::instance().set_enabled(1);
    ASSERT_TRUE(log_.wait_for(16));
    // The event carries the count at the time it is delivered: 3 for "abc", not 1 for the first
    // byte.
    EXPECT_EQ(log_.events().front().secondary, 3);
}

TEST_F(SerialInterrupts, RemovedTrampolineIsNotCalledAgain) {
    EXPECT_EQ(port_->ops().setintr(port_->handle(), 16, 1), 0);
    pty_.send("a");
    ASSERT_TRUE(log_.wait_for(16));
    EXPECT_EQ(port_->ops().onintr(port_->handle(), nullptr, nullptr), 0);
    pty_.send("b");
    // Nothing has read the "a", so two waiting bytes mean the "b" has arrived and could have
    // raised an event.
    ASSERT_TRUE(eventually([&] { return bytes_waiting(*port_) == 2; }));
    EXPECT_EQ(log_.count(16), 1);
}

TEST_F(SerialInterrupts, AHandlerMayCloseItsOwnSession) {
    EXPECT_EQ(port_->ops().setintr(port_->handle(), 16, 1), 0);
    std::promise<int32_t> closed;
    // Setting a promise twice throws, so a further event must not get as far as the close.
    std::atomic<bool> once{false};
    log_.set_on_event([&](int32_t) {
        if (!once.exchange(true)) closed.set_value(port_->ops().close(port_->handle()));
    });
    // This has to come before the byte is sent, because the handler may run on the driver's thread
    // as soon as the byte arrives.
    port_->forget();
    pty_.send("z");
    auto result = closed.get_future();
    // A close that waited for its own handler to finish would never return. The 5 s limit turns
    // such a deadlock into a failure.
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    ASSERT_TRUE(log_.wait_for(16));  // the handler has finished with the log
    // The port is free again.
    EXPECT_TRUE(eventually([&] { return open_port()->open_result() == 0; }));
}

}  // namespace
