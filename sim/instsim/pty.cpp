/*
 * Opens a pseudo-terminal pair in raw mode and gives its client side a name of the caller's
 * choosing through a symlink; the caller passes slave_path from the first step to the second.
 */
#include "pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace instsim {

namespace {
// Reads errno, so nothing may run between the failing call and this.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}
}  // namespace

Pty open_pty() {
    Pty pty;
    pty.master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!pty.master) fail("posix_openpt");
    // The client side cannot be opened until unlockpt has run.
    if (grantpt(pty.master.get()) != 0 || unlockpt(pty.master.get()) != 0) fail("unlockpt");
    char name[128];
    if (ptsname_r(pty.master.get(), name, sizeof name) != 0) fail("ptsname");
    pty.slave_path = name;
    pty.held_slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty.held_slave) fail("open pty");
    termios raw{};
    if (tcgetattr(pty.held_slave.get(), &raw) != 0) fail("tcgetattr");
    cfmakeraw(&raw);
    cfsetispeed(&raw, B19200);
    cfsetospeed(&raw, B19200);
    if (tcsetattr(pty.held_slave.get(), TCSANOW, &raw) != 0) fail("tcsetattr");
    return pty;
}

void publish_symlink(const std::string& target, const std::string& link) {
    // A leftover temporary is removed first, since symlink() fails on an existing name.
    const std::string temporary = link + ".new";
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0) fail("symlink");
    if (std::rename(temporary.c_str(), link.c_str()) != 0) fail("rename");
}

}  // namespace instsim
