#include "serial_port.h"

#include "controls/vb_runtime.h"

namespace morvane {

SerialPort::SerialPort(vb::MSComm& comm, std::function<QString()> address, bool addressed,
                       QObject* parent)
    : Port(parent), comm_(comm), address_(std::move(address)), addressed_(addressed) {}

void SerialPort::connect_to(const QString&, const QString& port) {
    if (comm_.PortOpen()) return;
    comm_.setCommPort(vb::CInt(vb::Val(port)));
    comm_.setPortOpen(true);
    comm_.setInputLen(0);
    comm_.setRThreshold(1);
}

void SerialPort::disconnect() {
    if (comm_.PortOpen()) comm_.setPortOpen(false);
}

bool SerialPort::take_port_field(const QString&) {
    disconnect();  // the new number counts at the next connect
    return true;
}

void SerialPort::end_reply() {
    comm_.Input();
    tail_.clear();
}

void SerialPort::send(const QString& command) {
    const QString frame =
        addressed_ ? QStringLiteral(">") + address_() + QStringLiteral(" ") + command : command;
    comm_.Output(frame + vb::vbCr);
}

QString SerialPort::status() const {
    return comm_.PortOpen() ? QStringLiteral("Port Open") : QStringLiteral("Port Closed");
}

// The prefix goes wherever it stands, also when split between two arrivals: the end of what
// was shown is taken in again, and taken back when it turns out to start a prefix.
void SerialPort::on_comm() {
    if (comm_.CommEvent() != vb::comEvReceive) return;
    QString raw = comm_.Input();
    line_end_.drop_its_lf(raw);
    if (raw.isEmpty()) return;
    line_end_.ends_with(raw);
    const bool ended = raw.endsWith(u'\r') || raw.endsWith(u'\n');
    raw.remove(u'\r');
    raw.remove(u'\n');
    const QString prefix = QStringLiteral("<") + address_() + QStringLiteral(":");
    const QString joined = vb::Replace(tail_ + raw, prefix, QString());
    ReplyPiece piece{joined, true, ended};
    if (joined.startsWith(tail_)) piece.text = joined.mid(tail_.size());
    else piece.retract = tail_.size();
    tail_ = (piece.retract ? joined : tail_ + piece.text).right(prefix.size() - 1);
    emit piece_arrived(piece);
}

}  // namespace morvane
