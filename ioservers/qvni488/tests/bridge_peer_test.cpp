// "NI488.GPIB.1" over a bridge device to an instsim instrument whose TCP connection closes in
// the middle of a reply: the library's time-out failure, never the partial reply as a whole.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "instsim_process.h"
#include "server_fixture.h"

COM_MODULE()

namespace qvni488::test {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST_F(ServerTest, APeerClosingMidReplyIsAFailure) {
    instsim::testing::Instsim sim("instrument gen generic\ntcp 0 gen\n");
    load_bus(
        "board 0 pad=0 sc=yes timeout=11\n"
        "device GEN pad=22 kind=bridge endpoint=127.0.0.1:" +
        std::to_string(sim.port("gen")) + "\n");
    ASSERT_EQ(run("create g NI488.GPIB.1\ncall g Connect \"GPIB0::22\"\n"),
              Lines{"g.Connect = empty"});
    // Cut after 17 bytes, or before the first (then no END, no byte, no time limit either).
    struct Case {
        const char* cut;
        const char* timeout;
        const char* data;
    } const cases[] = {{"17", "5000", "QUENVARDT SIM,GEN"},
                       {"17", "0", "QUENVARDT SIM,GEN"},
                       {"0", "5000", ""},
                       {"0", "0", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cut) + " bytes, Timeout " + c.timeout);
        run(std::string("put g Timeout ") + c.timeout + "\n");
        ASSERT_EQ(sim.control(std::string("gen cut ") + c.cut), "OK");
        EXPECT_EQ(run("call g Output \"*IDN?\"\n"), Lines{"g.Output = empty"});
        HRESULT result;
        EXPECT_EQ(read_data("g", &result), c.data) << "what came stays with the IRead";
        EXPECT_EQ(result, hresult(0x80040501));
        EXPECT_THAT(run("call g Query \"*IDN?\"\n"),
                    ElementsAre(StartsWith("g.Query = \"QUENVARDT SIM,GENERIC-1,000001,1.00")))
            << "the next query connects again and is in step";
    }
    gpib.GpibSimLoadConfig("/dev/null");  // the bridge goes before the instrument
}

}  // namespace
}  // namespace qvni488::test
