// The serial port settings dialog, opened from the RS-485 and RS-232 tabs' Configure...
// buttons: the boxes, presets, OK, Cancel and Apply, and the settings on a real line.
#include <QTest>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "frm_port_config.h"
#include "pty_pair.h"
#include "terminal_fixture.h"

namespace morvane::testing {
namespace {

// Opens the dialog through the tab's own button and reaches its controls by index. The dialog
// edits a copy of the port's settings in four boxes; OK and Apply write them to the MSComm
// control, Cancel drops them.
class PortConfig : public TerminalTest {
protected:
    void SetUp() override {
        TerminalTest::SetUp();
        w_->show();
    }
    // The reference is good for as long as the dialog lives. After OK or Cancel the dialog is
    // destroyed, and w_->port_config becomes null once that has happened.
    frmPortConfig& open(int tab) {
        click(w_->cmdPortConfig[tab]);
        EXPECT_FALSE(w_->port_config.isNull());
        return *w_->port_config;
    }
    // The order is baud rate, parity, data bits, stop bits, the same as in the settings string
    // "19200,N,8,1".
    static QStringList boxes(const frmPortConfig& d) {
        QStringList out;
        for (const vb::ComboBox* box : d.cboCfg) out << box->Text();
        return out;
    }
    static QPushButton* ok(frmPortConfig& d) { return d.cmdPortConfig[0]; }
    static QPushButton* cancel(frmPortConfig& d) { return d.cmdPortConfig[1]; }
    static QPushButton* apply(frmPortConfig& d) { return d.cmdPortConfig[2]; }
};

TEST_F(PortConfig, OpensOnTheTabsPortWithItsSettingsAndPresets) {
    frmPortConfig& d = open(kRs232);
    EXPECT_EQ(d.windowTitle(), "Port Configuration");
    EXPECT_EQ(d.port(), kRs232);
    EXPECT_EQ(boxes(d), (QStringList{"19200", "N", "8", "1"}));
    EXPECT_TRUE(d.fraPresets[1]->isVisible());
    EXPECT_FALSE(d.fraPresets[0]->isVisible());
    EXPECT_EQ(d.fraPresets[1]->title(), "RS-232 Presets");
    EXPECT_TRUE(ok(d)->isEnabled() && cancel(d)->isEnabled());
    EXPECT_FALSE(apply(d)->isEnabled());
    // The dialog is placed at a fixed offset from the main window, given in twips and converted to
    // pixels.
    EXPECT_EQ(d.pos(), w_->pos() + QPoint(vb::TwipsToPixels(420), vb::TwipsToPixels(1155)));
    EXPECT_EQ(d.cboCfg[0]->ListCount(), 16);
    EXPECT_EQ(d.cboCfg[0]->List(15), "256000");
    EXPECT_EQ(d.cboCfg[3]->List(1), "1.5");
    grab(d, QStringLiteral("port_config_rs232"));
    click(cancel(d));

    // Set before the dialog opens, because the boxes are filled on opening. The lower-case "e"
    // appears as "E".
    w_->MSComm1[kRs485]->setSettings(QStringLiteral("4800,e,7,2"));
    frmPortConfig& d485 = open(kRs485);
    EXPECT_EQ(boxes(d485), (QStringList{"4800", "E", "7", "2"}));
    EXPECT_TRUE(d485.fraPresets[0]->isVisible());
    EXPECT_FALSE(d485.fraPresets[1]->isVisible());
    grab(d485, QStringLiteral("port_config_rs485"));
    click(d485.cmdPreset485[0]);
    EXPECT_EQ(boxes(d485), (QStringList{"9600", "N", "8", "1"}));
    click(ok(d485));
    EXPECT_EQ(w_->MSComm1[kRs485]->Settings(), "9600,N,8,1");
    EXPECT_TRUE(ui_.boxes.empty());
}

TEST_F(PortConfig, EveryPresetFillsTheBoxesAndAppliesNothing) {
    const std::pair<int, const char*> presets[] = {
        {0, "19200"}, {1, "57600"}, {2, "19200"}, {3, "19200"}};
    const char* captions[] = {"XBC310E", "Marvast", "Feldrix", "OXM"};
    frmPortConfig& d = open(kRs232);
    for (const auto& [k, baud] : presets) {
        // Three of the presets have the baud rate the port already uses, so a box is first set to
        // 7; the 8 afterwards proves that the preset wrote it.
        d.cboCfg[2]->setText(QStringLiteral("7"));
        EXPECT_EQ(d.cmdPreset232[k]->text(), captions[k]);
        click(d.cmdPreset232[k]);
        EXPECT_EQ(boxes(d), (QStringList{baud, "N", "8", "1"})) << captions[k];
        EXPECT_TRUE(apply(d)->isEnabled());
        // A preset changes the boxes alone; the port keeps its settings until OK or Apply.
        EXPECT_EQ(w_->MSComm1[kRs232]->Settings(), "19200,N,8,1");
    }
    click(d.cmdPreset232[1]);
    click(ok(d));
    EXPECT_EQ(w_->MSComm1[kRs232]->Settings(), "57600,N,8,1");
    EXPECT_TRUE(wait_for([&] { return w_->port_config.isNull(); }));
}

TEST_F(PortConfig, ChoosingAnItemEnablesApplyAndApplyWritesTheLetter) {
    frmPortConfig& d = open(kRs232);
    // The list shows "O - Odd", but the letter alone goes into the settings string.
    choose(d.cboCfg[1], QStringLiteral("O - Odd"));
    EXPECT_TRUE(apply(d)->isEnabled());
    click(apply(d));
    EXPECT_EQ(w_->MSComm1[kRs232]->Settings(), "19200,O,8,1");
    EXPECT_FALSE(apply(d)->isEnabled());
    EXPECT_TRUE(d.isVisible()) << "Apply keeps the dialog open";

    QTest::keyClicks(d.cboCfg[0]->lineEdit(), QStringLiteral("0"));  // typing: 192000
    EXPECT_TRUE(apply(d)->isEnabled());
    // The blanks around the number are dropped when it is applied. The parity stays "O" from the
    // Apply above, since all four boxes are written together.
    d.cboCfg[0]->setText(QStringLiteral(" 38400 "));
    click(apply(d));
    EXPECT_EQ(w_->MSComm1[kRs232]->Settings(), "38400,O,8,1");
}

TEST_F(PortConfig, ARefusedSettingShowsTheErrorAndKeepsTheDialog) {
    frmPortConfig& d = open(kRs232);
    // The "N" is selected first so that the typed "x" replaces it instead of being added to it.
    d.cboCfg[1]->lineEdit()->selectAll();
    QTest::keyClicks(d.cboCfg[1]->lineEdit(), QStringLiteral("x"));
    EXPECT_EQ(d.cboCfg[1]->Text(), "x");
    ASSERT_TRUE(apply(d)->isEnabled());
    click(apply(d));
    ASSERT_EQ(ui_.prompts(), QStringList{"Error: 380 Invalid property value"});
    EXPECT_EQ(ui_.boxes[0].title, "Morvane");
    EXPECT_EQ(ui_.boxes[0].style, vb::vbOKOnly);
    EXPECT_EQ(w_->MSComm1[kRs232]->Settings(), "19200,N,8,1");
    // OK meets the same refusal as Apply: a second box appears, the dialog stays open and the port
    // keeps its old settings.
    click(ok(d));
    EXPECT_EQ(ui_.boxes.size(), 2u);
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(w_->port_config.data(), &d);

    click(cancel(d));  // after edits: nothing written
    EXPECT_EQ(w_->MSComm1[kRs232]->Settings(), "19200,N,8,1");
    EXPECT_TRUE(wait_for([&] { return w_->port_config.isNull(); }));
}

// One dialog serves both serial tabs. While it is open, the button of the other tab brings back
// the same object, still on RS-232 and with the unsaved 1200 in its box, and just places it anew
// beside the moved window.
TEST_F(PortConfig, ASecondClickOnlyMovesTheDialogWhichKeepsItsPort) {
    frmPortConfig& d = open(kRs232);
    d.cboCfg[0]->setText(QStringLiteral("1200"));
    w_->move(w_->pos() + QPoint(30, 20));
    frmPortConfig& again = open(kRs485);
    EXPECT_EQ(&again, &d);
    EXPECT_EQ(d.port(), kRs232);
    EXPECT_EQ(d.cboCfg[0]->Text(), "1200");
    EXPECT_TRUE(d.fraPresets[1]->isVisible());
    EXPECT_EQ(d.pos(), w_->pos() + QPoint(vb::TwipsToPixels(420), vb::TwipsToPixels(1155)));
}

// The line's own settings, read from the device the port opened.
termios line_state(const QString& device) {
    // Terminal settings belong to the device, not to the descriptor, so a second open sees what
    // the port has set. O_NOCTTY keeps the device from becoming the test's controlling terminal,
    // and O_NONBLOCK keeps the open from waiting for a carrier. The leading :: picks the system
    // call.
    const int fd = ::open(device.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios tio{};
    EXPECT_GE(fd, 0);
    EXPECT_EQ(tcgetattr(fd, &tio), 0);
    ::close(fd);
    return tio;
}

TEST_F(PortConfig, NewSettingsReachTheLineWhetherThePortIsOpenOrClosed) {
    for (int tab : {kRs485, kRs232}) {
        SCOPED_TRACE(tab);
        // A different COM number for each tab, so the second round does not meet the first one's
        // device.
        const int com = 3 + tab;
        vb::testing::PtyPair line(com);
        type(w_->txtPort[tab], QString::number(com));
        click(w_->cmdConnect[tab]);
        ASSERT_TRUE(w_->MSComm1[tab]->PortOpen());
        frmPortConfig& d = open(tab);
        choose(d.cboCfg[0], QStringLiteral("57600"));
        choose(d.cboCfg[3], QStringLiteral("2"));
        click(apply(d));
        // Read while the port is still open, so this shows that Apply reached a line in use.
        termios tio = line_state(line.device());
        EXPECT_EQ(cfgetospeed(&tio), B57600);
        // CSTOPB set means two stop bits; clear means one.
        EXPECT_TRUE(tio.c_cflag & CSTOPB);
        click(ok(d));

        // Closed, the port keeps what it is given (a pseudo-terminal carries no parity, so
        // the parity is seen in the control only) and puts it on the line when it opens.
        click(w_->cmdDisconnect[tab]);
        ASSERT_FALSE(w_->MSComm1[tab]->PortOpen());
        frmPortConfig& closed = open(tab);
        EXPECT_EQ(boxes(closed), (QStringList{"57600", "N", "8", "2"}));
        choose(closed.cboCfg[1], QStringLiteral("E - Even"));
        click(ok(closed));
        EXPECT_EQ(w_->MSComm1[tab]->Settings(), "57600,E,8,2");
        frmPortConfig& back = open(tab);
        // Both the speed and the stop bits differ from what the line had when it was last open,
        // 57600 and 2, so settings left over from then would fail the checks after the connect.
        choose(back.cboCfg[0], QStringLiteral("4800"));
        choose(back.cboCfg[1], QStringLiteral("N - None"));
        choose(back.cboCfg[3], QStringLiteral("1"));
        click(ok(back));
        click(w_->cmdConnect[tab]);
        tio = line_state(line.device());
        EXPECT_EQ(cfgetospeed(&tio), B4800);
        EXPECT_FALSE(tio.c_cflag & CSTOPB);
        click(w_->cmdDisconnect[tab]);
    }
    EXPECT_TRUE(ui_.boxes.empty()) << ui_.prompts().join(u'/').toStdString();
}

}  // namespace
}  // namespace morvane::testing
