// End to end through iopen on the real drivers: serial on a pseudo-terminal, lan on a
// loopback socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vorn.h>

#include "m_vorn.h"
#include "session_fixture.h"

namespace {

using vorn::testing::intf_key;
using vorn::testing::vorn_key;

// Opens sessions with iopen on the serial and lan drivers while the test itself plays the
// instrument at the far end, through the master side of a pseudo-terminal or an accepted socket.
// The fixture prepares the terminal first, because the registry text it then builds names that
// terminal as the port of COM1; iopen comes after both. A test that needs another configuration
// drops the registry and builds a new one. Sessions are closed in TearDown, before the registry
// and the descriptors go. Interrupts are collected in a static log, since their handler gets no
// context pointer.
class fd_holder {
public:
    // A negative number means that nothing is owned, so a failed open or accept can be stored here
    // and checked through get().
    explicit fd_holder(int fd = -1) : fd_(fd) {}
    ~fd_holder() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Two holders of one descriptor would close it twice, and the second close could hit a number
    // already given to another file.
    fd_holder(const fd_holder&) = delete;
    fd_holder& operator=(const fd_holder&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Up to size bytes that arrive on the descriptor within the time given.
std::string receive(int fd, std::size_t size, int timeout_ms = 5000) {
    std::string got;
    // Bytes may arrive in pieces, so it polls until size is reached. Each poll gets the full
    // timeout_ms; a time-out, an error or the end of the stream returns what has come so far, and
    // the caller's comparison shows the difference.
    while (got.size() < size) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, timeout_ms) <= 0) break;
        char buffer[256];
        // Never asks for more than is still missing, so later bytes stay in the descriptor for the
        // next call.
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, size - got.size()));
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// Returns void because ASSERT needs that. A failure leaves only this helper; the calling test goes
// on.
void send_all(int fd, const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// The Params lines list the value names of each driver, the interface keys supply the values. COM1
// uses the port given, COM2 a device that does not exist. The logical units are 1, 2 and 30, which
// the address tests rely on.
std::string configuration(const std::string& serial_port) {
    return vorn_key() + "\"BaseDir\"=\"" VORN_LIB_DIR "\"\n\n" + vorn_key("Params") +
           "\"serial\"=\"LU Name Unused Num1 Num2 Port Baud\"\n" +
           "\"lan\"=\"LU Name Unused Num1 Num2 DefaultPort LanTimeout\"\n\n" +
           intf_key(1, "serial",
                    "\"LU\"=\"1\"\n\"Name\"=\"COM1\"\n\"Port\"=\"" + serial_port +
                        "\"\n\"Baud\"=\"19200\"") +
           intf_key(2, "serial", "\"LU\"=\"2\"\n\"Name\"=\"COM2\"\n\"Port\"=\"/dev/no-such-tty\"") +
           intf_key(3, "lan", "\"LU\"=\"30\"\n\"Name\"=\"lan\"\n\"LanTimeout\"=\"5000\"");
}

class Transport : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(master_.get(), 0);
        // The other side of the terminal cannot be opened before it has been granted and unlocked,
        // so both steps precede any iopen.
        ASSERT_EQ(::grantpt(master_.get()), 0);
        ASSERT_EQ(::unlockpt(master_.get()), 0);
        // Raw mode keeps the terminal from echoing or translating. With the usual output
        // processing "*IDN?\n" would arrive as "*IDN?\r\n", and the six bytes compared would end
        // in a carriage return.
        termios raw{};
        ASSERT_EQ(::tcgetattr(master_.get(), &raw), 0);
        ::cfmakeraw(&raw);
        ASSERT_EQ(::tcsetattr(master_.get(), TCSANOW, &raw), 0);
        registry_ =
            std::make_unique<vorn::testing::test_registry>(configuration(::ptsname(master_.get())));
    }
    // Runs before the members are destroyed, so the sessions close while their registry and
    // terminal still exist.
    void TearDown() override { vorn::close_all_sessions(); }

    // O_NOCTTY keeps the terminal from becoming the controlling one of the test process.
    fd_holder master_{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
    std::unique_ptr<vorn::testing::test_registry> registry_;
};

TEST_F(Transport, SerialRoundTripOnAPseudoTerminal) {
    const INST id = iopen("COM1");
    ASSERT_GT(id, 0) << igeterrno();
    ASSERT_EQ(itimeout(id, 5000), 0);
    ASSERT_EQ(itermchr(id, '\n'), 0);

    unsigned long count = 0;
    ASSERT_EQ(iwrite(id, "*IDN?\n", 6, 1, &count), 0);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(receive(master_.get(), 6), "*IDN?\n");

    // The read must stop after the newline, the sixth byte, although "next" is already on its way;
    // those four bytes are what iclear has to discard.
    send_all(master_.get(), "SIM,1\nnext");
    char buffer[64] = {};
    int reason = 0;
    ASSERT_EQ(iread(id, buffer, sizeof buffer, &reason, &count), 0);
    EXPECT_EQ(std::string(buffer, count), "SIM,1\n");
    EXPECT_EQ(reason, VORN_REASON_CHR);

    // What is still waiting goes with iclear; a short time-out then finds nothing.
    ASSERT_EQ(iclear(id), 0);
    // The following read is expected to time out, so the five seconds set earlier would only slow
    // the test.
    ASSERT_EQ(itimeout(id, 50), 0);
    EXPECT_EQ(iread(id, buffer, sizeof buffer, &reason, &count), I_ERR_TIMEOUT);
    EXPECT_EQ(count, 0u);

    EXPECT_EQ(igetintfsess(id), 0) << "a serial session is its interface's session";
    EXPECT_EQ(igeterrno(), I_ERR_NOT_SUPPORTED);
    EXPECT_EQ(iclose(id), 0);
}

// What the interrupt handler saw: reasons with the thread each arrived on.
struct interrupt_log {
    struct entry {
        INST id;
        std::int32_t reason;
        std::thread::id thread;
    };
    static inline std::mutex mutex;
    static inline std::condition_variable arrived;
    static inline std::vector<entry> entries;

    // Called on the driver's thread, so it only records under the lock and wakes the waiting test.
    static void handler(INST id, std::int32_t reason, std::int32_t) {
        std::lock_guard guard(mutex);
        entries.push_back({id, reason, std::this_thread::get_id()});
        arrived.notify_all();
    }
    // The entries are static and survive from test to test; an old one would satisfy wait_for at
    // once.
    static void clear() {
        std::lock_guard guard(mutex);
        entries.clear();
    }
    // The first entry of that reason, waited for up to five seconds.
    static bool wait_for(std::int32_t reason, entry& found) {
        std::unique_lock guard(mutex);
        // The condition is tested before the first wait, so an interrupt that came earlier is
        // found too. The entry is copied out under the lock, because the driver's thread may grow
        // the vector afterwards; it also stays in the list.
        return arrived.wait_for(guard, std::chrono::seconds(5), [&] {
            for (const entry& e : entries) {
                if (e.reason == reason) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
    }
};

TEST_F(Transport, SerialInterruptsArriveOnTheDriversThread) {
    interrupt_log::clear();
    const INST id = iopen("COM1");
    ASSERT_GT(id, 0) << igeterrno();
    // The handler is installed before the reasons are enabled, so no interrupt can arrive without
    // one.
    ASSERT_EQ(ionintr(id, &interrupt_log::handler), 0);
    ASSERT_EQ(isetintr(id, 16, 1), 0);
    ASSERT_EQ(isetintr(id, 20, 1), 0);

    ASSERT_EQ(iwrite(id, "ping\n", 5, 1, nullptr), 0);
    interrupt_log::entry sent{};
    // Waits for a reason and not for a position, so other interrupts in between do no harm.
    ASSERT_TRUE(interrupt_log::wait_for(20, sent)) << "transmit empty";
    EXPECT_EQ(receive(master_.get(), 5), "ping\n");

    send_all(master_.get(), "pong\n");
    interrupt_log::entry received{};
    ASSERT_TRUE(interrupt_log::wait_for(16, received)) << "data available";
    for (const auto& e : {sent, received}) {
        EXPECT_EQ(e.id, id);
        EXPECT_NE(e.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(iclose(id), 0);
}

TEST_F(Transport, SerialPortThatDoesNotExist) {
    // iopen reports failure as 0; the cause is then read with igeterrno.
    EXPECT_EQ(iopen("COM2"), 0);
    EXPECT_EQ(igeterrno(), I_ERR_NO_DEVICE);
    EXPECT_EQ(iopen("COM1,3"), 0) << "a serial port has no devices";
    EXPECT_NE(igeterrno(), 0);
}

// A listening socket on 127.0.0.1 with a port of the system's choosing.
class listener {
public:
    // The zeroed address asks for port 0, which lets the system choose; getsockname then tells
    // which one it took. If any step fails port_ stays 0, and the tests check for that before they
    // connect.
    listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_.get(), 8) == 0 &&
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    int port() const { return port_; }
    // Blocks until a connection is there. The backlog lets the system complete a connection before
    // this call, so a test can run iopen first and accept afterwards on the same thread.
    int accept_one() { return ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC); }
    std::string address() const { return "lan[127.0.0.1:" + std::to_string(port_) + "]"; }

private:
    fd_holder fd_;
    int port_ = 0;
};

// Whether this process holds the file open.
bool holds_open(const std::string& path) {
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        // An entry that vanishes while the directory is read gives an empty path instead of an
        // exception.
        std::error_code ignored;
        if (std::filesystem::read_symlink(fd.path(), ignored) == path) return true;
    }
    return false;
}

// A port text too long for its 20-byte field is a configuration error, not a missing value:
// nothing falls back to the port the interface's name maps to (here the pseudo-terminal).
TEST_F(Transport, SerialPortTextTheLibraryCannotHoldOpensNothing) {
    const std::string pty = ::ptsname(master_.get());
    struct Case {
        std::string port;
        int error;
    };
    // The terminating null counts as well: 20 characters need 21 bytes, 19 need exactly 20.
    for (const Case& c : {Case{"/dev/serial/by-id/x1", I_ERR_CONFIGURATION},  // 20 characters
                          Case{"/dev/serial/by-id/x", I_ERR_NO_DEVICE}}) {    // 19 fit
        SCOPED_TRACE(c.port);
        // Destroys the old registry before the new one is built; a plain assignment would
        // construct the new one first.
        registry_.reset();
        // The device map offers the pseudo-terminal under the name COM1, so a fallback would
        // succeed and holds_open would reveal it.
        registry_ = std::make_unique<vorn::testing::test_registry>(
            configuration(c.port) + "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\n\"" +
            pty + "\"=\"COM1\"\n");
        EXPECT_EQ(iopen("COM1"), 0);
        EXPECT_EQ(igeterrno(), c.error);
        EXPECT_FALSE(holds_open(pty));
        const bool logged =
            registry_->log().find("Invalid configuration: value Port of interface COM1") !=
            std::string::npos;
        EXPECT_EQ(logged, c.error == I_ERR_CONFIGURATION) << registry_->log();
    }
}

// A name too long for its field leaves the interface nameless: the log names it by its key.
TEST_F(Transport, AnInterfaceWhoseNameCannotBeUsedIsLoggedByItsKey) {
    registry_.reset();
    // The key number 7 is what the log has to show as INTF7, since the 40-character name is not
    // usable.
    registry_ = std::make_unique<vorn::testing::test_registry>(
        configuration("/dev/no-such-tty") +
        intf_key(7, "serial", "\"LU\"=\"4\"\n\"Name\"=\"" + std::string(40, 'n') + "\""));
    // Addressed by its logical unit, as there is no name to open it by.
    EXPECT_EQ(iopen("4"), 0);
    EXPECT_EQ(igeterrno(), I_ERR_CONFIGURATION);
    EXPECT_NE(registry_->log().find("value Name of interface INTF7 cannot be used"),
              std::string::npos)
        << registry_->log();
}

TEST_F(Transport, LanRoundTripAndItsInterfaceSession) {
    listener server;
    ASSERT_NE(server.port(), 0);
    const INST id = iopen(server.address().c_str());
    ASSERT_GT(id, 0) << igeterrno();
    fd_holder peer(server.accept_one());
    ASSERT_GE(peer.get(), 0);
    ASSERT_EQ(itimeout(id, 5000), 0);

    unsigned long count = 0;
    ASSERT_EQ(iwrite(id, "*IDN?\n", 6, 1, &count), 0);
    EXPECT_EQ(receive(peer.get(), 6), "*IDN?\n");
    send_all(peer.get(), "SIM,LAN,0,1\n");
    char buffer[64] = {};
    int reason = 0;
    ASSERT_EQ(iread(id, buffer, sizeof buffer, &reason, &count), 0);
    EXPECT_EQ(std::string(buffer, count), "SIM,LAN,0,1\n");
    // Only the END bit is tested, because other reasons may be set along with it.
    EXPECT_EQ(reason & VORN_REASON_END, VORN_REASON_END);

    int type = 0;
    ASSERT_EQ(igetgatewaytype(id, &type), 0);
    EXPECT_EQ(type, VORN_GATEWAY_LAN);
    const INST intf = igetintfsess(id);
    ASSERT_GT(intf, 0) << igeterrno();
    // The interface session makes a connection of its own, which has to be accepted separately
    // from the first.
    fd_holder intf_peer(server.accept_one());
    // Asking again returns the same session and opens no further one.
    EXPECT_EQ(igetintfsess(id), intf);
    ASSERT_EQ(igetsesstype(intf, &type), 0);
    EXPECT_EQ(type, VORN_SESS_INTERFACE);
    char* address = nullptr;
    ASSERT_EQ(igetaddr(intf, &address), 0);
    // The interface's address carries its logical unit, the 30 of the configuration, at the end.
    EXPECT_EQ(std::string(address), "lan[127.0.0.1:" + std::to_string(server.port()) + "]:30");
    // The interface session cannot be closed directly; it ends with the session it was obtained
    // from, as the last check shows.
    EXPECT_EQ(iclose(intf), I_ERR_INVALID_INST);
    EXPECT_EQ(iclose(id), 0);
    EXPECT_EQ(igetsesstype(intf, &type), I_ERR_INVALID_INST);
}

// The library closes what is still open when the process ends, after the static destructors
// of the drivers have run; the drivers' state must still be there for it (the sanitizer
// build sees a use after free otherwise).
TEST_F(Transport, ExitWithLockedSessionsOpenEndsCleanly) {
    listener server;
    ASSERT_NE(server.port(), 0);
    // The block runs in a child process, so its sessions and its exit do not touch this one. Exit
    // code 2 marks a failed open or lock, so a setup problem cannot pass for a clean end.
    EXPECT_EXIT(
        {
            const INST lan = iopen(server.address().c_str());
            const INST serial = iopen("COM1");
            const bool locked = lan > 0 && serial > 0 && ilock(lan) == 0 && ilock(serial) == 0;
            std::exit(locked ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Transport, BadAddressesGetTheirErrorNumbers) {
    int refused_port = 0;
    {
        // Destroyed at the end of the block, which leaves a port number that nobody listens on, so
        // the connection is refused.
        listener closed_soon;
        refused_port = closed_soon.port();
    }
    // The cases run from a refused connection, through a blank after the comma and text after the
    // bracket, to a name and a logical unit that no interface in the configuration has.
    struct {
        std::string address;
        int error;
    } cases[] = {
        {"lan[127.0.0.1:" + std::to_string(refused_port) + "]", I_ERR_NO_CONNECTION},
        {"lan, 5", I_ERR_SYNTAX},
        {"lan[127.0.0.1:1]x", I_ERR_SYNTAX},
        {"gpib9", I_ERR_BAD_ADDRESS},
        {"31", I_ERR_BAD_ADDRESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(iopen(c.address.c_str()), 0);
        EXPECT_EQ(igeterrno(), c.error);
    }
}

}  // namespace
