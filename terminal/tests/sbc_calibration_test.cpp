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
        if (n && c.value) EXPECT_DOUBLE_EQ(*n, *c.value) << c.text;
    }
    EXPECT_TRUE(std::isinf(*Module1::LeadingNumber(QStringLiteral("1E400"))));
}

using SbcMeter = SbcBench;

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
        EXPECT_EQ(e.number(), vb::kKdxErrNoDevice);
        EXPECT_EQ(w_->KDXControl1->IOAddress(), "GPIB0::5");
    }
}

// The commands of one calibration as the board received them, line ends dropped.
QStringList commands(const std::string& received) {
    QString text = QString::fromStdString(received);
    text.remove(u'\n');
    return text.split(u'\r', Qt::SkipEmptyParts);
}

class SbcCalibration : public SbcBench, public ::testing::WithParamInterface<int> {
protected:
    // Sets DAC `c` to `volts` through the window, as the operator does.
    void set_dac(int c, const char* volts) {
        if (sbc_->DacUnits != 1) click(sbc_->optDacUnits[1]);
        type(sbc_->txtSendDac[c], QLatin1String(volts));
        click(sbc_->cmdSendDac[c]);
    }
    QString cell(int row, int c) const { return sbc_->MSFlexGrid1->TextMatrix(row, c + 1); }
    void choose(vb::ComboBox* box, int c) { box->setListIndex(c); }
};

TEST_P(SbcCalibration, ACalibrationBringsTheDacWithinAHalfMillivolt) {
    const int tab = GetParam();
    const int c = tab == kRs232 ? 0 : tab == kTcpIp1 ? 3 : 5;
    frmSBC& f = open_from_tab(tab);
    control("dvm probe " + std::to_string(c));
    set_dac(c, "1.25");
    EXPECT_GT(std::fabs(meter_now() - 1.25), 0.002) << "uncalibrated";

    type(f.txtChannel, QString::number(c));
    ui_.answers = {vb::vbYes};
    board_received();
    click(f.cmdCal);
    if (tab == kRs232) {
        ASSERT_EQ(ui_.boxes.size(), 1u) << boxes();
        EXPECT_EQ(ui_.boxes[0].title, "Keithly Connection Warning!");
        EXPECT_EQ(ui_.boxes[0].style, vb::vbYesNo);
        ui_.boxes.clear();
    }
    EXPECT_TRUE(ui_.boxes.empty()) << boxes();
    const QString ch = QString::number(c);
    const QStringList sent = commands(board_received());
    ASSERT_EQ(sent.size(), 9) << sent.join(u'|').toStdString();
    EXPECT_EQ(sent[0], "DAC  " + ch + ", .5,1.0,0.0");
    EXPECT_EQ(sent[1], "ADC  " + ch + ",1.0,0.0");
    EXPECT_EQ(sent[2], "ADC?  " + ch);
    EXPECT_EQ(sent[3], "DAC  " + ch + ", 2,1.0,0.0");
    EXPECT_EQ(sent[4], "ADC?  " + ch);
    const QRegularExpression number(QStringLiteral("-?\\d\\.\\d{5}"));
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
    for (int other : {0, 1, 2, 3, 4, 5, 6, 7})
        if (other != c) EXPECT_EQ(cell(1, other), "") << "one column only";
    EXPECT_TRUE(f.cmdCal->isVisible());
    EXPECT_TRUE(f.cmdCancelCal->isHidden());
    EXPECT_EQ(vb::MousePointer(f), vb::vbDefault);

    click(f.cmdWriteCal);
    EXPECT_EQ(commands(board_received()), QStringList{"CAL:PIC"});
    control("board power-cycle");
    choose(f.cboChannel[0], c);
    choose(f.cboChannel[1], c);
    click(f.cmdReadCal[0]);
    click(f.cmdReadCal[1]);
    EXPECT_NEAR(f.lblGain[0]->text().toDouble(), cell(2, c).toDouble(), 1e-5);
    EXPECT_NEAR(f.lblOffset[0]->text().toDouble(), cell(3, c).toDouble(), 1e-5);
    EXPECT_NEAR(f.lblGain[1]->text().toDouble(), cell(5, c).toDouble(), 1e-5);
    EXPECT_NEAR(f.lblOffset[1]->text().toDouble(), cell(6, c).toDouble(), 1e-5);

    set_dac(c, "1.25");
    EXPECT_LT(std::fabs(meter_now() - 1.25), 0.0006) << "calibrated";
    EXPECT_TRUE(ui_.boxes.empty()) << boxes();
}

INSTANTIATE_TEST_SUITE_P(EachLink, SbcCalibration, ::testing::Values(kRs232, kTcpIp1, kIeee488),
                         [](const auto& info) {
                             return info.param == kRs232    ? std::string("Rs232")
                                    : info.param == kTcpIp1 ? std::string("TcpIp")
                                                            : std::string("Ieee");
                         });

}  // namespace
}  // namespace morvane::testing
