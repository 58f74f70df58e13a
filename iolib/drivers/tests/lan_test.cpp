// The LAN driver against real sockets on 127.0.0.1; the test plays the instrument.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "driver_harness.hpp"

namespace {

using namespace harness;

// A loopback socket on a port the kernel picks; listening unless asked not to.
class Endpoint {
public:
    // The address keeps port 0, so bind takes a free port and getsockname reads back which one.
    // With listening false the port stays bound but refuses connections, and no other socket can
    // take it meanwhile.
    explicit Endpoint(bool listening = true) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The backlog lets the kernel complete a connection before accept is called. That is why a
        // test can open the driver first and call accept_peer afterwards on the same thread.
        if (listening) listen(fd_, 4);
    }
    ~Endpoint() {
        if (peer_ >= 0) close(peer_);
        close(fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    // The connection the driver made (already queued by the kernel).
    void accept_peer() { peer_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
    // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a
    // SIGPIPE that ends the test program. ASSERT_EQ returns from this helper only, so the calling
    // test runs on.
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Gathers pieces until size bytes are in, waiting up to 5 s for each piece. On time-out, error
    // or close it returns what it has, and the caller's comparison fails instead of hanging. It
    // takes no more than size, so later bytes stay in the socket.
    std::string receive(std::size_t size) {
        std::string got;
        while (got.size() < size) {
            pollfd pfd{peer_, POLLIN, 0};
            if (poll(&pfd, 1, 5000) <= 0) break;
            char chunk[256];
            ssize_t n = recv(peer_, chunk, std::min(sizeof chunk, size - got.size()), 0);
            if (n <= 0) break;
            got.append(chunk, static_cast<std::size_t>(n));
        }
        return got;
    }
    // Whether a connection waits to be accepted.
    bool connection_pending(int wait_ms) const {
        // A listening socket polls as readable once a connection is queued, so this looks without
        // accepting anything.
        pollfd pfd{fd_, POLLIN, 0};
        return poll(&pfd, 1, wait_ms) > 0;
    }
    // Bytes sent before the close still reach the driver ahead of the end of the stream. Resetting
    // peer_ keeps the destructor from closing the same number twice.
    void drop_peer() {
        close(peer_);
        peer_ = -1;
    }

private:
    int fd_ = -1;
    int peer_ = -1;
    int port_ = 0;
};

// The first entry of params is a port and the second a LAN time-out in milliseconds. A null
// remainder means the address has none, which is not the same as an empty one.
std::unique_ptr<Session> open_lan(const std::string& host, std::vector<std::string> params = {},
                                  const char* remainder = nullptr) {
    // Address holds a bare pointer to the host text, so the text has to outlive this call. The
    // next open_lan on the same thread overwrites it.
    static thread_local std::string text;
    text = host;
    Address address{.interface_name = "lan",
                    .name_or_host = text.c_str(),
                    .remainder = remainder,
                    .params = std::move(params)};
    return std::make_unique<Session>("lan", address);
}

TEST(LanDriver, LoopbackRoundTripWithLineFeedAsEnd) {
    Endpoint server;
    auto session = open_lan(server.address());
    ASSERT_EQ(session->open_result(), 0);
    server.accept_peer();

    unsigned long count = 0;
    EXPECT_EQ(session->write("*IDN?\n", VORN_FLAG_END, 1000, &count), 0);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(server.receive(6), "*IDN?\n");

    // Both lines go out together, so whatever follows the first line feed must still be there for
    // the later reads.
    server.send("ACME,42\nnext;more\n");
    struct Case {
        unsigned long size;
        int32_t termchr;
        std::string data;
        int32_t reason;
    };
    // A line feed is an END the driver inferred, which it says.
    constexpr int32_t kLineEnd = VORN_REASON_END | VORN_REASON_INFERRED;
    // The cases run in order over one stream. After the first line, "next;more\n" is split into
    // "ne" by size, "xt;" by the termination character, and "more\n". That last one is exactly 5
    // bytes and ends in the termination character, so all the reasons are set together.
    const Case cases[] = {
        {64, -1, "ACME,42\n", kLineEnd},
        {2, -1, "ne", VORN_REASON_REQCNT},
        {64, ';', "xt;", VORN_REASON_CHR},
        {5, '\n', "more\n", VORN_REASON_CHR | kLineEnd | VORN_REASON_REQCNT},
    };
    for (const Case& c : cases) {
        auto got = session->read(c.size, 2000, c.termchr);
        EXPECT_EQ(got.error, 0);
        EXPECT_EQ(got.data, c.data);
        EXPECT_EQ(got.reason, c.reason) << c.data;
    }

    server.send("partial");
    // No line feed comes, so the read runs out its 100 ms and must hand over the 7 bytes along
    // with the error.
    auto partial = session->read(64, 100);
    EXPECT_EQ(partial.error, I_ERR_TIMEOUT);
    EXPECT_EQ(partial.data, "partial");
}

// Dropping an old reply: what has arrived, with success and no wait for a line end, even
// without a time-out; a line end still ends the read, and what follows it stays.
TEST(LanDriver, ArrivedReadsTakeWhatCameWithoutWaitingForALineEnd) {
    Endpoint server;
    auto session = open_lan(server.address());
    ASSERT_EQ(session->open_result(), 0);
    server.accept_peer();

    // The explicit length keeps the null byte; without it the string would stop after "AB".
    const std::string old_reply("AB\0\r\xff", 5);
    server.send(old_reply);
    std::string taken;
    // A pass may come back empty or with only part of the reply, since nothing here waits for
    // delivery. The pieces are therefore added up over at most 100 tries.
    for (int i = 0; i < 100 && taken.size() < old_reply.size(); ++i) {
        auto got = session->read(64, 0, -1, VORN_FLAG_ARRIVED);
        ASSERT_EQ(got.error, 0);
        EXPECT_EQ(got.reason, 0);
        taken += got.data;
    }
    EXPECT_EQ(taken, old_reply);
    auto nothing = session->read(64, 0, -1, VORN_FLAG_ARRIVED);
    EXPECT_EQ(nothing.error, 0);
    EXPECT_EQ(nothing.data, "");

    server.send("EF\nGH\n");
    std::string line;
    for (int i = 0; i < 100 && line.empty(); ++i)
        line = session->read(64, 0, -1, VORN_FLAG_ARRIVED).data;
    EXPECT_EQ(line, "EF\n");
    // An ordinary read then finds the second line whole, so the arrived read took nothing beyond
    // its own line feed.
    EXPECT_EQ(session->read(64, 2000).data, "GH\n");
}

TEST(LanDriver, CountedReadsTakeLineFeedsForData) {
    Endpoint server;
    auto session = open_lan(server.address());
    ASSERT_EQ(session->open_result(), 0);
    server.accept_peer();
    server.send("ab\ncd\nef;g\n");
    struct Case {
        unsigned long size;
        int32_t termchr;
        uint32_t flags;
        std::string data;
        int32_t reason;
    };
    // The flag counts for one read only. After "ab\ncd" the next plain read stops at once on the
    // line feed that follows, giving a lone "\n".
    const Case cases[] = {
        {5, -1, VORN_FLAG_COUNTED, "ab\ncd", VORN_REASON_REQCNT},
        {64, -1, 0, "\n", VORN_REASON_END | VORN_REASON_INFERRED},
        {64, ';', VORN_FLAG_COUNTED, "ef;", VORN_REASON_CHR},  // the user's character still ends it
        {1, -1, VORN_FLAG_COUNTED, "g", VORN_REASON_REQCNT},
        {64, -1, 0, "\n", VORN_REASON_END | VORN_REASON_INFERRED},
    };
    for (const Case& c : cases) {
        auto got = session->read(c.size, 2000, c.termchr, c.flags);
        EXPECT_EQ(got.error, 0);
        EXPECT_EQ(got.data, c.data);
        EXPECT_EQ(got.reason, c.reason) << c.data;
    }
    // Counted data cut short by the peer is an error, with what came.
    server.send("xy\nz");
    server.drop_peer();
    // Ten bytes are asked for and four come before the close, so the count can't be met.
    auto cut = session->read(10, 2000, -1, VORN_FLAG_COUNTED);
    EXPECT_EQ(cut.error, I_ERR_NO_CONNECTION);
    EXPECT_EQ(cut.data, "xy\nz");
}

TEST(LanDriver, ConnectFailures) {
    // Bound but not listening: the connection is refused at once.
    Endpoint closed(/*listening=*/false);
    EXPECT_EQ(open_lan(closed.address())->open_result(), I_ERR_NO_CONNECTION);
    // The .invalid domain is reserved and never resolves, so this doesn't depend on the local
    // network.
    EXPECT_EQ(open_lan("vorn-no-such-host.invalid:5025")->open_result(), I_ERR_INVALID_ADDRESS);
    EXPECT_EQ(open_lan("127.0.0.1")->open_result(), I_ERR_INVALID_ADDRESS);  // no port
    // Ports end at 65535.
    EXPECT_EQ(open_lan("127.0.0.1:99999")->open_result(), I_ERR_INVALID_ADDRESS);
    Session no_host("lan", Address{.interface_name = "lan", .params = {}});
    EXPECT_EQ(no_host.open_result(), I_ERR_INVALID_ADDRESS);
    // A time-out that isn't a number is a fault in the interface's settings, so it is reported as
    // a configuration error, not a bad address.
    EXPECT_EQ(open_lan("127.0.0.1", {"5025", "soon"})->open_result(), I_ERR_CONFIGURATION);
}

TEST(LanDriver, PortFromTheInterfaceWhenTheAddressHasNone) {
    Endpoint server;
    // Nothing accepts the connection here; the listen queue is enough for the open to succeed.
    auto session = open_lan("127.0.0.1", {std::to_string(server.port())});
    EXPECT_EQ(session->open_result(), 0);
}

TEST(LanDriver, GatewayIdentityAndLanTimeout) {
    Endpoint server;
    // The empty first parameter leaves the port to the address, and "250" sets the LAN time-out.
    auto device = open_lan(server.address(), {"", "250"});
    ASSERT_EQ(device->open_result(), 0);
    const std::pair<int32_t, int32_t> answers[] = {
        {6, 7}, {7, VORN_SESS_DEVICE}, {9, 7}, {13, VORN_GATEWAY_LAN}};
    for (auto [opcode, expected] : answers) {
        // Starting from -1 makes an answer that was never written show up as a mismatch.
        int32_t value = -1;
        EXPECT_EQ(device->ioctl_int(opcode, &value), 0);
        EXPECT_EQ(value, expected) << opcode;
    }
    char host[128] = {};
    EXPECT_EQ(device->ioctl(VORN_IOCTL_LAN_GATEWAY_HOST, sizeof host, 1, host), 0);
    // The gateway host is the whole address text, port included.
    EXPECT_EQ(std::string(host), server.address());

    int32_t ms = 0;
    EXPECT_EQ(device->ioctl_int(VORN_IOCTL_LAN_GET_TIMEOUT, &ms), 0);
    EXPECT_EQ(ms, 250);
    // The LAN time-out bounds a read whose own time-out is unlimited.
    EXPECT_EQ(device->read(8, 0).error, I_ERR_TIMEOUT);
    ms = 400;
    EXPECT_EQ(device->ioctl_int(VORN_IOCTL_LAN_SET_TIMEOUT, &ms), 0);
    // A refused value must leave the 400 set just before in force. Reading back into the same
    // variable also shows that the -1 was replaced.
    ms = -1;
    EXPECT_EQ(device->ioctl_int(VORN_IOCTL_LAN_SET_TIMEOUT, &ms), I_ERR_PARAMETER);
    EXPECT_EQ(device->ioctl_int(VORN_IOCTL_LAN_GET_TIMEOUT, &ms), 0);
    EXPECT_EQ(ms, 400);
    EXPECT_EQ(device->ioctl(VORN_IOCTL_SERIAL_CONTROL, 8, 4, host), I_ERR_NOT_SUPPORTED);

    // The address igetintfsess builds, "lan[host]:lu", names an interface session.
    auto interface = open_lan(server.address(), {}, "7");
    // The same address without the remainder gave VORN_SESS_DEVICE above; the remainder "7" alone
    // turns it into an interface session.
    ASSERT_EQ(interface->open_result(), 0);
    int32_t type = 0;
    EXPECT_EQ(interface->ioctl_int(7, &type), 0);
    EXPECT_EQ(type, VORN_SESS_INTERFACE);
}

TEST(LanDriver, ARemainderOtherThanTheLogicalUnitIsABadAddress) {
    // No gateway: "lan[host:port]:15100" must not quietly reach host:port instead.
    Endpoint server;
    // An empty remainder is refused although a null one is accepted, and "7x" shows that the whole
    // text has to match, not just its first digit.
    for (const char* remainder : {"15100", "", "7x", "8"}) {
        EXPECT_EQ(open_lan(server.address(), {}, remainder)->open_result(), I_ERR_INVALID_ADDRESS)
            << remainder;
        // With the port taken from the parameters the address would otherwise be complete, so the
        // remainder must be refused on this path too.
        EXPECT_EQ(open_lan("127.0.0.1", {std::to_string(server.port())}, remainder)->open_result(),
                  I_ERR_INVALID_ADDRESS)
            << remainder;
    }
    EXPECT_FALSE(server.connection_pending(100)) << "nothing was connected";
}

TEST(LanDriver, AbortWakesABlockedRead) {
    Endpoint server;
    auto session = open_lan(server.address());
    ASSERT_EQ(session->open_result(), 0);
    // Time-out 0 means no limit and no LAN time-out is set, so only the abort can end this read.
    auto reading = std::async(std::launch::async, [&] { return session->read(16, 0).error; });
    // An abort may come before the read has begun, so it is repeated every 10 ms until the read
    // returns.
    while (reading.wait_for(10ms) != std::future_status::ready)
        EXPECT_EQ(session->ops().abort(session->handle()), 0);
    EXPECT_EQ(reading.get(), I_ERR_ABORTED);
}

TEST(LanDriver, WriteTimesOutWithThePartialCount) {
    Endpoint server;  // never reads
    auto session = open_lan(server.address());
    ASSERT_EQ(session->open_result(), 0);
    // 33,554,432 bytes with nobody receiving: the write has to stall partway, or the partial count
    // below would not be partial.
    const std::string big(32 << 20, 'x');
    unsigned long count = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(session->write(big, 0, 200, &count), I_ERR_TIMEOUT);
    // The time-out runs from the first wait for room: all of it passes, and it is not lost.
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 5s);
    EXPECT_GT(count, 0u);
    EXPECT_LT(count, big.size());
}

TEST(LanDriver, ClearDiscardsReceivedInputAndPeerCloseEndsReads) {
    Endpoint server;
    auto session = open_lan(server.address());
    ASSERT_EQ(session->open_result(), 0);
    server.accept_peer();
    server.send("stale\n");
    // Reading one byte first proves the data has arrived. A clear sent too early would miss it,
    // and "tale\n" would turn up in the next read.
    EXPECT_EQ(session->read(1, 2000).data, "s");
    EXPECT_EQ(session->ioctl(VORN_IOCTL_CLEAR, 0, 0, nullptr), 0);
    server.send("fresh\n");
    EXPECT_EQ(session->read(64, 2000).data, "fresh\n");

    server.drop_peer();
    EXPECT_EQ(session->read(64, 2000).error, I_ERR_NO_CONNECTION);
}

TEST(LanDriver, LocksKeepOtherSessionsOut) {
    Endpoint server;
    auto owner = open_lan(server.address());
    auto other = open_lan(server.address());
    ASSERT_EQ(owner->open_result(), 0);
    ASSERT_EQ(other->open_result(), 0);
    const uintptr_t h = owner->handle();

    EXPECT_EQ(owner->ops().lock(h, VORN_FLAG_FIXED, 100), 0);
    // Locks nest: the same session may lock again, and each lock needs its own unlock.
    EXPECT_EQ(owner->ops().lock(h, VORN_FLAG_FIXED, 100), 0);
    EXPECT_EQ(other->ops().lock(other->handle(), VORN_FLAG_FIXED, 100), I_ERR_LOCKED);
    EXPECT_EQ(other->write("x"), I_ERR_LOCKED);
    // Without VORN_FLAG_LOCKWAIT the write above is refused as locked; with it the write waits out
    // its 50 ms and reports a time-out instead.
    EXPECT_EQ(other->write("x", VORN_FLAG_LOCKWAIT, 50), I_ERR_TIMEOUT);
    EXPECT_EQ(owner->write("x"), 0);

    EXPECT_EQ(owner->ops().unlock(h), 0);
    // One of the two locks is still held, so the other session stays shut out.
    EXPECT_EQ(other->write("x"), I_ERR_LOCKED);
    // The wait has no limit, so the write ends only once the last unlock lets it in. It succeeds
    // whether it starts before or after that unlock.
    auto waiting =
        std::async(std::launch::async, [&] { return other->write("y", VORN_FLAG_LOCKWAIT, 0); });
    EXPECT_EQ(owner->ops().unlock(h), 0);
    EXPECT_EQ(waiting.get(), 0);
    // Once nothing is held, unlock says so (iclose's unlock loop relies on it).
    EXPECT_EQ(owner->ops().unlock(h), I_ERR_NOT_LOCKED);
}

TEST(LanDriver, NoServiceRequestsOverAPlainStream) {
    Endpoint server;
    auto session = open_lan(server.address());
    ASSERT_EQ(session->open_result(), 0);
    auto srq = [](void*) {};
    EXPECT_EQ(session->ops().onsrq(session->handle(), srq, nullptr), I_ERR_NOT_SUPPORTED);
    // Removing a handler succeeds even though installing one isn't supported.
    EXPECT_EQ(session->ops().onsrq(session->handle(), nullptr, nullptr), 0);
    EXPECT_EQ(session->ops().setintr(session->handle(), 16, 1), I_ERR_NOT_SUPPORTED);
}

}  // namespace
