// The serial interface driver: one session owns one termios port.
//
// A delivery thread per session pulls received bytes into the session's input queue, so it
// can raise "data available" the moment bytes arrive, watch for line errors and for the
// transmitter running empty, and hand those interrupts to the library's trampoline. Reads
// take from the queue; writes go straight to the port.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string>
#include <thread>

#include "driver_support.hpp"

#include "registry.h"
#include "serialline.h"

namespace {

using namespace vorn_drivers;

enum : int32_t { kParityNone = 0, kParityEven = 1, kParityOdd = 2 };
enum : int32_t {
    kHandshakeNone = 0,
    kHandshakeXonXoff = 1,
    kHandshakeRtsCts = 2,
    kHandshakeDtrDsr = 3
};
enum : int32_t { kDuplexHalf = 1, kDuplexFull = 2 };
enum : int32_t { kLineRts = 4096, kLineDtr = 8192 };

// Interrupt conditions (isetintr) and the reasons they are delivered with.
enum : int32_t { kIntrDataAvailable = 16, kIntrLineError = 19, kIntrTransmitEmpty = 20 };

// Status bits of request 7 and modem-line bits of request 6.
enum : int32_t {
    kStatusDataAvailable = 1,
    kStatusParity = 2,
    kStatusOverflow = 4,
    kStatusFraming = 8,
    kStatusBreak = 16,
    kStatusTransmitEmpty = 32,
};
enum : int32_t {
    kModemDcd = 1,
    kModemDsr = 2,
    kModemCts = 4,
    kModemRi = 8,
    kModemTrailingRi = 128
};

constexpr int32_t kDefaultBaud = 9600;
constexpr int32_t kDefaultBufferSize = 4096;
// How often the delivery thread looks at the output queue while a write drains.
constexpr int kTransmitPollMs = 2;

struct Settings {
    int32_t baud = kDefaultBaud;
    int32_t parity = kParityNone;
    int32_t stop_bits = 1;
    int32_t data_bits = 8;
    int32_t handshake = kHandshakeNone;
    int32_t duplex = kDuplexHalf;
    int32_t write_buffer_size = kDefaultBufferSize;
};

struct Port final : GateListener {
    serialline::Line line;
    std::string device;
    SessionIdentity identity{};
    Settings settings;  // used only by the session's own (serialised) calls
    AbortSignal abort;
    Wakeup wake;  // wakes the delivery thread
    std::thread delivery;

    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    std::string received;
    std::size_t capacity = kDefaultBufferSize;
    bool hung_up = false;
    bool stopping = false;
    bool transmit_watch = false;
    int32_t line_errors = 0;
    bool counters_supported = true;
    serial_icounter_struct counters{};
    int last_modem_lines = -1;
    intr_trampoline_fn intr = nullptr;
    void* intr_context = nullptr;
    srq_trampoline_fn srq = nullptr;  // stored, never fired: a serial line has no SRQ
    void* srq_context = nullptr;
    uint32_t conditions = 0;
    uint32_t pending = 0;
    int32_t pending_secondary[32] = {};
    std::thread::id delivery_id;

    void gate_opened() override { wake.signal(); }
};

struct Session {
    std::shared_ptr<Port> port;
};

ResourceLocks& locks() {
    return process_wide<ResourceLocks>();
}

Port& port_of(uintptr_t handle) {
    return *reinterpret_cast<Session*>(handle)->port;
}

// --- port names and termios ---------------------------------------------------------------

// "COMn" through the registry's port map, or an absolute device path as it stands.
std::string device_for(const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    if (name.size() < 4 || strncasecmp(name.c_str(), "COM", 3) != 0) return {};
    int n = 0;
    auto [end, ec] = std::from_chars(name.data() + 3, name.data() + name.size(), n);
    if (ec != std::errc{} || end != name.data() + name.size() || n < 1) return {};
    return registry::com_port_device(n);
}

// Any positive rate: one termios has no name for goes to the line as a number, and a line that
// cannot take it refuses it when it is configured.
bool settings_valid(const Settings& s) {
    return s.baud > 0 &&
           (s.parity == kParityNone || s.parity == kParityEven || s.parity == kParityOdd) &&
           (s.stop_bits == 1 || s.stop_bits == 2) && s.data_bits >= 5 && s.data_bits <= 8 &&
           s.handshake >= kHandshakeNone && s.handshake <= kHandshakeRtsCts;
}

serialline::Framing framing_of(const Settings& s) {
    using serialline::Handshake;
    using serialline::Parity;
    return {.baud = s.baud,
            .data_bits = s.data_bits,
            .parity = s.parity == kParityEven  ? Parity::even
                      : s.parity == kParityOdd ? Parity::odd
                                               : Parity::none,
            .stop_bits = s.stop_bits,
            .handshake = s.handshake == kHandshakeXonXoff  ? Handshake::xon_xoff
                         : s.handshake == kHandshakeRtsCts ? Handshake::rts_cts
                                                           : Handshake::none};
}

// --- events (delivery thread) -------------------------------------------------------------

// Marks an interrupt for delivery when its condition is enabled and a trampoline is set.
void raise_locked(Port& p, int32_t reason, int32_t secondary) {
    uint32_t bit = 1u << reason;
    if (p.intr == nullptr || (p.conditions & bit) == 0) return;
    p.pending |= bit;
    p.pending_secondary[reason] = secondary;
}

// Moves what the port received into the input queue. The non-blocking read happens under
// the lock so that a clear never meets bytes taken from the port but not yet queued. A raw
// tty answers a read with no data by 0, so only an error (or 0 with a hang-up reported)
// ends the line.
void pull_input(Port& p, short revents) {
    char chunk[4096];
    std::lock_guard guard(p.mutex);
    std::size_t room = p.capacity > p.received.size() ? p.capacity - p.received.size() : 0;
    ssize_t n = room > 0 ? read(p.line.fd(), chunk, std::min(room, sizeof chunk)) : 0;
    bool hang_up_reported = (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (n > 0) {
        p.received.append(chunk, static_cast<std::size_t>(n));
        raise_locked(p, kIntrDataAvailable, static_cast<int32_t>(p.received.size()));
    } else if ((n < 0 && errno != EAGAIN && errno != EINTR) || (n == 0 && hang_up_reported)) {
        p.hung_up = true;
    }
    p.changed.notify_all();
}

// Line errors counted by the UART since the last look; ports without counters (such as
// pseudo-terminals) report none.
void check_line_errors_locked(Port& p) {
    if (!p.counters_supported) return;
    serial_icounter_struct now{};
    if (ioctl(p.line.fd(), TIOCGICOUNT, &now) != 0) {
        p.counters_supported = false;
        return;
    }
    int32_t bits = 0;
    if (now.parity != p.counters.parity) bits |= kStatusParity;
    if (now.overrun != p.counters.overrun || now.buf_overrun != p.counters.buf_overrun)
        bits |= kStatusOverflow;
    if (now.frame != p.counters.frame) bits |= kStatusFraming;
    if (now.brk != p.counters.brk) bits |= kStatusBreak;
    p.counters = now;
    if (bits == 0) return;
    p.line_errors |= bits;
    raise_locked(p, kIntrLineError, bits);
}

bool transmitter_empty(int fd) {
    int queued = 0;
    return ioctl(fd, TIOCOUTQ, &queued) != 0 || queued == 0;
}

void check_transmit_locked(Port& p) {
    if (!p.transmit_watch || !transmitter_empty(p.line.fd())) return;
    p.transmit_watch = false;
    raise_locked(p, kIntrTransmitEmpty, 0);
}

// Hands pending interrupts to the trampoline, one at a time and with no lock held, while
// the library lets handlers run.
void deliver_pending(Port& p) {
    for (;;) {
        intr_trampoline_fn trampoline;
        void* context;
        int32_t reason = 0;
        int32_t secondary;
        {
            std::lock_guard guard(p.mutex);
            uint32_t ready = p.pending & p.conditions;
            if (p.stopping || p.intr == nullptr || ready == 0 || !interrupt_gate::is_open()) return;
            while ((ready & (1u << reason)) == 0) ++reason;
            p.pending &= ~(1u << reason);
            secondary = p.pending_secondary[reason];
            trampoline = p.intr;
            context = p.intr_context;
        }
        trampoline(context, reason, secondary);
    }
}

void run_delivery(std::shared_ptr<Port> port) {
    Port& p = *port;
    {
        std::lock_guard guard(p.mutex);
        p.delivery_id = std::this_thread::get_id();
    }
    for (;;) {
        pollfd fds[2] = {{p.wake.fd(), POLLIN, 0}, {-1, POLLIN, 0}};
        int timeout = -1;
        {
            std::lock_guard guard(p.mutex);
            if (p.stopping) return;
            if (!p.hung_up) fds[1].fd = p.line.fd();
            if (p.received.size() >= p.capacity) fds[1].events = 0;
            if (p.transmit_watch) timeout = kTransmitPollMs;
        }
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) return;
        if (fds[0].revents != 0) p.wake.drain();
        if (fds[1].revents != 0) pull_input(p, fds[1].revents);
        {
            std::lock_guard guard(p.mutex);
            if (p.stopping) return;
            check_line_errors_locked(p);
            check_transmit_locked(p);
        }
        deliver_pending(p);
    }
}

// --- entries ------------------------------------------------------------------------------

// The line is held exclusively, like a Windows COM port (see serialline.h).
int32_t open_port(Port& p, const std::string& device, const Settings& settings) {
    const int err = p.line.open(device, framing_of(settings));
    return err == EINVAL ? I_ERR_CONFIGURATION : err != 0 ? error_from_errno(err) : I_ERR_NO_ERROR;
}

// Configuration: params[0] names the port ("COMn" or an absolute device path; empty: the
// interface's symbolic name), params[1] the baud rate (empty: 9600).
int32_t serial_open(const char* interface_name, int32_t primary, int32_t /*secondary*/,
                    int32_t /*third*/, const char* name_or_host, const char* remainder,
                    luinfo_record* lu, driver_block* block) {
    return guarded([&] {
        if (lu == nullptr || block == nullptr) return I_ERR_PARAMETER;
        // A serial line has no device addresses, hosts or sub-addresses.
        if (primary != VORN_PRIMARY_NONE || name_or_host != nullptr || remainder != nullptr)
            return I_ERR_INVALID_ADDRESS;
        const char* param0 = lu->params[0];
        std::string port_name = param0 && *param0      ? param0
                                : lu->symbolic_name[0] ? lu->symbolic_name
                                : interface_name       ? interface_name
                                                       : "";
        std::string device = device_for(port_name);
        if (device.empty()) return I_ERR_CONFIGURATION;
        Settings settings;
        if (const char* baud = lu->params[1]; baud && *baud) {
            auto [end, ec] = std::from_chars(baud, baud + std::strlen(baud), settings.baud);
            if (ec != std::errc{} || *end != '\0' || !serialline::is_standard_rate(settings.baud))
                return I_ERR_CONFIGURATION;
        }
        auto port = std::make_shared<Port>();
        if (!port->wake.valid() || !port->abort.valid()) return shortage(errno);
        if (int32_t err = open_port(*port, device, settings)) return err;
        port->device = device;
        port->settings = settings;
        port->identity = {kInterfaceSerial, VORN_SESS_INTERFACE, -1, -1, lu->logical_unit, 0};
        auto session = std::make_unique<Session>(Session{port});
        port->delivery = std::thread(run_delivery, port);
        interrupt_gate::add_listener(port.get());
        block->handle = reinterpret_cast<uintptr_t>(session.release());
        return I_ERR_NO_ERROR;
    });
}

int32_t serial_close(uintptr_t handle) {
    return guarded([&] {
        std::unique_ptr<Session> session(reinterpret_cast<Session*>(handle));
        Port& p = *session->port;
        interrupt_gate::remove_listener(&p);
        bool on_delivery_thread;
        {
            std::lock_guard guard(p.mutex);
            p.stopping = true;
            on_delivery_thread = std::this_thread::get_id() == p.delivery_id;
        }
        p.wake.signal();
        // Closed from one of our own trampolines: the thread ends by itself once it returns.
        if (on_delivery_thread) p.delivery.detach();
        else p.delivery.join();
        locks().release_all(p.device, &p);
        // The port is free for the next open now, even while a detached thread winds down.
        std::lock_guard guard(p.mutex);
        p.line.close();
        return I_ERR_NO_ERROR;
    });
}

int32_t serial_write(uintptr_t handle, uint32_t /*flags*/, int32_t timeout, const char* bytes,
                     unsigned long length, unsigned long* count) {
    return guarded([&] {
        Port& p = port_of(handle);
        unsigned long written = 0;
        if (count) *count = 0;
        if (length > 0 && bytes == nullptr) return I_ERR_PARAMETER;
        p.abort.begin();
        Deadline deadline(timeout);
        int32_t result = I_ERR_NO_ERROR;
        while (written < length) {
            ssize_t n = ::write(p.line.fd(), bytes + written, length - written);
            if (n > 0) {
                written += static_cast<unsigned long>(n);
                if (count) *count = written;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) {
                const int err = errno;
                std::lock_guard guard(p.mutex);
                // A line hung up is no connection, as its reads tell (the hang-up may not
                // have been seen yet: a terminal tells it by EIO).
                result = p.hung_up || err == EIO ? I_ERR_NO_CONNECTION : I_ERR_IO;
                break;
            }
            WaitResult waited = wait_fd(p.line.fd(), POLLOUT, deadline, p.abort);
            if (waited == WaitResult::timeout) result = I_ERR_TIMEOUT;
            if (waited == WaitResult::aborted) result = I_ERR_ABORTED;
            if (waited == WaitResult::failed) result = I_ERR_IO;
            if (result != I_ERR_NO_ERROR) break;
        }
        {
            std::lock_guard guard(p.mutex);
            p.transmit_watch = true;
        }
        p.wake.signal();
        return result;
    });
}

// A line sends a character every ten bit times: a reply still coming brings its next byte
// within two of them.
int32_t arrived_gap(int32_t baud) {
    return kArrivedGapMs + (baud > 0 ? 20000 / baud : 0);
}

int32_t serial_read(uintptr_t handle, uint32_t flags, int32_t timeout, int32_t termchr,
                    char* buffer, unsigned long size, unsigned long* count, int32_t* reason) {
    const int32_t result = guarded([&] {
        Port& p = port_of(handle);
        if (count) *count = 0;
        if (reason) *reason = 0;
        if (size > 0 && buffer == nullptr) return I_ERR_PARAMETER;
        p.abort.begin();
        Deadline deadline(takes_arrived(flags) ? arrived_gap(p.settings.baud) : timeout);
        const bool use_termchr = (flags & VORN_FLAG_TERMCHR) != 0;
        const char terminator = static_cast<char>(termchr & 0xff);
        unsigned long got = 0;
        std::unique_lock guard(p.mutex);
        for (;;) {
            bool was_full = p.received.size() >= p.capacity;
            std::size_t take = 0;
            bool chr = false;
            while (take < p.received.size() && got + take < size) {
                char c = p.received[take++];
                if (use_termchr && c == terminator) {
                    chr = true;
                    break;
                }
            }
            if (take > 0) {
                p.received.copy(buffer + got, take);
                p.received.erase(0, take);
            }
            got += take;
            if (count) *count = got;
            if (was_full && take > 0) p.wake.signal();
            int32_t why = (got == size ? VORN_REASON_REQCNT : 0) | (chr ? VORN_REASON_CHR : 0);
            if (why != 0) {
                if (reason) *reason = why;
                return I_ERR_NO_ERROR;
            }
            if (p.abort.raised()) return I_ERR_ABORTED;
            if (p.hung_up) return I_ERR_NO_CONNECTION;
            if (deadline.expired()) return I_ERR_TIMEOUT;
            if (deadline.unlimited()) p.changed.wait(guard);
            else p.changed.wait_until(guard, deadline.when());
        }
    });
    return arrived_result(flags, result);
}

void clear_port(Port& p) {
    std::lock_guard guard(p.mutex);
    tcflush(p.line.fd(), TCIOFLUSH);
    bool was_full = p.received.size() >= p.capacity;
    p.received.clear();
    p.line_errors = 0;
    p.pending &= ~(1u << kIntrDataAvailable);
    if (was_full) p.wake.signal();
}

int32_t set_control(Port& p, int32_t request, int32_t value) {
    Settings next = p.settings;
    switch (request) {
    case VORN_SERIAL_BAUD: next.baud = value; break;
    case VORN_SERIAL_PARITY: next.parity = value; break;
    case VORN_SERIAL_STOP_BITS: next.stop_bits = value; break;
    case VORN_SERIAL_DATA_BITS: next.data_bits = value; break;
    case VORN_SERIAL_HANDSHAKE:
        // termios has no DTR/DSR flow control.
        if (value == kHandshakeDtrDsr) return I_ERR_NOT_SUPPORTED;
        next.handshake = value;
        break;
    case VORN_SERIAL_CLEAR: clear_port(p); return I_ERR_NO_ERROR;
    case VORN_SERIAL_READ_BUFFER_SIZE: {
        if (value <= 0) return I_ERR_PARAMETER;
        std::lock_guard guard(p.mutex);
        p.capacity = static_cast<std::size_t>(value);
        p.wake.signal();
        return I_ERR_NO_ERROR;
    }
    case VORN_SERIAL_WRITE_BUFFER_SIZE:
        // Writes go to the kernel's own output queue; the size is kept for the status call.
        if (value <= 0) return I_ERR_PARAMETER;
        p.settings.write_buffer_size = value;
        return I_ERR_NO_ERROR;
    case VORN_SERIAL_DUPLEX:
        if (value != kDuplexHalf && value != kDuplexFull) return I_ERR_PARAMETER;
        p.settings.duplex = value;
        return I_ERR_NO_ERROR;
    default: return I_ERR_NOT_SUPPORTED;
    }
    if (!settings_valid(next)) return I_ERR_PARAMETER;
    if (const int err = p.line.configure(framing_of(next)))
        return err == EINVAL ? I_ERR_PARAMETER : I_ERR_IO;
    p.settings = next;
    return I_ERR_NO_ERROR;
}

int32_t modem_lines(Port& p, int32_t* out) {
    int bits = 0;
    if (ioctl(p.line.fd(), TIOCMGET, &bits) != 0)
        return errno == ENOTTY || errno == EINVAL ? I_ERR_NOT_SUPPORTED : I_ERR_IO;
    int lines = (bits & TIOCM_CAR ? kModemDcd : 0) | (bits & TIOCM_DSR ? kModemDsr : 0) |
                (bits & TIOCM_CTS ? kModemCts : 0) | (bits & TIOCM_RI ? kModemRi : 0);
    int previous = p.last_modem_lines < 0 ? lines : p.last_modem_lines;
    int deltas = ((lines ^ previous) & (kModemDcd | kModemDsr | kModemCts)) << 4;
    if ((previous & kModemRi) && !(lines & kModemRi)) deltas |= kModemTrailingRi;
    p.last_modem_lines = lines;
    *out = lines | deltas;
    return I_ERR_NO_ERROR;
}

std::size_t bytes_waiting_locked(Port& p) {
    int in_kernel = 0;
    if (ioctl(p.line.fd(), FIONREAD, &in_kernel) != 0) in_kernel = 0;
    return p.received.size() + static_cast<std::size_t>(std::max(in_kernel, 0));
}

int32_t get_status(Port& p, int32_t request, int32_t* out) {
    const Settings& s = p.settings;
    switch (request) {
    case VORN_SERIAL_BAUD: *out = s.baud; return I_ERR_NO_ERROR;
    case VORN_SERIAL_PARITY: *out = s.parity; return I_ERR_NO_ERROR;
    case VORN_SERIAL_STOP_BITS: *out = s.stop_bits; return I_ERR_NO_ERROR;
    case VORN_SERIAL_DATA_BITS: *out = s.data_bits; return I_ERR_NO_ERROR;
    case VORN_SERIAL_HANDSHAKE: *out = s.handshake; return I_ERR_NO_ERROR;
    case VORN_SERIAL_DUPLEX: *out = s.duplex; return I_ERR_NO_ERROR;
    case VORN_SERIAL_WRITE_BUFFER_SIZE: *out = s.write_buffer_size; return I_ERR_NO_ERROR;
    case VORN_SERIAL_MODEM_LINES: return modem_lines(p, out);
    case VORN_SERIAL_READ_BUFFER_SIZE: {
        std::lock_guard guard(p.mutex);
        *out = static_cast<int32_t>(p.capacity);
        return I_ERR_NO_ERROR;
    }
    case VORN_SERIAL_BYTES_WAITING: {
        std::lock_guard guard(p.mutex);
        *out = static_cast<int32_t>(bytes_waiting_locked(p));
        return I_ERR_NO_ERROR;
    }
    case VORN_SERIAL_STATUS: {
        // Error bits are reported once, then cleared, as a UART's error register is.
        std::lock_guard guard(p.mutex);
        check_line_errors_locked(p);
        int32_t bits = p.line_errors;
        p.line_errors = 0;
        if (bytes_waiting_locked(p) > 0) bits |= kStatusDataAvailable;
        if (transmitter_empty(p.line.fd())) bits |= kStatusTransmitEmpty;
        *out = bits;
        return I_ERR_NO_ERROR;
    }
    default: return I_ERR_NOT_SUPPORTED;
    }
}

int modem_bit_for(int32_t line) {
    if (line == kLineRts) return TIOCM_RTS;
    if (line == kLineDtr) return TIOCM_DTR;
    return 0;
}

int32_t set_line(Port& p, int32_t line, int32_t state) {
    int bit = modem_bit_for(line);
    if (bit == 0) return I_ERR_PARAMETER;
    if (ioctl(p.line.fd(), state ? TIOCMBIS : TIOCMBIC, &bit) != 0)
        return errno == ENOTTY || errno == EINVAL ? I_ERR_NOT_SUPPORTED : I_ERR_IO;
    return I_ERR_NO_ERROR;
}

int32_t get_line(Port& p, int32_t line, int32_t* state) {
    int bit = modem_bit_for(line);
    if (bit == 0) return I_ERR_PARAMETER;
    int bits = 0;
    if (ioctl(p.line.fd(), TIOCMGET, &bits) != 0)
        return errno == ENOTTY || errno == EINVAL ? I_ERR_NOT_SUPPORTED : I_ERR_IO;
    *state = (bits & bit) ? 1 : 0;
    return I_ERR_NO_ERROR;
}

// The serial calls all carry two 32-bit ints: request or line, then value or result.
int32_t serial_pair_ioctl(Port& p, int32_t opcode, void* block) {
    int32_t first = block_get<int32_t>(block, 0);
    int32_t second = block_get<int32_t>(block, 1);
    int32_t result = I_ERR_NOT_SUPPORTED;
    switch (opcode) {
    case VORN_IOCTL_SERIAL_CONTROL: return set_control(p, first, second);
    case VORN_IOCTL_SERIAL_LINE_CONTROL: return set_line(p, first, second);
    case VORN_IOCTL_SERIAL_STATUS: result = get_status(p, first, &second); break;
    case VORN_IOCTL_SERIAL_LINE_STATUS: result = get_line(p, first, &second); break;
    }
    if (result == I_ERR_NO_ERROR) block_set<int32_t>(block, 1, second);
    return result;
}

int32_t serial_ioctl(uintptr_t handle, uint32_t /*flags*/, int32_t /*timeout*/, int32_t opcode,
                     int32_t byte_count, int32_t /*element_size*/, void* block) {
    return guarded([&] {
        Port& p = port_of(handle);
        int32_t result;
        if (answer_core_ioctl(p.identity, opcode, byte_count, block, &result)) return result;
        switch (opcode) {
        case VORN_IOCTL_CLEAR: clear_port(p); return I_ERR_NO_ERROR;
        case VORN_IOCTL_SERIAL_CONTROL:
        case VORN_IOCTL_SERIAL_STATUS:
        case VORN_IOCTL_SERIAL_LINE_CONTROL:
        case VORN_IOCTL_SERIAL_LINE_STATUS:
            if (!block_holds(block, byte_count, 8)) return I_ERR_PARAMETER;
            return serial_pair_ioctl(p, opcode, block);
        case VORN_IOCTL_SERIAL_BREAK:
            return tcsendbreak(p.line.fd(), 0) == 0 ? I_ERR_NO_ERROR : I_ERR_IO;
        default: return I_ERR_NOT_SUPPORTED;
        }
    });
}

int32_t serial_lock(uintptr_t handle, uint32_t flags, int32_t timeout) {
    return guarded([&] {
        Port& p = port_of(handle);
        p.abort.begin();
        return locks().lock(p.device, &p, flags & VORN_FLAG_LOCKWAIT, Deadline(timeout), p.abort);
    });
}

int32_t serial_unlock(uintptr_t handle) {
    return guarded([&] {
        Port& p = port_of(handle);
        return locks().unlock(p.device, &p);
    });
}

int32_t serial_onsrq(uintptr_t handle, srq_trampoline_fn trampoline, void* context) {
    return guarded([&] {
        Port& p = port_of(handle);
        std::lock_guard guard(p.mutex);
        p.srq = trampoline;
        p.srq_context = context;
        return I_ERR_NO_ERROR;
    });
}

int32_t serial_onintr(uintptr_t handle, intr_trampoline_fn trampoline, void* context) {
    return guarded([&] {
        Port& p = port_of(handle);
        std::lock_guard guard(p.mutex);
        p.intr = trampoline;
        p.intr_context = context;
        // A delivery already under way may still finish; the caller holds the library's
        // session lock, which that handler may be waiting for, so nothing waits here.
        if (trampoline == nullptr) p.pending = 0;
        return I_ERR_NO_ERROR;
    });
}

int32_t serial_setintr(uintptr_t handle, int32_t condition, int32_t value) {
    return guarded([&] {
        if (condition != kIntrDataAvailable && condition != kIntrLineError &&
            condition != kIntrTransmitEmpty)
            return I_ERR_NOT_SUPPORTED;
        Port& p = port_of(handle);
        std::lock_guard guard(p.mutex);
        uint32_t bit = 1u << condition;
        if (value) {
            p.conditions |= bit;
        } else {
            p.conditions &= ~bit;
            p.pending &= ~bit;
        }
        return I_ERR_NO_ERROR;
    });
}

int32_t serial_setcallbacks(const driver_services* services) {
    return guarded([&] {
        set_log_services("serial", services);
        interrupt_gate::offer(services);
        return I_ERR_NO_ERROR;
    });
}

int32_t serial_abort(uintptr_t handle) {
    return guarded([&] {
        Port& p = port_of(handle);
        p.abort.raise();
        {
            std::lock_guard guard(p.mutex);
            p.changed.notify_all();
        }
        locks().wake_all();
        return I_ERR_NO_ERROR;
    });
}

constexpr driver_ops kSerialOps = {
    .open = serial_open,
    .close = serial_close,
    .write = serial_write,
    .read = serial_read,
    .ioctl = serial_ioctl,
    .map = nullptr,
    .unmap = nullptr,
    .lock = serial_lock,
    .unlock = serial_unlock,
    .onsrq = serial_onsrq,
    .onintr = serial_onintr,
    .setintr = serial_setintr,
    .setcallbacks = serial_setcallbacks,
    .abort = serial_abort,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t serial_getentry(driver_block* block,
                                                                          luinfo_record*) {
    if (block == nullptr) return I_ERR_PARAMETER;
    block->ops = kSerialOps;
    return I_ERR_NO_ERROR;
}
