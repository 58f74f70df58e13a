// One owner of a serial line: opening a device exclusively, making it raw and setting its
// speed and framing. The serial interface driver and the serial port control both open lines
// here, each keeping its own policy (which rates it allows, how it reports errors).
//
// Exclusive means two locks: flock, which binds every opener that takes it (root included, so
// the driver and the control keep each other out in any case), and TIOCEXCL, which keeps out
// any other open of the device by users without CAP_SYS_ADMIN.
#pragma once

#include <string>

namespace serialline {

enum class Parity { none, even, odd, mark, space };
enum class Handshake { none, xon_xoff, rts_cts };

struct Framing {
    int baud = 9600;    // a standard rate, or any other the line can take
    int data_bits = 8;  // 5..8
    Parity parity = Parity::none;
    int stop_bits = 1;  // 1 or 2
    Handshake handshake = Handshake::none;
};

// Whether termios names the rate (B9600 ...); other rates go to the line as a number.
bool is_standard_rate(int baud);

class Line {
public:
    Line() = default;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    ~Line() { close(); }

    // Opens the device for reading and writing, non-blocking, never as the controlling
    // terminal, held exclusively, and raw with the framing; in-flight bytes are discarded.
    // 0, or an errno: ENOENT/ENXIO/ENODEV no such device, EBUSY held by another opener,
    // EACCES/EPERM not allowed, ENOTTY not a terminal, EINVAL a framing the line cannot take.
    int open(const std::string& path, const Framing& framing);
    void close();
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Raw mode with the framing: 0 or an errno (EINVAL: the line cannot take it). A
    // pseudo-terminal keeps its own character framing; there only the speed and the handshake
    // have to take.
    int configure(const Framing& framing);

private:
    int fd_ = -1;
};

}  // namespace serialline
