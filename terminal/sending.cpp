// The one send routine, the shared command history and the loop controls.
#include <QScopedValueRollback>

#include "controls/vb_error.h"
#include "controls/vb_runtime.h"
#include "main_window.h"

namespace morvane {

namespace {
constexpr int kHistoryLimit = 21;

const char* const kNotConnected[kPorts] = {
    "The RS 485 port is not connected.  Please connect and try again.",
    "The RS 232 port is not connected.  Please connect and try again.",
    "",
    "TCP/IP1 is not connected.  Please connect and try again.",
    "TCP/IP2 is not connected.  Please connect and try again.",
};

}  // namespace

void Main::cmdSend_Click(int index) {
    // The last command still goes out: a key or click meanwhile would interleave with it.
    if (sending_[index]) return;
    try {
        Port& p = port(index);
        if (!p.connected()) {
            p.disconnect();
            vb::MsgBox(QString::fromLatin1(kNotConnected[index]), vb::vbOKOnly, this);
            TimerTransfer[index]->setEnabled(false);
            cmdStop_Click(index);
            return;
        }
        p.end_reply();  // what came before the command is not its reply
        txtIn[index]->setText(QString());
        // A send on another tab leaves the transfer's step waiting for its own reply.
        if (state_.transfer_runs_on(index)) {
            list_quiet_->setEnabled(false);
            reply_row_ = state_.gRow;
        }
        AddToHistory(index);
        {
            // A send that waits (a split one) pumps events: the transfer holds meanwhile.
            const QScopedValueRollback<bool> sending(sending_[index], true);
            p.send(cboOut[index]->Text());
        }
        // The earlier parts' replies are in the row; the step now waits for the last part's.
        if (state_.transfer_runs_on(index)) list_quiet_->setEnabled(false);
        TimerTransfer[index]->setEnabled(false);
        if (const QString status = p.status(); !status.isNull()) lblStatus[index]->setText(status);
    } catch (const std::exception&) {
        vb::MsgBox(QStringLiteral("Error occurred in CmdSend"), vb::vbOKOnly, this);
    }
}

void Main::AddToHistory(int index) {
    vb::ComboBox& box = *cboOut[index];
    if (box.ListCount() >= kHistoryLimit) box.RemoveItem(0);
    const QString text = box.Text();
    if (text.isEmpty()) return;
    for (int k = 0; k < box.ListCount(); ++k)
        if (box.List(k) == text) return;
    box.AddItem(text);
    // The other boxes take the same items but keep their own command: a tab that loops goes
    // on sending what it shows.
    for (int j = 0; j < kPorts; ++j) {
        if (j == index) continue;
        cboOut[j]->ClearItems();
        for (int k = 0; k < box.ListCount(); ++k) cboOut[j]->AddItem(box.List(k));
    }
}

void Main::cmdIDN_Click(int index) {
    const QString kept = cboOut[index]->Text();
    cboOut[index]->setText(QStringLiteral("*IDN?"));
    cmdSend_Click(index);
    cboOut[index]->setText(kept);
}

void Main::cmdSystErr_Click(int index) {
    const QString kept = cboOut[index]->Text();
    cboOut[index]->setText(QStringLiteral("syst:err?"));
    cmdSend_Click(index);
    cboOut[index]->setText(kept);
}

void Main::cboOut_KeyDown(int index, int key_code) {
    if (key_code == vb::vbKeyReturn) cmdSend_Click(index);
}

void Main::cboMs_Click(int index) {
    Timer1[index]->setInterval(vb::CLng(vb::Val(cboMs[index]->Text())));
}

void Main::chkLoop_Click(int index) {
    if (chkLoop[index]->Value() == 0) CommLedOff(index);
    // The loop cannot be switched on during a list transfer (unchecking runs this again).
    if (state_.transfer_running()) chkLoop[index]->setValue(0);
    // The GPIB loop flag follows the box on every change, also one made by a transfer start,
    // so a later time-out cannot restart a loop that was switched off.
    if (index == kIeee488) state_.gbLoopActive = chkLoop[kIeee488]->Value() == 1;
}

}  // namespace morvane
