// The registry calls over hive files written by hand.
#include <cstring>
#include <string>
#include <vector>

#include "registry.h"
#include "registry_folder.h"

namespace {

// Checks the registry calls against small hive files written by hand into the machine and user
// files of the fixture. A test writes its text first, then opens a key or calls a registry::
// helper and compares the data, sizes and return codes with what the text says. The fixture adds
// two shared steps, opening a key that has to exist and walking its subkeys by index. Sizes get
// much of the attention, because the calls use one variable both for the room offered and for the
// length found. The later tests swap the file between reads to see when a change shows.
const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";

class Api : public RegistryFolder {
protected:
    // Uses EXPECT because gtest's ASSERT macros need a function that returns void. A failed open
    // is recorded with its path and the test goes on with whatever handle the call left; the
    // caller closes the key.
    HKEY open(HKEY root, const char* path) {
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExA(root, path, 0, KEY_READ, &key), ERROR_SUCCESS) << path;
        return key;
    }
    std::vector<std::string> subkeys(HKEY key) {
        std::vector<std::string> names;
        char name[256];
        for (DWORD i = 0;; ++i) {
            // Goes in as the room in the buffer and comes out as the length of the name, so it is
            // set anew each round. Left alone after "AB" it would offer 2 bytes to the next name.
            DWORD size = sizeof name;
            const LONG rc = RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS) break;
            EXPECT_EQ(rc, ERROR_SUCCESS);
            // On success the length leaves out the NUL, unlike the sizes of RegQueryValueExA,
            // which count it.
            EXPECT_EQ(size, strlen(name));
            names.emplace_back(name);
        }
        return names;
    }
};

}  // namespace

TEST_F(Api, OpenAndQueryWithoutRegardToCase) {
    write_file(machine_file(),
               kHeader +
                   "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion]\n"
                   "\"BaseDir\"=\"/opt/vorn\"\n");
    // Each part of the path is spelled in another case than in the file, and so is the value name
    // below.
    HKEY key = open(HKEY_LOCAL_MACHINE, "software\\QUENVARDT\\vorn\\currentversion");
    char buf[260];
    DWORD size = sizeof buf, type = 0;
    ASSERT_EQ(
        RegQueryValueExA(key, "basedir", nullptr, &type, reinterpret_cast<uint8_t*>(buf), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_SZ));
    // Nine characters of "/opt/vorn" and the NUL.
    EXPECT_EQ(size, 10u);
    EXPECT_STREQ(buf, "/opt/vorn");
    EXPECT_EQ(
        RegQueryValueExA(key, "Missing", nullptr, &type, reinterpret_cast<uint8_t*>(buf), &size),
        ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // The first close ended the handle, so the same one is now refused.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    // Starts as something other than null, so the check below proves that the failed open itself
    // cleared it.
    HKEY none = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nothing", 0, KEY_READ, &none),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(none, nullptr);
    // BaseDir is still in the file; the closed handle alone makes this fail.
    EXPECT_EQ(RegQueryValueExA(key, "BaseDir", nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_HANDLE);
}

TEST_F(Api, MissingHiveFilesAreEmpty) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    // An empty path names the root itself, which opens even with no file behind it, while SOFTWARE
    // above is a key that nothing defines.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_TRUE(subkeys(key).empty());
    RegCloseKey(key);
    EXPECT_EQ(registry::read_string(HKEY_LOCAL_MACHINE, "A", "B"), std::nullopt);
}

TEST_F(Api, TooSmallBufferGivesMoreDataAndTheSizeNeeded) {
    write_file(machine_file(), kHeader +
                                   "[HKEY_LOCAL_MACHINE\\A]\n\"s\"=\"12345\"\n\"b\"=hex:01,02,03\n"
                                   "\"u\"=hex(1):41,00,42,00\n");
    HKEY key = open(HKEY_LOCAL_MACHINE, "A");
    char buf[8];
    // A known fill, so that a partial copy by the failing call would show.
    std::memset(buf, 'x', sizeof buf);
    DWORD size = 5;  // the text without its NUL
    EXPECT_EQ(RegQueryValueExA(key, "s", nullptr, nullptr, reinterpret_cast<uint8_t*>(buf), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(buf[0], 'x');  // nothing copied
    // The size is still the 6 that the failed call wrote, the five digits and the NUL, so the
    // retry needs no new value.
    EXPECT_EQ(RegQueryValueExA(key, "s", nullptr, nullptr, reinterpret_cast<uint8_t*>(buf), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(buf, "12345");

    DWORD type = 0;
    size = 0;
    // With a null buffer the call only asks for the size, so a size of 0 is not taken as too
    // small.
    EXPECT_EQ(RegQueryValueExA(key, "b", nullptr, &type, nullptr, &size),
              ERROR_SUCCESS);  // size only
    // Binary data counts just its own bytes; no NUL is added as for text.
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(type, DWORD(REG_BINARY));
    size = 2;
    EXPECT_EQ(RegQueryValueExA(key, "b", nullptr, nullptr, reinterpret_cast<uint8_t*>(buf), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 3u);

    // A text stored without its NUL still reaches the caller terminated.
    size = 2;
    EXPECT_EQ(RegQueryValueExA(key, "u", nullptr, nullptr, reinterpret_cast<uint8_t*>(buf), &size),
              ERROR_MORE_DATA);
    // The bytes 41,00,42,00 are "AB" in UTF-16LE with no end mark. The caller needs A, B and a
    // NUL, so 3 bytes, and the 2 offered are too few.
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(RegQueryValueExA(key, "u", nullptr, nullptr, reinterpret_cast<uint8_t*>(buf), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(buf, "AB");
    RegCloseKey(key);
}

TEST_F(Api, SubkeysEnumerateSortedWithoutRegardToCase) {
    write_file(machine_file(),
               kHeader +
                   "[HKEY_LOCAL_MACHINE\\R\\beta]\n[HKEY_LOCAL_MACHINE\\R\\Alpha\\deep]\n"
                   "[HKEY_LOCAL_MACHINE\\R\\INTF10]\n[HKEY_LOCAL_MACHINE\\R\\intf2]\n"
                   "[HKEY_LOCAL_MACHINE\\R\\A_B]\n[HKEY_LOCAL_MACHINE\\R\\AB]\n"
                   "[HKEY_LOCAL_MACHINE\\Rx]\n");
    HKEY key = open(HKEY_LOCAL_MACHINE, "R");
    // The order is that of upper-cased text: B, L and then the underscore put AB, Alpha and A_B in
    // this order, where lower case would put A_B first. Digits compare as characters, so INTF10
    // precedes intf2. Alpha has no line of its own and exists through Alpha\deep; Rx only shares
    // its first letter with R and is no child of it.
    EXPECT_EQ(subkeys(key),
              (std::vector<std::string>{"AB", "Alpha", "A_B", "beta", "INTF10", "intf2"}));
    char name[4];
    DWORD size = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(key, 1, name, &size, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    // Index 1 is Alpha, five letters and a NUL. When the name does not fit, the size reported
    // counts the NUL.
    EXPECT_EQ(size, 6u);
    RegCloseKey(key);
}

TEST_F(Api, ValuesEnumerateInFileOrder) {
    write_file(machine_file(),
               kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"z\"=\"1\"\n@=\"d\"\n\"a\"=dword:00000002\n");
    HKEY key = open(HKEY_LOCAL_MACHINE, "A");
    std::vector<std::string> names;
    char name[16];
    uint8_t data[16];
    for (DWORD i = 0;; ++i) {
        // Both sizes are overwritten by the call, so they start from the full buffers in each
        // round.
        DWORD name_size = sizeof name, data_size = sizeof data, type = 0;
        const LONG rc = RegEnumValueA(key, i, name, &name_size, nullptr, &type, data, &data_size);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(rc, ERROR_SUCCESS);
        names.emplace_back(name);
    }
    // Values are not sorted as subkeys are, and the @ line, the default value, comes back with an
    // empty name.
    EXPECT_EQ(names, (std::vector<std::string>{"z", "", "a"}));
    RegCloseKey(key);
}

TEST_F(Api, ReadStringTakesOnlyTextValues) {
    write_file(machine_file(),
               kHeader +
                   "[HKEY_LOCAL_MACHINE\\A\\B]\n\"s\"=\"text\"\n\"e\"=hex(2):25,00,58,00,00,00\n"
                   "\"d\"=dword:00000001\n\"b\"=hex:41,00\n\"m\"=hex(7):41,00,00,00,00,00\n");
    EXPECT_EQ(registry::read_string(HKEY_LOCAL_MACHINE, "a\\b", "S"), "text");
    // The bytes of hex(2) are UTF-16LE for "%X" and a NUL; the string returned leaves the NUL out.
    EXPECT_EQ(registry::read_string(HKEY_LOCAL_MACHINE, "A\\B", "e"), "%X");
    // The type decides and not the bytes: "b" holds 41,00 and "m" holds a readable A, yet neither
    // is a single text value.
    for (const char* name : {"d", "b", "m", "missing"})
        EXPECT_EQ(registry::read_string(HKEY_LOCAL_MACHINE, "A\\B", name), std::nullopt) << name;
    EXPECT_EQ(registry::read_string(HKEY_LOCAL_MACHINE, "A\\Missing", "s"), std::nullopt);
}

TEST_F(Api, ClassesRootMergesUserOverMachine) {
    write_file(machine_file(),
               kHeader +
                   "[HKEY_LOCAL_MACHINE\\Software\\Classes\\QVIO.GPIB]\n@=\"machine\"\n"
                   "\"only_machine\"=\"m\"\n"
                   "[HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID]\n");
    write_file(user_file(), kHeader +
                                "[HKEY_CURRENT_USER\\Software\\Classes\\qvio.gpib]\n@=\"user\"\n"
                                "[HKEY_CURRENT_USER\\Software\\Classes\\Other]\n");
    // Both files set the default value of this key, under names that differ only in case, and the
    // user's wins.
    EXPECT_EQ(registry::read_string(HKEY_CLASSES_ROOT, "QVIO.GPIB", ""), "user");
    // The user's key lacks this value, so the machine's shows through: the merge goes value by
    // value, not key by key.
    EXPECT_EQ(registry::read_string(HKEY_CLASSES_ROOT, "QVIO.GPIB", "only_machine"), "m");
    HKEY root = open(HKEY_CLASSES_ROOT, "");
    // The key present in both files is listed once, in the user's spelling.
    EXPECT_EQ(subkeys(root), (std::vector<std::string>{"CLSID", "Other", "qvio.gpib"}));
    RegCloseKey(root);
}

TEST_F(Api, ChangesByAnotherWriterAreSeen) {
    write_file(machine_file(), kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"n\"=\"1\"\n");
    EXPECT_EQ(registry::read_string(HKEY_LOCAL_MACHINE, "A", "n"), "1");
    // Replaced the way an editor or another process would, same size and all.
    const std::string other = path("other.reg");
    write_file(other, kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"n\"=\"2\"\n");
    // The rename puts a different file of equal length under the same name, so length alone cannot
    // tell the reader that the text changed.
    ASSERT_EQ(std::rename(other.c_str(), machine_file().c_str()), 0);
    EXPECT_EQ(registry::read_string(HKEY_LOCAL_MACHINE, "A", "n"), "2");
}

// Inside a snapshot the file is looked at once: a change by another writer shows only after
// it, while the thread's own writes show at once.
TEST_F(Api, ASnapshotReadsEachHiveFileOnce) {
    write_file(machine_file(), kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"n\"=\"1\"\n");
    const std::string other = path("other.reg");
    {
        registry::ReadSnapshot snapshot;
        // This first read settles which version of the file the snapshot shows.
        EXPECT_EQ(registry::read_string(HKEY_LOCAL_MACHINE, "A", "n"), "1");
        write_file(other, kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"n\"=\"2\"\n");
        ASSERT_EQ(std::rename(other.c_str(), machine_file().c_str()), 0);
        {
            // A nested snapshot joins the outer one: neither its start nor its end lets the
            // replaced file in, as the reads inside and after it show.
            registry::ReadSnapshot nested;
            EXPECT_EQ(registry::read_string(HKEY_LOCAL_MACHINE, "A", "n"), "1");
        }
        EXPECT_EQ(registry::read_string(HKEY_LOCAL_MACHINE, "A", "n"), "1");

        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "A", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        const char three[] = "3";
        // The size is 2, the digit and its NUL. At this point the file holds "2" while the
        // snapshot still shows "1"; the read below has to give the thread's own "3".
        ASSERT_EQ(RegSetValueExA(key, "n", 0, REG_SZ, reinterpret_cast<const uint8_t*>(three),
                                 sizeof three),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        EXPECT_EQ(registry::read_string(HKEY_LOCAL_MACHINE, "A", "n"), "3");
    }
    write_file(other, kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"n\"=\"4\"\n");
    ASSERT_EQ(std::rename(other.c_str(), machine_file().c_str()), 0);
    // The snapshot ended with its block, so a plain read sees the replacement again.
    EXPECT_EQ(registry::read_string(HKEY_LOCAL_MACHINE, "A", "n"), "4");
}

TEST_F(Api, ComPortNames) {
    write_file(machine_file(), kHeader +
                                   "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\n"
                                   "\"/dev/ttyUSB0\"=\"COM3\"\n\"/dev/ttyACM1\"=\"com12\"\n");
    // The map runs from device to port name, so this lookup searches the values' data and returns
    // the value's name.
    EXPECT_EQ(registry::com_port_device(3), "/dev/ttyUSB0");
    EXPECT_EQ(registry::com_port_device(12), "/dev/ttyACM1");
    // COM1 has no entry and falls back to the built-in numbering, where port n is /dev/ttyS(n-1).
    // Zero is no port and gives an empty name.
    EXPECT_EQ(registry::com_port_device(1), "/dev/ttyS0");
    EXPECT_EQ(registry::com_port_device(0), "");
    EXPECT_EQ(registry::com_port_number("/dev/ttyUSB0"), 3);
    EXPECT_EQ(registry::com_port_number("/dev/ttyACM1"), 12);
    EXPECT_EQ(registry::com_port_number("/dev/ttyS1"), 2);
    EXPECT_EQ(registry::com_port_number("/dev/ttyS2"), -1);  // COM3 is /dev/ttyUSB0
    EXPECT_EQ(registry::com_port_number("/dev/ttyS"), -1);
    EXPECT_EQ(registry::com_port_number("/dev/null"), -1);
}
