// The Digital I/O tab: the direction and data registers of the board's four ports, in
// hexadecimal or decimal units, the 8-bit converter, and the pin panel of port 0 in the
// single-letter command set.
#include <QCoreApplication>
#include <QEvent>
#include <QLayout>

#include "controls/vb_error.h"
#include "controls/vb_runtime.h"
#include "frm_sbc.h"
#include "sbc_text.h"

namespace morvane {

namespace {

const QString kInvalid = QStringLiteral("Error: data is invalid.");

// A register value of the box in hexadecimal units, as decimal digits; empty when refused.
QString hex_register_value(const QString& t) {
    const int32_t n = vb::CLngHex(vb::Trim(t));
    if (n > 255 || n < 0) return {};
    if (n == 0 && t != QLatin1String("0") && t != QLatin1String("00")) return {};
    return QString::number(n);
}

}  // namespace

void frmSBC::write_register(bool direction, int port, const QString& t) {
    try {
        QString value;
        if (IoUnits == 0) {
            value = hex_register_value(t);
        } else if (vb::IsNumeric(t) && vb::Val(t) >= 0 && vb::Val(t) <= 255) {
            value = direction ? vb::Trim(t) : t;
        }
        if (value.isEmpty()) {
            vb::MsgBox(kInvalid, vb::vbOKOnly, this);
            return;
        }
        QString command = (direction ? QStringLiteral("PORT:DIR ") : QStringLiteral("PORT:DATA ")) +
                          vb::Str(port) + u',' + value + vb::vbCr;
        OutputToSbc(command);
    } catch (const vb::VbError& e) {
        if (e.number() == vb::kErrTypeMismatch) {
            vb::MsgBox(QStringLiteral("Error: Invalid data."), vb::vbOKOnly, this);
            return;
        }
        // Any other failure, a link error above all, must not pass for a write done.
        ShowError(e.number(), e.description());
    }
}

void frmSBC::read_register(bool direction, int port) {
    QString command = direction ? QStringLiteral("PORT:DIR? ") + vb::Str(port)
                                : QStringLiteral("PORT:DATA? ") + QString::number(port);
    command += vb::vbCr;
    OutputToSbc(command);
    PauseMS(25);
    QString reply;
    InputFromSbc(reply);
    const double number = LeadingValue(reply);
    const QString shown = IoUnits == 0 ? vb::Hex(vb::CLng(number)) : ShortestText(number);
    (direction ? txtDirIoRead[port] : lblReadIo[port])->setText(shown);
}

void frmSBC::cmdWriteDirIo_Click(int Index) {
    write_register(true, Index, txtDirIo[Index]->Text());
}

void frmSBC::cmdReadDirIo_Click(int Index) {
    read_register(true, Index);
}

void frmSBC::cmdWriteIo_Click(int Index) {
    write_register(false, Index, txtWriteIo[Index]->Text());
}

void frmSBC::cmdReadIo_Click(int Index) {
    read_register(false, Index);
}

void frmSBC::optIoUnits_Click(int Index) {
    IoUnits = static_cast<int16_t>(Index);
    QString s;
    if (Index == 1) {
        s = QStringLiteral("255");
        lblIoRange->setText(QStringLiteral("Range: 0 to 255 decimal"));
    } else {
        s = QStringLiteral("FF");
        lblIoRange->setText(QStringLiteral("Range: 00 to FF hex"));
        chkBertan->setValue(0);  // its Click hides the pin panel
    }
    for (int p = 0; p < 4; ++p) {
        txtDirIo[p]->setText(s);
        txtDirIoRead[p]->setText(s);
        txtWriteIo[p]->setText(s);
        lblReadIo[p]->setText(s);
    }
}

void frmSBC::txtBin_KeyUp(int /*Index*/) {
    bool ok = true;
    int total = 0;
    for (int i = 0; i < 8; ++i) {
        const QString t = txtBin[i]->Text();
        const double bit = vb::IsNumeric(t) ? vb::Val(t) : -1;
        if (bit != 0 && bit != 1) ok = false;
        if (bit == 1) total += 1 << i;
    }
    lblBinVal->setText(ok ? QString::number(total) : QStringLiteral("X"));
    lblHexVal->setText(ok ? vb::Hex(static_cast<int32_t>(total)) : QStringLiteral("X"));
}

void frmSBC::chkBertan_Click() {
    const bool letters = chkBertan->Value() == 1;
    // The tab's layout places the panel; the window grows to show it whole, and goes back to
    // its width when the panel goes, unless the operator sized it meanwhile.
    if (letters && !fraPortPins->isVisible()) narrow_width_ = width();
    fraPortPins->setVisible(letters);
    // A changed size hint climbs one layout per round of posted requests: one round for each
    // widget between the panel and the window, so that the window's minimum and hint are the
    // new ones here, not only once the event loop has run (the window would then widen later
    // and keep that width).
    for (QWidget* w = fraPortPins; w != this; w = w->parentWidget())
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    layout()->activate();
    if (letters) {
        resize(size().expandedTo(sizeHint()));
        keep_on_screen();
        widened_width_ = width();
    } else if (narrow_width_ > 0 && width() == widened_width_) {
        resize(narrow_width_, height());
    }
    lblIoRange->setVisible(!letters);
    if (letters && !optIoUnits[1]->Value()) optIoUnits[1]->setValue(true);
    optIoUnits[0]->setEnabled(!letters);
}

void frmSBC::cmdH_Click(int Index) {
    QString command = QStringLiteral("H ") + QString::number(Index);
    OutputToSbc(command);
    cmdPortPinRead_Click(Index);
}

void frmSBC::cmdL_Click(int Index) {
    QString command = QStringLiteral("L ") + QString::number(Index);
    OutputToSbc(command);
    cmdPortPinRead_Click(Index);
}

void frmSBC::cmdPortPinWrite_Click(int Index) {
    const QString t = txtPortPinWrite[Index]->Text();
    if (!vb::IsNumeric(t)) return;
    const double level = vb::Val(t);
    if (level != 1 && level != 0) return;
    QString command =
        (level == 1 ? QStringLiteral("H ") : QStringLiteral("L ")) + QString::number(Index);
    OutputToSbc(command);
}

void frmSBC::cmdPortPinRead_Click(int Index) {
    lblPortPinRead[Index]->setText(QString());
    QString command = QStringLiteral("H? ") + QString::number(Index);
    OutputToSbc(command);
    PauseMS(250);
    QString reply;
    InputFromSbc(reply);
    lblPortPinRead[Index]->setText(vb::Trim(reply));
}

void frmSBC::cmdReadAllIo_Click() {
    for (int pin = 0; pin < 8; ++pin) cmdPortPinRead_Click(pin);
}

}  // namespace morvane
