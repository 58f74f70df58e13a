/*
 * Checks the main window from its opening state to its closing. The first tests compare the
 * controls, timers and shared state with their design values, then move virtual time to the first
 * status update and reload the window with a failing address lookup. The closing tests watch the
 * unloaded signal: it must come after ports, sockets and side windows are dealt with, and when the
 * close happens inside a nested wait or an open message box, not before that has unwound.
 */
#include <QTimer>

#include "pty_pair.h"
#include "terminal_fixture.h"

namespace morvane::testing {
namespace {

using StartState = TerminalTest;

TEST_F(StartState, TheWindowOpensAsDesigned) {
    Main& w = *w_;
    EXPECT_EQ(w.windowTitle(), "Vantu Engineering Morvane");
    ASSERT_EQ(w.SSTab1->count(), kPorts);
    const char* captions[] = {"RS-485", "RS-232", "IEEE 488", "TCP/IP-1", "TCP/IP-2"};
    for (int i = 0; i < kPorts; ++i) EXPECT_EQ(w.SSTab1->tabText(i), captions[i]);
    EXPECT_EQ(w.SSTab1->Tab(), kTcpIp1);

    EXPECT_FALSE(w.mnuCmdList->isChecked());
    // isHidden() reads the widget's own hidden flag, so these checks also work for controls on a
    // tab page that is not in front, where isVisible() would be false.
    EXPECT_TRUE(w.fraSettingsList->isHidden());
    choose(w.mnuCmdList);
    EXPECT_TRUE(w.mnuCmdList->isChecked());
    EXPECT_FALSE(w.fraSettingsList->isHidden());
    EXPECT_FALSE(w.mnuSBC->isChecked());

    // Entry i holds the address i + 1 in two digits: entry 8 is "09" and entry 29 is "30". The
    // prefix label puts ">" before the chosen one.
    ASSERT_EQ(w.cboAddress485->ListCount(), 30);
    EXPECT_EQ(w.cboAddress485->List(0), "01");
    EXPECT_EQ(w.cboAddress485->List(8), "09");
    EXPECT_EQ(w.cboAddress485->List(29), "30");
    EXPECT_EQ(w.cboAddress485->Text(), "01");
    EXPECT_EQ(w.lblPrefix->text(), ">01");

    const char* ports[] = {"1", "1", "0", "5000", "5000"};
    for (int i = 0; i < kPorts; ++i) EXPECT_EQ(w.txtPort[i]->Text(), ports[i]);
    // Both TCP tabs start with the address found by the lookup through the fixture's fake sockets;
    // AnAddressThatCannotBeFoundGivesTheDefault covers the fallback.
    EXPECT_EQ(w.txtAddress[kTcpIp1]->Text(), "192.168.1.20");
    EXPECT_EQ(w.txtAddress[kTcpIp2]->Text(), "192.168.1.20");
    EXPECT_EQ(w.txtAddress[kIeee488]->Text(), "1");
    EXPECT_EQ(w.tcpClient1->RemotePort(), 5000);
    EXPECT_EQ(w.tcpClient2->RemotePort(), 5000);

    EXPECT_EQ(w.MSComm1[kRs485]->Settings(), "9600,N,8,1");
    EXPECT_EQ(w.MSComm1[kRs232]->Settings(), "19200,N,8,1");
    EXPECT_FALSE(w.MSComm1[kRs485]->PortOpen());
    // The I/O address joins the board and the device address chosen in the two IEEE boxes checked
    // below, "GPIB0" and "0"; the connect label shows the same string.
    EXPECT_EQ(w.KDXControl1->IOAddress(), "GPIB0::0");
    EXPECT_EQ(w.KDXControl1->Timeout(), 250);
    EXPECT_EQ(w.lblConnectString->text(), "GPIB0::0");
    EXPECT_EQ(w.cmdConnect[kIeee488]->text(), "Properties");
    EXPECT_TRUE(w.cmdDisconnect[kIeee488]->isHidden());
    // What the GPIB tab hides; its port and address labels stay.
    for (QWidget* hidden : std::initializer_list<QWidget*>{
             w.txtPort[kIeee488], w.txtAddress[kIeee488], w.lblStat[kIeee488],
             w.lblStatus[kIeee488], w.cmdLogger, w.txtAddress[kRs485]})
        EXPECT_TRUE(hidden->isHidden()) << hidden->metaObject()->className();
    EXPECT_FALSE(w.lblPort[kIeee488]->isHidden());
    EXPECT_FALSE(w.lblAddress[kIeee488]->isHidden());
    EXPECT_FALSE(w.txtAddress[kRs232]->isEnabled());
    EXPECT_FALSE(w.lblAddress[kRs232]->isEnabled());
    EXPECT_EQ(w.txtTimeout488->Text(), "250");
    EXPECT_EQ(w.cboIEEEPort->Text(), "GPIB0");
    EXPECT_EQ(w.cboIEEEAddress->Text(), "0");
    EXPECT_EQ(w.cboIEEEAddress->ListCount(), 31);

    for (int i = 0; i < kPorts; ++i) {
        EXPECT_EQ(w.cboOut[i]->Text(), "*IDN?");
        EXPECT_EQ(w.cboMs[i]->Text(), "1000");
        // The loop timer's interval agrees with the 1000 shown in the tab's cboMs box. It runs
        // from the start, while the transfer timer stays off until a list is sent.
        EXPECT_EQ(w.Timer1[i]->Interval(), 1000);
        EXPECT_TRUE(w.Timer1[i]->Enabled());
        EXPECT_FALSE(w.TimerTransfer[i]->Enabled());
        EXPECT_EQ(w.TimerTransfer[i]->Interval(), 500);
        EXPECT_TRUE(w.Shape1[i]->isHidden());
        EXPECT_TRUE(w.frameTrans[i]->isHidden());
        EXPECT_EQ(w.shpComm[i]->FillColor(), kLightOff);
    }
    EXPECT_TRUE(w.chkLog[kTcpIp1]->isHidden());
    EXPECT_TRUE(w.chkLog[kTcpIp2]->isHidden());
    EXPECT_FALSE(w.TimerLog->Enabled());
    EXPECT_TRUE(w.TimerLED->Enabled());

    EXPECT_EQ(w.flexgridQDL->Cols(), 5);
    EXPECT_EQ(w.flexgridQDL->Rows(), 100);
    const TerminalState& s = w.shared();
    EXPECT_FALSE(s.gbReady || s.gbGetList || s.gbSendList || s.gbGpibTick || s.gbLoopActive);
    EXPECT_EQ(s.gRow, 0);
    // No list has been loaded yet.
    EXPECT_EQ(s.gListType, -1);
    EXPECT_TRUE(ui_.boxes.empty());
}

// The texts are written by the first tick of the 1000 ms loop timer, so they are still missing at
// 999 ms and present one millisecond later.
TEST_F(StartState, StatusTextsAppearAfterOneLoopTime) {
    EXPECT_EQ(w_->lblStatus[kRs485]->text(), "");
    advance(999);
    EXPECT_EQ(w_->lblStatus[kTcpIp1]->text(), "");
    advance(1);
    EXPECT_EQ(w_->lblStatus[kRs485]->text(), "Port Closed");
    EXPECT_EQ(w_->lblStatus[kRs232]->text(), "Port Closed");
    EXPECT_EQ(w_->lblStatus[kTcpIp1]->text(), "Socket Closed");
    EXPECT_EQ(w_->lblStatus[kTcpIp2]->text(), "Socket Closed");
}

TEST_F(StartState, AnAddressThatCannotBeFoundGivesTheDefault) {
    sockets_.entry.reset();
    // The lookup happens while the window loads, so the window must be loaded again after the host
    // entry is removed.
    load();
    EXPECT_EQ(w_->txtAddress[kTcpIp1]->Text(), "255.255.255.0");
    EXPECT_EQ(w_->txtAddress[kTcpIp2]->Text(), "255.255.255.0");
    // One box, although two address fields are filled with the fallback.
    ASSERT_EQ(ui_.prompts(), QStringList{"Authoritative answer host not found."});
    EXPECT_EQ(ui_.boxes[0].title, "Morvane");
}

TEST_F(TerminalTest, ClosingClosesPortsAndSideWindowsThenEnds) {
    vb::testing::PtyPair line(2);
    type(w_->txtPort[kRs232], QStringLiteral("2"));
    click(w_->cmdConnect[kRs232]);
    ASSERT_TRUE(w_->MSComm1[kRs232]->PortOpen());
    TcpPeer peer;
    connect_tcp(kTcpIp1, peer);
    // QPointer turns null when the widget is deleted, which lets the test tell hidden from
    // destroyed. The main window does the deleting, so nothing here deletes it.
    QPointer<QWidget> side = new QWidget;
    side->show();
    w_->registerSideWindow(side);
    bool ended = false;
    QObject::connect(w_.get(), &Main::unloaded, [&] { ended = true; });

    choose(w_->mnuExit);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(w_->MSComm1[kRs232]->PortOpen());
    EXPECT_EQ(w_->tcpClient1->State(), vb::sckClosed);
    // Right after the close the side window is hidden but still exists; it is deleted later from
    // the event loop, hence the wait below.
    ASSERT_FALSE(side.isNull());
    EXPECT_TRUE(side->isHidden());
    EXPECT_TRUE(wait_for([&] { return side.isNull(); })) << "the side window is destroyed";
    EXPECT_TRUE(ui_.boxes.empty());
    // The peer learns of the closed connection through its own socket events, so this too has to
    // be waited for.
    ASSERT_TRUE(
        wait_for([&] { return peer.client()->state() != QAbstractSocket::ConnectedState; }));
}

TEST_F(TerminalTest, ClosingInsideAWaitEndsOnlyOnceTheWaitHasUnwound) {
    TcpPeer peer;  // never answers
    connect_tcp(kTcpIp2, peer);
    bool ended = false;
    // Starts as true so that the test fails if the timer's lambda never runs.
    bool ended_inside_wait = true;
    QObject::connect(w_.get(), &Main::unloaded, [&] { ended = true; });
    // The timer is queued before the click and fires when the event loop next runs, which is
    // inside the wait for the reply to "A". The close therefore arrives with cmdSend's handler
    // still on the stack, and unloaded must hold back until that handler has returned.
    QTimer::singleShot(0, [&] {
        w_->close();
        ended_inside_wait = ended;
    });
    type(w_->cboOut[kTcpIp2], QStringLiteral("A;B;"));
    click(w_->cmdSend[kTcpIp2]);
    EXPECT_FALSE(ended_inside_wait);
    EXPECT_TRUE(ended);
    // "A\r" is two bytes; a "B\r" sent after the close would make the comparison below fail.
    ASSERT_TRUE(wait_for([&] { return peer.received.size() >= 2; }));
    EXPECT_EQ(peer.received, "A\r") << "the remaining parts are dropped";
    EXPECT_TRUE(ui_.boxes.empty());
}

}  // namespace
}  // namespace morvane::testing

namespace morvane::testing {
namespace {

TEST_F(TerminalTest, ClosingWhileABoxIsOpenClosesTheBoxFirst) {
    vb::set_ui(nullptr);  // a real, modal box
    bool ended = false;
    QObject::connect(w_.get(), &Main::unloaded, [&] { ended = true; });
    bool ended_while_box_open = true;
    // The box runs its own event loop, and that loop fires this timer. Closing the window has to
    // dismiss the box, or MsgBox would never return and the test would hang.
    QTimer::singleShot(0, [&] {
        w_->close();
        ended_while_box_open = ended;
    });
    vb::MsgBox(QStringLiteral("A handler's box"), vb::vbOKOnly, w_.get());
    EXPECT_FALSE(ended_while_box_open);
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace morvane::testing
