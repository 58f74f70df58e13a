// Writers: what they put in the hive files, and the rules for keys and the class root.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "hive_text.h"
#include "registry.h"
#include "registry_folder.h"

using registry::detail::parse_hive;
using registry::detail::ParsedHive;
using registry::detail::Value;

namespace {

// Changes the registry through its calls and then checks the hive files themselves, by parsing
// them again or by searching their text. The Write fixture adds short forms of create, set and
// query to the per-test folder; the usual course is to create a key, set values, close the key and
// read the file. Another group of tests provokes failures, such as an unreadable line, a folder
// without write permission or a file size limit, and expects an error code and an unchanged file.
// The last test covers batches, where changes reach the files at commit.
const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";

// Text with its terminating NUL, as callers store REG_SZ.
std::string z(std::string text) {
    // The NUL is added as a char; adding the literal "\0" would append nothing, because it ends at
    // its first byte.
    return text + '\0';
}

class Write : public RegistryFolder {
protected:
    // The caller closes the returned key, which is null if the call failed. A caller that passes
    // disposition learns whether the key was new or already there.
    HKEY create(HKEY root, const char* path, DWORD* disposition = nullptr) {
        HKEY key = nullptr;
        EXPECT_EQ(
            RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, disposition),
            ERROR_SUCCESS);
        return key;
    }
    // Passes exactly the bytes of data, so a missing or inner NUL reaches the registry as it is.
    // The code is returned and not checked here, because several tests expect a refusal.
    static LONG set(HKEY key, const char* name, DWORD type, const std::string& data) {
        return RegSetValueExA(key, name, 0, type, reinterpret_cast<const uint8_t*>(data.data()),
                              static_cast<DWORD>(data.size()));
    }
    // The result has the stored length, including a terminating NUL, so callers compare with
    // z("1") and not "1". Values above 4096 bytes do not fit the buffer.
    static std::string query(HKEY key, const char* name, DWORD* type = nullptr) {
        uint8_t buf[4096];
        DWORD size = sizeof buf;
        EXPECT_EQ(RegQueryValueExA(key, name, nullptr, type, buf, &size), ERROR_SUCCESS) << name;
        return std::string(reinterpret_cast<char*>(buf), size);
    }
    // Reads the file anew and parses it, so the outcome does not depend on what the library holds
    // in memory.
    ParsedHive parse_file(const std::string& file, const char* root) {
        return parse_hive(read_file(file), root);
    }
};

}  // namespace

TEST_F(Write, EveryKindOfValueComesBackFromAFreshLoad) {
    struct Case {
        const char* name;
        DWORD type;
        std::string data;
    };
    // Several rows do not fit the plain text forms of the format and must still come back byte for
    // byte: a string with line breaks, one without its NUL, one that is not UTF-8, and a REG_DWORD
    // of two bytes where dword: stands for four. The empty name is the default value.
    const std::vector<Case> cases = {
        {"", REG_SZ, z("default")},
        {"text", REG_SZ, z("a \"quoted\" C:\\path \xc3\xa4")},
        {"lines", REG_SZ, z("one\r\ntwo")},
        {"unterminated", REG_SZ, "abc"},
        {"expand", REG_EXPAND_SZ, z("%HOME%/x")},
        {"multi", REG_MULTI_SZ, std::string("a\0bc\0\0", 6)},
        {"not utf-8", REG_EXPAND_SZ, z("\xff\xfe")},
        {"dword", REG_DWORD, std::string("\x78\x56\x34\x12", 4)},
        {"short dword", REG_DWORD, std::string("\x01\x02", 2)},
        {"qword", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
        {"binary", REG_BINARY, std::string(300, '\x5a')},
        {"empty", REG_BINARY, ""},
        {"none", REG_NONE, "x"},
        {"odd \\ \"name\"", REG_SZ, z("v")},
    };
    HKEY key = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quenvardt\\Test");
    for (const auto& c : cases)
        ASSERT_EQ(set(key, c.name, c.type, c.data), ERROR_SUCCESS) << c.name;
    RegCloseKey(key);

    const ParsedHive parsed = parse_file(machine_file(), "HKEY_LOCAL_MACHINE");
    EXPECT_TRUE(parsed.problems.empty()) << parsed.problems.front();
    const auto* stored = parsed.hive.find("SOFTWARE\\Quenvardt\\Test");
    ASSERT_NE(stored, nullptr);
    ASSERT_EQ(stored->values.size(), cases.size());
    // Values are compared by position, so this also checks that they stay in the order in which
    // they were set.
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(stored->values[i].first, cases[i].name);
        EXPECT_EQ(stored->values[i].second,
                  (Value{cases[i].type,
                         std::vector<uint8_t>(cases[i].data.begin(), cases[i].data.end())}));
    }
    const std::string text = read_file(machine_file());
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
    // The newline in front of each searched text ties the match to the start of a line.
    EXPECT_NE(text.find("\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\Test]\n"), std::string::npos);
    // The bytes 78 56 34 12 are little-endian and therefore written as 12345678.
    EXPECT_NE(text.find("\n\"dword\"=dword:12345678\n"), std::string::npos);
    EXPECT_NE(text.find("\n@=\"default\"\n"), std::string::npos);
    EXPECT_NE(text.find("\n\"text\"=\"a \\\"quoted\\\" C:\\\\path \xc3\xa4\"\n"),
              std::string::npos);
}

TEST_F(Write, KeysAreWrittenInNameOrderAndNoTemporaryFileStays) {
    // S and S\a are not created by name; they come into being as parents and must get sections of
    // their own.
    for (const char* path : {"S\\b", "S\\C", "S\\a\\x"})
        RegCloseKey(create(HKEY_CURRENT_USER, path));
    const std::string text = read_file(user_file());
    const auto at = [&](const char* k) {
        // The closing bracket keeps the search for S from matching S\a.
        return text.find(std::string("[HKEY_CURRENT_USER\\") + k + "]");
    };
    EXPECT_LT(at("S"), at("S\\a"));
    EXPECT_LT(at("S\\a"), at("S\\a\\x"));
    EXPECT_LT(at("S\\a\\x"), at("S\\b"));
    // The order ignores case: by bytes the capital C would come before b.
    EXPECT_LT(at("S\\b"), at("S\\C"));
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder_))
        files.push_back(entry.path().filename());
    std::sort(files.begin(), files.end());
    // The lock file stays beside the hive; a temporary file left over would be a third entry.
    EXPECT_EQ(files,
              (std::vector<std::string>{"HKEY_CURRENT_USER.reg", "HKEY_CURRENT_USER.reg.lock"}));
}

TEST_F(Write, CreateOpenDeleteRules) {
    DWORD disposition = 0;
    HKEY key = create(HKEY_LOCAL_MACHINE, "A\\B\\C", &disposition);
    EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
    RegCloseKey(key);
    // The other spelling must find the existing key and not create a second one.
    key = create(HKEY_LOCAL_MACHINE, "a\\b", &disposition);
    EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));
    ASSERT_EQ(set(key, "v", REG_SZ, z("1")), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(key, "V"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(key, "V"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "A\\B"), ERROR_ACCESS_DENIED);  // has a subkey
    EXPECT_EQ(RegDeleteKeyA(key, "c"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(key, "c"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "A\\B"), ERROR_SUCCESS);
    // The open handle now names a deleted key.
    EXPECT_EQ(set(key, "v", REG_SZ, z("1")), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);

    RegCloseKey(create(HKEY_LOCAL_MACHINE, "T\\x\\y"));
    key = create(HKEY_LOCAL_MACHINE, "T");
    ASSERT_EQ(set(key, "v", REG_SZ, z("1")), ERROR_SUCCESS);
    // With a null subkey the values and subkeys go but T itself stays, so the handle still works
    // and the query below fails only for want of the value.
    EXPECT_EQ(RegDeleteTreeA(key, nullptr), ERROR_SUCCESS);  // empties T
    HKEY probe = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "T\\x", 0, KEY_READ, &probe), ERROR_FILE_NOT_FOUND);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "v", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // With a name the key itself is deleted too, unlike the call through the handle above.
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "T"), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "T", 0, KEY_READ, &probe), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);

    // A root cannot be deleted, whether the path is empty or null.
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, ""), ERROR_ACCESS_DENIED);
    // The format is made of lines, so a line break inside a key name could not be written as a
    // section. The same goes for the \r in a value name below.
    EXPECT_EQ(
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "bad\nname", 0, nullptr, 0, 0, nullptr, &key, nullptr),
        ERROR_INVALID_PARAMETER);
    key = create(HKEY_LOCAL_MACHINE, "A");
    EXPECT_EQ(set(key, "bad\rname", REG_SZ, z("1")), ERROR_INVALID_PARAMETER);
    // Null data is refused here because the size says there are four bytes to read.
    EXPECT_EQ(RegSetValueExA(key, "n", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
    RegCloseKey(key);
}

TEST_F(Write, ClassesRootWritesToTheHiveThatHoldsTheKey) {
    // Mine exists in the user hive, so a write through the class root goes there. QVIO.GPIB is in
    // neither hive at first and is therefore created in the machine hive.
    write_file(user_file(), kHeader + "[HKEY_CURRENT_USER\\Software\\Classes\\Mine]\n");
    HKEY mine = create(HKEY_CLASSES_ROOT, "mine");
    ASSERT_EQ(set(mine, "", REG_SZ, z("u")), ERROR_SUCCESS);
    HKEY theirs = create(HKEY_CLASSES_ROOT, "QVIO.GPIB\\CurVer");
    ASSERT_EQ(set(theirs, "", REG_SZ, z("QVIO.GPIB.1")), ERROR_SUCCESS);
    RegCloseKey(mine);
    RegCloseKey(theirs);

    const auto user = parse_file(user_file(), "HKEY_CURRENT_USER").hive;
    const auto machine = parse_file(machine_file(), "HKEY_LOCAL_MACHINE").hive;
    ASSERT_NE(user.find("Software\\Classes\\Mine"), nullptr);
    EXPECT_NE(user.find("Software\\Classes\\Mine")->find_value(""), nullptr);
    EXPECT_NE(machine.find("Software\\Classes\\QVIO.GPIB\\CurVer"), nullptr);
    EXPECT_EQ(user.find("Software\\Classes\\QVIO.GPIB"), nullptr);
    // The value can be read through the merged root as well as by its real place in the machine
    // hive.
    EXPECT_EQ(registry::read_string(HKEY_CLASSES_ROOT, "QVIO.GPIB\\CurVer", ""), "QVIO.GPIB.1");
    EXPECT_EQ(registry::read_string(HKEY_LOCAL_MACHINE, "Software\\Classes\\QVIO.GPIB\\CurVer", ""),
              "QVIO.GPIB.1");
}

TEST_F(Write, AHiveWithUnreadableLinesIsNotRewritten) {
    const std::string original =
        kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"n\"=\"1\"\nsomething we cannot read\n";
    write_file(machine_file(), original);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    EXPECT_EQ(query(key, "n"), z("1"));  // readers still take the clear lines
    // A write replaces the file's whole text, so the line that could not be read would be lost.
    EXPECT_EQ(set(key, "m", REG_SZ, z("2")), ERROR_BADDB);
    EXPECT_EQ(read_file(machine_file()), original);
    RegCloseKey(key);
}

TEST_F(Write, ExistingKeysOpenWithoutWriting) {
    write_file(machine_file(), kHeader + "[HKEY_LOCAL_MACHINE\\A]\n");
    // Without write permission on the folder no new file can be created in it, so opening an
    // existing key must manage without one.
    ASSERT_EQ(chmod(folder_.c_str(), 0555), 0);
    DWORD disposition = 0;
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "A", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));
    // Root is not held back by permission bits, so the refusal can be expected only from other
    // users.
    if (geteuid() != 0) {
        EXPECT_EQ(set(key, "n", REG_SZ, z("1")), ERROR_ACCESS_DENIED);
    }
    RegCloseKey(key);
    // TearDown needs write permission to empty the folder. The checks above are EXPECT, so a
    // failed one still gets this far.
    chmod(folder_.c_str(), 0755);
}

TEST_F(Write, FilePermissionsAreKept) {
    write_file(machine_file(), kHeader + "[HKEY_LOCAL_MACHINE\\A]\n");
    // 0640 is neither the 0600 that mkstemp gives nor the 0644 usual under a umask of 022, so a
    // replaced file with a default mode would be noticed.
    ASSERT_EQ(chmod(machine_file().c_str(), 0640), 0);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    ASSERT_EQ(set(key, "n", REG_SZ, z("1")), ERROR_SUCCESS);
    RegCloseKey(key);
    struct stat st {};
    ASSERT_EQ(stat(machine_file().c_str(), &st), 0);
    // The mask removes the file type bits that stat returns along with the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(Write, DeleteTreeTakesSubkeysPastSiblingsThatSortBetween) {
    RegCloseKey(create(HKEY_LOCAL_MACHINE, "Software\\T\\A\\B"));
    RegCloseKey(create(HKEY_LOCAL_MACHINE, "Software\\T\\AB"));
    // Its name begins with A as well but it is no subkey of A, so this key and its own subkey must
    // outlive the deletion.
    RegCloseKey(create(HKEY_LOCAL_MACHINE, "Software\\T\\A1\\x"));
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\T\\A"), ERROR_SUCCESS);
    HKEY probe = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\T\\A\\B", 0, KEY_READ, &probe),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\T\\A", 0, KEY_READ, &probe),
              ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\T\\A1\\x", 0, KEY_READ, &probe),
              ERROR_SUCCESS);
    RegCloseKey(probe);

    // Emptying a key through its handle leaves no orphan either.
    RegCloseKey(create(HKEY_LOCAL_MACHINE, "Software\\T\\A\\B"));
    HKEY t = create(HKEY_LOCAL_MACHINE, "Software\\T");
    EXPECT_EQ(RegDeleteTreeA(t, nullptr), ERROR_SUCCESS);
    RegCloseKey(t);
    for (const char* gone : {"Software\\T\\A\\B", "Software\\T\\AB", "Software\\T\\A1\\x"})
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, gone, 0, KEY_READ, &probe),
                  ERROR_FILE_NOT_FOUND)
            << gone;
    char name[64];
    DWORD size = sizeof name;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\T", 0, KEY_READ, &t), ERROR_SUCCESS);
    // Asking for index 0 shows that T has no subkeys left at all, beyond the three names probed
    // above.
    EXPECT_EQ(RegEnumKeyExA(t, 0, name, &size, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    RegCloseKey(t);
}

// A hive past the file size limit (SIGXFSZ at its default action, in a child): the write's
// error, the file as it was, no temporary left, and the process goes on. A garbled hive read
// meanwhile is logged to an event log past the limit too, and that costs nothing either.
TEST_F(Write, PastTheFileSizeLimitTheHiveStaysAndTheProcessLives) {
    const std::string original =
        kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"n\"=\"" + std::string(300, 'v') + "\"\n";
    const std::string log = event_log();
    write_file(log, std::string(1000, 'l'));  // past every limit below
    write_file(user_file(), kHeader + "garbled\n");
    // The original is 368 bytes long, so under the last limit it would just fit, but not with a
    // further value added. The smaller limits stop the write at once or partway through.
    for (const rlim_t limit : {rlim_t{0}, rlim_t{1}, rlim_t{100}, rlim_t{original.size()}}) {
        SCOPED_TRACE(limit);
        write_file(machine_file(), original);
        // The limit is set in a child because it holds for a whole process and would also hit the
        // files that later steps write.
        const pid_t child = fork();
        if (child == 0) {
            // A handler or an ignored signal would be inherited through fork and hide the very
            // thing tested here.
            signal(SIGXFSZ, SIG_DFL);
            const rlimit tight{limit, RLIM_INFINITY};
            // A failed check in the child would not reach the parent, so the exit code names the
            // step: 2 for the limit, 3 for the open, 4 for the write. _exit also skips destructors
            // and the test framework's own ending.
            if (setrlimit(RLIMIT_FSIZE, &tight) != 0) _exit(2);
            HKEY key = nullptr;
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A", 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
                _exit(3);
            if (set(key, "m", REG_SZ, z("2")) != ERROR_WRITE_FAULT) _exit(4);
            HKEY user = nullptr;
            // The result does not matter; the call is there to make the library load the user
            // hive.
            RegOpenKeyExA(HKEY_CURRENT_USER, "B", 0, KEY_READ, &user);  // logs the garbled hive
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child killed by SIGXFSZ ends here as signalled and not as exited.
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(read_file(machine_file()), original);
        EXPECT_EQ(read_file(log), std::string(1000, 'l'));
        for (const auto& entry : std::filesystem::directory_iterator(folder_))
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
                << entry.path();
    }
}

// A batch changes the hives in memory: the thread reads its own writes, the files stay as they
// were until the batch is committed, and then each changed file is written once with all of
// it. A nested batch is part of the outer one; a hive that cannot be rewritten refuses the
// write inside a batch as outside.
TEST_F(Write, ABatchWritesEachHiveOnceAtItsEnd) {
    const std::string machine = kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"keep\"=\"1\"\n";
    write_file(machine_file(), machine);
    {
        registry::WriteBatch batch;
        HKEY key = create(HKEY_LOCAL_MACHINE, "A\\B");
        EXPECT_EQ(set(key, "one", REG_SZ, z("1")), ERROR_SUCCESS);
        {
            registry::WriteBatch nested;
            // Set through a key that the outer batch created and that is not yet in any file.
            EXPECT_EQ(set(key, "two", REG_DWORD, std::string("\x02\0\0\0", 4)), ERROR_SUCCESS);
            EXPECT_EQ(nested.commit(), ERROR_SUCCESS);
        }
        // "one" is set and deleted within the same batch, so it must not appear in the file at
        // all.
        EXPECT_EQ(RegDeleteValueA(key, "one"), ERROR_SUCCESS);
        HKEY user = create(HKEY_CURRENT_USER, "U");
        EXPECT_EQ(set(user, "u", REG_SZ, z("x")), ERROR_SUCCESS);
        EXPECT_EQ(query(key, "two"), std::string("\x02\0\0\0", 4));
        EXPECT_EQ(query(user, "u"), z("x"));
        // Checked after the nested commit, which therefore must not have written anything by
        // itself.
        EXPECT_EQ(read_file(machine_file()), machine) << "nothing written before the end";
        // The user hive had no file before, and creating a key in it must not make one until the
        // commit.
        EXPECT_FALSE(std::filesystem::exists(user_file()));
        EXPECT_EQ(batch.commit(), ERROR_SUCCESS);
        RegCloseKey(user);
        RegCloseKey(key);
    }
    const ParsedHive written = parse_file(machine_file(), "HKEY_LOCAL_MACHINE");
    EXPECT_TRUE(written.problems.empty());
    EXPECT_NE(read_file(machine_file()).find("\"two\"=dword:00000002"), std::string::npos)
        << read_file(machine_file());
    EXPECT_EQ(read_file(machine_file()).find("\"one\""), std::string::npos);
    EXPECT_NE(read_file(machine_file()).find("\"keep\"=\"1\""), std::string::npos);
    EXPECT_NE(read_file(user_file()).find("\"u\"=\"x\""), std::string::npos);

    const std::string garbled = kHeader + "[HKEY_LOCAL_MACHINE\\A]\nsomething we cannot read\n";
    write_file(machine_file(), garbled);
    {
        registry::WriteBatch batch;
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
        // The refusal comes from the call itself and is not put off until the commit, which then
        // has nothing to write and succeeds.
        EXPECT_EQ(set(key, "m", REG_SZ, z("2")), ERROR_BADDB);
        EXPECT_EQ(batch.commit(), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    EXPECT_EQ(read_file(machine_file()), garbled);
}
