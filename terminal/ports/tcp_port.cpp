#include "tcp_port.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "controls/vb_error.h"
#include "controls/vb_runtime.h"

namespace morvane {

namespace {

QString socket_status_text(int state) {
    switch (state) {
    case vb::sckClosed: return QStringLiteral("Socket Closed");
    case vb::sckOpen: return QStringLiteral("Socket Open");
    case vb::sckListening: return QStringLiteral("Socket Listening");
    case vb::sckConnectionPending: return QStringLiteral("Socket Connection Pending");
    case vb::sckResolvingHost: return QStringLiteral("Socket Resolving host");
    case vb::sckHostResolved: return QStringLiteral("Socket Host resolved");
    case vb::sckConnecting: return QStringLiteral("Socket Connecting");
    case vb::sckConnected: return QStringLiteral("Socket Connected");
    case vb::sckClosing: return QStringLiteral("Socket Peer is closing the connection");
    default: return QStringLiteral("");
    }
}

bool ends_line(const QString& s) {
    return s.endsWith(u'\r') || s.endsWith(u'\n');
}

}  // namespace

TcpPort::TcpPort(vb::Winsock& socket, Options options, std::function<bool()> cancelled,
                 QObject* parent)
    : Port(parent), socket_(socket), options_(options), cancelled_(std::move(cancelled)) {
    quiet_.setEnabled(false);
    quiet_.setInterval(kTcpJoinQuietMs);
    connect(&quiet_, &vb::Timer::tick, this, [this] { quiet_tick(); });
    part_quiet_.setEnabled(false);
    part_quiet_.setInterval(kReplyQuietMs);
    connect(&part_quiet_, &vb::Timer::tick, this, [this] {
        part_quiet_.setEnabled(false);
        split_waiting_ = false;  // the part's reply without a line end is complete
    });
}

void TcpPort::connect_to(const QString& address, const QString& port) {
    if (connected()) return;
    socket_.setRemoteHost(address);
    if (!vb::IsNumeric(port)) vb::RaiseError(vb::kErrTypeMismatch);
    socket_.setRemotePort(vb::CLng(vb::Val(port)));
    disconnect();
    socket_.Connect();
}

void TcpPort::disconnect() {
    // Close brings the control to state 0; the bound only guards against a control that won't.
    for (int tries = 0; socket_.State() != vb::sckClosed && tries < 100; ++tries) socket_.Close();
}

bool TcpPort::take_port_field(const QString& text) {
    if (connected()) return false;
    if (text.isEmpty() || !vb::IsNumeric(text)) return true;
    const double port = std::nearbyint(vb::Val(text));
    if (port >= 0 && port <= 65535) socket_.setRemotePort(static_cast<long>(port));
    return true;
}

// A send ends what is held: it is shown, but it is no reply to the command going out.
void TcpPort::end_reply() {
    unsent_parts_ = 0;
    if (!options_.join_lines) return;
    quiet_.setEnabled(false);
    const bool extends = std::exchange(reply_open_, false);
    if (held_.isEmpty()) return;
    emit piece_arrived({std::exchange(held_, {}), extends, false, 0, /*stale=*/true});
}

void TcpPort::send(const QString& command) {
    if (options_.split) send_split(command);
    else socket_.SendData(command + vb::vbCr);
}

// Each part before a ";" goes out alone and waits for its reply, complete at its line end or
// once no piece of it has come for kReplyQuietMs, as a list step's. The wait also ends when
// the socket leaves the connected state, the window unloads or the time-out passes with no
// reply begun; in those cases the remaining parts are dropped.
void TcpPort::send_split(QString s) {
    const QString semicolon = QStringLiteral(";");
    while (s.contains(semicolon)) {
        const qsizetype at = s.indexOf(semicolon);
        socket_.SendData(s.left(at) + vb::vbCr);
        split_waiting_ = true;
        part_began_ = false;
        vb::WaitUntil([&] { return !split_waiting_ || !connected() || cancelled_(); },
                      kSplitPartReplyTimeoutMs);
        part_quiet_.setEnabled(false);
        const bool answered = !split_waiting_ || (part_began_ && connected() && !cancelled_());
        split_waiting_ = false;
        if (!answered) {
            unsent_parts_ = s.mid(at + 1).count(semicolon) + 1;
            return;
        }
        s = s.mid(at + 1);
    }
    socket_.SendData(s + vb::vbCr);
}

// The socket's state, and until the next send what a split send had to leave unsent.
QString TcpPort::status() const {
    QString text = socket_status_text(socket_.State());
    if (unsent_parts_ == 0) return text;
    if (!text.isEmpty()) text += QStringLiteral("; ");
    return text + QStringLiteral("no reply: %1 %2 not sent")
                      .arg(unsent_parts_)
                      .arg(unsent_parts_ == 1 ? QStringLiteral("part") : QStringLiteral("parts"));
}

void TcpPort::on_data() {
    QString data;
    socket_.GetData(data);
    if (options_.join_lines) return on_joined_data(std::move(data));
    line_end_.drop_its_lf(data);
    if (data.isEmpty()) return;
    line_end_.ends_with(data);
    // A part's reply does not complete the command's: at its line end, or once the peer is
    // quiet, it ends the wait of the split send.
    const bool part_reply = split_waiting_;
    if (part_reply) {
        part_began_ = true;
        part_quiet_.setEnabled(false);  // each piece restarts the count
        if (ends_line(data)) split_waiting_ = false;
        else part_quiet_.setEnabled(true);
    }
    const bool ended = !part_reply && ends_line(data);
    data.remove(u'\r');  // a part's line end would land inside the row's reply
    data.remove(u'\n');
    emit piece_arrived({data, true, ended});
}

// A joined reply shows in place of the last one, so it is joined up to its line end (CR, LF
// or CR LF) first: one that arrives in pieces shows whole. What is held has no line end; it
// shows once the peer is quiet or the box's worth has come, and what comes after a reply shown
// so goes on after it.
void TcpPort::on_joined_data(QString data) {
    if (data.isEmpty()) return;
    line_end_.drop_its_lf(data);  // ends the last reply
    line_end_.ends_with({});
    const qsizetype end = std::max(data.lastIndexOf(u'\r'), data.lastIndexOf(u'\n'));
    if (end >= 0) {
        QString reply = std::exchange(held_, data.mid(end + 1)) + data.left(end + 1);
        line_end_.ends_with(reply);
        reply.chop(reply.endsWith(vb::vbCrLf) ? 2 : 1);
        show_joined(vb::Replace(reply, vb::vbCrLf, QString()), /*ended=*/true);
    } else {
        held_ += data;
    }
    if (held_.size() >= options_.hold_limit) show_joined(std::exchange(held_, {}), false);
    quiet_.setEnabled(false);  // each piece restarts the count
    quiet_.setEnabled(!held_.isEmpty());
}

void TcpPort::show_joined(const QString& text, bool ended) {
    const bool extends = std::exchange(reply_open_, !ended);
    emit piece_arrived({text, extends, ended});
}

// The peer went quiet without a line end: what came is the reply so far.
void TcpPort::quiet_tick() {
    quiet_.setEnabled(false);
    if (!held_.isEmpty()) show_joined(std::exchange(held_, {}), false);
}

}  // namespace morvane
