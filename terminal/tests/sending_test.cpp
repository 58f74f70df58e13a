/*
 * Sends commands from the window's five port tabs and checks both ends: the bytes that reach a
 * serial line, TCP peer or fake GPIB bus, and the text, history, status and message boxes the
 * window then shows. A test gets a fresh window from TerminalTest and, where it connects, sets up
 * the far end first. Two kinds of time are in play: the window's timers follow the virtual clock
 * that advance() moves, while bytes on lines and sockets take real time and need wait_for() or a
 * read.
 */
#include <QApplication>
#include <QTest>
#include <QTimer>

#include "pty_pair.h"
#include "terminal_fixture.h"

namespace morvane::testing {
namespace {

using vb::testing::PtyPair;

// A chamber controller on RS-485 at address 01: it answers only frames for its address.
QByteArray chamber_01(const QByteArray& frame) {
    if (!frame.startsWith(">01 ")) return {};
    // The address prefix is four characters and the CR one: ">01 TEMP?\r" is cut to "TEMP?" and
    // answered with "<01:23.5\r\n".
    return "<01:" + (frame.mid(4).chopped(1) == "TEMP?" ? QByteArray("23.5") : QByteArray("OK")) +
           "\r\n";
}

class Sending : public TerminalTest {
protected:
    // Reads the items in list order, so a comparison with the result checks sorting as well as
    // content.
    QStringList history(int index) const {
        QStringList items;
        for (int k = 0; k < w_->cboOut[index]->ListCount(); ++k)
            items << w_->cboOut[index]->List(k);
        return items;
    }
};

TEST_F(Sending, Rs485FramesWithTheAddressBoxTextAndShowsOnlyItsUnitsReply) {
    vb::testing::PtyPair line(1);
    line.serve(chamber_01);
    click(w_->cmdConnect[kRs485]);
    ASSERT_TRUE(w_->MSComm1[kRs485]->PortOpen());

    type(w_->cboOut[kRs485], QStringLiteral("TEMP?"));
    click(w_->cmdSend[kRs485]);
    ASSERT_TRUE(wait_for([&] { return w_->txtIn[kRs485]->Text() == "23.5"; }));
    EXPECT_TRUE(w_->shared().gbReady);

    choose(w_->cboAddress485, QStringLiteral("07"));  // another unit, which is silent
    click(w_->cmdSend[kRs485]);
    type(w_->cboAddress485, QStringLiteral("7 "));  // untrimmed
    click(w_->cmdSend[kRs485]);
    type(w_->cboOut[kRs485], QString());
    click(w_->cmdSend[kRs485]);
    ASSERT_TRUE(wait_for([&] { return line.lines_served().size() == 4; }));
    const auto lines = line.lines_served();
    EXPECT_EQ(lines[0], ">01 TEMP?\r");
    EXPECT_EQ(lines[1], ">07 TEMP?\r");
    // The blank typed after the 7 stays and the separating blank follows it, hence two.
    EXPECT_EQ(lines[2], ">7  TEMP?\r");
    EXPECT_EQ(lines[3], ">7  \r") << "an empty command: the prefix, a blank and CR";
    EXPECT_EQ(w_->txtIn[kRs485]->Text(), "") << "cleared by each send; unit 07 never answered";
    EXPECT_EQ(history(kRs485), QStringList{"TEMP?"}) << "an empty command enters no history";
    EXPECT_TRUE(ui_.boxes.empty());
}

TEST_F(Sending, Rs232SendsTheCommandAndJoinsAReplyInPieces) {
    vb::testing::PtyPair line(2);
    type(w_->txtPort[kRs232], QStringLiteral("2"));
    click(w_->cmdConnect[kRs232]);
    line.write("stale");  // received before the command: discarded by the send
    // Seeing the stale text proves it has been read; without this wait the command could go out
    // first and the text turn up in its reply.
    ASSERT_TRUE(wait_for([&] { return w_->txtIn[kRs232]->Text() == "stale"; }));
    click(w_->cmdSend[kRs232]);
    EXPECT_EQ(line.read(6), "*IDN?\r");
    EXPECT_EQ(w_->txtIn[kRs232]->Text(), "");
    // Each pair is a piece and the whole box after it. A piece shows at once, unlike on TCP/IP1;
    // the second loses its "<01:" and the last its CR LF.
    const std::pair<const char*, const char*> pieces[] = {
        {"MAKER,", "MAKER,"}, {"MODEL<01:,", "MAKER,MODEL,"}, {"1.0\r\n", "MAKER,MODEL,1.0"}};
    for (const auto& step : pieces) {
        const char* shown = step.second;
        line.write(step.first);
        ASSERT_TRUE(wait_for([&] { return w_->txtIn[kRs232]->Text() == shown; }))
            << w_->txtIn[kRs232]->Text().toStdString();
    }
    EXPECT_EQ(w_->txtIn[kRs232]->Text(), "MAKER,MODEL,1.0")
        << "the RS-485 prefix goes on RS-232 too";
}

TEST_F(Sending, AClosedPortShowsItsMessageAndStopsTheTransfer) {
    const struct {
        int index;
        const char* message;
    } cases[] = {
        {kRs485, "The RS 485 port is not connected.  Please connect and try again."},
        {kRs232, "The RS 232 port is not connected.  Please connect and try again."},
        {kTcpIp1, "TCP/IP1 is not connected.  Please connect and try again."},
        {kTcpIp2, "TCP/IP2 is not connected.  Please connect and try again."},
    };
    for (const auto& c : cases) {
        ui_.boxes.clear();
        TerminalState& s = w_->shared();
        // Sets the state of a list transfer under way, with gRow at 3 and the timer running, so
        // that the checks below see the refused send undo all three.
        s.gbSendList = true;
        s.gRow = 3;
        w_->TimerTransfer[c.index]->setEnabled(true);
        click(w_->cmdSend[c.index]);
        EXPECT_EQ(ui_.prompts(), QStringList{c.message});
        EXPECT_EQ(ui_.boxes[0].title, "Morvane");
        EXPECT_FALSE(s.gbSendList);
        EXPECT_EQ(s.gRow, 0);
        EXPECT_FALSE(w_->TimerTransfer[c.index]->Enabled());
    }
    EXPECT_EQ(w_->tcpClient1->State(), vb::sckClosed);
}

TEST_F(Sending, TcpIp1SendsWholeAndShowsAReplyInPiecesWhole) {
    TcpPeer peer;
    peer.responder = [&](const QByteArray&) { return QByteArray("ab\r\n"); };
    connect_tcp(kTcpIp1, peer);
    int arrivals = 0;
    // Counts data events, since the text alone cannot tell that a piece came in: after "MAKER,"
    // the box still reads "ab".
    QObject::connect(w_->tcpClient1, &vb::Winsock::DataArrival, [&] { ++arrivals; });
    type(w_->cboOut[kTcpIp1], QStringLiteral("A;B;"));
    click(w_->cmdSend[kTcpIp1]);
    ASSERT_TRUE(wait_for([&] { return w_->txtIn[kTcpIp1]->Text() == "ab"; }));
    // Semicolons do not split the text here: one CR ends all of it, where TCP/IP2 would send three
    // parts.
    EXPECT_EQ(peer.received, "A;B;\r");

    // Each piece is its own data event; the box changes only once a reply has ended.
    const struct {
        const char* piece;
        const char* shown;
    } pieces[] = {
        {"MAKER,", "ab"},
        {"MODEL,", "ab"},
        {"1.0\r", "MAKER,MODEL,1.0"},
        {"\n", "MAKER,MODEL,1.0"},  // the LF of the CR LF ends no reply of its own
        {"x\ny\r\nz", "x\ny"},      // CR LF pairs go, a lone LF inside stays
        {"\r\n", "z"},
        {"next\n", "next"},
    };
    for (const auto& p : pieces) {
        // Taken before the write, so that the wait ends at this piece's event. After "x\ny\r\nz"
        // the box shows "x\ny", and z is held back until the next CR LF.
        const int before = arrivals;
        peer.client()->write(p.piece);
        ASSERT_TRUE(wait_for([&] { return arrivals > before; })) << p.piece;
        EXPECT_EQ(w_->txtIn[kTcpIp1]->Text(), QString::fromLatin1(p.shown)) << p.piece;
    }
}

TEST_F(Sending, TcpIp2SplitSendWaitsForEachReply) {
    TcpPeer peer;
    // Cuts the CR and answers in lower case: "A\r" gives "a\r\n", and the lone CR of the last part
    // gives just "\r\n".
    peer.responder = [](const QByteArray& command) {
        return command.chopped(1).toLower() + "\r\n";
    };
    connect_tcp(kTcpIp2, peer);
    type(w_->cboOut[kTcpIp2], QStringLiteral("A;B;"));
    click(w_->cmdSend[kTcpIp2]);  // returns after B's reply came and the last part went out
    // Only four bytes are certain by now; the closing CR may still be on its way, so it gets a
    // wait of its own.
    EXPECT_EQ(peer.received.left(4), "A\rB\r");
    ASSERT_TRUE(wait_for([&] { return peer.received == "A\rB\r\r"; }));
    ASSERT_TRUE(wait_for([&] { return w_->txtIn[kTcpIp2]->Text() == "ab"; }))
        << "replies are joined";
    EXPECT_FALSE(w_->Tcp2ReplyWait());
    EXPECT_EQ(peer.commands.size(), 3u);
}

TEST_F(Sending, TcpIp2WaitEndsOnTimeOutOrALostConnection) {
    TcpPeer peer;  // silent
    connect_tcp(kTcpIp2, peer);
    type(w_->cboOut[kTcpIp2], QStringLiteral("A;B"));
    // Must be queued before the click, which does not return while the send waits for A's reply.
    // The timer fires inside that wait and moves the virtual clock on to the time-out; nothing
    // else here would end the wait.
    QTimer::singleShot(0, [&] { advance(kTcp2PartReplyTimeoutMs); });
    click(w_->cmdSend[kTcpIp2]);
    EXPECT_FALSE(w_->Tcp2ReplyWait());
    ASSERT_TRUE(wait_for([&] { return peer.received.size() >= 2; }));
    QTest::qWait(50);  // nothing more may follow
    EXPECT_EQ(peer.received, "A\r") << "the remaining parts are dropped";
    EXPECT_EQ(w_->lblStatus[kTcpIp2]->text(), "Socket Connected; no reply: 1 part not sent");
    advance(1000);  // the status tick keeps saying so
    EXPECT_EQ(w_->lblStatus[kTcpIp2]->text(), "Socket Connected; no reply: 1 part not sent");

    type(w_->cboOut[kTcpIp2], QStringLiteral("A;B;C;"));
    // Hangs up as soon as A arrives and answers nothing. The virtual clock stands still during
    // this click, so the wait has to end through the lost connection and not by time-out.
    peer.responder = [&](const QByteArray&) {
        peer.client()->disconnectFromHost();
        return QByteArray();
    };
    click(w_->cmdSend[kTcpIp2]);
    EXPECT_NE(w_->tcpClient2->State(), vb::sckConnected);
    // The peer's record was not cleared: the first "A\r" is from the send that timed out, the
    // second from this one.
    EXPECT_EQ(peer.received, "A\rA\r");
    EXPECT_TRUE(ui_.boxes.empty());
    advance(1000);
    EXPECT_EQ(w_->lblStatus[kTcpIp2]->text().toStdString(),
              "Socket Peer is closing the connection; no reply: 3 parts not sent")
        << "B, C and the lone CR after the last ';'";
}

TEST_F(Sending, HistoryIsSharedSortedAndHoldsAtMost21) {
    type(w_->cboOut[kIeee488], QStringLiteral("typed"));
    // Typed but never sent, so it must stay in its own box and appear in no list.
    type(w_->cboOut[kRs232], QStringLiteral("m"));
    click(w_->cmdSend[kIeee488]);  // GPIB needs no connection
    click(w_->cmdSend[kIeee488]);
    EXPECT_EQ(history(kIeee488), QStringList{"typed"}) << "a command enters once";
    EXPECT_EQ(history(kRs232), QStringList{"typed"});
    EXPECT_EQ(w_->cboOut[kRs232]->Text(), "m") << "the other boxes keep their typed text";

    // Sends c01 to c20, which together with "typed" fill the list to its 21 items.
    for (int n = 1; n <= 20; ++n) {
        type(w_->cboOut[kIeee488], QStringLiteral("c%1").arg(n, 2, 10, QChar(u'0')));
        click(w_->cmdSend[kIeee488]);
    }
    ASSERT_EQ(history(kIeee488).size(), 21);
    EXPECT_EQ(history(kIeee488).front(), "c01");
    // Capital A sorts before c, so the new item becomes the front. The front until now, c01, makes
    // room for it and the count stays at 21.
    type(w_->cboOut[kIeee488], QStringLiteral("A-new"));
    click(w_->cmdSend[kIeee488]);
    QStringList items = history(kIeee488);
    ASSERT_EQ(items.size(), 21);
    EXPECT_EQ(items.front(), "A-new");
    EXPECT_FALSE(items.contains("c01")) << "the first item of the sorted list went";
    EXPECT_EQ(history(kTcpIp2), items);

    type(w_->cboOut[kIeee488], QStringLiteral("c05"));  // already there, in a full list
    click(w_->cmdSend[kIeee488]);
    EXPECT_EQ(history(kIeee488).size(), 20);
}

TEST_F(Sending, ALoopKeepsItsCommandWhileAnotherTabSends) {
    PtyPair rs485(1);
    click(w_->cmdConnect[kRs485]);
    TcpPeer peer;
    connect_tcp(kTcpIp1, peer);
    type(w_->cboOut[kTcpIp1], QStringLiteral("? TEMP"));
    click(w_->chkLoop[kTcpIp1]);
    // One tick of the loop at its starting interval gives one command; the 2000 ms further down
    // add two more, which makes three.
    advance(1000);
    ASSERT_TRUE(wait_for([&] { return peer.commands.size() == 1; }));

    show_tab(kRs485);
    type(w_->cboOut[kRs485], QStringLiteral("*IDN?"));
    click(w_->cmdSend[kRs485]);  // a new command for the shared history
    EXPECT_EQ(rs485.read(10), ">01 *IDN?\r");
    EXPECT_TRUE(history(kTcpIp1).contains("*IDN?"));
    advance(2000);
    ASSERT_TRUE(wait_for([&] { return peer.commands.size() == 3; }));
    for (const QByteArray& command : peer.commands) EXPECT_EQ(command, "? TEMP\r");
    // The entry of *IDN? in this tab's list must leave the box's own text alone, or the loop's
    // command would no longer match what the operator typed.
    EXPECT_EQ(w_->cboOut[kTcpIp1]->Text(), "? TEMP");
}

TEST_F(Sending, FixedButtonsSendTheirCommandAndKeepTheBoxText) {
    bus_.add_device(0, 0, [](const QByteArray&) { return QByteArray(); });
    type(w_->cboOut[kIeee488], QStringLiteral("mine"));
    click(w_->cmdIDN[kIeee488]);
    click(w_->cmdSystErr[kIeee488]);
    ASSERT_EQ(bus_.writes.size(), 2u);
    EXPECT_EQ(bus_.writes[0].data, "*IDN?\r");
    EXPECT_EQ(bus_.writes[1].data, "syst:err?\r");
    EXPECT_EQ(w_->cboOut[kIeee488]->Text(), "mine");
    // The buttons' commands enter the history like typed ones; "mine" is absent because it was
    // never sent.
    EXPECT_EQ(history(kIeee488), (QStringList{"*IDN?", "syst:err?"}));
}

// Enter and keypad Enter as a real key press arrives: at the focused command box of the
// active window, on every tab.
TEST_F(Sending, EnterInTheCommandBoxSendsOnEveryTab) {
    PtyPair rs485(1), rs232(2);
    type(w_->txtPort[kRs232], QStringLiteral("2"));
    TcpPeer tcp1, tcp2;
    connect_tcp(kTcpIp1, tcp1);
    connect_tcp(kTcpIp2, tcp2);
    click(w_->cmdConnect[kRs485]);
    click(w_->cmdConnect[kRs232]);
    bus_.add_device(0, 0, [](const QByteArray&) { return QByteArray(); });
    w_->show();
    w_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w_.get()));

    // One reader per tab, in tab index order, for what a key press sent. The argument is the
    // number of bytes to wait for; the GPIB reader ignores it and takes the last recorded write.
    const std::function<QByteArray(int)> sent[kPorts] = {
        [&](int n) { return rs485.read(n); },
        [&](int n) { return rs232.read(n); },
        [&](int) { return bus_.writes.empty() ? QByteArray() : bus_.writes.back().data; },
        [&](int n) {
            wait_for([&] { return tcp1.received.size() >= n; });
            // Taking the bytes out leaves the record empty, so the second key is measured on its
            // own.
            return std::exchange(tcp1.received, {});
        },
        [&](int n) {
            wait_for([&] { return tcp2.received.size() >= n; });
            return std::exchange(tcp2.received, {});
        },
    };
    for (int i = 0; i < kPorts; ++i) {
        show_tab(i);
        type(w_->cboOut[i], QStringLiteral("*IDN?"));
        w_->cboOut[i]->setFocus();
        QWidget* focus = QApplication::focusWidget();
        ASSERT_EQ(focus, w_->cboOut[i]) << i;
        const QByteArray prefix = i == kRs485 ? ">01 " : "";
        for (const auto& [key, modifier] : {std::pair{Qt::Key_Return, Qt::NoModifier},
                                            std::pair{Qt::Key_Enter, Qt::KeypadModifier}}) {
            QTest::keyClick(focus, key, modifier);
            const QByteArray expected = prefix + "*IDN?\r";
            EXPECT_EQ(sent[i](expected.size()), expected) << "tab " << i << " key " << key;
        }
    }
    EXPECT_TRUE(ui_.boxes.empty()) << ui_.prompts().join(u'/').toStdString();
}

TEST_F(Sending, LoopSendsOnEveryTickAtTheChosenTime) {
    vb::testing::PtyPair line(2);
    type(w_->txtPort[kRs232], QStringLiteral("2"));
    click(w_->cmdConnect[kRs232]);
    type(w_->cboOut[kRs232], QStringLiteral("X"));
    choose(w_->cboMs[kRs232], QStringLiteral("250"));
    EXPECT_EQ(w_->Timer1[kRs232]->Interval(), 250);
    QTest::keyClicks(w_->cboMs[kRs232], QStringLiteral("0"));
    EXPECT_EQ(w_->Timer1[kRs232]->Interval(), 250) << "typing changes nothing";

    click(w_->chkLoop[kRs232]);
    advance(250);
    EXPECT_EQ(w_->shpComm[kRs232]->FillColor(), kLightOn);
    advance(250);
    EXPECT_EQ(w_->shpComm[kRs232]->FillColor(), kLightOff) << "the light flashes at every send";
    EXPECT_EQ(line.read(4), "X\rX\r");
    click(w_->chkLoop[kRs232]);
    // Four intervals of 250 ms pass with the loop switched off, and not one byte may come.
    advance(1000);
    EXPECT_EQ(line.read(1, 50), "");
}

TEST_F(Sending, TheLoopCannotBeSwitchedOnDuringATransfer) {
    // The flag alone stands for a running transfer here, with no list being sent; the clicked
    // boxes must come out at 0.
    w_->shared().gbSendList = true;
    click(w_->chkLoop[kTcpIp1]);
    EXPECT_EQ(w_->chkLoop[kTcpIp1]->Value(), 0);
    click(w_->chkLoop[kIeee488]);
    EXPECT_EQ(w_->chkLoop[kIeee488]->Value(), 0);
    EXPECT_FALSE(w_->shared().gbLoopActive);
}

}  // namespace
}  // namespace morvane::testing
