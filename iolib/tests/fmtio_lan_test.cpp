// The formatted calls end to end: the lan driver over loopback TCP to a simulated generic
// instrument served by instsim.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

// "PFX?" gives every byte value but the line feed: byte i = pfx_byte(i).
unsigned char pfx_byte(std::size_t i) {
    const auto value = static_cast<unsigned char>(i % 255);
    return value < '\n' ? value : static_cast<unsigned char>(value + 1);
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
    ASSERT_EQ(sim.control("gen split 2 2000"), "OK");
    // Dropped between the pieces: once the query is in, the first has gone out.
    std::thread dropper([&] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (sim.control("gen received?").find("DATA? 1000") == std::string::npos &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

// The peer closes after 17 bytes of the identity: %t fails with 6 and what came is stored,
// terminated, whether read straight or through the buffer.
TEST_F(FormattedLan, AFailedTextReadLeavesWhatCameTerminated) {
    for (const char* format : {"%t", "%[^\n]"}) {
        ASSERT_EQ(sim.control("gen cut 17"), "OK");
        vorn::testing::expect_identity_cut_short(id, format, I_ERR_NO_CONNECTION);
        vorn::close_all_sessions();  // the connection is gone: open it again
        SetUp();
    }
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

// A peer of our own on 127.0.0.1: "DATA? n" gets "#3", n bytes of the pattern and then the
// case's line end, at once or after a pause; "PFX?" gets "5,#3300" and 300 bytes without a
// line feed, then the line end; "*IDN?" gets the identity.
class BlockPeer {
public:
    BlockPeer(std::string tail, std::chrono::milliseconds pause) : tail_(std::move(tail)) {
        pause_ = pause;
        listener_ = vorn::testing::listen_on_loopback(&port_);
        server_ = std::thread([this] { serve(); });
    }
    ~BlockPeer() {
        stop_ = true;
        server_.join();
        ::close(listener_);
    }
    BlockPeer(const BlockPeer&) = delete;
    BlockPeer& operator=(const BlockPeer&) = delete;

    int port() const { return port_; }

private:
    // Waits for fd to become readable while the peer is wanted.
    bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        while (!stop_) {
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }
    void send_all(int fd, const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    void answer(int fd, const std::string& line) {
        if (line == "*IDN?") return send_all(fd, kIdentity);
        const bool prefixed = line == "PFX?";
        const int size = prefixed ? 300 : std::stoi(line.substr(6));
        std::string reply = (prefixed ? "5,#3" : "#3") + std::to_string(size);
        for (int i = 0; i < size; ++i)
            reply += static_cast<char>(prefixed ? pfx_byte(static_cast<std::size_t>(i)) : i % 256);
        if (pause_.count() == 0) return send_all(fd, reply + tail_);
        send_all(fd, reply);
        std::this_thread::sleep_for(pause_);
        send_all(fd, tail_);
    }
    void serve() {
        if (!readable(listener_)) return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string pending;
        char chunk[256];
        while (fd >= 0 && readable(fd)) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            pending.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                answer(fd, pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
        if (fd >= 0) ::close(fd);
    }

    std::string tail_;
    std::chrono::milliseconds pause_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread server_;
};

// A block is whole once its announced bytes are in, whether its line end comes with the data,
// later on its own, or never; whatever came, the next query gets its own reply.
TEST(FormattedLanBlockEnd, BlocksEndWithTheirBytesAndTheNextQueryStaysInStep) {
    vorn::testing::test_registry registry{lan_configuration()};
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        const char* tail;
        milliseconds pause;
    };
    for (const Case c :
         {Case{"LF", "\n", milliseconds(0)}, Case{"CR LF", "\r\n", milliseconds(0)},
          Case{"none", "", milliseconds(0)}, Case{"LF 200 ms later", "\n", milliseconds(200)},
          Case{"CR LF 200 ms later", "\r\n", milliseconds(200)}}) {
        SCOPED_TRACE(c.name);
        BlockPeer peer(c.tail, c.pause);
        const std::string address = "lan[127.0.0.1:" + std::to_string(peer.port()) + "]";
        const INST id = iopen(address.c_str());
        ASSERT_GT(id, 0);
        ASSERT_EQ(itimeout(id, 5000), 0);
        for (int round = 0; round < 2; ++round) {
            std::vector<unsigned char> data(400, 0x55);
            int count = static_cast<int>(data.size());
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(ipromptf(id, "DATA? 300\n", "%#b", &count, data.data()), 1);
            EXPECT_EQ(igeterrno(), 0);
            // A hang guard well inside the 5 s time-out, not a speed target.
            EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2500));
            ASSERT_EQ(count, 300);
            EXPECT_TRUE(holds_the_pattern(data.data(), 300));
        }
        expect_in_step(id);
        expect_in_step(id);
        EXPECT_EQ(iclose(id), 0);
    }
}

}  // namespace

namespace {

// Text before a block and no line end anywhere: the text is read as far as it goes and the
// block by its count, with a time-out and without one (a hang is aborted, and fails).
TEST(FormattedLanBlockEnd, TextBeforeABlockWithoutLineEndIsReadWhole) {
    vorn::testing::test_registry registry{lan_configuration()};
    using std::chrono::milliseconds;
    for (const int timeout : {2000, 0}) {
        SCOPED_TRACE(timeout);
        BlockPeer peer("", milliseconds(0));
        const std::string address = "lan[127.0.0.1:" + std::to_string(peer.port()) + "]";
        const INST id = iopen(address.c_str());
        ASSERT_GT(id, 0);
        ASSERT_EQ(itimeout(id, timeout), 0);
        for (int round = 0; round < 2; ++round) {
            int number = -1;
            std::vector<unsigned char> data(400, 0x55);
            int count = static_cast<int>(data.size());
            std::atomic<bool> done{false};
            std::thread guard([&] {
                for (int i = 0; i < 3000 && !done; ++i)
                    std::this_thread::sleep_for(milliseconds(10));
                if (!done) iabort(id);
            });
            const auto start = std::chrono::steady_clock::now();
            const int converted = ipromptf(id, "PFX?\n", "%d,%#b", &number, &count, data.data());
            const auto took = std::chrono::steady_clock::now() - start;
            done = true;
            guard.join();
            EXPECT_EQ(converted, 2);
            EXPECT_EQ(igeterrno(), 0);
            EXPECT_LT(took, milliseconds(1000)) << "the block's bytes were all there at once";
            EXPECT_EQ(number, 5);
            ASSERT_EQ(count, 300);
            for (std::size_t i = 0; i < 300; ++i) ASSERT_EQ(data[i], pfx_byte(i)) << i;
        }
        expect_in_step(id);
        EXPECT_EQ(iclose(id), 0);
    }
}

}  // namespace
