// ScanBoard over a library of the test's own: a bus command that fails part-way through the
// probes ends the scan and keeps what was found before it.
#include <gtest/gtest.h>

#include <set>

#include "gpib_bus.h"

namespace {

// The fake bus: listeners at 5 and 22; the command probing `failing` fails.
struct FakeBus {
    std::set<int> listeners{5, 22};
    // No probed address is -1, so by default no command fails.
    int failing = -1;
    bool atn = false;
    int addressed = -1;
    std::vector<int> probed;
};
// Global because the library's entries are plain function pointers with no argument that could
// carry the fake.
FakeBus bus;

int atn_control(INST, int state) {
    bus.atn = state != 0;
    return 0;
}
int bus_status(INST, int request, int* result) {
    // With attention on, the answer is 0x02 whatever is addressed. With it off, the answer depends
    // on the address sent last: 5 gives 0x02, 6 gives 0.
    if (request != VORN_GPIB_STATUS_LINES) return 5;
    *result = (bus.atn || bus.listeners.count(bus.addressed)) ? 0x02 : 0;
    return 0;
}
int send_command(INST, const char* bytes, int length) {
    if (length != 3) return 5;
    // A listen address on the bus is 0x20 plus the device address, so a third byte of 0x25
    // addresses 5.
    bus.addressed = bytes[2] - 0x20;
    // Recorded before the failure is decided, so a failing probe is the last entry in the list.
    bus.probed.push_back(bus.addressed);
    return bus.addressed == bus.failing ? 17 : 0;
}
int no_error() {
    return 0;
}
const char* error_text(int) {
    return "";
}
void cause_error(INST, int, int) {}

class ScanBoard : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake outlives a test, so it is reset here; otherwise probes recorded by one test
        // would count in the next.
        bus = FakeBus{};
        qvio::VornEntries& v = data_.VornEntryTable;
        v.igpibatnctl = &atn_control;
        v.igpibbusstatus = &bus_status;
        v.igpibsendcmd = &send_command;
        v.igeterrno = &no_error;
        v.igeterrstr = &error_text;
        v.icauseerr = &cause_error;
        // The session fields are filled in by hand, since no session is opened. Address 21 is the
        // board's own, the one the scan has to leave out.
        data_.Session = 1;
        data_.SessionType = 1;
        data_.ControllerAddress = 21;
        data_.set_found("GPIB0", "gpib0");
    }
    std::vector<std::string> found() {
        std::vector<std::string> names;
        for (std::string name; scanner_.found().Next(&name) == 0;) names.push_back(name);
        return names;
    }

    qvio::VornData data_;
    ioservers::EventSource events_{nullptr, data_.Log};
    std::atomic<LONG> end_flag_{1};
    com::ComPtr<IInitialize> init_;
    class : public qvio::EventTarget {
        IUnknown* keep_alive() override { return nullptr; }
        void trace(const char16_t*) override {}
        void fire_srq(BYTE) override {}
        void fire_bus_interrupt(LONG, LONG) override {}
        int read_status_byte(INST, BYTE*) override { return 0; }
        void cause_error(INST, int) override {}
    } target_;
    // Declared last because its constructor takes the members above.
    qvio::GpibBus scanner_{data_, events_, target_, end_flag_, nullptr, init_};
};

TEST_F(ScanBoard, FindsTheListenersSkippingTheBoardsOwnAddress) {
    LONG count = 0;
    EXPECT_EQ(scanner_.ScanBoard(&count), S_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(found(), (std::vector<std::string>{"GPIB0::5::INSTR", "GPIB0::22::INSTR"}));
    // Addresses 0 to 30 make 31; without the board's own 21, 30 probes remain.
    EXPECT_EQ(bus.probed.size(), 30u);
    EXPECT_EQ(std::count(bus.probed.begin(), bus.probed.end(), 21), 0);
}

TEST_F(ScanBoard, ACommandFailureKeepsTheEarlierEntries) {
    // The probes run upwards, so 5 is found before 10 fails and 22 is not reached.
    bus.failing = 10;
    LONG count = 0;
    EXPECT_EQ(scanner_.ScanBoard(&count), HRESULT(0x80040500));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(found(), std::vector<std::string>{"GPIB0::5::INSTR"});
    EXPECT_EQ(bus.probed.back(), 10);

    // Failing before anything was found: the board stands for the bus.
    scanner_.found().Clear();
    bus = FakeBus{};
    // The first probe fails here, so no listener can come before it.
    bus.failing = 0;
    count = 0;
    EXPECT_EQ(scanner_.ScanBoard(&count), HRESULT(0x80040500));
    EXPECT_EQ(found(), std::vector<std::string>{"GPIB0"});
}

TEST(StringList, AppendsAtIndicesGrowsAndSkipsEmptySlots) {
    qvio::StringList list;
    EXPECT_EQ(list.Append(0, "a"), 0);
    EXPECT_EQ(list.Append(25, "z"), 0);
    EXPECT_EQ(list.Append(-1, "x"), -1);
    // Index 25 leaves slots 1 to 24 empty. Count gives the two filled slots, not 26, and Next goes
    // straight from "a" to "z".
    EXPECT_EQ(list.Count(), 2);
    std::string text;
    ASSERT_EQ(list.Next(&text), 0);
    EXPECT_EQ(text, "a");
    ASSERT_EQ(list.Next(&text), 0);
    EXPECT_EQ(text, "z");
    EXPECT_EQ(list.Next(&text), -1);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Next(&text), -1);
}

}  // namespace
