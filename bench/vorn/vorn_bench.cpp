// Raw I/O through vorn32 and its lan driver, side by side with a plain socket client doing
// the same work against the same loopback instrument:
//   - query round trip ("*IDN?" written with END, the reply read to END), client and
//     instrument pinned to one CPU;
//   - bulk read of a 64 MiB IEEE 488.2 block ("DATA? n") in 1 MiB reads;
//   - 1 to 16 threads, each on its own session, doing round trips.
// The library is loaded at run time after its configuration has been written, as a client
// that binds it by name would.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <vorn.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr char idn_reply[] = "QUENVARDT,BENCH,0,1.0\n";
constexpr std::size_t MiB = 1024 * 1024;
constexpr std::size_t bulk_size = 64 * MiB;

// ---- the loopback instrument ----

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Answers "*IDN?" and "DATA? n" (a definite-length block of n bytes without line feeds,
// then a line feed), one connection per thread.
class instrument_server {
public:
    instrument_server() : pattern_(MiB) {
        for (std::size_t i = 0; i < pattern_.size(); ++i)
            pattern_[i] = static_cast<char>('A' + i % 26);
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_fd_, 64) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~instrument_server() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& worker : workers_) worker.join();
        for (int fd : clients_) ::close(fd);
        ::close(listen_fd_);
    }
    instrument_server(const instrument_server&) = delete;
    instrument_server& operator=(const instrument_server&) = delete;

    int port() const { return port_; }

private:
    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::lock_guard lock(mutex_);
            clients_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!answer(fd, line)) return;
            }
        }
    }

    bool answer(int fd, const std::string& line) {
        if (line == "*IDN?") return send_all(fd, idn_reply, sizeof idn_reply - 1);
        if (line.rfind("DATA? ", 0) != 0) return true;
        const std::size_t size = std::strtoull(line.c_str() + 6, nullptr, 10);
        const std::string digits = std::to_string(size);
        const std::string header = "#" + std::to_string(digits.size()) + digits;
        if (!send_all(fd, header.data(), header.size())) return false;
        for (std::size_t sent = 0; sent < size;) {
            const std::size_t chunk = std::min(pattern_.size(), size - sent);
            if (!send_all(fd, pattern_.data(), chunk)) return false;
            sent += chunk;
        }
        return send_all(fd, "\n", 1);
    }

    std::vector<char> pattern_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> clients_;
    std::vector<std::thread> workers_;
};

// ---- the two clients ----

// vorn32 bound by name, as its clients do.
struct vorn_api {
    void* library = nullptr;
    decltype(&::iopen) open = nullptr;
    decltype(&::iclose) close = nullptr;
    decltype(&::iwrite) write = nullptr;
    decltype(&::iread) read = nullptr;
    decltype(&::itimeout) timeout = nullptr;
    decltype(&::igeterrno) error = nullptr;

    explicit vorn_api(const char* path) : library(::dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (library == nullptr) throw std::runtime_error(::dlerror());
        bind(open, "iopen");
        bind(close, "iclose");
        bind(write, "iwrite");
        bind(read, "iread");
        bind(timeout, "itimeout");
        bind(error, "igeterrno");
    }
    template <class Function>
    void bind(Function& function, const char* name) {
        function = reinterpret_cast<Function>(::dlsym(library, name));
        if (function == nullptr) throw std::runtime_error(std::string("vorn32 lacks ") + name);
    }
};

class vorn_client {
public:
    vorn_client(const vorn_api& api, int port) : api_(api) {
        const std::string address = "lan[127.0.0.1:" + std::to_string(port) + "]";
        id_ = api_.open(address.c_str());
        if (id_ == 0)
            throw std::runtime_error("iopen " + address + " failed with " +
                                     std::to_string(api_.error()));
        api_.timeout(id_, 30000);
    }
    ~vorn_client() { api_.close(id_); }
    vorn_client(const vorn_client&) = delete;
    vorn_client& operator=(const vorn_client&) = delete;

    void send(const char* text) {
        unsigned long count = 0;
        if (api_.write(id_, text, std::strlen(text), 1, &count) != 0)
            throw std::runtime_error("iwrite failed");
    }
    // Reads to END in reads of the given size; returns the bytes read.
    std::size_t read_message(std::vector<char>& buffer) {
        std::size_t total = 0;
        for (int reason = 0; (reason & 4) == 0;) {
            unsigned long count = 0;
            if (api_.read(id_, buffer.data(), buffer.size(), &reason, &count) != 0)
                throw std::runtime_error("iread failed");
            total += count;
        }
        return total;
    }

private:
    const vorn_api& api_;
    INST id_ = 0;
};

class socket_client {
public:
    explicit socket_client(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed");
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~socket_client() { ::close(fd_); }
    socket_client(const socket_client&) = delete;
    socket_client& operator=(const socket_client&) = delete;

    void send(const char* text) {
        if (!send_all(fd_, text, std::strlen(text))) throw std::runtime_error("send failed");
    }
    // The same reads as the library's: each fills the buffer or ends at the line feed.
    std::size_t read_message(std::vector<char>& buffer) {
        std::size_t total = 0;
        for (bool end = false; !end;) {
            std::size_t filled = 0;
            while (filled < buffer.size() && !end) {
                const ssize_t n = ::recv(fd_, buffer.data() + filled, buffer.size() - filled, 0);
                if (n <= 0) throw std::runtime_error("recv failed");
                filled += static_cast<std::size_t>(n);
                end = buffer[filled - 1] == '\n';
            }
            total += filled;
        }
        return total;
    }

private:
    int fd_;
};

// ---- measuring ----

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class Client>
double round_trip_us(Client& client, int count) {
    std::vector<char> buffer(256);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        client.send("*IDN?\n");
        client.read_message(buffer);
    }
    return seconds_since(start) * 1e6 / count;
}

template <class Client>
double bulk_mib_per_s(Client& client) {
    std::vector<char> buffer(MiB);
    const std::string request = "DATA? " + std::to_string(bulk_size) + "\n";
    const auto start = Clock::now();
    client.send(request.c_str());
    const std::size_t got = client.read_message(buffer);
    const double elapsed = seconds_since(start);
    if (got < bulk_size) throw std::runtime_error("short block");
    return static_cast<double>(bulk_size) / MiB / elapsed;
}

// Pins the calling thread (and the threads it starts from now on) to one CPU while alive.
class pinned_to_one_cpu {
public:
    pinned_to_one_cpu() {
        ::sched_getaffinity(0, sizeof saved_, &saved_);
        int cpu = 0;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &saved_)) ++cpu;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::sched_setaffinity(0, sizeof one, &one);
    }
    ~pinned_to_one_cpu() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
    pinned_to_one_cpu(const pinned_to_one_cpu&) = delete;
    pinned_to_one_cpu& operator=(const pinned_to_one_cpu&) = delete;

private:
    cpu_set_t saved_{};
};

void compare_round_trips(const vorn_api& api) {
    constexpr int batches = 15;
    constexpr int per_batch = 1000;
    pinned_to_one_cpu pin;
    instrument_server server;
    vorn_client library(api, server.port());
    socket_client plain(server.port());
    round_trip_us(library, 200);
    round_trip_us(plain, 200);
    std::vector<double> library_us;
    std::vector<double> plain_us;
    for (int b = 0; b < batches; ++b) {
        library_us.push_back(round_trip_us(library, per_batch));
        plain_us.push_back(round_trip_us(plain, per_batch));
    }
    const double ratio = median(library_us) / median(plain_us);
    std::printf(
        "query round trip, one CPU:   vorn32 %.2f us   plain socket %.2f us   "
        "ratio %.2f (target <= 1.25)\n",
        median(library_us), median(plain_us), ratio);
}

void compare_bulk(const vorn_api& api) {
    constexpr int repeats = 7;
    instrument_server server;
    vorn_client library(api, server.port());
    socket_client plain(server.port());
    std::vector<double> library_rate;
    std::vector<double> plain_rate;
    for (int r = 0; r < repeats; ++r) {
        library_rate.push_back(bulk_mib_per_s(library));
        plain_rate.push_back(bulk_mib_per_s(plain));
    }
    const double ratio = median(library_rate) / median(plain_rate);
    std::printf(
        "bulk 64 MiB in 1 MiB reads:  vorn32 %.0f MiB/s   plain socket %.0f MiB/s   "
        "ratio %.2f (target >= 0.80)\n",
        median(library_rate), median(plain_rate), ratio);
}

// Round trips per second with each thread on a client of its own.
template <class MakeClient>
double threaded_rate(MakeClient make_client, int threads) {
    constexpr int per_thread = 2000;
    std::vector<decltype(make_client())> clients;
    for (int t = 0; t < threads; ++t) clients.push_back(make_client());
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            ++ready;
            while (!go.load()) std::this_thread::yield();
            round_trip_us(*clients[static_cast<std::size_t>(t)], per_thread);
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    const auto start = Clock::now();
    go = true;
    for (std::thread& worker : workers) worker.join();
    return threads * per_thread / seconds_since(start);
}

template <class MakeClient>
double median_rate(MakeClient make_client, int threads) {
    std::vector<double> rates;
    for (int r = 0; r < 3; ++r) rates.push_back(threaded_rate(make_client, threads));
    return median(rates);
}

void show_scaling(const vorn_api& api) {
    instrument_server server;
    const int port = server.port();
    auto library = [&] { return std::make_unique<vorn_client>(api, port); };
    auto plain = [&] { return std::make_unique<socket_client>(port); };
    std::printf(
        "round trips/s with each thread on its own session (%u CPUs, the instrument "
        "takes one thread per connection):\n",
        std::thread::hardware_concurrency());
    double library_single = 0;
    double plain_single = 0;
    for (int threads : {1, 2, 4, 8, 16}) {
        const double library_rate = median_rate(library, threads);
        const double plain_rate = median_rate(plain, threads);
        if (threads == 1) {
            library_single = library_rate;
            plain_single = plain_rate;
        }
        std::printf("  %2d threads: vorn32 %8.0f (x%.2f)   plain socket %8.0f (x%.2f)\n", threads,
                    library_rate, library_rate / library_single, plain_rate,
                    plain_rate / plain_single);
    }
}

// A configuration of our own: the lan interface, drivers beside the library.
std::filesystem::path write_configuration() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-bench-XXXXXX").string();
    const std::filesystem::path folder = ::mkdtemp(pattern.data());
    const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion";
    std::ofstream(folder / "HKEY_LOCAL_MACHINE.reg")
        << "Windows Registry Editor Version 5.00\n\n"
        << key << "]\n\"BaseDir\"=\"" VORN_LIB_DIR "\"\n\n"
        << key << "\\Params]\n\"lan\"=\"LU Name Unused Num1 Num2 DefaultPort LanTimeout\"\n\n"
        << key << "\\INTF0]\n\"Interface\"=\"lan\"\n\"LU\"=\"30\"\n\"Name\"=\"lan\"\n";
    ::setenv("VORN_REGISTRY", folder.c_str(), 1);
    ::setenv("VORN_EVENTLOG_FILE", (folder / "events.log").c_str(), 1);
    return folder;
}

}  // namespace

int main() {
    const std::filesystem::path folder = write_configuration();
    int status = 0;
    try {
        const vorn_api api(VORN32_SO);
        compare_round_trips(api);
        compare_bulk(api);
        show_scaling(api);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vorn_bench: %s\n", error.what());
        status = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}
