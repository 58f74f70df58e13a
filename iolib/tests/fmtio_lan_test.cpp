// The formatted calls end to end: the lan driver over loopback TCP to a simulated generic
// instrument served by instsim.
#include <chrono>
#include <cstdint>
#include <cstring>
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

// "DATA? n" gives byte i = i mod 256: every byte value, 0x0A among them.
bool holds_the_pattern(const unsigned char* data, std::size_t size, std::size_t first = 0) {
    for (std::size_t i = 0; i < size; ++i)
        if (data[i] != static_cast<unsigned char>((first + i) % 256)) return false;
    return true;
}

// The next query gets its own reply: nothing of the block was left behind.
void expect_in_step(INST id) {
    char reply[128] = {};
    EXPECT_EQ(ipromptf(id, "*IDN?\n", "%t", reply), 1);
    EXPECT_STREQ(reply, kIdentity);
    EXPECT_EQ(igeterrno(), 0);
}

TEST_F(FormattedLan, DefiniteLengthBlocksArriveWholeWhateverBytesTheyHold) {
    struct Case {
        int size;
        int pieces;
    };
    for (const Case c : {Case{300, 1}, Case{300, 3}, Case{5000, 4}, Case{1 << 20, 1}}) {
        SCOPED_TRACE(c.size);
        ASSERT_EQ(sim.control("gen split " + std::to_string(c.pieces) + " 5"), "OK");
        std::vector<unsigned char> data(static_cast<std::size_t>(c.size) + 8);
        int count = static_cast<int>(data.size());
        EXPECT_EQ(ipromptf(id, "DATA? %d\n", "%#b", c.size, &count, data.data()), 2);
        EXPECT_EQ(igeterrno(), 0);
        ASSERT_EQ(count, c.size);
        EXPECT_TRUE(holds_the_pattern(data.data(), static_cast<std::size_t>(count)));
        expect_in_step(id);
    }
}

TEST_F(FormattedLan, BlockReadsStoreWhatTheCountHoldsAndStayInStep) {
    // Elements of 1, 2 and 4 bytes, most significant byte first on the wire.
    struct Case {
        const char* format;
        int capacity;  // elements
        int expected;  // elements stored
        std::size_t element;
    };
    for (const Case c : {Case{"%#b", 100, 100, 1}, Case{"%#hb", 150, 150, 2},
                         Case{"%#zb", 75, 75, 4}, Case{"%#hb", 10, 10, 2}}) {
        SCOPED_TRACE(c.format);
        std::vector<unsigned char> data(static_cast<std::size_t>(c.capacity) * c.element + 8);
        int count = c.capacity;
        EXPECT_EQ(ipromptf(id, "DATA? 300\n", c.format, &count, data.data()), 1);
        EXPECT_EQ(igeterrno(), 0);
        ASSERT_EQ(count, c.expected);
        bool swapped = true;
        for (int e = 0; e < count; ++e) {
            std::uint32_t value = 0;
            std::uint32_t wire = 0;
            std::memcpy(&value, data.data() + e * c.element, c.element);
            for (std::size_t k = 0; k < c.element; ++k)
                wire = wire << 8 | static_cast<std::uint32_t>((e * c.element + k) % 256);
            swapped = swapped && value == wire;
        }
        EXPECT_TRUE(swapped);
        expect_in_step(id);
    }
}

TEST_F(FormattedLan, APeerThatClosesMidBlockIsAnErrorNotAShortBlock) {
    ASSERT_EQ(sim.control("gen split 2 400"), "OK");
    std::thread dropper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        sim.control("gen drop");
    });
    std::vector<unsigned char> data(1000);
    int count = static_cast<int>(data.size());
    const int converted = ipromptf(id, "DATA? %d\n", "%#b", 1000, &count, data.data());
    dropper.join();
    EXPECT_EQ(converted, 1) << "the block is not counted";
    EXPECT_EQ(igeterrno(), I_ERR_NO_CONNECTION);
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
