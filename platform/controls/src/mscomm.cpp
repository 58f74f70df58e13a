#include "controls/mscomm.h"

#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "controls/vb_error.h"
#include "registry.h"
#include "controls/vb_runtime.h"
#include "serial_speed.h"

namespace vb {

namespace {

const std::map<int, speed_t> kStandardSpeeds = {{110, B110},     {300, B300},      {600, B600},
                                                {1200, B1200},   {2400, B2400},    {4800, B4800},
                                                {9600, B9600},   {19200, B19200},  {38400, B38400},
                                                {57600, B57600}, {115200, B115200}};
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
    const QByteArray path = ComPortDevice(comm_port_).toLocal8Bit();
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT || e == ENXIO || e == ENODEV) raise_comm(comInvalidPortNumber);
        raise_comm(comPortNotAvailable);
    }
    if (ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY) {
        ::close(fd);
        raise_comm(comPortNotAvailable);
    }
    fd_ = fd;
    try {
        apply_settings(settings_);
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
    tcflush(fd_, TCIOFLUSH);
    read_notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(read_notifier_.get(), &QSocketNotifier::activated, this, &MSComm::on_readable);
    write_notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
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
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    received_.clear();
    pending_out_.clear();
}

void MSComm::apply_settings(const QString& settings) {
    const LineSettings s = parse_settings(settings);
    termios tio{};
    if (tcgetattr(fd_, &tio) != 0) raise_comm(comSetCommStateFailed);
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    switch (s.data_bits) {
    case 5: tio.c_cflag |= CS5; break;
    case 6: tio.c_cflag |= CS6; break;
    case 7: tio.c_cflag |= CS7; break;
    case 8: tio.c_cflag |= CS8; break;
    default: raise_comm(comSetCommStateFailed);  // 4 data bits: no such line on this system
    }
    switch (s.parity) {
    case 'E': tio.c_cflag |= PARENB; break;
    case 'O': tio.c_cflag |= PARENB | PARODD; break;
    case 'M': tio.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case 'S': tio.c_cflag |= PARENB | CMSPAR; break;
    default: break;
    }
    if (s.stop_bits != u"1") tio.c_cflag |= CSTOPB;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    const auto standard = kStandardSpeeds.find(s.baud);
    if (standard != kStandardSpeeds.end()) {
        cfsetispeed(&tio, standard->second);
        cfsetospeed(&tio, standard->second);
    }
    if (tcsetattr(fd_, TCSANOW, &tio) != 0) raise_comm(comSetCommStateFailed);
    if (standard == kStandardSpeeds.end() && !detail::set_any_speed(fd_, s.baud))
        raise_comm(comSetCommStateFailed);
}

void MSComm::on_readable() {
    char buf[4096];
    bool got = false;
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
            received_.append(buf, n);
            got = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A raw line without a minimum count answers 0 when nothing is waiting; a line that
        // woke us with nothing to read has hung up.
        if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
            (n == 0 && !got && hung_up(fd_))) {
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
    while (!pending_out_.isEmpty() && fd_ >= 0) {
        const ssize_t n = ::write(fd_, pending_out_.constData(), pending_out_.size());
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
