// The formatted calls end to end: the lan driver over loopback TCP to a simulated generic
// instrument served by instsim.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vorn.h>

#include "instsim_process.h"
#include "m_vorn.h"
#include "session_fixture.h"

namespace {

using vorn::testing::intf_key;
using vorn::testing::vorn_key;

constexpr char kIdentity[] = "QUENVARDT SIM,GENERIC-1,000001,1.00\r\n";

std::string lan_configuration() {
    return vorn_key() + "\"BaseDir\"=\"" VORN_LIB_DIR "\"\n\n" + vorn_key("Params") +
           "\"lan\"=\"LU Name Unused Num1 Num2 DefaultPort LanTimeout\"\n\n" +
           intf_key(1, "lan", "\"LU\"=\"30\"\n\"Name\"=\"lan\"\n\"LanTimeout\"=\"10000\"");
}

class FormattedLan : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string address = "lan[127.0.0.1:" + std::to_string(sim.port("gen")) + "]";
        id = iopen(address.c_str());
        ASSERT_GT(id, 0) << "iopen " << address << ": " << igeterrno();
        ASSERT_EQ(itimeout(id, 10000), 0);
        icauseerr(0, 0, 0);
    }
    void TearDown() override { vorn::close_all_sessions(); }

    vorn::testing::test_registry registry{lan_configuration()};
    instsim::testing::Instsim sim{"instrument gen generic\ntcp 0 gen\n"};
    INST id = 0;
};

TEST_F(FormattedLan, PromptReadsTheWholeIdentity) {
    char reply[128] = {};
    EXPECT_EQ(ipromptf(id, "*IDN?\n", "%t", reply), 1);
    EXPECT_STREQ(reply, kIdentity);
    EXPECT_EQ(igeterrno(), 0);
    EXPECT_EQ(sim.control("gen received?"), "*IDN?\\n");
}

TEST_F(FormattedLan, PromptReadsADefiniteLengthBlock) {
    // The lan driver ends a message at a line feed, so the block stays below byte 10.
    for (const int pieces : {1, 3}) {
        SCOPED_TRACE(pieces);
        ASSERT_EQ(sim.control("gen split " + std::to_string(pieces) + " 5"), "OK");
        unsigned char data[16] = {};
        int count = sizeof data;
        EXPECT_EQ(ipromptf(id, "DATA? %d\n", "%#b", 9, &count, data), 2);
        EXPECT_EQ(igeterrno(), 0);
        ASSERT_EQ(count, 9);
        for (int i = 0; i < count; ++i) EXPECT_EQ(data[i], i);
    }
}

TEST_F(FormattedLan, RepliesAreReadAcrossCallsAndLeftoversDropped) {
    ASSERT_EQ(iprintf(id, "*IDN?\n"), 0);
    char maker[64] = {}, model[64] = {};
    EXPECT_EQ(iscanf(id, "%[^,],", maker), 1);
    EXPECT_EQ(iscanf(id, "%[^,]", model), 1);
    EXPECT_STREQ(maker, "QUENVARDT SIM");
    EXPECT_STREQ(model, "GENERIC-1");

    // The rest of that reply is dropped before the next query goes out.
    char echo[32] = {};
    EXPECT_EQ(ipromptf(id, "ECHO %s\n", "%s", "hello", echo), 2);
    EXPECT_STREQ(echo, "hello\r\n") << "line ends are no white space by default";
    EXPECT_EQ(igeterrno(), 0);
}

TEST_F(FormattedLan, ARemotePartTheDriverCannotHonourIsRefused) {
    const std::string port = std::to_string(sim.port("gen"));
    for (const std::string& address : {"lan[127.0.0.1]:" + port, "lan[127.0.0.1:" + port + "]:7"}) {
        EXPECT_EQ(iopen(address.c_str()), 0) << address;
        EXPECT_EQ(igeterrno(), I_ERR_INVALID_ADDRESS) << address;
    }
}

TEST_F(FormattedLan, Icmd18MakesLineEndsWhiteSpace) {
    icmd(id, 18, 0, 0, nullptr);  // the driver may not know the opcode; the set changes anyway
    icauseerr(0, 0, 0);
    char first[32] = {}, second[32] = {};
    EXPECT_EQ(ipromptf(id, "ECHO %s\n", "%s%s", "one two", first, second), 3);
    EXPECT_STREQ(first, "one");
    EXPECT_STREQ(second, "two");
    int a = 0, b = 0;
    EXPECT_EQ(ipromptf(id, "ECHO 1\n", "%d%d", &a, &b), 1) << "the message ends quietly";
    EXPECT_EQ(a, 1);
    EXPECT_EQ(igeterrno(), 0);
}

TEST_F(FormattedLan, LongMessagesPassTheBuffersBothWays) {
    // Far beyond the 128-byte write buffer and the 4096-byte read buffer.
    std::string text(10000, 'x');
    for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
    std::vector<char> reply(text.size() + 16, '\0');
    EXPECT_EQ(ipromptf(id, "ECHO %s\n", "%t", text.c_str(), reply.data()), 2);
    EXPECT_EQ(std::string(reply.data()), text + "\r\n");
    EXPECT_EQ(igeterrno(), 0);
}

TEST_F(FormattedLan, BlockCallsThroughTheBuffers) {
    unsigned long count = 0;
    ASSERT_EQ(ifwrite(id, "*IDN", 4, 0, &count), 0);
    ASSERT_EQ(ifwrite(id, "?\n", 2, 1, &count), 0);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(itermchr(id, ','), 0);
    char buffer[64] = {};
    int reason = 0;
    ASSERT_EQ(ifread(id, buffer, sizeof buffer, &reason, &count), 0);
    EXPECT_EQ(std::string(buffer, count), "QUENVARDT SIM,");
    EXPECT_EQ(reason, VORN_REASON_CHR);
    ASSERT_EQ(itermchr(id, -1), 0);
    ASSERT_EQ(ifread(id, buffer, sizeof buffer, &reason, &count), 0);
    EXPECT_EQ(std::string(buffer, count), "GENERIC-1,000001,1.00\r\n");
    EXPECT_EQ(reason, VORN_REASON_END);
    EXPECT_EQ(sim.control("gen received?"), "*IDN?\\n") << "one message";
}

TEST_F(FormattedLan, SilentInstrumentTimesOut) {
    ASSERT_EQ(sim.control("gen mute on"), "OK");
    ASSERT_EQ(itimeout(id, 100), 0);
    int value = -1;
    EXPECT_EQ(ipromptf(id, "*STB?\n", "%d", &value), 0);
    EXPECT_EQ(igeterrno(), I_ERR_TIMEOUT);
    EXPECT_EQ(value, -1);
}

TEST_F(FormattedLan, TwoThreadsPromptingEachGetTheirOwnReply) {
    constexpr int rounds = 100;
    std::vector<int> mismatches(2, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < 2; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                int thread = -1, number = -1;
                const int n = ipromptf(id, "ECHO T%d:%d\n", "T%d:%d", t, round, &thread, &number);
                if (n != 4 || thread != t || number != round) ++mismatches[t];
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(mismatches[0], 0);
    EXPECT_EQ(mismatches[1], 0);
}

}  // namespace
