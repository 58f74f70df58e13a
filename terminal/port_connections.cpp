// Connection fields per port, connect and disconnect, and what edits of the fields do.
#include "controls/vb_error.h"
#include "controls/vb_runtime.h"
#include "main_window.h"

namespace morvane {

namespace {

// Picks one field of an address split at "::": "GPIB0::5" gives "GPIB0" for part 0 and "5" for
// part 1. A missing field raises the subscript error.
QString address_part(const QString& io_address, int part) {
    const QStringList parts = vb::Split(io_address, QStringLiteral("::"));
    if (part >= parts.size()) vb::RaiseError(vb::kErrSubscript);
    return parts[part];
}

void set_bold(QWidget* w, bool bold) {
    QFont f = w->font();
    f.setBold(bold);
    w->setFont(f);
}

}  // namespace

void Main::InitConnectionDefaults() {
    const QString local = modWinsockAPI::LocalIPAddress(*sockets_);
    chkLog[kTcpIp1]->hide();
    Shape1[kTcpIp1]->hide();
    chkLog[kTcpIp2]->hide();
    txtAddress[kRs485]->setText(QString());
    cboAddress485->setText(cboAddress485->List(0));
    txtAddress[kIeee488]->setText(QStringLiteral("1"));
    txtAddress[kTcpIp1]->setText(local);
    txtAddress[kTcpIp2]->setText(local);
    // In port index order. The fields go through take_port_field, so filling them closes a serial
    // port that is open.
    const char* const ports[kPorts] = {"1", "1", "0", "5000", "5000"};
    for (int i = 0; i < kPorts; ++i)
        txtPort[i]->setText(QString::fromLatin1(ports[i]));  // each runs txtPort_Change
}

void Main::cmdConnect_Click(int index) {
    try {
        port(index).connect_to(txtAddress[index]->Text(), txtPort[index]->Text());
        // Stays inside the try: an address without "::" makes address_part raise, and the message
        // below then reports it.
        if (&port(index) == gpib_port_) show_gpib_address();
    } catch (const vb::VbError& e) {
        vb::MsgBox(QStringLiteral("Error occurred while trying to connect.") + vb::vbCrLf +
                       e.description(),
                   vb::vbOKOnly, this);
    }
}

// The IEEE 488 panel was shown: the tab takes the control's time-out and address.
void Main::show_gpib_address() {
    txtTimeout488->setText(QString::number(KDXControl1->Timeout()));
    cboIEEEPort->setText(address_part(KDXControl1->IOAddress(), 0));
    cboIEEEAddress->setText(address_part(KDXControl1->IOAddress(), 1));
    lblConnectString->setText(KDXControl1->IOAddress());
}

void Main::cmdDisconnect_Click(int index) {
    try {
        // Only the TCP ports ask for this. A serial port's loop box stays checked, so Timer1_Timer
        // sends again once that port is reconnected.
        if (port(index).disconnect_ends_loop()) chkLoop[index]->setValue(0);
        port(index).disconnect();
    } catch (const vb::VbError&) {
        vb::MsgBox(QStringLiteral("Error occurred while trying to disconnect.") + vb::vbCrLf +
                       QStringLiteral("Function cmdDisconnect"),
                   vb::vbOKOnly, this);
    }
}

// What an edit does depends on the port: a serial port closes and reads the number at its next
// connect, a TCP port that is not connected takes a number from 0 to 65535, and the GPIB port
// ignores it. Only a connected TCP port refuses, which brings the message; the typed text stays in
// the box.
void Main::txtPort_Change(int index) {
    if (port(index).take_port_field(txtPort[index]->Text())) return;
    vb::MsgBox(
        QStringLiteral("You are already connected.  To change the port number, you must first "
                       "disconnect."),
        vb::vbOKOnly, this);
}

void Main::txtPort_KeyDown(int index, int key_code) {
    if (key_code == vb::vbKeyReturn) cmdConnect_Click(index);
}

// Shows the same ">" that SerialPort::send puts before the address of an addressed command.
void Main::cboAddress485_Click() {
    lblPrefix->setText(QStringLiteral(">") + vb::Trim(cboAddress485->Text()));
}

void Main::cboIEEEPort_Click() {
    KDXControl1->setIOAddress(vb::Trim(cboIEEEPort->Text()) + QStringLiteral("::") +
                              vb::Trim(cboIEEEAddress->Text()));
    // Read back from the control, so the label shows the address it holds and not merely what the
    // boxes say.
    lblConnectString->setText(KDXControl1->IOAddress());
}

// The control takes board and address as one string, so a pick in either box sends both.
void Main::cboIEEEAddress_Click() {
    cboIEEEPort_Click();
}

// Typing into the board or address box is undone: the box shows the control's address again.
void Main::cboIEEEPort_Change() {
    // The setText below can raise this event again; the flag makes that nested run return at once.
    if (port_change_reentry_) return;
    const QStringList parts = vb::Split(KDXControl1->IOAddress(), QStringLiteral("::"));
    if (parts.size() < 2) return;
    port_change_reentry_ = true;
    cboIEEEPort->setText(parts[0]);
    port_change_reentry_ = false;
}

// Works as cboIEEEPort_Change does, for the second field, with a flag of its own so that undoing
// one box does not block the other.
void Main::cboIEEEAddress_Change() {
    if (address_change_reentry_) return;
    const QStringList parts = vb::Split(KDXControl1->IOAddress(), QStringLiteral("::"));
    if (parts.size() < 2) return;
    address_change_reentry_ = true;
    cboIEEEAddress->setText(parts[1]);
    address_change_reentry_ = false;
}

// Bold marks a time-out that is being edited; ApplyGpibTimeout takes the bold off again.
void Main::txtTimeout488_Click() {
    set_bold(txtTimeout488, true);
}

void Main::txtTimeout488_KeyDown(int key_code) {
    set_bold(txtTimeout488, true);
    if (key_code == vb::vbKeyReturn) ApplyGpibTimeout();
}

void Main::txtTimeout488_LostFocus() {
    ApplyGpibTimeout();
}

void Main::ApplyGpibTimeout() {
    const QString text = txtTimeout488->Text();
    // Text that is no number counts as 0 and so fails the range test, as "-5" and "60000" do; the
    // box then goes back to the control's present time-out. "2500" passes and is set.
    const double v = vb::IsNumeric(text) ? vb::Val(text) : 0;
    if (v > 0 && v < 60000) KDXControl1->setTimeout(vb::CLng(v));
    else txtTimeout488->setText(QString::number(KDXControl1->Timeout()));
    set_bold(txtTimeout488, false);
}

}  // namespace morvane
