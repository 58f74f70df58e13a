// The interface configuration read from a registry hive of the test's own.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vorn.h>

#include "m_config.h"
#include "m_vorn.h"

namespace vorn {
namespace {

// The closing bracket is left off so that load can add a subkey before it.
constexpr const char* config_root =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion";

// Each call adds two entries, the id and then the error, so {0, I_ERR_PARAMETER} stands for one
// call.
std::vector<int> errors_seen;
void recording_handler(INST id, int error) {
    errors_seen.push_back(id);
    errors_seen.push_back(error);
}

// Gives each test a registry folder of its own. A test writes its hive with load, which also
// rereads the configuration, and then looks at the table through used_entries or the library's
// calls.
class Config : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/vorn-registry-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        // The 1 replaces the value left by the test before, since TearDown does not unset the
        // variable.
        setenv("VORN_REGISTRY", folder.c_str(), 1);
    }
    void TearDown() override {
        // The hive goes first, because rmdir removes only an empty folder.
        std::remove((folder + "/HKEY_LOCAL_MACHINE.reg").c_str());
        rmdir(folder.c_str());
    }
    // Writes the machine hive: each key is "<subkey>" (under the configuration key, or ""
    // for the key itself) followed by its value lines, and reloads the table.
    void load(const std::vector<std::pair<std::string, std::string>>& keys) {
        // Opening truncates the file, so a second load in the same test replaces the whole hive
        // and adds nothing to the first.
        std::ofstream out(folder + "/HKEY_LOCAL_MACHINE.reg");
        out << "Windows Registry Editor Version 5.00\n\n";
        for (const auto& [subkey, values] : keys) {
            out << config_root << (subkey.empty() ? "" : "\\" + subkey) << "]\n" << values << "\n";
        }
        // The text must be on disk before config_load reads it; waiting for the stream's
        // destructor would be too late.
        out.close();
        config_load();
    }
    // Collects the entries up to the first one with unit -1, so used entries are expected to be
    // packed at the front. The pointers lead into the table itself; fetch them again after each
    // load.
    std::vector<const intf_config*> used_entries() {
        std::vector<const intf_config*> used;
        for (const intf_config& entry : interface_table().entries) {
            if (entry.logical_unit == -1) break;
            used.push_back(&entry);
        }
        return used;
    }
    std::string folder;
};

// The list's order, not its words, assigns the fields: unit, name, one ignored position, number1,
// number2, then the texts. Here p1 therefore lands in params[0].
const std::pair<std::string, std::string> standard_params = {
    "Params", "\"gpib\"=\"lu, name, unused, bus_address, board, p1, p2\"\n"};

// n numbers the registry key and is independent of the logical unit in lu.
std::pair<std::string, std::string> gpib_interface(int n, const std::string& lu,
                                                   const std::string& name) {
    return {"INTF" + std::to_string(n),
            "\"Interface\"=\"gpib\"\n\"lu\"=\"" + lu + "\"\n\"name\"=\"" + name + "\"\n"};
}

TEST_F(Config, MissingKeysAreSkippedAndEntriesStayInKeyOrder) {
    // INTF1 is left out on purpose: the entry of INTF2 must move up to index 1 and leave no hole.
    load({standard_params, gpib_interface(0, "7", "gpib0"), gpib_interface(2, "8", "gpib1")});
    const auto used = used_entries();
    ASSERT_EQ(used.size(), 2u);
    EXPECT_EQ(used[0]->logical_unit, 7);
    EXPECT_STREQ(used[0]->symbolic_name, "gpib0");
    EXPECT_EQ(used[1]->logical_unit, 8);
    EXPECT_STREQ(used[1]->symbolic_name, "gpib1");
    EXPECT_EQ(interface_table().end_marker, -1);
}

TEST_F(Config, LogicalUnitTextDecidesWhetherTheKeyIsUsed) {
    // The prefix picks the base, so "010" is 8. "09" is octal, stops at the 9 and gives unit 0,
    // which is still used. Text that does not start with a digit skips the key, as does a value
    // above INT32_MAX; 4294967295 would otherwise turn into -1, the end mark, in 32 bits.
    const struct {
        const char* text;
        std::int32_t lu;  // -1: key skipped
    } cases[] = {
        {"0x10", 16},       {"010", 8},         {"0b101", 5},
        {"09", 0},          {"7", 7},           {" 7", -1},
        {"x7", -1},         {"", -1},           {"2147483647", INT32_MAX},
        {"2147483648", -1}, {"4294967295", -1}, {"99999999999999999999999", -1},
    };
    std::vector<std::pair<std::string, std::string>> keys = {standard_params};
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
        keys.push_back(gpib_interface(i, cases[i].text, "if" + std::to_string(i)));
    keys.push_back(gpib_interface(299, "12", "last"));  // a later key stays reachable
    load(keys);

    std::vector<std::string> expected_names;
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
        if (cases[i].lu != -1) expected_names.push_back("if" + std::to_string(i));
    expected_names.push_back("last");
    const auto used = used_entries();
    ASSERT_EQ(used.size(), expected_names.size());
    std::size_t next = 0;
    // next moves only for cases that yield an entry, which keeps it in step with the packed table.
    for (const auto& c : cases) {
        if (c.lu == -1) continue;
        SCOPED_TRACE(c.text);
        EXPECT_EQ(used[next]->logical_unit, c.lu);
        ++next;
    }
    for (std::size_t i = 0; i < used.size(); ++i)
        EXPECT_EQ(used[i]->symbolic_name, expected_names[i]);
}

// config_number is more lenient than the unit check above: leading blanks are passed over and
// empty text is 0. Reading stops at the first character that is no digit of the base, so "12abc"
// is 12 and "0b2" is 0. A number too large for 64 bits stays at the maximum.
TEST_F(Config, NumbersFollowTheirBasePrefix) {
    const struct {
        const char* text;
        std::uint64_t value;
    } cases[] = {
        {"0x10", 16},  {"0xfF", 255}, {"010", 8}, {"0b101", 5},
        {"09", 0},     {"0x", 0},     {"0b2", 0}, {"", 0},
        {"12abc", 12}, {" \t42", 42}, {"0", 0},   {"99999999999999999999999", UINT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(config_number(c.text), c.value) << c.text;
}

TEST_F(Config, ParamsListGivesFieldsByPosition) {
    std::string values = "\"Interface\"=\"GPIB\"\n\"VISAName\"=\"" + std::string(39, 'v') + "\"\n";
    std::string list;
    // The 21 positions are the unit, the name, the ignored third, two numbers and 16 texts. The
    // separators alternate between comma with tab and a single space, as both must divide the
    // list.
    for (int i = 1; i <= 21; ++i) {
        list += "v" + std::to_string(i) + (i % 2 ? ",\t" : " ");
        values += "\"v" + std::to_string(i) + "\"=\"";
        if (i == 1) values += "3";
        else if (i == 2) values += std::string(39, 'n');
        else if (i == 4) values += "0x20";
        else if (i == 5) values += "5";
        else values += "t" + std::to_string(i);
        values += "\"\n";
    }
    // The type GPIB is first turned into gpibdrv by Aliases, and the field list is then looked up
    // under that driver name.
    load({{"Aliases", "\"GPIB\"=\"gpibdrv\"\n"},
          {"Params", "\"gpibdrv\"=\"" + list + "\"\n"},
          {"INTF0", values}});
    const auto used = used_entries();
    ASSERT_EQ(used.size(), 1u);
    const intf_config& e = *used[0];
    EXPECT_EQ(e.logical_unit, 3);
    // Text of 39 characters is cut to the 31 that the field keeps. At 40 the value counts as
    // unusable instead, as ValuesTheLibraryCannotUseAreNamed shows.
    EXPECT_EQ(std::string(e.symbolic_name), std::string(31, 'n'));
    EXPECT_STREQ(e.driver_name, "gpibdrv");
    // No position in the list fills number0, so it stays 0.
    EXPECT_EQ(e.number0, 0);
    EXPECT_EQ(e.number1, 32);
    EXPECT_EQ(e.number2, 5);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(std::string(e.params[i]), "t" + std::to_string(6 + i)) << i;
    EXPECT_EQ(std::string(e.visa_name), std::string(31, 'v'));
}

TEST_F(Config, ShortAndEmptyParamsLists) {
    // "three" ends after the ignored position, which leaves the numbers 0 and the texts empty. An
    // empty list and a missing one both drop the key.
    load({{"Params", "\"three\"=\"lu name other\"\n\"empty\"=\"\"\n"},
          {"INTF0", "\"Interface\"=\"three\"\n\"lu\"=\"4\"\n\"name\"=\"short\"\n"},
          {"INTF1", "\"Interface\"=\"empty\"\n\"lu\"=\"5\"\n"},
          {"INTF2", "\"Interface\"=\"nolist\"\n\"lu\"=\"6\"\n"}});
    const auto used = used_entries();
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0]->logical_unit, 4);
    EXPECT_STREQ(used[0]->driver_name, "three");  // no alias: the type names the driver
    EXPECT_EQ(used[0]->number1, 0);
    EXPECT_EQ(used[0]->number2, 0);
    for (const auto& text : used[0]->params) EXPECT_STREQ(text, "");
}

TEST_F(Config, ValuesThatAreNotTextCountAsMissing) {
    // A unit or interface type that is not text drops the whole key, while a name that is not text
    // only leaves the name empty.
    load({standard_params,
          {"INTF0", "\"Interface\"=\"gpib\"\n\"lu\"=dword:00000007\n"},
          {"INTF1", "\"Interface\"=hex:67,70,69,62\n\"lu\"=\"8\"\n"},
          {"INTF2", "\"Interface\"=\"gpib\"\n\"lu\"=\"9\"\n\"name\"=hex:41,42,43\n"}});
    const auto used = used_entries();
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0]->logical_unit, 9);
    EXPECT_STREQ(used[0]->symbolic_name, "");
}

// A value that is there but does not fit its field, or is not text, still reads as empty in
// the table, and the entry names it so that opening the interface can refuse it.
TEST_F(Config, ValuesTheLibraryCannotUseAreNamed) {
    // An empty unusable means that every value fits.
    struct Case {
        std::string values;
        const char* unusable;
    };
    // These sit at the limits: 19 characters still fit a parameter and 20 do not, and a name of 40
    // is too long. When both name and p2 are unusable, only name, the earlier in the list, is
    // reported.
    const std::string p1_19(19, 'p'), p1_20(20, 'p'), name_40(40, 'n');
    for (const Case& c :
         {Case{"\"p1\"=\"" + p1_19 + "\"\n", ""}, Case{"\"p1\"=\"" + p1_20 + "\"\n", "p1"},
          Case{"\"p2\"=hex:41,42\n", "p2"},
          Case{"\"name\"=\"" + name_40 + "\"\n\"p2\"=\"" + p1_20 + "\"\n", "name"},
          Case{"\"board\"=dword:00000001\n", "board"}}) {
        SCOPED_TRACE(c.values);
        load({standard_params, {"INTF0", "\"Interface\"=\"gpib\"\n\"lu\"=\"7\"\n" + c.values}});
        // The entry stays in the table in spite of the bad value; only the reported name tells the
        // two apart.
        ASSERT_EQ(used_entries().size(), 1u);
        EXPECT_EQ(config_unusable_value(0), c.unusable);
    }
}

TEST_F(Config, DeviceAliasesAndTheirLimit) {
    // An alias may have 255 characters. One of 256 is treated as missing and is not cut, since a
    // shortened address could name another device.
    load({{"Devices", "\"dmm\"=\"gpib0,22\"\n\"long\"=\"" + std::string(256, 'a') +
                          "\"\n\"fits\"=\"" + std::string(255, 'b') + "\"\n"}});
    ASSERT_NE(device_alias("dmm"), nullptr);
    EXPECT_STREQ(device_alias("dmm"), "gpib0,22");
    EXPECT_EQ(device_alias("scope"), nullptr);
    EXPECT_EQ(device_alias("long"), nullptr);
    // The assertion ends the test before a std::string would be built from a null pointer.
    ASSERT_NE(device_alias("fits"), nullptr);
    EXPECT_EQ(std::string(device_alias("fits")), std::string(255, 'b'));
}

TEST_F(Config, LuListLeavesOutUnitZeroAndEndsWithMinusOne) {
    // Unit 0 is a valid table entry, so its absence from the list below comes from igetlulist and
    // not from the loader.
    load({standard_params, gpib_interface(0, "0", "zero"), gpib_interface(1, "7", "gpib0"),
          gpib_interface(2, "30", "lan")});
    ionerror(&recording_handler);
    int* list = nullptr;
    ASSERT_EQ(igetlulist(&list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], 7);
    EXPECT_EQ(list[1], 30);
    EXPECT_EQ(list[2], -1);
    int* again = nullptr;
    EXPECT_EQ(igetlulist(&again), 0);
    // Both calls give the same pointer, so the array is the library's and not the caller's to
    // free.
    EXPECT_EQ(again, list);
    EXPECT_EQ(igetlulist(nullptr), I_ERR_PARAMETER);
    // Only the refused null pointer reached the handler, with id 0 because no session is involved.
    EXPECT_EQ(errors_seen, (std::vector<int>{0, I_ERR_PARAMETER}));
    ionerror(nullptr);
}

TEST_F(Config, MissingConfigurationGivesAnEmptyTable) {
    // The hive is written with its header line alone, so the file exists but holds no keys.
    load({});
    EXPECT_TRUE(used_entries().empty());
    EXPECT_EQ(interface_table().entries[0].logical_unit, -1);
}

TEST_F(Config, EnumerationCursorIsPerThread) {
    load({standard_params, gpib_interface(0, "1", "a"), gpib_interface(1, "2", "b")});
    luinfo_record record{};
    lu_enum_begin();
    ASSERT_TRUE(lu_enum_next(&record));
    EXPECT_EQ(record.logical_unit, 1);
    EXPECT_STREQ(record.driver_name, "gpib");
    EXPECT_EQ(record.params[0], interface_table().entries[0].params[0]);

    std::vector<int> other_units;
    std::thread other([&] {
        luinfo_record r{};
        lu_enum_begin();
        while (lu_enum_next(&r)) other_units.push_back(r.logical_unit);
        lu_enum_end();
    });
    // Joining here lets the other thread finish a whole enumeration between this thread's first
    // and second step, and makes other_units ready to read without a lock.
    other.join();
    EXPECT_EQ(other_units, (std::vector<int>{1, 2}));

    ASSERT_TRUE(lu_enum_next(&record));  // this thread's cursor did not move
    EXPECT_EQ(record.logical_unit, 2);
    EXPECT_FALSE(lu_enum_next(&record));
    lu_enum_end();
}

std::string executable_folder() {
    char path[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length. A failure
    // gives an empty folder, which the caller asserts against.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    const std::string exe(path, static_cast<std::size_t>(length));
    return exe.substr(0, exe.rfind('/'));
}

// The base folder is read once per process, so each case runs in a child of its own.
TEST_F(Config, BaseDirMustBeAbsoluteElseTheLibraryFolderServes) {
    const std::string here = executable_folder();
    ASSERT_FALSE(here.empty());
    const struct {
        const char* configured;  // null: no BaseDir value
        std::string expected;
    } cases[] = {
        {nullptr, here},
        {"./drivers-here", here},
        {"/opt/quenvardt", "/opt/quenvardt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured ? c.configured : "(none)");
        load({{"", c.configured ? "\"BaseDir\"=\"" + std::string(c.configured) + "\"\n" : ""}});
        // config_basedir is called only inside the child, which inherits the table just loaded. A
        // call in the parent would fix the folder for the cases after it. The exit status carries
        // the result back, as a check that failed in the child would not reach this process.
        EXPECT_EXIT(std::exit(config_basedir() == c.expected ? 0 : 1), ::testing::ExitedWithCode(0),
                    "");
    }
}

TEST_F(Config, ExampleHiveConfiguresTheThreeDrivers) {
    // Points the library at the example instead of the temporary folder, so config_load is called
    // directly. TearDown still removes the temporary folder, whose name is kept in the fixture.
    setenv("VORN_REGISTRY", VORN_EXAMPLE_CONFIG, 1);
    config_load();
    const auto used = used_entries();
    ASSERT_EQ(used.size(), 3u);
    // The rows follow the order of the keys, not of the units, hence 7, 1, 30.
    const struct {
        int lu;
        const char* name;
        const char* driver;
        int number1;
        int number2;
        const char* first_text;
    } expected[] = {
        {7, "gpib0", "gpib", 0, 0, "1"},
        {1, "COM1", "serial", 0, 0, "COM1"},
        {30, "lan", "lan", 0, 0, "5025"},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(used[i]->logical_unit, expected[i].lu);
        EXPECT_STREQ(used[i]->symbolic_name, expected[i].name);
        EXPECT_STREQ(used[i]->driver_name, expected[i].driver);
        EXPECT_EQ(used[i]->number1, expected[i].number1);
        EXPECT_EQ(used[i]->number2, expected[i].number2);
        EXPECT_STREQ(used[i]->params[0], expected[i].first_text);
    }
}

}  // namespace
}  // namespace vorn
