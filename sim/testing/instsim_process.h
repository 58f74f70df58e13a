// instsim started as a process, for tests of any room that want the simulated bench on
// real pseudo-terminals and TCP ports.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fd.h"

namespace instsim::testing {

using instsim::Fd;

inline constexpr auto kPatience = std::chrono::seconds(10);  // sanitizer builds run slowly

// Reads from fd until done(bytes) holds, the peer closes, or patience runs out.
std::string read_until(int fd, const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds patience = kPatience);
// Reads until `lines` CR LF-ended lines have arrived.
std::string read_reply(int fd, std::size_t lines = 1);
void send_all(int fd, std::string_view bytes);
Fd connect_tcp(int port);

// One instsim process with its own run folder and configuration; stopped with SIGTERM when
// the object goes.
class Instsim {
public:
    explicit Instsim(const std::string& config);
    ~Instsim();
    Instsim(const Instsim&) = delete;
    Instsim& operator=(const Instsim&) = delete;

    // Stops it with SIGTERM; returns the exit status.
    int stop();
    // One line on the control socket; the answer without its line end.
    std::string control(const std::string& line);
    // Asks again until the answer is `expected`; false when patience runs out.
    bool await_control(const std::string& line, const std::string& expected);

    int port(const std::string& name) const { return ports_.at(name); }
    const std::string& link(const std::string& name) const { return links_.at(name); }
    const std::string& output() const { return out_; }
    const std::string& run_dir() const { return run_dir_; }
    pid_t pid() const { return pid_; }

private:
    void start(std::vector<std::string> args);

    std::string run_dir_, out_, control_path_;
    pid_t pid_ = -1;
    Fd stdout_, control_;
    std::map<std::string, int> ports_;
    std::map<std::string, std::string> links_;
};

}  // namespace instsim::testing
