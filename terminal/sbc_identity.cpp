// The board's identity: the serial number written behind the access code, and the board's
// network address.
#include <QRegularExpression>

#include "access_code.h"
#include "controls/vb_runtime.h"
#include "controls/widgets.h"
#include "frm_sbc.h"

namespace morvane {

namespace {

// A part of the serial number as a number: an optionally signed decimal number with
// optional point, fraction and exponent, blanks around it allowed.
std::optional<double> serial_part(const QString& text) {
    static const QRegularExpression number(
        QStringLiteral("^[+-]?(\\d+\\.?\\d*|\\.\\d+)([eE][+-]?\\d+)?$"));
    const QString t = vb::Trim(text);
    if (!number.match(t).hasMatch()) return std::nullopt;
    return t.toDouble();  // the C locale's reading: "." whatever the system's locale
}

bool serial_accepted(const QString& serial) {
    if (!serial.contains(u'/')) return false;
    const QStringList parts = vb::Split(serial, QStringLiteral("/"));
    const auto sequence = serial_part(parts[0]);
    const auto week = serial_part(parts[1]);
    return sequence && week && *sequence >= 0 && *sequence <= 99 && *week >= 0 && *week <= 9999;
}

}  // namespace

void frmSBC::txtSnPassword_KeyDown(int KeyCode, int /*Shift*/) {
    // Once open there is nothing left to check.
    if (KeyCode != vb::vbKeyReturn || cmdSetSN->isEnabled()) return;
    access_gate_.Check(txtSnPassword->Text());
}

void frmSBC::access_opened() {
    // A verdict that lands while the window unloads (its pauses run the event loop) is too late.
    if (Closing()) return;
    txtSN->setEnabled(true);
    cmdSetSN->setEnabled(true);
}

void frmSBC::cmdSetSN_Click() {
    if (!serial_accepted(txtSN->Text())) {
        vb::MsgBox(QStringLiteral("Syntax Error.  Send Canceled"), vb::vbOKOnly, this);
        return;
    }
    QString command = QStringLiteral(":CALibrate:PICSerialNumber ") + vb::Trim(txtSN->Text());
    OutputToSbc(command);
    vb::MsgBox(QStringLiteral("New serial number sent."), vb::vbOKOnly, this);
}

void frmSBC::cmdGetTcpip_Click() {
    QString command = QStringLiteral("TCPIP?");
    OutputToSbc(command);
    PauseMS(25);
    QString reply;
    InputFromSbc(reply);
    const qsizetype comma = reply.indexOf(u',');
    lblTcpip->setText(comma >= 0 ? reply.left(comma) : QStringLiteral("error"));
}

}  // namespace morvane
