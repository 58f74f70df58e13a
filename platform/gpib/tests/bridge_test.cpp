// A bridge device answering through a real TCP endpoint on 127.0.0.1.
#include "gpib_fixture.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace gpib::test {
namespace {

// Answers each line with "echo:" and the line, except the scripted ones below.
class LoopbackEchoServer {
public:
    LoopbackEchoServer() {
        listener_ = listen_on_loopback(&port_);
        thread_ = std::thread([this] { serve(); });
    }

    ~LoopbackEchoServer() {
        ::shutdown(listener_, SHUT_RDWR);
        {
            std::lock_guard lock(mutex_);
            if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
        }
        thread_.join();
        ::close(listener_);
    }

    int port() const { return port_; }

    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    // Pieces of answers sent so far.
    int sent() const { return sent_; }

private:
    void serve() {
        while (true) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            {
                std::lock_guard lock(mutex_);
                connection_ = connection;
            }
            talk(connection);
            {
                std::lock_guard lock(mutex_);
                connection_ = -1;
            }
            ::close(connection);
        }
    }

    void talk(int connection) {
        std::string pending;
        char buffer[256];
        for (ssize_t got; (got = ::recv(connection, buffer, sizeof buffer, 0)) > 0;) {
            pending.append(buffer, static_cast<std::size_t>(got));
            for (auto end = pending.find('\n'); end != std::string::npos;
                 end = pending.find('\n')) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                {
                    std::lock_guard lock(mutex_);
                    received_.push_back(line);
                }
                if (!held_.empty()) {
                    // The held reply goes just after this message, as a slow device's would.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    ::send(connection, held_.data(), held_.size(), MSG_NOSIGNAL);
                    held_.clear();
                }
                if (line.starts_with("held")) {
                    held_ = "echo:" + line + "\n";
                    continue;
                }
                const Answer answer = answer_to(line);
                for (std::size_t i = 0; i < answer.pieces.size(); ++i) {
                    if (i > 0) std::this_thread::sleep_for(answer.gap);
                    ::send(connection, answer.pieces[i].data(), answer.pieces[i].size(),
                           MSG_NOSIGNAL);
                    ++sent_;
                }
                if (answer.close) return;
            }
        }
    }

    struct Answer {
        std::vector<std::string> pieces;
        std::chrono::milliseconds gap{0};
        bool close = false;
    };

    static Answer answer_to(const std::string& line) {
        using namespace std::chrono_literals;
        if (line == "quiet") return {{"no line feed"}};
        if (line.starts_with("silent")) return {};
        if (line == "close") return {{"seventeen bytes, "}, 0ms, true};
        // A block whose terminator comes on its own, later.
        if (line == "late") return {{"#15ab\ncd", "\r\n"}, 200ms};
        // A reply whose rest comes 600 ms later; the replies behind it wait for it.
        if (line == "slow") return {{"QUENVARDT SIM,GENER", "IC-1,000001,1.00\r\n"}, 600ms};
        // Two replies to one query, back to back.
        if (line == "blocks") return {{"#14\r\n\r\n#14WXYZ\n"}};
        return {{"echo:" + line + "\n"}};
    }

    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    int connection_ = -1;
    std::vector<std::string> received_;
    std::atomic<int> sent_{0};
    std::string held_;  // a "held..." line's reply, sent after the next line came
    std::thread thread_;
};

class Bridge : public BusTest {
protected:
    void SetUp() override {
        load_bus("board 0\ndevice METER pad=23 kind=bridge endpoint=127.0.0.1:" +
                 std::to_string(server_.port()) + "\n");
        ud_ = gpib.ibdev(0, 23, 0, T10s, 1, 0);
        ASSERT_GE(ud_, 10);
    }

    // Replacing the bus ends the bridge and its connection before the server goes.
    void TearDown() override { gpib.GpibSimLoadConfig("/dev/null"); }

    std::string ask(const std::string& message) {
        gpib.ibwrt(ud_, message.data(), static_cast<long>(message.size()));
        EXPECT_EQ(gpib.status() & ERR, 0) << message;
        char buffer[64];
        gpib.ibrd(ud_, buffer, sizeof buffer);
        EXPECT_EQ(gpib.status() & (ERR | END), END) << message;
        return std::string(buffer, static_cast<std::size_t>(gpib.count()));
    }

    LoopbackEchoServer server_;
    int ud_ = -1;
};

TEST_F(Bridge, ForwardsEachMessageAndReturnsTheLineWithEnd) {
    EXPECT_EQ(ask("*IDN?"), "echo:*IDN?\n");
    EXPECT_EQ(ask("data?\r\n"), "echo:data?\r\n");
    EXPECT_EQ(server_.received(), (std::vector<std::string>{"*IDN?", "data?\r"}));
}

// A quiet gap ends nothing: the read ends at its time limit, with the bytes counted. A new
// message drops the rest of that reply as it comes, up to its line end: a peer that never
// ends it costs the next query its answer, and the one after is in step.
TEST_F(Bridge, AReplyWithoutTerminatorEndsAtTheTimeLimitWithItsBytesCounted) {
    ASSERT_EQ(gpib.ibtmo(ud_, T300ms) & ERR, 0);
    ASSERT_EQ(gpib.ibwrt(ud_, "quiet", 5) & ERR, 0);
    char buffer[64];
    EXPECT_EQ(gpib.ibrd(ud_, buffer, sizeof buffer) & (ERR | TIMO | END), ERR | TIMO);
    EXPECT_EQ(gpib.error(), EABO);
    ASSERT_EQ(gpib.count(), 12);
    EXPECT_EQ(std::string(buffer, 12), "no line feed");
    ASSERT_EQ(gpib.ibwrt(ud_, "lost", 4) & ERR, 0);
    EXPECT_EQ(gpib.ibrd(ud_, buffer, sizeof buffer) & (ERR | TIMO), ERR | TIMO);
    EXPECT_EQ(gpib.count(), 0);
    EXPECT_EQ(ask("*IDN?"), "echo:*IDN?\n");
}

// A reply abandoned at its time limit never answers a later query: the new message drops its
// rest as it comes, and each query after it gets its own reply.
TEST_F(Bridge, AReplyWhoseRestComesAfterTheTimeLimitAnswersNoLaterQuery) {
    ASSERT_EQ(gpib.ibtmo(ud_, T300ms) & ERR, 0);
    ASSERT_EQ(gpib.ibwrt(ud_, "slow", 4) & ERR, 0);
    char buffer[64];
    EXPECT_EQ(gpib.ibrd(ud_, buffer, sizeof buffer) & (ERR | TIMO | END), ERR | TIMO);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(gpib.count())), "QUENVARDT SIM,GENER");
    ASSERT_EQ(gpib.ibtmo(ud_, T3s) & ERR, 0);
    EXPECT_EQ(ask("second"), "echo:second\n");
    EXPECT_EQ(ask("third"), "echo:third\n");
    EXPECT_EQ(ask("fourth"), "echo:fourth\n");
}

// A reply the peer sends only just after the next message (20 ms late, past the read's time
// limit), the next reply on time behind it: the late one is owed for the query whose read gave
// up on it and answers no later query; every query after the late one gets its own reply,
// round after round. A message that gets no reply at all (a query the device did not take)
// owes nothing that comes: the next query still gets its own reply.
TEST_F(Bridge, AReplyComingJustAfterTheNextMessageAnswersNoLaterQuery) {
    ASSERT_EQ(gpib.ibtmo(ud_, T300ms) & ERR, 0);
    char buffer[64];
    const auto exchange = [&](const std::string& message) {
        EXPECT_EQ(gpib.ibwrt(ud_, message.data(), static_cast<long>(message.size())) & ERR, 0);
        const int status = gpib.ibrd(ud_, buffer, sizeof buffer);
        const std::string reply(buffer, static_cast<std::size_t>(gpib.count()));
        return (status & ERR) ? std::string("(failed)") : reply;
    };
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const std::string tag = std::to_string(round);
        EXPECT_EQ(exchange("held" + tag), "(failed)");
        EXPECT_EQ(exchange("a" + tag), "echo:a" + tag + "\n");
        EXPECT_EQ(exchange("b" + tag), "echo:b" + tag + "\n");
        EXPECT_EQ(exchange("silent" + tag), "(failed)");
        EXPECT_EQ(exchange("c" + tag), "echo:c" + tag + "\n");
    }
}

// A peer that answers one query with two replies: the second came before the next query went
// out, so it answers nobody, however the bridge's thread and the reader interleave.
TEST_F(Bridge, ASecondReplyToOneQueryAnswersNoLaterQuery) {
    ASSERT_EQ(gpib.ibtmo(ud_, T3s) & ERR, 0);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(ask("blocks"), "#14\r\n\r\n");
        ASSERT_EQ(ask("next"), "echo:next\n");
    }
}

// The peer goes away after 17 bytes of a reply: the read fails as with a device that never
// answers (at once: nothing more can come), never with END; the next query connects again.
TEST_F(Bridge, APeerClosingMidReplyIsAnErrorNeverEnd) {
    ASSERT_EQ(gpib.ibwrt(ud_, "close", 5) & ERR, 0);
    char buffer[64];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(gpib.ibrd(ud_, buffer, sizeof buffer) & (ERR | TIMO | END), ERR | TIMO);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(gpib.error(), EABO);
    ASSERT_EQ(gpib.count(), 17);
    EXPECT_EQ(std::string(buffer, 17), "seventeen bytes, ");
    EXPECT_EQ(ask("*IDN?"), "echo:*IDN?\n");
}

// A block ends its message; the terminator that comes 200 ms later is read with it while the
// block is still unread, and is skipped when the block was read before it came.
TEST_F(Bridge, ABlockEndsItsMessageAndALateTerminatorStaysWithIt) {
    ASSERT_EQ(gpib.ibwrt(ud_, "late", 4) & ERR, 0);
    char buffer[64];
    EXPECT_EQ(gpib.ibrd(ud_, buffer, sizeof buffer) & (ERR | END), END);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(gpib.count())), "#15ab\ncd");
    EXPECT_EQ(ask("*IDN?"), "echo:*IDN?\n");

    const int before = server_.sent();
    ASSERT_EQ(gpib.ibwrt(ud_, "late", 4) & ERR, 0);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server_.sent() < before + 2 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The peer has sent both pieces; whether the bridge has taken the second from its socket
    // before the read is not to be seen from here. Either way the terminator goes with its
    // block, never into the next reply.
    EXPECT_EQ(gpib.ibrd(ud_, buffer, sizeof buffer) & (ERR | END), END);
    const std::string block(buffer, static_cast<std::size_t>(gpib.count()));
    EXPECT_TRUE(block == "#15ab\ncd\r\n" || block == "#15ab\ncd") << block;
    EXPECT_EQ(ask("*IDN?"), "echo:*IDN?\n");
}

// With every descriptor in use the bridge cannot reach its peer: the query reports the
// system error (errno in the count, as the API gives it), not a time-out.
TEST_F(Bridge, OutOfDescriptorsIsReportedAsTheSystemError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to check a call";
#endif
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    const int written = gpib.ibwrt(ud_, "*IDN?", 5);
    char buffer[64];
    const int read = gpib.ibrd(ud_, buffer, sizeof buffer);
    const int error = gpib.error();
    const long count = gpib.ThreadIbcntl();
    for (const int fd : filler) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(written & ERR, 0);
    EXPECT_EQ(read & (ERR | TIMO), ERR);
    EXPECT_EQ(error, EDVR);
    EXPECT_EQ(count, EMFILE);
    EXPECT_EQ(ask("*IDN?"), "echo:*IDN?\n") << "it works again once descriptors are free";
}

// A bridge device whose peer cannot be reached does not listen: a write fails as with no
// listener, and nothing was sent.
TEST_F(Bridge, AWriteToADeviceWhosePeerIsGoneFailsWithNoListener) {
    gpib.GpibSimLoadConfig("/dev/null");
    int port = 0;
    {
        LoopbackEchoServer gone;
        port = gone.port();
    }
    load_bus("board 0\ndevice METER pad=23 kind=bridge endpoint=127.0.0.1:" + std::to_string(port) +
             "\n");
    const int ud = gpib.ibdev(0, 23, 0, T30ms, 1, 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(gpib.ibwrt(ud, "x", 1) & ERR, ERR);
        EXPECT_EQ(gpib.error(), ENOL);
        EXPECT_EQ(gpib.count(), 0);
    }
}

}  // namespace
}  // namespace gpib::test
