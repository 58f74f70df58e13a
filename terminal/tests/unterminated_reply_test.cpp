// TCP/IP-1 replies that never end in CR or LF, from a real peer on 127.0.0.1: typed and sent
// from the focused command box, shown once the peer is quiet, bounded under a flood.
#include <QApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <unistd.h>

#include <fstream>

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

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Pumps events, waking for each as it comes, until `done` holds or `timeout_ms` pass.
bool pump_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done()) {
        if (elapsed.hasExpired(timeout_ms)) return false;
        QTimer wake;
        wake.start(5);
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// The peer answers one command with a flood and no line end, topping up its send buffer as
// it drains, so that the peer's own buffer stays small.
TEST_F(UnterminatedReplies, AFloodWithoutLineEndsKeepsMemoryFlatAndTheBoxFilled) {
    constexpr qint64 kChunk = 256 * 1024;
    constexpr qint64 kWarmUp = 4 * 1024 * 1024;
    constexpr qint64 kTotal = 40 * 1024 * 1024;
    qint64 sent = 0;
    const QByteArray chunk(kChunk, 'x');
    peer_.responder = [&](const QByteArray&) {
        QObject::connect(peer_.client(), &QTcpSocket::bytesWritten, peer_.client(), [&] {
            while (peer_.client()->bytesToWrite() < 2 * kChunk && sent < kTotal)
                sent += peer_.client()->write(chunk);
        });
        sent += kChunk;
        return chunk;
    };
    type_and_send(QStringLiteral("FLOOD"));
    ASSERT_TRUE(pump_until([&] { return sent >= kWarmUp; }, 30000));
    const long before = resident_kib();
    const bool flooded =
        pump_until([&] { return sent >= kTotal && peer_.client()->bytesToWrite() == 0; }, 120000);
    QObject::disconnect(peer_.client(), &QTcpSocket::bytesWritten, nullptr, nullptr);
    ASSERT_TRUE(flooded) << sent;
    pump_until([] { return false; }, 200);  // what is still on its way is read
#ifndef __SANITIZE_ADDRESS__                // its quarantine keeps freed memory resident
    const long growth = resident_kib() - before;
    EXPECT_LT(growth, 12 * 1024) << "KiB grown over " << (kTotal - kWarmUp) / 1024 << " KiB";
#else
    (void)before;
#endif
    EXPECT_FALSE(response().isEmpty());
    EXPECT_LE(response().size(), kTcp1HeldLimit);
    EXPECT_TRUE(response().count(u'x') == response().size());
    advance(kTcp1QuietMs);
    EXPECT_FALSE(response().isEmpty()) << "the rest shows once the peer is quiet";
}

}  // namespace
}  // namespace morvane::testing
