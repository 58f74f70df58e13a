// "QVIO.GPIB.1" over the gpib driver and a bridge device to an instsim instrument whose TCP
// connection closes in the middle of a reply: a failure, never the partial reply as a whole.
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "com_testing.h"
#include "comscript.h"
#include "instsim_process.h"
#include "server_fixture.h"

COM_MODULE()

namespace {

using qvio::testing::Lines;
using ::testing::ElementsAre;

class GpibBridgePeer : public qvio::testing::ServerTest {
protected:
    void SetUp() override {
        write_bridged_bus("GEN", sim_.port("gen"));
        ASSERT_NO_FATAL_FAILURE(register_servers());
    }

    instsim::testing::Instsim sim_{"instrument gen generic\ntcp 0 gen\n"};
};

TEST_F(GpibBridgePeer, APeerClosingMidReplyIsAFailure) {
    ASSERT_EQ(run("create d QVIO.GPIB.1\ncall d Connect \"GPIB0::22\"\n"),
              Lines{"d.Connect = empty"});
    // Cut after 17 bytes, or before the first (then no END, no byte, no time limit either).
    for (const char* cut : {"17", "0"}) {
        for (const char* timeout : {"5000", "0"}) {
            SCOPED_TRACE(std::string(cut) + " bytes, Timeout " + timeout);
            run(std::string("put d Timeout ") + timeout + "\n");
            ASSERT_EQ(sim_.control(std::string("gen cut ") + cut), "OK");
            EXPECT_THAT(run("call d Query \"*IDN?\"\n"),
                        ElementsAre("d.Query failed 0x80040501: Timeout occurred"));
            EXPECT_THAT(run("call d Query \"*IDN?\"\n"),
                        ElementsAre("d.Query = \"QUENVARDT SIM,GENERIC-1,000001,1.00\""))
                << "the next query connects again and is in step";
        }
    }
}

}  // namespace
