/*
 * Works the connection controls of the serial, TCP and IEEE 488 tabs as an operator would, by
 * clicks, keystrokes and choices. The effect is read from the control behind each tab, from the
 * labels, and from the message boxes that ui_ records instead of showing them to a person. A line
 * or peer has to exist before the Connect click that uses it. Socket events arrive through the
 * event loop, so those tests wait for them, and they move virtual time on by a second before
 * reading a status label.
 */
#include <QClipboard>
#include <QGuiApplication>
#include <QTest>

#include "pty_pair.h"
#include "serial_map.h"
#include "serialline.h"
#include "terminal_fixture.h"

namespace morvane::testing {
namespace {

using Connections = TerminalTest;

TEST_F(Connections, SerialPortOpensOnceAndAnEditClosesIt) {
    vb::testing::PtyPair line(1);
    click(w_->cmdConnect[kRs485]);
    vb::MSComm& port = *w_->MSComm1[kRs485];
    ASSERT_TRUE(port.PortOpen());
    EXPECT_EQ(port.CommPort(), 1);
    // By MSComm's rules, 0 lets one read take the whole buffer, and a threshold of 1 raises the
    // receive event from the first character on.
    EXPECT_EQ(port.InputLen(), 0);
    EXPECT_EQ(port.RThreshold(), 1);
    click(w_->cmdConnect[kRs485]);  // already open: nothing happens
    EXPECT_TRUE(port.PortOpen());
    EXPECT_TRUE(ui_.boxes.empty());
    QTest::keyClicks(w_->txtPort[kRs485], QStringLiteral("2"));  // first keystroke closes it
    EXPECT_FALSE(port.PortOpen());
    EXPECT_EQ(port.CommPort(), 1) << "the new number counts at the next connect";
}

TEST_F(Connections, ASerialPortThatCannotOpenShowsWhy) {
    // Mapping the port to a path that does not exist makes the open fail whatever serial ports the
    // machine has.
    vb::testing::MapComPort(4, QStringLiteral("/nonexistent/tty"));
    type(w_->txtPort[kRs232], QStringLiteral("4"));
    click(w_->cmdConnect[kRs232]);
    EXPECT_EQ(ui_.prompts(),
              QStringList{"Error occurred while trying to connect.\r\nInvalid Port Number"});
}

// A line another program holds (here the serial driver's side, which opens lines through the
// same piece as the control): the connect fails with the control's reason, even as root.
TEST_F(Connections, ASerialPortHeldByAnotherProgramShowsWhy) {
    vb::testing::PtyPair line(6);
    serialline::Line held;
    // The line stays held until the end of the test, so it is still taken when Connect is clicked.
    ASSERT_EQ(held.open(line.device().toStdString(), {}), 0);
    type(w_->txtPort[kRs232], QStringLiteral("6"));
    click(w_->cmdConnect[kRs232]);
    EXPECT_FALSE(w_->MSComm1[kRs232]->PortOpen());
    EXPECT_EQ(ui_.prompts(), QStringList{"Error occurred while trying to connect.\r\nThe device "
                                         "is not available (in use by another program)"});
}

// Return in the port box has to do what the Connect button does, and a second connect must leave
// the open socket alone.
TEST_F(Connections, EnterInThePortBoxConnectsTcp) {
    TcpPeer peer;
    type(w_->txtAddress[kTcpIp1], QStringLiteral("127.0.0.1"));
    type(w_->txtPort[kTcpIp1], QString::number(peer.port()));
    QTest::keyClick(w_->txtPort[kTcpIp1], Qt::Key_Return);
    ASSERT_TRUE(wait_for([&] { return w_->tcpClient1->State() == vb::sckConnected; }));
    EXPECT_EQ(w_->tcpClient1->RemoteHost(), "127.0.0.1");
    click(w_->cmdConnect[kTcpIp1]);  // connected: nothing happens
    EXPECT_EQ(w_->tcpClient1->State(), vb::sckConnected);
    advance(1000);
    EXPECT_EQ(w_->lblStatus[kTcpIp1]->text(), "Socket Connected");

    // An edit while connected: the message at every keystroke, the port unchanged.
    QTest::keyClicks(w_->txtPort[kTcpIp1], QStringLiteral("12"));
    // Two keystrokes give two messages. The box keeps the typed digits while the control keeps the
    // port it is connected to, so the two differ from here on.
    EXPECT_EQ(
        ui_.prompts(),
        QStringList(
            2,
            "You are already connected.  To change the port number, you must first disconnect."));
    EXPECT_EQ(w_->tcpClient1->RemotePort(), peer.port());
    EXPECT_EQ(w_->txtPort[kTcpIp1]->Text(), QString::number(peer.port()) + "12");

    click(w_->cmdDisconnect[kTcpIp1]);
    EXPECT_EQ(w_->tcpClient1->State(), vb::sckClosed);
}

// Text that rounds to 0 through 65535 becomes the remote port at once; other text leaves the last
// good port without a message. The order of the cases matters: the four after "6000" expect its
// port to remain. Halves round to the even number, so 80.5 gives 80 and 81.5 gives 82.
TEST_F(Connections, TcpPortBoxRules) {
    const struct {
        const char* text;
        long port;
    } cases[] = {
        {"6000", 6000},     {"70000", 6000}, {"-1", 6000}, {"abc", 6000}, {"", 6000},
        {"65535.4", 65535}, {"0", 0},        {"80.5", 80}, {"81.5", 82},
    };
    // Pasted over the whole text, so that each arrives at once (typing passes its prefixes).
    vb::TextBox* box = w_->txtPort[kTcpIp2];
    type(box, QString());
    for (const auto& c : cases) {
        // Typed key by key, "70000" would pass through 7000 and leave that as the port instead of
        // 6000.
        QGuiApplication::clipboard()->setText(QString::fromLatin1(c.text));
        QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
        ASSERT_EQ(box->Text(), c.text);
        EXPECT_EQ(w_->tcpClient2->RemotePort(), c.port) << c.text;
    }
    EXPECT_TRUE(ui_.boxes.empty());
    // The text that was passed over silently while editing is reported when Connect has to use it.
    type(w_->txtPort[kTcpIp2], QStringLiteral("abc"));
    click(w_->cmdConnect[kTcpIp2]);
    EXPECT_EQ(ui_.prompts(),
              QStringList{"Error occurred while trying to connect.\r\nType mismatch"});
}

TEST_F(Connections, ASocketErrorShowsItsBoxAndClosesTheSocket) {
    quint16 unused;
    {
        // Port 0 lets the system pick a free port. The probe stops listening at the end of this
        // block, so the number is left with nobody behind it and the connection is refused.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        unused = probe.serverPort();
    }
    type(w_->txtAddress[kTcpIp1], QStringLiteral("127.0.0.1"));
    type(w_->txtPort[kTcpIp1], QString::number(unused));
    click(w_->cmdConnect[kTcpIp1]);
    ASSERT_TRUE(wait_for([&] { return !ui_.boxes.empty(); }));
    // The word "Error" and the description are joined without a separator.
    EXPECT_EQ(ui_.prompts(), QStringList{"ErrorConnection is forcefully rejected"});
    EXPECT_EQ(w_->tcpClient1->State(), vb::sckClosed);
    advance(1000);
    EXPECT_EQ(w_->lblStatus[kTcpIp1]->text(), "Socket Closed");
}

// Return takes values from 1 to 59999. Zero, a negative number, 60000 or text that is no number
// gives 59999 and rewrites the box. An accepted value leaves the box as typed: "2.5" sets 2 but
// still shows "2.5".
TEST_F(Connections, TimeOutBoxTable) {
    const struct {
        const char* typed;
        long timeout;
        const char* shown;
    } cases[] = {
        {"1", 1, "1"},          {"59999", 59999, "59999"},
        {"0", 59999, "59999"},  {"60000", 59999, "59999"},
        {"-5", 59999, "59999"}, {"abc", 59999, "59999"},
        {"2.5", 2, "2.5"},      {" 300 ", 300, " 300 "},
    };
    for (const auto& c : cases) {
        type(w_->txtTimeout488, QString::fromLatin1(c.typed));
        QTest::keyClick(w_->txtTimeout488, Qt::Key_Return);
        EXPECT_EQ(w_->KDXControl1->Timeout(), c.timeout) << c.typed;
        EXPECT_EQ(w_->txtTimeout488->Text(), c.shown) << c.typed;
        // Bold marks an edit that Return has not yet applied, so it must be gone here.
        EXPECT_FALSE(w_->txtTimeout488->font().bold());
    }
    QTest::keyClick(w_->txtTimeout488, Qt::Key_5);
    EXPECT_TRUE(w_->txtTimeout488->font().bold()) << "an edit is pending";
}

// The port box supplies the part before "::" and the address box the part after it. Typing does
// not change the address; only choosing an item does.
TEST_F(Connections, GpibBoxesWriteTheControlsAddress) {
    choose(w_->cboIEEEPort, QStringLiteral("GPIB"));
    EXPECT_EQ(w_->KDXControl1->IOAddress(), "GPIB::0");
    EXPECT_EQ(w_->lblConnectString->text(), "GPIB::0");
    choose(w_->cboIEEEAddress, QStringLiteral("22"));
    EXPECT_EQ(w_->KDXControl1->IOAddress(), "GPIB::22");
    EXPECT_EQ(bus_.opened, 0) << "choosing an item opens no session";

    // Typing is undone: the box shows the control's address again.
    QTest::keyClicks(w_->cboIEEEAddress, QStringLiteral("5"));
    EXPECT_EQ(w_->cboIEEEAddress->Text(), "22");
    QTest::keyClicks(w_->cboIEEEPort, QStringLiteral("x"));
    EXPECT_EQ(w_->cboIEEEPort->Text(), "GPIB");
    // Without "::" in the control's address the typing stays.
    w_->KDXControl1->setIOAddress(QStringLiteral("GPIB1"));
    QTest::keyClicks(w_->cboIEEEPort, QStringLiteral("9"));
    EXPECT_EQ(w_->cboIEEEPort->Text(), "GPIB9");
}

TEST_F(Connections, PropertiesShowThePanelAndReadItBack) {
    // The function stands in for the control's property panel: it runs at the click on this tab's
    // connect button, and the boxes are then filled from what it set.
    w_->KDXControl1->setPanel([](vb::KDXControl& c) {
        c.setIOAddress(QStringLiteral("GPIB1::7"));
        c.setTimeout(500);
    });
    click(w_->cmdConnect[kIeee488]);
    EXPECT_EQ(w_->cboIEEEPort->Text(), "GPIB1");
    EXPECT_EQ(w_->cboIEEEAddress->Text(), "7");
    EXPECT_EQ(w_->txtTimeout488->Text(), "500");
    EXPECT_EQ(w_->lblConnectString->text(), "GPIB1::7");

    // The address has no second part. The port box is filled first, then reading the missing part
    // raises the error.
    w_->KDXControl1->setPanel([](vb::KDXControl& c) { c.setIOAddress(QStringLiteral("GPIB2")); });
    click(w_->cmdConnect[kIeee488]);
    EXPECT_EQ(ui_.prompts(),
              QStringList{"Error occurred while trying to connect.\r\nSubscript out of range"});
    EXPECT_EQ(w_->cboIEEEPort->Text(), "GPIB2") << "what was done before the failure stays";
}

// The label follows a choice from the list, not the text in the box.
TEST_F(Connections, ChoosingAnRs485AddressShowsThePrefix) {
    choose(w_->cboAddress485, QStringLiteral("07"));
    EXPECT_EQ(w_->lblPrefix->text(), ">07");
    QTest::keyClicks(w_->cboAddress485, QStringLiteral("9"));
    EXPECT_EQ(w_->lblPrefix->text(), ">07") << "typing does not update the label";
}

}  // namespace
}  // namespace morvane::testing
