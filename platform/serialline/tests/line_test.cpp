// Serial lines on pseudo-terminals: the test holds the master side as the far end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "serialline.h"

namespace serialline {
namespace {

class PseudoTerminal {
public:
    PseudoTerminal() : master_(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0)
            path_ = ptsname(master_);
    }
    ~PseudoTerminal() {
        if (master_ >= 0) ::close(master_);
    }
    const std::string& path() const { return path_; }
    int master() const { return master_; }

private:
    int master_;
    std::string path_;
};

TEST(SerialLine, OpensRawWithTheSpeedAndFraming) {
    PseudoTerminal pty;
    ASSERT_FALSE(pty.path().empty());
    Line line;
    const Framing framing{.baud = 19200, .handshake = Handshake::xon_xoff};
    ASSERT_EQ(line.open(pty.path(), framing), 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(line.fd(), &tio), 0);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(cfgetospeed(&tio), B19200);
    EXPECT_NE(tio.c_iflag & IXON, 0u);
    EXPECT_NE(fcntl(line.fd(), F_GETFL) & O_NONBLOCK, 0);

    // Bytes pass unchanged both ways, 0x00, LF and CR included.
    const std::string bytes("a\0\n\r\xff", 5);
    ASSERT_EQ(::write(pty.master(), bytes.data(), bytes.size()), 5);
    std::string got;
    pollfd readable{line.fd(), POLLIN, 0};
    while (got.size() < bytes.size() && ::poll(&readable, 1, 10000) == 1) {
        char piece[8];
        const ssize_t n = ::read(line.fd(), piece, sizeof piece);
        if (n <= 0) break;
        got.append(piece, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, bytes);

    EXPECT_EQ(line.configure({.baud = 250000}), 0) << "a rate termios has no name for";
    EXPECT_EQ(line.configure({.data_bits = 9}), EINVAL);
}

// Both users of a line (the serial driver and the serial port control) open it here, so a
// second open fails whoever holds it, even for root, whom TIOCEXCL alone does not stop.
TEST(SerialLine, ASecondOpenOfAHeldLineFailsEvenAsRoot) {
    PseudoTerminal pty;
    Line holder;
    ASSERT_EQ(holder.open(pty.path(), {}), 0);
    Line second;
    EXPECT_EQ(second.open(pty.path(), {}), EBUSY) << "euid " << geteuid();
    EXPECT_FALSE(second.is_open());
    holder.close();
    EXPECT_EQ(second.open(pty.path(), {}), 0) << "free again once closed";
}

TEST(SerialLine, WhatIsNoLineIsRefused) {
    Line line;
    EXPECT_EQ(line.open("/dev/null", {}), ENOTTY);
    EXPECT_EQ(line.open("/dev/no-such-line", {}), ENOENT);
    EXPECT_FALSE(line.is_open());
    EXPECT_EQ(line.configure({}), EBADF);
}

}  // namespace
}  // namespace serialline
