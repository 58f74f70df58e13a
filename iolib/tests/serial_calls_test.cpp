// The serial calls end to end: iopen("COM1") on the serial driver over a pseudo-terminal.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <vorn.h>

#include "m_vorn.h"
#include "session_fixture.h"

namespace {

using vorn::testing::intf_key;
using vorn::testing::vorn_key;

// The hive text names the library folder, lists in Params the values a serial interface key
// carries, and defines unit 1 as COM1 with the pseudo-terminal's path as its Port. That is how
// iopen("COM1") ends up on the test's own terminal.
std::string configuration(const std::string& port) {
    return vorn_key() + "\"BaseDir\"=\"" VORN_LIB_DIR "\"\n\n" + vorn_key("Params") +
           "\"serial\"=\"LU Name Unused Num1 Num2 Port\"\n\n" +
           intf_key(1, "serial", "\"LU\"=\"1\"\n\"Name\"=\"COM1\"\n\"Port\"=\"" + port + "\"");
}

class SerialCalls : public ::testing::Test {
protected:
    // The terminal side cannot be opened until grantpt and unlockpt have run on the master, and
    // the registry has to be loaded before iopen looks up COM1.
    void SetUp() override {
        ASSERT_GE(master_, 0);
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        // Raw mode keeps the line discipline from echoing input or rewriting bytes; with output
        // processing on, "ok\n" could reach the master as "ok\r\n".
        termios raw{};
        ASSERT_EQ(::tcgetattr(master_, &raw), 0);
        ::cfmakeraw(&raw);
        ASSERT_EQ(::tcsetattr(master_, TCSANOW, &raw), 0);
        registry_ =
            std::make_unique<vorn::testing::test_registry>(configuration(::ptsname(master_)));
        id_ = iopen("COM1");
        ASSERT_GT(id_, 0) << igeterrno();
    }
    // Sessions go first, while the master end and the registry folder still exist; the folder is
    // removed later, when registry_ is destroyed.
    void TearDown() override {
        vorn::close_all_sessions();
        ::close(master_);
    }

    int master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    std::unique_ptr<vorn::testing::test_registry> registry_;
    INST id_ = 0;
};

TEST_F(SerialCalls, SettingsGoToTheLineAndComeBack) {
    // Baud rate and handshake appear twice with different values, so a setting that merely
    // happened to be in force already cannot satisfy both rows.
    const struct {
        int request;
        int value;
    } settings[] = {{VORN_SERIAL_BAUD, 9600},   {VORN_SERIAL_BAUD, 115200},
                    {VORN_SERIAL_PARITY, 1},    {VORN_SERIAL_STOP_BITS, 2},
                    {VORN_SERIAL_DATA_BITS, 7}, {VORN_SERIAL_HANDSHAKE, 2},
                    {VORN_SERIAL_HANDSHAKE, 0}};
    for (const auto& s : settings) {
        SCOPED_TRACE(::testing::Message() << "request " << s.request << " value " << s.value);
        ASSERT_EQ(iserialctrl(id_, s.request, s.value), 0);
        int got = -1;
        ASSERT_EQ(iserialstat(id_, s.request, &got), 0);
        EXPECT_EQ(got, s.value);
    }
    EXPECT_EQ(iserialctrl(id_, VORN_SERIAL_DATA_BITS, 9), I_ERR_PARAMETER);
    EXPECT_EQ(iserialctrl(id_, 99, 1), I_ERR_NOT_SUPPORTED);
    EXPECT_EQ(iserialstat(id_, VORN_SERIAL_BAUD, nullptr), I_ERR_PARAMETER);
    int status = -1;
    EXPECT_EQ(iserialstat(id_, VORN_SERIAL_STATUS, &status), 0);
    EXPECT_EQ(status & 0x1e, 0);  // no line errors
}

TEST_F(SerialCalls, ModemLinesAndBreakWhereTheTerminalHasThem) {
    // A pseudo-terminal has no modem lines: the driver says so rather than pretend.
    EXPECT_EQ(iserialmclctrl(id_, 8192, 1), I_ERR_NOT_SUPPORTED);
    int state = -1;
    EXPECT_EQ(iserialmclstat(id_, 4096, &state), I_ERR_NOT_SUPPORTED);
    EXPECT_EQ(state, -1);  // untouched on failure
    EXPECT_EQ(iserialbreak(id_), 0);
    // The line still carries data afterwards.
    unsigned long count = 0;
    // The end flag is set and three bytes are sent, so the read on the master below has exactly
    // three to collect.
    ASSERT_EQ(iwrite(id_, "ok\n", 3, 1, &count), 0);
    char got[3] = {};
    ASSERT_EQ(::read(master_, got, 3), 3);
    EXPECT_EQ(std::string(got, 3), "ok\n");
}

}  // namespace
