// The one grammar of a connection name, as both servers' Connect and CanHandleConnectionName
// read it. The servers' own tests open these names end to end.
#include <string>

#include <gtest/gtest.h>

#include "ioservers/connection_name.h"

namespace {

using ioservers::kMaxNameLength;
using ioservers::parse_connection_name;

TEST(CommonConnectionName, TheFormsAndTheirParts) {
    struct Case {
        const char* name;
        bool resource, library;
        int board, primary, secondary;
    };
    const Case cases[] = {
        {"GPIB0::22", true, false, 0, 22, -1},
        {"gpib0::22::instr", true, false, 0, 22, -1},
        {"Gpib3::22::3::INSTR", true, false, 3, 22, 3},
        {"GPIB::22", true, false, 0, 22, -1},
        {"GPIB0::INSTR", true, false, 0, -1, -1},
        {"GPIB32767::30::30", true, false, 32767, 30, 30},
        {"gpib1::0", true, false, 1, 0, -1},
        {"GPIB1", true, true, 1, -1, -1},
        {"GPIB", true, true, 0, -1, -1},
        {"gpib0,22", false, true, 0, 22, -1},
        {"gpib0,22,3", false, true, 0, 22, 3},
        {"hpib7,5", false, true, -1, 5, -1},
        {"7", false, true, -1, -1, -1},
        {"DEV3", false, true, -1, -1, -1},
        {"GPIBX", false, true, -1, -1, -1},
        {"my-alias.2", false, true, -1, -1, -1},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_connection_name(c.name, "GPIB");
        ASSERT_TRUE(parsed) << c.name;
        EXPECT_EQ(parsed->resource, c.resource) << c.name;
        EXPECT_EQ(parsed->library, c.library) << c.name;
        EXPECT_EQ(parsed->board, c.board) << c.name;
        EXPECT_EQ(parsed->primary, c.primary) << c.name;
        EXPECT_EQ(parsed->secondary, c.secondary) << c.name;
    }
    const auto serial = parse_connection_name("asrl2", "ASRL");
    ASSERT_TRUE(serial);
    EXPECT_EQ(serial->board, 2);
}

// Every name that would be read as another target by a looser reading names nothing.
TEST(CommonConnectionName, MalformedNamesAreNoName) {
    const char* const names[] = {
        "gpib0::99999",    "gpib0::-5",
        "gpib0:junk",      "gpib0::22::3::7",
        "7::22",           "7:22",
        "GPIB0::22 ",      "GPIB0::22x",
        "GPIB0::",         "GPIBX::22",
        "GPIB-1::22",      "GPIB0::0x16",
        "GPIB0::+22",      "GPIB0::31",
        "GPIB0::22::31",   "GPIB70000::1",
        "GPIB0::INSTR::5", "GPIB0::22::INSTR::",
        " GPIB0::22",      "",
        "gpib0,-5",        "gpib0,22,3,7",
        "gpib0,",          "gpib0,,22",
        "gpib0, 22",       "GPIB0::22,3",
        "gpib0,22::3",     "gpib0;1",
        "gpib0[x]",        ":22",
    };
    for (const char* name : names) EXPECT_FALSE(parse_connection_name(name, "GPIB")) << name;
    // Leading zeros make a well-formed name of any length: the longest either server takes
    // parses, one unit more is no name.
    for (const std::string form : {"GPIB0::", "gpib0,"}) {
        const std::string longest =
            form + std::string(kMaxNameLength - form.size() - 2, '0') + "22";
        EXPECT_TRUE(parse_connection_name(longest, "GPIB")) << form;
        EXPECT_FALSE(parse_connection_name(form + "0" + longest.substr(form.size()), "GPIB"))
            << form;
    }
}

}  // namespace
