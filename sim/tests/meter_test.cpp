/*
 * Checks where the simulated meter's readings come from: values scripted through control are used
 * up first, then comes the voltage of the board output the probe is on, and 0 where there is
 * neither. Commands go in through receive as they would over the line, while control changes the
 * simulation behind them and answers OK or ERROR.
 */
#include "sim/meter.h"

#include "exchange.h"
#include "sim/sbc.h"

using namespace sim;
using namespace sim::testing;

TEST(Meter, ReadsTheBoardOutputItsProbeIsOn) {
    SingleBoardComputer board({});
    board.set_dac_error(3, {});
    Options o;
    o.values["probe"] = "3";
    o.probe_target = &board;
    auto meter = make_instrument("meter", o);
    // Channel 3 has no error of its own, but its output moves in steps of 2.5 V / 65535: 1.25 V
    // would need count 32767.5, and count 32768 gives 1.250019 V, hence +1.25002E+00.
    board.receive("DAC  3,1.25\r", {});
    run_table(*meter, {
                          {"*IDN?\r\n", "QUENVARDT SIM,DVM-100,000001,1.00\r\n"},
                          {"data?\r", "+1.25002E+00\r\n"},
                          {"DATA?\n", "+1.25002E+00\r\n"},
                          {"data?", ""},  // not ended yet
                          {"\r", "+1.25002E+00\r\n"},
                          {"VOLT?\r", ""},
                          {"data? 3\r", ""},
                      });
    EXPECT_EQ(meter->control("probe 0", {}), "OK");
    EXPECT_EQ(meter->receive("data?\r", {}), "+3.00000E-03\r\n");  // channel 0's offset at 0 V
    EXPECT_EQ(meter->control("probe 9", {}), "OK");
    EXPECT_EQ(meter->receive("data?\r", {}), "+0.00000E+00\r\n");  // no such output
}

TEST(Meter, ScriptedReadingsComeFirstThenTheProbe) {
    Meter meter({});
    EXPECT_EQ(meter.control("readings 1.23456 -0.5", {}), "OK");
    run_table(meter, {
                         {"data?\r", "+1.23456E+00\r\n"},
                         {"data?\r", "-5.00000E-01\r\n"},
                         {"data?\r", "+0.00000E+00\r\n"},  // no probe target
                     });
    EXPECT_EQ(meter.control("readings 1 x", {}).substr(0, 5), "ERROR");
    EXPECT_EQ(meter.control("probe -1", {}).substr(0, 5), "ERROR");
}

TEST(Meter, GpibMessageWithoutLineEndIsEndedByEoi) {
    Meter meter({});
    EXPECT_EQ(meter.receive("*IDN?", {}, /*end_of_message=*/true),
              "QUENVARDT SIM,DVM-100,000001,1.00\r\n");
}
