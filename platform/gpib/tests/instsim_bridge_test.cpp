// A bridge device reaching an instrument that instsim serves on TCP: the same instrument
// answers on GPIB as on its TCP port.
#include "gpib_fixture.h"
#include "instsim_process.h"

#include <gmock/gmock.h>

#include <string>

namespace gpib::test {
namespace {

using ::testing::StartsWith;

// instsim's generic instrument on TCP, reached as device GEN through a bridge.
class BridgeToInstsim : public BusTest {
protected:
    void SetUp() override {
        load_bus(
            "board 0 pad=0 sc=yes timeout=13\n"
            "device GEN pad=22 kind=bridge endpoint=127.0.0.1:" +
            std::to_string(sim.port("gen")) + "\n");
        gen = gpib.ibfindA("GEN");
    }

    instsim::testing::Instsim sim{"instrument gen generic\ntcp 0 gen\n"};
    int gen = -1;
};

TEST_F(BridgeToInstsim, ABridgeDeviceAnswersThroughAnInstsimInstrument) {
    ASSERT_EQ(gpib.ibwrt(gen, "*IDN?", 5) & ERR, 0);
    char reply[128] = {};
    EXPECT_EQ(gpib.ibrd(gen, reply, sizeof reply - 1) & (ERR | END), END);
    EXPECT_THAT(std::string(reply), StartsWith("QUENVARDT SIM,GENERIC-1"));
    EXPECT_EQ(sim.control("gen received?"), "*IDN?\\n") << "the bridge ends the message with LF";
}

// A definite-length block may hold line feeds: the bridge forwards it as one reply, with
// END on the terminator after it, however the instrument's bytes arrive.
TEST_F(BridgeToInstsim, ABridgeForwardsADefiniteLengthBlockWhole) {
    struct Case {
        int size;
        const char* split;
    };
    for (const Case c : {Case{300, "1 0"}, Case{300, "3 5"}, Case{1 << 20, "1 0"}}) {
        SCOPED_TRACE(c.size);
        SCOPED_TRACE(c.split);
        const std::string digits = std::to_string(c.size);
        std::string expected = "#" + std::to_string(digits.size()) + digits;
        for (int i = 0; i < c.size; ++i) expected += static_cast<char>(i);
        expected += "\r\n";
        ASSERT_EQ(sim.control(std::string("gen split ") + c.split), "OK");
        const std::string query = "DATA? " + digits;
        ASSERT_EQ(gpib.ibwrt(gen, query.data(), static_cast<long>(query.size())) & ERR, 0);
        std::string reply(expected.size() + 100, '\0');
        EXPECT_EQ(gpib.ibrd(gen, reply.data(), static_cast<long>(reply.size())) & (ERR | END), END);
        reply.resize(static_cast<std::size_t>(gpib.count()));
        EXPECT_TRUE(reply == expected) << reply.size() << " bytes";
        // Other replies are as before: one line each.
        ASSERT_EQ(gpib.ibwrt(gen, "ECHO a", 6) & ERR, 0);
        char line[16] = {};
        EXPECT_EQ(gpib.ibrd(gen, line, sizeof line - 1) & (ERR | END), END);
        EXPECT_STREQ(line, "a\r\n");
    }
}

// Each reply is one message read whole, in turn: a '#' inside a text is text, a block is a
// block, and a reply sent in three pieces 60 ms apart is still one reply.
TEST_F(BridgeToInstsim, ABridgeEndsEachReplyWhereTheInstrumentEndsIt) {
    auto ask = [&](const std::string& query) {
        EXPECT_EQ(gpib.ibwrt(gen, query.data(), static_cast<long>(query.size())) & ERR, 0);
        std::string reply(400, '\0');
        EXPECT_EQ(gpib.ibrd(gen, reply.data(), static_cast<long>(reply.size())) & (ERR | END), END)
            << query;
        reply.resize(static_cast<std::size_t>(gpib.count()));
        return reply;
    };
    std::string block = "#3300";
    for (int i = 0; i < 300; ++i) block += static_cast<char>(i);
    block += "\r\n";
    for (const char* split : {"1 0", "3 60"}) {
        SCOPED_TRACE(split);
        ASSERT_EQ(sim.control(std::string("gen split ") + split), "OK");
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(ask("ECHO SN#312345"), "SN#312345\r\n");
            EXPECT_TRUE(ask("DATA? 300") == block);
            EXPECT_EQ(ask("ECHO #15abcde, #3"), "#15abcde, #3\r\n");
            EXPECT_THAT(ask("*IDN?"), StartsWith("QUENVARDT SIM,GENERIC-1"));
        }
    }
}

// The identity comes in two pieces 2 s apart and the read gives up after 1 s: the queries
// after it each get their own reply, never the old reply's tail.
TEST_F(BridgeToInstsim, AnAbandonedReplyNeverAnswersALaterQuery) {
    ASSERT_EQ(sim.control("gen split 2 2000"), "OK");
    ASSERT_EQ(gpib.ibtmo(gen, T1s) & ERR, 0);
    ASSERT_EQ(gpib.ibwrt(gen, "*IDN?", 5) & ERR, 0);
    // The read starts once the first piece is on its way, so that only the tail is late.
    ASSERT_TRUE(sim.await_control("gen received?", "*IDN?\\n"));
    char reply[128] = {};
    EXPECT_EQ(gpib.ibrd(gen, reply, sizeof reply - 1) & (ERR | TIMO), ERR | TIMO);
    EXPECT_THAT(std::string(reply, static_cast<std::size_t>(gpib.count())),
                StartsWith("QUENVARDT SIM,GEN"));
    ASSERT_EQ(sim.control("gen split 1 0"), "OK");
    ASSERT_EQ(gpib.ibtmo(gen, T10s) & ERR, 0);  // the first waits behind the tail
    for (const std::string word : {"second", "third", "fourth"}) {
        const std::string query = "ECHO " + word;
        ASSERT_EQ(gpib.ibwrt(gen, query.data(), static_cast<long>(query.size())) & ERR, 0);
        EXPECT_EQ(gpib.ibrd(gen, reply, sizeof reply - 1) & (ERR | END), END) << word;
        EXPECT_EQ(std::string(reply, static_cast<std::size_t>(gpib.count())), word + "\r\n");
    }
}

}  // namespace
}  // namespace gpib::test
