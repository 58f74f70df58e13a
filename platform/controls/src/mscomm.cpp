#include "controls/mscomm.h"

#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "controls/vb_error.h"
#include "registry.h"
#include "controls/vb_runtime.h"

namespace vb {

namespace {

constexpr qsizetype kReadPerWake = 256 * 1024;

constexpr int kAllowedBauds[] = {110,   300,   600,   1200,  2400,  4800,   9600,   14400,
                                 19200, 28800, 38400, 56000, 57600, 115200, 128000, 256000};

struct LineSettings {
    int baud;
    char parity;  // E, M, N, O or S
    int data_bits;
    QString stop_bits;  // "1", "1.5" or "2"
};

// Parses "9600,N,8,1"; error 380 when any field is not one the control accepts.
LineSettings parse_settings(const QString& text) {
    const QStringList f = text.split(u',');
    if (f.size() != 4) RaiseError(kErrInvalidProperty);
    bool ok = false;
    LineSettings s{};
    s.baud = Trim(f[0]).toInt(&ok);
    if (!ok || std::find(std::begin(kAllowedBauds), std::end(kAllowedBauds), s.baud) ==
                   std::end(kAllowedBauds))
        RaiseError(kErrInvalidProperty);
    const QString parity = Trim(f[1]).toUpper();
    if (parity.size() != 1 || !QStringLiteral("EMNOS").contains(parity))
        RaiseError(kErrInvalidProperty);
    s.parity = parity[0].toLatin1();
    s.data_bits = Trim(f[2]).toInt(&ok);
    if (!ok || s.data_bits < 4 || s.data_bits > 8) RaiseError(kErrInvalidProperty);
    s.stop_bits = Trim(f[3]);
    if (s.stop_bits != u"1" && s.stop_bits != u"1.5" && s.stop_bits != u"2")
        RaiseError(kErrInvalidProperty);
    return s;
}

[[noreturn]] void raise_comm(long number) {
    switch (number) {
    case comInvalidPortNumber: throw VbError(number, QStringLiteral("Invalid Port Number"));
    case comPortAlreadyOpen: throw VbError(number, QStringLiteral("Port already open"));
    case comPortNotAvailable:
        throw VbError(number,
                      QStringLiteral("The device is not available (in use by another program)"));
    case comSetCommStateFailed:
        throw VbError(number, QStringLiteral("Could not set comm state, there may be one or more "
                                             "invalid communications parameters"));
    default: throw VbError(number, QStringLiteral("Operation valid only when the port is open"));
    }
}

// The line's framing; 4 data bits is no line on this system, and 1.5 stop bits are two.
serialline::Framing framing_of(const LineSettings& s) {
    using serialline::Parity;
    if (s.data_bits < 5) raise_comm(comSetCommStateFailed);
    const Parity parity = s.parity == 'E'   ? Parity::even
                          : s.parity == 'O' ? Parity::odd
                          : s.parity == 'M' ? Parity::mark
                          : s.parity == 'S' ? Parity::space
                                            : Parity::none;
    return {.baud = s.baud,
            .data_bits = s.data_bits,
            .parity = parity,
            .stop_bits = s.stop_bits == u"1" ? 1 : 2};
}

bool hung_up(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
}

}  // namespace

QString ComPortDevice(int n) {
    return QString::fromStdString(registry::com_port_device(n));
}

MSComm::MSComm(QObject* parent) : QObject(parent) {}

MSComm::~MSComm() {
    close_line();
}

void MSComm::setCommPort(int port) {
    if (PortOpen()) raise_comm(comPortAlreadyOpen);
    if (port < 1 || port > 16) raise_comm(comInvalidPortNumber);
    comm_port_ = port;
}

void MSComm::setSettings(const QString& settings) {
    parse_settings(settings);
    if (PortOpen()) apply_settings(settings);  // a line that refuses them keeps the old ones
    settings_ = settings;
}

void MSComm::setPortOpen(bool open) {
    if (open == PortOpen()) {
        if (open) raise_comm(comPortAlreadyOpen);
        return;
    }
    if (open) open_line();
    else close_line();
}

void MSComm::setInputLen(int n) {
    if (n < 0) RaiseError(kErrInvalidProperty);
    input_len_ = n;
}

void MSComm::setRThreshold(int n) {
    if (n < 0) RaiseError(kErrInvalidProperty);
    r_threshold_ = n;
}

QString MSComm::Input() {
    if (!PortOpen()) raise_comm(comPortNotOpen);
    const qsizetype n =
        input_len_ == 0 ? received_.size() : std::min<qsizetype>(input_len_, received_.size());
    QString text = FromLatin1(received_.left(n));
    received_.remove(0, n);
    return text;
}

void MSComm::Output(const QString& text) {
    if (!PortOpen()) raise_comm(comPortNotOpen);
    pending_out_ += ToLatin1(text);
    on_writable();
}

void MSComm::open_line() {
    const LineSettings s = parse_settings(settings_);
    const QByteArray path = ComPortDevice(comm_port_).toLocal8Bit();
    switch (line_.open(path.toStdString(), framing_of(s))) {
    case 0: break;
    case ENOENT:
    case ENXIO:
    case ENODEV: raise_comm(comInvalidPortNumber);
    case EINVAL:
    case ENOTTY: raise_comm(comSetCommStateFailed);
    default: raise_comm(comPortNotAvailable);  // held by another program, or not allowed
    }
    read_notifier_ = std::make_unique<QSocketNotifier>(line_.fd(), QSocketNotifier::Read);
    connect(read_notifier_.get(), &QSocketNotifier::activated, this, &MSComm::on_readable);
    write_notifier_ = std::make_unique<QSocketNotifier>(line_.fd(), QSocketNotifier::Write);
    write_notifier_->setEnabled(false);
    connect(write_notifier_.get(), &QSocketNotifier::activated, this, &MSComm::on_writable);
}

void MSComm::close_line() {
    // A notifier may be the sender of the handler that closes the port: let it go later.
    for (auto* n : {read_notifier_.release(), write_notifier_.release()}) {
        if (!n) continue;
        n->setEnabled(false);
        n->deleteLater();
    }
    line_.close();
    received_.clear();
    pending_out_.clear();
}

void MSComm::apply_settings(const QString& settings) {
    if (line_.configure(framing_of(parse_settings(settings))) != 0)
        raise_comm(comSetCommStateFailed);
}

// Reads what waits, up to kReadPerWake: a line that never pauses still lets the window run
// between reads, and the notifier wakes again for the rest.
void MSComm::on_readable() {
    char buf[4096];
    bool got = false;
    for (qsizetype taken = 0; taken < kReadPerWake;) {
        const ssize_t n = ::read(line_.fd(), buf, sizeof buf);
        if (n > 0) {
            received_.append(buf, n);
            got = true;
            taken += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A raw line without a minimum count answers 0 when nothing is waiting; a line that
        // woke us with nothing to read has hung up.
        if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
            (n == 0 && !got && hung_up(line_.fd()))) {
            // The far end went away (a hung-up line): stop watching until the port is reopened.
            if (read_notifier_) read_notifier_->setEnabled(false);
        }
        break;
    }
    if (got && r_threshold_ > 0 && received_.size() >= r_threshold_) {
        comm_event_ = comEvReceive;
        emit OnComm();
    }
}

void MSComm::on_writable() {
    while (!pending_out_.isEmpty() && line_.fd() >= 0) {
        const ssize_t n = ::write(line_.fd(), pending_out_.constData(), pending_out_.size());
        if (n > 0) {
            pending_out_.remove(0, n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        pending_out_.clear();  // the line is gone; what could not be written is dropped
    }
    if (write_notifier_) write_notifier_->setEnabled(!pending_out_.isEmpty());
}

}  // namespace vb
