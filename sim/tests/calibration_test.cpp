// The maintenance window's two-point calibration run against the board and meter models:
// the same commands, blanks and single-precision arithmetic, so that a calibration really
// removes the board's hardware errors.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <string>

#include "sim/meter.h"
#include "sim/sbc.h"
#include "text.h"

using namespace sim;

namespace {

// The leading number of a text ("1.23,..." gives 1.23, "+1.2E+00" 1.2; none gives 0),
// read with a point whatever the locale.
float leading_number(const std::string& s) {
    const char* first = s.data();
    const char* last = s.data() + s.size();
    while (first != last && *first == ' ') ++first;
    if (first != last && *first == '+') ++first;
    double value = 0;
    std::from_chars(first, last, value);
    return static_cast<float>(value);
}

struct Bench {
    SingleBoardComputer board{Options{}};
    Meter meter{Options{}};
    Bench() { meter.attach(&board); }

    std::string board_says(const std::string& command) { return board.receive(command + "\r", {}); }
    float meter_reads(int channel) {
        meter.set_probe_channel(channel);
        return leading_number(meter.receive("data?\r", {}));
    }

    struct Result {
        float dac_gain, dac_offset, adc_gain, adc_offset;
    };

    // "DAC  3, .5,1.0,0.0" and so on, as the window builds them for channel c.
    Result calibrate(int c, const std::string& point1_text) {
        const std::string ch = " " + std::to_string(c);
        const float p1 = 0.5f, p2 = 2.0f;
        board_says("DAC " + ch + "," + point1_text + ",1.0,0.0");
        board_says("ADC " + ch + ",1.0,0.0");
        const float a1 = leading_number(board_says("ADC? " + ch));
        const float m1 = meter_reads(c);
        board_says("DAC " + ch + ", 2,1.0,0.0");
        const float a2 = leading_number(board_says("ADC? " + ch));
        const float m2 = meter_reads(c);
        Result r;
        r.dac_offset = p1 - m1;
        r.dac_gain = p2 / (r.dac_offset + m2);
        r.adc_offset = m1 - a1;
        r.adc_gain = m2 / (r.adc_offset + a2);
        board_says("DAC " + ch + "," + text::five_decimals(2.0) + "," +
                   text::five_decimals(r.dac_gain) + "," + text::five_decimals(r.dac_offset));
        board_says("ADC " + ch + "," + text::five_decimals(r.adc_gain) + "," +
                   text::five_decimals(r.adc_offset));
        return r;
    }

    // The largest error of the DAC (against the meter) and of the ADC (against the meter).
    std::pair<double, double> worst_errors(int c) {
        double dac = 0, adc = 0;
        for (double v : {0.25, 0.5, 1.0, 1.25, 2.0, 2.4}) {
            board_says("DAC  " + std::to_string(c) + "," + text::five_decimals(v));
            const double measured = meter_reads(c);
            const double adc_value = leading_number(board_says("ADC?  " + std::to_string(c)));
            dac = std::max(dac, std::abs(measured - v));
            adc = std::max(adc, std::abs(adc_value - measured));
        }
        return {dac, adc};
    }
};

}  // namespace

TEST(Calibration, TwoPointCalibrationRemovesTheHardwareErrors) {
    for (int c = 0; c < SingleBoardComputer::kChannels; ++c) {
        SCOPED_TRACE("channel " + std::to_string(c));
        Bench bench;
        const auto [dac_before, adc_before] = bench.worst_errors(c);
        EXPECT_GT(dac_before, 0.002);
        EXPECT_GT(adc_before, 0.002);
        bench.calibrate(c, " .5");
        const auto [dac_after, adc_after] = bench.worst_errors(c);
        EXPECT_LT(dac_after, 0.0006);
        EXPECT_LT(adc_after, 0.0006);
    }
}

TEST(Calibration, RepeatingItGivesTheSameConstants) {
    Bench bench;
    const auto first = bench.calibrate(5, " .5");
    const auto second = bench.calibrate(5, " 0.5");  // either form of one half
    EXPECT_EQ(text::five_decimals(first.dac_gain), text::five_decimals(second.dac_gain));
    EXPECT_EQ(text::five_decimals(first.dac_offset), text::five_decimals(second.dac_offset));
    EXPECT_EQ(text::five_decimals(first.adc_gain), text::five_decimals(second.adc_gain));
    EXPECT_EQ(text::five_decimals(first.adc_offset), text::five_decimals(second.adc_offset));
    // The read-back the window puts into the grid: value, gain, offset and a comma.
    EXPECT_EQ(bench.board_says("DAC?  5"), "2.00000," + text::five_decimals(first.dac_gain) + "," +
                                               text::five_decimals(first.dac_offset) + ",\r\n");
}

TEST(Calibration, SavedConstantsOutliveAPowerCycle) {
    Bench bench;
    bench.calibrate(2, " .5");
    bench.board_says("CAL:PIC");
    bench.board.control("power-cycle", {});
    const auto [dac_error, adc_error] = bench.worst_errors(2);
    EXPECT_LT(dac_error, 0.0006);
    EXPECT_LT(adc_error, 0.0006);
}
