// Peers that answer late by various amounts, skip replies or double them, through a real TCP
// endpoint on 127.0.0.1: no query ever gets another query's reply with success.
#include "gpib_fixture.h"

#include <gmock/gmock.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace gpib::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Each line "<tag> <delay ms> <replies>" is answered "echo:<tag>" that many times, the delay
// after it came; later lines are taken meanwhile, as a device with a queue of its own would.
class ScheduledPeer {
public:
    ScheduledPeer() {
        listener_ = listen_on_loopback(&port_);
        reader_ = std::thread([this] { serve(); });
        sender_ = std::thread([this] { send_due(); });
    }
    ~ScheduledPeer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
        }
        changed_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        reader_.join();
        sender_.join();
        ::close(listener_);
    }
    int port() const { return port_; }

private:
    void serve() {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        {
            std::lock_guard lock(mutex_);
            connection_ = connection;
        }
        std::string pending;
        char buffer[256];
        for (ssize_t got; (got = ::recv(connection, buffer, sizeof buffer, 0)) > 0;) {
            pending.append(buffer, static_cast<std::size_t>(got));
            for (auto end = pending.find('\n'); end != std::string::npos;
                 end = pending.find('\n')) {
                std::istringstream line(pending.substr(0, end));
                pending.erase(0, end + 1);
                std::string tag;
                int delay = 0, replies = 0;
                line >> tag >> delay >> replies;
                std::lock_guard lock(mutex_);
                // A device answers in order: never before its answer to an earlier line.
                last_due_ = std::max(last_due_, Clock::now() + milliseconds(delay));
                for (int i = 0; i < replies; ++i) due_.emplace(last_due_, "echo:" + tag + "\n");
                changed_.notify_all();
            }
        }
    }

    void send_due() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (due_.empty()) {
                changed_.wait(lock);
                continue;
            }
            const auto next = due_.begin();
            if (changed_.wait_until(lock, next->first) != std::cv_status::timeout) continue;
            const std::string reply = next->second;
            due_.erase(next);
            if (connection_ >= 0) ::send(connection_, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    int connection_ = -1;
    std::multimap<Clock::time_point, std::string> due_;
    Clock::time_point last_due_{};
    std::thread reader_;
    std::thread sender_;
};

struct Query {
    int delay_ms;
    int replies = 1;
};

struct Case {
    const char* name;
    std::vector<Query> queries;
    int may_fail;  // queries whose reply cannot be told from another's
};

class LateReply : public BusTest {
protected:
    // A bus of its own for each case: nothing in flight answers another case.
    void connect(const ScheduledPeer& peer) {
        load_bus("board 0\ndevice METER pad=23 kind=bridge endpoint=127.0.0.1:" +
                 std::to_string(peer.port()) + "\n");
        ud_ = gpib.ibdev(0, 23, 0, T300ms, 1, 0);
        ASSERT_GE(ud_, 10);
    }
    // Replacing the bus ends the bridge and its connection before the peer goes.
    void TearDown() override { gpib.GpibSimLoadConfig("/dev/null"); }

    // The reply read with success, or "(failed)".
    std::string ask(const std::string& tag, const Query& q) {
        const std::string message =
            tag + " " + std::to_string(q.delay_ms) + " " + std::to_string(q.replies);
        EXPECT_EQ(gpib.ibwrt(ud_, message.data(), static_cast<long>(message.size())) & ERR, 0);
        char buffer[64];
        const int status = gpib.ibrd(ud_, buffer, sizeof buffer);
        if (status & ERR) return "(failed)";
        return std::string(buffer, static_cast<std::size_t>(gpib.count()));
    }

    int ud_ = -1;
};

// Time limit 300 ms. A slow device's answer takes 150 ms, a fast one's 5 ms; "late by n"
// answers 300 + n ms after its query, past the read's limit. Each case starts with two
// queries answered on time, as a device in use has.
TEST_F(LateReply, NoQueryGetsAnotherQuerysReplyWithSuccess) {
    const Query slow{150}, fast{5}, skipped{150, 0};
    const auto late = [](int by) { return Query{300 + by}; };
    const std::vector<Case> cases = {
        {"late by 10", {slow, slow, late(10), slow, slow, slow}, 2},
        {"late by 50", {slow, slow, late(50), slow, slow, slow}, 2},
        {"late by 99", {slow, slow, late(99), slow, slow, slow}, 2},
        {"late by 101", {slow, slow, late(101), slow, slow, slow}, 2},
        {"late by 150", {slow, slow, late(150), slow, slow, slow}, 2},
        {"late by 1000", {slow, slow, late(1000), slow, slow, slow, slow, slow, slow}, 4},
        {"late by 10, fast device", {fast, fast, late(10), fast, fast, fast}, 2},
        {"late by 150, fast device", {fast, fast, late(150), fast, fast, fast}, 2},
        {"skips a reply", {slow, slow, skipped, slow, slow, slow}, 2},
        {"skips a reply, fast device", {fast, fast, Query{5, 0}, fast, fast, fast}, 2},
        {"skips replies in a row", {fast, fast, Query{5, 0}, Query{5, 0}, fast, fast, fast}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScheduledPeer peer;
        connect(peer);
        int failed = 0;
        for (std::size_t i = 0; i < c.queries.size(); ++i) {
            const std::string tag = std::string("q") + std::to_string(i);
            const std::string reply = ask(tag, c.queries[i]);
            if (reply == "(failed)") ++failed;
            else EXPECT_EQ(reply, "echo:" + tag + "\n") << "query " << i;
        }
        EXPECT_LE(failed, c.may_fail);
        gpib.GpibSimLoadConfig("/dev/null");
    }
}

}  // namespace
}  // namespace gpib::test
