// List transfer: one grid row per tick of the port's transfer timer, through the port's
// normal send path; the port's reply handlers write the reply and restart the timer.
#include "controls/vb_runtime.h"
#include "list_transfer.h"
#include "main_window.h"

namespace morvane {

namespace {

const QString kEmptyListToSend = QStringLiteral(
    "The command list is empty.  You must first load a command list file before you can transfer "
    "the data.");
const QString kIncompleteList = QStringLiteral(
    "The command list is incomplete.  You must first load a valid command list file before you can "
    "transfer the "
    "data.");
const QString kEmptyListToGet = QStringLiteral(
    "The command list is empty.  You must first load a command list file before you can retrieve "
    "the data.");

constexpr int kGetListColumn = 2;
constexpr int kExpectedColumn = 3;
constexpr int kToleranceColumn = 4;
constexpr int kTestResponseColumn = 5;

// The Response column of each layout, which a Send List reply fills; -1 for none.
int SendListColumn(int32_t list_type) {
    switch (list_type) {
    case kChamberSettingsFile: return 3;
    case kProfileFile: return 4;
    case kTestListFile: return kTestResponseColumn;
    default: return -1;
    }
}

}  // namespace

void Main::cmdLoadToChmber_Click(int index) {
    start_transfer(index, /*get_list=*/false);
}

void Main::cmdLoadFrmChmber_Click(int index) {
    start_transfer(index, /*get_list=*/true);
}

void Main::cmdStop_Click(int index) {
    ResetTransferData(index);
}

void Main::start_transfer(int index, bool get_list) {
    ResetTransferData(index);
    if (cell(1, 1).isEmpty()) {
        show_cell(0, 0);
        state_.gRow = 0;
        vb::MsgBox(get_list ? kEmptyListToGet : kEmptyListToSend, vb::vbOKOnly, this);
        if (get_list) ResetTransferData(index);
    } else if (!get_list && cell(1, 2).isEmpty()) {
        show_cell(0, 0);
        state_.gRow = 0;
        vb::MsgBox(kIncompleteList, vb::vbOKOnly, this);
    } else {
        TimerTransfer[index]->setEnabled(true);
        state_.gbReady = true;
        (get_list ? state_.gbGetList : state_.gbSendList) = true;
        judged_rows_.clear();
        state_.transfer_port = index;
        show_cell(1, -1);
    }
    if (chkLoop[index]->Value() == 1) chkLoop[index]->setValue(0);  // its click handler runs
    if (chkLog[index] && chkLog[index]->Value() == 1) chkLog[index]->setValue(0);
}

// Ends any transfer, whichever port runs it: every transfer timer stops.
void Main::ResetTransferData(int /*index*/) {
    state_.gRow = 0;
    for (vb::Timer* timer : TimerTransfer) timer->setEnabled(false);
    state_.gbGetList = state_.gbSendList = state_.gbGpibTick = false;
    state_.transfer_port = -1;
    reply_row_ = 0;
    list_quiet_->setEnabled(false);
    show_cell(0, 0);
    state_.gbReady = false;
}

void Main::TimerTransfer_Timer(int index) {
    if (sending_[index]) return;                      // the row before is still going out
    if (index == kIeee488 && GpibBorrowed()) return;  // another window has the control
    if (index == kIeee488) state_.gbGpibTick = true;
    show_cell(-1, 1);
    if (state_.gRow + 1 >= flexgridQDL->Rows()) {
        ResetTransferData(index);
        txtIn[index]->setText(QStringLiteral("Transfer complete."));
        if (state_.gListType == kTestListFile)
            vb::MsgBox(QStringLiteral("Test Passed."), vb::vbOKOnly, this);
        return;
    }
    show_cell(state_.gRow + 1, -1);  // the grid shows the row that comes next
    if (!state_.gbReady) return;     // the reply to the last row has not come

    const int row = ++state_.gRow;
    state_.gbReady = false;
    show_cell(row, 1);
    const RowCommand command = ListTransferProtocol(state_.gbGetList, state_.gListType,
                                                    cell(row, 1), cell(row, 2), cell(row, 3));
    QString text = command.text;
    switch (command.kind) {
    case RowCommand::kSyntaxError: transfer_syntax_error(index); return;
    case RowCommand::kCheck:
        if (!check_row(index)) return;
        break;
    case RowCommand::kSend:
        if (!state_.gbGetList && chkStripOpr->Value() == 1) text = StripOperator(text);
        break;
    case RowCommand::kNone: break;
    }
    if (text.isEmpty()) {
        cboOut[index]->setText(QString());
        state_.gbReady = true;  // the timer runs on: the next tick takes the next row
        return;
    }
    show_cell(-1, 1);
    cboOut[index]->setText(vb::Trim(text));
    cmdSend_Click(index);
}

// Writes the check row's verdict; false when the check failed and the run has stopped. The run
// stops before the box shows, so nothing that arrives meanwhile reaches the grid.
bool Main::check_row(int index) {
    const int row = state_.gRow;
    const CheckVerdict verdict = CheckRow(cell(row - 1, kTestResponseColumn),
                                          cell(row, kExpectedColumn), cell(row, kToleranceColumn));
    if (verdict == CheckVerdict::kNoVerdict) return true;
    const bool passed = verdict == CheckVerdict::kPassed;
    set_cell(row, kTestResponseColumn,
             passed ? QStringLiteral("PASSED") : QStringLiteral("FAILED"));
    judged_rows_.insert(row);
    if (passed) return true;
    ResetTransferData(index);
    vb::MsgBox(QStringLiteral("Test Failed."), vb::vbOKOnly, this);
    return false;
}

void Main::transfer_syntax_error(int index) {
    ResetTransferData(index);
    vb::MsgBox(QStringLiteral("Syntax Error.  Canceling Transfer."), vb::vbOKOnly, this);
    cboOut[index]->setText(QStringLiteral("Syntax Error"));
}

// The reply goes into the row that sent the command, whatever cell the operator has selected
// since; the current column follows it for display.
void Main::WriteReplyToGrid(int index) {
    if (judged_rows_.contains(reply_row_)) return;  // a verdict stands
    auto write = [&](int column) {
        if (column < 0) return;
        show_cell(-1, column);
        set_cell(reply_row_, column, txtIn[index]->Text());
    };
    if (state_.gbGetList) write(kGetListColumn);
    if (state_.gbSendList) write(SendListColumn(state_.gListType));
}

}  // namespace morvane
