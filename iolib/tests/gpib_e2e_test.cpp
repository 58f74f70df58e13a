// End to end on the simulated GPIB bus: iopen("gpib0,22") through the gpib driver. The
// generic instrument of sim/ answers through the bus's bridge device from a loopback socket
// of this test; an echo device at 23 requests service on demand; at 24 the same model is
// hosted on the bus.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <vorn.h>

#include "gpib_client.h"
#include "gpib_sim.h"
#include "m_vorn.h"
#include "session_fixture.h"
#include "sim/instrument.h"

namespace {

using vorn::testing::intf_key;
using vorn::testing::vorn_key;

// The generic instrument on a loopback port, one connection at a time.
class instrument_server {
public:
    // The thread starts last, once the listener and the stop pipe are both set up, because serve()
    // polls them from its first step.
    instrument_server() : instrument_(sim::make_instrument("generic", {})) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port in address is still 0, so the kernel picks a free one. getsockname must come
        // after bind to read that port back into address for port().
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("loopback listener");
        port_ = ntohs(address.sin_port);
        if (::pipe(stop_) != 0) throw std::runtime_error("pipe");
        thread_ = std::thread([this] { serve(); });
    }
    // The byte written to the stop pipe is never read, so the pipe stays readable and ends both
    // loops of serve(), the one over a client and the one over the listener. The join must come
    // before the closes, as the thread still polls these descriptors.
    ~instrument_server() {
        const char bye = 0;
        (void)!::write(stop_[1], &bye, 1);
        thread_.join();
        ::close(listener_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    int port() const { return port_; }

private:
    // Waits for fd or the stop pipe; false on stop.
    bool wait_for(int fd) {
        pollfd ready[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        // The stop pipe wins when both are ready, and a failing poll counts as a stop too. A
        // client that hangs up gives true, and the read that follows then sees the end of the
        // stream.
        return ::poll(ready, 2, -1) > 0 && (ready[1].revents & POLLIN) == 0;
    }

    // A second client stays in the listen queue until the first one disconnects.
    void serve() {
        while (wait_for(listener_)) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            char buffer[512];
            while (wait_for(client)) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                // Bytes are passed on as they were read, not cut into messages, so one query may
                // reach the instrument in two pieces. An empty reply means there is nothing to
                // send for this piece.
                const std::string reply = instrument_->receive(
                    std::string_view(buffer, static_cast<std::size_t>(n)), sim::Clock::now());
                if (!reply.empty() && ::write(client, reply.data(), reply.size()) < 0) break;
            }
            ::close(client);
        }
    }

    // One instrument serves all connections in turn, so its state carries over from one client to
    // the next.
    std::unique_ptr<sim::Instrument> instrument_;
    int listener_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// The stream is a temporary, so the file is flushed and closed before the path is returned and can
// be loaded at once.
std::string write_bus_configuration(const std::string& folder, int port) {
    const std::string path = folder + "/gpib.conf";
    std::ofstream(path) << "board 0 pad=0 sc=yes timeout=11\n"
                        << "device GEN board=0 pad=22 kind=bridge endpoint=127.0.0.1:" << port
                        << "\ndevice ECHO board=0 pad=23 kind=echo"
                        << "\ndevice HOSTED board=0 pad=24 kind=generic\n";
    return path;
}

// The name gpib0 is what the tests pass to iopen, and board 0 has to match the board line of
// write_bus_configuration.
std::string interfaces() {
    return vorn_key() + "\"BaseDir\"=\"" VORN_LIB_DIR "\"\n\n" + vorn_key("Params") +
           "\"gpib\"=\"lu, name, unused, board\"\n\n" +
           intf_key(0, "gpib", "\"lu\"=\"7\"\n\"name\"=\"gpib0\"\n\"board\"=\"0\"");
}

// -1 means that the handler has stored nothing yet. A status byte is 0 to 255, so the two cannot
// be confused.
std::atomic<int> srq_status{-1};
void poll_on_srq(INST id) {
    unsigned char status = 0;
    if (ireadstb(id, &status) == 0) srq_status = status;
}

class GpibEndToEnd : public ::testing::Test {
protected:
    // Each test has its own server on a port chosen by the kernel, so the configuration is written
    // and loaded anew for each.
    void SetUp() override {
        const std::string conf = write_bus_configuration(registry.folder().string(), server.port());
        setenv("VORN_GPIB_CONFIG", conf.c_str(), 1);
        ASSERT_TRUE(bus.open(GPIB_LIBRARY)) << bus.error();
        auto load = bus.bind<decltype(&GpibSimLoadConfig)>("GpibSimLoadConfig");
        ASSERT_EQ(load(conf.c_str()), 0);
    }
    // Runs before the fixture's members are destroyed, so sessions that a test left open are
    // closed while the server and the bus library still exist.
    void TearDown() override { vorn::close_all_sessions(); }

    vorn::testing::test_registry registry{interfaces()};
    instrument_server server;
    gpib::Library bus;
};

TEST_F(GpibEndToEnd, WriteAndReadTheGenericInstrument) {
    const INST id = iopen("gpib0,22");
    ASSERT_GT(id, 0) << igeterrno();
    ASSERT_EQ(itimeout(id, 5000), 0);
    const std::string query = "*IDN?\n";
    unsigned long count = 0;
    ASSERT_EQ(iwrite(id, query.data(), query.size(), 1, &count), 0);
    EXPECT_EQ(count, query.size());
    char reply[128] = {};
    int reason = 0;
    ASSERT_EQ(iread(id, reply, sizeof reply, &reason, &count), 0);
    // The string is built from count, not up to a terminator, so the closing CR LF and any surplus
    // byte take part in the comparison.
    EXPECT_EQ(std::string(reply, count), "QUENVARDT SIM,GENERIC-1,000001,1.00\r\n");
    EXPECT_NE(reason & 4, 0);  // END
    int type = 0;
    ASSERT_EQ(igetsesstype(id, &type), 0);
    EXPECT_EQ(type, 2);
}

// "DATA? n" gives byte i = i mod 256: every byte value, 0x0A among them.
TEST_F(GpibEndToEnd, DefiniteLengthBlocksArriveWholeOverABridgeAndFromAHostedModel) {
    for (const char* address : {"gpib0,22", "gpib0,24"}) {
        SCOPED_TRACE(address);
        const INST id = iopen(address);
        ASSERT_GT(id, 0) << igeterrno();
        ASSERT_EQ(itimeout(id, 10000), 0);
        // 300 takes the byte pattern past one wrap: byte 299 must be 299 - 256 = 43. The second
        // size is 1048576 bytes, far more than one 512-byte buffer or one small transfer.
        for (const int size : {300, 1 << 20}) {
            SCOPED_TRACE(size);
            // The 8 spare bytes let a block that comes out too long show up as a wrong count
            // instead of being cut to the expected size.
            std::vector<unsigned char> data(static_cast<std::size_t>(size) + 8);
            int count = static_cast<int>(data.size());
            // count goes in as the room in data and comes back as the bytes stored. The result 2
            // is one argument formatted for the query plus one converted from the reply.
            EXPECT_EQ(ipromptf(id, "DATA? %d\n", "%#b", size, &count, data.data()), 2);
            EXPECT_EQ(igeterrno(), 0);
            ASSERT_EQ(count, size);
            bool pattern = true;
            // Gathered into one flag, so a damaged block gives one failure rather than up to a
            // million.
            for (int i = 0; i < count; ++i) pattern = pattern && data[i] == (i & 0xff);
            EXPECT_TRUE(pattern);
            char reply[128] = {};
            // A second query on the same session shows that nothing of the block was left unread:
            // a leftover byte would appear at the front of this reply.
            EXPECT_EQ(ipromptf(id, "*IDN?\n", "%t", reply), 1);
            EXPECT_STREQ(reply, "QUENVARDT SIM,GENERIC-1,000001,1.00\r\n");
        }
        EXPECT_EQ(iclose(id), 0);
    }
}

TEST_F(GpibEndToEnd, EoiBeforeTheAnnouncedLengthEndsTheBlock) {
    const INST id = iopen("gpib0,23");  // echoes each message, END where it had it
    ASSERT_GT(id, 0) << igeterrno();
    ASSERT_EQ(itimeout(id, 5000), 0);
    unsigned long sent = 0;
    // The header says one length digit, 5, but only the two bytes A and B follow, and END goes out
    // with B. The read must therefore finish with count 2 and no error instead of waiting for
    // three more bytes.
    ASSERT_EQ(iwrite(id, "#15AB", 5, 1, &sent), 0);
    char data[16] = {};
    int count = sizeof data;
    EXPECT_EQ(iscanf(id, "%#b", &count, data), 1);
    EXPECT_EQ(igeterrno(), 0);
    EXPECT_EQ(std::string(data, static_cast<std::size_t>(count)), "AB");
    char reply[16] = {};
    // The exchange after the short block shows that the session is still in step.
    EXPECT_EQ(ipromptf(id, "ping\n", "%t", reply), 1);
    EXPECT_STREQ(reply, "ping\n");
}

TEST_F(GpibEndToEnd, ServiceRequestReachesTheHandler) {
    const INST id = iopen("gpib0,23");
    ASSERT_GT(id, 0) << igeterrno();
    ASSERT_EQ(itimeout(id, 5000), 0);
    ASSERT_EQ(ionsrq(id, &poll_on_srq), 0);
    // srq_status is shared by the whole process, so a value from an earlier run is cleared before
    // the request.
    srq_status = -1;
    auto request = bus.bind<decltype(&GpibSimRequestService)>("GpibSimRequestService");
    // Held back until the wait has begun, so the handler cannot run before it.
    ASSERT_EQ(iintroff(), 0);
    ASSERT_EQ(request(0, 23, -1, 0x01), 0);
    EXPECT_EQ(iwaithdlr(10000), 0);
    ASSERT_EQ(iintron(), 0);
    // The requested status 0x01 comes back with the service request bit 0x40 of the serial poll
    // added: 0x01 | 0x40 = 0x41.
    EXPECT_EQ(srq_status, 0x41);
    ASSERT_EQ(ionsrq(id, nullptr), 0);
    EXPECT_EQ(iclose(id), 0);
}

TEST_F(GpibEndToEnd, OpenAndHandlersWhileAnotherSessionHoldsTheBoard) {
    const INST board = iopen("gpib0");
    ASSERT_GT(board, 0) << igeterrno();
    ASSERT_EQ(ilock(board), 0);
    // Lock wait is on and the time-out unlimited for a new session: only the bus may wait.
    const INST id = iopen("gpib0,22");
    ASSERT_GT(id, 0) << igeterrno();
    int type = 0;
    EXPECT_EQ(igetsesstype(id, &type), 0);
    EXPECT_EQ(ionsrq(id, &poll_on_srq), 0);
    // With lock wait left on, itrigger would wait without limit for a lock that this same thread
    // holds. Turned off, it reports I_ERR_LOCKED at once.
    ASSERT_EQ(isetlockwait(id, 0), 0);
    EXPECT_EQ(itrigger(id), I_ERR_LOCKED);
    EXPECT_EQ(iunlock(board), 0);
    // The same call succeeds after the unlock, so the lock alone caused the refusal.
    EXPECT_EQ(itrigger(id), 0);
    EXPECT_EQ(ionsrq(id, nullptr), 0);
}

// The library closes what is left open when the process ends, after the 488 layer's own
// objects are gone.
TEST_F(GpibEndToEnd, ExitWithSessionsAndAHandlerLeftOpenIsClean) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // std::exit runs the static destructors but not TearDown, so both sessions and the handler are
    // still in place when the library cleans up. Status 2 tells a failed setup from a failed exit.
    // The threadsafe style starts the child as a new run of the test program, which gives it a
    // server thread of its own.
    EXPECT_EXIT(
        {
            const INST board = iopen("gpib0");
            const INST device = iopen("gpib0,23");
            if (board <= 0 || device <= 0 || ionsrq(device, &poll_on_srq) != 0) std::exit(2);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(GpibEndToEnd, ListenerSearchFindsTheConfiguredDevices) {
    const INST id = iopen("gpib0");
    ASSERT_GT(id, 0) << igeterrno();
    ASSERT_EQ(itimeout(id, 5000), 0);
    int controller = -1;
    ASSERT_EQ(igpibbusstatus(id, VORN_GPIB_STATUS_ADDRESS, &controller), 0);
    EXPECT_EQ(controller, 0);
    int lines = 0;
    ASSERT_EQ(igpibatnctl(id, 1), 0);
    ASSERT_EQ(igpibbusstatus(id, VORN_GPIB_STATUS_LINES, &lines), 0);
    EXPECT_NE(lines & 2, 0);  // someone is on the cable
    ASSERT_EQ(igpibatnctl(id, 0), 0);

    std::vector<int> found;
    // Addresses end at 30, since 0x20 + 31 would be 0x3f, the unlisten command.
    for (int pad = 0; pad <= 30; ++pad) {
        if (pad == controller) continue;
        // Unlisten first clears the listener of the previous round, then the controller becomes
        // talker and pad the one listener. For pad 22 and controller 0 the bytes are 0x3f, 0x40,
        // 0x36.
        const char probe[3] = {0x3f, static_cast<char>(0x40 + controller),
                               static_cast<char>(0x20 + pad)};
        ASSERT_EQ(igpibsendcmd(id, probe, 3), 0);
        // While ATN is set, all devices take part in the handshake. Only after it is dropped does
        // the line state tell whether the addressed pad has a listener.
        ASSERT_EQ(igpibatnctl(id, 0), 0);
        ASSERT_EQ(igpibbusstatus(id, VORN_GPIB_STATUS_LINES, &lines), 0);
        if ((lines & 2) != 0) found.push_back(pad);
    }
    EXPECT_EQ(found, (std::vector<int>{22, 23, 24}));
}

}  // namespace
