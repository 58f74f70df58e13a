// The handlers of the Digital I/O tab, the Digital Test and scan frames, the channel
// selector, the identity controls and "Print Grid", wired to the controls; their state when
// the window opens.
#include <QCoreApplication>
#include <QEvent>
#include <QHeaderView>
#include <QKeyEvent>

#include "frm_sbc.h"

namespace morvane {

namespace {

// Runs `action` for each event of `type` that reaches the objects it watches.
class EventHook : public QObject {
public:
    EventHook(QObject* parent, QEvent::Type type, std::function<void(QObject*, QEvent*)> action)
        : QObject(parent), type_(type), action_(std::move(action)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == type_) action_(watched, event);
        return false;
    }

private:
    QEvent::Type type_;
    std::function<void(QObject*, QEvent*)> action_;
};

}  // namespace

void frmSBC::wire_ports_and_scans() {
    auto board = [this](QAbstractButton* b, std::function<void()> handler) {
        connect(b, &QAbstractButton::clicked, this, [this, handler] { board_operation(handler); });
    };
    auto local = [this](QAbstractButton* b, std::function<void()> handler) {
        connect(b, &QAbstractButton::clicked, this, [this, handler] { local_operation(handler); });
    };
    for (int p = 0; p < 4; ++p) {
        board(cmdWriteDirIo[p], [this, p] { cmdWriteDirIo_Click(p); });
        board(cmdReadDirIo[p], [this, p] { cmdReadDirIo_Click(p); });
        board(cmdWriteIo[p], [this, p] { cmdWriteIo_Click(p); });
        board(cmdReadIo[p], [this, p] { cmdReadIo_Click(p); });
    }
    for (int i = 0; i < 2; ++i)
        connect(optIoUnits[i], &vb::OptionButton::Click, this,
                [this, i] { local_operation([this, i] { optIoUnits_Click(i); }); });
    connect(chkBertan, &vb::CheckBox::Click, this,
            [this] { local_operation([this] { chkBertan_Click(); }); });
    auto* key_up = new EventHook(this, QEvent::KeyRelease, [this](QObject* box, QEvent* event) {
        if (static_cast<QKeyEvent*>(event)->isAutoRepeat()) return;
        for (int i = 0; i < 8; ++i)
            if (box == txtBin[i]) txtBin_KeyUp(i);
    });
    for (vb::TextBox* box : txtBin) box->installEventFilter(key_up);
    for (int pin = 0; pin < 8; ++pin) {
        board(cmdH[pin], [this, pin] { cmdH_Click(pin); });
        board(cmdL[pin], [this, pin] { cmdL_Click(pin); });
        board(cmdPortPinWrite[pin], [this, pin] { cmdPortPinWrite_Click(pin); });
        board(cmdPortPinRead[pin], [this, pin] { cmdPortPinRead_Click(pin); });
    }
    board(cmdReadAllIo, [this] { cmdReadAllIo_Click(); });

    board(cmdDigTestFull, [this] { cmdDigTestFull_Click(); });
    board(cmdDigTestWrite, [this] { cmdDigTestWrite_Click(); });
    board(cmdDigTestRead, [this] { cmdDigTestRead_Click(); });
    local(cmdDigTestAbort, [this] { cmdDigTestAbort_Click(); });

    board(cmdScan, [this] { cmdScan_Click(); });
    board(cmdScanCals, [this] { cmdScanCals_Click(); });
    local(cmdCancelScan, [this] { cmdCancelScan_Click(); });
    local(cmdInc, [this] { cmdInc_Click(); });
    local(cmdDec, [this] { cmdDec_Click(); });
    connect(MSFlexGrid1, &vb::FlexGrid::Click, this,
            [this] { local_operation([this] { MSFlexGrid1_Click(); }); });
    // The grid's fixed row and column raise Click too; the current cell stays as it was.
    auto* fixed_click = new EventHook(this, QEvent::MouseButtonPress, [this](QObject*, QEvent*) {
        local_operation([this] { MSFlexGrid1_Click(); });
    });
    MSFlexGrid1->horizontalHeader()->viewport()->installEventFilter(fixed_click);
    MSFlexGrid1->verticalHeader()->viewport()->installEventFilter(fixed_click);

    // The serial number waits behind the access code; the code typed is not shown.
    txtSnPassword->setEchoMode(QLineEdit::Password);
    {
        // The bullets shown carry no direction, so the box would look for one through the whole
        // text at every key; a long paste made each key cost milliseconds. It reads left to
        // right, as the direction key sets it.
        QKeyEvent left_to_right(QEvent::KeyPress, Qt::Key_Direction_L, Qt::NoModifier);
        QCoreApplication::sendEvent(txtSnPassword, &left_to_right);
    }
    txtSN->setEnabled(false);
    cmdSetSN->setEnabled(false);
    connect(&access_gate_, &access_code::Gate::Opened, this, &frmSBC::access_opened);
    connect(txtSnPassword, &vb::TextBox::KeyDown, this, [this](int key_code) {
        local_operation([this, key_code] { txtSnPassword_KeyDown(key_code, 0); });
    });
    board(cmdSetSN, [this] { cmdSetSN_Click(); });
    board(cmdGetTcpip, [this] { cmdGetTcpip_Click(); });
    board(cmdPrintCals, [this] { cmdPrintCals_Click(); });
}

}  // namespace morvane
