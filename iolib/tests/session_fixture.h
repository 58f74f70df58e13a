// A registry folder of the test's own: HKEY_LOCAL_MACHINE.reg written by the test, the event
// log sent to a file beside it, and the library's interface table reloaded from it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <vorn.h>

#include "m_config.h"

namespace vorn::testing {

// The library's key, or one of its subkeys, as a hive section header.
inline std::string vorn_key(const std::string& subkey = "") {
    std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion";
    if (!subkey.empty()) key += "\\" + subkey;
    return key + "]\n";
}

// One interface key: INTF<n> with its type and the values its Params list names.
inline std::string intf_key(int n, const std::string& type, const std::string& values) {
    return vorn_key("INTF" + std::to_string(n)) + "\"Interface\"=\"" + type + "\"\n" + values +
           "\n";
}

class test_registry {
public:
    explicit test_registry(const std::string& sections) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vorn-sessions-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
        std::ofstream(folder_ / "HKEY_LOCAL_MACHINE.reg")
            << "Windows Registry Editor Version 5.00\n\n"
            << sections;
        ::setenv("VORN_REGISTRY", folder_.c_str(), 1);
        ::setenv("VORN_EVENTLOG_FILE", log_file().c_str(), 1);
        config_load();
    }
    ~test_registry() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    test_registry(const test_registry&) = delete;
    test_registry& operator=(const test_registry&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    std::string log_file() const { return (folder_ / "events.log").string(); }
    std::string log() const {
        std::ifstream in(log_file());
        return {std::istreambuf_iterator<char>(in), {}};
    }

private:
    std::filesystem::path folder_;
};

// A TCP socket listening on 127.0.0.1 at a port of the system's choice, which goes into `port`;
// throws where it cannot listen.
inline int listen_on_loopback(int* port, int backlog = 1) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("listen");
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// Asks for the identity with one text conversion when the reply breaks off after its first
// 17 bytes: the call fails with `error`, and what came is stored and terminated.
inline void expect_identity_cut_short(INST id, const char* format, int error) {
    SCOPED_TRACE(format);
    char reply[64];
    std::memset(reply, 'z', sizeof reply);
    EXPECT_EQ(ipromptf(id, "*IDN?\n", format, reply), 0);
    EXPECT_EQ(igeterrno(), error);
    EXPECT_STREQ(reply, "QUENVARDT SIM,GEN");
}

}  // namespace vorn::testing
