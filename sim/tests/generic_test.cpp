/*
 * Exercises the generic model directly, then rules that other instrument kinds share: construction
 * by name, fault commands, survival of random bytes and line assembly per source. Time is an
 * argument, so the tests step a timer by adding milliseconds to a time point instead of sleeping.
 * receive() returns the reply, an empty string meaning silence. Status, queued errors and
 * unfinished lines persist between calls, so the order of calls matters.
 */
#include "sim/generic.h"

#include <random>

#include "exchange.h"

using namespace sim;
using namespace sim::testing;
using namespace std::literals;
using std::chrono::milliseconds;

// The DATA? 4 row needs its sv suffix: the payload starts with a zero byte, at which a plain
// literal would be cut short. After the bad input *STB? gives 36 = 4 + 32 and *ESR? gives 48 = 32
// + 16; reading the ESR clears it, hence the 0 right after. Three errors are read back and *CLS
// drops the rest.
TEST(Generic, AnswersEveryCommonCommandExactly) {
    GenericInstrument m({});
    run_table(m, {
                     {"*IDN?\r", "QUENVARDT SIM,GENERIC-1,000001,1.00\r\n"},
                     {"*idn?\n", "QUENVARDT SIM,GENERIC-1,000001,1.00\r\n"},
                     {"ECHO hello  world \r", "hello  world \r\n"},
                     {"ECHO\r", "\r\n"},
                     {"DATA? 4\r", "#14\x00\x01\x02\x03\r\n"sv},
                     {"DATA? 0\r", "#10\r\n"},
                     {"*RST\r", ""},
                     {"*ESR?\r", "0\r\n"},
                     {"*STB?\r", "0\r\n"},
                     {"syst:err?\r", "0,\"No error\"\r\n"},
                     {"*SRE 36\r", ""},
                     {"*SRE?\r", "36\r\n"},
                     {"*ESE 32\r", ""},
                     {"*ESE?\r", "32\r\n"},
                     {"*SRE 0\r", ""},
                     // Bad input: no answer, an entry in the error queue and the ESR.
                     {"FOO\r", ""},
                     {"DATA?\r", ""},
                     {"DATA? -1\r", ""},
                     {"DATA? 1048577\r", ""},
                     {"DATA? x\r", ""},
                     {"*SRE 256\r", ""},
                     {"*STB?\r", "36\r\n"},  // error available + event summary (ESE 32)
                     {"*ESR?\r", "48\r\n"},  // command error + execution error
                     {"*ESR?\r", "0\r\n"},
                     {"SYST:ERR?\r", "-113,\"Undefined header\"\r\n"},
                     {"SYSTem:ERRor?\r", "-109,\"Missing parameter\"\r\n"},
                     {"syst:err?\r", "-222,\"Data out of range\"\r\n"},
                     {"*CLS\r", ""},
                     {"syst:err?\r", "0,\"No error\"\r\n"},
                 });
}

TEST(Generic, DataBlockCountsItsDigits) {
    GenericInstrument m({});
    const auto reply = m.receive("DATA? 300\r", {});
    ASSERT_EQ(reply.size(), 5 + 300 + 2u);
    // 300 has three digits, so the header takes five bytes, the payload fills positions 5 to 304
    // and the line end starts at 305. Payload byte i is i & 0xff, so the last one, 299, has
    // wrapped to 43.
    EXPECT_EQ(reply.substr(0, 5), "#3300");
    EXPECT_EQ(static_cast<unsigned char>(reply[5 + 299]), 299 & 0xff);
    EXPECT_EQ(reply.substr(305), "\r\n");
}

TEST(Generic, TimedServiceRequestIsClearedBySerialPoll) {
    Options o;
    o.values["srq-after"] = "100";
    GenericInstrument m(o);
    const Clock::time_point t0{milliseconds(5000)};
    EXPECT_FALSE(m.requesting_service(t0));
    m.receive("*IDN?\r", t0);  // the first command starts the timer
    // The limit is inclusive: at 99 ms nothing is due, at exactly 100 ms the request is up.
    EXPECT_FALSE(m.requesting_service(t0 + milliseconds(99)));
    EXPECT_TRUE(m.requesting_service(t0 + milliseconds(100)));
    // 0x41 is the request bit 0x40 plus 0x01; the poll clears both, so the next one reads 0x00.
    EXPECT_EQ(m.serial_poll(t0 + milliseconds(101)), 0x41);
    EXPECT_FALSE(m.requesting_service(t0 + milliseconds(102)));
    EXPECT_EQ(m.serial_poll(t0 + milliseconds(103)), 0x00);
}

TEST(Generic, EnabledStatusBitRaisesServiceRequestOncePerEvent) {
    GenericInstrument m({});
    const Clock::time_point t{};
    m.receive("*SRE 4\r", t);
    EXPECT_FALSE(m.requesting_service(t));
    m.receive("BAD\r", t);
    EXPECT_TRUE(m.requesting_service(t));
    // 0x44 is 0x40 plus the enabled bit 0x04. The poll withdraws the request but leaves the error
    // queued, so 0x04 stays on; *CLS has to turn it off before another error can raise a new
    // request.
    EXPECT_EQ(m.serial_poll(t), 0x44);
    m.receive("BAD\r", t);  // the error bit is still on: no new request
    EXPECT_FALSE(m.requesting_service(t));
    m.receive("*CLS\r", t);
    m.receive("BAD\r", t);
    EXPECT_TRUE(m.requesting_service(t));
}

TEST(Generic, ControlArmsServiceRequestAndMutes) {
    GenericInstrument m({});
    const Clock::time_point t{milliseconds(1)};
    // Unlike srq-after, which waits for a first command, this counts from the time passed to
    // control().
    EXPECT_EQ(m.control("srq 50", t), "OK");
    EXPECT_TRUE(m.requesting_service(t + milliseconds(50)));
    EXPECT_EQ(m.control("mute on", t), "OK");
    EXPECT_EQ(m.receive("*SRE 7\r*SRE?\r", t), "");  // still acts, says nothing
    EXPECT_EQ(m.control("mute off", t), "OK");
    EXPECT_EQ(m.receive("*SRE?\r", t), "7\r\n");
    EXPECT_EQ(m.control("srq soon", t).substr(0, 5), "ERROR");
}

TEST(Generic, PowerCycleClearsStatus) {
    GenericInstrument m({});
    // ECHO half has no line end and stays pending. Had it outlived the power cycle, it would join
    // the next bytes and swallow *SRE? as text to echo.
    m.receive("*SRE 4\rBAD\rECHO half", {});
    m.power_cycle();
    EXPECT_EQ(m.receive("*SRE?\r*STB?\rsyst:err?\r", {}), "0\r\n0\r\n0,\"No error\"\r\n");
    EXPECT_EQ(m.receive("ECHO whole\r", {}), "whole\r\n");  // the unfinished line went
}

// Whatever arrives, a model answers with whole reply lines or not at all.
TEST(Garbage, NoModelCrashesOnRandomBytes) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(42);
    for (const char* kind : {"generic", "chamber", "sbc", "meter"}) {
        auto model = make_instrument(kind, {});
        for (int round = 0; round < 2000; ++round) {
            std::string bytes(random() % 40, '\0');
            for (char& c : bytes) c = static_cast<char>(random() % 256);
            if (round % 3 == 0) bytes += "\r";
            const auto reply = model->receive(bytes, {}, round % 5 == 0);
            if (!reply.empty()) {
                EXPECT_TRUE(reply.ends_with("\r\n")) << kind;
            }
        }
        model->receive("\r", {});  // ends whatever garbage is still pending
        EXPECT_FALSE(model->receive("*IDN?\r", {}).empty()) << kind << " still answers";
    }
}

TEST(Factory, RefusesUnknownKindsAndOptions) {
    EXPECT_THROW(make_instrument("oven", {}), std::invalid_argument);
    Options o;
    o.values["colour"] = "red";
    EXPECT_THROW(make_instrument("generic", o), std::invalid_argument);
    // Assigning the map replaces it, so colour is gone and the throw must come from the value of
    // srq-after.
    o.values = {{"srq-after", "soon"}};
    EXPECT_THROW(make_instrument("generic", o), std::invalid_argument);
    EXPECT_EQ(make_instrument("meter", {})->kind(), "meter");
    o.values = {{"delay", "later"}};
    EXPECT_THROW(make_instrument("chamber", o), std::invalid_argument);
    o.values = {{"delay", "120"}, {"mute", "on"}};
    const auto muted = make_instrument("chamber", o);
    EXPECT_EQ(muted->faults().reply_delay, milliseconds(120));
    EXPECT_EQ(muted->receive("*IDN?\r", {}), "");
}

TEST(Control, CommonFaultsAndReadBack) {
    GenericInstrument m({});
    EXPECT_EQ(m.control("delay 250", {}), "OK");
    EXPECT_EQ(m.faults().reply_delay, milliseconds(250));
    EXPECT_EQ(m.control("split 3 20", {}), "OK");
    EXPECT_EQ(m.faults().split_pieces, 3);
    EXPECT_EQ(m.faults().split_gap, milliseconds(20));
    for (const char* bad : {"delay", "delay -1", "split 0 5", "split 2", "mute maybe", "fly"})
        EXPECT_EQ(m.control(bad, {}).substr(0, 5), "ERROR") << bad;
    // The log takes raw bytes, not commands, so the \x01 is in it although it belongs to no
    // finished line.
    m.receive("*IDN?\r\x01", {});
    EXPECT_EQ(m.control("received?", {}), "*IDN?\\r\\x01");
    EXPECT_EQ(m.control("clear-received", {}), "OK");
    EXPECT_EQ(m.control("received?", {}), "");
}

// Bytes of two sources never join: each keeps its unfinished command, its half of a CR LF
// and its overlong skipping; a power cycle drops what each had not finished.
TEST(Sources, EachKeepsItsOwnUnfinishedCommand) {
    GenericInstrument m({});
    LineInput a, b;
    struct Row {
        LineInput* source;
        std::string_view send, expect;
    };
    // Longer than the model accepts as one line, and without a line end. The string must outlive
    // rows, whose send is only a view of it.
    const std::string overlong = "ECHO " + std::string(70 * 1024, 'x');
    const Row rows[] = {
        {&a, "ECHO from-A", ""},
        {&b, "ECHO from-B\n", "from-B\r\n"},
        {&a, " more\r", "from-A more\r\n"},
        {&b, "ECHO half", ""},
        {&a, "ECHO a\r", "a\r\n"},
        {&b, "\n", "half\r\n"},         // A's CR does not swallow B's LF
        {&a, "\nECHO x\r\n", "x\r\n"},  // A's own CR LF counts once
        {&a, overlong, ""},
        {&b, "ECHO kept\r", "kept\r\n"},  // B's line is not skipped with A's overlong one
        {&a, "tail\rECHO after\r", "after\r\n"},
        {&a, "ECHO lost", ""},
        {&b, "ECHO lost too", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(text::escape(row.send.substr(0, 40)));
        EXPECT_EQ(text::escape(m.receive(*row.source, row.send, {})), text::escape(row.expect));
    }
    // Both sources live outside the model and are not handed to power_cycle(), yet their halves
    // must be gone: otherwise a would answer lostECHO A.
    m.power_cycle();
    EXPECT_EQ(m.receive(a, "ECHO A\r", {}), "A\r\n");
    EXPECT_EQ(m.receive(b, "ECHO B\r", {}), "B\r\n");
    EXPECT_EQ(m.receive("ECHO own\r", {}), "own\r\n");
    // The log keeps arrival order across sources and outlasts the power cycle: 11 bytes from a, 12
    // from b and 5 more from a make 28.
    EXPECT_EQ(text::escape(m.received().substr(0, 28)), "ECHO from-AECHO from-B\\n more");
}
