// TCP/IP-1 replies that never end in CR or LF, from a real peer on 127.0.0.1: typed and sent
// from the focused command box, shown once the peer is quiet, extended by a later piece.
#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include "terminal_fixture.h"

namespace morvane::testing {
namespace {

class UnterminatedReplies : public TerminalTest {
protected:
    void SetUp() override {
        TerminalTest::SetUp();
        connect_tcp(kTcpIp1, peer_);
        arrivals_ = std::make_unique<QSignalSpy>(w_->tcpClient1, &vb::Winsock::DataArrival);
        w_->show();
        w_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(w_.get()));
    }

    // Types the command into the focused command box of the TCP/IP-1 tab and presses Enter.
    void type_and_send(const QString& command) {
        w_->SSTab1->setTab(kTcpIp1);
        w_->cboOut[kTcpIp1]->setText(QString());
        w_->cboOut[kTcpIp1]->setFocus();
        QWidget* focus = QApplication::focusWidget();
        ASSERT_EQ(focus, w_->cboOut[kTcpIp1]);
        QTest::keyClicks(focus, command);
        QTest::keyClick(focus, Qt::Key_Return);
    }

    // Waits (real time) until the window has taken `n` data events in all.
    void await_arrivals(int n) {
        ASSERT_TRUE(wait_for([&] { return arrivals_->count() >= n; })) << arrivals_->count();
    }

    QString response() const { return w_->txtIn[kTcpIp1]->Text(); }

    TcpPeer peer_;
    std::unique_ptr<QSignalSpy> arrivals_;
};

TEST_F(UnterminatedReplies, AReplyWithoutLineEndShowsOnceThePeerIsQuiet) {
    peer_.responder = [](const QByteArray&) { return QByteArray("hello"); };
    type_and_send(QStringLiteral("*IDN?"));
    await_arrivals(1);
    EXPECT_EQ(response(), "") << "a reply may still be coming";
    advance(kTcp1QuietMs);
    EXPECT_EQ(response(), "hello");
    EXPECT_LE(kTcp1QuietMs, 500);

    // In pieces: each piece restarts the count, and the pieces show joined.
    peer_.responder = [](const QByteArray&) { return QByteArray("wor"); };
    type_and_send(QStringLiteral("A?"));
    await_arrivals(2);
    EXPECT_EQ(response(), "") << "the send empties the box";
    advance(kTcp1QuietMs - 40);
    peer_.client()->write("ld");
    await_arrivals(3);
    advance(kTcp1QuietMs - 40);
    EXPECT_EQ(response(), "");
    advance(40);
    EXPECT_EQ(response(), "world");

    // The next query is in step; a terminated reply shows at once.
    peer_.responder = [](const QByteArray&) { return QByteArray("25.0\r\n"); };
    type_and_send(QStringLiteral("B?"));
    ASSERT_TRUE(wait_for([&] { return response() == "25.0"; }));
    EXPECT_EQ(peer_.received, QByteArray("*IDN?\rA?\rB?\r"));
    EXPECT_TRUE(ui_.boxes.empty()) << ui_.prompts().join(u'/').toStdString();
}

TEST_F(UnterminatedReplies, APieceHeldAtTheNextSendIsNoPartOfItsReply) {
    peer_.responder = [](const QByteArray& line) {
        return line == "A?\r" ? QByteArray("stale") : QByteArray("fresh\r");
    };
    QSignalSpy shown(w_.get(), &Main::replyShown);
    type_and_send(QStringLiteral("A?"));
    await_arrivals(1);
    type_and_send(QStringLiteral("B?"));  // before the peer has been quiet long enough
    ASSERT_FALSE(shown.isEmpty()) << "the held piece is shown at the send";
    EXPECT_EQ(shown.first().at(1).toString(), "stale");
    ASSERT_TRUE(wait_for([&] { return response() == "fresh"; })) << response().toStdString();
    advance(kTcp1QuietMs);
    EXPECT_EQ(response(), "fresh");
}

TEST_F(UnterminatedReplies, ATestListOverRepliesWithoutLineEndsRunsToItsEnd) {
    peer_.responder = [](const QByteArray& line) {
        return line.startsWith("? TEMP") ? QByteArray("25.0") : QByteArray("OK");
    };
    load_list(QStringLiteral("run.tst"),
              "= TEMP 25.0\n"
              "! TEMP \"OK\"\n"
              "? TEMP\n"
              "! TEMP 25 0.5\n");
    w_->SSTab1->setTab(kTcpIp1);
    w_->mnuCmdList->trigger();
    QTest::mouseClick(w_->cmdSendList, Qt::LeftButton);
    TerminalState& s = w_->shared();
    ASSERT_TRUE(s.transfer_running());
    // Virtual time moves on while the real peer answers in between.
    ASSERT_TRUE(wait_for(
        [&] {
            advance(50);
            return !s.transfer_running();
        },
        20000))
        << "stopped at row " << s.gRow;
    EXPECT_EQ(ui_.prompts(), QStringList{"Test Passed."});
    for (auto [row, text] : {std::pair{1, "OK"}, {2, "PASSED"}, {3, "25.0"}, {4, "PASSED"}})
        EXPECT_EQ(cell(row, 5), text) << row;
    EXPECT_EQ(peer_.commands, (std::vector<QByteArray>{"= TEMP 25.0\r", "? TEMP\r"}));
}

// A reply whose pieces come 100 ms or more apart, past the quiet time: the later piece goes on
// in the box until the next send empties it.
TEST_F(UnterminatedReplies, ALaterPieceOfAReplyExtendsWhatIsShown) {
    peer_.responder = [](const QByteArray& line) {
        return line == "SPLIT\r" ? QByteArray("hel") : QByteArray("25.0\r\n");
    };
    int arrivals = 0;
    for (uint32_t gap : {100u, 110u, 150u, 300u}) {
        type_and_send(QStringLiteral("SPLIT"));
        await_arrivals(++arrivals);
        advance(gap);
        EXPECT_EQ(response(), "hel") << gap;
        peer_.client()->write("lo");
        await_arrivals(++arrivals);
        advance(kTcp1QuietMs);
        EXPECT_EQ(response(), "hello") << gap;
    }
    // A reply that came with its line end is whole: the next one shows in its place.
    type_and_send(QStringLiteral("T?"));
    ASSERT_TRUE(wait_for([&] { return response() == "25.0"; }));
    peer_.client()->write("26.0\r\n");
    ASSERT_TRUE(wait_for([&] { return response() == "26.0"; })) << response().toStdString();
}

// The same test list over both TCP/IP tabs, on a peer that answers "? SPLIT hel lo" with "hel"
// and, 300 ms later, "lo".
class SplitReplyLists : public TerminalTest, public ::testing::WithParamInterface<int> {};

TEST_P(SplitReplyLists, ACheckComparesTheWholeReply) {
    const int port = GetParam();
    TcpPeer peer;
    peer.responder = [](const QByteArray& line) {
        return line == "? SPLIT hel lo\r" ? QByteArray("hel") : QByteArray();
    };
    connect_tcp(port, peer);
    vb::Winsock& socket = port == kTcpIp1 ? *w_->tcpClient1 : *w_->tcpClient2;
    QSignalSpy arrivals(&socket, &vb::Winsock::DataArrival);
    load_list(QStringLiteral("split.tst"), "? SPLIT hel lo\n! X \"hello\"\n");
    send_list(port);
    TerminalState& s = w_->shared();
    ASSERT_TRUE(s.transfer_running());
    advance(500);  // the first tick sends the query
    ASSERT_TRUE(wait_for([&] { return arrivals.count() == 1; }));
    advance(300);
    peer.client()->write("lo");
    ASSERT_TRUE(wait_for([&] { return arrivals.count() == 2; }));
    for (int k = 0; k < 100 && s.transfer_running(); ++k) advance(50);
    EXPECT_EQ(ui_.prompts(), QStringList{"Test Passed."});
    EXPECT_EQ(cell(1, 5), "hello");
    EXPECT_EQ(cell(2, 5), "PASSED");
}

INSTANTIATE_TEST_SUITE_P(BothTcpTabs, SplitReplyLists,
                         ::testing::Values(int{kTcpIp1}, int{kTcpIp2}), [](const auto& info) {
                             return std::string(info.param == kTcpIp1 ? "TcpIp1" : "TcpIp2");
                         });

}  // namespace
}  // namespace morvane::testing
