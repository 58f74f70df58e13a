// The meter read and the two-point calibration against the board and the meter, on each
// link; the faults mended around them.
#include <QRegularExpression>
#include <cmath>

#include "controls/form_widgets.h"
#include "controls/vb_error.h"
#include "module1.h"
#include "sbc_bench.h"

namespace morvane::testing {
namespace {

// Runs the calibration against simulated instruments and checks the commands the board received,
// the grid, the status panels and the error boxes. A click on cmdCal returns only when the run has
// ended, so whatever must happen in the middle is scheduled beforehand with at() or a watching
// timer. Reading board_received() just before a click discards older bytes, which lets the tests
// compare exact command counts. The first test covers the number parsing alone; the later ones add
// links, faults, cancelling and closing.
TEST(SbcNumbers, TheLeadingNumberRule) {
    const struct {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"+1.23456E+00", 1.23456},
        {"-0.5000VDC", -0.5},
        {"", std::nullopt},
        {"  .5", 0.5},
        {"5.", 5},
        {"1 2", 1},
        {"&H10", std::nullopt},
        {"1e", 1},
        {"1e+", 1},
        {"2.5e-3,", 0.0025},
        {"-", std::nullopt},
        {".", std::nullopt},
        {"abc", std::nullopt},
        {"\t1", std::nullopt},
        {"0.50000,1.00000,", 0.5},
    };
    for (const auto& c : cases) {
        const auto n = Module1::LeadingNumber(QLatin1String(c.text));
        EXPECT_EQ(n.has_value(), c.value.has_value()) << c.text;
        if (n && c.value) {
            EXPECT_DOUBLE_EQ(*n, *c.value) << c.text;
        }
    }
    EXPECT_TRUE(std::isinf(*Module1::LeadingNumber(QStringLiteral("1E400"))));
}

using SbcMeter = SbcBench;

// The control is shared with the IEEE 488 tab, so the read has to borrow address 16 and give back
// 5. The action at 1500 ms falls inside the read and catches the borrowed address.
TEST_F(SbcMeter, TheControlPointsAtTheMeterDuringTheReadOnly) {
    open_from_tab(kIeee488);
    QString during;
    at(1500, [&] { during = w_->KDXControl1->IOAddress(); });
    const auto reading = Module1::ReadGpibMeter(*w_, 16);
    EXPECT_EQ(during, "GPIB0::16");
    EXPECT_EQ(w_->KDXControl1->IOAddress(), "GPIB0::5");
    EXPECT_TRUE(reading.number);
    EXPECT_NEAR(reading.value, meter_now(), 1e-5);

    control("dvm mute on");
    // A silent meter is no exception: the result says that it holds no number, and its value is 0.
    const auto silent = Module1::ReadGpibMeter(*w_, 16);
    EXPECT_FALSE(silent.number);
    EXPECT_EQ(silent.value, 0);
    control("dvm mute off");

    // The read fails: the address is back before the failure reaches the caller.
    at(1500, [&] { gpib_.fail_next_call(7); });  // the read finds no board
    try {
        Module1::ReadGpibMeter(*w_, 16);
        ADD_FAILURE() << "the failure is passed on";
    } catch (const vb::VbError& e) {
        // Checked inside the handler, so the address is known to be restored by the time the
        // caller sees the error.
        EXPECT_EQ(e.number(), vb::kKdxErrNoDevice);
        EXPECT_EQ(w_->KDXControl1->IOAddress(), "GPIB0::5");
    }
}

// The commands of one calibration as the board received them, line ends dropped.
QStringList commands(const std::string& received) {
    // Links end a command with CR LF, so dropping LF and splitting at CR turns "A\r\nB\r\n" into A
    // and B, without an empty entry at the end.
    QString text = QString::fromStdString(received);
    text.remove(u'\n');
    return text.split(u'\r', Qt::SkipEmptyParts);
}

// The parameter is the tab from which the window is opened, and so the link that carries the
// commands.
class SbcCalibration : public SbcBench, public ::testing::WithParamInterface<int> {
protected:
    // Sets DAC `c` to `volts` through the window, as the operator does, and waits for the board
    // to take the command: the click returns once it is written, not once it has arrived.
    void set_dac(int c, const char* volts) {
        // The text is meant as volts, so the units switch is moved only if it stands elsewhere.
        if (sbc_->DacUnits != 1) click(sbc_->optDacUnits[1]);
        type(sbc_->txtSendDac[c], QLatin1String(volts));
        board_received();
        click(sbc_->cmdSendDac[c]);
        std::string taken;
        EXPECT_TRUE(wait_for(
            [&] {
                // Each call clears the board's record, so the pieces are collected here until a
                // line end shows that the command is complete.
                taken += board_received();
                return taken.ends_with('\r') || taken.ends_with('\n');  // GPIB: LF
            },
            30000))
            << taken;
    }
    // Column 0 holds the row labels, so channel c is found in column c + 1.
    QString cell(int row, int c) const { return sbc_->MSFlexGrid1->TextMatrix(row, c + 1); }
    // Picks by list index, which for the channel lists is the channel number.
    void choose(vb::ComboBox* box, int c) { box->setListIndex(c); }
};

TEST_P(SbcCalibration, ACalibrationBringsTheDacWithinAHalfMillivolt) {
    const int tab = GetParam();
    // Each link calibrates another channel. RS-232 takes channel 0, the one that brings up the
    // connection warning.
    const int c = tab == kRs232 ? 0 : tab == kTcpIp1 ? 3 : 5;
    frmSBC& f = open_from_tab(tab);
    // The meter has to measure the channel under calibration, or its readings would say nothing
    // about that DAC.
    control("dvm probe " + std::to_string(c));
    set_dac(c, "1.25");
    // Makes sure that there is an error to correct; otherwise the check after the calibration
    // could pass without any effect.
    EXPECT_GT(std::fabs(meter_now() - 1.25), 0.002) << "uncalibrated";

    type(f.txtChannel, QString::number(c));
    // The answer is needed on RS-232 only, where the run asks before it starts.
    ui_.answers = {vb::vbYes};
    board_received();
    click(f.cmdCal);
    if (tab == kRs232) {
        ASSERT_EQ(ui_.boxes.size(), 1u) << boxes();
        EXPECT_EQ(ui_.boxes[0].title, "Keithly Connection Warning!");
        EXPECT_EQ(ui_.boxes[0].style, vb::vbYesNo);
        // Cleared so that the checks for no boxes below hold for all three links alike.
        ui_.boxes.clear();
    }
    EXPECT_TRUE(ui_.boxes.empty()) << boxes();
    const QString ch = QString::number(c);
    const QStringList sent = commands(board_received());
    // Nine commands make a full run: unity constants with the 0.5 V point, the ADC query, the 2 V
    // point and its query, the new DAC and ADC constants, then one query each to read them back.
    ASSERT_EQ(sent.size(), 9) << sent.join(u'|').toStdString();
    EXPECT_EQ(sent[0], "DAC  " + ch + ", .5,1.0,0.0");
    EXPECT_EQ(sent[1], "ADC  " + ch + ",1.0,0.0");
    EXPECT_EQ(sent[2], "ADC?  " + ch);
    EXPECT_EQ(sent[3], "DAC  " + ch + ", 2,1.0,0.0");
    EXPECT_EQ(sent[4], "ADC?  " + ch);
    const QRegularExpression number(QStringLiteral("-?\\d\\.\\d{5}"));
    // The two groups capture the gain and the offset that were sent, to be compared with the grid
    // and with what the board returns.
    const auto dac =
        QRegularExpression("^DAC  " + ch + ",2\\.00000,(-?\\d\\.\\d{5}),(-?\\d\\.\\d{5})$")
            .match(sent[5]);
    const auto adc =
        QRegularExpression("^ADC  " + ch + ",(-?\\d\\.\\d{5}),(-?\\d\\.\\d{5})$").match(sent[6]);
    ASSERT_TRUE(dac.hasMatch()) << sent[5].toStdString();
    ASSERT_TRUE(adc.hasMatch()) << sent[6].toStdString();
    EXPECT_EQ(sent[7], "DAC?  " + ch);
    EXPECT_EQ(sent[8], "ADC? " + ch);

    // Rows 1 to 7: the read-back constants in line with their labels, then the meter.
    EXPECT_EQ(cell(1, c), "2.00000");
    EXPECT_EQ(cell(2, c), dac.captured(1));
    EXPECT_EQ(cell(3, c), dac.captured(2));
    EXPECT_NEAR(cell(4, c).toDouble(), 2.0, 0.001);
    EXPECT_EQ(cell(5, c), adc.captured(1));
    EXPECT_EQ(cell(6, c), adc.captured(2));
    EXPECT_NEAR(cell(7, c).toDouble(), 2.0, 0.0006);
    for (int other : {0, 1, 2, 3, 4, 5, 6, 7}) {
        if (other != c) {
            EXPECT_EQ(cell(1, other), "") << "one column only";
        }
    }
    EXPECT_TRUE(f.cmdCal->isVisible());
    EXPECT_TRUE(f.cmdCancelCal->isHidden());
    EXPECT_EQ(vb::MousePointer(f), vb::vbDefault);
    f.SSTab1->setTab(2);
    grab(QStringLiteral("sbc_calibrated_") + QString::number(tab));

    click(f.cmdWriteCal);
    EXPECT_EQ(commands(board_received()), QStringList{"CAL:PIC"});
    // After the power cycle the constants are read from the board again, so matching values show
    // that CAL:PIC made them last.
    control("board power-cycle");
    choose(f.cboChannel[0], c);
    choose(f.cboChannel[1], c);
    click(f.cmdReadCal[0]);
    click(f.cmdReadCal[1]);
    // Commands and grid carry five decimals, hence the tolerance of one unit in the last place.
    EXPECT_NEAR(f.lblGain[0]->text().toDouble(), cell(2, c).toDouble(), 1e-5);
    EXPECT_NEAR(f.lblOffset[0]->text().toDouble(), cell(3, c).toDouble(), 1e-5);
    EXPECT_NEAR(f.lblGain[1]->text().toDouble(), cell(5, c).toDouble(), 1e-5);
    EXPECT_NEAR(f.lblOffset[1]->text().toDouble(), cell(6, c).toDouble(), 1e-5);

    // The same 1.25 V that was more than 2 mV off at the start now has to come out within 0.6 mV.
    set_dac(c, "1.25");
    EXPECT_LT(std::fabs(meter_now() - 1.25), 0.0006) << "calibrated";
    EXPECT_TRUE(ui_.boxes.empty()) << boxes();
}

// The suffix names the link in the test's name, so a failure tells which one broke.
INSTANTIATE_TEST_SUITE_P(EachLink, SbcCalibration, ::testing::Values(kRs232, kTcpIp1, kIeee488),
                         [](const auto& info) {
                             return info.param == kRs232    ? std::string("Rs232")
                                    : info.param == kTcpIp1 ? std::string("TcpIp")
                                                            : std::string("Ieee");
                         });

}  // namespace
}  // namespace morvane::testing

namespace morvane::testing {
namespace {

using SbcFaults = SbcBench;

const QString kInvalid = QStringLiteral("Error: data is invalid.");

// Channels run from 0 to 7. 7.6 is refused like 8 and not cut to 7, and empty text does not count
// as channel 0.
TEST_F(SbcFaults, ChannelsOutsideTheBoardAreRefused) {
    frmSBC& f = open_from_tab(kIeee488);
    for (const char* text : {"8", "-1", "x", "7.6", ""}) {
        ui_.boxes.clear();
        board_received();
        type(f.txtChannel, QLatin1String(text));
        click(f.cmdCal);
        f.cboChannel[0]->setText(QLatin1String(text));
        click(f.cmdReadCal[0]);
        f.cboChannelSet[1]->setText(QLatin1String(text));
        click(f.cmdSetCal[1]);
        // One box for each of the three buttons: calibrate, read constants and set constants.
        EXPECT_EQ(ui_.prompts(), QStringList({kInvalid, kInvalid, kInvalid})) << text;
        EXPECT_EQ(board_received(), "") << text;
        EXPECT_EQ(f.lblValue[0]->text(), "0.00") << "nothing changes";
        EXPECT_TRUE(f.cmdCancelCal->isHidden());
        // Column 0 keeps its label while the eight channel columns stay empty.
        for (int c = 0; c <= 8; ++c)
            EXPECT_EQ(f.MSFlexGrid1->TextMatrix(1, c), c ? "" : "DAC Value");
    }
    // A whole channel: the texts go as typed, blanks and all.
    ui_.boxes.clear();
    f.cboChannelSet[0]->setText(QStringLiteral("3"));
    type(f.txtValue[0], QStringLiteral(" 1.5"));
    click(f.cmdSetCal[0]);
    // The blank before 1.5 comes from the typed text, which is passed on without being parsed and
    // formatted again.
    EXPECT_EQ(board_received(), "DAC 3, 1.5,1.0,0.0\r\n");
    click(f.cmdDefaultSet[1]);
    EXPECT_EQ(f.txtValue[1]->Text(), "2.5");
    EXPECT_TRUE(ui_.boxes.empty()) << boxes();
}

TEST_F(SbcFaults, TheWarningsNoChangesNothing) {
    frmSBC& f = open_from_tab(kRs232);
    ui_.answers = {vb::vbNo};
    board_received();
    click(f.cmdCal);
    ASSERT_EQ(ui_.boxes.size(), 1u);
    EXPECT_EQ(ui_.boxes[0].title, "Keithly Connection Warning!");
    EXPECT_EQ(board_received(), "");
    EXPECT_TRUE(f.cmdCal->isVisible());
    EXPECT_EQ(f.MSFlexGrid1->TextMatrix(1, 1), "");
    // Channel 1 on the same link asks nothing.
    ui_.boxes.clear();
    // The muted board ends the run early, and the single box about the missing reading proves that
    // no warning came before it.
    control("board mute on");
    type(f.txtChannel, QStringLiteral("1"));
    click(f.cmdCal);
    EXPECT_EQ(ui_.prompts(), QStringList{"57\r\nNo reading from ADC 1"});
}

// A run without a reading stops before any result command: nothing is written as measured.
TEST_F(SbcFaults, NoReadingEndsTheRunBeforeTheResults) {
    frmSBC& f = open_from_tab(kTcpIp1);
    type(f.txtChannel, QStringLiteral("3"));
    // Three commands mean that the run stopped at the first point, five that both points were read
    // and the arithmetic failed. With 1.5 and 1.0 the offset is 0.5 - 1.5 = -1, so the gain would
    // divide 2 by 1.0 - 1 = 0. 1e39 is beyond the range of a single-precision number.
    const struct {
        const char* fault;
        const char* undo;
        const char* box;
        int commands;  // what the board received before the run stopped
    } cases[] = {
        {"dvm mute on", "dvm mute off", "57\r\nNo reading from the meter at GPIB0::16", 3},
        {"board mute on", "board mute off", "57\r\nNo reading from ADC 3", 3},
        {"dvm readings 1.5 1.0", "dvm readings", "11\r\nDivision by zero", 5},
        {"dvm readings 0.5 1e39", "dvm readings", "6\r\nOverflow", 5},
    };
    // The box says why; the status, what the unity settings sent before the fault left.
    const std::string held = "Calibration stopped. Channel 3 holds unity constants in DAC and ADC.";
    for (const auto& c : cases) {
        control(c.fault);
        ui_.boxes.clear();
        board_received();
        click(f.cmdCal);
        EXPECT_EQ(ui_.prompts(), QStringList{QLatin1String(c.box)}) << c.fault;
        const QStringList sent = commands(board_received());
        EXPECT_EQ(sent.size(), c.commands) << sent.join(u'|').toStdString();
        // Only the command with the new DAC constants carries 2.00000; the 2 V point is sent as a
        // plain 2.
        EXPECT_FALSE(sent.join(u'|').contains(QStringLiteral("2.00000"))) << c.fault;
        EXPECT_EQ(f.StatusBar1->Panels(2).Text().toStdString(), held) << c.fault;
        EXPECT_TRUE(f.cmdCal->isVisible()) << c.fault;
        EXPECT_TRUE(f.cmdCancelCal->isHidden()) << c.fault;
        EXPECT_EQ(vb::MousePointer(f), vb::vbDefault) << c.fault;
        EXPECT_FALSE(f.Busy());
        // The fault is lifted before the next case, which must fail for its own reason alone.
        control(c.undo);
    }
}

// Cancel pressed while the read of a silent board waits: the run ends without a box, the status
// says it was cancelled, and nothing measured is written.
TEST_F(SbcFaults, CancelDuringASilentReadEndsQuietly) {
    control("board mute on");
    for (const int tab : {kRs232, kTcpIp1, kIeee488}) {
        frmSBC& f = open_from_tab(tab);
        type(f.txtChannel, QStringLiteral("3"));
        ui_.boxes.clear();
        board_received();
        QString command;
        // The ADC query is sent by 1875 ms and its read starts 500 ms later.
        at(2475, [&] {
            // The panel is read before the click, since cancelling may change what the status bar
            // shows.
            command = f.StatusBar1->Panels(1).Text();
            click(f.cmdCancelCal);
        });
        click(f.cmdCal);
        EXPECT_EQ(command, "ADC?  3") << tab;
        EXPECT_TRUE(ui_.boxes.empty()) << tab << ": " << boxes();
        EXPECT_EQ(f.StatusBar1->Panels(2).Text().toStdString(),
                  "Calibration cancelled. Channel 3 holds unity constants in DAC and ADC.")
            << tab;
        // The two unity settings and the ADC query had gone out; nothing follows the cancel.
        EXPECT_EQ(commands(board_received()).size(), 3) << tab;
        EXPECT_TRUE(f.cmdCal->isVisible());
        EXPECT_TRUE(f.cmdCancelCal->isHidden());
        EXPECT_EQ(vb::MousePointer(f), vb::vbDefault);
        if (tab == kIeee488) grab(QStringLiteral("sbc_calibration_cancelled"));
        // Closes the window, so the next round opens a new one for its own tab.
        w_->mnuSBC->trigger();
    }
}

// Cancel pressed while each command is written: the status names what the channel now holds,
// in step with the commands the board received.
TEST_F(SbcFaults, ACancelledCalibrationSaysWhatTheBoardHolds) {
    // The count includes the command on the panel at the moment of the click, as it still reaches
    // the board. The sixth, for example, is the new DAC constants, so the DAC has changed while
    // the ADC still holds unity. The last pattern has one blank after the question mark, which
    // sets the closing query apart from the earlier "ADC?  3" with two.
    const struct {
        const char* during;  // the start of the command on status panel 1, a pattern
        int received;
        const char* status;
    } cases[] = {
        {"DAC  3, \\.5", 1,
         "Calibration cancelled. Channel 3: DAC unity constants, ADC unchanged."},
        {"ADC  3,1\\.0,", 2,
         "Calibration cancelled. Channel 3 holds unity constants in DAC and ADC."},
        {"DAC  3, 2,", 4, "Calibration cancelled. Channel 3 holds unity constants in DAC and ADC."},
        {"DAC  3,2\\.00000", 6,
         "Calibration cancelled. Channel 3: DAC new constants, ADC unity constants."},
        {"ADC  3,-?\\d\\.\\d{5},", 7,
         "Calibration cancelled. Channel 3 holds new constants in DAC and ADC."},
        {"ADC\\? 3$", 9, "Calibration cancelled. Channel 3 holds new constants in DAC and ADC."},
    };
    frmSBC& f = open_from_tab(kIeee488);
    type(f.txtChannel, QStringLiteral("3"));
    for (const auto& c : cases) {
        board_received();
        const QRegularExpression during(QStringLiteral("^") + QLatin1String(c.during));
        vb::Timer watch;
        int seen = 0;
        QObject::connect(&watch, &vb::Timer::tick, [&] {
            // The panel keeps its text over several ticks, so the counter lets only the first
            // match click.
            if (during.match(f.StatusBar1->Panels(1).Text()).hasMatch() && !seen++)
                click(f.cmdCancelCal);
        });
        // A short interval, so that the click comes while the command is still the current one.
        watch.setInterval(5);
        click(f.cmdCal);
        // Without this a pattern that never matched would let the run finish unnoticed, and the
        // other checks would mislead.
        EXPECT_GT(seen, 0) << c.during;
        EXPECT_EQ(commands(board_received()).size(), c.received) << c.during;
        EXPECT_EQ(f.StatusBar1->Panels(2).Text().toStdString(), c.status) << c.during;
        EXPECT_TRUE(ui_.boxes.empty()) << boxes();
    }
    grab(QStringLiteral("sbc_calibration_cancelled_late"));
}

TEST_F(SbcFaults, ResultsFromScriptedReadings) {
    frmSBC& f = open_from_tab(kRs232);
    type(f.txtChannel, QStringLiteral("3"));
    // The scripted readings stand for the points 0.5 and 2. The offset is 0.5 - 0.49 = 0.01 and
    // the gain 2 / (1.98 + 0.01) = 1.00503.
    control("dvm readings 0.49 1.98");
    board_received();
    click(f.cmdCal);
    const QStringList sent = commands(board_received());
    ASSERT_GE(sent.size(), 6) << boxes();
    EXPECT_EQ(sent[5], "DAC  3,2.00000,1.00503,0.01000");
    // The final reading comes from the probe again; an empty one would leave its cell empty.
}

TEST_F(SbcFaults, AnEmptyFinalReadingLeavesItsCellEmpty) {
    frmSBC& f = open_from_tab(kRs232);
    type(f.txtChannel, QStringLiteral("2"));
    control("dvm probe 2");
    // Two readings answer the points; the meter then falls silent for the last one.
    bool muted = false;
    vb::Timer watch;
    QObject::connect(&watch, &vb::Timer::tick, [&] {
        // Row 6 is the last one filled from the board's answers, so its text marks the moment
        // before the final meter reading. Column 3 belongs to channel 2.
        if (muted || f.MSFlexGrid1->TextMatrix(6, 3).isEmpty()) return;
        control("dvm mute on");
        muted = true;
    });
    watch.setInterval(50);
    click(f.cmdCal);
    EXPECT_TRUE(muted);
    EXPECT_FALSE(f.MSFlexGrid1->TextMatrix(6, 3).isEmpty());
    // The missing reading shows as an empty cell, not as 0, and raises no box.
    EXPECT_EQ(f.MSFlexGrid1->TextMatrix(7, 3), "");
    EXPECT_TRUE(ui_.boxes.empty()) << boxes();
}

// Main's IEEE 488 ticks stay off the control while the calibration uses it.
TEST_F(SbcFaults, APendingGpibReadAndALoopWaitForTheCalibration) {
    frmSBC& f = open_from_tab(kIeee488);
    type(f.txtChannel, QStringLiteral("4"));
    control("dvm probe 4");
    board_received();
    // Leaves a read outstanding on the very control that the calibration is about to use.
    w_->cmdSend_Click(kIeee488);  // "*IDN?", its read pending for the next tick
    ASSERT_TRUE(w_->GpibReadPending());
    w_->chkLoop[kIeee488]->setValue(1);
    click(f.cmdCal);
    EXPECT_TRUE(ui_.boxes.empty()) << boxes();
    EXPECT_NEAR(f.MSFlexGrid1->TextMatrix(7, 5).toDouble(), 2.0, 0.0006);
    const QStringList sent = commands(board_received());
    EXPECT_EQ(sent.count(QStringLiteral("*IDN?")), 1) << sent.join(u'|').toStdString();
    // Nine commands belong to the calibration and one is the *IDN? sent before it.
    EXPECT_EQ(sent.size(), 10) << "the loop sent nothing during the run";
    EXPECT_TRUE(w_->GpibReadPending()) << "kept for the next tick";
    // The loop is switched off first, so that the tick completes the old read without a new
    // command starting another.
    w_->chkLoop[kIeee488]->setValue(0);
    advance(1000);
    EXPECT_FALSE(w_->GpibReadPending()) << "the pending read completes after";
}

TEST_F(SbcFaults, ClosingDuringTheWaitStopsEverything) {
    frmSBC& f = open_from_tab(kIeee488);
    type(f.txtChannel, QStringLiteral("3"));
    board_received();
    // By 1000 ms both unity settings are out but no query is, which is why exactly two commands
    // are expected.
    at(1000, [&] { f.close(); });  // inside the 1500 ms wait
    click(f.cmdCal);
    EXPECT_FALSE(w_->mnuSBC->isChecked());
    EXPECT_EQ(commands(board_received()), QStringList({"DAC  3, .5,1.0,0.0", "ADC  3,1.0,0.0"}));
    EXPECT_EQ(w_->KDXControl1->IOAddress(), "GPIB0::5");
    // The window is deleted some time after it closes, and sbc_ turns null then. The reference f
    // must not be used from here on.
    EXPECT_TRUE(wait_for([&] { return sbc_.isNull(); }));
    EXPECT_TRUE(ui_.boxes.empty()) << boxes();
}

TEST_F(SbcFaults, ClosingDuringTheMeterReadPutsTheAddressBack) {
    frmSBC& f = open_from_tab(kRs232);
    type(f.txtChannel, QStringLiteral("3"));
    board_received();
    vb::Timer watch;
    QObject::connect(&watch, &vb::Timer::tick, [&] {
        // Waits for the borrowed address instead of a fixed time, so the close is certain to fall
        // inside the meter read.
        if (w_->KDXControl1->IOAddress() != "GPIB0::16") return;
        // Switched off before the trigger, because the same menu entry also opens the window and a
        // second tick could toggle it again.
        watch.setEnabled(false);
        w_->mnuSBC->trigger();
    });
    watch.setInterval(50);
    click(f.cmdCal);
    EXPECT_FALSE(w_->mnuSBC->isChecked());
    EXPECT_EQ(w_->KDXControl1->IOAddress(), "GPIB0::5");
    EXPECT_EQ(commands(board_received()),
              QStringList({"DAC  3, .5,1.0,0.0", "ADC  3,1.0,0.0", "ADC?  3"}));
    EXPECT_TRUE(wait_for([&] { return sbc_.isNull(); }));
    EXPECT_TRUE(ui_.boxes.empty()) << boxes();
}

TEST_F(SbcFaults, ClosingMainDuringACalibrationTakesTheSamePath) {
    frmSBC& f = open_from_tab(kTcpIp1);
    type(f.txtChannel, QStringLiteral("3"));
    bool ended = false;
    // The signal tells that Main has finished unloading, which is awaited together with the
    // deletion of the maintenance window.
    QObject::connect(w_.get(), &Main::unloaded, [&] { ended = true; });
    at(1000, [&] { w_->close(); });
    click(f.cmdCal);
    EXPECT_FALSE(w_->mnuSBC->isChecked());
    EXPECT_TRUE(wait_for([&] { return ended && sbc_.isNull(); }));
    EXPECT_TRUE(ui_.boxes.empty()) << boxes();
}

TEST_F(SbcFaults, OneOperationAtATime) {
    frmSBC& f = open_from_tab(kRs232);
    type(f.txtChannel, QStringLiteral("3"));
    board_received();
    // These clicks arrive in the middle of the run. The three that would talk to the board must do
    // nothing, while the two local ones still take effect.
    at(2000, [&] {
        click(f.cmdReadAdcAll);
        f.cmdCal->click();  // hidden behind Cancel; by code all the same
        click(f.cmdReadCal[0]);
        click(f.cmdDefaultSet[0]);  // local: still works
        click(f.optDacUnits[0]);
    });
    click(f.cmdCal);
    const QStringList sent = commands(board_received());
    EXPECT_EQ(sent.size(), 9) << sent.join(u'|').toStdString();
    EXPECT_EQ(sent.count(QStringLiteral("DAC  3, .5,1.0,0.0")), 1);
    // Reading all ADCs would have asked channel 0, so the absence of that query shows that the
    // click was ignored.
    EXPECT_FALSE(sent.contains(QStringLiteral("ADC?  0")));
    EXPECT_EQ(f.DacUnits, 0) << "the units switch stays live";
    EXPECT_FALSE(f.Busy());
    // Shows that the lock is released after the run: the same kind of query goes out again.
    click(f.cmdReadAdc[0]);  // and the window is free again afterwards
    EXPECT_EQ(commands(board_received()), QStringList{"ADC?  0"});
}

TEST_F(SbcFaults, WhatTheOperatorSeesAndCancel) {
    frmSBC& f = open_from_tab(kIeee488);
    type(f.txtChannel, QStringLiteral("6"));
    board_received();
    bool busy = false, swapped = false;
    QString out;
    at(1000, [&] {
        busy = vb::MousePointer(f) == vb::vbHourglass;
        // Cancel has to lie exactly where the calibrate button was, so that the operator finds it
        // in the same place.
        swapped = f.cmdCancelCal->isVisible() && !f.cmdCal->isVisible() &&
                  f.cmdCancelCal->geometry() == f.cmdCal->geometry();
        out = f.StatusBar1->Panels(1).Text();
        // Brings up the page wanted for the picture.
        f.SSTab1->setTab(2);
        grab(QStringLiteral("sbc_calibrating"));
        click(f.cmdCancelCal);
    });
    click(f.cmdCal);
    EXPECT_TRUE(busy);
    EXPECT_TRUE(swapped);
    EXPECT_EQ(out, "ADC  6,1.0,0.0");
    EXPECT_EQ(commands(board_received()), QStringList({"DAC  6, .5,1.0,0.0", "ADC  6,1.0,0.0"}))
        << "stopped before the ADC query";
    EXPECT_TRUE(f.cmdCal->isVisible());
    EXPECT_TRUE(f.cmdCancelCal->isHidden());
    EXPECT_EQ(vb::MousePointer(f), vb::vbDefault);
    EXPECT_TRUE(ui_.boxes.empty()) << boxes();

    // During the reads the panels show each command and reply.
    QString command, reply;
    // By 3000 ms the first ADC query has been answered, while the ADC still holds its unity
    // constants.
    at(3000, [&] {
        command = f.StatusBar1->Panels(1).Text();
        reply = f.StatusBar1->Panels(2).Text();
        grab(QStringLiteral("sbc_calibrating_meter"));
    });
    click(f.cmdCal);
    EXPECT_EQ(command, "ADC?  6");
    // The reply gives the reading, then gain 1.00000 and offset 0.00000, with a comma at the end.
    // Only the reading may vary.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\.\\d{5},1\\.00000,0\\.00000,$"))
                    .match(reply)
                    .hasMatch())
        << reply.toStdString();
}

}  // namespace
}  // namespace morvane::testing
