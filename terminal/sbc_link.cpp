// The maintenance window's life and its one-command exchange with the board over Main's
// ports; Main's menu item that opens and closes it.
#include <QHeaderView>
#include <QEvent>
#include <QLayout>
#include <algorithm>
#include <optional>

#include "controls/clock.h"
#include "controls/vb_error.h"
#include "controls/vb_runtime.h"
#include "frm_sbc.h"
#include "main_window.h"
#include "mod_sbc.h"

namespace morvane {

namespace {

const char* const kRowLabels[8] = {"",          "DAC Value", "DAC Gain",   "DAC Offset",
                                   "ADC Value", "ADC Gain",  "ADC Offset", "Keithley   "};
constexpr int kGridCols = 9, kGridRows = 8;
constexpr int kChannelColTwips = 960, kLabelColTwips = 1120;

// Pumps the window events once, as a nested wait.
void pump_once() {
    vb::NestedWaits::Scope scope;
    vb::clock().pump_events(0);
}

// The calibration grid shows all its rows and columns without scrolling.
void fit_grid(vb::FlexGrid& grid) {
    // Row 0 and column 0 are the grid's headers.
    int width = 2 * grid.frameWidth() + grid.verticalHeader()->width();
    int height = 2 * grid.frameWidth() + grid.horizontalHeader()->sizeHint().height();
    for (int c = 0; c < grid.columnCount(); ++c) width += grid.columnWidth(c);
    for (int r = 0; r < grid.rowCount(); ++r) height += grid.rowHeight(r);
    grid.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    grid.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    grid.setFixedSize(width, height);
}

}  // namespace

int32_t frmSBC::MS_TIMER() {
    return vb::MS_TIMER();
}

void frmSBC::PauseMS(const int32_t& ms) {
    vb::PauseMS(ms);
}

void frmSBC::Form_Load() {
    modSBC::ClearReportInfo();
    for (int r = 1; r <= 7; ++r) RowLabels[r] = QLatin1String(kRowLabels[r]);
    SetUpGrid();
    for (vb::ComboBox* box : {cboChannel[0], cboChannel[1], cboChannelSet[0], cboChannelSet[1]})
        box->setText(QStringLiteral("0"));
    // The panels follow the bar's width and never hold the window wider than it is.
    StatusBar1->setSizePolicy(QSizePolicy::Ignored, StatusBar1->sizePolicy().verticalPolicy());
    fit_status_panels();
    StatusBar1->installEventFilter(this);
    optDacUnits[1]->setValue(true);
    optIoUnits[1]->setValue(true);
    OptSbcCommMeth[kLinkIeee]->setValue(true);
    SbcCommMeth = kLinkIeee;
    IoUnits = 1;
    DacUnits = 1;
    cboMeasInstAdrGpib->setText(QStringLiteral("16"));
    // Sized to all it shows once its fonts and styles are final, as far as the screen allows:
    // its contents scroll, so no minimum holds it larger.
    ensurePolished();
    layout()->invalidate();
    layout()->activate();
    resize(sizeHint());
}

void frmSBC::fit_status_panels() {
    const int panel = std::max(StatusBar1->Width() / 2 - 10, 0);
    StatusBar1->Panels(1).setWidth(panel);
    StatusBar1->Panels(2).setWidth(panel);
}

bool frmSBC::eventFilter(QObject* watched, QEvent* event) {
    if (watched == StatusBar1 && event->type() == QEvent::Resize) fit_status_panels();
    return SideWindow::eventFilter(watched, event);
}

void frmSBC::SetUpGrid() {
    MSFlexGrid1->setCols(kGridCols);
    MSFlexGrid1->setRows(kGridRows);
    for (int r = 1; r <= 7; ++r) MSFlexGrid1->setTextMatrix(r, 0, RowLabels[r]);
    for (int c = 1; c <= 8; ++c) {
        MSFlexGrid1->setTextMatrix(0, c, QStringLiteral("Chan") + QString::number(c - 1));
        MSFlexGrid1->setColWidth(c, kChannelColTwips);
    }
    MSFlexGrid1->setRow(0);
    MSFlexGrid1->setCol(0);
    MSFlexGrid1->setColWidth(0, kLabelColTwips);
    fit_grid(*MSFlexGrid1);
}

void frmSBC::OptSbcCommMeth_Click(int Index) {
    SbcCommMeth = static_cast<int16_t>(Index);
}

void frmSBC::CallOptSbcCommMeth(const int16_t& Index) {
    if (Index < 0 || Index > 2) vb::RaiseError(vb::kErrSubscript);
    OptSbcCommMeth[Index]->setValue(true);
    OptSbcCommMeth_Click(Index);
}

void frmSBC::OutputToSbc(QString& command) {
    if (Closing()) throw SbcClosing{};
    StatusBar1->Panels(1).setText(QString());
    StatusBar1->Panels(2).setText(QString());
    PauseMS(25);
    if (Closing()) throw SbcClosing{};
    StatusBar1->Panels(1).setText(command);
    if (!command.contains(vb::vbCr)) command += vb::vbCr;
    gathering_ = false;
    switch (exchange_link()) {
    case kLinkRs232:
        main_.MSComm1[kRs232]->Input();
        main_.txtIn[kRs232]->setText(QString());
        main_.MSComm1[kRs232]->Output(command);
        break;
    case kLinkIeee:
        main_.KDXControl1->WriteString(command);
        if (!main_.KDXControl1->LastWriteError().isEmpty())
            throw vb::VbError(kErrWriteRefused, main_.KDXControl1->LastWriteError());
        break;
    case kLinkTcpIp:
        main_.txtIn[kTcpIp1]->setText(QString());
        gathered_.clear();
        gathering_ = true;
        main_.tcpClient1->SendData(command);
        break;
    default: break;
    }
    PauseMS(100);
}

QString frmSBC::read_link() {
    switch (exchange_link()) {
    case kLinkIeee: {
        QString reply;
        main_.KDXControl1->ReadString(reply);
        return reply;
    }
    case kLinkTcpIp: return gathering_ ? gathered_ : main_.txtIn[kTcpIp1]->Text();
    case kLinkRs232: return main_.txtIn[kRs232]->Text();
    default: return {};
    }
}

// Main's handler replaces txtIn(3) with each reply it shows: every text it shows after our
// write is kept, so that nothing of the reply is lost to a later arrival.
void frmSBC::on_tcp_reply(const QString& text) {
    if (gathering_ && SbcCommMeth == kLinkTcpIp) gathered_ += text;
}

void frmSBC::ReadSbcReplyAgain(QString& reply) {
    reply = read_link();
}

void frmSBC::InputFromSbc(QString& reply) {
    if (Closing()) throw SbcClosing{};
    StatusBar1->Panels(2).setText(QString());
    QString local = read_link();
    // A GPIB read has already waited the control's whole time-out: no second one.
    if (local.isEmpty() && exchange_link() != kLinkIeee) {
        PauseMS(200);
        if (Closing()) throw SbcClosing{};
        ReadSbcReplyAgain(reply);
        local = reply;
    }
    reply = local;
    StatusBar1->Panels(2).setText(local.isEmpty() ? QStringLiteral("NO RESPONSE") : local);
}

void frmSBC::ShowError(long number, const QString& description) {
    if (Closing()) return;
    if (number == kErrWriteRefused) {
        StatusBar1->Panels(2).setText(QStringLiteral("WRITE FAILED: ") + description);
        return;
    }
    vb::MsgBox(QString::number(number) + vb::vbCrLf + description, vb::vbOKOnly, this);
}

void frmSBC::board_operation(const std::function<void()>& body) {
    if (busy_ || Closing()) return;
    busy_ = true;
    std::optional<GpibBorrow> borrow;
    if (SbcCommMeth == kLinkIeee) borrow.emplace(main_);
    local_operation(body);
    busy_ = false;
}

void frmSBC::local_operation(const std::function<void()>& body) {
    try {
        body();
    } catch (const SbcClosing&) {
        // The window is closing: the operation ends quietly.
    } catch (const vb::VbError& e) {
        ShowError(e.number(), e.description());
    } catch (const std::exception& e) {
        ShowError(0, QString::fromLocal8Bit(e.what()));
    }
}

void frmSBC::Form_QueryUnload() {
    pump_once();
    PauseMS(250);
    pump_once();
    PauseMS(250);
    pump_once();
    main_.mnuSBC->setChecked(false);
}

void frmSBC::Form_Unload() {
    CancelCal = true;
    CancelScan = true;
    AbortDigTest = true;
    if (print_window_) print_window_->close();  // the report window: closed without writing
    Form_QueryUnload();
    if (!main_.Unloading()) {
        main_.setWindowState(Qt::WindowNoState);
        main_.show();
    }
}

void Main::mnuSBC_Click() {
    if (mnuSBC->isChecked()) {
        mnuSBC->setChecked(false);
        if (auto* window = qobject_cast<frmSBC*>(sbc_window_.data())) window->Unload();
        return;
    }
    mnuSBC->setChecked(true);
    auto* window = new frmSBC(*this);  // owned by Main; deleted when unloaded
    sbc_window_ = window;
    registerSideWindow(window);
    window->Form_Load();
    window->show();
    switch (SSTab1->Tab()) {
    case kRs232: window->CallOptSbcCommMeth(kLinkRs232); break;
    case kIeee488: window->CallOptSbcCommMeth(kLinkIeee); break;
    case kTcpIp1: window->CallOptSbcCommMeth(kLinkTcpIp); break;
    default: break;  // RS-485 and TCP/IP-2: the window keeps its own link
    }
}

}  // namespace morvane
