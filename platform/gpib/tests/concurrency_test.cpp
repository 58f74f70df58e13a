// Calls from many threads at once: each blocks only itself, and others can wake it.
#include "gpib_fixture.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace gpib::test {
namespace {

constexpr int kClients = 6;

class Concurrency : public BusTest {
protected:
    void SetUp() override {
        std::string config = "board 0\n";
        for (int pad = 1; pad <= kClients; ++pad)
            config +=
                "device D" + std::to_string(pad) + " pad=" + std::to_string(pad) + " kind=echo\n";
        load_bus(config);
    }
};

TEST_F(Concurrency, ClientsOnOneBoardEachGetTheirOwnReplies) {
    std::atomic<int> mismatches{0};
    std::vector<std::thread> clients;
    for (int pad = 1; pad <= kClients; ++pad) {
        clients.emplace_back([&, pad] {
            const int ud = gpib.ibdev(0, pad, 0, T10s, 1, 0);
            for (int round = 0; round < 200; ++round) {
                const std::string message = std::to_string(pad) + ":" + std::to_string(round);
                gpib.ibwrt(ud, message.data(), static_cast<long>(message.size()));
                if ((gpib.ThreadIbsta() & ERR) || gpib.ThreadIbcnt() != int(message.size()))
                    ++mismatches;
                char buffer[32];
                gpib.ibrd(ud, buffer, sizeof buffer);
                const std::string reply(buffer, static_cast<std::size_t>(gpib.ThreadIbcnt()));
                if (reply != message || !(gpib.ThreadIbsta() & END)) ++mismatches;
                (void)gpib.status();  // the shared word is read while others write it
            }
            gpib.ibonl(ud, 0);
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(Concurrency, ServiceRequestsWakeTheirWaitersAndNoOthers) {
    std::vector<int> statuses(kClients, 0);
    std::vector<std::thread> waiters;
    for (int pad = 1; pad <= kClients; ++pad) {
        waiters.emplace_back([&, pad] {
            const int ud = gpib.ibdev(0, pad, 0, T10s, 1, 0);
            statuses[static_cast<std::size_t>(pad - 1)] = gpib.ibwait(ud, TIMO | RQS);
            char polled = 0;
            gpib.ibrsp(ud, &polled);
            if (polled != (0x40 | pad)) statuses[static_cast<std::size_t>(pad - 1)] = ERR;
        });
    }
    for (int pad = 1; pad <= kClients; ++pad) gpib.GpibSimRequestService(0, pad, -1, pad);
    for (auto& waiter : waiters) waiter.join();
    for (int pad = 1; pad <= kClients; ++pad)
        EXPECT_EQ(statuses[static_cast<std::size_t>(pad - 1)] & (RQS | TIMO | ERR), RQS) << pad;
}

TEST_F(Concurrency, WaitingForSrqDoesNotHoldUpTransfers) {
    std::atomic<int> waited{0};
    std::thread waiter([&] {
        gpib.ibtmo(0, T10s);
        waited = gpib.ibwait(0, TIMO | SRQI);
    });
    const int ud = gpib.ibdev(0, 2, 0, T10s, 1, 0);
    for (int round = 0; round < 20; ++round) {
        gpib.ibwrt(ud, "q", 1);
        char buffer[4];
        ASSERT_EQ(gpib.ibrd(ud, buffer, sizeof buffer) & ERR, 0);
    }
    gpib.GpibSimRequestService(0, 3, -1, 0);
    waiter.join();
    EXPECT_EQ(waited & (SRQI | TIMO), SRQI);
}

TEST_F(Concurrency, IbstopEndsAReadInProgressWithEabo) {
    const int ud = gpib.ibdev(0, 1, 0, TNONE, 1, 0);
    const int other = gpib.ibdev(0, 2, 0, TNONE, 1, 0);
    EXPECT_EQ(gpib.ibstop(ud) & ERR, 0) << "nothing in progress";
    std::atomic<int> status{0};
    std::atomic<int> error{-1};
    std::thread reader([&] {
        char buffer[4];
        status = gpib.ibrd(ud, buffer, sizeof buffer);  // never answered: no time limit
        error = gpib.ThreadIberr();
    });
    // The read's start cannot be observed; ibstop reports when it found one to end.
    EXPECT_EQ(gpib.ibstop(other) & ERR, 0) << "another descriptor's read is left alone";
    while (!(gpib.ibstop(ud) & ERR)) std::this_thread::yield();
    EXPECT_EQ(gpib.ThreadIberr(), EABO);
    reader.join();
    EXPECT_EQ(status & (ERR | TIMO), ERR);
    EXPECT_EQ(error.load(), EABO);

    // The board is free again.
    EXPECT_EQ(gpib.ibwrt(other, "x", 1) & ERR, 0);
}

TEST_F(Concurrency, ABlockedReadHoldsOnlyTransfersAndEndsWithTheBus) {
    const int ud = gpib.ibdev(0, 1, 0, TNONE, 1, 0);
    std::atomic<int> status{0};
    std::atomic<int> error{-1};
    std::thread reader([&] {
        char buffer[4];
        status = gpib.ibrd(ud, buffer, sizeof buffer);  // never answered: no time limit
        error = gpib.ThreadIberr();
    });
    // Settings and line reads do not wait for the board the read holds.
    const int other = gpib.ibdev(0, 2, 0, T1s, 1, 0);
    EXPECT_EQ(gpib.ibtmo(other, T3s) & ERR, 0);
    int value = 0;
    EXPECT_EQ(gpib.ibask(0, IbaPAD, &value) & ERR, 0);
    short lines = 0;
    EXPECT_EQ(gpib.iblines(0, &lines) & ERR, 0);
    ASSERT_EQ(gpib.GpibSimLoadConfig("/dev/null"), 0);
    reader.join();
    EXPECT_EQ(status & ERR, ERR);
    EXPECT_EQ(error.load(), EDVR);
}

// An asynchronous read is waited for, or stopped, from any thread; one still running when
// the bus is replaced ends with it, and the wait that sees it ends reports it.
TEST_F(Concurrency, AnAsynchronousReadIsEndedFromAnyThread) {
    const int ud = gpib.ibdev(0, 1, 0, TNONE, 1, 0);
    char buffer[8];
    ASSERT_EQ(gpib.ibrda(ud, buffer, sizeof buffer) & (ERR | CMPL), 0);
    std::atomic<int> waited{0};
    std::thread waiter([&] { waited = gpib.ibwait(ud, CMPL); });
    std::thread stopper([&] { EXPECT_EQ(gpib.ibstop(ud) & ERR, ERR); });
    stopper.join();
    waiter.join();
    EXPECT_NE(waited & CMPL, 0);

    ASSERT_EQ(gpib.ibrda(ud, buffer, sizeof buffer) & (ERR | CMPL), 0);
    ASSERT_EQ(gpib.GpibSimLoadConfig("/dev/null"), 0);  // returns: the transfer ended
    EXPECT_EQ(gpib.ibwait(ud, CMPL) & ERR, ERR) << "the descriptor went with the old bus";
}

}  // namespace
}  // namespace gpib::test
