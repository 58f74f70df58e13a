// List transfers against the simulated chamber controller hosted in the test: over
// pseudo-terminals (RS-485, RS-232), loopback TCP (TCP/IP-1, TCP/IP-2) and the fake GPIB bus.
#include <QTest>
#include <QTimer>

#include "grid_clicks.h"
#include "pty_pair.h"
#include "sim/chamber.h"
#include "sim/instrument.h"
#include "terminal_fixture.h"

namespace morvane::testing {
namespace {

using vb::testing::PtyPair;

// Runs whole list transfers through the window and checks both ends of each. A test puts the
// chamber model behind a port, loads a list into the grid and starts Send List or Get List;
// run_transfer then steps the run until the shared state says it has ended. Commands that reach a
// served port go through answer() to the one model in chamber_, so a value set over one port can
// be read back over another. The checks compare the commands the peer received, a column of the
// grid and the prompts the operator saw. The port has to be served or connected before the list is
// started.
class Transfers : public TerminalTest {
protected:
    void SetUp() override {
        TerminalTest::SetUp();
        sim::Options options;
        // Values are texts, not numbers: a readback has to return "23.0" with its zero, and the
        // tests that set nothing first rely on these three.
        options.values["set.TEMP"] = "23.0";
        options.values["set.HUMIDITY"] = "45";
        options.values["set.RAMP"] = "1.5";
        chamber_ = sim::make_instrument("chamber", options);
    }

    QByteArray answer(const QByteArray& line) {
        return QByteArray::fromStdString(chamber_->receive(line.toStdString(), sim::Clock::now()));
    }

    // The chamber on a pseudo-terminal as COM<com>, serial port `index` connected to it. The
    // line's own thread is the only caller of the model while it serves.
    std::unique_ptr<PtyPair> serve_serial(int index, int com) {
        auto line = std::make_unique<PtyPair>(com);
        line->serve([this](const QByteArray& l) { return answer(l); });
        // The port number has to be in its box before the Connect click, and the far end is
        // already serving by then.
        type(w_->txtPort[index], QString::number(com));
        click(w_->cmdConnect[index]);
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
        // function returns the line. The caller must keep that pointer for as long as the port is
        // used.
        EXPECT_TRUE(w_->MSComm1[index]->PortOpen());
        return line;
    }

    void serve_tcp(int index, TcpPeer& peer) {
        // Set before the connection is made, so that the first command already finds the model
        // behind the peer.
        peer.responder = [this](const QByteArray& l) { return answer(l); };
        connect_tcp(index, peer);
    }

    // Ticks the transfer on `index` (virtual time) until it ends, awaiting each reply from the
    // real line between ticks; a GPIB reply is read by the port's own timer.
    void run_transfer(int index) {
        // A reference, so that the loop condition sees the state change as ticks and replies are
        // handled.
        TerminalState& s = w_->shared();
        // A row that waits for a reply takes two passes, one to send it and one to await the
        // answer, so 200 passes cover about 100 such rows. A failed ASSERT leaves only this
        // helper; the calling test goes on to its own checks.
        for (int ticks = 0; s.transfer_running(); ++ticks) {
            ASSERT_LT(ticks, 200) << "the transfer does not end";
            // A disabled transfer timer means that a command is out and its reply is awaited. GPIB
            // must not take this branch: its reply is read by a timer that needs virtual time to
            // advance, which the wait does not do.
            if (index != kIeee488 && !w_->TimerTransfer[index]->Enabled()) {
                ASSERT_TRUE(wait_for([&] {
                    // The second condition covers a reply that ends the run, after which the timer
                    // need not start again.
                    return w_->TimerTransfer[index]->Enabled() || !s.transfer_running();
                })) << "no reply to row "
                    << s.gRow;
            } else {
                advance(500);
            }
        }
    }

    void click_cell(int row, int col) { vb::testing::ClickCell(*w_->flexgridQDL, row, col); }

    QStringList column(int col) {
        QStringList texts;
        // Starts at 1 because row 0 holds the headers, so entry 0 of the result is grid row 1.
        for (int r = 1; r < w_->flexgridQDL->Rows(); ++r) texts << cell(r, col);
        return texts;
    }

    static QStringList served(const PtyPair& line) {
        QStringList out;
        // The closing CR stays in the text, so the expected lists also check how each command is
        // terminated.
        for (const QByteArray& l : line.lines_served()) out << QString::fromLatin1(l);
        return out;
    }
    static QStringList commands(const TcpPeer& peer) {
        QStringList out;
        for (const QByteArray& c : peer.commands) out << QString::fromLatin1(c);
        return out;
    }

    // Lines and peers call this through answer(). Tests hold them as locals, so they are gone
    // before the fixture destroys the model.
    std::unique_ptr<sim::Instrument> chamber_;
};

TEST_F(Transfers, SendListOfChamberSettingsOnRs485) {
    auto line = serve_serial(kRs485, 1);
    load_list(QStringLiteral("bench.oxs"),
              "// bench\nTEMP 25.0\nHUMIDITY 50\nUUT MODEL X7\n=RAMP 2\n");
    click(w_->chkLoop[kRs485]);
    send_list(kRs485);
    EXPECT_EQ(w_->chkLoop[kRs485]->Value(), 0) << "a transfer start clears the loop box";
    run_transfer(kRs485);
    // On this port every command carries the prefix ">01 ". A row without an operator gets one, so
    // "TEMP 25.0" goes out as "= TEMP 25.0", while "=RAMP 2" keeps its own spelling. The comment
    // line sends nothing.
    EXPECT_EQ(served(*line), (QStringList{">01 = TEMP 25.0\r", ">01 = HUMIDITY 50\r",
                                          ">01 = UUT MODEL X7\r", ">01 =RAMP 2\r"}));
    EXPECT_EQ(column(3), (QStringList{"OK", "OK", "OK", "OK"}));
    EXPECT_EQ(w_->txtIn[kRs485]->Text(), "Transfer complete.");
    EXPECT_TRUE(ui_.boxes.empty()) << ui_.prompts().join(QLatin1Char('/')).toStdString();
}

TEST_F(Transfers, SendListOfAProfileOnTcpIp1ThenGetListReadsItBackOnTcpIp2) {
    TcpPeer peer1, peer2;
    serve_tcp(kTcpIp1, peer1);
    serve_tcp(kTcpIp2, peer2);
    load_list(QStringLiteral("ramp.oxp"), "= TEMP 30\n= RAMP 2.5 fast\n");
    send_list(kTcpIp1);
    run_transfer(kTcpIp1);
    EXPECT_EQ(commands(peer1), (QStringList{"= TEMP 30\r", "= RAMP 2.5 fast\r"}));
    EXPECT_EQ(column(4), (QStringList{"OK", "OK"}));

    load_list(QStringLiteral("readback.oxs"), "TEMP\nHUMIDITY\nRAMP\n");
    get_list(kTcpIp2);
    run_transfer(kTcpIp2);
    EXPECT_EQ(commands(peer2), (QStringList{"? TEMP\r", "? HUMIDITY\r", "? RAMP\r"}));
    // TEMP and RAMP come back as the first port set them; HUMIDITY was not in the profile and
    // still has its value from SetUp.
    EXPECT_EQ(column(2), (QStringList{"30", "45", "2.5 fast"}));
    EXPECT_EQ(column(3), (QStringList{"", "", ""})) << "Get List fills the Value column only";
    EXPECT_EQ(w_->txtIn[kTcpIp2]->Text(), "Transfer complete.");
    EXPECT_TRUE(ui_.boxes.empty());
}

// Replies in three pieces: each row gets its whole reply, and the next row waits for it.
TEST_F(Transfers, GetListOnTcpIp1TakesRepliesThatArriveInPieces) {
    TcpPeer peer;
    connect_tcp(kTcpIp1, peer);
    peer.responder = [&](const QByteArray& line) {
        const QByteArray reply = answer(line);
        // The division rounds down and the last piece takes the remainder: a reply of 7 bytes goes
        // as 2 at once, 2 after 20 ms and 3 after 40 ms. Each lambda holds its own copy of its
        // piece, since `reply` is gone when the timer fires.
        const qsizetype third = reply.size() / 3;
        QTimer::singleShot(20,
                           [&peer, rest = reply.mid(third, third)] { peer.client()->write(rest); });
        QTimer::singleShot(40,
                           [&peer, rest = reply.mid(2 * third)] { peer.client()->write(rest); });
        return reply.left(third);
    };
    load_list(QStringLiteral("readback.oxs"), "TEMP\nHUMIDITY\nRAMP\n");
    get_list(kTcpIp1);
    run_transfer(kTcpIp1);
    EXPECT_EQ(commands(peer), (QStringList{"? TEMP\r", "? HUMIDITY\r", "? RAMP\r"}));
    EXPECT_EQ(column(2), (QStringList{"23.0", "45", "1.5"}));
    EXPECT_TRUE(ui_.boxes.empty());
}

// No box in the path cuts a long command or reply (a line edit holds 32767 by default).
TEST_F(Transfers, AFortyThousandCharacterValueGoesAndComesBackWhole) {
    TcpPeer peer;
    serve_tcp(kTcpIp2, peer);
    QByteArray value(40000, 'v');
    // Different end characters show a loss at either end that a run of equal letters would hide.
    value[0] = 'a';
    value[value.size() - 1] = 'z';
    load_list(QStringLiteral("long.oxs"), "LONG " + value + "\n");
    send_list(kTcpIp2);
    run_transfer(kTcpIp2);
    const auto* model = dynamic_cast<const sim::ChamberController*>(chamber_.get());
    ASSERT_NE(model, nullptr);
    // A setting that was never stored becomes an empty text and fails the size check below.
    const std::string stored = model->setting("LONG").value_or("");
    EXPECT_EQ(stored.size(), 40000u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both long texts.
    EXPECT_TRUE(stored == value.toStdString());
    EXPECT_EQ(column(3), QStringList{"OK"});

    // Empties the Value cell first; otherwise the text from the loaded list would pass for the one
    // read back.
    w_->flexgridQDL->setTextMatrix(1, 2, QString());
    get_list(kTcpIp2);
    run_transfer(kTcpIp2);
    EXPECT_EQ(cell(1, 2).size(), 40000);
    EXPECT_TRUE(cell(1, 2) == QString::fromLatin1(value));
    EXPECT_TRUE(ui_.boxes.empty());
}

TEST_F(Transfers, GetListOfATestListWritesTheCommandColumnOnRs232) {
    auto line = serve_serial(kRs232, 2);
    load_list(QStringLiteral("run.tst"), "? TEMP\n= RAMP 3\n");
    w_->cmdLoadFrmChmber_Click(kRs232);  // no Get List button is shown for a test list
    run_transfer(kRs232);
    // Get List takes column 1 as the name to ask for, so the rows "? TEMP" and "= RAMP 3" ask for
    // "?" and "=".
    EXPECT_EQ(served(*line), (QStringList{"? ?\r", "? =\r"}));
    EXPECT_EQ(column(2), (QStringList{"ERROR", "ERROR"}))
        << "column 1 is the operator in a test list";
    EXPECT_EQ(ui_.prompts(), QStringList{"Test Passed."})
        << "the end of any transfer of a test list";
}

TEST_F(Transfers, ATestRunWhoseChecksPassOnRs232) {
    auto line = serve_serial(kRs232, 2);
    load_list(QStringLiteral("run.tst"),
              "// check the set point\n"
              "# CONST LIMIT = 0.5\n"
              "= TEMP 25.0\n"
              "! TEMP \"OK\"\n"
              "? TEMP\n"
              "! TEMP 25 0.5\n"
              "! TEMP \"PASSED\"\n"
              "? RAMP\n"
              "! RAMP 1.5\n");
    send_list(kRs232);
    run_transfer(kRs232);
    EXPECT_EQ(served(*line), (QStringList{"= TEMP 25.0\r", "? TEMP\r", "? RAMP\r"}))
        << "check rows send nothing";
    // The comment and the CONST line make no rows, which leaves seven. A check looks at the
    // response of the row above: row 4 accepts 25.0 as 25 within 0.5, and row 5 finds the text
    // PASSED that row 4 has just written.
    EXPECT_EQ(column(5),
              (QStringList{"OK", "PASSED", "25.0", "PASSED", "PASSED", "1.5", "PASSED"}));
    EXPECT_EQ(ui_.prompts(), QStringList{"Test Passed."});
    EXPECT_EQ(w_->txtIn[kRs232]->Text(), "Transfer complete.");
}

TEST_F(Transfers, AFailedCheckStopsTheRunOnTcpIp1) {
    TcpPeer peer;
    serve_tcp(kTcpIp1, peer);
    load_list(QStringLiteral("run.tst"), "? TEMP\n! TEMP 30 0.5\n? RAMP\n");
    send_list(kTcpIp1);
    run_transfer(kTcpIp1);
    // 23.0 lies outside 30 plus or minus 0.5, so row 2 fails and row 3 is never sent.
    EXPECT_EQ(column(5), (QStringList{"23.0", "FAILED", ""}));
    EXPECT_EQ(ui_.prompts(), QStringList{"Test Failed."});
    // Time for several more ticks; a timer left running would send "? RAMP" here.
    advance(2000);
    EXPECT_EQ(commands(peer), QStringList{"? TEMP\r"});
    EXPECT_FALSE(w_->TimerTransfer[kTcpIp1]->Enabled());
    EXPECT_EQ(w_->shared().gRow, 0);
}

TEST_F(Transfers, StripOperatorSendsCommandsWithoutTheirOperator) {
    TcpPeer peer;
    serve_tcp(kTcpIp1, peer);
    load_list(QStringLiteral("run.tst"), "= TEMP 26\n? TEMP\n! TEMP 26\n");
    click(w_->chkStripOpr);
    send_list(kTcpIp1);
    run_transfer(kTcpIp1);
    EXPECT_EQ(commands(peer), (QStringList{"TEMP 26\r", "TEMP\r"}));
    // Passes only if the bare "TEMP 26" set the value and the bare "TEMP" read it.
    EXPECT_EQ(cell(3, 5), "PASSED");
}

TEST_F(Transfers, AnEmptyCommandCellStopsWithTheSyntaxError) {
    TcpPeer peer;
    serve_tcp(kTcpIp1, peer);
    // Unlike a CONST line, PAUSE makes a grid row, and its command cell is empty. The run reaches
    // it after row 1 and stops there, so "? RAMP" is not sent.
    load_list(QStringLiteral("run.tst"), "? TEMP\n# PAUSE 5\n? RAMP\n");
    send_list(kTcpIp1);
    run_transfer(kTcpIp1);
    EXPECT_EQ(ui_.prompts(), QStringList{"Syntax Error.  Canceling Transfer."});
    EXPECT_EQ(w_->cboOut[kTcpIp1]->Text(), "Syntax Error");
    EXPECT_EQ(commands(peer), QStringList{"? TEMP\r"});
}

TEST_F(Transfers, ListsThatCannotStart) {
    w_->cmdLoadFrmChmber_Click(kTcpIp1);  // no Get List button is shown before a list
    // The same PAUSE line as the first row is caught at the start: the list is refused as
    // incomplete and no transfer begins.
    load_list(QStringLiteral("pause.tst"), "# PAUSE 5\n? TEMP\n");
    send_list(kTcpIp1);
    load_list(QStringLiteral("constants.tst"),
              "// no rows\n# CONST A = 1\n");  // a grid of the header row only
    send_list(kTcpIp1);
    EXPECT_EQ(
        ui_.prompts(),
        (QStringList{
            "The command list is empty.  You must first load a command list file before you can "
            "retrieve "
            "the data.",
            "The command list is incomplete.  You must first load a valid command list file before "
            "you "
            "can transfer the data.",
            "The command list is empty.  You must first load a command list file before you can "
            "transfer the data."}));
    EXPECT_FALSE(w_->shared().transfer_running());
    EXPECT_FALSE(w_->TimerTransfer[kTcpIp1]->Enabled());
}

TEST_F(Transfers, StopFromAnotherTabStopsTheRunningTransfer) {
    TcpPeer peer;
    serve_tcp(kTcpIp1, peer);
    load_list(QStringLiteral("bench.oxs"), "TEMP 25\nRAMP 2\n");
    send_list(kTcpIp1);
    advance(500);
    // The reply to row 1 has come and row 2 is due, so the stop falls between two rows with the
    // timer running.
    ASSERT_TRUE(wait_for([&] { return w_->TimerTransfer[kTcpIp1]->Enabled(); }));
    show_tab(kRs232);
    click(w_->cmdStopSend);
    EXPECT_FALSE(w_->shared().transfer_running());
    EXPECT_FALSE(w_->TimerTransfer[kTcpIp1]->Enabled());
    advance(2000);
    EXPECT_EQ(commands(peer), QStringList{"= TEMP 25\r"});
}

TEST_F(Transfers, RepliesOnAnotherPortLeaveTheTransferAlone) {
    TcpPeer silent;  // the transfer's port never answers
    connect_tcp(kTcpIp1, silent);
    auto line = serve_serial(kRs232, 2);
    load_list(QStringLiteral("run.tst"), "? TEMP\n? RAMP\n");
    send_list(kTcpIp1);
    advance(500);
    // From here on the transfer waits on row 1 for a reply that never comes.
    ASSERT_TRUE(wait_for([&] { return silent.commands.size() == 1; }));

    type(w_->cboOut[kRs232], QStringLiteral("? HUMIDITY"));
    click(w_->cmdSend[kRs232]);
    ASSERT_TRUE(wait_for([&] { return w_->txtIn[kRs232]->Text() == "45"; }));
    EXPECT_FALSE(w_->TimerTransfer[kRs232]->Enabled());
    // The RS-232 reply must not count as the awaited one: that would fill row 1 with "45" and let
    // the run move on to row 2.
    EXPECT_FALSE(w_->shared().gbReady);
    EXPECT_EQ(cell(1, 5), "");
    advance(2000);
    EXPECT_EQ(silent.commands.size(), 1u);
    EXPECT_EQ(line->lines_served().size(), 1u);
    EXPECT_EQ(w_->shared().gRow, 1);
}

TEST_F(Transfers, AGridClickOrClearColDuringATransferLeavesRepliesInTheirRows) {
    TcpPeer peer;
    serve_tcp(kTcpIp1, peer);
    choose(w_->mnuCmdList);
    load_list(QStringLiteral("run.tst"), "? TEMP\n? HUMIDITY\n? RAMP\n");
    send_list(kTcpIp1);

    advance(500);  // row 1 goes out; its reply is still on the way
    // Moves the grid's current cell to row 3 while row 1 is waiting; the reply still has to land
    // in row 1.
    click_cell(3, 2);
    ASSERT_EQ(w_->flexgridQDL->Row(), 3);
    ASSERT_TRUE(wait_for([&] { return w_->TimerTransfer[kTcpIp1]->Enabled(); }));
    EXPECT_EQ(cell(1, 5), "23.0");
    EXPECT_EQ(cell(3, 5), "");
    EXPECT_EQ(cell(3, 2), "RAMP");

    advance(500);  // row 2
    // Selects the Response column for Clear Col while the reply to row 2 is outstanding.
    click_cell(1, 5);
    click(w_->cmdClearCol);  // works during Send List and leaves the current cell on the header
    EXPECT_EQ(cell(1, 5), "");
    ASSERT_TRUE(wait_for([&] { return w_->TimerTransfer[kTcpIp1]->Enabled(); }));
    EXPECT_EQ(cell(2, 5), "45");
    EXPECT_EQ(cell(0, 5), "Response");

    run_transfer(kTcpIp1);
    // Row 1 stays empty: its reply was cleared and a row that is done is not sent again.
    EXPECT_EQ(column(5), (QStringList{"", "45", "1.5"}));
}

TEST_F(Transfers, ClearGridDuringATestRunEndsItWithoutAGridError) {
    TcpPeer peer;
    serve_tcp(kTcpIp1, peer);
    load_list(QStringLiteral("run.tst"), "? TEMP\n! TEMP 23 1\n");
    send_list(kTcpIp1);
    advance(500);
    click(w_->cmdClear);  // the layout loses its Response column before the reply comes
    run_transfer(kTcpIp1);
    // Columns 0 to 4 remain, so the late reply has no column 5 to go to. The run then ends on a
    // blank command cell with the usual syntax error.
    EXPECT_EQ(w_->flexgridQDL->Cols(), 5);
    EXPECT_EQ(ui_.prompts(), QStringList{"Syntax Error.  Canceling Transfer."});
}

TEST_F(Transfers, SendListOverGpib) {
    // The device goes on the fake bus before the list is sent; this port needs no Connect click in
    // the test.
    bus_.add_device(0, 0, [this](const QByteArray& m) {
        return QByteArray::fromStdString(
            chamber_->receive(m.toStdString(), sim::Clock::now(), true));
    });
    load_list(QStringLiteral("bench.oxs"), "TEMP 21\nRAMP 0.5\n");
    send_list(kIeee488);
    run_transfer(kIeee488);
    EXPECT_EQ(column(3), (QStringList{"OK", "OK"}));
    // ASSERT, because the next line indexes the second write and must not run if there are fewer.
    ASSERT_EQ(bus_.writes.size(), 2u);
    EXPECT_EQ(bus_.writes[1].data, "= RAMP 0.5\r");
    EXPECT_EQ(w_->txtIn[kIeee488]->Text(), "Transfer complete.");
}

}  // namespace
}  // namespace morvane::testing
