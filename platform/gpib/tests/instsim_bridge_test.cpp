// A bridge device reaching an instrument that instsim serves on TCP: the same instrument
// answers on GPIB as on its TCP port.
#include "gpib_fixture.h"
#include "instsim_process.h"

#include <gmock/gmock.h>

namespace gpib::test {
namespace {

using ::testing::StartsWith;

TEST_F(BusTest, ABridgeDeviceAnswersThroughAnInstsimInstrument) {
    instsim::testing::Instsim sim("instrument gen generic\ntcp 0 gen\n");
    LoadBus(
        "board 0 pad=0 sc=yes timeout=13\n"
        "device GEN pad=22 kind=bridge endpoint=127.0.0.1:" +
        std::to_string(sim.port("gen")) + "\n");
    const int gen = gpib.ibfindA("GEN");
    ASSERT_EQ(gpib.ibwrt(gen, "*IDN?", 5) & ERR, 0);
    char reply[128] = {};
    EXPECT_EQ(gpib.ibrd(gen, reply, sizeof reply - 1) & (ERR | END), END);
    EXPECT_THAT(std::string(reply), StartsWith("QUENVARDT SIM,GENERIC-1"));
    EXPECT_EQ(sim.control("gen received?"), "*IDN?\\n") << "the bridge ends the message with LF";
}

}  // namespace
}  // namespace gpib::test
