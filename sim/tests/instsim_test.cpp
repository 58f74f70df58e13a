// instsim started as a process: its TCP ports, pseudo-terminals and control socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "instsim_process.h"

extern char** environ;

using namespace std::chrono;
using instsim::Fd;
using namespace instsim::testing;

namespace {

Fd open_pty(const std::string& link) {
    Fd fd(::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_TRUE(fd) << link;
    return fd;
}

}  // namespace

TEST(Instsim, TcpRoundTrip) {
    Instsim sim("instrument chamber chamber\ntcp 0 chamber\n");
    ASSERT_NE(sim.output().find("ready"), std::string::npos) << sim.output();
    const Fd client = connect_tcp(sim.port("chamber"));
    send_all(client.get(), "= TEMP 25\r");
    EXPECT_EQ(read_reply(client.get()), "OK\r\n");
    send_all(client.get(), "? TEMP\r*IDN?\r");
    EXPECT_EQ(read_reply(client.get(), 2),
              "25\r\nQUENVARDT SIM,CHAMBER CONTROLLER,000001,1.00\r\n");
    EXPECT_EQ(sim.control("chamber received?"), "= TEMP 25\\r? TEMP\\r*IDN?\\r");
}

TEST(Instsim, PseudoTerminalIsRawAndSurvivesReopen) {
    Instsim sim("instrument board sbc\npty board board\ntcp 0 board\n");
    const auto& link = sim.link("board");
    EXPECT_EQ(link, sim.run_dir() + "/board");
    {
        const Fd line = open_pty(link);
        termios mode{};
        ASSERT_EQ(tcgetattr(line.get(), &mode), 0);
        EXPECT_FALSE(mode.c_lflag & (ECHO | ICANON | ISIG));
        EXPECT_FALSE(mode.c_iflag & (ICRNL | INLCR | IGNCR | IXON));
        EXPECT_FALSE(mode.c_oflag & OPOST);
        send_all(line.get(), "DAC  3,1.25\r*IDN?\r");
        // Raw: no echo of what was sent, no CR turned into LF.
        EXPECT_EQ(read_reply(line.get()), "Vantu Engineering,P/N_12,R2.1,P1.4,07/0415\r\n");
    }
    const Fd again = open_pty(link);
    send_all(again.get(), "DAC?  3\r");
    EXPECT_EQ(read_reply(again.get()), "1.25000,1.00000,0.00000,\r\n");
    // The same board answers on TCP.
    const Fd client = connect_tcp(sim.port("board"));
    send_all(client.get(), "DAC?  3\n");
    EXPECT_EQ(read_reply(client.get()), "1.25000,1.00000,0.00000,\r\n");
}

TEST(Instsim, Rs485UnitsShareOnePseudoTerminal) {
    Instsim sim(
        "instrument one chamber address=1 rs485=yes set.ID=first\n"
        "instrument two chamber address=2 rs485=yes set.ID=second\n"
        "pty rs485 one two\n");
    const Fd line = open_pty(sim.link("one"));
    send_all(line.get(), ">02 ? ID\r>03 ? ID\r? ID\r>01 ? ID\r");
    EXPECT_EQ(read_reply(line.get(), 2), "<02:second\r\n<01:first\r\n");
}

TEST(Instsim, SplitReplyArrivesInPiecesWithTheGap) {
    Instsim sim("instrument chamber chamber set.MSG=0123456789\ntcp 0 chamber\n");
    EXPECT_EQ(sim.control("chamber split 2 400"), "OK");
    const Fd client = connect_tcp(sim.port("chamber"));
    const auto start = steady_clock::now();
    send_all(client.get(), "? MSG\r");
    const auto first = read_until(client.get(), [](const std::string& s) { return !s.empty(); });
    EXPECT_EQ(first, "012345");
    const auto rest = read_reply(client.get());
    EXPECT_GE(steady_clock::now() - start, milliseconds(400));
    EXPECT_EQ(first + rest, "0123456789\r\n");
}

TEST(Instsim, DelayAndSilence) {
    Instsim sim("instrument gen generic\ntcp 0 gen\n");
    const Fd client = connect_tcp(sim.port("gen"));
    EXPECT_EQ(sim.control("gen delay 300"), "OK");
    const auto start = steady_clock::now();
    send_all(client.get(), "ECHO late\r");
    EXPECT_EQ(read_reply(client.get()), "late\r\n");
    EXPECT_GE(steady_clock::now() - start, milliseconds(300));
    EXPECT_EQ(sim.control("gen delay 0"), "OK");
    EXPECT_EQ(sim.control("gen mute on"), "OK");
    send_all(client.get(), "ECHO lost\r");
    EXPECT_TRUE(sim.await_control("gen received?", "ECHO late\\rECHO lost\\r"));
    EXPECT_EQ(sim.control("gen mute off"), "OK");
    send_all(client.get(), "ECHO heard\r");
    EXPECT_EQ(read_reply(client.get()), "heard\r\n");  // nothing came for the muted one
}

TEST(Instsim, DroppedConnectionAndReconnect) {
    Instsim sim("instrument chamber chamber\ntcp 0 chamber\n");
    const Fd client = connect_tcp(sim.port("chamber"));
    send_all(client.get(), "= A 1\r");
    EXPECT_EQ(read_reply(client.get()), "OK\r\n");
    EXPECT_EQ(sim.control("chamber drop"), "OK");
    char byte;
    pollfd p{client.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    EXPECT_EQ(::read(client.get(), &byte, 1), 0);  // the peer closed
    const Fd again = connect_tcp(sim.port("chamber"));
    send_all(again.get(), "? A\r");
    EXPECT_EQ(read_reply(again.get()), "1\r\n");
}

TEST(Instsim, MeterProbesTheBoardAndPowerCycleRestoresTheEeprom) {
    Instsim sim(
        "instrument board sbc\ninstrument dvm meter board=board probe=2\n"
        "tcp 0 board\ntcp 0 dvm\n");
    const Fd board = connect_tcp(sim.port("board"));
    const Fd meter = connect_tcp(sim.port("dvm"));
    EXPECT_EQ(sim.control("board dac-error 2 1 0"), "OK");
    send_all(board.get(), "DAC  2,1.25\rDAC?  2\r");  // its answer says the setting is made
    EXPECT_EQ(read_reply(board.get()), "1.25000,1.00000,0.00000,\r\n");
    send_all(meter.get(), "data?\r");
    EXPECT_EQ(read_reply(meter.get()), "+1.25002E+00\r\n");
    EXPECT_EQ(sim.control("dvm probe 5"), "OK");
    EXPECT_EQ(sim.control("dvm readings 0.49 1.98"), "OK");
    send_all(meter.get(), "data?\rdata?\r");
    EXPECT_EQ(read_reply(meter.get(), 2), "+4.90000E-01\r\n+1.98000E+00\r\n");
    send_all(board.get(), "DAC  2,1.0,1.01,0.0\rDAC?  2\r");
    EXPECT_EQ(read_reply(board.get()), "1.00000,1.01000,0.00000,\r\n");
    EXPECT_EQ(sim.control("board power-cycle"), "OK");
    send_all(board.get(), "DAC?  2\r");
    EXPECT_EQ(read_reply(board.get()), "0.00000,1.00000,0.00000,\r\n");
    EXPECT_EQ(sim.control("board plug out"), "OK");
    EXPECT_EQ(sim.control("list"), "board dvm");
    EXPECT_EQ(sim.control("nobody delay 1"), "ERROR: no instrument named nobody");
    EXPECT_EQ(sim.control("board fly").substr(0, 5), "ERROR");
}

TEST(Instsim, StopsCleanlyOnSigtermAndRemovesItsFiles) {
    Instsim sim("instrument x generic\npty line x\ncontrol ctl\n");
    const auto link = sim.link("x");
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    ASSERT_EQ(::lstat((sim.run_dir() + "/ctl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the control socket is the user's alone";
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_NE(::lstat(link.c_str(), &st), 0);
    EXPECT_NE(::lstat((sim.run_dir() + "/ctl").c_str(), &st), 0);
}

TEST(Instsim, BadConfigurationFailsWithAMessage) {
    Instsim sim("instrument x oven\n");
    EXPECT_EQ(sim.output(), "");
    EXPECT_EQ(sim.stop(), 1);
}

TEST(Instsim, PortInUseFailsAndLeavesNoSymlinkBehind) {
    Fd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken.get(), 1), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    Instsim sim("instrument x generic\npty line x\ntcp " + std::to_string(ntohs(address.sin_port)) +
                " x\n");
    EXPECT_EQ(sim.stop(), 1);
    struct stat st {};
    EXPECT_NE(::lstat((sim.run_dir() + "/line").c_str(), &st), 0);
}
