// Out of descriptors at a process's first iopen: every interface reports error 9, "Out of
// resources", and the event log says what ran out. Each case runs in a child of its own, so
// its iopen is that process's first and nothing it holds stays with the test.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorn.h>

#include "session_fixture.h"

namespace {

using vorn::testing::intf_key;
using vorn::testing::listen_on_loopback;
using vorn::testing::test_registry;
using vorn::testing::vorn_key;

std::string configuration() {
    return vorn_key() + "\"BaseDir\"=\"" VORN_LIB_DIR "\"\n\n" + vorn_key("Params") +
           "\"serial\"=\"LU Name Unused Num1 Num2 Port\"\n" +
           "\"lan\"=\"LU Name\"\n\"gpib\"=\"LU Name Unused Board\"\n\n" +
           intf_key(0, "gpib", "\"LU\"=\"7\"\n\"Name\"=\"gpib0\"\n\"Board\"=\"0\"") +
           intf_key(1, "serial", "\"LU\"=\"1\"\n\"Name\"=\"COM1\"\n\"Port\"=\"/dev/null\"") +
           intf_key(2, "lan", "\"LU\"=\"30\"\n\"Name\"=\"lan\"");
}

// A listening socket on 127.0.0.1 from which nobody accepts: connections wait in its backlog.
struct LocalListener {
    LocalListener() : fd(listen_on_loopback(&port, 512)) {}
    ~LocalListener() { ::close(fd); }
    LocalListener(const LocalListener&) = delete;
    LocalListener& operator=(const LocalListener&) = delete;

    int port = 0;
    const int fd;
};

// gpib.conf in the registry's folder: board 0 with devices D1 to D`devices` at the pads of
// their numbers, each of `kind`. The GPIB library is led to it, and the library under test
// named, until the end of the scope.
class TestBus {
public:
    TestBus(const test_registry& registry, int devices, const std::string& kind) {
        const std::string bus = (registry.folder() / "gpib.conf").string();
        {
            std::ofstream out(bus);
            out << "board 0\n";
            for (int pad = 1; pad <= devices; ++pad)
                out << "device D" << pad << " pad=" << pad << " " << kind << "\n";
        }
        ::setenv("VORN_GPIB_CONFIG", bus.c_str(), 1);
        ::setenv("VORN_GPIB_LIBRARY", VORN_GPIB_LIBRARY, 1);
    }
    ~TestBus() {
        ::unsetenv("VORN_GPIB_CONFIG");
        ::unsetenv("VORN_GPIB_LIBRARY");
    }
    TestBus(const TestBus&) = delete;
    TestBus& operator=(const TestBus&) = delete;
};

// In the child: every descriptor but `spare` taken (a low limit keeps that quick), then the
// first iopen.
[[noreturn]] void open_without_descriptors(const char* address, int spare = 0) {
    rlimit low{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(101);
    int last = -1;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) last = fd;
    if (errno != EMFILE) ::_exit(102);
    for (int k = 0; k < spare; ++k) ::close(last - k);
    const INST id = iopen(address);
    ::_exit(id != 0 ? 100 : igeterrno());
}

// In the child: the driver and the GPIB library loaded, the bus not built yet.
void load_gpib_unbuilt() {
    luinfo_record record{};
    if (igetluinfo(7, &record) != 0) ::_exit(103);
    if (::dlopen(VORN_GPIB_LIBRARY, RTLD_NOW | RTLD_LOCAL) == nullptr) ::_exit(104);
}

// Runs `body`, which ends with ::_exit, in a child process; its exit status goes into `code`.
template <class Body>
void run_in_child(const Body& body, int& code) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        body();
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    code = WEXITSTATUS(status);
}

TEST(Resources, OutOfDescriptorsAtTheFirstOpenIsOutOfResources) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to check a call";
#endif
    for (const char* address : {"lan[127.0.0.1:9]", "gpib0,22", "COM1"}) {
        SCOPED_TRACE(address);
        test_registry registry(configuration());
        int code = -1;
        ASSERT_NO_FATAL_FAILURE(run_in_child([&] { open_without_descriptors(address); }, code));
        EXPECT_EQ(code, I_ERR_NO_RESOURCES);
        EXPECT_NE(registry.log().find("Too many open files"), std::string::npos) << registry.log();
    }
}

// Descriptors running out at every point of a first open, one spare more each time: the open
// ends as it does with descriptors to spare, or is error 9 with one event-log line saying so
// (never an error that blames the address or the device).
TEST(Resources, OutOfDescriptorsAtAnyPointOfTheFirstOpenIsLogged) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to check a call";
#endif
    // The open's end in a child with `spare` descriptors, and what it logged.
    const auto open_with = [](const char* address, int spare, std::string& log) {
        test_registry registry(configuration());
        const pid_t child = ::fork();
        if (child == 0) open_without_descriptors(address, spare);
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
        log = registry.log();
        return WEXITSTATUS(status);
    };
    for (const char* address : {"lan[127.0.0.1:9]", "lan[localhost:9]", "gpib0,22", "COM1"}) {
        std::string log;
        const int ample = open_with(address, 40, log);
        ASSERT_NE(ample, I_ERR_NO_RESOURCES) << address;
        for (int spare = 0; spare <= 12; ++spare) {
            SCOPED_TRACE(std::string(address) + " with spare " + std::to_string(spare));
            const int result = open_with(address, spare, log);
            if (result == ample) continue;
            ASSERT_EQ(result, I_ERR_NO_RESOURCES);
            EXPECT_NE(log.find("Too many open files"), std::string::npos) << log;
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        }
    }
}

}  // namespace

// The GPIB bus is built at its first call and takes a descriptor per bridge device: built
// short of them, the open reports the shortage, not an inactive interface.
TEST(Resources, AGpibBusBuiltShortOfDescriptorsIsOutOfResources) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to check a call";
#endif
    test_registry registry(configuration());
    const TestBus bus(registry, 20, "kind=bridge endpoint=127.0.0.1:9");
    // None spare: the file cannot be read; four: the fifth bridge device finds none.
    for (const int spare : {0, 4}) {
        SCOPED_TRACE(spare);
        int code = -1;
        ASSERT_NO_FATAL_FAILURE(run_in_child(
            [&] {
                load_gpib_unbuilt();
                open_without_descriptors("gpib0,1", spare);
            },
            code));
        EXPECT_EQ(code, I_ERR_NO_RESOURCES);
    }
    const std::string log = registry.log();
    const std::string line = "gpib: out of resources: Too many open files";
    const size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(line, first + 1), std::string::npos) << log;
}

namespace {

// In the child: with 25 descriptors left, opens sessions (each asked a query, so a bridge
// device connects) until one fails; exits with that error, 100 when none did.
[[noreturn]] void open_sessions_until_short(const std::vector<std::string>& addresses) {
    rlimit low{256, 256};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(101);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    if (errno != EMFILE || filler.size() < 25) ::_exit(102);
    for (size_t k = 0; k < 25; ++k) ::close(filler[filler.size() - 1 - k]);
    for (const std::string& address : addresses) {
        const INST id = iopen(address.c_str());
        if (id == 0) ::_exit(igeterrno());
        itimeout(id, 100);
        unsigned long count = 0;
        if (const int err = iwrite(id, "*IDN?\n", 6, 1, &count)) ::_exit(err);
        char reply[64];
        const int err = iread(id, reply, sizeof reply, nullptr, &count);
        // The local listener never answers a lan session: only a shortage counts there.
        if (err != 0 && err != I_ERR_TIMEOUT) ::_exit(err);
    }
    ::_exit(100);
}

}  // namespace

// Descriptors running out as sessions open: lan sessions (a socket and an abort descriptor
// each), GPIB sessions to bridge devices (a socket at the first write) and to devices hosted
// in the process (an abort descriptor each). Whichever call meets the shortage gives error 9,
// and the event log says what ran out.
TEST(Resources, DescriptorsRunningOutAsSessionsOpenAreOutOfResourcesAndLogged) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to check a call";
#endif
    const LocalListener listener;
    ASSERT_GE(listener.fd, 0);
    const std::string endpoint = "127.0.0.1:" + std::to_string(listener.port);
    struct Case {
        const char* name;
        std::string device_kind;  // of every device on the bus; empty: lan sessions
        int devices;
    } const cases[] = {{"lan", "", 0},
                       // The bus takes a descriptor per bridge device as it is built.
                       {"bridge", "kind=bridge endpoint=" + endpoint, 10},
                       {"hosted", "kind=generic", 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_registry registry(configuration());
        const TestBus bus(registry, c.devices, c.device_kind);
        std::vector<std::string> addresses;
        if (c.device_kind.empty()) addresses.assign(30, "lan[" + endpoint + "]");
        for (int pad = 1; pad <= c.devices; ++pad)
            addresses.push_back("gpib0," + std::to_string(pad));
        int code = -1;
        ASSERT_NO_FATAL_FAILURE(run_in_child([&] { open_sessions_until_short(addresses); }, code));
        EXPECT_EQ(code, I_ERR_NO_RESOURCES);
        EXPECT_NE(registry.log().find("out of resources: Too many open files"), std::string::npos)
            << registry.log();
    }
}

namespace {

// The address space the process has mapped, from /proc/self/statm.
rlim_t mapped_bytes() {
    std::ifstream statm("/proc/self/statm");
    rlim_t pages = 0;
    statm >> pages;
    return pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

// The bus starts a thread per bridge device as it is built. Under an address-space limit with
// room for 16 small stacks (not for 16 of the default 8 MiB) the open works; with no room, it
// is out of resources, logged, never an inactive interface.
TEST(Resources, BridgeThreadsUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtime reserves address space of its own";
#endif
    const LocalListener listener;
    ASSERT_GE(listener.fd, 0);
    test_registry registry(configuration());
    const TestBus bus(registry, 16,
                      "kind=bridge endpoint=127.0.0.1:" + std::to_string(listener.port));
    const struct {
        rlim_t room;
        int error;
    } cases[] = {{rlim_t{40} << 20, 0}, {rlim_t{0}, I_ERR_NO_RESOURCES}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.room);
        int code = -1;
        ASSERT_NO_FATAL_FAILURE(run_in_child(
            [&] {
                load_gpib_unbuilt();
                const rlimit limit{mapped_bytes() + c.room, RLIM_INFINITY};
                if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(101);
                const INST id = iopen("gpib0,1");
                ::_exit(id != 0 ? 0 : igeterrno());
            },
            code));
        EXPECT_EQ(code, c.error);
    }
    EXPECT_NE(registry.log().find("gpib: out of resources: "), std::string::npos) << registry.log();
}

// A first open under an address-space limit, with more room each time: it works, or is error
// 9 with one event-log line saying so (never a missing driver or a configuration error).
TEST(Resources, AFirstOpenShortOfMemoryIsOutOfResourcesAndLogged) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtime reserves address space of its own";
#endif
    const LocalListener listener;
    ASSERT_GE(listener.fd, 0);
    for (const std::string& address :
         {"lan[127.0.0.1:" + std::to_string(listener.port) + "]", std::string("gpib0,22")}) {
        for (rlim_t room = 0; room <= (rlim_t{2} << 20); room += 32 << 10) {
            SCOPED_TRACE(address + " with room " + std::to_string(room));
            test_registry registry(configuration());
            int code = -1;
            ASSERT_NO_FATAL_FAILURE(run_in_child(
                [&] {
                    const rlimit limit{mapped_bytes() + room, RLIM_INFINITY};
                    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(101);
                    const INST id = iopen(address.c_str());
                    ::_exit(id != 0 ? 0 : igeterrno());
                },
                code));
            if (code == 0) continue;
            ASSERT_EQ(code, I_ERR_NO_RESOURCES);
            const std::string log = registry.log();
            EXPECT_NE(log.find("Cannot allocate memory"), std::string::npos) << log;
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        }
    }
}
