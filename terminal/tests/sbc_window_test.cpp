// The maintenance window itself: opening from Main's menu, its load state, the link chosen
// by the tab, the one close path, and the one-command exchange on each link.
#include <QRegularExpression>
#include <QTest>

#include "controls/vb_error.h"
#include "controls/vb_runtime.h"
#include "pty_pair.h"
#include "sbc_bench.h"
#include "window_grab.h"

namespace morvane::testing {
namespace {

using SbcWindow = SbcBench;

// Pins down the state a new window starts in: link, units, cancel flags, grid layout and design
// texts. A changed default or caption shows up here first.
TEST_F(SbcWindow, OpensFromTheMenuInItsLoadState) {
    frmSBC& f = open_from_tab(kIeee488);
    EXPECT_TRUE(w_->mnuSBC->isChecked());
    EXPECT_TRUE(f.isVisible());
    EXPECT_EQ(f.windowTitle(), "XBC310 Calibration Utility");
    EXPECT_EQ(f.SbcCommMeth, 1);
    EXPECT_EQ(f.DacUnits, 1);
    EXPECT_EQ(f.IoUnits, 1);
    EXPECT_TRUE(f.OptSbcCommMeth[1]->Value());
    EXPECT_TRUE(f.optDacUnits[1]->Value());
    EXPECT_TRUE(f.optIoUnits[1]->Value());
    EXPECT_FALSE(f.CancelCal || f.CancelScan || f.AbortDigTest);

    const vb::FlexGrid& g = *f.MSFlexGrid1;
    // The size is asserted before the loops below index the cells by row and column.
    ASSERT_EQ(g.Cols(), 9);
    ASSERT_EQ(g.Rows(), 8);
    const char* labels[] = {"DAC Value", "DAC Gain",   "DAC Offset", "ADC Value",
                            "ADC Gain",  "ADC Offset", "Keithley   "};
    // Labels start in row 1 because row 0 is the header. The trailing spaces of the last label are
    // part of the expected text.
    for (int r = 1; r <= 7; ++r) EXPECT_EQ(g.TextMatrix(r, 0), labels[r - 1]);
    for (int c = 1; c <= 8; ++c) {
        EXPECT_EQ(g.TextMatrix(0, c), QStringLiteral("Chan%1").arg(c - 1));
        EXPECT_EQ(g.ColWidth(c), 960);
    }
    EXPECT_EQ(g.ColWidth(0), 1120);
    EXPECT_EQ(g.Row(), 0);
    EXPECT_EQ(g.Col(), 0);
    for (const auto* box :
         {f.cboChannel[0], f.cboChannel[1], f.cboChannelSet[0], f.cboChannelSet[1]})
        EXPECT_EQ(box->Text(), "0");
    EXPECT_EQ(f.cboMeasInstAdrGpib->Text(), "16");
    EXPECT_EQ(f.cboMeasInstAdrGpib->ListCount(), 32);
    // The two panels share the bar, each taking half less 10: a bar 600 wide gives 290 for each.
    // The check above zero catches a bar that has no width yet, where the formula would give -10.
    const int panel = f.StatusBar1->Width() / 2 - 10;
    EXPECT_GT(panel, 0);
    EXPECT_EQ(f.StatusBar1->Panels(1).Width(), panel);
    EXPECT_EQ(f.StatusBar1->Panels(2).Width(), panel);
    EXPECT_EQ(f.StatusBar1->Panels(1).Text(), "Output");
    EXPECT_EQ(f.StatusBar1->Panels(2).Text(), "Input");

    // Design texts the Parts give, a sample of each kind.
    EXPECT_EQ(f.lblReadDacLabel[7]->text(), "DAC 7");
    EXPECT_EQ(f.lblReadAdcLabel[3]->text(), "ADC 3");
    EXPECT_EQ(f.txtSendDac[5]->Text(), "2.5");
    EXPECT_EQ(f.lblReadAdc[0]->text(), "2.5");
    EXPECT_EQ(f.lblDacRange->text(), "Range: 0 to 2.5 volts");
    EXPECT_EQ(f.Frame4->title(), "Calibrate Channels  (IEEE Only)");
    EXPECT_EQ(f.cmdCal->text(), "Calibrate Channel");
    // isHidden() is true only for a widget that was itself hidden. One that merely sits on a tab
    // not shown is invisible but not hidden, so isVisible() could not tell the two apart here.
    EXPECT_TRUE(f.cmdCancelCal->isHidden());
    EXPECT_EQ(f.txtDirIo[2]->Text(), "255");
    EXPECT_EQ(f.lblIoHeader[3]->text(), "Read Direction");
    EXPECT_TRUE(f.fraPortPins->isHidden());
    EXPECT_EQ(f.lblBertan[3]->text(), "1 = Hi = Disable        0 = Lo = Enable");
    EXPECT_EQ(f.cmdGetTcpip->text(), "TCPIP ?");
    EXPECT_EQ(f.lblTcpip->text(), "000.000.000.000");
    EXPECT_EQ(f.txtSN->Text(), "00/0000");
    EXPECT_EQ(f.lblValue[1]->text(), "0.00");
    EXPECT_EQ(f.txtGain[0]->Text(), "1.0");
    EXPECT_EQ(f.cmdCopy[0]->text(), "V");
    EXPECT_EQ(f.cmdReadCal[1]->text(), "Read ADC");
    EXPECT_TRUE(ui_.boxes.empty()) << boxes();
}

TEST_F(SbcWindow, TheTabChoosesTheLinkAndEachOpeningStartsAfresh) {
    const struct {
        int tab;
        // The link as SbcCommMeth numbers it: 0 for RS-232, 1 for IEEE-488, 2 for TCP/IP. The tabs
        // for RS-485 and the second TCP/IP port have no link of their own here and get 1.
        int link;
    } cases[] = {{kRs232, 0}, {kIeee488, 1}, {kTcpIp1, 2}, {kRs485, 1}, {kTcpIp2, 1}};
    for (const auto& c : cases) {
        frmSBC& f = open_from_tab(c.tab);
        EXPECT_EQ(f.SbcCommMeth, c.link) << c.tab;
        EXPECT_TRUE(f.OptSbcCommMeth[c.link]->Value()) << c.tab;
        // A change that would still be there if a later opening reused this window. The last check
        // of the test looks for the design text again.
        f.txtSendDac[0]->setText(QStringLiteral("1.0"));
        w_->mnuSBC->trigger();  // closes it
        EXPECT_FALSE(w_->mnuSBC->isChecked());
        // The menu mark clears at once, but the window object goes away later, so the test has to
        // wait for it before opening the next one.
        EXPECT_TRUE(wait_for([&] { return sbc_.isNull(); })) << "unloaded";
    }
    // A fresh window: its design texts again.
    EXPECT_EQ(open_from_tab(kRs485).txtSendDac[0]->Text(), "2.5");
}

// Goes through the close box, the menu and Main's exit. Each must clear the menu mark and end with
// the window destroyed, and none may raise a box.
TEST_F(SbcWindow, EveryWayOfClosingClearsTheMarkAndShowsMain) {
    // The close box.
    open_from_tab(kIeee488);
    // Main is minimized first, so that the checks below show that closing this window restores it.
    w_->showMinimized();
    sbc_->close();
    EXPECT_FALSE(w_->mnuSBC->isChecked());
    // Hidden immediately, destroyed later: the pointer is still valid here and becomes null only
    // in the wait below.
    EXPECT_TRUE(sbc_->isHidden());
    EXPECT_TRUE(w_->isVisible());
    EXPECT_FALSE(w_->windowState() & Qt::WindowMinimized);
    EXPECT_TRUE(wait_for([&] { return sbc_.isNull(); }));
    // The menu.
    open_from_tab(kIeee488);
    w_->mnuSBC->trigger();
    EXPECT_FALSE(w_->mnuSBC->isChecked());
    EXPECT_TRUE(wait_for([&] { return sbc_.isNull(); }));
    // Main unloading.
    open_from_tab(kIeee488);
    bool ended = false;
    // Connected before Exit is triggered, because the signal is expected by the time trigger()
    // returns.
    QObject::connect(w_.get(), &Main::unloaded, [&] { ended = true; });
    w_->mnuExit->trigger();
    EXPECT_FALSE(w_->mnuSBC->isChecked());
    EXPECT_TRUE(ended);
    EXPECT_TRUE(wait_for([&] { return sbc_.isNull(); }));
    EXPECT_TRUE(ui_.boxes.empty()) << boxes();
}

}  // namespace
}  // namespace morvane::testing

namespace morvane::testing {
namespace {

// Checks the layout tab by tab: no clipped widgets, no caption wider than its button, and a grid
// that shows whole and stays clear of the frames below it.
TEST_F(SbcBench, EachTabAsTheOperatorSeesIt) {
    frmSBC& f = open_from_tab(kIeee488);
    const char* names[] = {"sbc_tab0_dac_adc", "sbc_tab1_digital", "sbc_tab2_calibration"};
    for (int t = 0; t < 3; ++t) {
        f.SSTab1->setTab(t);
        grab(QLatin1String(names[t]));
        // The clipped widgets are joined into one string, so a failure names them all at once.
        EXPECT_EQ(vb::testing::ClippedWidgets(&f).join(u'|').toStdString(), "") << names[t];
        // Nothing cut: every button shows its whole caption, the grid every cell.
        for (QPushButton* b : f.findChildren<QPushButton*>()) {
            // Buttons on the other tabs are skipped here and measured when the loop reaches their
            // tab.
            if (!b->isVisible()) continue;
            const int needed = b->fontMetrics().horizontalAdvance(b->text());
            EXPECT_LE(needed, b->width()) << b->text().toStdString();
        }
    }
    const vb::FlexGrid& g = *f.MSFlexGrid1;
    // The last cell and the first cell both lying inside the grid means the ones between them do
    // too, with no need to scroll.
    EXPECT_TRUE(g.rect().contains(g.CellRect(7, 8))) << "every cell shows";
    EXPECT_TRUE(g.rect().contains(g.CellRect(0, 0)));
    // geometry() is relative to the parent widget, so this comparison holds only while the grid
    // and the frames share one parent.
    for (const QWidget* below : {f.Frame4, f.Frame5, f.Frame6})
        EXPECT_FALSE(g.geometry().intersects(below->geometry()));
}

}  // namespace
}  // namespace morvane::testing

namespace morvane::testing {
namespace {

using SbcExchange = SbcBench;

// What the board receives of a command on each link: the GPIB bridge adds a line feed.
std::string as_received(const std::string& command, int link) {
    // On IEEE-488 "*IDN?\r" arrives as "*IDN?\r\n"; on the other links it arrives unchanged.
    return link == kLinkIeee ? command + "\n" : command;
}

// Runs the same exchange on each link and follows both sides: the caller's strings and the status
// panels here, the bytes received at the board.
TEST_F(SbcExchange, OneCommandAndItsReplyOnEachLink) {
    const std::string idn = "Vantu Engineering,P/N_12,R2.1,P1.4,07/0415";
    for (int tab : {kRs232, kIeee488, kTcpIp1}) {
        frmSBC& f = open_from_tab(tab);
        const int link = f.SbcCommMeth;
        board_received();
        // A variable and not a literal, because OutputToSbc() writes the terminated command back
        // into its argument.
        QString command = QStringLiteral("*IDN?");
        f.OutputToSbc(command);
        EXPECT_EQ(command, "*IDN?\r") << "the caller's variable carries the CR";
        EXPECT_EQ(f.StatusBar1->Panels(1).Text(), "*IDN?");
        EXPECT_EQ(f.StatusBar1->Panels(2).Text(), "");
        // Filled beforehand, to show that InputFromSbc() replaces the text and does not append to
        // it.
        QString reply = QStringLiteral("old");
        f.InputFromSbc(reply);
        EXPECT_EQ(reply.toStdString(), idn) << link;
        EXPECT_EQ(f.StatusBar1->Panels(2).Text().toStdString(), idn);

        f.OutputToSbc(command);  // sent as it is: one CR
        // This reply has to be taken before the next command goes out, or the exchange would no
        // longer be in step.
        f.InputFromSbc(reply);
        QString inner = QStringLiteral("TCPIP?\r\n");  // a CR inside: nothing appended
        f.OutputToSbc(inner);
        EXPECT_EQ(inner, "TCPIP?\r\n");
        f.InputFromSbc(reply);
        EXPECT_EQ(reply, "192.168.0.50,255.255.255.0,192.168.0.1") << link;
        // Three commands, each received once. The one that already ended in CR LF is expected
        // alike on every link, so the bridge adds no second line feed to it.
        EXPECT_EQ(board_received(),
                  as_received("*IDN?\r", link) + as_received("*IDN?\r", link) + "TCPIP?\r\n")
            << link;

        // A reply left unread is not the next command's reply.
        command = QStringLiteral("*IDN?");
        f.OutputToSbc(command);
        // Time for the first reply to arrive in full. It is then waiting when the next command
        // goes out and has to be discarded, not just overtaken.
        f.PauseMS(300);
        QString tcpip = QStringLiteral("TCPIP?");
        f.OutputToSbc(tcpip);
        f.InputFromSbc(reply);
        EXPECT_EQ(reply, "192.168.0.50,255.255.255.0,192.168.0.1") << link;

        // A muted board: nothing for the caller, "NO RESPONSE" on the panel.
        control("board mute on");
        f.OutputToSbc(command);
        f.InputFromSbc(reply);
        // The variable still held the TCPIP answer, so an empty text shows that a silent board
        // clears it.
        EXPECT_EQ(reply, "") << link;
        EXPECT_EQ(f.StatusBar1->Panels(2).Text(), "NO RESPONSE");
        // The simulated board outlives the window, so it must answer again before the next link is
        // tried.
        control("board mute off");
        w_->mnuSBC->trigger();
    }
    EXPECT_TRUE(ui_.boxes.empty()) << boxes();
}

TEST_F(SbcExchange, RepliesSplitByTheNetworkAreReadWhole) {
    frmSBC& f = open_from_tab(kTcpIp1);
    control("board split 3 20");
    click(f.cmdReadAdc[0]);
    const QString whole = f.StatusBar1->Panels(2).Text();
    // One reply carries the value, the gain and the offset, each followed by a comma, as in
    // "0.12345,1.00000,0.00000,". The closing comma is part of the pattern, so a reply cut short
    // anywhere fails.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^-?\\d\\.\\d{5},1\\.00000,0\\.00000,$"))
                    .match(whole)
                    .hasMatch())
        << whole.toStdString();
    // The label shows only the first field, converted to a number and back, so the expected text
    // goes through the same conversion: "2.50000" would show as "2.5".
    EXPECT_EQ(f.lblReadAdc[0]->text(), vb::CStrSingle(vb::Val(whole.section(u',', 0, 0))));
    EXPECT_TRUE(ui_.boxes.empty()) << boxes();
}

TEST_F(SbcExchange, AClosedPortEndsTheOperationWithTheErrorBox) {
    const struct {
        int tab;
        const char* prompt_start;
    } cases[] = {{kRs232, "8018\r\n"}, {kTcpIp1, "40006\r\n"}};
    for (const auto& c : cases) {
        frmSBC& f = open_from_tab(c.tab);
        // The port is closed behind the open window's back, so the failure comes when the button
        // tries to send.
        w_->cmdDisconnect_Click(c.tab);
        ui_.boxes.clear();
        click(f.cmdReadAdc[2]);
        // Exactly one box, and an assertion because the next line reads it. The prompt begins with
        // the error number, which differs between the two links.
        ASSERT_EQ(ui_.boxes.size(), 1u) << c.tab;
        EXPECT_TRUE(ui_.boxes[0].prompt.startsWith(QLatin1String(c.prompt_start)))
            << ui_.boxes[0].prompt.toStdString();
        EXPECT_FALSE(f.Busy()) << "the window stays usable";
        EXPECT_EQ(vb::MousePointer(f), vb::vbDefault);
        w_->mnuSBC->trigger();
    }
}

// A late reply on a line the test answers itself, at a virtual time it chooses.
TEST_F(SbcExchange, AReplyLaterThanTheFirstReadIsTakenByTheReRead) {
    // Frees the serial tab, so that it can be connected again to a line where the test itself is
    // the other end.
    w_->cmdDisconnect_Click(kRs232);
    vb::testing::PtyPair line(3);
    // Must be the number given to PtyPair above, as this is how the connection finds the test's
    // line.
    w_->txtPort[kRs232]->setText(QStringLiteral("3"));
    w_->cmdConnect_Click(kRs232);
    ASSERT_TRUE(w_->MSComm1[kRs232]->PortOpen());
    frmSBC& f = open_from_tab(kRs232);
    // A step of 1 keeps the moments of this test apart: the write at 25, the first read at 125,
    // the look at the panel at 200, the reply at 275 and the re-read at 325.
    clock_.set_step_per_pump(1);
    QString first_read = QStringLiteral("not read");
    // The write leaves 25 ms after the call; the reply comes 250 ms after the write, when
    // the first read (at 125 ms) has found nothing and the re-read (at 325 ms) is to come.
    at(275, [&] { line.write("LATE\r\n"); });
    // Looks after the first read and before the reply. Both at() calls are made before the command
    // is sent, so their times count from the same start as the exchange.
    at(200, [&] { first_read = f.StatusBar1->Panels(2).Text(); });
    QString command = QStringLiteral("X");
    f.OutputToSbc(command);
    QString reply;
    f.InputFromSbc(reply);
    EXPECT_EQ(first_read, "") << "the first read found nothing";
    // The line end sent with the reply is not passed on to the caller.
    EXPECT_EQ(reply, "LATE");
    EXPECT_EQ(line.read(2), "X\r");
}

}  // namespace
}  // namespace morvane::testing
