// The library loaded at run time, by a process whose threads were already running.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <vorn.h>

namespace {

// The thread exists before the library is loaded, so the library's data for this thread can only
// be set up afterwards, on first use. The error number must still be the thread's own.
TEST(Load, ThreadStartedBeforeLoadingKeepsItsOwnErrorNumber) {
    std::promise<void> loaded;
    std::promise<int> error_seen;
    std::thread early([&] {
        loaded.get_future().wait();
        // RTLD_NOLOAD yields a handle only if the library is already in the process, so the thread
        // has to wait for loaded. The handle adds a reference, which the dlclose below gives back.
        void* library = dlopen(VORN32_SO, RTLD_NOW | RTLD_NOLOAD);
        auto get_data = reinterpret_cast<decltype(&igetdata)>(dlsym(library, "igetdata"));
        auto get_errno = reinterpret_cast<decltype(&igeterrno)>(dlsym(library, "igeterrno"));
        void* data = nullptr;
        const int result = get_data(9, &data);
        // An unexpected result is passed on negated, so it cannot be mistaken for the expected
        // error number.
        error_seen.set_value(result == I_ERR_INVALID_INST ? get_errno() : -result);
        dlclose(library);
    });

    void* library = dlopen(VORN32_SO, RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    loaded.set_value();
    auto result = error_seen.get_future();
    EXPECT_EQ(result.get(), I_ERR_INVALID_INST);
    early.join();

    auto get_errno = reinterpret_cast<decltype(&igeterrno)>(dlsym(library, "igeterrno"));
    ASSERT_NE(get_errno, nullptr);
    EXPECT_EQ(get_errno(), 0);  // the loading thread made no failing call
    EXPECT_EQ(dlclose(library), 0);
}

// A registry folder with one lan interface; the drivers lie beside the library.
class lan_registry {
public:
    lan_registry() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vorn-load-XXXXXX").string();
        // mkdtemp replaces the X characters inside pattern, which is why it needs a writable
        // string.
        folder_ = ::mkdtemp(pattern.data());
        const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion";
        std::ofstream(folder_ / "HKEY_LOCAL_MACHINE.reg")
            << "Windows Registry Editor Version 5.00\n\n"
            << key << "\\Params]\n\"lan\"=\"lu name\"\n\n"
            << key << "\\INTF0]\n\"Interface\"=\"lan\"\n\"lu\"=\"30\"\n\"name\"=\"lan\"\n";
        ::setenv("VORN_REGISTRY", folder_.c_str(), 1);
        ::setenv("VORN_EVENTLOG_FILE", (folder_ / "events.log").c_str(), 1);
    }
    ~lan_registry() {
        // With an error_code, a failed removal does not throw out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    // A copy would delete the same folder a second time.
    lan_registry(const lan_registry&) = delete;
    lan_registry& operator=(const lan_registry&) = delete;

private:
    std::filesystem::path folder_;
};

TEST(Load, UnloadingClosesTheSessionsStillOpen) {
    const lan_registry registry;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);

    void* library = dlopen(VORN32_SO, RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    auto open = reinterpret_cast<decltype(&iopen)>(dlsym(library, "iopen"));
    const std::string lan = "lan[127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "]";
    // The listener's queue completes the connection, so iopen can connect before this same thread
    // calls accept4.
    ASSERT_GT(open(lan.c_str()), 0);
    const int peer = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);

    // Drops the last reference, so the library's own cleanup runs here with the session still
    // open.
    EXPECT_EQ(dlclose(library), 0);
    EXPECT_EQ(dlopen(VORN32_SO, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library is gone";
    pollfd ready{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    char byte = 0;
    // A read of 0 bytes is the end of the stream: the other end was closed and had sent nothing
    // before.
    EXPECT_EQ(::read(peer, &byte, 1), 0) << "the session's connection was closed";
    ::close(peer);
    ::close(server);
}

}  // namespace
