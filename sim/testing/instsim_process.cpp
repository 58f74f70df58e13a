/*
 * Runs instsim as a child process for tests and talks to it over pipes, TCP and a Unix control
 * socket. The constructor writes the configuration into a fresh run folder, starts the program and
 * waits for "ready" on its standard output, then picks the ports, links and control path out of
 * the lines printed. Replies are gathered by read_until, which bounds the wait with a deadline.
 * The destructor stops the child if it still runs and then removes the folder.
 */
#include "instsim_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sstream>

extern char** environ;

namespace instsim::testing {

using namespace std::chrono;

// Returns whatever has arrived when it stops, whether or not done was satisfied, so callers must
// check the bytes themselves.
std::string read_until(int fd, const std::function<bool(const std::string&)>& done,
                       milliseconds patience) {
    std::string bytes;
    const auto deadline = steady_clock::now() + patience;
    while (!done(bytes)) {
        // Worked out anew on each pass, so a slow trickle of bytes cannot stretch the total wait.
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the deadline decides whether to
        // give up.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

std::string read_reply(int fd, std::size_t lines) {
    return read_until(fd, [lines](const std::string& s) {
        std::size_t count = 0;
        // Searches the whole text each time, so a CR and LF that arrive in separate reads still
        // count as one line end. The result may hold more lines than were asked for.
        for (std::size_t at = s.find("\r\n"); at != std::string::npos; at = s.find("\r\n", at + 2))
            ++count;
        return count >= lines;
    });
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would kill the
        // test process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // A pseudo-terminal is not a socket, so send refuses it and the bytes go out through
        // write.
        if (n < 0 && errno == ENOTSOCK) {
            ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            return;
        }
        ASSERT_GT(n, 0);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

Fd connect_tcp(int port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT and not ASSERT, since a gtest ASSERT needs a function that returns void. After a
    // failure the caller still gets the unconnected socket.
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

Instsim::Instsim(const std::string& config) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/instsim-test-XXXXXX";
    run_dir_ = ::mkdtemp(dir);
    const std::string config_path = run_dir_ + "/test.conf";
    FILE* f = std::fopen(config_path.c_str(), "w");
    std::fputs(config.c_str(), f);
    std::fclose(f);
    start({INSTSIM_PATH, "--config", config_path, "--run-dir", run_dir_});
    out_ = read_until(stdout_.get(),
                      [](const std::string& s) { return s.find("ready\n") != std::string::npos; });
    std::istringstream lines(out_);
    for (std::string word, line; std::getline(lines, line);) {
        std::istringstream words(line);
        words >> word;
        std::string where, device, name;
        if (word == "tcp") {
            words >> where >> name;
            // Takes the digits after the last colon, so "HOST:4001" gives 4001 even if the host
            // part contains colons.
            ports_[name] = std::stoi(where.substr(where.rfind(':') + 1));
        } else if (word == "pty") {
            // The device is read just to step over it to the name.
            words >> where >> device >> name;
            links_[name] = where;
        } else if (word == "control") {
            words >> control_path_;
        }
    }
}

Instsim::~Instsim() {
    // stop sets pid_ to -1, so a test that has already stopped the process does not signal it
    // again here.
    if (pid_ > 0) stop();
    std::filesystem::remove_all(run_dir_);
}

void Instsim::start(std::vector<std::string> args) {
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the child, apart from the copy that dup2 places at
    // descriptor 1. The parent's write end closes when this function returns, so reading meets end
    // of file once the child is gone.
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    stdout_.reset(pipe_fds[0]);
    Fd write_end(pipe_fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must stay unchanged until posix_spawn
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
}

// Blocks until the child has exited, with no time limit.
int Instsim::stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Follows the shell's convention: a child killed by SIGTERM, signal 15, gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Instsim::control(const std::string& line) {
    // Connects on the first call and keeps the connection for later ones.
    if (!control_) {
        control_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // copy adds no terminator; leaving the last byte of the zeroed address alone keeps the
        // path terminated, and a longer path is cut.
        control_path_.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(control_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address),
                  0);
    }
    send_all(control_.get(), line + "\n");
    auto answer =
        read_until(control_.get(), [](const std::string& s) { return s.ends_with('\n'); });
    if (!answer.empty()) answer.pop_back();
    return answer;
}

// Asks again at once after a different answer. The deadline is checked between questions, so one
// slow answer can run past it.
bool Instsim::await_control(const std::string& line, const std::string& expected) {
    const auto deadline = steady_clock::now() + kPatience;
    while (steady_clock::now() < deadline)
        if (control(line) == expected) return true;
    return false;
}

}  // namespace instsim::testing
