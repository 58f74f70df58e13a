/*
 * Stands in for the far end of a serial line with a pseudo-terminal whose device end is published
 * as a COM port. The test writes and reads on the master side directly, or leaves that side to a
 * server thread that collects lines up to CR and sends back replies. The thread and the direct
 * reads take bytes from the same descriptor, so a byte goes to one or the other. Destruction
 * unmaps the port, joins the thread and then closes both ends.
 */
#include "pty_pair.h"

#include "serial_map.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace vb::testing {

PtyPair::PtyPair(int com_port) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        throw std::runtime_error("no pseudo-terminal");
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname");
    device_ = QString::fromLocal8Bit(name);
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    tcgetattr(slave_, &tio);
    // Raw mode passes bytes unchanged. Otherwise the terminal would echo the test's writes back to
    // the master and could turn CR into LF on the way to the program.
    cfmakeraw(&tio);
    tcsetattr(slave_, TCSANOW, &tio);
    com_port_ = com_port;
    MapComPort(com_port, device_);
}

PtyPair::~PtyPair() {
    UnmapComPort(com_port_);
    stop_ = true;
    // The thread uses master_, so it must have ended before the descriptor is closed. When idle it
    // sees stop_ within one 20 ms poll.
    if (server_.joinable()) server_.join();
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
}

void PtyPair::write(const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes; the loop goes on from the first one not taken.
        const ssize_t n = ::write(master_, bytes.constData() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("pty write");
        done += n;
    }
}

QByteArray PtyPair::read(int count, int timeout_ms) {
    QByteArray out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{master_, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the deadline check, which ends the loop
        // with whatever has come so far.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c;
        // One byte at a time, so nothing beyond count is taken from the line.
        if (::read(master_, &c, 1) == 1) out += c;
    }
    return out;
}

QByteArray PtyPair::read_until(char terminator, int timeout_ms) {
    QByteArray out;
    while (!out.endsWith(terminator)) {
        // The time-out starts afresh for each byte: a line of three bytes may take almost three
        // times timeout_ms. Silence returns the partial line without its terminator.
        QByteArray c = read(1, timeout_ms);
        if (c.isEmpty()) break;
        out += c;
    }
    return out;
}

void PtyPair::serve(std::function<QByteArray(const QByteArray&)> responder) {
    // Call this once per pair: assigning to a std::thread that is still joinable ends the program.
    server_ = std::thread([this, responder = std::move(responder)] {
        QByteArray line;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char c;
            if (::read(master_, &c, 1) != 1) continue;
            line += c;
            if (c != '\r') continue;
            {
                // Recorded before the reply goes out, so a test that has the reply also finds the
                // line. The lock is released before the responder runs, which may therefore call
                // lines_served().
                std::lock_guard guard(lock_);
                served_.push_back(line);
            }
            const QByteArray reply = responder(line);
            line.clear();
            if (!reply.isEmpty()) write(reply);
        }
    });
}

std::vector<QByteArray> PtyPair::lines_served() const {
    std::lock_guard guard(lock_);
    return served_;
}

}  // namespace vb::testing
