// The calibration scans against the board and the meter on each link, their cancels, a
// muted meter, and the channel selector of the calibration frame.
#include <QRegularExpression>
#include <QTest>
#include <algorithm>
#include <set>

#include "controls/vb_runtime.h"
#include "grid_clicks.h"
#include "sbc_bench.h"

namespace morvane::testing {
namespace {

// Matched literally, so the spelling and the trailing space both count: cutting this prefix off
// "Move Keithly sensor to channel 3" leaves the bare "3" that the probe command and the move lists
// use.
const QString kMove = QStringLiteral("Move Keithly sensor to channel ");

// Fixture for the scans. A scan asks for probe moves through message boxes, answer_moves() plays
// the operator, and watch() looks in while the click that started the scan is still running. The
// cell helpers read the window that is open now, so they need one opened first.
class SbcScan : public SbcBench {
protected:
    // The operator moves the probe when the scan asks to.
    void answer_moves() {
        // The handler stays installed until it is replaced or cleared. Boxes with another prompt,
        // such as an error box, pass through without moving the probe.
        ui_.on_box = [this](const vb::testing::RecordingUi::Box& box) {
            if (box.prompt.startsWith(kMove))
                control("dvm probe " + box.prompt.mid(kMove.size()).toStdString());
        };
    }
    // Each DAC c at its own voltage, 0.3 V apart, set over a connection of the test's own.
    void set_dacs() {
        // A local handle, so this connection closes on return and is gone before a scan uses the
        // board.
        instsim::testing::Fd board = instsim::testing::connect_tcp(bench_.port("board"));
        // The voltage is built from whole tenths, which avoids rounding in the text: channel 3
        // gives 9 tenths, sent as "0.9", and channel 7 gives 21 tenths, sent as "2.1".
        for (int c = 0; c < 8; ++c)
            instsim::testing::send_all(board.get(), "DAC " + std::to_string(c) + "," +
                                                        std::to_string(3 * c / 10) + "." +
                                                        std::to_string(3 * c % 10) + "\r\n");
    }
    QString at_cell(int row, int col) const { return sbc_->MSFlexGrid1->TextMatrix(row, col); }
    // True only for a number with exactly five decimals. An empty cell or a leftover text such as
    // "old" counts as not filled.
    bool filled(int row, int col) const {
        static const QRegularExpression five(QStringLiteral("^-?\\d+\\.\\d{5}$"));
        return five.match(at_cell(row, col)).hasMatch();
    }
    // The channels asked for, in order, as text. Other boxes are dropped, so comparing this count
    // with the number of boxes shows whether an error box came up as well.
    QStringList moves() const {
        QStringList out;
        for (const QString& p : ui_.prompts())
            if (p.startsWith(kMove)) out << p.mid(kMove.size());
        return out;
    }
    // Polls every `ms` of virtual time while it lives.
    std::unique_ptr<vb::Timer> watch(int ms, std::function<void()> action) {
        // The caller must keep the returned pointer, since dropping it ends the polling. The
        // action usually refers to the test's locals, so declare those before the timer: it is
        // then destroyed first and cannot tick into a dead variable.
        auto timer = std::make_unique<vb::Timer>();
        QObject::connect(timer.get(), &vb::Timer::tick, std::move(action));
        timer->setInterval(ms);
        return timer;
    }
};

const QStringList kAllChannels = {"0", "1", "2", "3", "4", "5", "6", "7"};

TEST_F(SbcScan, ScanAllOnEachLinkFillsTheGridAndReadsTheMeterOverGpib) {
    set_dacs();
    for (int tab : {kRs232, kIeee488, kTcpIp1}) {
        frmSBC& f = open_from_tab(tab);
        answer_moves();
        // The box list carries over from one link to the next. Without clearing it, the counts
        // below would include the earlier scans.
        ui_.boxes.clear();
        // Reading empties the record, so what is read after the scan holds the scan's own traffic
        // and not the commands from opening or set_dacs().
        board_received();
        click(f.cmdScan);
        EXPECT_EQ(moves(), kAllChannels) << boxes();
        // Eight boxes for eight moves means no other box came up during the scan.
        EXPECT_EQ(ui_.boxes.size(), 8u) << boxes();
        for (int c = 1; c <= 8; ++c)
            for (int r = 1; r <= 7; ++r)
                EXPECT_TRUE(filled(r, c))
                    << tab << ": " << r << "," << c << " " << at_cell(r, c).toStdString();
        // Grid column 0 holds the labels, so channel c stands in column c + 1. Channel 3, set to
        // 0.9 V, is checked in row 1 of column 4.
        for (int c = 0; c < 8; ++c) {
            EXPECT_EQ(at_cell(1, c + 1), vb::Format5(0.3 * c)) << "DAC value " << c;
            // The scan left the probe on channel 7. It has to go back to channel c before
            // meter_now() can be compared with that channel's cell.
            control("dvm probe " + std::to_string(c));
            EXPECT_EQ(at_cell(7, c + 1), vb::Format5(meter_now())) << "meter " << c;
        }
        // The scan borrows Main's GPIB control for the meter, so the address that control had
        // before must be back afterwards.
        EXPECT_EQ(w_->KDXControl1->IOAddress(), "GPIB0::5");
        if (tab == kRs232) grab(QStringLiteral("sbc_scanned"));
        const std::string received = board_received();
        // "data?" is the meter's query and must not reach the board, not even on the link where
        // both are reached over GPIB. The check for "DAC?  7" then shows that the record is not
        // simply empty and that the last channel was asked.
        EXPECT_EQ(received.find("data?"), std::string::npos) << tab;
        EXPECT_NE(received.find("DAC?  7"), std::string::npos) << tab;
        EXPECT_EQ(vb::MousePointer(f), vb::vbDefault);
        EXPECT_FALSE(f.CancelScan);
        ui_.on_box = nullptr;
        // Closes the window, so the next link starts with a new one.
        w_->mnuSBC->trigger();
    }
}

TEST_F(SbcScan, ScanCalibrationsOnlyLeavesTheValuesAndTheMeterOut) {
    frmSBC& f = open_from_tab(kTcpIp1);
    // A leftover in the meter row, at channel 2. The loop below expects it to be empty, which
    // shows that this scan clears the cells it does not fill.
    f.MSFlexGrid1->setTextMatrix(7, 3, QStringLiteral("old"));
    const QString address_before = w_->KDXControl1->IOAddress();
    std::set<QString> addresses;
    // Collects each address seen during the scan. A brief switch to the meter would add a second
    // entry, and a poll that never ticked would leave the set empty; the comparison fails in both
    // cases.
    auto poll = watch(20, [&] { addresses.insert(w_->KDXControl1->IOAddress()); });
    click(f.cmdScanCals);
    EXPECT_TRUE(ui_.boxes.empty()) << boxes();
    EXPECT_EQ(addresses, std::set<QString>{address_before}) << "the meter is not asked";
    for (int c = 1; c <= 8; ++c)
        for (int r = 1; r <= 7; ++r) {
            // Rows 1, 4 and 7 are the DAC value, the ADC value and the meter. The gains and
            // offsets in rows 2, 3, 5 and 6 are what this scan reads.
            const bool left_out = r == 1 || r == 4 || r == 7;
            EXPECT_EQ(filled(r, c), !left_out) << r << "," << c;
            if (left_out) {
                EXPECT_EQ(at_cell(r, c), "") << r << "," << c;
            }
        }
    EXPECT_EQ(at_cell(2, 1), "1.00000");
    EXPECT_EQ(at_cell(6, 8), "0.00000");
}

TEST_F(SbcScan, CancelInChannelTwosFirstWaitLeavesTheLaterColumnsEmpty) {
    frmSBC& f = open_from_tab(kIeee488);
    answer_moves();
    // Minus one means channel 1's meter cell has not been seen filled yet. Both times are counted
    // in the poll's own 10 ms ticks.
    int64_t filled_at = -1;
    int64_t now = 0;
    auto poll = watch(10, [&] {
        now += 10;
        // Row 7 is the last cell of a column to fill, so this marks the end of channel 1's
        // readings.
        if (filled_at < 0 && !at_cell(7, 2).isEmpty()) filled_at = now;
        // Channel 1's last wait is 100 ms, channel 2's first the next 100 ms.
        if (filled_at >= 0 && now == filled_at + 150) click(f.cmdCancelScan);
    });
    board_received();
    click(f.cmdScan);
    // The cancel takes effect before channel 2 is touched: there is no request to move the probe
    // and, below, no "DAC?  2" at the board. The two finished columns keep their values.
    EXPECT_EQ(moves(), QStringList({"0", "1"}));
    for (int c = 1; c <= 8; ++c)
        for (int r = 1; r <= 7; ++r) EXPECT_EQ(filled(r, c), c <= 2) << r << "," << c;
    EXPECT_EQ(board_received().find("DAC?  2"), std::string::npos);
    EXPECT_EQ(vb::MousePointer(f), vb::vbDefault);
    EXPECT_FALSE(f.CancelScan);
}

TEST_F(SbcScan, CancelAfterTheMeterQueryPutsTheAddressBack) {
    frmSBC& f = open_from_tab(kRs232);
    answer_moves();
    QString address_during;
    auto poll = watch(10, [&] {
        // Four moves and "data?" on the panel mean that channel 3's meter query is out and its
        // reading is still to come. The empty address_during limits the click to the first such
        // tick.
        if (moves().size() == 4 && f.StatusBar1->Panels(1).Text() == "data?" &&
            address_during.isEmpty()) {
            address_during = w_->KDXControl1->IOAddress();
            EXPECT_TRUE(w_->GpibBorrowed()) << "Main's GPIB ticks keep off";
            click(f.cmdCancelScan);
        }
    });
    click(f.cmdScan);
    // The meter's address was in use when Cancel came, so the next two checks show that a
    // cancelled scan also gives the GPIB control back.
    EXPECT_EQ(address_during, "GPIB0::16");
    EXPECT_EQ(w_->KDXControl1->IOAddress(), "GPIB0::5");
    EXPECT_FALSE(w_->GpibBorrowed());
    EXPECT_EQ(moves().size(), 4u);
    EXPECT_TRUE(filled(6, 4));
    // The board's values for channel 3 were already in the grid and stay there. Only the reading
    // that was cancelled is missing.
    EXPECT_EQ(at_cell(7, 4), "");
    for (int r = 1; r <= 7; ++r) EXPECT_EQ(at_cell(r, 5), "") << r;
    EXPECT_EQ(vb::MousePointer(f), vb::vbDefault);
    EXPECT_EQ(ui_.boxes.size(), 4u) << boxes();
}

TEST_F(SbcScan, AMutedMeterLeavesItsCellsEmpty) {
    frmSBC& f = open_from_tab(kRs232);
    answer_moves();
    control("dvm mute on");
    // Each of the eight meter reads runs into this timeout, so a short one keeps the scan short.
    w_->KDXControl1->setTimeout(100);
    click(f.cmdScan);
    EXPECT_EQ(moves(), kAllChannels);
    for (int c = 1; c <= 8; ++c) {
        for (int r = 1; r <= 6; ++r) EXPECT_TRUE(filled(r, c)) << r << "," << c;
        EXPECT_EQ(at_cell(7, c), "") << "no 0 as if measured, channel " << c - 1;
    }
    EXPECT_EQ(w_->KDXControl1->IOAddress(), "GPIB0::5");
    // Only the move requests: a meter that does not answer raises no box and does not stop the
    // scan.
    EXPECT_EQ(ui_.boxes.size(), 8u) << boxes();
}

TEST_F(SbcScan, AFailureEndsTheScanWithTheBoxAndTheAddressBack) {
    frmSBC& f = open_from_tab(kIeee488);
    answer_moves();
    f.cboMeasInstAdrGpib->setText(QStringLiteral("x"));  // no GPIB address
    click(f.cmdScan);
    // Stops the test here if the count is wrong, because the next check indexes the second box.
    // The first is the request for channel 0, the second the error.
    ASSERT_EQ(ui_.boxes.size(), 2u) << boxes();
    EXPECT_TRUE(ui_.boxes[1].prompt.startsWith(QString::number(vb::kKdxErrNoDevice) + "\r\n"))
        << boxes();
    EXPECT_EQ(w_->KDXControl1->IOAddress(), "GPIB0::5");
    // Channel 0's board values were read before the meter failed, and the failure does not wipe
    // them.
    EXPECT_TRUE(filled(6, 1));
    EXPECT_EQ(vb::MousePointer(f), vb::vbDefault);
    EXPECT_FALSE(f.CancelScan || f.Busy());
}

TEST_F(SbcScan, TheOperatorSeesTheGridFillChannelByChannelAndEachQuery) {
    frmSBC& f = open_from_tab(kIeee488);
    answer_moves();
    QStringList panel;
    std::vector<int> columns;
    bool busy = true;
    auto poll = watch(10, [&] {
        // Once false it stays false, so a single tick without the hourglass fails the check after
        // the scan.
        busy = busy && vb::MousePointer(f) == vb::vbHourglass;
        const QString shown = f.StatusBar1->Panels(1).Text();
        // Keeps a text only when it differs from the last one kept, so a query shown over several
        // ticks is listed once.
        if (!shown.isEmpty() && (panel.isEmpty() || panel.back() != shown)) panel << shown;
        int n = 0;
        // Counts the columns by their DAC gain cell in row 2.
        for (int c = 1; c <= 8; ++c) n += filled(2, c) ? 1 : 0;
        columns.push_back(n);
    });
    click(f.cmdScan);
    // Ends the sampling, so that no later tick sees the normal pointer and spoils the busy check.
    poll.reset();
    EXPECT_TRUE(busy) << "the busy pointer throughout";
    EXPECT_TRUE(std::is_sorted(columns.begin(), columns.end()));
    // The count can only be 0 to 8, so nine different values mean every stage was seen. Together
    // with the sorted order, the columns filled one at a time and none was emptied again.
    EXPECT_EQ(std::set<int>(columns.begin(), columns.end()).size(), 9u) << "0 to 8 columns";
    QStringList expected{"Output"};  // the design text, until the first command
    // Three queries for each channel, in this order, give 24 entries after the design text.
    for (int c = 0; c < 8; ++c)
        expected << QStringLiteral("DAC?  %1").arg(c) << QStringLiteral("ADC?  %1").arg(c)
                 << QStringLiteral("data?");
    EXPECT_EQ(panel, expected);
}

TEST_F(SbcScan, TheChannelSelector) {
    frmSBC& f = open_from_tab(kIeee488);
    f.SSTab1->setTab(2);
    // The label column right after opening: the grid's column is 0, the channel -1,
    // which Calibrate refuses.
    vb::testing::ClickCell(*f.MSFlexGrid1, 3, 0);
    EXPECT_EQ(f.txtChannel->Text(), "-1");
    // Empties the record, so the empty result after the click proves that the refused calibration
    // sent nothing.
    board_received();
    click(f.cmdCal);
    EXPECT_EQ(ui_.prompts(), QStringList({"Error: data is invalid."}));
    EXPECT_EQ(board_received(), "");
    vb::testing::ClickCell(*f.MSFlexGrid1, 2, 6);
    EXPECT_EQ(f.txtChannel->Text(), "5");
    vb::testing::ClickCell(*f.MSFlexGrid1, 0, 3);  // a header: the column stays
    EXPECT_EQ(f.txtChannel->Text(), "5");

    // The buttons step by one and stop at the ends: 7 stays on up, 0 and -1 stay on down. Typed
    // text is not rounded first, so 2.5 becomes 3.5, and text without a number counts as 0, so
    // "abc" goes up to 1.
    const struct {
        const char* before;
        bool up;
        const char* after;
    } cases[] = {{"7", true, "7"},     {"6", true, "7"},      {"0", false, "0"},  {"1", false, "0"},
                 {"2.5", true, "3.5"}, {"2.5", false, "1.5"}, {"abc", true, "1"}, {"8", false, "7"},
                 {"-1", true, "0"},    {"-1", false, "-1"}};
    for (const auto& c : cases) {
        type(f.txtChannel, QLatin1String(c.before));
        click(c.up ? f.cmdInc : f.cmdDec);
        EXPECT_EQ(f.txtChannel->Text(), c.after) << c.before << (c.up ? " up" : " down");
    }
}

}  // namespace
}  // namespace morvane::testing
