// Out of descriptors at a process's first iopen: every interface reports error 9, "Out of
// resources", and the event log says what ran out. Each case runs in a child of its own, so
// its iopen is that process's first and nothing it holds stays with the test.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorn.h>

#include "session_fixture.h"

namespace {

using vorn::testing::intf_key;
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

TEST(Resources, OutOfDescriptorsAtTheFirstOpenIsOutOfResources) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to check a call";
#endif
    for (const char* address : {"lan[127.0.0.1:9]", "gpib0,22", "COM1"}) {
        SCOPED_TRACE(address);
        test_registry registry(configuration());
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) open_without_descriptors(address);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), I_ERR_NO_RESOURCES);
        EXPECT_NE(registry.log().find("Too many open files"), std::string::npos)
            << registry.log();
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
    const std::string bus = (registry.folder() / "gpib.conf").string();
    {
        std::ofstream out(bus);
        out << "board 0\n";
        for (int pad = 1; pad <= 20; ++pad)
            out << "device D" << pad << " pad=" << pad << " kind=bridge endpoint=127.0.0.1:9\n";
    }
    ::setenv("VORN_GPIB_CONFIG", bus.c_str(), 1);
    ::setenv("VORN_GPIB_LIBRARY", VORN_GPIB_LIBRARY, 1);
    // None spare: the file cannot be read; four: the fifth bridge device finds none.
    for (const int spare : {0, 4}) {
        SCOPED_TRACE(spare);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The driver and the GPIB library are in; the bus is not built yet.
            luinfo_record record{};
            if (igetluinfo(7, &record) != 0) ::_exit(103);
            if (::dlopen(VORN_GPIB_LIBRARY, RTLD_NOW | RTLD_LOCAL) == nullptr) ::_exit(104);
            open_without_descriptors("gpib0,1", spare);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), I_ERR_NO_RESOURCES);
    }
    ::unsetenv("VORN_GPIB_CONFIG");
    ::unsetenv("VORN_GPIB_LIBRARY");
    const std::string log = registry.log();
    const std::string line = "gpib: out of resources: Too many open files";
    const size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(line, first + 1), std::string::npos) << log;
}
