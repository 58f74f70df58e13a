// Replies from the four kinds of port, the per-port status tick and the lights.
#include <algorithm>
#include <utility>

#include "controls/vb_error.h"
#include "controls/vb_runtime.h"
#include "main_window.h"

namespace morvane {

namespace {

QString without_cr_lf(QString s) {
    s.remove(u'\r');
    s.remove(u'\n');
    return s;
}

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
    default: return {};
    }
}

}  // namespace

// A reply in pieces builds up in the box until the next send empties it: each arrival adds
// only its own piece. The RS-485 reply prefix goes wherever it stands, also when it is split
// between two arrivals, so the end of what is shown is taken in again.
void Main::MSComm1_OnComm(int index) {
    if (MSComm1[index]->CommEvent() != vb::comEvReceive) return;
    const bool feeds =
        state_.transfer_runs_on(index);  // replies on other ports leave the transfer alone
    if (feeds) TimerTransfer[index]->setEnabled(true);
    const QString piece = without_cr_lf(MSComm1[index]->Input());
    if (feeds || !state_.transfer_running()) state_.gbReady = true;
    const QString prefix = QStringLiteral("<") + cboAddress485->Text() + QStringLiteral(":");
    const QString shown = txtIn[index]->Text();
    const QString tail = shown.right(prefix.size() - 1);
    const QString joined = vb::Replace(tail + piece, prefix, QString());
    if (!joined.startsWith(tail)) txtIn[index]->setText(shown.chopped(tail.size()));
    show_reply_piece(index, joined.startsWith(tail) ? joined.mid(tail.size()) : joined, true);
    if (feeds && state_.gRow != 0) WriteReplyToGrid(index);
}

// Every reply box that grows holds at most kReplyBoxLimit characters: a reply that runs on is
// cut into parts of that many and the box shows the part it has reached, so an arrival costs
// one box of text at most however long the reply.
void Main::show_reply_piece(int index, const QString& piece, bool extends) {
    vb::TextBox& box = *txtIn[index];
    const qsizetype total = (extends ? box.Text().size() : 0) + piece.size();
    if (total <= kReplyBoxLimit) {
        if (extends) box.Append(piece);
        else box.setText(piece);
        return;
    }
    const qsizetype in_part = total % kReplyBoxLimit;
    box.setText(piece.right(in_part == 0 ? kReplyBoxLimit : in_part));
}

void Main::tcp_data_arrival(int index, const QString& piece, bool extends) {
    const bool feeds = state_.transfer_runs_on(index);
    if (feeds || !state_.transfer_running()) state_.gbReady = true;
    show_reply_piece(index, piece, extends);
    emit replyShown(index, piece);
    if (feeds && state_.gRow != 0) {
        TimerTransfer[index]->setEnabled(true);
        WriteReplyToGrid(index);
    }
}

// TCP/IP-1 shows a reply in place of the last one, so a reply is joined up to its line end
// (CR, LF or CR LF) first: one that arrives in pieces shows whole, and a list transfer or
// the board window never takes a piece of one for the whole. What is held has no line end.
// Held text shows once the peer is quiet or the box's worth has come; a reply shown so, without
// its line end, goes on in the box with what comes after it.
void Main::tcpClient1_DataArrival(long) {
    QString data;
    tcpClient1->GetData(data);
    if (data.isEmpty()) return;
    if (tcp1_after_cr_ && data.startsWith(u'\n')) data.remove(0, 1);  // ends the last reply
    tcp1_after_cr_ = false;
    const qsizetype end = std::max(data.lastIndexOf(u'\r'), data.lastIndexOf(u'\n'));
    if (end >= 0) {
        QString reply = std::exchange(tcp1_reply_, data.mid(end + 1)) + data.left(end + 1);
        tcp1_after_cr_ = reply.endsWith(u'\r');
        reply.chop(reply.endsWith(vb::vbCrLf) ? 2 : 1);
        show_tcp1_reply(vb::Replace(reply, vb::vbCrLf, QString()), /*ended=*/true);
    } else {
        tcp1_reply_ += data;
    }
    if (tcp1_reply_.size() >= kReplyBoxLimit) show_tcp1_reply(std::exchange(tcp1_reply_, {}), false);
    tcp1_quiet_->setEnabled(false);  // each piece restarts the count
    tcp1_quiet_->setEnabled(!tcp1_reply_.isEmpty());
}

void Main::show_tcp1_reply(const QString& text, bool ended) {
    tcp_data_arrival(kTcpIp1, text, /*extends=*/tcp1_reply_open_);
    tcp1_reply_open_ = !ended;
}

// The peer went quiet without a line end: what came is the reply so far.
void Main::tcp1_quiet_tick() {
    tcp1_quiet_->setEnabled(false);
    if (!tcp1_reply_.isEmpty()) show_tcp1_reply(std::exchange(tcp1_reply_, {}), false);
}

// A send ends what is held: it is shown, but it is no reply to the command going out.
void Main::end_tcp1_reply() {
    tcp1_quiet_->setEnabled(false);
    const bool extends = std::exchange(tcp1_reply_open_, false);
    if (tcp1_reply_.isEmpty()) return;
    const QString held = std::exchange(tcp1_reply_, {});
    show_reply_piece(kTcpIp1, held, extends);
    emit replyShown(kTcpIp1, held);
}

void Main::tcpClient2_DataArrival(long) {
    tcp2_reply_wait_ = false;  // ends the wait of a split send
    QString data;
    tcpClient2->GetData(data);
    tcp_data_arrival(kTcpIp2, vb::Replace(data, vb::vbCrLf, QString()), /*extends=*/true);
}

void Main::tcp_error(int index, const QString& description) {
    vb::MsgBox(QStringLiteral("Error") + description, vb::vbOKOnly, this);
    close_socket(socket(index));
}

void Main::tcpClient1_Error(long, const QString& description) {
    tcp_error(kTcpIp1, description);
}

void Main::tcpClient2_Error(long, const QString& description) {
    tcp_error(kTcpIp2, description);
}

void Main::Timer1_Timer(int index) {
    switch (index) {
    case kRs485:
    case kRs232:
        if (MSComm1[index]->PortOpen()) {
            lblStatus[index]->setText(QStringLiteral("Port Open"));
            if (chkLoop[index]->Value() == 1) {
                BlinkCommLed(index);
                cmdSend_Click(index);
            }
        } else {
            lblStatus[index]->setText(QStringLiteral("Port Closed"));
            CommLedOff(index);
        }
        return;
    case kIeee488:
        if (GpibBorrowed()) return;  // another window has the control; next tick
        if (gpib_read_pending_) {
            QString reply;
            try {
                KDXControl1->ReadString(reply);
            } catch (const vb::VbError&) {
                reply.clear();  // a failed read is a read that got nothing
            }
            gpib_reply_ = reply;
            HandleGpibResponse(kIeee488);
            CommLedOff(kIeee488);
        } else if (chkLoop[kIeee488]->Value() == 1) {
            BlinkCommLed(kIeee488);
            cmdSend_Click(kIeee488);
        }
        return;
    default: {
        vb::Winsock& s = socket(index);
        if (s.State() != vb::sckConnected) {
            CommLedOff(index);
        } else if (chkLoop[index]->Value() == 1) {
            BlinkCommLed(index);
            cmdSend_Click(index);
        }
        lblStatus[index]->setText(index == kTcpIp2 ? tcp2_status_text()
                                                   : socket_status_text(s.State()));
    }
    }
}

// The socket's state, and until the next send what a split send had to leave unsent.
QString Main::tcp2_status_text() const {
    QString text = socket_status_text(tcpClient2->State());
    if (tcp2_unsent_parts_ == 0) return text;
    if (!text.isEmpty()) text += QStringLiteral("; ");
    return text +
           QStringLiteral("no reply: %1 %2 not sent")
               .arg(tcp2_unsent_parts_)
               .arg(tcp2_unsent_parts_ == 1 ? QStringLiteral("part") : QStringLiteral("parts"));
}

void Main::HandleGpibResponse(int index) {
    gpib_read_pending_ = false;
    if (gpib_reply_.isEmpty()) {
        const QString timeout = QString::number(KDXControl1->Timeout());
        if (state_.transfer_runs_on(index)) {
            txtIn[index]->setText(QStringLiteral("Timed Out: ") + timeout + QStringLiteral(" ms."));
            ResetTransferData(index);
            return;
        }
        if (state_.gbLoopActive) {
            txtIn[index]->setText(QStringLiteral("Loop timed out: ") + timeout +
                                  QStringLiteral(" ms."));
            chkLoop[kIeee488]->setValue(0);
            chkLoop[kIeee488]->setValue(1);
            return;
        }
    }
    txtIn[index]->setText(without_cr_lf(gpib_reply_));
    if (state_.gbGpibTick && state_.transfer_runs_on(index)) {
        state_.gbReady = true;
        TimerTransfer[index]->setEnabled(true);
        if (state_.gRow != 0) WriteReplyToGrid(index);
    }
}

void Main::BlinkCommLed(int index) {
    shpComm[index]->setFillColor(shpComm[index]->FillColor() != kLightOn ? kLightOn : kLightOff);
}

void Main::CommLedOff(int index) {
    shpComm[index]->setFillColor(kLightOff);
}

void Main::TimerLED_Timer() {
    const int t = SSTab1->Tab();
    if (!led_toggle_) {
        Shape1[t]->setFillColor(kLightOff);
        led_toggle_ = true;
        TimerLED->setEnabled(false);
    } else {
        Shape1[t]->setFillColor(kLightOn);
        led_toggle_ = false;
    }
}

}  // namespace morvane
