// The session record over the GPIB library: binding, names, parsing, opening and reading on a
// simulated bus, and status that belongs to the calling thread.
#include "ni488_data.h"

#include "gpib_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace qvni488 {
namespace {

using gpib::test::BusTest;

// Widens byte by byte, which is right for the ASCII texts used here and not for other encodings.
std::u16string wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// Points the record at another library for one test.
class LibraryPath {
public:
    // The variable belongs to the whole process, so the object must exist before LoadNI488Library
    // runs. Its destructor removes the variable, and later tests run with it unset.
    explicit LibraryPath(const char* path) { setenv(gpib::kLibraryVariable, path, 1); }
    ~LibraryPath() { unsetenv(gpib::kLibraryVariable); }
};

TEST(Qvni488Binding, AMissingLibraryOrNameBindsNothing) {
    // Two paths give no usable library, and the two stubs each lack one name. A single missing
    // name fails the whole binding, so no module is kept and OpenDevice answers -1 instead of
    // calling into a half-bound library.
    for (const char* path :
         {"/nonexistent/libgpib32.so", "lib/libgpib32.so", STUB_NO_TRIGGERLIST, STUB_NO_IBERR}) {
        LibraryPath library(path);
        NI488Data data;
        EXPECT_EQ(data.LoadNI488Library(), E_FAIL) << path;
        EXPECT_FALSE(data.LibraryModule()) << path;
        EXPECT_EQ(data.OpenDevice(u"GPIB0::22"), -1) << path;
    }
}

TEST(Qvni488Binding, WithoutPerThreadStatusTheVariablesAnswer) {
    LibraryPath library(STUB_FULL);
    NI488Data data;
    ASSERT_EQ(data.LoadNI488Library(), S_OK);
    // The stub's ibclr fails with error 16. GetErrorText returns that number and fills in the
    // matching text, although this library has no per-thread calls to ask.
    const int status = data.calls().ibclr(32);
    std::string text;
    EXPECT_EQ(data.GetErrorText(status, &text), 16);
    EXPECT_EQ(text, "SRQ stuck in ON position");
    EXPECT_EQ(data.thread_status(), ERR);
}

TEST(Qvni488Binding, TheRealLibraryBindsOnce) {
    NI488Data data;
    ASSERT_EQ(data.LoadNI488Library(), S_OK);
    EXPECT_TRUE(data.LibraryModule());
    EXPECT_EQ(data.LoadNI488Library(), S_OK);
}

TEST(Qvni488Record, DefaultsAndInstanceNamesFollowTheLiveCount) {
    // Other records may be alive in the process, so the names are checked relative to the count
    // found here.
    const int before = NI488Data::live_records();
    auto first = std::make_unique<NI488Data>();
    auto second = std::make_unique<NI488Data>();
    EXPECT_EQ(first->Log.instance_name(), wide("NIGPIB" + std::to_string(before + 1)));
    EXPECT_EQ(second->Log.instance_name(), wide("NIGPIB" + std::to_string(before + 2)));
    first.reset();
    // With first gone, before + 1 records are live, so third is named before + 2, the same name
    // second already has. Instance names follow the live count and are not unique.
    NI488Data third;
    EXPECT_EQ(third.Log.instance_name(), wide("NIGPIB" + std::to_string(before + 2)));
    EXPECT_EQ(NI488Data::live_records(), before + 2);

    EXPECT_EQ(third.connection_name(), u"Not Connected");
    // The default is held as 2500, unrounded.
    EXPECT_EQ(third.Timeout, 2500);
    EXPECT_EQ(third.BufferSize, 1023);
    EXPECT_EQ(third.Device, -1);
    EXPECT_EQ(third.BoardNumber, -1);
    EXPECT_EQ(third.Connected, 0);
}

TEST(Qvni488Record, TimeoutRounding) {
    struct Case {
        int32_t milliseconds;
        int code;
        int32_t stored;
    };
    // A time is rounded up to the next step the library offers: 31 ms becomes code 9, which is 100
    // ms. Zero stays zero and means no limit, negative values count as 1 ms, and anything above
    // 30000 gets the longest step, 100000, even when more was asked for.
    const Case cases[] = {
        {0, 0, 0},
        {1, 5, 1},
        {-1, 5, 1},
        {INT32_MIN, 5, 1},
        {2, 6, 3},
        {3, 6, 3},
        {4, 7, 10},
        {10, 7, 10},
        {11, 8, 30},
        {30, 8, 30},
        {31, 9, 100},
        {100, 9, 100},
        {101, 10, 300},
        {300, 10, 300},
        {301, 11, 1000},
        {1000, 11, 1000},
        {1001, 12, 3000},
        {2500, 12, 3000},
        {3000, 12, 3000},
        {3001, 13, 10000},
        {10000, 13, 10000},
        {10001, 14, 30000},
        {30000, 14, 30000},
        {30001, 15, 100000},
        {INT32_MAX, 15, 100000},
    };
    for (const Case& c : cases) {
        const TimeoutSetting setting = NI488Data::round_timeout(c.milliseconds);
        EXPECT_EQ(setting.code, c.code) << c.milliseconds;
        EXPECT_EQ(setting.stored, c.stored) << c.milliseconds;
    }
}

TEST(Qvni488Record, ComposingConnectionNames) {
    struct Case {
        int board, primary, secondary;
        HRESULT result;
        const char* text;
    };
    // The board number is required; without it the text receives the error message instead of a
    // name. A secondary address of -1 is left out, and without a primary address the name is the
    // board alone, so the secondary 5 in the last row is dropped.
    const Case cases[] = {
        {-1, 22, -1, kIoError,
         "Must set Board Number and Primary Address before connecting without a name."},
        {0, 22, 3, S_OK, "GPIB0::22::3"},
        {1, 22, -1, S_OK, "GPIB1::22"},
        {2, -1, 5, S_OK, "GPIB2"},
    };
    for (const Case& c : cases) {
        NI488Data data;
        data.BoardNumber = c.board;
        data.PrimaryAddress = c.primary;
        data.SecondaryAddress = c.secondary;
        std::u16string text;
        EXPECT_EQ(data.ComposeConnectionName(&text), c.result);
        EXPECT_EQ(text, wide(c.text));
    }
}

class Qvni488Bus : public BusTest {
protected:
    void SetUp() override {
        // Board 0 sits at address 2 and board 1 at 0, so the controller address stored by an open
        // shows which board it used. DEV3 is the only device with a secondary address.
        load_bus(
            "board 0 pad=2 sc=yes timeout=11\n"
            "board 1 pad=0 sc=yes timeout=11\n"
            "device DEV3 pad=9 sad=4 kind=echo\n"
            "device ECHO pad=22 kind=echo\n"
            "device GEN board=1 pad=5 kind=generic\n");
        ASSERT_EQ(data.LoadNI488Library(), S_OK);
    }

    void expect_stored(int board, int primary, int secondary, int controller) {
        EXPECT_EQ(data.BoardNumber, board);
        EXPECT_EQ(data.PrimaryAddress, primary);
        EXPECT_EQ(data.SecondaryAddress, secondary);
        EXPECT_EQ(data.ControllerAddress, controller);
    }

    // Sends a message to ECHO, which sends it back.
    int echo(const std::string& message) {
        const int device = data.OpenDevice(u"GPIB0::22");
        // An EXPECT, because gtest's ASSERT macros return void and cannot be used in a function
        // that returns a value.
        EXPECT_GE(device, 0);
        // read_message takes no descriptor, so the record has to hold the device before a test
        // reads the echo back.
        data.Device = device;
        EXPECT_EQ(
            data.calls().ibwrt(device, message.data(), static_cast<long>(message.size())) & ERR, 0);
        return device;
    }

    NI488Data data;
};

TEST_F(Qvni488Bus, OpeningByAddressStoresWhatItOpened) {
    const int device = data.OpenDevice(u"gpib0::22::INSTR");
    // Device descriptors start at 32 and lower ones are boards, so this shows that a device was
    // opened. The lower-case prefix and the "::INSTR" suffix are both accepted.
    ASSERT_GE(device, 32);
    expect_stored(0, 22, -1, 2);
    const char* idn = "*IDN?\n";
    EXPECT_EQ(data.calls().ibwrt(device, idn, 6) & ERR, 0);

    // "GPIB1" is board 1 itself (no device at an address the name does not give); a missing
    // board opens nothing.
    const int board = data.OpenDevice(u"GPIB1");
    EXPECT_GE(board, 0);
    EXPECT_LT(board, 32) << "a board, not a device";
    expect_stored(1, -1, -1, 0);
    EXPECT_EQ(data.OpenDevice(u"GPIB3::5"), -1);
    // The failed open leaves the values of the last successful one, those of "GPIB1".
    expect_stored(1, -1, -1, 0);
}

TEST_F(Qvni488Bus, OpeningByDeviceNameAsksTheLibrary) {
    const int device = data.OpenDevice(u"DEV3");
    ASSERT_GE(device, 32);
    // The name holds no address, so 9 and 4 can only come from the library's configuration of
    // DEV3.
    expect_stored(0, 9, 4, 2);
    EXPECT_EQ(data.OpenDevice(u"NOSUCH"), -1);
}

TEST_F(Qvni488Bus, NamesThatWouldNameAnotherDeviceDoNotOpen) {
    // 4 + 191 + 4 characters make 199, the longest name accepted here; the first case below has
    // one zero more and is refused. The zeros still read as board 0.
    const std::u16string fits = u"GPIB" + std::u16string(191, u'0') + u"::22";
    ASSERT_EQ(fits.size(), 199u);
    EXPECT_GE(data.OpenDevice(fits), 32);
    // The second name has a zero character inside: its length of 10 is given so that the "2"
    // behind the zero is kept, and the literal is split so that this "2" does not join the escape.
    // In the third, U+0100 has a zero low byte, so cut down to bytes the name would end early, as
    // "GPIB0::2".
    const std::u16string cases[] = {
        u"GPIB" + std::u16string(192, u'0') + u"::22",
        std::u16string(u"GPIB0::2\0"
                       u"2",
                       10),
        u"GPIB0::2\u01002",
        u"DEV\u01033",
    };
    for (const std::u16string& name : cases) {
        // The successful open above stored board 0, so the number is reset each time to make any
        // store by a refused open visible.
        data.BoardNumber = -1;
        EXPECT_EQ(data.OpenDevice(name), -1) << name.size();
        EXPECT_EQ(data.BoardNumber, -1);
    }
}

TEST_F(Qvni488Bus, AProbeStoresNothing) {
    ASSERT_GE(data.OpenDevice(u"GPIB0::22"), 32);
    // The probe's findings come back in the returned struct. The record must keep describing
    // device 22 on board 0, which the check after it confirms.
    const OpenedDevice probe = data.probe_device(u"GPIB1::5");
    ASSERT_GE(probe.Device, 32);
    EXPECT_EQ(probe.BoardNumber, 1);
    EXPECT_EQ(probe.PrimaryAddress, 5);
    expect_stored(0, 22, -1, 2);
    EXPECT_EQ(data.probe_device(u"GPIB" + std::u16string(192, u'0') + u"::22").Device, -1);
}

TEST_F(Qvni488Bus, AReadEndsWithTheMessage) {
    struct Case {
        std::size_t length;
        int32_t buffer_size;
    };
    // Exactly one full block, several blocks, and buffer sizes that leave no room.
    for (const Case c : {Case{1022, 1023}, Case{3000, 1023}, Case{300, 1}, Case{40, 0},
                         Case{40, -7}, Case{5, 6}}) {
        std::string message;
        // Writes length - 1 letters, and the newline below completes the length. Each block keeps
        // one byte for the closing zero: 1022 bytes fill a 1023-byte buffer, and 3000 bytes need
        // two such blocks and 956 more.
        for (std::size_t i = 0; i + 1 < c.length; ++i)
            message.push_back(static_cast<char>('A' + i % 26));
        message.push_back('\n');
        echo(message);
        int status = 0;
        const ioservers::Reply read = data.read_message(c.buffer_size, &status);
        // Masking with both bits checks in one step that END is set and ERR is clear.
        EXPECT_EQ(status & (ERR | END), END) << c.length << " by " << c.buffer_size;
        EXPECT_EQ(std::string_view(read.data(), read.size()), message)
            << c.length << " by " << c.buffer_size;
        EXPECT_EQ(read.data()[read.size()], 0) << "the zero after the data";
    }
}

TEST_F(Qvni488Bus, ATimedOutReadAddsNothingAndSaysSo) {
    const int device = echo("ABC\n");
    int status = 0;
    const ioservers::Reply first = data.read_message(1023, &status);
    ASSERT_EQ(status & ERR, 0);
    EXPECT_EQ(std::string_view(first.data(), first.size()), "ABC\n");
    // The first read took the whole echo, so the next one can only time out. The short limit is
    // set after that first read, which keeps the test quick without putting the real reply at
    // risk.
    data.calls().ibtmo(device, T30ms);
    EXPECT_EQ(data.read_message(1023, &status).size(), 0u);
    std::string text;
    EXPECT_EQ(data.check_status(status, &text), kIoTimeout);
    EXPECT_EQ(text, "Timeout occurred");
}

TEST_F(Qvni488Bus, ErrorTextsFollowTheErrorNumber) {
    struct Case {
        int error;
        HRESULT result;
        const char* text;
    };
    // Only error 6 maps to the timeout result. Number 13 has a table entry of its own that reads
    // "Unknown Error", while numbers from 21 up lie past the table and get the longer text.
    const Case cases[] = {
        {0, kIoError, "System Error"},
        {2, kIoError, "No Listeners on the GPIB board"},
        {6, kIoTimeout, "Timeout occurred"},
        {13, kIoError, "Unknown Error"},
        {16, kIoError, "SRQ stuck in ON position"},
        {20, kIoError, "Table problem"},
        {21, kIoError, "Unknown Error has occurred!"},
        {25, kIoError, "Unknown Error has occurred!"},
    };
    for (const Case& c : cases) {
        // The simulator fails just the next call, so ibsic serves only to carry the error. The
        // same call without this setup succeeds after the loop.
        gpib.GpibSimFailNextCall(c.error);
        const int status = data.calls().ibsic(0);
        std::string text;
        EXPECT_EQ(data.check_status(status, &text), c.result) << c.error;
        EXPECT_EQ(text, c.text) << c.error;
    }
    std::string text;
    EXPECT_EQ(data.check_status(data.calls().ibsic(0), &text), S_OK);
    EXPECT_EQ(text, "No Error occurred.");
}

// The process-wide error and count belong to whichever thread called last; each record's
// answer must be its own thread's.
TEST_F(Qvni488Bus, StatusBelongsToTheCallingThread) {
    const int device = echo("12345\n");
    int status = 0;
    const ioservers::Reply read = data.read_message(1023, &status);
    // The failure comes after the read, so this thread now has a count of 6 and error ENOL for the
    // other thread to disturb.
    gpib.GpibSimFailNextCall(ENOL);
    const int failed = data.calls().ibsic(0);

    std::thread other([&] {
        // The second thread uses a record of its own but the same device descriptor. It moves 40
        // bytes and then fails with EARG, so both process-wide values differ from the first
        // thread's.
        NI488Data mine;
        ASSERT_EQ(mine.LoadNI488Library(), S_OK);
        const std::string message(40, 'x');
        mine.calls().ibwrt(device, message.data(), 40);
        char buffer[64];
        mine.calls().ibrd(device, buffer, sizeof buffer);
        gpib.GpibSimFailNextCall(EARG);
        mine.calls().ibsic(0);
    });
    other.join();
    // Confirms that the process-wide values really were overwritten; without this the checks below
    // would prove nothing.
    EXPECT_EQ(gpib.error(), EARG);
    EXPECT_EQ(gpib.count(), 40);

    EXPECT_EQ(std::string_view(read.data(), read.size()), "12345\n");
    EXPECT_EQ(status & ERR, 0);
    // Six is the length of "12345\n", this thread's own read, and not the 40 bytes of the other.
    EXPECT_EQ(data.thread_count(), 6);
    std::string text;
    EXPECT_EQ(data.GetErrorText(failed, &text), ENOL);
    EXPECT_EQ(text, "No Listeners on the GPIB board");
}

}  // namespace
}  // namespace qvni488
