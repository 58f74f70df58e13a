// The driver table's limit of 40 drivers and the names the loader refuses. The drivers
// folder here is the test's own, so these run in a process of their own.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <vorn.h>

#include "m_vorn.h"
#include "m_driver.h"
#include "session_fixture.h"

namespace {

namespace fs = std::filesystem;
using vorn::testing::intf_key;
using vorn::testing::vorn_key;

std::string drv_name(int n) {
    char name[8];
    std::snprintf(name, sizeof name, "drv%02d", n);
    return name;
}

class DriverTable : public ::testing::Test {
protected:
    // BaseDir is read once per process: one folder for the whole suite.
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "vorn-drivers-XXXXXX").string();
        base_ = ::mkdtemp(pattern.data());
        fs::create_directories(base_ / "drivers" / "sub");
        for (int n = 0; n <= 40; ++n)
            fs::copy_file(MANY_DRIVERS_SO, base_ / "drivers" / (drv_name(n) + ".so"));
        fs::copy_file(MANY_DRIVERS_SO, base_ / "drivers" / "sub" / "drv01.so");
    }
    static void TearDownTestSuite() { fs::remove_all(base_); }

    static std::string configuration() {
        std::string text = vorn_key() + "\"BaseDir\"=\"" + base_.string() + "\"\n\n" +
                           vorn_key("Aliases") + "\"up\"=\"../drivers/drv00\"\n" +
                           "\"sub\"=\"sub/drv01\"\n\n" + vorn_key("Params");
        for (const char* driver : {"\"../drivers/drv00\"", "\"sub/drv01\""})
            text += std::string(driver) + "=\"LU Name\"\n";
        for (int n = 0; n <= 40; ++n) text += "\"" + drv_name(n) + "\"=\"LU Name\"\n";
        text += "\n" + intf_key(50, "up", "\"LU\"=\"100\"\n\"Name\"=\"up\"") +
                intf_key(51, "sub", "\"LU\"=\"101\"\n\"Name\"=\"sub\"");
        for (int n = 0; n <= 40; ++n) {
            text += intf_key(n, drv_name(n),
                             "\"LU\"=\"" + std::to_string(n + 1) + "\"\n\"Name\"=\"d" +
                                 std::to_string(n) + "\"");
        }
        return text;
    }

    void TearDown() override { vorn::close_all_sessions(); }

    static inline fs::path base_;
    vorn::testing::test_registry registry{configuration()};
};

// First, while the table is empty, so that a full table cannot pass for a refusal.
TEST_F(DriverTable, NamesThatLeaveTheDriversFolderAreRefused) {
    EXPECT_EQ(iopen("up"), 0);
    EXPECT_EQ(igeterrno(), I_ERR_BAD_ADDRESS);
    EXPECT_EQ(iopen("sub"), 0);
    EXPECT_EQ(igeterrno(), I_ERR_BAD_ADDRESS);
    EXPECT_EQ(vorn::driver_table_count(), 0);
    EXPECT_GT(iopen("d0"), 0) << "while the plain name loads";
}

TEST_F(DriverTable, FortyFirstDriverIsNotFound) {
    for (int n = 0; n < 40; ++n) ASSERT_GT(iopen(("d" + std::to_string(n)).c_str()), 0) << n;
    EXPECT_EQ(vorn::driver_table_count(), 40);
    EXPECT_EQ(iopen("d40"), 0);
    EXPECT_EQ(igeterrno(), I_ERR_BAD_ADDRESS);
    EXPECT_NE(registry.log().find("ERROR: Driver for configured interface not found"),
              std::string::npos);
    luinfo_record record{};
    EXPECT_EQ(igetluinfo(41, &record), I_ERR_CONFIGURATION);
    EXPECT_GT(iopen("d3"), 0) << "a loaded driver is still found";
}

}  // namespace
