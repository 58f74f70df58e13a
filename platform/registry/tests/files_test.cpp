// The hive files as the site keeps them: unreadable ones are reported, links, encodings,
// modes and owners are kept by writers, and a killed writer's leftovers are cleared.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hive_text.h"
#include "registry.h"
#include "registry_folder.h"

namespace {

namespace fs = std::filesystem;

// Puts hive files into the states a real site can bring about, makes ordinary registry calls, and
// then looks at the folder, the bytes, the modes and the event log. The fixture's helpers do one
// complete write and report what is on disk afterwards. Tests that kill a writer or use up
// descriptors do so in a forked child, so the test process keeps running with its own limits. A
// lock file stays beside a hive after a write, and the folder listings expect it.
const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";

// Adds a real NUL that size() counts, so "1" becomes the 2 bytes that a text value is stored with.
std::string z(std::string text) {
    return text + '\0';
}

class Files : public RegistryFolder {
protected:
    // Creates the key if it is missing and returns the code of the first call that failed. The key
    // is closed whether or not the value could be set.
    static LONG set(HKEY root, const char* path, const char* name, const std::string& text) {
        HKEY key = nullptr;
        LONG rc =
            RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        if (rc != ERROR_SUCCESS) return rc;
        const std::string data = z(text);
        rc = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const uint8_t*>(data.data()),
                            static_cast<DWORD>(data.size()));
        RegCloseKey(key);
        return rc;
    }
    static mode_t mode_of(const std::string& file) {
        struct stat st {};
        EXPECT_EQ(stat(file.c_str(), &st), 0) << file;
        // Drops the file type bits, so the result compares directly with a mode such as 0640.
        return st.st_mode & 07777;
    }
    std::vector<std::string> files_in(const std::string& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename());
        // A directory is listed in no fixed order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }
    static registry::detail::ParsedHive parse(const std::string& bytes) {
        return registry::detail::parse_hive(bytes, "HKEY_LOCAL_MACHINE");
    }
};

}  // namespace

// Each way of failing gives one line naming the file and why, once per version of the
// file; a missing hive is no fault and a readable one says nothing.
TEST_F(Files, AHiveThatCannotBeReadIsLoggedOnceByName) {
    // The function make builds the fault at the path it is given; reason is the text that has to
    // follow the file's path in the log line.
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a folder in its place", [](const std::string& f) { fs::create_directory(f); },
         " cannot be read: Is a directory"},
        {"a garbled line",
         [this](const std::string& f) {
             write_file(f, kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"n\"=\"1\"\ngarbage\n\"m\"=x\n");
         },
         ": line 5: not a key, a value or a comment (1 more lines not read)"},
        {"no permission to read",
         [this](const std::string& f) {
             // The content is valid, so the mode is the only thing that can fail.
             write_file(f, kHeader);
             chmod(f.c_str(), 0);
         },
         " cannot be read: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Root may read a file whatever its mode, so this fault cannot be brought about there.
        if (std::string(c.what) == "no permission to read" && geteuid() == 0) continue;
        // The case before may have left a folder here, which remove_all clears as well as a file.
        // The log goes too, so that the count below belongs to this case alone.
        fs::remove_all(machine_file());
        fs::remove(event_log());
        c.make(machine_file());
        // Three reads and an open meet the same version of the file, and together they may log one
        // line.
        for (int i = 0; i < 3; ++i) registry::read_string(HKEY_LOCAL_MACHINE, "A", "n");
        HKEY key = nullptr;
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A", 0, KEY_READ, &key);
        RegCloseKey(key);
        const auto lines = event_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(" Registry: "), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("Hive " + machine_file() + c.reason), std::string::npos)
            << lines[0];
    }
    // The clear lines of a garbled hive are still read.
    fs::remove_all(machine_file());
    write_file(machine_file(), kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"n\"=\"1\"\n;\n?\n");
    EXPECT_EQ(registry::read_string(HKEY_LOCAL_MACHINE, "A", "n"), "1");
    // Drops the line logged for the "?" above, so the last check covers just the readable file and
    // the missing one.
    fs::remove(event_log());
    write_file(machine_file(), kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"n\"=\"2\"\n");
    EXPECT_EQ(registry::read_string(HKEY_LOCAL_MACHINE, "A", "n"), "2");
    fs::remove(machine_file());
    EXPECT_EQ(registry::read_string(HKEY_LOCAL_MACHINE, "A", "n"), std::nullopt);
    EXPECT_TRUE(event_lines().empty());
}

// A site's hive as a Windows export (UTF-16, BOM, CR LF) or an editor's (UTF-8 with BOM),
// reached through a relative link, private to its group: a write changes the values and
// nothing else.
TEST_F(Files, AWriteThroughALinkKeepsTheLinkTheEncodingAndTheMode) {
    struct Case {
        const char* what;
        std::string bom;
        bool utf16;
        const char* eol;
    };
    const std::vector<Case> cases = {
        {"UTF-16 with CR LF", "\xFF\xFE", true, "\r\n"},
        {"UTF-8 with BOM", "\xEF\xBB\xBF", false, "\n"},
        {"plain UTF-8", "", false, "\n"},
    };
    fs::create_directory(path("site"));
    // A relative link is resolved from the folder it stands in, so this one leads to site/hive.reg
    // beside it.
    ASSERT_EQ(symlink("site/hive.reg", machine_file().c_str()), 0);
    const std::string target = path("site/hive.reg");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The old value is a letter outside ASCII, which a write in the wrong encoding would
        // damage.
        std::string text = std::string("Windows Registry Editor Version 5.00") + c.eol + c.eol +
                           "[HKEY_LOCAL_MACHINE\\A]" + c.eol + "\"old\"=\"\xc3\xa4\"" + c.eol;
        if (c.utf16) text = registry::detail::utf8_to_utf16le(text);
        write_file(target, c.bom + text);
        // chmod sets the mode exactly, where the mode of a newly made file would depend on the
        // umask.
        ASSERT_EQ(chmod(target.c_str(), 0640), 0);

        ASSERT_EQ(set(HKEY_LOCAL_MACHINE, "A", "new", "\xe2\x82\xac"), ERROR_SUCCESS);

        EXPECT_TRUE(fs::is_symlink(machine_file()));
        EXPECT_EQ(fs::read_symlink(machine_file()), "site/hive.reg");
        EXPECT_EQ(mode_of(target), 0640u);
        const std::string bytes = read_file(target);
        ASSERT_EQ(bytes.substr(0, c.bom.size()), c.bom);
        std::string written = bytes.substr(c.bom.size());
        if (c.utf16) written = registry::detail::utf16le_to_utf8(written);
        // Searching backwards from position 0 can only match at the start, so this tests for a
        // prefix.
        EXPECT_EQ(written.rfind(std::string("Windows Registry Editor Version 5.00") + c.eol, 0),
                  0u);
        EXPECT_NE(written.find(std::string("\"new\"=\"\xe2\x82\xac\"") + c.eol), std::string::npos);
        // Holds both ways: a file with LF ends has no CR anywhere, and one with CR LF has some.
        EXPECT_EQ(std::string(c.eol) == "\n", written.find('\r') == std::string::npos);
        EXPECT_EQ(registry::read_string(HKEY_LOCAL_MACHINE, "A", "old"), "\xc3\xa4");
        // No temporary is left, and the lock stands beside the link's target.
        EXPECT_EQ(files_in(path("site")), (std::vector<std::string>{"hive.reg", "hive.reg.lock"}));
    }
}

TEST_F(Files, ANewHiveFollowsTheUmaskAndADanglingLinkGetsItsTarget) {
    // A new file starts from 0666 less the umask: 027 gives the 0640 expected below, and 077 gives
    // 0600 for the second hive.
    const mode_t saved = umask(027);
    EXPECT_EQ(set(HKEY_CURRENT_USER, "A", "n", "1"), ERROR_SUCCESS);
    umask(077);
    fs::create_directory(path("site"));
    // The folder exists but the file does not, so the write has to create the target and leave the
    // link in place.
    ASSERT_EQ(symlink((folder_ + "/site/machine.reg").c_str(), machine_file().c_str()), 0);
    EXPECT_EQ(set(HKEY_LOCAL_MACHINE, "A", "n", "2"), ERROR_SUCCESS);
    // The umask belongs to the whole process and is put back before the checks.
    umask(saved);
    EXPECT_EQ(mode_of(user_file()), 0640u);
    EXPECT_TRUE(fs::is_symlink(machine_file()));
    EXPECT_EQ(mode_of(path("site/machine.reg")), 0600u);
    EXPECT_EQ(registry::read_string(HKEY_LOCAL_MACHINE, "A", "n"), "2");
}

// Only "<this hive>.tmp-" and six letters or digits is a writer's temporary; what any
// other writer, program or person keeps beside the hive stays.
TEST_F(Files, TheNextWriterRemovesStaleTemporariesOfItsOwnKind) {
    write_file(machine_file(), kHeader);
    // Each name misses the pattern in one way: another hive's name, no ".tmp-", three characters,
    // seven characters, an underscore, and a letter in front.
    const std::vector<std::string> kept = {
        "HKEY_CURRENT_USER.reg.tmp-Ab12Cd",  "HKEY_LOCAL_MACHINE.reg.backup",
        "HKEY_LOCAL_MACHINE.reg.tmp-abc",    "HKEY_LOCAL_MACHINE.reg.tmp-Ab12Cd7",
        "HKEY_LOCAL_MACHINE.reg.tmp-Ab_2Cd", "xHKEY_LOCAL_MACHINE.reg.tmp-Ab12Cd"};
    for (const auto& name : kept) write_file(path(name), "keep");
    write_file(path("HKEY_LOCAL_MACHINE.reg.tmp-Ab12Cd"), "stale");
    write_file(path("HKEY_LOCAL_MACHINE.reg.tmp-000000"), "stale");

    // One ordinary write is all it takes to clear both stale files; nothing else is called for it.
    ASSERT_EQ(set(HKEY_LOCAL_MACHINE, "A", "n", "1"), ERROR_SUCCESS);
    std::vector<std::string> expected = kept;
    expected.push_back("HKEY_LOCAL_MACHINE.reg");
    expected.push_back("HKEY_LOCAL_MACHINE.reg.lock");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in(folder_), expected);
}

// Writers killed at random points of a large write: the hive is always whole, and the next
// writer leaves no temporary behind.
TEST_F(Files, WritersKilledMidWriteLeaveNothingAfterTheNextWrite) {
    // Leaves the hive and its lock in the folder, so more than two files later on means that a
    // temporary was left.
    ASSERT_EQ(set(HKEY_LOCAL_MACHINE, "A", "n", "0"), ERROR_SUCCESS);
    const std::string big(600000, 'x');
    int left_over = 0;
    // Stops after three kills that left a temporary, or after 40 tries if the timing seldom hits.
    for (int attempt = 0; attempt < 40 && left_over < 3; ++attempt) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves this loop and ends by the kill. The number at the end makes
            // each write differ from the one before.
            for (int i = 0;; ++i) set(HKEY_LOCAL_MACHINE, "A", "big", big + std::to_string(i));
        }
        // Waits 5, 8, 11 and so on up to 23 ms, then starts over, to hit different moments of a
        // write.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + attempt % 7 * 3));
        // SIGKILL cannot be caught, so the writer gets no chance to tidy up.
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        if (files_in(folder_).size() > 2) ++left_over;
        // Checked after every kill: the file under the hive's own name has to parse without a
        // single problem.
        ASSERT_TRUE(parse(read_file(machine_file())).problems.empty());
    }
    ASSERT_EQ(set(HKEY_LOCAL_MACHINE, "A", "n", "1"), ERROR_SUCCESS);
    EXPECT_EQ(files_in(folder_),
              (std::vector<std::string>{"HKEY_LOCAL_MACHINE.reg", "HKEY_LOCAL_MACHINE.reg.lock"}))
        << left_over << " kills left a temporary";
    EXPECT_EQ(registry::read_string(HKEY_LOCAL_MACHINE, "A", "n"), "1");
}

// A hive read while the process has no descriptor left is not taken as empty for good: the
// event log says what ran out, and the next read, with descriptors free, sees the values.
TEST_F(Files, AReadShortOfDescriptorsIsTriedAgain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to check a call";
#endif
    write_file(machine_file(),
               "Windows Registry Editor Version 5.00\n\n"
               "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"1\"\n");
    // The lowered limit and the used-up descriptors stay in the child.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit low{64, 64};
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(10);
        std::vector<int> filler;
        // Opens until open() fails, which is when no descriptor is left under the limit of 64.
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
        const bool short_read = !registry::read_string(HKEY_LOCAL_MACHINE, "A", "v");
        for (const int fd : filler) close(fd);
        // Succeeds only if the first read found nothing and the second, with the descriptors
        // closed again, finds "1". Code 10 above tells a limit that could not be set from a wrong
        // read.
        _exit(short_read && registry::read_string(HKEY_LOCAL_MACHINE, "A", "v") == "1" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto lines = event_lines();
    // The child's log is a file, so the parent can read it: two reads, one line, for the one that
    // failed.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("cannot be read: Too many open files"), std::string::npos) << lines[0];
}
