// Hives at sizes and depths a hand-written configuration never reaches: enumeration and
// loading stay linear, and the registry's limits refuse what lies beyond them.
#include <chrono>
#include <string>
#include <vector>

#include "hive_text.h"
#include "registry.h"
#include "registry_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds hives with tens of thousands of values or subkeys, paths up to 200000 levels deep and
// 160000 deletions, then checks both the results and the time taken. Tests on the Scale fixture
// write the text to a hive file and go through the registry calls, while the Limits test hands it
// straight to parse_hive. The time bounds are wide, meant to catch work that grows with the square
// of the size and not small slowdowns.
const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";
// Hang guard only: each case takes a small fraction of this when linear.
constexpr auto kHangGuard = std::chrono::seconds(10);

// Returns a section without the file header, so several can be joined behind one kHeader. A count
// of 2 gives the section line, then "v0"="0" and "v1"="1".
std::string many_values(const std::string& section, int count) {
    std::string text = "[" + section + "]\n";
    for (int i = 0; i < count; ++i)
        text += "\"v" + std::to_string(i) + "\"=\"" + std::to_string(i) + "\"\n";
    return text;
}

// The result starts with a backslash, \k\k for two levels, so it can be appended directly to a
// root name.
std::string deep_path(size_t levels) {
    std::string path;
    for (size_t i = 0; i < levels; ++i) path += "\\k";
    return path;
}

class Scale : public RegistryFolder {
protected:
    // Names enumerated through RegEnumValueA; stops at the hang guard.
    static std::vector<std::string> value_names(HKEY key) {
        std::vector<std::string> names;
        const auto deadline = Clock::now() + kHangGuard;
        char name[32];
        uint8_t data[32];
        for (DWORD i = 0; Clock::now() < deadline; ++i) {
            // Both sizes go in as capacity and come back as length, so they are set again for each
            // index. Otherwise "v0" would leave 2 in name_size, too small for the next name and
            // its NUL.
            DWORD name_size = sizeof name, data_size = sizeof data;
            const LONG rc =
                RegEnumValueA(key, i, name, &name_size, nullptr, nullptr, data, &data_size);
            if (rc == ERROR_NO_MORE_ITEMS) return names;
            EXPECT_EQ(rc, ERROR_SUCCESS);
            names.emplace_back(name);
        }
        // Reached only when the deadline passes before the end of the list, so a call that keeps
        // failing cannot loop forever.
        ADD_FAILURE() << "enumeration still running after " << names.size() << " values";
        return names;
    }
    static std::vector<std::string> subkey_names(HKEY key) {
        std::vector<std::string> names;
        const auto deadline = Clock::now() + kHangGuard;
        char name[32];
        for (DWORD i = 0; Clock::now() < deadline; ++i) {
            DWORD size = sizeof name;
            const LONG rc = RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS) return names;
            EXPECT_EQ(rc, ERROR_SUCCESS);
            names.emplace_back(name);
        }
        ADD_FAILURE() << "enumeration still running after " << names.size() << " subkeys";
        return names;
    }
    // EXPECT is used because ASSERT cannot return from a function with a result. On failure the
    // caller gets null; on success it has to close the key.
    static HKEY open(HKEY root, const std::string& path) {
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS) << path;
        return key;
    }
};

}  // namespace

// Both the plain root and the merged class root, whose list needs duplicates removed; a
// change to the key shows at the next enumeration.
TEST_F(Scale, TwentyThousandValuesEnumerateInTurn) {
    write_file(machine_file(), kHeader + many_values("HKEY_LOCAL_MACHINE\\A", 20000) +
                                   many_values("HKEY_LOCAL_MACHINE\\Software\\Classes\\C", 20000));
    // These ten names also exist in the machine hive, so the merged list must still hold 20000
    // entries and not 20010. The indexes 9 and 10 checked below lie on either side of the point
    // where the shared names stop.
    write_file(user_file(), kHeader + many_values("HKEY_CURRENT_USER\\Software\\Classes\\C", 10));
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT}) {
        HKEY key = open(root, root == HKEY_LOCAL_MACHINE ? "A" : "C");
        const auto names = value_names(key);
        ASSERT_EQ(names.size(), 20000u);
        for (int i : {0, 9, 10, 19999}) EXPECT_EQ(names[i], "v" + std::to_string(i));
        RegCloseKey(key);
    }

    HKEY key = nullptr;
    // The key was enumerated just before, so a list kept from then would still begin with v0.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueA(key, "v0"), ERROR_SUCCESS);
    const auto after = value_names(key);
    ASSERT_EQ(after.size(), 19999u);
    EXPECT_EQ(after.front(), "v1");
    RegCloseKey(key);
}

TEST_F(Scale, TwentyThousandSubkeysAndSerialPortsInTurn) {
    std::string text = kHeader;
    // Counting from 100000 gives every name six digits, so name order and number order agree and
    // k119999 is last.
    for (int i = 0; i < 20000; ++i)
        text += "[HKEY_LOCAL_MACHINE\\R\\k" + std::to_string(100000 + i) + "]\n";
    text += "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\n";
    // Device numbers start at 0 and ports at 1: /dev/ttyX19999 is COM20000.
    for (int i = 0; i < 20000; ++i)
        text += "\"/dev/ttyX" + std::to_string(i) + "\"=\"COM" + std::to_string(i + 1) + "\"\n";
    write_file(machine_file(), text);
    HKEY key = open(HKEY_LOCAL_MACHINE, "R");
    const auto names = subkey_names(key);
    ASSERT_EQ(names.size(), 20000u);
    EXPECT_EQ(names.back(), "k119999");
    RegCloseKey(key);

    const auto start = Clock::now();
    // Asks for the last eleven ports, the slowest ones for a search that starts at the front of
    // the list.
    for (int n = 19990; n <= 20000; ++n)
        EXPECT_EQ(registry::com_port_device(n), "/dev/ttyX" + std::to_string(n - 1));
    EXPECT_EQ(registry::com_port_number("/dev/ttyX19999"), 20000);
    EXPECT_LT(Clock::now() - start, kHangGuard);
}

// One line too deep is refused by its number; the keys before and after it stay, and
// the file is read in one pass however deep the line.
TEST(Limits, KeyLinesBeyondTheRegistryLimitsAreRefusedByLine) {
    struct Case {
        std::string section;
        bool kept;
        const char* why;
    };
    // The limits are tested on both sides: 512 levels and 255 characters are kept, one more is
    // refused. A class root section is stored below Software\Classes, so its 511 levels become 513
    // in the hive.
    const std::vector<Case> cases = {
        {"HKEY_LOCAL_MACHINE" + deep_path(200000), false, "deeper than 512 levels"},
        {"HKEY_LOCAL_MACHINE" + deep_path(513), false, "deeper than 512 levels"},
        {"HKEY_LOCAL_MACHINE" + deep_path(512), true, nullptr},
        {"HKEY_CLASSES_ROOT" + deep_path(511), false, "deeper than 512 levels"},
        {"HKEY_LOCAL_MACHINE\\" + std::string(256, 'n'), false, "longer than 255 characters"},
        {"HKEY_LOCAL_MACHINE\\" + std::string(255, 'n'), true, nullptr},
    };
    for (const auto& c : cases) {
        // Only the start of the section and its length are shown, as the deepest one is over
        // 400000 characters long.
        SCOPED_TRACE(c.section.substr(0, 40) + "... " + std::to_string(c.section.size()));
        const auto start = Clock::now();
        const auto parsed = registry::detail::parse_hive(
            kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"a\"=\"1\"\n[" + c.section + "]\n\"in\"=\"x\"\n" +
                "[HKEY_LOCAL_MACHINE\\B]\n\"b\"=\"2\"\n",
            "HKEY_LOCAL_MACHINE");
        EXPECT_LT(Clock::now() - start, kHangGuard);
        ASSERT_NE(parsed.hive.find("A"), nullptr);
        ASSERT_NE(parsed.hive.find("B"), nullptr);
        EXPECT_NE(parsed.hive.find("B")->find_value("b"), nullptr);
        if (c.kept) {
            EXPECT_TRUE(parsed.problems.empty());
            // Cuts off the root name at the first backslash, since find takes a path below the
            // root.
            EXPECT_NE(parsed.hive.find(c.section.substr(c.section.find('\\') + 1)), nullptr);
            continue;
        }
        // The value "in" below the refused section must be dropped without a second problem.
        ASSERT_EQ(parsed.problems.size(), 1u);
        EXPECT_EQ(parsed.problems[0].rfind("line 5: ", 0), 0u) << parsed.problems[0];
        EXPECT_NE(parsed.problems[0].find(c.why), std::string::npos) << parsed.problems[0];
        // Nothing of the refused path may remain, not even its upper levels.
        EXPECT_EQ(parsed.hive.keys().size(), 3u) << "the root, A and B";
    }
}

// Through the calls: the library's start reads around the refused line, writers refuse to
// drop it, and keys the limits do not allow are never created.
TEST_F(Scale, ADeepHiveLoadsAndWritesRefuseWhatTheLimitsForbid) {
    const std::string original = kHeader + "[HKEY_LOCAL_MACHINE" + deep_path(200000) + "]\n" +
                                 "[HKEY_LOCAL_MACHINE\\B]\n\"b\"=\"2\"\n";
    write_file(machine_file(), original);
    const auto start = Clock::now();
    EXPECT_EQ(registry::read_string(HKEY_LOCAL_MACHINE, "B", "b"), "2");
    HKEY key = open(HKEY_LOCAL_MACHINE, "");
    // The first level of the deep path would show here as "k" if part of it had been created.
    EXPECT_EQ(subkey_names(key), (std::vector<std::string>{"B"}));
    RegCloseKey(key);
    HKEY created = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "C", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &created, nullptr),
              ERROR_BADDB);
    EXPECT_LT(Clock::now() - start, kHangGuard);
    EXPECT_EQ(read_file(machine_file()), original);

    // The file now has nothing unreadable in it, so the refusals below come from the depth of the
    // path and not from the state of the hive.
    write_file(machine_file(), kHeader);
    // Drops the leading backslash, leaving 513 levels, one more than any root allows.
    const std::string too_deep = deep_path(513).substr(1);
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT}) {
        EXPECT_EQ(RegCreateKeyExA(root, too_deep.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &created, nullptr),
                  ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, deep_path(511).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &created, nullptr),
              ERROR_INVALID_PARAMETER)
        << "two levels deeper in the hive";
    // Here the leading backslash stays and does not count as a level: exactly 512 still succeeds.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, deep_path(512).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &created, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(created);
    EXPECT_TRUE(registry::detail::parse_hive(read_file(machine_file()), "HKEY_LOCAL_MACHINE")
                    .problems.empty());
}

// Each deletion once renumbered every value of its key: 160 000 of them took minutes.
// Loading (and a write, which parses the file too) must stay linear; the bound is
// generous against a loaded machine, still far below what the quadratic load took.
TEST_F(Scale, AHiveOf160000DeletionsLoadsAndWritesInLinearTime) {
    constexpr int kCount = 160000;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const auto bound = std::chrono::seconds(40);  // an unoptimised build, checked throughout
#else
    const auto bound = std::chrono::seconds(4);  // about 0.3 s here
#endif
    std::string text = many_values("HKEY_LOCAL_MACHINE\\A", kCount);
    // Deletes in the order of creation, from the front, where any work on the remaining values
    // costs most. The last line then sets v7 again, which must count as a new value after its
    // deletion.
    for (int i = 0; i < kCount; ++i) text += "\"v" + std::to_string(i) + "\"=-\n";
    text += "\"v7\"=\"back\"\n";
    write_file(machine_file(), kHeader + text);
    const auto start = Clock::now();
    // The first read has to load the file, so the time taken here covers the whole parse.
    EXPECT_EQ(registry::read_string(HKEY_LOCAL_MACHINE, "A", "v7"), "back");
    EXPECT_EQ(registry::read_string(HKEY_LOCAL_MACHINE, "A", "v8"), std::nullopt);
    const auto loaded = Clock::now() - start;
    EXPECT_LT(loaded, bound);
    HKEY key = open(HKEY_LOCAL_MACHINE, "A");
    // Deleted values must leave no gaps in the enumeration: v7 is at index 0 and the list ends
    // after it.
    EXPECT_EQ(value_names(key), (std::vector<std::string>{"v7"}));
    const char data[] = "x";
    const auto write_start = Clock::now();
    // The size 2 is the letter and its NUL.
    EXPECT_EQ(RegSetValueExA(key, "w", 0, REG_SZ, reinterpret_cast<const uint8_t*>(data), 2),
              ERROR_SUCCESS);
    EXPECT_LT(Clock::now() - write_start, bound);
    RegCloseKey(key);
    EXPECT_EQ(registry::read_string(HKEY_LOCAL_MACHINE, "A", "w"), "x");
}
