/*
 * Drives the terminal window's send and reply paths and checks what reaches the reply boxes, the
 * list grid, the loop and transfer flags and the indicator lights. On GPIB a click on Send writes
 * at once and a later timer tick reads, so those tests step through ticks with advance() and their
 * order of clicks, flag changes and advances matters. Serial and TCP replies arrive through real
 * file descriptors, so those tests poll with wait_for() instead. Transfers are imitated by setting
 * the shared state by hand rather than by loading a list.
 */
#include "pty_pair.h"
#include "terminal_fixture.h"

namespace morvane::testing {
namespace {

class Gpib : public TerminalTest {
protected:
    void SetUp() override {
        TerminalTest::SetUp();
        // The instrument echoes the command without its last character, so "*IDN?" plus a
        // terminator comes back as "R:*IDN?" and a line end. The lambda looks at silent_ on each
        // call, so a test can silence it midway; an empty answer makes the read time out.
        bus_.add_device(0, 0, [this](const QByteArray& m) {
            return silent_ ? QByteArray() : "R:" + m.chopped(1) + "\r\n";
        });
    }
    bool silent_ = false;
};

TEST_F(Gpib, TheReplyIsReadAtTheNextTick) {
    type(w_->cboOut[kIeee488], QStringLiteral("*IDN?"));
    click(w_->cmdSend[kIeee488]);
    EXPECT_TRUE(w_->GpibReadPending());
    EXPECT_EQ(bus_.reads, 0);
    advance(1000);
    EXPECT_FALSE(w_->GpibReadPending());
    EXPECT_EQ(w_->txtIn[kIeee488]->Text(), "R:*IDN?");
    EXPECT_EQ(w_->GpibReply(), "R:*IDN?");

    silent_ = true;  // no reply, no loop, no transfer: the box is simply emptied
    click(w_->cmdSend[kIeee488]);
    advance(1000);
    EXPECT_EQ(w_->txtIn[kIeee488]->Text(), "");
    EXPECT_TRUE(ui_.boxes.empty());
}

// Ticks alternate: 1 and 3 write, 2 and 4 read, 5 writes again. The write counts 1, 2 and 3 show
// that a timed-out read costs the loop no turn.
TEST_F(Gpib, ALoopWritesOnOneTickAndReadsOnTheNext) {
    type(w_->cboOut[kIeee488], QStringLiteral("READ?"));
    click(w_->chkLoop[kIeee488]);
    EXPECT_TRUE(w_->shared().gbLoopActive);
    advance(1000);
    EXPECT_EQ(bus_.writes.size(), 1u);
    advance(1000);
    EXPECT_EQ(w_->txtIn[kIeee488]->Text(), "R:READ?");
    silent_ = true;
    advance(1000);
    EXPECT_EQ(bus_.writes.size(), 2u);
    advance(1000);
    EXPECT_EQ(w_->txtIn[kIeee488]->Text(), "Loop timed out: 250 ms.");
    EXPECT_EQ(w_->chkLoop[kIeee488]->Value(), 1) << "the loop goes on";
    EXPECT_EQ(w_->shpComm[kIeee488]->FillColor(), kLightOff);
    advance(1000);
    EXPECT_EQ(bus_.writes.size(), 3u);
}

TEST_F(Gpib, ATimeOutDuringATransferStopsIt) {
    silent_ = true;
    click(w_->cmdSend[kIeee488]);
    TerminalState& s = w_->shared();
    // Set after the click, so the command goes out as a plain send and only the read finds a
    // transfer at row 2 to stop.
    s.gbSendList = true;
    s.transfer_port = kIeee488;
    s.gRow = 2;
    w_->TimerTransfer[kIeee488]->setEnabled(true);
    advance(1000);
    EXPECT_EQ(w_->txtIn[kIeee488]->Text(), "Timed Out: 250 ms.");
    EXPECT_FALSE(s.gbSendList);
    EXPECT_EQ(s.gRow, 0);
    EXPECT_FALSE(w_->TimerTransfer[kIeee488]->Enabled());
}

TEST_F(Gpib, ALoopSwitchedOffByATransferStartStaysOff) {
    click(w_->chkLoop[kIeee488]);
    silent_ = true;
    click(w_->cmdSend[kIeee488]);
    // A transfer start unchecks the loop box while the transfer flag is already set.
    w_->shared().gbSendList = true;
    w_->chkLoop[kIeee488]->setValue(0);  // by code, as the transfer start does it
    EXPECT_FALSE(w_->shared().gbLoopActive);
    click(w_->cmdStopSend);  // the transfer ends before the read times out
    advance(1000);
    // With loop and transfer both off by now, a silent read leaves the box empty instead of
    // showing a time-out message.
    EXPECT_EQ(w_->txtIn[kIeee488]->Text(), "");
    EXPECT_EQ(w_->chkLoop[kIeee488]->Value(), 0) << "a later time-out must not restart the loop";
    advance(3000);
    // The one write is the Send click's; a restarted loop would have added more within these three
    // seconds.
    EXPECT_EQ(bus_.writes.size(), 1u);
}

TEST_F(Gpib, AFailedReadInTheTickIsAnEmptyReply) {
    click(w_->cmdSend[kIeee488]);
    // Changed after the write has gone out, so only the read fails. Changed before the click, as
    // in the next test, the send itself fails and a message box appears.
    w_->KDXControl1->setIOAddress(QStringLiteral("GPIB7::1"));  // no such board
    advance(1000);
    EXPECT_FALSE(w_->GpibReadPending());
    EXPECT_EQ(w_->txtIn[kIeee488]->Text(), "");
    EXPECT_TRUE(ui_.boxes.empty());
}

TEST_F(Gpib, ASendToAMissingBoardReportsTheSendError) {
    w_->KDXControl1->setIOAddress(QStringLiteral("GPIB7::1"));
    click(w_->cmdSend[kIeee488]);
    EXPECT_EQ(ui_.prompts(), QStringList{"Error occurred in CmdSend"});
}

using Replies = TerminalTest;

TEST_F(Replies, SerialRepliesLoseLineEndsAndTheirUnitPrefix) {
    vb::testing::PtyPair line(1);
    click(w_->cmdConnect[kRs485]);
    click(w_->cmdSend[kRs485]);
    line.write("<01:23.5\r\n");
    ASSERT_TRUE(wait_for([&] { return w_->txtIn[kRs485]->Text() == "23.5"; }));
    line.write("<02:9");  // only the prefix of the address in the box is removed
    ASSERT_TRUE(wait_for([&] { return w_->txtIn[kRs485]->Text() == "23.5<02:9"; }))
        << w_->txtIn[kRs485]->Text().toStdString();
    line.write("<0");  // the box's prefix split between two arrivals still goes
    ASSERT_TRUE(wait_for([&] { return w_->txtIn[kRs485]->Text() == "23.5<02:9<0"; }));
    // Completes "<01:" across the two arrivals: the "<0" already shown is taken back and only "7"
    // is added, giving "23.5<02:9" + "7".
    line.write("1:7\r");
    ASSERT_TRUE(wait_for([&] { return w_->txtIn[kRs485]->Text() == "23.5<02:97"; }))
        << w_->txtIn[kRs485]->Text().toStdString();
}

TEST_F(Replies, RepliesFeedTheRunningTransfersRow) {
    TcpPeer peer;
    peer.responder = [](const QByteArray&) { return QByteArray("25.0\r\n"); };
    connect_tcp(kTcpIp1, peer);
    vb::FlexGrid& grid = *w_->flexgridQDL;
    // Replies to a test list go to column 5, so the grid needs at least six columns.
    grid.setCols(6);
    TerminalState& s = w_->shared();
    s.gListType = kTestListFile;
    s.gbSendList = true;
    s.transfer_port = kTcpIp1;
    s.gRow = 1;
    grid.setRow(1);
    click(w_->cmdSend[kTcpIp1]);
    EXPECT_FALSE(w_->TimerTransfer[kTcpIp1]->Enabled()) << "the send stops the transfer timer";
    ASSERT_TRUE(wait_for([&] { return grid.TextMatrix(1, 5) == "25.0"; }));
    EXPECT_TRUE(w_->TimerTransfer[kTcpIp1]->Enabled()) << "the reply restarts it";
    EXPECT_TRUE(s.gbReady);

    // Port and row stay as they were, so only the swapped flags move the reply from column 5 to
    // column 2 of row 1.
    s.gbSendList = false;
    s.gbGetList = true;
    click(w_->cmdSend[kTcpIp1]);
    ASSERT_TRUE(wait_for([&] { return grid.TextMatrix(1, 2) == "25.0"; }))
        << "Get List writes column 2";
}

TEST_F(Replies, TheLogLightBlinksOnceWhenStarted) {
    const int t = w_->SSTab1->Tab();
    w_->Shape1[t]->setFillColor(kLightOn);
    advance(300);  // the first tick after start turns it off and stops
    EXPECT_EQ(w_->Shape1[t]->FillColor(), kLightOff);
    EXPECT_FALSE(w_->TimerLED->Enabled());
    // Now the light starts dark: one tick lights it, the next darkens it and stops the timer.
    w_->TimerLED->setEnabled(true);
    advance(300);
    EXPECT_EQ(w_->Shape1[t]->FillColor(), kLightOn);
    advance(300);
    EXPECT_EQ(w_->Shape1[t]->FillColor(), kLightOff);
    EXPECT_FALSE(w_->TimerLED->Enabled());
}

}  // namespace
}  // namespace morvane::testing
