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
        std::ofstream(hive_.folder() + "/HKEY_LOCAL_MACHINE.reg")
            << "Windows Registry Editor Version 5.00\n\n"
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\Params]\n"
            << "\"gpib\"=\"lu, name, unused, board\"\n\n"
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\INTF0]\n"
            << "\"Interface\"=\"gpib\"\n\"lu\"=\"7\"\n\"name\"=\"gpib0\"\n\"board\"=\"0\"\n"
            << "\"VISAName\"=\"GPIB0\"\n";
        std::ofstream(hive_.folder() + "/gpib.conf")
            << "board 0 pad=0 timeout=11\n"
            << "device GEN board=0 pad=22 kind=bridge endpoint=127.0.0.1:" << sim_.port("gen")
            << "\n";
        ASSERT_NO_FATAL_FAILURE(register_servers());
    }

    instsim::testing::Instsim sim_{"instrument gen generic\ntcp 0 gen\n"};
};

TEST_F(GpibBridgePeer, APeerClosingMidReplyIsAFailure) {
    ASSERT_EQ(run("create d QVIO.GPIB.1\ncall d Connect \"GPIB0::22\"\nput d Timeout 5000\n"),
              Lines{"d.Connect = empty"});
    ASSERT_EQ(sim_.control("gen cut 17"), "OK");
    EXPECT_THAT(run("call d Query \"*IDN?\"\n"),
                ElementsAre("d.Query failed 0x80040501: Timeout occurred"));
    EXPECT_THAT(run("call d Query \"*IDN?\"\n"),
                ElementsAre("d.Query = \"QUENVARDT SIM,GENERIC-1,000001,1.00\""))
        << "the next query connects again and is in step";
}

}  // namespace
