// Replies from every port, the per-port status tick and the lights.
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

}  // namespace

void Main::MSComm1_OnComm(int index) {
    serial_port_[index]->on_comm();
}

void Main::tcpClient1_DataArrival(long) {
    tcp_port_[0]->on_data();
}

void Main::tcpClient2_DataArrival(long) {
    tcp_port_[1]->on_data();
}

void Main::reply_arrived(int index, const ReplyPiece& piece) {
    show_reply_piece(index, piece);
    emit replyShown(index, piece.text);
    if (!piece.stale) feed_transfer(index, piece);
}

// Every reply box that grows holds at most kReplyBoxLimit characters: a reply that runs on is
// cut into parts of that many and the box shows the part it has reached, so an arrival costs
// one box of text at most however long the reply.
void Main::show_reply_piece(int index, const ReplyPiece& piece) {
    vb::TextBox& box = *txtIn[index];
    if (piece.retract > 0)
        box.setText(box.Text().chopped(std::min(piece.retract, box.Text().size())));
    const qsizetype total = (piece.extends ? box.Text().size() : 0) + piece.text.size();
    if (total <= kReplyBoxLimit) {
        if (piece.extends) box.Append(piece.text);
        else box.setText(piece.text);
        return;
    }
    const qsizetype in_part = total % kReplyBoxLimit;
    box.setText(piece.text.right(in_part == 0 ? kReplyBoxLimit : in_part));
}

// A list step's reply goes into the row that sent its command while it comes; it is complete
// at its line end, or once no piece has come for kListReplyQuietMs. Then the step is done and
// the row takes nothing more.
void Main::feed_transfer(int index, const ReplyPiece& piece) {
    const bool feeds = state_.transfer_runs_on(index) && (index != kIeee488 || state_.gbGpibTick);
    if (!feeds) {
        if (!state_.transfer_running()) state_.gbReady = true;
        return;
    }
    if (reply_row_ == 0) return;  // the step is done: a late piece only shows
    WriteReplyToGrid(index);
    list_quiet_->setEnabled(false);
    if (piece.ended && !txtIn[index]->Text().isEmpty()) reply_complete(index);
    else list_quiet_->setEnabled(true);
}

void Main::reply_complete(int index) {
    list_quiet_->setEnabled(false);
    reply_row_ = 0;
    state_.gbReady = true;
    TimerTransfer[index]->setEnabled(true);
}

void Main::list_quiet_tick() {
    const int index = state_.transfer_port;
    if (index >= 0 && sending_[index]) return;  // the reply to the last part is what counts
    list_quiet_->setEnabled(false);
    if (reply_row_ != 0 && state_.transfer_running()) reply_complete(state_.transfer_port);
}

void Main::tcp_error(int index, const QString& description) {
    vb::MsgBox(QStringLiteral("Error") + description, vb::vbOKOnly, this);
    port(index).disconnect();
}

void Main::tcpClient1_Error(long, const QString& description) {
    tcp_error(kTcpIp1, description);
}

void Main::tcpClient2_Error(long, const QString& description) {
    tcp_error(kTcpIp2, description);
}

void Main::Timer1_Timer(int index) {
    Port& p = port(index);
    if (!p.tick()) return;
    if (const QString status = p.status(); !status.isNull()) lblStatus[index]->setText(status);
    if (!p.connected()) {
        CommLedOff(index);
    } else if (chkLoop[index]->Value() == 1) {
        BlinkCommLed(index);
        cmdSend_Click(index);
    }
}

void Main::HandleGpibResponse(int index) {
    const QString reply = gpib_port_->reply();
    CommLedOff(index);
    if (reply.isEmpty()) {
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
    reply_arrived(index, {without_cr_lf(reply), /*extends=*/false, /*ended=*/true});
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
