/*
 * Drives the simulated single-board computer with command lines and compares its replies to the
 * byte. Analog tests set a DAC channel and read it back as set or through the ADC of the same
 * channel; digital tests write one port and read its partner, 0 with 2 and 1 with 3, through the
 * simulated plug. State carries over from line to line, so the order within a test matters, but
 * each test makes its own board. Faults, the plug and the power are worked through control, apart
 * from the command line.
 */
#include "sim/sbc.h"

#include <cmath>

#include "exchange.h"

using namespace sim;
using namespace sim::testing;

namespace {
// A board without hardware errors, so that readings are exact.
std::unique_ptr<SingleBoardComputer> ideal_board() {
    // A board made with default options has small DAC and ADC errors; an empty error on every
    // channel replaces them. The converter's step remains, so even this board gives 1.25002 for
    // 1.25.
    auto board = std::make_unique<SingleBoardComputer>(Options{});
    for (int c = 0; c < SingleBoardComputer::kChannels; ++c) {
        board->set_dac_error(c, {});
        board->set_adc_error(c, {});
    }
    return board;
}
}  // namespace

TEST(Sbc, IdentityAndNetwork) {
    auto board = ideal_board();
    // Neither refused serial number replaces 12/0001. Their errors come out oldest first: -224 for
    // the value with the comma, then -109 for the blank one.
    run_table(*board,
              {
                  {"*IDN?\r", "Vantu Engineering,P/N_12,R2.1,P1.4,07/0415\r\n"},
                  {"TCPIP?\r", "192.168.0.50,255.255.255.0,192.168.0.1\r\n"},
                  {":CALibrate:PICSerialNumber 12/0001\r", ""},
                  {"*IDN?\r", "Vantu Engineering,P/N_12,R2.1,P1.4,12/0001\r\n"},
                  {":CALibrate:PICSerialNumber 1,2\r", ""},  // a comma would split the identity
                  {":CALibrate:PICSerialNumber \r", ""},
                  {"*IDN?\r", "Vantu Engineering,P/N_12,R2.1,P1.4,12/0001\r\n"},
                  {"syst:err?\r", "-224,\"Illegal parameter value\"\r\n"},
                  {"syst:err?\r", "-109,\"Missing parameter\"\r\n"},
              });
}

// The blanks are the maintenance window's: two between keyword and channel, " .5".
TEST(Sbc, DacAndAdcCommandsWithTheWindowsBlanks) {
    auto board = ideal_board();
    // The numbers after the channel are volts, gain and offset for DAC, gain and offset for ADC.
    // With 2 V set, channel 3 puts out 2 × 1.00512 - 0.00231 = 2.00793 V, and the ADC's constants
    // make that 2.00793 × 0.99871 + 0.00122 = 2.00656. Multiples of 0.5 V fall on whole counts,
    // 0.5 V on 13107 of 65535, so they come back exactly.
    run_table(
        *board,
        {
            {"DAC?  0\r", "0.00000,1.00000,0.00000,\r\n"},
            {"DAC  3, .5,1.0,0.0\r", ""},
            {"DAC?  3\r", "0.50000,1.00000,0.00000,\r\n"},
            {"ADC  3,1.0,0.0\r", ""},
            {"ADC?  3\r", "0.50000,1.00000,0.00000,\r\n"},
            {"DAC  3, 2,1.0,0.0\r", ""},
            {"ADC?  3\r", "2.00000,1.00000,0.00000,\r\n"},
            {"DAC  3,0.5,1.0,0.0\r", ""},
            {"DAC?  3\r", "0.50000,1.00000,0.00000,\r\n"},
            {"DAC  7,2.5\r", ""},
            {"DAC?  7\r", "2.50000,1.00000,0.00000,\r\n"},
            {"DAC  3,1.25\r", ""},
            {"ADC?  3\r", "1.25002,1.00000,0.00000,\r\n"},  // one count above half scale
            {"ADC? 3\r", "1.25002,1.00000,0.00000,\r\n"},
            {"ADC?3\r", "1.25002,1.00000,0.00000,\r\n"},
            {"DAC  3,2.00000,1.00512,-0.00231\r", ""},
            {"DAC?  3\r", "2.00000,1.00512,-0.00231,\r\n"},
            {"ADC  3,0.99871,0.00122\r", ""},
            {"ADC?3\r", "2.00656,0.99871,0.00122,\r\n"},  // read-back without the blank after "?"
            {"ADC 3,1.0,0.0\r", ""},                      // manual set: channel as typed
            {"DAC 3, 1.5,1.0,0.0\r", ""},
            {"DAC?  3\r", "1.50000,1.00000,0.00000,\r\n"},
            {"dac?  3\n", "1.50000,1.00000,0.00000,\r\n"},
        });
}

TEST(Sbc, AlternativeLetterCommands) {
    auto board = ideal_board();
    // M reads and W writes a channel's raw count in hexadecimal. The first digit is the channel
    // and the rest the count, so W30 writes 0 to channel 3; FFFF stands for 2.5 V. H and L set and
    // clear one bit of port 0: with only bit 5 low, the port reads 255 - 32 = 223.
    run_table(*board, {
                          {"DAC  3,1.25\r", ""},
                          {"M3\r", "8000\r\n"},
                          {"M 3\r", "8000\r\n"},
                          {"W3FFFF\r", ""},
                          {"DAC?  3\r", "2.50000,1.00000,0.00000,\r\n"},
                          {"W38000\r", ""},
                          {"DAC?  3\r", "1.25002,1.00000,0.00000,\r\n"},
                          {"w3ffff\r", ""},
                          {"M3\r", "FFFF\r\n"},
                          {"W30\r", ""},
                          {"M3\r", "0\r\n"},
                          {"H 5\r", ""},
                          {"H? 5\r", "1\r\n"},
                          {"L 5\r", ""},
                          {"H? 5\r", "0\r\n"},
                          {"PORT:DATA? 0\r", "223\r\n"},
                          {"H 5\r", ""},
                          {"PORT:DATA? 0\r", "255\r\n"},
                      });
}

TEST(Sbc, DigitalPortsWithTheLoopBackPlug) {
    auto board = ideal_board();
    // A 1 bit in a direction register listens and a 0 bit drives, so 255 makes the whole port an
    // input. Ports 0 and 2 are tried both ways: 7 goes from 0 to 2, then, with the directions
    // swapped, 128 goes from 2 to 0.
    run_table(*board,
              {
                  {"PORT:DIR?  0\r", "0\r\n"},  // at power-on ports 0 and 1 drive, 2 and 3 listen
                  {"PORT:DIR?  2\r", "255\r\n"},
                  {"PORT:DATA  0, 7 \r", ""},
                  {"PORT:DATA? 0\r", "7\r\n"},
                  {"PORT:DATA?  2\r", "7\r\n"},  // port 2 reads port 0 through the plug
                  {"PORT:DIR  2,255\r", ""},
                  {"PORT:DIR 0,255\r", ""},  // loop-back set-up: one blank
                  {"PORT:DIR 3,255\r", ""},
                  {"PORT:DIR 1,0\r", ""},
                  {"PORT:DIR 2,0\r", ""},
                  {"PORT:DATA  2, 128\r", ""},
                  {"PORT:DATA?  0\r", "128\r\n"},
                  {"PORT:DATA  1, 254\r", ""},
                  {"PORT:DATA?  3\r", "254\r\n"},
                  {"PORT:DIR  2, 1\r", ""},
                  {"PORT:DIR?  2\r", "1\r\n"},
                  {"PORT:DIRECTION? 2\r", "1\r\n"},
              });
}

TEST(Sbc, PlugOutOrBrokenBreaksTheLoop) {
    auto board = ideal_board();
    // Zeros are written because an open input reads 1, so a lost contact shows up as a set bit:
    // with bit 3 open the reply is 1 << 3 = 8.
    board->receive("PORT:DATA  0, 0\r", {});
    EXPECT_EQ(board->receive("PORT:DATA?  2\r", {}), "0\r\n");
    EXPECT_EQ(board->control("plug out", {}), "OK");
    EXPECT_EQ(board->receive("PORT:DATA?  2\r", {}), "255\r\n");  // inputs float high
    EXPECT_EQ(board->control("plug broken 2 3", {}), "OK");
    EXPECT_EQ(board->receive("PORT:DATA?  2\r", {}), "8\r\n");  // only bit 3 is open
    EXPECT_EQ(board->receive("PORT:DATA  1, 0\r", {}), "");
    EXPECT_EQ(board->receive("PORT:DATA?  3\r", {}), "0\r\n");  // the other pair is whole
    EXPECT_EQ(board->control("plug in", {}), "OK");
    EXPECT_EQ(board->receive("PORT:DATA?  2\r", {}), "0\r\n");
    // Out-of-range numbers, however large, are refused before they become a port or bit.
    for (const char* bad : {"plug", "plug sideways", "plug broken 4 0", "plug broken 0 8",
                            "plug broken 1e300 0", "plug broken 0 -1e300", "plug broken 1.5 0",
                            "stuck-dir 1e300 0", "stuck-dir 2.5 0", "stuck-dir 0 1e300"})
        EXPECT_EQ(board->control(bad, {}).substr(0, 5), "ERROR") << bad;
}

TEST(Sbc, StuckDirectionRegisterIgnoresWrites) {
    auto board = ideal_board();
    // Port 3 listens at power-on, so the 0 read below can come neither from its normal start value
    // nor from the 1 just written.
    EXPECT_EQ(board->control("stuck-dir 3 0", {}), "OK");
    board->receive("PORT:DIR  3, 1\r", {});
    EXPECT_EQ(board->receive("PORT:DIR?  3\r", {}), "0\r\n");
    EXPECT_EQ(board->control("stuck-dir 3 off", {}), "OK");
    board->receive("PORT:DIR  3, 1\r", {});
    EXPECT_EQ(board->receive("PORT:DIR?  3\r", {}), "1\r\n");
}

TEST(Sbc, ConstantsSurviveAPowerCycleOnlyAfterSavingThem) {
    auto board = ideal_board();
    run_table(*board, {
                          {"DAC  2,1.0,1.01,0.002\r", ""},
                          {"ADC  2,0.99,-0.001\r", ""},
                          {"PORT:DIR  0,255\r", ""},
                      });
    // No CAL:PIC was sent yet, so gain and offset return to 1 and 0, the output to 0 V and port 0
    // to driving.
    board->control("power-cycle", {});
    run_table(*board, {
                          {"DAC?  2\r", "0.00000,1.00000,0.00000,\r\n"},
                          {"PORT:DIR?  0\r", "0\r\n"},
                          {"DAC  2,1.0,1.01,0.002\r", ""},
                          {"ADC  2,0.99,-0.001\r", ""},
                          {"CAL:PIC\r", ""},
                          {"DAC  2,1.0,1.0,0.0\r", ""},  // changed after saving: lost at power-off
                      });
    board->control("power-cycle", {});
    // The saved constants already act on the 0 V of power-on. The offset 0.002 V is nearest to
    // count 52, or 0.00198 V, and the ADC gives 0.00198 × 0.99 - 0.001 = 0.00096. Without the
    // rounding to a count it would be 0.00098.
    run_table(*board, {
                          {"DAC?  2\r", "0.00000,1.01000,0.00200,\r\n"},
                          {"ADC?  2\r", "0.00096,0.99000,-0.00100,\r\n"},  // DAC 2 gives its offset
                      });
}

// Bad channels, values and headers change nothing and get no answer; the reason is queued.
TEST(Sbc, BadInputIsRefusedSilently) {
    auto board = ideal_board();
    // This 1 V is the witness: the DAC? after all the refused lines must still find it. Some
    // values lie just past a limit, such as W310000, which asks channel 3 for count 10000 hex, one
    // above FFFF. The errors read last are the oldest ones, left by the first refused lines.
    board->receive("DAC  1,1.0\r", {});
    run_table(*board, {
                          {"DAC?  9\r", ""},
                          {"DAC?  -1\r", ""},
                          {"ADC?\r", ""},
                          {"DAC  1,3.0\r", ""},
                          {"DAC  1,-0.1\r", ""},
                          {"DAC  1,abc\r", ""},
                          {"DAC  1\r", ""},
                          {"DAC  1,1,1,1,1\r", ""},
                          {"ADC  1,1.0\r", ""},
                          {"M9\r", ""},
                          {"W9FFFF\r", ""},
                          {"W310000\r", ""},
                          {"W3XYZ\r", ""},
                          {"H 8\r", ""},
                          {"PORT:DIR  4,1\r", ""},
                          {"PORT:DATA  0,256\r", ""},
                          {"PORT:DATA  0,12.5\r", ""},
                          {"PORT:DATA?  x\r", ""},
                          {"FOO\r", ""},
                          {"\x01\x02\x7f\r", ""},
                          {"DAC?  1\r", "1.00000,1.00000,0.00000,\r\n"},
                          {"SYST:ERR?\r", "-222,\"Data out of range\"\r\n"},
                          {"SYST:ERR?\r", "-222,\"Data out of range\"\r\n"},
                          {"SYST:ERR?\r", "-104,\"Data type error\"\r\n"},
                      });
}

TEST(Sbc, HardwareErrorsShowOnTheOutputAndAdcUntilCalibrated) {
    SingleBoardComputer board({});
    board.receive("DAC  0,2.0,1.0,0.0\r", {});
    const double out = *board.output_voltage(0);
    EXPECT_GT(std::abs(out - 2.0), 0.003);  // the default errors are a few millivolts
    // The expected output is 2.0038 V. The tolerance of 0.1 mV leaves room for the converter's
    // step of about 0.04 mV, yet is far below the 3.8 mV error being checked.
    EXPECT_NEAR(out, 1.0004 * 2.0 + 0.003, 1e-4);
    EXPECT_GT(std::abs(board.adc_reading(0) - out), 0.002);
    EXPECT_FALSE(board.output_voltage(8).has_value());
}

// The maintenance window's loop-back test: 17 patterns through both pairs, both ways.
TEST(Sbc, LoopBackTestSequencePassesOnlyWithThePlug) {
    // Returns how many of the 4 × 17 patterns came back unchanged. Each run sets all four
    // directions itself, so it doesn't depend on how the run before left the ports.
    const auto run = [](SingleBoardComputer& board) {
        int matches = 0;
        const auto pair = [&](int out, int in) {
            for (int step = 0; step < 17; ++step) {
                // Steps 0 to 7 set a single bit, steps 8 to 15 clear a single bit, and step 16
                // sets all. Step 10, for example, sends 255 - (1 << 2) = 251.
                const int d = step < 8 ? 1 << step : step < 16 ? 255 - (1 << (step - 8)) : 255;
                board.receive("PORT:DATA  " + std::to_string(out) + ", " + std::to_string(d) + "\r",
                              {});
                const auto reply = board.receive("PORT:DATA?  " + std::to_string(in) + "\r", {});
                matches += reply == std::to_string(d) + "\r\n";
            }
        };
        for (const char* c : {"PORT:DIR 0,0", "PORT:DIR 3,0", "PORT:DIR 1,255", "PORT:DIR 2,255"})
            board.receive(std::string(c) + "\r", {});
        pair(0, 2);
        pair(3, 1);
        for (const char* c : {"PORT:DIR 0,255", "PORT:DIR 3,255", "PORT:DIR 1,0", "PORT:DIR 2,0"})
            board.receive(std::string(c) + "\r", {});
        pair(2, 0);
        pair(1, 3);
        return matches;
    };
    SingleBoardComputer board({});
    EXPECT_EQ(run(board), 4 * 17);
    board.control("plug out", {});
    EXPECT_EQ(run(board), 4);  // only the all-ones step, read from floating inputs
    board.control("plug broken 1 6", {});
    // An open bit 6 reads 1, which is wrong for the seven single-bit patterns other than 64 and
    // for 255 - 64 = 191. That makes 8 misses each way, so 68 - 16 = 52 matches remain.
    EXPECT_EQ(run(board), 4 * 17 - 2 * 8);  // pair 1-3 fails where bit 6 should be low
}
