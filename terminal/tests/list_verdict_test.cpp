// A test list's check over a reply that comes in pieces, on a serial port (pseudo-terminal)
// and both TCP tabs (127.0.0.1): the reply is complete at its line end or once no piece has
// come for kListReplyQuietMs, and once a row holds its verdict nothing writes over it.
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "pty_pair.h"
#include "terminal_fixture.h"

namespace morvane::testing {
namespace {

constexpr char kList[] = "? SPLIT\n! X \"hello\"\n";

// "hel", a gap, "lo". Within the quiet time the pieces are one reply; past it "hel" is the
// reply, judged FAILED, and "lo" comes while "Test Failed." is open.
struct Pieces {
    QByteArray first;
    uint32_t gap_ms;
    const char* reply;    // what row 1 holds
    const char* verdict;  // row 2
};

const Pieces kPieces[] = {
    {"hel", 100, "hello", "PASSED"},
    {"hel", 300, "hello", "PASSED"},
    {"hel", kListReplyQuietMs - 20, "hello", "PASSED"},
    {"hel", kListReplyQuietMs + 100, "hel", "FAILED"},
    {"hel", 1000, "hel", "FAILED"},
    {"hel", 3000, "hel", "FAILED"},
    {"hel\r\n", 50, "hel", "FAILED"},  // its line end made it whole at once
    {"hel\r", 50, "hel", "FAILED"},
    {"hel\n", 50, "hel", "FAILED"},
};

class ListVerdicts : public TerminalTest,
                     public ::testing::WithParamInterface<std::tuple<int, int>> {
protected:
    int port() const { return std::get<0>(GetParam()); }
    const Pieces& pieces() const { return kPieces[std::get<1>(GetParam())]; }
    bool serial() const { return port() == kRs232; }

    // Loads the list, starts Send List and lets the first tick send the query.
    void start_list() {
        if (serial()) {
            line_ = std::make_unique<vb::testing::PtyPair>(1);  // the serial tabs open COM1
            click(w_->cmdConnect[port()]);
            arrivals_ = std::make_unique<QSignalSpy>(w_->MSComm1[port()], &vb::MSComm::OnComm);
        } else {
            connect_tcp(port(), peer_);
            vb::Winsock* socket = port() == kTcpIp1 ? w_->tcpClient1 : w_->tcpClient2;
            arrivals_ = std::make_unique<QSignalSpy>(socket, &vb::Winsock::DataArrival);
        }
        load_list(QStringLiteral("split.tst"), kList);
        send_list(port());
        ASSERT_TRUE(w_->shared().transfer_running());
        advance(500);
        if (serial()) {
            ASSERT_EQ(line_->read_until('\r'), "? SPLIT\r");
        } else {
            ASSERT_TRUE(wait_for([&] { return !peer_.commands.empty(); }));
            ASSERT_EQ(peer_.commands.front(), "? SPLIT\r");
        }
    }

    // The peer sends `piece`; returns once the window has taken it.
    void reply(const QByteArray& piece) {
        const qsizetype before = arrivals_->count();
        serial() ? line_->write(piece) : void(peer_.client()->write(piece));
        ASSERT_TRUE(wait_for([&] { return arrivals_->count() > before; }));
    }

    void run_out() {
        for (int k = 0; k < 100 && w_->shared().transfer_running(); ++k) advance(50);
        advance(2000);  // nothing held or pending changes the grid afterwards
    }

    QString box() const { return w_->txtIn[port()]->Text(); }

    TcpPeer peer_;
    std::unique_ptr<vb::testing::PtyPair> line_;
    std::unique_ptr<QSignalSpy> arrivals_;
};

// "hel", a gap, "lo". Within the quiet time the pieces are one reply; past it "hel" is the
// reply, judged FAILED, and "lo" comes while "Test Failed." is open.
TEST_P(ListVerdicts, AReplyInPiecesIsJudgedWholeOnceAndTheVerdictStands) {
    const Pieces& c = pieces();
    bool sent = false;  // the box's handler outlives the branch below
    start_list();
    if (HasFatalFailure()) return;
    reply(c.first);
    if (std::string(c.reply) == "hello") {
        advance(c.gap_ms);
        reply("lo");
    } else {
        // The rest comes while the verdict's box is open, or after the gap, whichever is
        // first: either way the row's verdict is already written.
        ui_.on_box = [&](const vb::testing::RecordingUi::Box& b) {
            if (b.prompt != "Test Failed." || std::exchange(sent, true)) return;
            reply("lo");
        };
        advance(c.gap_ms);
        if (!std::exchange(sent, true)) reply("lo");
    }
    run_out();
    ui_.on_box = nullptr;
    // TCP/IP-2 keeps a lone CR or LF in what it shows; the check reads past it.
    EXPECT_EQ(cell(1, 5).remove(u'\r').remove(u'\n'), c.reply);
    EXPECT_EQ(cell(2, 5), c.verdict);
    EXPECT_EQ(ui_.prompts(),
              QStringList{std::string(c.verdict) == "PASSED" ? "Test Passed." : "Test Failed."});
    if (c.gap_ms == 1000) grab(*w_, QStringLiteral("list_verdict_failed_port%1").arg(port()));
    if (std::string(c.verdict) == "PASSED") EXPECT_EQ(box(), "Transfer complete.");
    else if (c.first == "hel") EXPECT_EQ(box(), "hello") << "the late piece shows";
    else EXPECT_TRUE(box().endsWith("lo")) << box().toStdString();
}

// Stop while a reply is still coming: the rest of it shows in the box, not in the grid.
TEST_P(ListVerdicts, AStoppedTransferWritesNothingIntoTheGrid) {
    start_list();
    if (HasFatalFailure()) return;
    reply("hel");
    advance(kTcp1QuietMs);
    const QString row_before = cell(1, 5);
    click(w_->cmdStopSend);
    EXPECT_FALSE(w_->shared().transfer_running());
    reply("lo\r\n");
    advance(kTcp1QuietMs + kListReplyQuietMs);
    EXPECT_EQ(cell(1, 5), row_before);
    EXPECT_EQ(cell(2, 5), "");
    EXPECT_TRUE(box().endsWith("lo")) << box().toStdString();
    EXPECT_TRUE(ui_.boxes.empty());
}

// A TCP/IP-2 row split at ";" waits for each part's reply; a part's reply is no reply to the
// row, however long the next part's takes: the list moves on only after the last part's.
using ListSteps = TerminalTest;

TEST_F(ListSteps, ASplitRowIsOneStepHoweverSlowItsParts) {
    clock_.set_step_per_pump(2);  // the split send's wait moves virtual time on
    TcpPeer peer;
    peer.responder = [&](const QByteArray& line) {
        if (line == "? A\r") return QByteArray("1");
        if (line == "C\r") return QByteArray("3\r\n");
        if (line == "? D\r") return QByteArray("4\r\n");
        // B's reply comes after twice the quiet time, while the row's send still waits.
        QTimer::singleShot(0, [&] {
            advance(2 * kListReplyQuietMs + 100);
            peer.client()->write("2");
        });
        return QByteArray();
    };
    connect_tcp(kTcpIp2, peer);
    load_list(QStringLiteral("parts.tst"), "? A;B;C\n? D\n");
    send_list(kTcpIp2);
    ASSERT_TRUE(wait_for(
        [&] {
            advance(50);
            return !w_->shared().transfer_running();
        },
        20000));
    EXPECT_EQ(peer.commands, (std::vector<QByteArray>{"? A\r", "B\r", "C\r", "? D\r"}));
    EXPECT_EQ(cell(1, 5), "123");
    EXPECT_EQ(cell(2, 5), "4");
    EXPECT_EQ(ui_.prompts(), QStringList{"Test Passed."});
}

INSTANTIATE_TEST_SUITE_P(
    SerialAndBothTcpTabs, ListVerdicts,
    ::testing::Combine(::testing::Values(int{kRs232}, int{kTcpIp1}, int{kTcpIp2}),
                       ::testing::Range(0, int(std::size(kPieces)))),
    [](const auto& info) {
        const int port = std::get<0>(info.param);
        const Pieces& c = kPieces[std::get<1>(info.param)];
        std::string name = port == kRs232 ? "Rs232" : port == kTcpIp1 ? "TcpIp1" : "TcpIp2";
        name += "_" + std::to_string(c.gap_ms) + "ms";
        if (c.first.endsWith('\n')) name += c.first.endsWith("\r\n") ? "_CrLf" : "_Lf";
        else if (c.first.endsWith('\r')) name += "_Cr";
        return name;
    });

}  // namespace
}  // namespace morvane::testing
