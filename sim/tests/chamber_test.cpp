/*
 * Feeds command bytes straight to in-memory chamber models and compares the exact reply text, with
 * no port or process in between. The rows of a table go in order to one model, so later rows read
 * back the settings and errors that earlier ones left. Two models given the same bytes stand for
 * units sharing one line.
 */
#include "sim/chamber.h"

#include "exchange.h"

using namespace sim;
using namespace sim::testing;

// The error queue is read oldest first and each read removes one entry: the bad rows ? NOPE, =
// LONE, ? and *TRG come back as -113, -109, -109 and -113. The earlier syst:err? has to stay ahead
// of them, since it expects an empty queue.
TEST(Chamber, StoresAndAnswersSettingsInEveryFormTheTerminalSends) {
    ChamberController m({});
    run_table(m, {
                     {"= TEMP 25\r", "OK\r\n"},
                     {"? TEMP\r", "25\r\n"},
                     {"=NAME 25\r", "OK\r\n"},
                     {"?NAME\r", "25\r\n"},
                     {"= MSG hello  world\r", "OK\r\n"},  // a value may hold blanks
                     {"? MSG\r", "hello  world\r\n"},
                     {"SETP 30.5\r", "OK\r\n"},  // operator stripped
                     {"? setp\r", "30.5\r\n"},   // names match without regard to case
                     {"SETP\r", "30.5\r\n"},     // "? SETP" with its operator stripped
                     {"SETP?\r", "30.5\r\n"},
                     {"= TEMP 26\n", "OK\r\n"},
                     {"? TEMP\r\n", "26\r\n"},
                     {"*IDN?\r", "QUENVARDT SIM,CHAMBER CONTROLLER,000001,1.00\r\n"},
                     {"syst:err?\r", "0,\"No error\"\r\n"},
                     // Every line gets an answer, bad ones "ERROR" with the reason in the queue.
                     {"? NOPE\r", "ERROR\r\n"},
                     {"= LONE\r", "ERROR\r\n"},
                     {"?\r", "ERROR\r\n"},
                     {"*TRG\r", "ERROR\r\n"},
                     {"SYST:ERR?\r", "-113,\"Undefined header\"\r\n"},
                     {"syst:err?\r", "-109,\"Missing parameter\"\r\n"},
                     {"syst:err?\r", "-109,\"Missing parameter\"\r\n"},
                     {"syst:err?\r", "-113,\"Undefined header\"\r\n"},
                     {"*CLS\r", "OK\r\n"},
                     {"*RST\r", "OK\r\n"},
                 });
}

TEST(Chamber, Rs485FramesAreAnsweredOnlyByTheAddressedUnit) {
    Options o;
    // A set. option stores a setting before any command arrives, so the first query already finds
    // 23.5. The address is compared as a number: 07 and 7 both reach this unit, while +7 and an
    // empty address get silence.
    o.values = {{"address", "7"}, {"set.TEMP", "23.5"}};
    ChamberController m(o);
    run_table(m, {
                     {">07 ? TEMP\r", "<07:23.5\r\n"},
                     {">7 = TEMP 30\r", "<7:OK\r\n"},  // the reply carries the address as sent
                     {">07 TEMP?\r", "<07:30\r\n"},
                     {">07 *IDN?\r", "<07:QUENVARDT SIM,CHAMBER CONTROLLER,000001,1.00\r\n"},
                     {">08 ? TEMP\r", ""},
                     {">+7 ? TEMP\r", ""},
                     {"> ? TEMP\r", ""},
                     {">xx ? TEMP\r", ""},
                     {"? TEMP\r", "30\r\n"},  // a plain line still works off the bus
                     {">07 \r", "<07:ERROR\r\n"},
                 });
}

TEST(Chamber, SeveralUnitsShareOneLine) {
    Options a, b;
    a.values = {{"address", "1"}, {"rs485", "yes"}, {"set.ID", "first"}};
    b.values = {{"address", "2"}, {"rs485", "yes"}, {"set.ID", "second"}};
    ChamberController one(a), two(b);
    const auto to_line = [&](std::string_view bytes) {
        return one.receive(bytes, {}) + two.receive(bytes, {});
    };
    // Each unit skips the frame meant for the other; the replies stand in this order because
    // to_line joins one's output before two's.
    EXPECT_EQ(to_line(">01 ? ID\r>02 ? ID\r"), "<01:first\r\n<02:second\r\n");
    EXPECT_EQ(to_line(">02 = ID x\r"), "<02:OK\r\n");
    EXPECT_EQ(*two.setting("id"), "x");
    EXPECT_EQ(*one.setting("ID"), "first");
    EXPECT_EQ(to_line("? ID\r"), "");  // bus units ignore unframed lines
    EXPECT_EQ(to_line(">03 ? ID\r"), "");
}

TEST(Chamber, SettingsSurviveAPowerCycle) {
    ChamberController m({});
    m.receive("= TEMP 25\r", {});
    m.control("power-cycle", {});
    EXPECT_EQ(m.receive("? TEMP\r", {}), "25\r\n");
}
