// The simulated instruments of sim/ hosted on the bus, reached through the library.
#include "gpib_fixture.h"

#include <gmock/gmock.h>

#include <chrono>
#include <string>

namespace gpib::test {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;

class SimDevices : public BusTest {
protected:
    std::string control(int pad, const char* command) {
        char answer[128] = {};
        const long length = gpib.GpibSimControl(0, pad, -1, command, answer, sizeof answer);
        return length < 0 ? "(none)" : answer;
    }

    std::string query(int ud, const std::string& command) {
        EXPECT_EQ(gpib.ibwrt(ud, command.data(), static_cast<long>(command.size())) & ERR, 0);
        char reply[256] = {};
        EXPECT_EQ(gpib.ibrd(ud, reply, sizeof reply - 1) & (ERR | END), END);
        return std::string(reply, static_cast<std::size_t>(gpib.count()));
    }
};

TEST_F(SimDevices, EachKindAnswersOnItsAddress) {
    load_bus(
        "board 0 pad=0 sc=yes timeout=11\n"
        "device GEN pad=22 kind=generic\n"
        "device SBC pad=5 kind=sbc\n"
        "device DVM pad=23 kind=meter probe-on=SBC probe=0\n");
    EXPECT_THAT(query(gpib.ibfindA("GEN"), "*IDN?"), StartsWith("QUENVARDT SIM,GENERIC-1"));
    const int sbc = gpib.ibfindA("SBC");
    EXPECT_THAT(query(sbc, "*IDN?"), ::testing::HasSubstr("P/N_12"));

    // The meter's probe sits on the board's DAC 0: its reading follows what the board puts out.
    const std::string set = "DAC 0,2.5,1.0,0.0\r";
    ASSERT_EQ(gpib.ibwrt(sbc, set.data(), static_cast<long>(set.size())) & ERR, 0);
    const std::string reading = query(gpib.ibfindA("DVM"), "data?");
    EXPECT_THAT(reading, MatchesRegex("\\+2\\.[0-9]{5}E\\+00\r?\n?"));
}

TEST_F(SimDevices, AGenericInstrumentsServiceRequestWakesTheWaiter) {
    load_bus(
        "board 0 pad=0 sc=yes timeout=11\n"
        "device GEN pad=22 kind=generic srq-after=20\n");
    const int gen = gpib.ibfindA("GEN");
    // The instrument's timer starts with the first command it hears.
    ASSERT_EQ(gpib.ibwrt(gen, "*CLS", 4) & ERR, 0);
    EXPECT_NE(gpib.ibwait(gen, RQS | TIMO) & RQS, 0);
    char status = 0;
    gpib.ibrsp(gen, &status);
    EXPECT_NE(status & 0x40, 0);
    gpib.ibrsp(gen, &status);
    EXPECT_EQ(status & 0x40, 0) << "the serial poll ended the request";
}

// A slow instrument: its reply is not there before its delay, and a read that gives up
// early leaves it for the next one.
TEST_F(SimDevices, AReplyDelayHoldsTheReplyBackOnTheBus) {
    load_bus(
        "board 0 pad=0 sc=yes\n"
        "device GEN pad=22 kind=generic delay=300\n");
    const int gen = gpib.ibdev(0, 22, 0, T30ms, 1, 0);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(gpib.ibwrt(gen, "*IDN?", 5) & ERR, 0);
    char reply[128] = {};
    EXPECT_EQ(gpib.ibrd(gen, reply, sizeof reply - 1) & (ERR | TIMO), ERR | TIMO);
    EXPECT_EQ(gpib.error(), EABO);
    EXPECT_EQ(gpib.count(), 0);
    gpib.ibtmo(gen, T3s);
    EXPECT_EQ(gpib.ibrd(gen, reply, sizeof reply - 1) & (ERR | END), END);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(300));
    EXPECT_THAT(std::string(reply), StartsWith("QUENVARDT SIM,GENERIC-1"));
}

// A test scripts a hosted model as instsim's control socket would: a service request at
// once, the meter's probe moved to another channel.
TEST_F(SimDevices, TestsScriptHostedModelsThroughTheBus) {
    load_bus(
        "board 0 pad=0 sc=yes timeout=11\n"
        "device GEN pad=22 kind=generic\n"
        "device SBC pad=5 kind=sbc\n"
        "device DVM pad=16 kind=meter probe-on=SBC\n"
        "device ECHO pad=9 kind=echo\n");
    const int gen = gpib.ibfindA("GEN");
    EXPECT_EQ(gpib.ibwait(gen, RQS | TIMO) & (RQS | TIMO), TIMO);
    EXPECT_EQ(control(22, "srq 0"), "OK");
    EXPECT_NE(gpib.ibwait(gen, RQS | TIMO) & RQS, 0);
    char status = 0;
    gpib.ibrsp(gen, &status);
    EXPECT_EQ(status & 0x40, 0x40);

    const std::string set = "DAC  1,1.25\r";
    ASSERT_EQ(gpib.ibwrt(gpib.ibfindA("SBC"), set.data(), static_cast<long>(set.size())) & ERR, 0);
    const int dvm = gpib.ibfindA("DVM");
    EXPECT_THAT(query(dvm, "data?\r"), StartsWith("+3.00000E-03")) << "channel 0 at 0 V";
    EXPECT_EQ(control(16, "probe 1"), "OK");
    EXPECT_THAT(query(dvm, "data?\r"), StartsWith("+1.2")) << "channel 1, errors and all";

    EXPECT_THAT(control(16, "fly"), StartsWith("ERROR"));
    EXPECT_EQ(control(9, "srq 0"), "(none)") << "an echo device hosts no model";
    EXPECT_EQ(control(10, "srq 0"), "(none)") << "no device there";
    EXPECT_EQ(gpib.GpibSimControl(0, 22, -1, nullptr, nullptr, 0), -1);
}

TEST_F(SimDevices, AMeterNeedsItsBoardDeclaredFirst) {
    TempFile file("board 0 pad=0 sc=yes\ndevice DVM pad=23 kind=meter probe-on=SBC\n");
    EXPECT_NE(gpib.GpibSimLoadConfig(file.path().c_str()), 0);
    EXPECT_THAT(std::string(gpib.GpibSimConfigError()), ::testing::HasSubstr("SBC"));
}

}  // namespace
}  // namespace gpib::test
