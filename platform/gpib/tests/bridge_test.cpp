// A bridge device answering through a real TCP endpoint on 127.0.0.1.
#include "gpib_fixture.h"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

namespace gpib::test {
namespace {

// Answers each line with "echo:" and the line; "quiet" gets an answer without a line feed.
class LoopbackEchoServer {
public:
    LoopbackEchoServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("loopback server");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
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

    int Port() const { return port_; }

    std::vector<std::string> Received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void Serve() {
        while (true) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            {
                std::lock_guard lock(mutex_);
                connection_ = connection;
            }
            Talk(connection);
            {
                std::lock_guard lock(mutex_);
                connection_ = -1;
            }
            ::close(connection);
        }
    }

    void Talk(int connection) {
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
                const std::string answer = line == "quiet" ? "no line feed" : "echo:" + line + "\n";
                ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    int connection_ = -1;
    std::vector<std::string> received_;
    std::thread thread_;
};

class Bridge : public BusTest {
protected:
    void SetUp() override {
        LoadBus("board 0\ndevice METER pad=23 kind=bridge endpoint=127.0.0.1:" +
                std::to_string(server_.Port()) + "\n");
        ud_ = gpib.ibdev(0, 23, 0, T10s, 1, 0);
        ASSERT_GE(ud_, 10);
    }

    // Replacing the bus ends the bridge and its connection before the server goes.
    void TearDown() override { gpib.GpibSimLoadConfig("/dev/null"); }

    std::string Ask(const std::string& message) {
        gpib.ibwrt(ud_, message.data(), static_cast<long>(message.size()));
        EXPECT_EQ(gpib.Status() & ERR, 0) << message;
        char buffer[64];
        gpib.ibrd(ud_, buffer, sizeof buffer);
        EXPECT_EQ(gpib.Status() & (ERR | END), END) << message;
        return std::string(buffer, static_cast<std::size_t>(gpib.Count()));
    }

    LoopbackEchoServer server_;
    int ud_ = -1;
};

TEST_F(Bridge, ForwardsEachMessageAndReturnsTheLineWithEnd) {
    EXPECT_EQ(Ask("*IDN?"), "echo:*IDN?\n");
    EXPECT_EQ(Ask("data?\r\n"), "echo:data?\r\n");
    EXPECT_EQ(server_.Received(), (std::vector<std::string>{"*IDN?", "data?\r"}));
}

TEST_F(Bridge, AReplyWithoutLineFeedEndsAfterAQuietPeriod) {
    EXPECT_EQ(Ask("quiet"), "no line feed");
}

TEST_F(Bridge, AnEndpointThatIsGoneLeavesTheDeviceSilent) {
    gpib.GpibSimLoadConfig("/dev/null");
    int port = 0;
    {
        LoopbackEchoServer gone;
        port = gone.Port();
    }
    LoadBus("board 0\ndevice METER pad=23 kind=bridge endpoint=127.0.0.1:" + std::to_string(port) +
            "\n");
    const int ud = gpib.ibdev(0, 23, 0, T30ms, 1, 0);
    EXPECT_EQ(gpib.ibwrt(ud, "x", 1) & ERR, 0) << "the bus accepted the message";
    char buffer[8];
    EXPECT_EQ(gpib.ibrd(ud, buffer, sizeof buffer) & (ERR | TIMO), ERR | TIMO);
    EXPECT_EQ(gpib.Error(), EABO);
}

}  // namespace
}  // namespace gpib::test
