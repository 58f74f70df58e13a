/*
 * Opens a serial device, takes it exclusively and programs its termios settings. Line::open
 * gathers both locks on a local descriptor, hands it to fd_ and lets configure do the rest; close
 * undoes it all. Each configure reads the line's current settings, rewrites mode, framing and
 * handshake in that copy and applies it, so it can be repeated on an open line. Rates missing from
 * the table take a second step through set_any_speed.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "any_speed.h"
#include "serialline.h"

namespace serialline {
namespace {

constexpr std::pair<int, speed_t> kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

speed_t speed_for(int baud) {
    for (auto [rate, speed] : kRates)
        if (rate == baud) return speed;
    // B0 doubles as "not in the table", so callers must test for it: applied as an output speed it
    // would hang up the line.
    return B0;
}

bool framing_valid(const Framing& f) {
    return f.baud > 0 && f.data_bits >= 5 && f.data_bits <= 8 &&
           (f.stop_bits == 1 || f.stop_bits == 2);
}

void set_framing(termios& tio, const Framing& f) {
    cfmakeraw(&tio);
    // Ignores the modem's carrier; never a controlling terminal (O_NOCTTY at open).
    tio.c_cflag |= CLOCAL | CREAD;
    // The settings start from whatever the line had before, so old parity, stop and flow bits must
    // go before new ones are added.
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    // Needs a framing that passed framing_valid, or the index leaves the table; 7 data bits give
    // index 2, CS7.
    tio.c_cflag |= kSizes[f.data_bits - 5];
    switch (f.parity) {
    case Parity::none: break;
    case Parity::even: tio.c_cflag |= PARENB; break;
    case Parity::odd: tio.c_cflag |= PARENB | PARODD; break;
    case Parity::mark: tio.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case Parity::space: tio.c_cflag |= PARENB | CMSPAR; break;
    }
    if (f.parity != Parity::none) tio.c_iflag |= INPCK;
    if (f.stop_bits == 2) tio.c_cflag |= CSTOPB;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (f.handshake == Handshake::xon_xoff) tio.c_iflag |= IXON | IXOFF;
    if (f.handshake == Handshake::rts_cts) tio.c_cflag |= CRTSCTS;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (const speed_t speed = speed_for(f.baud); speed != B0) {
        cfsetispeed(&tio, speed);
        cfsetospeed(&tio, speed);
    }
}

// After a refused tcsetattr: a pseudo-terminal that took the speed and the handshake.
bool took_what_matters(int fd, const termios& wanted) {
    termios now{};
    return tcgetattr(fd, &now) == 0 && cfgetospeed(&now) == cfgetospeed(&wanted) &&
           (now.c_cflag & CRTSCTS) == (wanted.c_cflag & CRTSCTS) &&
           (now.c_iflag & (IXON | IXOFF)) == (wanted.c_iflag & (IXON | IXOFF));
}

}  // namespace

bool is_standard_rate(int baud) {
    return speed_for(baud) != B0;
}

int Line::open(const std::string& path, const Framing& framing) {
    close();
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    auto fail = [fd](int err) {
        ::close(fd);
        return err;
    };
    // Taken before any setting is touched, so a refused open leaves the holder's line as it was.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno == EWOULDBLOCK ? EBUSY : errno);
    termios probe{};
    if (tcgetattr(fd, &probe) != 0) return fail(ENOTTY);
    if (ioctl(fd, TIOCEXCL) != 0) return fail(errno);
    // configure and close both work on fd_, so it is set first; from here a failure must go
    // through close, which also lifts TIOCEXCL.
    fd_ = fd;
    if (const int err = configure(framing)) {
        close();
        return err;
    }
    tcflush(fd_, TCIOFLUSH);
    return 0;
}

void Line::close() {
    if (fd_ < 0) return;
    ioctl(fd_, TIOCNXCL);
    ::close(fd_);  // and with it the flock
    fd_ = -1;
}

int Line::configure(const Framing& framing) {
    if (fd_ < 0) return EBADF;
    if (!framing_valid(framing)) return EINVAL;
    termios tio{};
    if (tcgetattr(fd_, &tio) != 0) return errno;
    set_framing(tio, framing);
    if (tcsetattr(fd_, TCSANOW, &tio) != 0) {
        if (errno != EINVAL || !took_what_matters(fd_, tio)) return errno == EINVAL ? EINVAL : EIO;
    }
    // Has to follow tcsetattr: for 250000 baud, tio still carries the old speed and would
    // overwrite the new one.
    if (!is_standard_rate(framing.baud) && !detail::set_any_speed(fd_, framing.baud)) return EINVAL;
    return 0;
}

}  // namespace serialline
