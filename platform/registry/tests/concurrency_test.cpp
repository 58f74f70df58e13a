// Writers replace the hive whole while readers read, and never lose each other's changes.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hive_text.h"
#include "registry.h"
#include "registry_folder.h"

using registry::detail::parse_hive;

namespace {

// Runs readers and writers on one machine hive at the same time, first as threads and then as two
// processes. Each test creates its key before anything runs in parallel, so that every party can
// simply open it. Writers use names with a prefix of their own, which makes a lost update show as
// a missing value once all writers have ended. The reader test watches the hive through the
// registry calls and also through the raw file, and counts bad results in atomics that are checked
// after the joins.
class Concurrency : public RegistryFolder {
protected:
    static HKEY create(const char* path) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    }
    // The size is one more than the text because it counts the NUL that c_str() supplies.
    static LONG set_text(HKEY key, const std::string& name, const std::string& text) {
        return RegSetValueExA(key, name.c_str(), 0, REG_SZ,
                              reinterpret_cast<const uint8_t*>(text.c_str()),
                              static_cast<DWORD>(text.size() + 1));
    }
};

}  // namespace

TEST_F(Concurrency, ReadersNeverSeeAPartialHive) {
    // Makes each version of the hive more than 20000 bytes long, which gives reads more time to
    // meet a write halfway.
    const std::string filler(20000, 'f');
    HKEY key = create("Data");
    ASSERT_EQ(set_text(key, "filler", filler), ERROR_SUCCESS);
    ASSERT_EQ(set_text(key, "counter", "0"), ERROR_SUCCESS);

    constexpr int kWrites = 60;
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0}, bad_files{0}, reads{0};
    std::thread api_reader([&] {
        int last = 0;
        while (!done) {
            const auto f = registry::read_string(HKEY_LOCAL_MACHINE, "Data", "filler");
            const auto c = registry::read_string(HKEY_LOCAL_MACHINE, "Data", "counter");
            // A missing counter becomes -1, which is below any value seen so far and so counts as
            // a bad read. The counter may stand still but not go back.
            const int now = c ? std::stoi(*c) : -1;
            if (f != filler || now < last) ++bad_reads;
            last = now;
            ++reads;
        }
    });
    // Parses the bytes on disk itself, so a half-written file is caught even if the registry calls
    // would hide it.
    std::thread file_reader([&] {
        while (!done) {
            const auto parsed = parse_hive(read_file(machine_file()), "HKEY_LOCAL_MACHINE");
            const auto* data = parsed.hive.find("Data");
            if (!parsed.problems.empty() || !data || !data->find_value("filler") ||
                !data->find_value("counter"))
                ++bad_files;
        }
    });
    for (int i = 1; i <= kWrites; ++i)
        ASSERT_EQ(set_text(key, "counter", std::to_string(i)), ERROR_SUCCESS);
    // Has to come before the joins, since both reader loops run until they see it.
    done = true;
    api_reader.join();
    file_reader.join();
    RegCloseKey(key);

    EXPECT_EQ(bad_reads, 0);
    EXPECT_EQ(bad_files, 0);
    // With no finished read the zero above would prove nothing.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(registry::read_string(HKEY_LOCAL_MACHINE, "Data", "counter"),
              std::to_string(kWrites));
}

TEST_F(Concurrency, TwoWritersLoseNoUpdate) {
    RegCloseKey(create("Shared"));
    constexpr int kEach = 40;
    auto writer = [&](const char* prefix) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Shared", 0, KEY_ALL_ACCESS, &key),
                  ERROR_SUCCESS);
        // The names a0 to a39 and b0 to b39 never clash. A writer that saved a hive it had read
        // before the other's last write would drop that value.
        for (int i = 0; i < kEach; ++i)
            ASSERT_EQ(set_text(key, prefix + std::to_string(i), std::to_string(i)), ERROR_SUCCESS);
        RegCloseKey(key);
    };
    std::thread a(writer, "a");
    std::thread b(writer, "b");
    a.join();
    b.join();
    for (const char* prefix : {"a", "b"})
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(
                registry::read_string(HKEY_LOCAL_MACHINE, "Shared", prefix + std::to_string(i)),
                std::to_string(i))
                << prefix << i;
}

TEST_F(Concurrency, WritersInTwoProcessesLoseNoUpdate) {
    RegCloseKey(create("Shared"));
    constexpr int kEach = 30;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    const char* prefix = child == 0 ? "child" : "parent";
    HKEY key = nullptr;
    // Runs in both processes after the fork, so each has a handle of its own. Failures go into a
    // flag, because a failed ASSERT in the child would return into the test runner and go on there
    // as a second copy.
    bool ok = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Shared", 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS;
    for (int i = 0; ok && i < kEach; ++i)
        ok = set_text(key, prefix + std::to_string(i), "x") == ERROR_SUCCESS;
    // Ends the child here without running the checks below or any exit handlers; the exit code
    // carries its result.
    if (child == 0) _exit(ok ? 0 : 1);
    int status = 0;
    // The parent waits before it looks at its own flag, so the child is collected even when the
    // parent's writes failed.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const char* p : {"child", "parent"})
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(registry::read_string(HKEY_LOCAL_MACHINE, "Shared", p + std::to_string(i)),
                      "x")
                << p << i;
    RegCloseKey(key);
}
