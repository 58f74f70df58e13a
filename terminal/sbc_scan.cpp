// The calibration scans: every channel's DAC and ADC constants read back into the grid and,
// for Scan All, one meter reading per channel; and the channel selector of the calibration
// frame ("< CH", "CH >", the grid click).
#include "controls/vb_error.h"
#include "controls/vb_runtime.h"
#include "frm_sbc.h"
#include "main_window.h"
#include "module1.h"
#include "sbc_text.h"

namespace morvane {

namespace {

// A check found "Cancel Scan": the channel loop ends.
struct ScanCancelled {};

QString five_decimals(const QString& text) {
    return vb::Format5(LeadingValue(text));
}

}  // namespace

void frmSBC::cmdScan_Click() {
    scan(true);
}

void frmSBC::cmdScanCals_Click() {
    scan(false);
}

void frmSBC::scan(bool with_meter) {
    auto check = [this] {
        if (CancelScan) throw ScanCancelled{};
    };
    auto wait = [&](int ms) {
        PauseMS(ms);
        check();
    };
    vb::FlexGrid& grid = *MSFlexGrid1;
    auto write_down = [&grid](const QString& text) {
        grid.setText(text);
        grid.setRow(grid.Row() + 1);
    };
    CancelScan = false;
    vb::SetMousePointer(*this, vb::vbHourglass);
    try {
        for (int c = 1; c <= 8; ++c)
            for (int r = 1; r <= 7; ++r) grid.setTextMatrix(r, c, QString());
        for (int c = 0; c <= 7; ++c) {
            wait(100);
            QString command = QStringLiteral("DAC? ") + vb::Str(c);
            OutputToSbc(command);
            QString reply;
            wait(100);
            InputFromSbc(reply);
            grid.setCol(c + 1);
            grid.setRow(1);
            for (bool first = true; reply.contains(u','); first = false) {
                const qsizetype comma = reply.indexOf(u',');
                // Scan Calibrations Only keeps no DAC value.
                write_down(first && !with_meter ? QString() : five_decimals(reply.left(comma + 1)));
                reply = reply.mid(comma + 1);
            }
            wait(100);
            command = QStringLiteral("ADC? ") + vb::Str(c);
            OutputToSbc(command);
            reply.clear();
            wait(300);
            InputFromSbc(reply);
            for (int field = 0; field < 3; ++field) {
                const qsizetype comma = reply.indexOf(u',');
                QString cell;
                if (comma >= 0) {
                    cell = five_decimals(reply.left(comma));
                    reply = reply.mid(comma + 1);
                } else if (!reply.isEmpty()) {
                    cell = five_decimals(reply);
                    reply.clear();
                }
                if (field == 0 && !with_meter) cell.clear();  // nor an ADC value
                write_down(cell);
            }
            check();
            if (with_meter) {
                vb::MsgBox(QStringLiteral("Move Keithly sensor to channel ") + QString::number(c),
                           vb::vbOKOnly, this);
                check();
                // A meter that gave no number leaves its cell empty, not a 0 as if measured.
                const auto reading = Module1::LeadingNumber(scan_meter_reply());
                grid.setText(reading ? vb::Format5(*reading) : QString());
            } else {
                grid.setText(QString());
            }
            wait(100);
        }
    } catch (const ScanCancelled&) {
    } catch (const vb::VbError& e) {
        CancelScan = false;
        vb::SetMousePointer(*this, vb::vbDefault);
        ShowError(e.number(), e.description());
        return;
    }
    vb::SetMousePointer(*this, vb::vbDefault);
    CancelScan = false;
}

// One meter query of a scan: the control borrowed from its saved address for the meter and
// pointed back on every way out. The query always takes the exchange's GPIB branch, whatever
// the board's link: over RS-232 or TCP/IP "data?" would go to the board.
QString frmSBC::scan_meter_reply() {
    vb::KDXControl& control = *main_.KDXControl1;
    GpibBorrow borrow(main_);
    const QString saved = control.IOAddress();
    QString reply;
    try {
        control.setIOAddress(QStringLiteral("GPIB0::") + vb::Trim(cboMeasInstAdrGpib->Text()));
        control.OpenSession();
        PauseMS(100);
        if (CancelScan) throw ScanCancelled{};
        forced_link_ = kLinkIeee;
        QString command = QStringLiteral("data?");
        OutputToSbc(command);
        PauseMS(100);
        if (CancelScan) throw ScanCancelled{};
        InputFromSbc(reply);
        forced_link_ = -1;
        PauseMS(100);
        if (CancelScan) throw ScanCancelled{};
    } catch (...) {
        forced_link_ = -1;
        Module1::restore_address(control, saved, /*quiet=*/true);
        throw;
    }
    Module1::restore_address(control, saved, /*quiet=*/false);
    return reply;
}

void frmSBC::cmdInc_Click() {
    const double channel = LeadingValue(txtChannel->Text());
    if (channel < 7) txtChannel->setText(ShortestText(channel + 1));
}

void frmSBC::cmdDec_Click() {
    const double channel = LeadingValue(txtChannel->Text());
    if (channel > 0) txtChannel->setText(ShortestText(channel - 1));
}

void frmSBC::MSFlexGrid1_Click() {
    txtChannel->setText(QString::number(MSFlexGrid1->Col() - 1));
}

}  // namespace morvane
