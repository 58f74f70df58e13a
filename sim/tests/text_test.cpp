/*
 * Checks the text helpers behind the instruments' replies and commands, then the way an instrument
 * cuts its input into commands. The helper tests call the functions directly with fixed cases. The
 * line-end tests use the generic instrument, whose ECHO returns its argument, so each reply shows
 * which command was completed and when.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "sim/generic.h"
#include "text.h"

using namespace sim;
using namespace std::literals;

TEST(Text, FiveDecimalsUsesAPointAndNoNegativeZero) {
    const struct {
        double in;
        const char* out;
    } cases[] = {
        {2.0, "2.00000"},       {-0.0123, "-0.01230"}, {1.005123, "1.00512"},
        {-0.000001, "0.00000"}, {0.0, "0.00000"},      {1.250019, "1.25002"},
    };
    // The locale belongs to the whole process, so it is put back after the loop; a failed
    // EXPECT_EQ doesn't leave the test and can't skip that.
    std::setlocale(LC_ALL, "de_DE.UTF-8");  // "," locales must not leak into the texts
    for (const auto& c : cases) EXPECT_EQ(text::five_decimals(c.in), c.out) << c.in;
    std::setlocale(LC_ALL, "C");
}

TEST(Text, ScientificIsTheMeterForm) {
    EXPECT_EQ(text::scientific(1.23456), "+1.23456E+00");
    EXPECT_EQ(text::scientific(-0.5), "-5.00000E-01");
    EXPECT_EQ(text::scientific(0.0), "+0.00000E+00");
    // A tiny negative value keeps its sign and digits here, whereas five_decimals rounds it to a
    // plain 0.00000.
    EXPECT_EQ(text::scientific(-1e-9), "-1.00000E-09");
}

TEST(Text, ParseNumberAcceptsTheFormsTheWindowSends) {
    const struct {
        const char* in;
        std::optional<double> out;
    } cases[] = {
        {" .5", 0.5},
        {"0.5", 0.5},
        {"+2", 2.0},
        {" 2", 2.0},
        {"-0.00231", -0.00231},
        {"1e-3", 0.001},
        {"1.0 ", 1.0},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"1.2.3", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"0x10", std::nullopt},
        {"-", std::nullopt},
        {"1 2", std::nullopt},
    };
    // Blanks may surround a number but not split it, and the whole text must be used up. inf, nan
    // and 0x10 are refused although strtod would take them.
    for (const auto& c : cases) EXPECT_EQ(text::parse_number(c.in), c.out) << '"' << c.in << '"';
}

TEST(Text, ScpiHeadersMatchShortAndLongFormsInAnyCase) {
    EXPECT_TRUE(text::scpi_match("SYSTem:ERRor?", "syst:err?"));
    EXPECT_TRUE(text::scpi_match("SYSTem:ERRor?", ":SYSTEM:ERROR?"));
    EXPECT_TRUE(text::scpi_match(":CALibrate:PICSerialNumber", ":CALibrate:PICSerialNumber"));
    EXPECT_TRUE(text::scpi_match("CALibrate:PIC", "CAL:PIC"));
    // A header must not match by its beginning alone: on the board CAL:PIC saves the constants,
    // while the longer header sets the serial number.
    EXPECT_FALSE(text::scpi_match("CALibrate:PICSerialNumber", "CAL:PIC"));
    EXPECT_FALSE(text::scpi_match("SYSTem:ERRor?", "syst:err"));
    EXPECT_FALSE(text::scpi_match("PORT:DATA", "PORT:DATA?"));
    EXPECT_FALSE(text::scpi_match("SYSTem:ERRor?", "sys:err?"));
}

TEST(Text, EscapeShowsEveryByte) {
    // The backslash is doubled so that a typed backslash and r can't be mistaken for a carriage
    // return.
    EXPECT_EQ(text::escape("a\\b\r\n\x01\xff"sv), "a\\\\b\\r\\n\\x01\\xFF");
}

TEST(Text, ErrorQueueKeepsTheOldestAndMarksAnOverflow) {
    text::ErrorQueue q;
    // Twelve errors meet ten places: nine stay as pushed, and the tenth place reports the
    // overflow.
    for (int i = 0; i < 12; ++i) q.push(-113, "Undefined header");
    EXPECT_EQ(q.pop(), "-113,\"Undefined header\"");
    for (int i = 0; i < 8; ++i) q.pop();
    EXPECT_EQ(q.pop(), "-350,\"Queue overflow\"");
    EXPECT_EQ(q.pop(), "0,\"No error\"");
}

// Line ends: CR, LF and CR LF end a command, also when split over two deliveries.
TEST(LineEnds, EveryFormEndsOneCommand) {
    GenericInstrument m({});
    const Clock::time_point t{};
    EXPECT_EQ(m.receive("ECHO a\rECHO b\nECHO c\r\n", t), "a\r\nb\r\nc\r\n");
    // The CR is answered at once, without waiting to see whether an LF follows.
    EXPECT_EQ(m.receive("ECHO d\r", t), "d\r\n");
    EXPECT_EQ(m.receive("\nECHO e", t), "");       // the LF closes the CR above, nothing more
    EXPECT_EQ(m.receive("\r\n\r\n", t), "e\r\n");  // blank lines are not commands
    EXPECT_EQ(m.receive("ECHO f", t, /*end_of_message=*/true), "f\r\n");
    EXPECT_EQ(m.received(), "ECHO a\rECHO b\nECHO c\r\nECHO d\r\nECHO e\r\n\r\nECHO f");
}

// What an instrument keeps of its input is the newest 1 MiB, byte for byte, however long it
// has run; the commands in it still took effect.
TEST(LineEnds, TheReceivedRecordKeepsTheNewestMebibyte) {
    GenericInstrument m({});
    constexpr std::size_t kMiB = 1024 * 1024;
    std::string all;
    for (int i = 0; all.size() < 3 * kMiB + 12345; ++i) {
        const std::string command = "ECHO " + std::to_string(i) + "\r";
        all += command;
        // ASSERT stops at the first wrong reply instead of reporting up to some 272,000 of them.
        ASSERT_EQ(m.receive(command, {}), std::to_string(i) + "\r\n");
    }
    EXPECT_EQ(m.received().size(), kMiB);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of 1 MiB.
    EXPECT_TRUE(m.received() == std::string_view(all).substr(all.size() - kMiB));
}

TEST(LineEnds, AnOverlongLineIsDroppedNotKept) {
    GenericInstrument m({});
    const std::string garbage(200 * 1024, 'x');
    EXPECT_EQ(m.receive(garbage, {}), "");
    EXPECT_EQ(m.receive("\r*IDN?\r", {}), "QUENVARDT SIM,GENERIC-1,000001,1.00\r\n");
}
