// What one tab's traffic may not do to another's, and what comes while a send or a GPIB read
// still waits: over real TCP on 127.0.0.1, a pseudo-terminal and the simulated GPIB bus.
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <ostream>
#include <vector>

#include "pty_pair.h"
#include "terminal_fixture.h"

namespace morvane::testing {
namespace {

using PortPaths = TerminalTest;

// A command sent on RS-232 while a TCP/IP-1 step waits: the step still takes its own reply.
TEST_F(PortPaths, ASendOnAnotherTabLeavesTheWaitingStepAlone) {
    TcpPeer peer;
    connect_tcp(kTcpIp1, peer);
    vb::testing::PtyPair line(2);
    type(w_->txtPort[kRs232], QStringLiteral("2"));
    click(w_->cmdConnect[kRs232]);
    load_list(QStringLiteral("run.tst"), "? A\n? B\n");
    send_list(kTcpIp1);
    advance(500);
    ASSERT_TRUE(wait_for([&] { return peer.commands.size() == 1; }));
    type(w_->cboOut[kRs232], QStringLiteral("HELLO"));
    click(w_->cmdSend[kRs232]);
    EXPECT_EQ(line.read_until('\r'), "HELLO\r");
    peer.client()->write("1\r\n");
    ASSERT_TRUE(wait_for([&] { return w_->TimerTransfer[kTcpIp1]->Enabled(); }))
        << "the step never ended";
    advance(500);
    ASSERT_TRUE(wait_for([&] { return peer.commands.size() == 2; }));
    peer.client()->write("2\r\n");
    ASSERT_TRUE(wait_for([&] {
        advance(100);
        return !w_->shared().transfer_running();
    }));
    EXPECT_EQ(cell(1, 5), "1");
    EXPECT_EQ(cell(2, 5), "2");
}

// Enter in the command box while a split send still waits for its first part's reply: the
// command does not go out again in the middle of the first.
TEST_F(PortPaths, EnterWhileASplitSendWaitsDoesNotInterleave) {
    TcpPeer peer;
    peer.responder = [&](const QByteArray& l) {
        if (l == "A\r" && peer.commands.size() == 1) {
            QTimer::singleShot(
                50, [&] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return); });
            QTimer::singleShot(300, [&] { peer.client()->write("rA\r\n"); });
            return QByteArray();
        }
        return QByteArray("r") + l.chopped(1) + "\r\n";
    };
    connect_tcp(kTcpIp2, peer);
    type(w_->cboOut[kTcpIp2], QStringLiteral("A;B"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(wait_for([&] { return w_->txtIn[kTcpIp2]->Text() == "rArB"; }))
        << w_->txtIn[kTcpIp2]->Text().toStdString();
    EXPECT_EQ(peer.commands, (std::vector<QByteArray>{"A\r", "B\r"}));
}

// A TCP/IP-2 row split at ";": the next part goes out only once the reply to the one before
// is complete, at its line end or once the peer is quiet, however the reply comes in pieces;
// an LF right after a reply that ended in CR only closes that line.
struct SplitCase {
    const char* name;
    std::vector<QByteArray> first;  // A's reply, each piece once the one before shows
    QByteArray late;                // comes after B went out, before B's reply
    uint32_t late_after_ms;         // virtual time before it comes
    const char* shown_at_b;         // what the reply box showed when B went out
    bool waits_quiet;               // B went out only once the peer was quiet
    const char* row;
};

const SplitCase kSplitCases[] = {
    {"CrThenLf", {"1\r"}, "\n", 0, "1", false, "12"},
    {"LfLater", {"1\r"}, "\n", kListReplyQuietMs + 100, "1", false, "12"},
    {"CrLf", {"1\r\n"}, "", 0, "1", false, "12"},
    {"LfOnly", {"1\n"}, "", 0, "1", false, "12"},
    {"Pieces", {"1", "1\r\n"}, "", 0, "11", false, "112"},
    {"PiecesCrThenLf", {"1", "1\r"}, "\n", 0, "11", false, "112"},
    {"SlowNoLineEnd", {"1"}, "", 0, "1", true, "12"},
    {"PiecesNoLineEnd", {"1", "1"}, "", 0, "11", true, "112"},
};

void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.name;
}

class SplitParts : public TerminalTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitParts, TheNextPartWaitsForTheWholeReply) {
    const SplitCase& c = GetParam();
    clock_.set_step_per_pump(2);  // the split send's wait moves virtual time on
    TcpPeer peer;
    QString shown_at_b;
    uint32_t last_piece_at = 0;
    uint32_t b_at = 0;
    size_t written = 0;  // pieces of A's reply written
    QString shown;       // what those pieces show, without line ends
    QTimer next_piece;   // writes the next piece once the window shows the one before
    next_piece.setInterval(1);
    QObject::connect(&next_piece, &QTimer::timeout, [&] {
        if (w_->txtIn[kTcpIp2]->Text() != shown) return;
        if (written == c.first.size()) return next_piece.stop();
        QByteArray piece = c.first[written++];
        peer.client()->write(piece);
        shown += QString::fromLatin1(piece.replace('\r', "").replace('\n', ""));
    });
    peer.responder = [&](const QByteArray& line) {
        if (line == "? A\r") next_piece.start();
        if (line == "B\r") {
            shown_at_b = w_->txtIn[kTcpIp2]->Text().remove(u'\r').remove(u'\n');
            b_at = vb::clock().tick_count();
            QTimer::singleShot(0, [&] {
                advance(c.late_after_ms);
                if (!c.late.isEmpty()) peer.client()->write(c.late);
                QTimer::singleShot(20, [&] { peer.client()->write("2\r\n"); });
            });
        }
        if (line == "? D\r") return QByteArray("4\r\n");
        return QByteArray();
    };
    connect_tcp(kTcpIp2, peer);
    QObject::connect(w_.get(), &Main::replyShown, [&](int index, const QString& piece) {
        if (index == kTcpIp2 && b_at == 0 && !piece.isEmpty())
            last_piece_at = vb::clock().tick_count();
    });
    load_list(QStringLiteral("parts.tst"), "? A;B\n? D\n");
    send_list(kTcpIp2);
    ASSERT_TRUE(wait_for(
        [&] {
            advance(50);
            return !w_->shared().transfer_running();
        },
        20000));
    EXPECT_EQ(peer.commands, (std::vector<QByteArray>{"? A\r", "B\r", "? D\r"}));
    EXPECT_EQ(shown_at_b, c.shown_at_b);
    if (c.waits_quiet) EXPECT_GE(b_at - last_piece_at, uint32_t{kListReplyQuietMs});
    else EXPECT_LT(b_at - last_piece_at, uint32_t{kListReplyQuietMs});
    EXPECT_EQ(cell(1, 5), c.row);
    EXPECT_EQ(cell(2, 5), "4");
    EXPECT_EQ(ui_.prompts(), QStringList{"Test Passed."});
}

INSTANTIATE_TEST_SUITE_P(ReplyShapes, SplitParts, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A GPIB read waits for a slow instrument, pumping events: a command typed and sent meanwhile
// is read at the next tick, and the first command's reply is never shown as its reply.
class SlowGpib : public TerminalTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(files_.isValid());
        const QString config = write_file(QStringLiteral("gpib.conf"),
                                          "board 0 pad=0 sc=yes\n"
                                          "device CHAMBER board=0 pad=9 kind=chamber "
                                          "set.TEMP=23.0 set.RAMP=1.5 delay=600\n");
        setenv("VORN_GPIB_CONFIG", config.toLocal8Bit().constData(), 1);
        setenv("VORN_GPIB_LIBRARY", GPIB_LIBRARY, 1);
        TerminalTest::SetUp();
        w_->KDXControl1->setGpibApi(nullptr);
        choose(w_->cboIEEEAddress, QStringLiteral("9"));
        type(w_->txtTimeout488, QStringLiteral("3000"));
        QTest::keyClick(w_->txtTimeout488, Qt::Key_Return);
    }
};

TEST_F(SlowGpib, ACommandSentDuringAReadGetsItsOwnReply) {
    type(w_->cboOut[kIeee488], QStringLiteral("? TEMP"));
    click(w_->cmdSend[kIeee488]);
    bool pressed = false;
    QTimer::singleShot(200, [&] {
        type(w_->cboOut[kIeee488], QStringLiteral("? RAMP"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        pressed = true;
    });
    advance(1000);  // the tick reads, and waits
    ASSERT_TRUE(pressed);
    EXPECT_NE(w_->txtIn[kIeee488]->Text(), "23.0") << "the first reply shown after the second send";
    for (int k = 0; k < 5 && w_->GpibReadPending(); ++k) advance(1000);
    EXPECT_EQ(w_->txtIn[kIeee488]->Text(), "1.5");
}

}  // namespace
}  // namespace morvane::testing
