// The one send routine, the shared command history and the loop controls.
#include "controls/vb_error.h"
#include "controls/vb_runtime.h"
#include "main_window.h"

namespace morvane {

namespace {
constexpr int kHistoryLimit = 21;
}

void Main::cmdSend_Click(int index) {
    try {
        const QString cr = vb::vbCr;
        switch (index) {
        case kRs485:
        case kRs232: {
            vb::MSComm& port = *MSComm1[index];
            if (!port.PortOpen()) {
                vb::MsgBox(
                    index == kRs485
                        ? QStringLiteral(
                              "The RS 485 port is not connected.  Please connect and try again.")
                        : QStringLiteral(
                              "The RS 232 port is not connected.  Please connect and try again."),
                    vb::vbOKOnly, this);
                TimerTransfer[index]->setEnabled(false);
                cmdStop_Click(index);
                return;
            }
            port.Input();  // what came before the command is not its reply
            txtIn[index]->setText(QString());
            AddToHistory(index);
            const QString frame = index == kRs485 ? QStringLiteral(">") + cboAddress485->Text() +
                                                        QStringLiteral(" ") + cboOut[index]->Text()
                                                  : cboOut[index]->Text();
            port.Output(frame + cr);
            TimerTransfer[index]->setEnabled(false);
            return;
        }
        case kIeee488:
            gpib_read_pending_ = true;
            txtIn[index]->setText(QString());
            AddToHistory(index);
            KDXControl1->WriteString(cboOut[index]->Text() + cr);
            gpib_reply_.clear();
            TimerTransfer[index]->setEnabled(false);
            return;
        default: {
            vb::Winsock& s = socket(index);
            if (s.State() != vb::sckConnected) {
                close_socket(s);
                vb::MsgBox(
                    index == kTcpIp1
                        ? QStringLiteral("TCP/IP1 is not connected.  Please connect and try again.")
                        : QStringLiteral(
                              "TCP/IP2 is not connected.  Please connect and try again."),
                    vb::vbOKOnly, this);
                TimerTransfer[index]->setEnabled(false);
                cmdStop_Click(index);
                return;
            }
            if (index == kTcpIp1) end_tcp1_reply();
            txtIn[index]->setText(QString());
            if (index == kTcpIp2) tcp2_unsent_parts_ = 0;
            AddToHistory(index);
            if (index == kTcpIp2) {
                send_split_tcp2(cboOut[index]->Text());
            } else {
                s.SendData(cboOut[index]->Text() + cr);
                TimerTransfer[index]->setEnabled(false);
            }
        }
        }
    } catch (const std::exception&) {
        vb::MsgBox(QStringLiteral("Error occurred in CmdSend"), vb::vbOKOnly, this);
    }
}

// Each part before a ";" goes out alone and waits for its reply. The wait ends when the
// reply comes, the socket leaves the connected state, the window unloads or the time-out
// passes; in the last three cases the remaining parts are dropped.
void Main::send_split_tcp2(QString s) {
    vb::Winsock& tcp = *tcpClient2;
    const QString semicolon = QStringLiteral(";");
    while (s.contains(semicolon)) {
        const qsizetype at = s.indexOf(semicolon);
        tcp.SendData(s.left(at) + vb::vbCr);
        TimerTransfer[kTcpIp2]->setEnabled(false);
        tcp2_reply_wait_ = true;
        vb::WaitUntil(
            [&] { return !tcp2_reply_wait_ || tcp.State() != vb::sckConnected || unloading_; },
            kTcp2PartReplyTimeoutMs);
        if (tcp2_reply_wait_) {
            tcp2_reply_wait_ = false;
            tcp2_unsent_parts_ = s.mid(at + 1).count(semicolon) + 1;
            lblStatus[kTcpIp2]->setText(tcp2_status_text());
            return;
        }
        s = s.mid(at + 1);
    }
    tcp.SendData(s + vb::vbCr);
    TimerTransfer[kTcpIp2]->setEnabled(false);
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
