// The address grammar, symbolic names and the interface lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <vorn.h>

#include "m_open.h"
#include "session_fixture.h"

namespace {

using vorn::parsed_address;

// Checks how an address string is split into its parts, which strings count as symbolic names, and
// how an interface is looked up in the registry. The parser tests run tables through parse_address
// with a fresh buffer and result for each row. The lookup tests share a fixture whose registry
// member is in place before the test body calls find_interface.
struct address_case {
    const char* address;
    const char* interface_name;
    int primary;
    int secondary;
    int third;
    const char* name;       // null: none
    const char* remainder;  // null: none
};

// The rows also pin the lenient cases: a trailing comma gives primary 0, "cmdrx" still counts as
// the commander, and a missing ']' lets the host run to the end. An empty part differs from an
// absent one, so "lan[]" yields an empty name and "lan:" an empty remainder, not null.
const address_case address_cases[] = {
    {"gpib0", "gpib0", VORN_PRIMARY_NONE, -1, 0, nullptr, nullptr},
    {"gpib0,7", "gpib0", 7, -1, 0, nullptr, nullptr},
    {"gpib0,7,3", "gpib0", 7, 3, 0, nullptr, nullptr},
    {"7,22", "7", 22, -1, 0, nullptr, nullptr},
    {"gpib0,dmm", "gpib0", VORN_PRIMARY_NAMED, -1, 0, "dmm", nullptr},
    {"gpib0,cmdr", "gpib0", VORN_PRIMARY_COMMANDER, -1, 0, nullptr, nullptr},
    {"gpib0,cmdrx", "gpib0", VORN_PRIMARY_COMMANDER, -1, 0, nullptr, nullptr},
    {"lan[host]:7", "lan", VORN_PRIMARY_NONE, -1, 0, "host", "7"},
    {"gpib0,", "gpib0", 0, -1, 0, nullptr, nullptr},
    {"gpib0,+5", "gpib0", 5, -1, 0, nullptr, nullptr},
    {"gpib0;2", "gpib0", VORN_PRIMARY_NONE, -1, 2, nullptr, nullptr},
    {"gpib0,7,3;4[host]:rest:more", "gpib0", 7, 3, 4, "host", "rest:more"},
    {"gpib0,my_dev-1.x;1", "gpib0", VORN_PRIMARY_NAMED, -1, 1, "my_dev-1.x", nullptr},
    {"lan[host", "lan", VORN_PRIMARY_NONE, -1, 0, "host", nullptr},
    {"lan[]", "lan", VORN_PRIMARY_NONE, -1, 0, "", nullptr},
    {"lan:", "lan", VORN_PRIMARY_NONE, -1, 0, nullptr, ""},
    {"", "", VORN_PRIMARY_NONE, -1, 0, nullptr, nullptr},
};

TEST(Address, GrammarTable) {
    for (const address_case& c : address_cases) {
        SCOPED_TRACE(c.address);
        char buffer[vorn::kAddressBuffer];
        parsed_address parsed;
        ASSERT_EQ(vorn::parse_address(c.address, parsed, buffer, sizeof buffer), 0);
        EXPECT_STREQ(parsed.interface_name, c.interface_name);
        EXPECT_EQ(parsed.primary, c.primary);
        EXPECT_EQ(parsed.secondary, c.secondary);
        EXPECT_EQ(parsed.third, c.third);
        if (c.name == nullptr) EXPECT_EQ(parsed.name, nullptr);
        else EXPECT_STREQ(parsed.name, c.name);
        if (c.remainder == nullptr) EXPECT_EQ(parsed.remainder, nullptr);
        else EXPECT_STREQ(parsed.remainder, c.remainder);
    }
}

// Covers blanks before a number, negative numbers, a bracket after a name or after cmdr, and stray
// characters after a number, a bracket or a name.
TEST(Address, SyntaxErrors) {
    const char* const errors[] = {
        "gpib0, 7", "gpib0,\t7",       "gpib0,7, 3",       "gpib0; 2", "gpib0,-1",   "gpib0,7,-3",
        "gpib0;-2", "gpib0,dmm[host]", "gpib0,cmdr[host]", "gpib0,7x", "lan[host]x", "gpib0,dmm!",
    };
    for (const char* address : errors) {
        char buffer[vorn::kAddressBuffer];
        parsed_address parsed;
        EXPECT_EQ(vorn::parse_address(address, parsed, buffer, sizeof buffer), I_ERR_SYNTAX)
            << address;
    }
}

TEST(Address, LongAddressIsCutTo255Characters) {
    // The string has 4 + 296 + 1 = 301 characters, so a cut at 255 keeps "lan[" and 251 of the
    // h's.
    const std::string address = "lan[" + std::string(296, 'h') + "]";
    char buffer[vorn::kAddressBuffer];
    parsed_address parsed;
    ASSERT_EQ(vorn::parse_address(address.c_str(), parsed, buffer, sizeof buffer), 0);
    // The ']' lay beyond the cut, so the host runs to the end of what is left.
    EXPECT_EQ(std::strlen(parsed.name), 255u - 4u);
}

TEST(Address, NumbersBeyondInt32Saturate) {
    char buffer[vorn::kAddressBuffer];
    parsed_address parsed;
    ASSERT_EQ(vorn::parse_address("gpib0,99999999999", parsed, buffer, sizeof buffer), 0);
    EXPECT_EQ(parsed.primary, INT32_MAX);
    // The negative number is too large for 32 bits as well, yet it is refused like a small
    // negative one instead of being clamped into a valid primary.
    EXPECT_EQ(vorn::parse_address("gpib0,-99999999999", parsed, buffer, sizeof buffer), 1);
}

// The accepted names start with a letter and end with a letter or digit; '_', '-' and '.' may
// stand only in between.
TEST(Address, SymbolicNames) {
    for (const char* yes : {"a", "dmm", "Dmm_2", "x-y.z9", "scope.A"})
        EXPECT_TRUE(vorn::is_symbolic_name(yes)) << yes;
    for (const char* no : {"", "7dmm", "_dmm", "dmm_", "dmm.", "dmm-", "dm m", "gpib0,7", "lan[h]"})
        EXPECT_FALSE(vorn::is_symbolic_name(no)) << no;
}

class FindInterface : public ::testing::Test {
protected:
    // The logical units 7 and 8 differ from the key numbers 1 and 2, so a lookup that confused the
    // two would fail.
    vorn::testing::test_registry registry{
        vorn::testing::vorn_key("Params") + "\"drv\"=\"LU Name\"\n\n" +
        vorn::testing::intf_key(0, "drv", "\"LU\"=\"0\"\n\"Name\"=\"zero\"") +
        vorn::testing::intf_key(1, "drv", "\"LU\"=\"7\"\n\"Name\"=\"gpib0\"") +
        vorn::testing::intf_key(2, "drv", "\"LU\"=\"8\"\n\"Name\"=\"Gpib1\"")};
};

// Names match by exact case: "Gpib1" is found and "gpib1" is not. A number may have a leading
// blank or sign and trailing characters, so " +7" and "7x" both reach unit 7. Unit 0 exists but is
// found only by its name, since "0" gives 3.
TEST_F(FindInterface, ByNameOrLogicalUnit) {
    struct {
        const char* name;
        int result;
        int unit;
    } cases[] = {
        {"gpib0", 0, 7}, {"7", 0, 7}, {" +7", 0, 7}, {"7x", 0, 7}, {"zero", 0, 0}, {"Gpib1", 0, 8},
        {"gpib1", 3, 0}, {"0", 3, 0}, {"9", 3, 0},   {"-7", 3, 0}, {"", 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char driver[32] = "untouched";
        luinfo_record record{};
        ASSERT_EQ(vorn::find_interface(c.name, driver, record), c.result);
        if (c.result != 0) continue;
        EXPECT_EQ(record.logical_unit, c.unit);
        EXPECT_STREQ(driver, "drv");
        EXPECT_STREQ(record.driver_name, "") << "the session's copy has no driver name";
    }
}

}  // namespace
