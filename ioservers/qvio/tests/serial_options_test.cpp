// The RS-232 object's port settings: the option parser over a table of names, and the
// settings applied to a session of the programmable test driver posing as a serial interface.
#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <vorn_driver.h>

#include "comscript.h"
#include "com_testing.h"
#include "serial_options.h"
#include "testdrv_control.h"

// Checks serial port settings in two stages: parsing options out of a connection name into a
// VornData, and sending a VornData's settings to an open session. The parsing tests need no
// library, only a record whose six settings are compared with expected numbers. The sending tests
// share one loaded library and one handle to the test driver, while each test has its own session
// and its own copy of the settings. What was sent is read back from the driver's record of calls,
// so that record has to be reset before each ApplySerialOptions call whose requests are compared.
COM_MODULE()

namespace {

using qvio::VornData;

// Expected values are written by position, so the field order matters: baud, parity, size, stop,
// handshake, duplex. It differs from the order in which the settings are sent, where stop and
// handshake come before size.
struct Settings {
    LONG baud, parity, size, stop, handshake, duplex;
    bool operator==(const Settings&) const = default;
};

Settings settings_of(const VornData& d) {
    return {d.BaudRate, d.Parity, d.CharacterSize, d.StopBits, d.HandShake, d.Duplex};
}

std::ostream& operator<<(std::ostream& out, const Settings& s) {
    return out << s.baud << "," << s.parity << "," << s.size << "," << s.stop << "," << s.handshake
               << "," << s.duplex;
}

// Baud and size are plain numbers, the other four are codes: ODD is 2 and EVEN is 3, STOP=2 is
// stored as 3, DTR_DSR as 4 and FULL as 2. These must equal what a new VornData holds, because the
// rejected cases compare against them.
constexpr Settings kDefaults{9600, 1, 8, 1, 1, 1};

TEST(QvioSerialOptions, KeywordsAnywhereValuesFromTheirListsOnly) {
    const struct {
        const char* name;
        const char* library_name;
        Settings expected;
    } cases[] = {
        {"COM1", "COM1", kDefaults},
        {"com1::baud=19200,parity=even", "COM1", {19200, 3, 8, 1, 1, 1}},
        {"COM2::PARITY=ODD::BAUD=300", "COM2", {300, 2, 8, 1, 1, 1}},
        {"ASRL1::INSTR", "ASRL1", kDefaults},
        {"ASRL1::INSTR::SIZE=7", "ASRL1", {9600, 1, 7, 1, 1, 1}},
        {"ASRL1::INSTRSIZE=7", "ASRL1", kDefaults},  // no "::" after INSTR: no options
        {"COM1:: b a u d = 4 8 0 0 ,\tSTOP = 2", "COM1", {4800, 1, 8, 3, 1, 1}},
        {"COM1::STOP=1,HANDSHAKE=DTR_DSR,DUPLEX=FULL", "COM1", {9600, 1, 8, 1, 4, 2}},
        {"COM1::HANDSHAKE:XON_XOFF;DUPLEX/HALF;PARITY:EVEN", "COM1", {9600, 3, 8, 1, 2, 1}},
        {"COM1::HANDSHAKE=RTS_CTS,SIZE=5", "COM1", {9600, 1, 5, 1, 3, 1}},
        // Values not in their lists leave the settings as they were.
        {"COM1::PARITY=MARK,SIZE=9,STOP=3,HANDSHAKE=ON,DUPLEX=BOTH", "COM1", kDefaults},
        {"COM1::PARITY=EVENS,SIZE=77", "COM1", kDefaults},
        {"COM1::BAUD=-300", "COM1", kDefaults},
        {"COM1::BAUD=+300", "COM1", kDefaults},
        {"COM1::BAUD=0", "COM1", kDefaults},
        {"COM1::BAUD=12AB", "COM1", kDefaults},
        {"COM1::BAUD=2147483647", "COM1", {2147483647, 1, 8, 1, 1, 1}},
        {"COM1::BAUD=2147483648", "COM1", kDefaults},
        {"COM1::BAUD=99999999999999999999999", "COM1", kDefaults},
        {"COM1::BAUD=", "COM1", kDefaults},
        {"COM1::BAUD", "COM1", kDefaults},
        {"COM1::", "COM1", kDefaults},
        {"", "", kDefaults},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new record for each case, so a value accepted by one case cannot hide a rejection in
        // the next.
        VornData data;
        const std::string given = c.name;
        // The returned name is the upper-cased part before the first "::", so
        // "com1::baud=19200,parity=even" gives "COM1".
        EXPECT_EQ(qvio::ParseSerialOptions(given, data), c.library_name);
        EXPECT_EQ(settings_of(data), c.expected);
        EXPECT_EQ(given, c.name);  // the client's name is never changed
    }
}

TEST(QvioSerialOptions, AbsentOrBadValuesKeepEarlierSettings) {
    VornData data;
    qvio::ParseSerialOptions("COM1::BAUD=19200,PARITY=EVEN,SIZE=7", data);
    // Parsing again does not go back to the defaults: the two bad values leave 19200 and 3, and
    // SIZE, not mentioned here, stays 7.
    qvio::ParseSerialOptions("COM1::BAUD=fast,PARITY=?", data);
    EXPECT_EQ(settings_of(data), (Settings{19200, 3, 7, 1, 1, 1}));
}

// The library over the test driver: interface "tst" answers interface type 3 (serial). The
// library stays loaded for the whole suite, as in a client process.
class QvioApplySerialOptions : public ::testing::Test {
protected:
    using Requests = std::vector<std::pair<int32_t, int32_t>>;

    static void SetUpTestSuite() {
        hive_ = new comscript::TemporaryHive;
        std::ofstream(hive_->folder() + "/HKEY_LOCAL_MACHINE.reg")
            << "Windows Registry Editor Version 5.00\n\n"
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion]\n"
            << "\"BaseDir\"=\"" VORN_LIB_DIR "\"\n\n"
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\Params]\n"
            << "\"testdrv\"=\"LU Name Unused Num1 Num2 P1\"\n\n"
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\INTF0]\n"
            << "\"Interface\"=\"testdrv\"\n\"LU\"=\"7\"\n\"Name\"=\"tst\"\n";
        setenv("VORN_LIBRARY", VORN_LIBRARY, 1);
        library_ = new VornData;
        // Opening a shared object that is already loaded yields the same copy, so the control
        // functions reach the state of the driver the library uses, provided both load the same
        // file.
        driver_ = dlopen(TESTDRV_PATH, RTLD_NOW | RTLD_LOCAL);
    }
    static void TearDownTestSuite() {
        delete hive_;  // the library read it when it was loaded
        hive_ = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(library_->LoadIoLibrary(), S_OK);
        ASSERT_NE(driver_, nullptr);
        // The interface type has to be in place before iopen, so that the session is opened on a
        // serial interface.
        control<decltype(testdrv_control_set_types)>("set_types")(3, 1, 0);
        session_ = library_->VornEntryTable.iopen("tst");
        ASSERT_GT(session_, 0);
        // Reset after iopen, so that calls made while opening do not show up among a test's
        // requests.
        control<decltype(testdrv_control_reset)>("reset")();
        // The tests change only data_, so library_ keeps its initial settings and each test starts
        // from the defaults.
        for (auto field : {&VornData::BaudRate, &VornData::Parity, &VornData::CharacterSize,
                           &VornData::StopBits, &VornData::HandShake, &VornData::Duplex})
            data_.*field = library_->*field;
        // With the entry table copied, data_ can make driver calls without loading the library
        // itself.
        data_.VornEntryTable = library_->VornEntryTable;
    }
    void TearDown() override {
        // session_ is still 0 when an assertion stopped SetUp before iopen; TearDown runs even
        // then.
        if (session_) library_->VornEntryTable.iclose(session_);
    }
    // F is the type of the declared control function and name its part after "testdrv_control_".
    // The two must belong together, since the cast accepts any pairing.
    template <class F>
    static F* control(const char* name) {
        return reinterpret_cast<F*>(
            dlsym(driver_, (std::string("testdrv_control_") + name).c_str()));
    }
    // The (request, value) pairs of the serial-control calls the driver saw, in order.
    static Requests requests() {
        Requests seen;
        testdrv_call call{};
        auto find = control<decltype(testdrv_control_find_call)>("find_call");
        // The index counts ioctl calls only, and the first non-zero result marks the end of the
        // record.
        for (int i = 0; find("ioctl", i, &call) == 0; ++i) {
            if (call.opcode != VORN_IOCTL_SERIAL_CONTROL) continue;
            int32_t block[2];
            std::memcpy(block, call.data, sizeof block);
            seen.emplace_back(block[0], block[1]);
        }
        return seen;
    }

    static inline comscript::TemporaryHive* hive_ = nullptr;
    static inline VornData* library_ = nullptr;
    static inline void* driver_ = nullptr;
    VornData data_;  // the settings of one test, over the suite's library
    INST session_ = 0;
};

TEST_F(QvioApplySerialOptions, SendsEverySettingInOrder) {
    qvio::ApplySerialOptions(data_, session_);
    // Codes are translated on the way out: parity 1 goes as 0 and handshake 1 as 0, while baud and
    // size go unchanged.
    EXPECT_EQ(requests(), (Requests{{1, 9600}, {2, 0}, {3, 1}, {5, 0}, {4, 8}, {12, 1}}));

    control<decltype(testdrv_control_reset)>("reset")();
    qvio::ParseSerialOptions(
        "COM1::BAUD=19200,PARITY=ODD,STOP=2,HANDSHAKE=DTR_DSR,SIZE=7,DUPLEX=FULL", data_);
    qvio::ApplySerialOptions(data_, session_);
    // STOP=2, stored as 3, is sent as 2, and handshake 4 as 3.
    EXPECT_EQ(requests(), (Requests{{1, 19200}, {2, 2}, {3, 2}, {5, 3}, {4, 7}, {12, 2}}));

    control<decltype(testdrv_control_reset)>("reset")();
    // Parity is not a plain offset: stored 1, 2 and 3 are sent as 0, 2 and 1. The fields not set
    // here keep the values parsed above.
    data_.Parity = 3;
    data_.HandShake = 3;
    qvio::ApplySerialOptions(data_, session_);
    EXPECT_EQ(requests(), (Requests{{1, 19200}, {2, 1}, {3, 2}, {5, 2}, {4, 7}, {12, 2}}));
}

TEST_F(QvioApplySerialOptions, SettingsOutsideTheirListsSendNothing) {
    data_.Parity = 0;
    data_.StopBits = 2;  // one and a half: the driver has no such framing
    data_.HandShake = 5;
    data_.CharacterSize = 9;
    data_.Duplex = 3;
    qvio::ApplySerialOptions(data_, session_);
    // Each setting is judged by itself: five are skipped, yet the baud rate, still at its default,
    // is sent.
    EXPECT_EQ(requests(), (Requests{{1, 9600}}));
}

}  // namespace
