// The handlers on real sessions: vorn32 loaded as the objects load it, serial sessions on
// instsim's pseudo-terminals, each bound to a target of the test's own.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "com_testing.h"
#include "event_targets.h"
#include "instsim_process.h"
#include "vorn_data.h"

// Opens two serial sessions on simulated instruments, sends a query on one, and checks that the
// interrupts raised there arrive at the target bound to that session and not at the other. SetUp
// writes a registry hive naming the two interfaces and loads the library through it; open() ties a
// target to a session and switches its interrupts on. The test waits on the target's events, then
// closes both sessions and unlists both targets before it compares the counters and the fired
// list.
COM_MODULE()

namespace {

using namespace std::chrono_literals;

// A target whose owner lives as long as the test: keeping alive needs no count.
class Target final : public qvio::EventTarget {
public:
    IUnknown* keep_alive() override {
        // The owner's AddRef and Release return fixed numbers, so the reference handed out here
        // does not prolong the target's life. The target has to stay in scope until it is
        // unlisted.
        owner_.AddRef();
        return &owner_;
    }
    void trace(const char16_t*) override {}
    void fire_srq(BYTE) override {}
    void fire_bus_interrupt(LONG reason, LONG) override { fired.push_back(reason); }
    int read_status_byte(INST, BYTE*) override { return 0; }
    void cause_error(INST, int) override {}
    std::vector<LONG> fired;  // read after the handler thread is done with the target

private:
    struct Owner final : IUnknown {
        HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
        ULONG AddRef() override { return 2; }
        ULONG Release() override { return 1; }
    } owner_;
};

class Handlers : public ::testing::Test {
protected:
    void SetUp() override {
        // The temporary stream is destroyed at the end of this statement, so the hive file is
        // complete before the library is loaded below.
        std::ofstream(hive_.folder() + "/HKEY_LOCAL_MACHINE.reg")
            << "Windows Registry Editor Version 5.00\n\n"
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion]\n\n"
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\Params]\n"
            << "\"serial\"=\"LU Name Unused Num1 Num2 Port\"\n\n"
            << interface(1, "COM7", device("a")) << interface(2, "COM8", device("b"));
        setenv("VORN_LIBRARY", VORN_LIBRARY, 1);
        ASSERT_EQ(data_.LoadIoLibrary(), S_OK);
    }
    void TearDown() override { unsetenv("VORN_LIBRARY"); }

    // The terminal behind instsim's link: a port parameter holds at most 20 characters.
    std::string device(const std::string& instrument) const {
        // canonical follows the link to the terminal itself, and throws if the link does not
        // exist.
        return std::filesystem::canonical(sim_.link(instrument)).string();
    }
    static std::string interface(int n, const std::string& name, const std::string& port) {
        return "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\INTF" +
               std::to_string(n) + "]\n\"Interface\"=\"serial\"\n\"LU\"=\"" + std::to_string(n) +
               "\"\n\"Name\"=\"" + name + "\"\n\"Port\"=\"" + port + "\"\n\n";
    }
    // A serial session with the handler and the interrupts the RS-232 object enables.
    INST open(const char* name, Target* target) {
        const qvio::VornEntries& v = data_.VornEntryTable;
        const INST session = v.iopen(name);
        EXPECT_GT(session, 0) << name << ": " << v.igeterrstr(v.igeterrno());
        // Listing and binding come before the handler is installed and the interrupts are enabled,
        // so an interrupt that arrives at once already finds its target.
        qvio::Rs232Objects().List(target);
        qvio::Rs232Objects().Bind(target, session);
        EXPECT_EQ(v.ionintr(session, &qvio::Rs232InterruptHandler), 0);
        EXPECT_EQ(v.isetintr(session, 16, 1), 0);
        EXPECT_EQ(v.isetintr(session, 20, 1), 0);
        return session;
    }

    instsim::testing::Instsim sim_{
        "instrument a generic\ninstrument b generic\n"
        "pty one a\npty two b\n"};
    comscript::TemporaryHive hive_;
    // Members are destroyed in reverse order, so this goes first, while the hive and the simulated
    // terminals still exist.
    qvio::VornData data_;
};

TEST_F(Handlers, SerialSignalsReachOnlyTheTargetOfTheirSession) {
    Target mine, other;
    // With both flags set, an interrupt is expected in interrupt_queue and in fired; the checks at
    // the end look at both.
    mine.interrupt_mechanisms = IO_Event_Queued | IO_Event_Fired;
    other.interrupt_mechanisms = IO_Event_Queued | IO_Event_Fired;
    const INST session = open("COM7", &mine);
    const INST idle = open("COM8", &other);
    const qvio::VornEntries& v = data_.VornEntryTable;
    unsigned long written = 0;
    ASSERT_EQ(v.iwrite(session, "*IDN?\n", 6, 1, &written), 0);
    LONG value = -1;
    EXPECT_TRUE(mine.transmit_empty.WaitAndDrain(&value, 5s));
    EXPECT_TRUE(mine.data_available.WaitAndDrain(&value, 5s));
    EXPECT_GT(value, 0) << "the bytes waiting";
    EXPECT_EQ(v.iclose(session), 0);
    EXPECT_EQ(v.iclose(idle), 0);
    qvio::Rs232Objects().Unlist(&mine);
    qvio::Rs232Objects().Unlist(&other);

    EXPECT_EQ(
        other.data_available.Count() + other.transmit_empty.Count() + other.interrupt_queue.Count(),
        0u);
    EXPECT_TRUE(other.fired.empty());
    LONG reason = 0, secondary = 0;
    ASSERT_TRUE(mine.interrupt_queue.Pop(&reason, &secondary, 0));
    // Either of the two interrupts enabled in open() may be the first in the queue; the test does
    // not fix their order.
    EXPECT_TRUE(reason == 16 || reason == 20) << reason;
    EXPECT_FALSE(mine.fired.empty());
}

}  // namespace
