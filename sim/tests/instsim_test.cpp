// instsim started as a process: its TCP ports, pseudo-terminals and control socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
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
#include <fstream>
#include <thread>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "instsim_process.h"

extern char** environ;

using namespace std::chrono;
using namespace std::literals;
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

TEST(Instsim, ACutReplyStopsMidwayAndClosesTheConnection) {
    Instsim sim("instrument gen generic\ntcp 0 gen\n");
    const Fd client = connect_tcp(sim.port("gen"));
    EXPECT_EQ(sim.control("gen cut 5"), "OK");
    EXPECT_EQ(sim.control("gen cut x"), "ERROR: cut takes a byte count");
    send_all(client.get(), "ECHO 0123456789\rECHO after\r");
    EXPECT_EQ(read_until(client.get(), [](const std::string&) { return false; }), "01234");
    const Fd again = connect_tcp(sim.port("gen"));
    send_all(again.get(), "ECHO whole\r");
    EXPECT_EQ(read_reply(again.get()), "whole\r\n") << "one reply is cut, not the next";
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

namespace {

// Resident memory of a process in kB, from /proc.
long resident_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

std::string expected_block(std::size_t n) {
    std::string block = "#" + std::to_string(std::to_string(n).size()) + std::to_string(n);
    for (std::size_t i = 0; i < n; ++i) block += static_cast<char>(i & 0xff);
    return block + "\r\n";
}

}  // namespace

// A client that asks for far more than it reads is held back by what it has not read:
// instsim's memory stays bounded, every reply still arrives whole and in order, and a
// stop request is heard at once.
TEST(Instsim, AFloodOfBlockQueriesIsServedInBoundedMemory) {
    Instsim sim("instrument x generic\ntcp 0 x\n");
    const Fd client = connect_tcp(sim.port("x"));
    std::string burst;
    while (burst.size() < 4000) burst += "DATA? 1000000\n";
    const std::size_t queries = burst.size() / 14;
    send_all(client.get(), burst);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_LT(resident_kb(sim.pid()), 64 * 1024);

    // Read a few blocks whole, byte for byte, then stop with the rest still owed.
    const std::string block = expected_block(1000000);
    for (int k = 0; k < 3; ++k) {
        std::string got(block.size(), '\0');
        for (std::size_t at = 0; at < got.size();) {
            pollfd p{client.get(), POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 5000), 1) << "block " << k << " stalled at " << at;
            const ssize_t n = ::recv(client.get(), got.data() + at, got.size() - at, 0);
            ASSERT_GT(n, 0);
            at += static_cast<std::size_t>(n);
        }
        EXPECT_TRUE(got == block) << "block " << k;
    }
    EXPECT_GT(queries, 200u);
    const auto asked = steady_clock::now();
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_LT(steady_clock::now() - asked, seconds(2));
}

// Each connection and each line assembles its own commands: bytes of one client never end up
// in another's command or reply, however the pieces interleave.
TEST(Instsim, ClientsInterleavingPartialLinesEachGetTheirOwnReply) {
    Instsim sim("instrument gen generic\ntcp 0 gen\npty line gen\n");
    Fd a = connect_tcp(sim.port("gen"));
    Fd b = connect_tcp(sim.port("gen"));
    const Fd line = open_pty(sim.link("gen"));
    struct Row {
        int client;
        std::string_view send, reply;  // reply: what that client then gets, whole
    };
    const int kA = a.get(), kB = b.get(), kLine = line.get();
    const Row rows[] = {
        {kA, "ECHO from-A", ""},
        {kB, "ECHO from-B\r", "from-B\r\n"},
        {kLine, "ECHO from-line", ""},
        {kB, "ECHO half", ""},
        {kA, " rest\r", "from-A rest\r\n"},
        {kB, "\n", "half\r\n"},
        {kA, "DATA? ", ""},
        {kLine, " too\r\n", "from-line too\r\n"},
        {kB, "ECHO in\r", "in\r\n"},  // the next query after a split one is still in step
        {kA, "3\n", "#13\x00\x01\x02\r\n"sv},
        {kA, "\nECHO next\r\n", "next\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.send));
        send_all(row.client, row.send);
        if (!row.reply.empty()) {
            EXPECT_EQ(read_reply(row.client, 1), row.reply);
        }
    }
    // Nothing else arrived on any of them: one more query each answers first.
    for (int client : {kA, kB, kLine}) {
        send_all(client, "*ESR?\r");
        EXPECT_EQ(read_reply(client), "0\r\n");
    }
    // A client that leaves mid-command takes its half with it.
    send_all(kA, "ECHO gone");
    a.reset();
    send_all(kB, "ECHO alone\r");
    EXPECT_EQ(read_reply(kB), "alone\r\n");
}

// Hundreds of clients that dawdle (half a command each, or replies left unread) neither
// delay nor garble the replies of a busy one.
TEST(Instsim, ManySlowClientsDoNotStarveTheRest) {
    Instsim sim("instrument gen generic\ntcp 0 gen\n");
    std::vector<Fd> slow;
    for (int i = 0; i < 300; ++i) {
        slow.push_back(connect_tcp(sim.port("gen")));
        send_all(slow.back().get(), i % 3 == 0 ? "DATA? 100000\rECHO slow" : "ECHO slow");
    }
    std::vector<std::string> typed(slow.size(), "slow");
    const Fd busy = connect_tcp(sim.port("gen"));
    for (std::size_t q = 0; q < 2000; ++q) {
        const std::string tag = std::to_string(q);
        send_all(busy.get(), "ECHO " + tag + "\r");
        ASSERT_EQ(read_reply(busy.get()), tag + "\r\n");
        if (q % 10 == 0) {
            send_all(slow[q % slow.size()].get(), "-");
            typed[q % slow.size()] += "-";
        }
    }
    for (std::size_t i = 0; i < slow.size(); ++i) {
        send_all(slow[i].get(), " " + std::to_string(i) + "\r");
        const std::string reply = read_until(slow[i].get(), [](const std::string& s) {
            return s.ends_with("\r\n") && s.find("slow") != std::string::npos;
        });
        EXPECT_TRUE(reply.ends_with(typed[i] + " " + std::to_string(i) + "\r\n"))
            << i << ": " << reply.substr(reply.size() - std::min<std::size_t>(reply.size(), 40));
    }
}

namespace {

// A sanitizer's allocator keeps freed memory in quarantine and dies rather than fail.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// CPU time a process has used so far (user and system), from /proc.
milliseconds cpu_time(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int field = 3; field < 14; ++field) fields >> skip;
    long long user = 0, system = 0;
    fields >> user >> system;
    return milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// The descriptor numbers a process has free below `limit`.
int free_descriptors(pid_t pid, int limit) {
    int used = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        used += std::stoi(entry.path().filename().string()) < limit;
    return limit - used;
}

int highest_descriptor(pid_t pid) {
    int highest = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    return highest;
}

bool still_running(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

}  // namespace

// Out of descriptors, a client waiting to be accepted costs no CPU: instsim waits until a
// descriptor frees and then serves it.
TEST(Instsim, OutOfDescriptorsAcceptWaitsWithoutSpinning) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer probes memory through descriptors of its own";
    Instsim sim("instrument gen generic\ntcp 0 gen\n");
    ASSERT_EQ(sim.control("list"), "gen");  // the control connection is made before the shortage
    const auto limit = static_cast<rlim_t>(highest_descriptor(sim.pid()) + 3);
    const rlimit lowered{limit, limit};
    ASSERT_EQ(::prlimit(sim.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
    std::vector<Fd> served;
    for (int left = free_descriptors(sim.pid(), static_cast<int>(lowered.rlim_cur)); left > 0;
         --left) {
        served.push_back(connect_tcp(sim.port("gen")));
        send_all(served.back().get(), "ECHO in\r");
        ASSERT_EQ(read_reply(served.back().get()), "in\r\n");
    }
    ASSERT_FALSE(served.empty());
    const Fd waiting = connect_tcp(sim.port("gen"));
    send_all(waiting.get(), "ECHO waited\r");
    const Fd also_waiting = connect_tcp(sim.port("gen"));
    const auto cpu_before = cpu_time(sim.pid());
    std::this_thread::sleep_for(seconds(1));  // the window the CPU time is measured over
    EXPECT_LT(cpu_time(sim.pid()) - cpu_before, milliseconds(250));
    char byte;
    EXPECT_EQ(::recv(waiting.get(), &byte, 1, MSG_DONTWAIT), -1) << "served without a descriptor";
    EXPECT_EQ(sim.control("list"), "gen") << "the control socket still answers";

    served.front().reset();
    EXPECT_EQ(read_reply(waiting.get()), "waited\r\n");
    send_all(served.back().get(), "ECHO still\r");
    EXPECT_EQ(read_reply(served.back().get()), "still\r\n");
    served.pop_back();
    send_all(also_waiting.get(), "ECHO last\r");
    EXPECT_EQ(read_reply(also_waiting.get()), "last\r\n");
    EXPECT_TRUE(still_running(sim.pid()));
}

// A reply that cannot be made for want of memory ends that client's connection; instsim and
// its other clients go on.
TEST(Instsim, AnAllocationFailureEndsOneClientNotInstsim) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator ends the process on a failure";
    Instsim sim("instrument gen generic\ntcp 0 gen\n");
    const Fd modest = connect_tcp(sim.port("gen"));
    send_all(modest.get(), "ECHO before\r");
    ASSERT_EQ(read_reply(modest.get()), "before\r\n");
    const long size_kb = [&] {
        std::ifstream status("/proc/" + std::to_string(sim.pid()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
        return -1L;
    }();
    ASSERT_GT(size_kb, 0);
    const rlimit lowered{static_cast<rlim_t>(size_kb + 1024) * 1024, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(sim.pid(), RLIMIT_AS, &lowered, nullptr), 0);

    const Fd greedy = connect_tcp(sim.port("gen"));
    send_all(greedy.get(), "DATA? 1048576\rDATA? 1048576\r");
    const std::string got = read_until(greedy.get(), [](const std::string&) { return false; });
    EXPECT_LT(got.size(), 2u * 1048586);
    char byte;
    EXPECT_EQ(::recv(greedy.get(), &byte, 1, MSG_DONTWAIT), 0) << "the connection ended";
    EXPECT_TRUE(still_running(sim.pid()));
    const Fd fresh = connect_tcp(sim.port("gen"));
    for (int client : {modest.get(), fresh.get()}) {
        send_all(client, "ECHO after\r");
        EXPECT_EQ(read_reply(client), "after\r\n");
    }
    EXPECT_EQ(sim.control("list"), "gen");
}

// Clients that ask for far more than they read hold instsim's memory to a bound: past it the
// ones holding most are closed, the others (and newcomers) are served.
TEST(Instsim, WhatClientsLeaveUnreadIsBounded) {
    Instsim sim("instrument gen generic\ntcp 0 gen\n");
    std::vector<Fd> greedy;
    for (int i = 0; i < 100; ++i) {
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int small = 4096;  // keeps what the kernel buffers for them small
        ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(sim.port("gen")));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        std::string asks;
        for (int k = 0; k < 4; ++k) asks += "DATA? 1048576\r";
        send_all(fd.get(), asks);
        greedy.push_back(std::move(fd));
    }
    const Fd modest = connect_tcp(sim.port("gen"));
    send_all(modest.get(), "ECHO served\r");
    EXPECT_EQ(read_reply(modest.get()), "served\r\n");
    if (!kSanitized) {
        EXPECT_LT(resident_kb(sim.pid()), 100 * 1024);  // 64 MiB and what surrounds it
    }
    std::size_t closed = 0;
    for (const auto& fd : greedy) {
        char buffer[65536];
        ssize_t n;
        while ((n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        }
        closed += n == 0 || (n < 0 && errno == ECONNRESET);
    }
    EXPECT_GT(closed, 0u);
    EXPECT_LT(closed, greedy.size());
}

// A control client that asks for long answers faster than it reads them is slowed, not
// served into unbounded memory, and still gets every answer whole.
TEST(Instsim, ControlAnswersWaitForTheirReader) {
    Instsim sim("instrument gen generic\ninstrument other generic\ntcp 0 gen\ntcp 0 other\n");
    const Fd client = connect_tcp(sim.port("gen"));
    send_all(client.get(), std::string(1 << 20, '\x01'));  // an overlong line: only recorded
    send_all(client.get(), "\rECHO in\r");
    ASSERT_EQ(read_reply(client.get()), "in\r\n");
    const std::string expected = sim.control("gen received?") + "\n";
    ASSERT_GT(expected.size(), 4'000'000u);

    const Fd control(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    (sim.run_dir() + "/instsim.ctl").copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(control.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    constexpr int kAsks = 24;
    std::string asks;
    for (int k = 0; k < kAsks; ++k) asks += "gen received?\n";
    send_all(control.get(), asks);
    const Fd other = connect_tcp(sim.port("other"));
    send_all(other.get(), "ECHO after\r");  // served in a round after the asks were read
    ASSERT_EQ(read_reply(other.get()), "after\r\n");
    if (!kSanitized) {
        EXPECT_LT(resident_kb(sim.pid()), 64 * 1024);
    }
    std::string answers;
    std::vector<char> buffer(1 << 20);
    for (std::ptrdiff_t lines = 0; lines < kAsks;) {
        pollfd p{control.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30'000), 1) << lines << " answers came";
        const ssize_t n = ::recv(control.get(), buffer.data(), buffer.size(), 0);
        ASSERT_GT(n, 0);
        lines += std::count(buffer.begin(), buffer.begin() + n, '\n');
        answers.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ASSERT_EQ(answers.size(), kAsks * expected.size());
    for (int k = 0; k < kAsks; ++k)
        EXPECT_TRUE(std::string_view(answers).substr(k * expected.size(), expected.size()) ==
                    expected)
            << k;
}

// A pseudo-terminal's client that leaves takes its unfinished command and its unread replies
// with it; its finished commands still act. The next client to open the line starts clean.
TEST(Instsim, APseudoTerminalClientThatLeavesTakesItsHalfAndItsReplies) {
    Instsim sim("instrument gen generic\npty line gen\n");
    struct Row {
        std::string_view control;  // set up before the first client
        std::string_view first;    // what the leaving client sends, reading nothing
        std::string_view next;     // what the next client sends...
        std::string_view reply;    // ...and all it then gets first
    };
    const Row rows[] = {
        {"", "ECHO secret", "ECHO mine\r", "mine\r\n"},
        {"", "*IDN?\r", "ECHO mine\r", "mine\r\n"},
        {"", "DATA? 200000\r", "ECHO mine\r", "mine\r\n"},  // more than the line buffers
        {"gen delay 300", "ECHO late\r", "ECHO mine\r", "mine\r\n"},
        {"", "*SRE 16\rECHO gone\r", "*SRE?\r", "16\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.first));
        ASSERT_EQ(sim.control("gen delay 0"), "OK");
        if (!row.control.empty()) {
            ASSERT_EQ(sim.control(std::string(row.control)), "OK");
        }
        ASSERT_EQ(sim.control("gen clear-received"), "OK");
        {
            const Fd first = open_pty(sim.link("gen"));
            send_all(first.get(), row.first);
            std::string escaped;
            for (char c : row.first) escaped += c == '\r' ? "\\r"s : std::string(1, c);
            ASSERT_TRUE(sim.await_control("gen received?", escaped));
        }
        // The close is seen before the control socket's next answer.
        ASSERT_EQ(sim.control("list"), "gen");
        const Fd next = open_pty(sim.link("gen"));
        send_all(next.get(), row.next);
        EXPECT_EQ(read_reply(next.get()), row.reply);
    }
}

// Control clients that ask for long answers and never read count against the same bound as
// connections: past it the one holding most is closed, and the rest are still served.
TEST(Instsim, ControlClientsThatNeverReadAreBoundedTogether) {
    Instsim sim("instrument gen generic\ntcp 0 gen\n");
    ASSERT_EQ(sim.control("list"), "gen");
    const Fd client = connect_tcp(sim.port("gen"));
    send_all(client.get(), std::string(1 << 20, '\x01'));  // four bytes each when escaped
    send_all(client.get(), "\rECHO in\r");
    ASSERT_EQ(read_reply(client.get()), "in\r\n");

    std::vector<Fd> idle;
    for (int i = 0; i < 40; ++i) {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int small = 4096;
        ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        (sim.run_dir() + "/instsim.ctl").copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        send_all(fd.get(), "gen received?\ngen received?\n");
        pollfd p{fd.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "client " << i << " was not answered";
        idle.push_back(std::move(fd));
    }
    ASSERT_EQ(sim.control("list"), "gen");
    if (!kSanitized) {
        EXPECT_LT(resident_kb(sim.pid()), 100 * 1024);  // 64 MiB and what surrounds it
    }
    std::size_t closed = 0;
    for (const auto& fd : idle) {
        pollfd p{fd.get(), POLLIN, 0};
        closed += ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
    }
    EXPECT_GT(closed, 0u);
    EXPECT_LT(closed, idle.size());
    send_all(client.get(), "ECHO still\r");
    EXPECT_EQ(read_reply(client.get()), "still\r\n");
}

// A client that stops sending (shuts down its side, as a script piping commands does) still
// gets every reply it asked for, then the connection ends; its unfinished command goes.
TEST(Instsim, AClientDoneSendingStillGetsItsReplies) {
    Instsim sim("instrument gen generic\ntcp 0 gen\n");
    struct Row {
        std::string send, replies;
    };
    const Row rows[] = {
        {"ECHO one\r", "one\r\n"},
        {"ECHO one\rDATA? 300000\rECHO two\r", "one\r\n" + expected_block(300000) + "two\r\n"},
        {"ECHO one\nECHO half", "one\r\n"},
        {"ECHO half", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.send);
        const Fd client = connect_tcp(sim.port("gen"));
        send_all(client.get(), row.send);
        ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
        const std::string got = read_until(client.get(), [](const std::string&) { return false; });
        EXPECT_TRUE(got == row.replies) << got.size() << " bytes";
        char byte;
        EXPECT_EQ(::recv(client.get(), &byte, 1, MSG_DONTWAIT), 0) << "the connection ended";
    }
}
