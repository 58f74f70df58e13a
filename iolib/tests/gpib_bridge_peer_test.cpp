// iread over the gpib driver and a bridge device to an instsim instrument whose TCP connection
// closes in the middle of a reply: an error with the bytes that came, never END.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include <vorn.h>

#include "gpib_client.h"
#include "gpib_sim.h"
#include "instsim_process.h"
#include "m_vorn.h"
#include "session_fixture.h"

namespace {

using vorn::testing::intf_key;
using vorn::testing::vorn_key;

std::string interfaces() {
    return vorn_key() + "\"BaseDir\"=\"" VORN_LIB_DIR "\"\n\n" + vorn_key("Params") +
           "\"gpib\"=\"lu, name, unused, board\"\n\n" +
           intf_key(0, "gpib", "\"lu\"=\"7\"\n\"name\"=\"gpib0\"\n\"board\"=\"0\"");
}

TEST(GpibBridgePeer, APeerClosingMidReplyIsAnErrorThroughIread) {
    instsim::testing::Instsim sim("instrument gen generic\ntcp 0 gen\n");
    vorn::testing::test_registry registry{interfaces()};
    const std::string conf = registry.folder().string() + "/gpib.conf";
    std::ofstream(conf) << "board 0 pad=0 sc=yes timeout=11\n"
                        << "device GEN board=0 pad=22 kind=bridge endpoint=127.0.0.1:"
                        << sim.port("gen") << "\n";
    setenv("VORN_GPIB_CONFIG", conf.c_str(), 1);
    gpib::Library bus;
    ASSERT_TRUE(bus.open(GPIB_LIBRARY)) << bus.error();
    ASSERT_EQ(bus.bind<decltype(&GpibSimLoadConfig)>("GpibSimLoadConfig")(conf.c_str()), 0);

    const INST id = iopen("gpib0,22");
    ASSERT_GT(id, 0) << igeterrno();
    ASSERT_EQ(itimeout(id, 5000), 0);
    ASSERT_EQ(sim.control("gen cut 17"), "OK");
    unsigned long count = 0;
    ASSERT_EQ(iwrite(id, "*IDN?\n", 6, 1, &count), 0);
    char reply[128] = {};
    int reason = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(iread(id, reply, sizeof reply, &reason, &count), I_ERR_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4))
        << "nothing more can come: no need to wait for the time limit";
    EXPECT_EQ(reason & VORN_REASON_END, 0);
    EXPECT_EQ(std::string(reply, count), "QUENVARDT SIM,GEN");

    // The next query connects again and gets its own answer.
    EXPECT_EQ(ipromptf(id, "*IDN?\n", "%t", reply), 1);
    EXPECT_STREQ(reply, "QUENVARDT SIM,GENERIC-1,000001,1.00\r\n");
    EXPECT_EQ(iclose(id), 0);
    bus.bind<decltype(&GpibSimLoadConfig)>("GpibSimLoadConfig")("/dev/null");
    vorn::close_all_sessions();
}

}  // namespace
