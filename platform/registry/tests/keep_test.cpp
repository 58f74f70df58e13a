// Writers change only the lines of what they change: comments, other values' lines and
// text that has no exact UTF-8 form stay byte for byte.
#include <string>
#include <vector>

#include "hive_text.h"
#include "registry.h"
#include "registry_folder.h"

namespace {

using registry::detail::utf8_to_utf16le;

// Prepares hive files byte by byte, makes one or two writes through the registry calls and
// compares the whole file with the bytes expected. The helpers open or create a key, change it and
// close it in one call, so a table case can hold its write as a plain function pointer. What is
// expected is either the old file with one replacement or the full text spelled out. Each test
// ends by checking that the event log stayed empty, so the prepared files also have to count as
// readable.
const std::string kIntf = "SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\INTF1";

// The value of a machine key, which is created when missing.
LONG set_value(const std::string& path, const char* name, DWORD type, const std::string& data) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    // Passes type and bytes on as they are; a caller that stores text has to include the NUL
    // itself.
    rc = RegSetValueExA(key, name, 0, type, reinterpret_cast<const uint8_t*>(data.data()),
                        static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    return rc;
}

// Adds the NUL, so the stored size counts it: "19200" is written as 6 bytes.
LONG set(const std::string& path, const char* name, const std::string& text) {
    return set_value(path, name, REG_SZ, text + '\0');
}

LONG delete_value(const std::string& path, const char* name) {
    HKEY key = nullptr;
    // Opens and does not create, so a wrong path gives an error instead of adding a key to the
    // file under test.
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegDeleteValueA(key, name);
    RegCloseKey(key);
    return rc;
}

class Keep : public RegistryFolder {
protected:
    static std::string replaced(std::string text, const std::string& from, const std::string& to) {
        // Only the first match is replaced, so a case's text has to appear in the example first at
        // the place the write changes. If it is not found, the test fails and the text comes back
        // as it was.
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    }
};

}  // namespace

// The example hive through each kind of write: the file is the old one with that one
// change, and every comment line is still there.
TEST_F(Keep, EachWriteChangesOnlyItsLinesOfTheExampleHive) {
    const std::string example = read_file(EXAMPLE_HIVE);
    // Makes sure that the example has comment lines at all; without them the comparison would say
    // nothing about keeping them.
    ASSERT_NE(example.find("\n; "), std::string::npos);
    struct Case {
        const char* what;
        // A lambda without captures converts to this plain pointer; the cases can still use kIntf
        // because it is not a local.
        LONG (*write)();
        std::string from, to;
    };
    // A new value goes below the last value of its key, ahead of the blank line. The new key
    // INTF10 lands between INTF1 and INTF2, as text sorts, with a blank line after it. Deleting a
    // key takes its header, its values and the blank line that followed.
    const std::vector<Case> cases = {
        {"changed value", [] { return set(kIntf, "baud", "19200"); }, "\"baud\"=\"9600\"\n",
         "\"baud\"=\"19200\"\n"},
        {"new value", [] { return set(kIntf, "parity", "N"); }, "\"VISAName\"=\"ASRL1\"\n",
         "\"VISAName\"=\"ASRL1\"\n\"parity\"=\"N\"\n"},
        {"deleted value", [] { return delete_value(kIntf, "baud"); }, "\"baud\"=\"9600\"\n", ""},
        {"new key",
         [] { return set("SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\INTF10", "lu", "9"); },
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\INTF2]",
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\INTF10]\n\"lu\"=\"9\"\n"
         "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\INTF2]"},
        {"deleted key", [] { return RegDeleteKeyA(HKEY_LOCAL_MACHINE, kIntf.c_str()); },
         "[HKEY_LOCAL_MACHINE\\" + kIntf +
             "]\n\"Interface\"=\"RS232\"\n\"lu\"=\"1\"\n"
             "\"name\"=\"COM1\"\n\"port\"=\"COM1\"\n\"baud\"=\"9600\"\n\"VISAName\"=\"ASRL1\"\n\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the untouched example, so no case depends on the one before.
        write_file(machine_file(), example);
        ASSERT_EQ(c.write(), ERROR_SUCCESS);
        EXPECT_EQ(read_file(machine_file()), replaced(example, c.from, c.to));
    }
    EXPECT_TRUE(event_lines().empty());
}

// A Windows export (UTF-16LE, BOM, CR LF) whose comment and one value hold a lone
// surrogate, which has no UTF-8 form: a write elsewhere leaves those bytes alone.
TEST_F(Keep, AUtf16HiveKeepsALoneSurrogateAndItsComments) {
    // The length is given because the first byte is zero, at which a plain literal would end.
    const std::string lone = std::string("\x00\xD8", 2);  // U+D800 alone, as UTF-16LE
    const auto u16 = [](const std::string& text) { return utf8_to_utf16le(text); };
    // The surrogate is joined in as raw bytes between converted pieces, since it could not go
    // through the conversion from UTF-8.
    const std::string head = "\xFF\xFE" + u16("Windows Registry Editor Version 5.00\r\n\r\n; ") +
                             lone + u16(" odd comment\r\n\r\n[HKEY_LOCAL_MACHINE\\A]\r\n");
    const std::string odd = u16("\"odd\"=\"x") + lone + u16("y\"\r\n");
    const std::string tail = u16("\"n\"=\"1\"\r\n\r\n;trailing\r\n");
    write_file(machine_file(), head + odd + tail);

    ASSERT_EQ(set("A", "n", "2"), ERROR_SUCCESS);
    // The new "m" goes right below "n", above the blank line and the trailing comment, so both
    // keep their place.
    ASSERT_EQ(set("A", "m", "3"), ERROR_SUCCESS);

    EXPECT_EQ(read_file(machine_file()),
              head + odd + u16("\"n\"=\"2\"\r\n\"m\"=\"3\"\r\n\r\n;trailing\r\n"));

    // No line end at the end, and a stray odd byte after the last whole character.
    write_file(machine_file(), head + odd + u16("\"n\"=\"1\"") + "\n");
    ASSERT_EQ(set("A", "m", "3"), ERROR_SUCCESS);
    // The stray byte is gone, and the last line first gets its own CR LF so that the new value
    // starts on a new line.
    EXPECT_EQ(read_file(machine_file()), head + odd + u16("\"n\"=\"1\"\r\n\"m\"=\"3\"\r\n"));
    EXPECT_TRUE(event_lines().empty());
}

// Lines that set a value earlier, or delete keys, keep their meaning after a write.
TEST_F(Keep, WritesKeepWhatEarlierLinesMean) {
    struct Case {
        const char* what;
        std::string file;
        LONG (*write)();
        // The complete file after the write, so a change anywhere else fails the case too.
        std::string want;
    };
    const std::string h = "Windows Registry Editor Version 5.00\n\n";
    // A later line overrides an earlier one, which explains several results. Changing "v" touches
    // just its second line, while deleting it has to remove both, or the "1" would come back into
    // force. A new key B goes below [-B], since above it the deletion would take it away again. P
    // existed only through P\C, so it gets a line of its own when C goes.
    const std::vector<Case> cases = {
        {"the last of two lines is the one in force",
         h + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"1\"\n"
             "\"v\"=\"2\"\n",
         [] { return set("A", "v", "3"); },
         h + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"1\"\n\"v\"=\"3\"\n"},
        {"a deleted value loses every line that set it",
         h + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"1\"\n; note\n\"v\"=\"2\"\n\"w\"=\"0\"\n",
         [] { return delete_value("A", "v"); },
         h + "[HKEY_LOCAL_MACHINE\\A]\n; note\n\"w\"=\"0\"\n"},
        {"a new key goes below a key deletion",
         h + "[HKEY_LOCAL_MACHINE\\B\\Z]\n\n[-HKEY_LOCAL_MACHINE\\B]\n",
         [] { return set("B", "v", "1"); },
         h + "[HKEY_LOCAL_MACHINE\\B\\Z]\n\n[-HKEY_LOCAL_MACHINE\\B]\n\n[HKEY_LOCAL_MACHINE\\B]\n"
             "\"v\"=\"1\"\n"},
        {"a key that stood through its deleted subkey keeps standing",
         h + "[HKEY_LOCAL_MACHINE\\P\\C]\n\"v\"=\"1\"\n",
         [] { return RegDeleteKeyA(HKEY_LOCAL_MACHINE, "P\\C"); }, h + "[HKEY_LOCAL_MACHINE\\P]\n"},
        {"a file with no line end at its end", h + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"1\"",
         [] { return set("A", "w", "2"); },
         h + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"1\"\n\"w\"=\"2\"\n"},
        {"only comments: the header comes first", "; empty\n", [] { return set("A", "v", "1"); },
         "Windows Registry Editor Version 5.00\n; empty\n\n[HKEY_LOCAL_MACHINE\\A]\n"
         "\"v\"=\"1\"\n"},
        {"REGEDIT4 keeps its text as bytes", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n",
         [] { return set_value("A", "x", REG_EXPAND_SZ, std::string("%P%", 4)); },
         "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=hex(2):25,50,25,00\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(machine_file(), c.file);
        ASSERT_EQ(c.write(), ERROR_SUCCESS);
        // In the REGEDIT4 case the four bytes "%P%" and NUL appear as 25,50,25,00, one byte per
        // character, where the version 5 files in these tests hold two.
        EXPECT_EQ(read_file(machine_file()), c.want);
    }
    EXPECT_TRUE(event_lines().empty());
}
