// Replies on transports that cannot mark a message end (lan, serial): an abandoned reply with
// no line end is dropped without waiting for one, and a peer gone before its reply fails the
// read at once. Real peers: a TCP socket on 127.0.0.1 and a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <vorn.h>

#include "m_vorn.h"
#include "session_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using vorn::testing::intf_key;
using vorn::testing::vorn_key;

constexpr char kIdentity[] = "ID,1\n";
// Old replies: every byte value a line end or a C string could trip on, and no line feed.
const std::string kNoLineEnd(
    "AB\0\r\x7f\x80\xff"
    "CDEFGH",
    13);

// More than a read buffer holds, still without a line feed.
std::string long_reply() {
    std::string reply(20000, 'x');
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>(i % 250 + 11);
    return reply;
}

enum class Transport { lan, serial };

const char* name_of(Transport t) {
    return t == Transport::lan ? "lan" : "serial";
}

// The instrument's side: answers each line it receives by the script, from its own thread.
// "*IDN?" gets the identity; "OLD?" the reply without line end, "BLOCK?" it as a definite
// block, "LONG?" a long one, "SLOW?" a line a byte at a time, "TRICKLE?" the reply without
// line end a byte at a slow line's pace; "GONE?" closes the line at once
// (a pseudo-terminal hangs up), "HALF?" after the start of a reply.
class Peer {
public:
    explicit Peer(Transport transport) : transport_(transport) {
        if (transport == Transport::lan) listen_tcp();
        else open_terminal();
        thread_ = std::thread([this] { serve(); });
    }
    ~Peer() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
        if (listener_ >= 0) ::close(listener_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The address iopen takes; the registry must name the terminal for serial.
    std::string address() const {
        return transport_ == Transport::lan ? "lan[127.0.0.1:" + std::to_string(port_) + "]"
                                            : "COM1";
    }
    std::string terminal() const { return terminal_; }
    bool gone() const { return gone_; }

private:
    void listen_tcp() { listener_ = vorn::testing::listen_on_loopback(&port_); }
    void open_terminal() {
        fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0 || ::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0)
            throw std::runtime_error("pseudo-terminal");
        termios raw{};
        ::tcgetattr(fd_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(fd_, TCSANOW, &raw);
        terminal_ = ::ptsname(fd_);
    }
    bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        while (!stop_) {
            const int n = ::poll(&p, 1, 20);
            // A terminal without its other side reports a hang-up until the session opens.
            if (n > 0 && (p.revents & POLLIN)) return true;
            if (n > 0 && fd == fd_ && transport_ == Transport::serial)
                std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    void send(const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n =
                transport_ == Transport::lan
                    ? ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL)
                    : ::write(fd_, bytes.data() + sent, bytes.size() - sent);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    // A reply still coming when it is abandoned: a byte at a time, a little apart.
    void send_slowly(const std::string& bytes) {
        for (char c : bytes) {
            send(std::string(1, c));
            std::this_thread::sleep_for(2ms);
        }
    }
    // As send_slowly, at a slow line's pace: the drop must read on while bytes still come.
    void send_trickle(const std::string& bytes) {
        for (char c : bytes) {
            send(std::string(1, c));
            std::this_thread::sleep_for(20ms);
        }
    }
    void serve() {
        if (transport_ == Transport::lan) {
            if (!readable(listener_)) return;
            fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        std::string pending;
        char chunk[256];
        while (fd_ >= 0 && readable(fd_)) {
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) break;
            pending.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line == "*IDN?") send(kIdentity);
                if (line == "OLD?") send(kNoLineEnd);
                if (line == "BLOCK?") send("#213" + kNoLineEnd);
                if (line == "LONG?") send(long_reply());
                if (line == "SLOW?") send_slowly("ABCDEFGH\n");
                if (line == "TRICKLE?") send_trickle(kNoLineEnd);
                if (line == "HALF?") send("#15AB");
                if (line == "GONE?" || line == "HALF?") {
                    ::close(std::exchange(fd_, -1));
                    gone_ = true;
                    return;
                }
            }
        }
    }

    Transport transport_;
    int listener_ = -1;
    int fd_ = -1;
    int port_ = 0;
    std::string terminal_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> gone_{false};
    std::thread thread_;
};

std::string configuration(const std::string& terminal) {
    return vorn_key() + "\"BaseDir\"=\"" VORN_LIB_DIR "\"\n\n" + vorn_key("Params") +
           "\"serial\"=\"LU Name Unused Num1 Num2 Port Baud\"\n" +
           "\"lan\"=\"LU Name Unused Num1 Num2 DefaultPort LanTimeout\"\n\n" +
           intf_key(1, "serial",
                    "\"LU\"=\"1\"\n\"Name\"=\"COM1\"\n\"Port\"=\"" + terminal +
                        "\"\n\"Baud\"=\"115200\"") +
           intf_key(2, "lan", "\"LU\"=\"30\"\n\"Name\"=\"lan\"\n\"LanTimeout\"=\"\"");
}

// Runs call, aborting the session if it has not returned within the limit (a hang guard far
// beyond what the rule allows, so a failing case still ends); returns how long it took.
std::chrono::steady_clock::duration guarded(INST id, const std::function<void()>& call) {
    std::atomic<bool> done{false};
    std::thread guard([&] {
        const auto limit = std::chrono::steady_clock::now() + 5s;
        while (!done && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
        if (!done) iabort(id);
    });
    const auto start = std::chrono::steady_clock::now();
    call();
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    guard.join();
    return took;
}

// One session on a fresh peer for each transport and time-out.
struct Line {
    Transport transport;
    int timeout;
};

const Line kLines[] = {
    {Transport::lan, 0}, {Transport::lan, 2000}, {Transport::serial, 0}, {Transport::serial, 2000}};

class Session {
public:
    explicit Session(const Line& line)
        : peer_(line.transport), registry_(configuration(peer_.terminal())) {
        id = iopen(peer_.address().c_str());
        if (id <= 0) return;
        itimeout(id, line.timeout);
        if (line.transport == Transport::serial) itermchr(id, '\n');
    }
    ~Session() { vorn::close_all_sessions(); }
    Peer& peer() { return peer_; }
    INST id = 0;

private:
    Peer peer_;
    vorn::testing::test_registry registry_;
};

}  // namespace

// An old reply that never ends with a line end, abandoned in every way a caller can leave it:
// the next query is answered at once, with its own reply, whatever the time-out.
TEST(ReplyEnd, AnAbandonedReplyWithoutLineEndIsDroppedWithoutWaiting) {
    struct Abandon {
        const char* how;
        std::function<void(INST)> read;
    };
    const Abandon abandons[] = {
        {"%#y, part",
         [](INST id) {
             char data[16] = {};
             int count = 3;
             EXPECT_EQ(ipromptf(id, "OLD?\n", "%#y", &count, data), 1);
             EXPECT_EQ(std::string(data, 3), "AB\0"s);
         }},
        {"%#y, whole",
         [](INST id) {
             char data[16] = {};
             int count = static_cast<int>(kNoLineEnd.size());
             EXPECT_EQ(ipromptf(id, "OLD?\n", "%#y", &count, data), 1);
             EXPECT_EQ(std::string(data, kNoLineEnd.size()), kNoLineEnd);
         }},
        {"%#b, failed",
         [](INST id) {
             char data[16] = {};
             int count = 16;
             EXPECT_EQ(ipromptf(id, "OLD?\n", "%#b", &count, data), 0);
             EXPECT_EQ(igeterrno(), I_ERR_FORMAT);
         }},
        {"%#y, part of a reply with a line end still coming",
         [](INST id) {
             char data[4] = {};
             int count = 2;
             EXPECT_EQ(ipromptf(id, "SLOW?\n", "%#y", &count, data), 1);
             EXPECT_STREQ(data, "AB");
         }},
        {"%#b, part of a block",
         [](INST id) {
             char data[16] = {};
             int count = 3;
             EXPECT_EQ(ipromptf(id, "BLOCK?\n", "%#b", &count, data), 1);
             EXPECT_EQ(count, 3);
         }},
        {"%#y, part of a long reply",
         [](INST id) {
             char data[16] = {};
             int count = 3;
             EXPECT_EQ(ipromptf(id, "LONG?\n", "%#y", &count, data), 1);
             EXPECT_EQ(count, 3);
         }},
        {"%#y, part of a reply still trickling in",
         [](INST id) {
             char data[4] = {};
             int count = 1;
             EXPECT_EQ(ipromptf(id, "TRICKLE?\n", "%#y", &count, data), 1);
         }},
        {"%#y, five replies abandoned in a row",
         [](INST id) {
             for (int i = 0; i < 5; ++i) {
                 char data[4] = {};
                 int count = 1;
                 EXPECT_EQ(ipromptf(id, "OLD?\n", "%#y", &count, data), 1);
             }
         }},
    };
    for (const Line& line : kLines)
        for (const Abandon& abandon : abandons) {
            SCOPED_TRACE(std::string(name_of(line.transport)) + ", time-out " +
                         std::to_string(line.timeout) + ", " + abandon.how);
            Session session(line);
            ASSERT_GT(session.id, 0) << igeterrno();
            abandon.read(session.id);
            for (int query = 0; query < 2; ++query) {
                char reply[64] = {};
                int converted = -1;
                icauseerr(0, 0, 0);
                const auto took = guarded(
                    session.id, [&] { converted = ipromptf(session.id, "*IDN?\n", "%t", reply); });
                EXPECT_EQ(converted, 1);
                EXPECT_EQ(igeterrno(), 0);
                EXPECT_STREQ(reply, kIdentity);
                EXPECT_LT(took, 1s);
            }
        }
}

// A peer gone before its reply begins fails the read at once, as one gone in the middle of
// it does, whatever the time-out and whichever call reads.
TEST(ReplyEnd, APeerGoneBeforeItsReplyFailsTheReadAtOnce) {
    struct Read {
        const char* how;
        std::function<int(INST)> call;  // the error number the read ends with
    };
    const Read reads[] = {
        {"%t",
         [](INST id) {
             char reply[64] = {};
             iscanf(id, "%t", reply);
             return igeterrno();
         }},
        {"%#b",
         [](INST id) {
             char data[16] = {};
             int count = 16;
             iscanf(id, "%#b", &count, data);
             return igeterrno();
         }},
        {"iread",
         [](INST id) {
             char data[16] = {};
             unsigned long count = 0;
             return iread(id, data, sizeof data, nullptr, &count);
         }},
    };
    struct Close {
        const char* when;
        const char* query;
        bool wait_until_gone;  // the read starts only once the peer is gone
    };
    const Close closes[] = {{"before the read starts", "GONE?\n", true},
                            {"while the read waits", "GONE?\n", false},
                            {"in the middle of the reply", "HALF?\n", false}};
    for (const Line& line : kLines)
        for (const Close& close : closes)
            for (const Read& read : reads) {
                SCOPED_TRACE(std::string(name_of(line.transport)) + ", time-out " +
                             std::to_string(line.timeout) + ", " + close.when + ", " + read.how);
                Session session(line);
                ASSERT_GT(session.id, 0) << igeterrno();
                icauseerr(0, 0, 0);
                ASSERT_EQ(iprintf(session.id, close.query), 0);
                if (close.wait_until_gone) {
                    const auto limit = std::chrono::steady_clock::now() + 5s;
                    while (!session.peer().gone() && std::chrono::steady_clock::now() < limit)
                        std::this_thread::sleep_for(1ms);
                    ASSERT_TRUE(session.peer().gone());
                }
                int error = -1;
                const auto took = guarded(session.id, [&] { error = read.call(session.id); });
                EXPECT_EQ(error, I_ERR_NO_CONNECTION);
                EXPECT_LT(took, 1s);
            }
}

// A peer gone while the rest of an abandoned reply is being dropped: the next query fails at
// once, whichever way it is made.
TEST(ReplyEnd, APeerGoneUnderAnAbandonedReplyFailsTheNextQueryAtOnce) {
    for (const Line& line : kLines)
        for (const bool prompt : {true, false}) {
            SCOPED_TRACE(std::string(name_of(line.transport)) + ", time-out " +
                         std::to_string(line.timeout) + (prompt ? ", ipromptf" : ", iscanf"));
            Session session(line);
            ASSERT_GT(session.id, 0) << igeterrno();
            char data[4] = {};
            int count = 1;
            // A terminal may lose what came just before its hang-up: this read may fail.
            ipromptf(session.id, "HALF?\n", "%#y", &count, data);
            const auto limit = std::chrono::steady_clock::now() + 5s;
            while (!session.peer().gone() && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(1ms);
            ASSERT_TRUE(session.peer().gone());
            char reply[64] = {};
            int error = -1;
            const auto took = guarded(session.id, [&] {
                icauseerr(0, 0, 0);
                if (prompt) {
                    ipromptf(session.id, "*IDN?\n", "%t", reply);
                } else {
                    iprintf(session.id, "*IDN?\n");
                    iscanf(session.id, "%t", reply);
                }
                error = igeterrno();
            });
            EXPECT_EQ(error, I_ERR_NO_CONNECTION);
            EXPECT_LT(took, 1s);
        }
}
