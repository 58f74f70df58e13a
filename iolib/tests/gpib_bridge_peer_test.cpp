// The gpib driver and a bridge device to an instsim instrument whose TCP connection closes in
// the middle of a reply: an error with the bytes that came, never END; and a bridge device
// whose peer is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>
#include <string>
#include <vector>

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

// The bus with device 22 bridged to 127.0.0.1:port, loaded for the test's length.
class BridgedBus {
public:
    explicit BridgedBus(int port) {
        const std::string conf = registry_.folder().string() + "/gpib.conf";
        std::ofstream(conf) << "board 0 pad=0 sc=yes timeout=11\n"
                            << "device GEN board=0 pad=22 kind=bridge endpoint=127.0.0.1:" << port
                            << "\n";
        setenv("VORN_GPIB_CONFIG", conf.c_str(), 1);
        if (!bus_.open(GPIB_LIBRARY) || load(conf.c_str()) != 0)
            throw std::runtime_error("gpib library: " + bus_.error());
    }
    // Device 22, with a 5 s time-out; 0 when it cannot be opened.
    INST open_device() {
        const INST id = iopen("gpib0,22");
        if (id > 0 && itimeout(id, 5000) != 0) return 0;
        return id;
    }

    ~BridgedBus() {
        load("/dev/null");
        vorn::close_all_sessions();
    }

private:
    int load(const char* conf) {
        return bus_.bind<decltype(&GpibSimLoadConfig)>("GpibSimLoadConfig")(conf);
    }

    vorn::testing::test_registry registry_{interfaces()};
    gpib::Library bus_;
};

TEST(GpibBridgePeer, APeerClosingMidReplyIsAnErrorThroughIread) {
    instsim::testing::Instsim sim("instrument gen generic\ntcp 0 gen\n");
    BridgedBus bus(sim.port("gen"));

    const INST id = bus.open_device();
    ASSERT_GT(id, 0) << igeterrno();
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
}

// A peer gone before its reply begins fails the read as soon as one gone in the middle, and
// every read after it until the next message connects again.
TEST(GpibBridgePeer, APeerClosingBeforeItsReplyFailsTheReadAtOnce) {
    instsim::testing::Instsim sim("instrument gen generic\ntcp 0 gen\n");
    BridgedBus bus(sim.port("gen"));
    const INST id = bus.open_device();
    ASSERT_GT(id, 0) << igeterrno();
    for (const char* cut : {"gen cut 0", "gen cut 1"}) {
        SCOPED_TRACE(cut);
        ASSERT_EQ(sim.control(cut), "OK");
        unsigned long count = 0;
        ASSERT_EQ(iwrite(id, "*IDN?\n", 6, 1, &count), 0);
        for (int read = 0; read < 2; ++read) {
            char reply[128] = {};
            int reason = 0;
            const auto start = std::chrono::steady_clock::now();
            EXPECT_NE(iread(id, reply, sizeof reply, &reason, &count), 0);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
            EXPECT_EQ(reason & VORN_REASON_END, 0);
        }
    }
    char reply[128] = {};
    EXPECT_EQ(ipromptf(id, "*IDN?\n", "%t", reply), 1);
    EXPECT_STREQ(reply, "QUENVARDT SIM,GENERIC-1,000001,1.00\r\n");
    EXPECT_EQ(iclose(id), 0);
}

// A formatted text read that fails the same way keeps what came, terminated.
TEST(GpibBridgePeer, AFailedTextReadLeavesWhatCameTerminated) {
    instsim::testing::Instsim sim("instrument gen generic\ntcp 0 gen\n");
    BridgedBus bus(sim.port("gen"));
    const INST id = bus.open_device();
    ASSERT_GT(id, 0) << igeterrno();
    for (const char* format : {"%t", "%[^\n]"}) {
        ASSERT_EQ(sim.control("gen cut 17"), "OK");
        vorn::testing::expect_identity_cut_short(id, format, I_ERR_TIMEOUT);
    }
    EXPECT_EQ(iclose(id), 0);
}

// A bridge device whose peer is not listening is a device with no listener.
TEST(GpibBridgePeer, AWriteToADeviceWhosePeerIsGoneFails) {
    int port = 0;
    {
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
        ::close(probe);  // bound, never listening: the port refuses
    }
    BridgedBus bus(port);
    const INST id = bus.open_device();
    ASSERT_GT(id, 0) << igeterrno();
    unsigned long count = 99;
    EXPECT_EQ(iwrite(id, "*IDN?\n", 6, 1, &count), I_ERR_NO_DEVICE);
    EXPECT_EQ(count, 0u);
    char reply[64];
    EXPECT_EQ(ipromptf(id, "*IDN?\n", "%t", reply), 0);
    EXPECT_EQ(igeterrno(), I_ERR_NO_DEVICE);
    EXPECT_EQ(iclose(id), 0);
}

}  // namespace

// An old reply dropped in part, whole or still arriving: the next query gets its own answer at
// once, whatever the time-out; the bus marks every reply's end.
TEST(GpibBridgePeer, AnAbandonedReplyLeavesTheNextQueryInStep) {
    instsim::testing::Instsim sim("instrument gen generic\ntcp 0 gen\n");
    BridgedBus bus(sim.port("gen"));
    const INST id = bus.open_device();
    ASSERT_GT(id, 0) << igeterrno();
    struct Old {
        const char* control;
        const char* query;
        int take;
    };
    const Old olds[] = {{"gen split 1 0", "DATA? 3000\n", 5},
                        {"gen split 1 0", "DATA? 3000\n", 3006},
                        {"gen split 8 30", "DATA? 3000\n", 5},
                        {"gen split 8 30", "*IDN?\n", 3}};
    for (const int timeout : {0, 2000})
        for (const Old& old : olds) {
            SCOPED_TRACE(std::string(old.control) + ", " + old.query + ", take " +
                         std::to_string(old.take) + ", time-out " + std::to_string(timeout));
            ASSERT_EQ(itimeout(id, timeout), 0);
            ASSERT_EQ(sim.control(old.control), "OK");
            std::vector<char> data(4000);
            int count = old.take;
            EXPECT_EQ(ipromptf(id, old.query, "%#y", &count, data.data()), 1);
            ASSERT_EQ(sim.control("gen split 1 0"), "OK");
            char reply[128] = {};
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(ipromptf(id, "*IDN?\n", "%t", reply), 1) << igeterrno();
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
            EXPECT_STREQ(reply, "QUENVARDT SIM,GENERIC-1,000001,1.00\r\n");
        }
    EXPECT_EQ(iclose(id), 0);
}
