// vorn32 side by side with the work done without it, in one run:
//   queries  "*IDN?" by ipromptf and by iwrite+iread over lan, against a plain socket client;
//   blocks   1 MiB and 64 MiB IEEE 488.2 blocks ("DATA? n", bytes 0..255 repeating, so 0x0A
//            among them) by iscanf "%#b", also with 16-bit and 32-bit elements, against a plain
//            socket client that reads and swaps the same;
//   scaling  1 to 16 threads, each on its own session, doing round trips; both clients are
//            measured in each of 11 repetitions, in alternating slices, and the scaling ratio is
//            given as the median with its middle half over the repetitions, and whether
//            that middle half clears the target;
//   gpib     the query and a 1 MiB block over the gpib driver on a hosted model, against the
//            GPIB API called directly;
//   bridge   8 MiB and 32 MiB replies without a terminator read by iread over the gpib driver
//            from a bridge device to the loopback instrument: MB/s and the 32/8 time ratio
//            (linear: about 4).
// Run the round-trip sections pinned to one CPU (design.md), the scaling unpinned:
//   taskset -c 0 build/bin/vorn_bench queries blocks gpib
//   build/bin/vorn_bench scaling
// Payloads are checked byte for byte outside the timed part. The library is loaded at run
// time after its configuration has been written, as a client that binds it by name would.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <vorn.h>

#include "gpib_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char idn_reply[] = "QUENVARDT,BENCH,0,1.0\n";
constexpr std::size_t MiB = 1024 * 1024;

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

// Answers "*IDN?" and "DATA? n" (a definite-length block of n bytes 0, 1, ... 255, 0, ...,
// then a line feed), one connection per thread.
class instrument_server {
public:
    instrument_server() : pattern_(MiB) {
        for (std::size_t i = 0; i < pattern_.size(); ++i) pattern_[i] = static_cast<char>(i % 256);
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
        if (line.rfind("RAW? ", 0) == 0) return send_text(fd, std::stoull(line.substr(5)));
        if (line.rfind("DATA? ", 0) != 0) return true;
        const std::size_t size = std::strtoull(line.c_str() + 6, nullptr, 10);
        const std::string digits = std::to_string(size);
        const std::string header = "#" + std::to_string(digits.size()) + digits;
        if (!send_all(fd, header.data(), header.size())) return false;
        return send_pattern(fd, size) && send_all(fd, "\n", 1);
    }

    // n letters A to Z, A ... and no line end: a reply that never ends.
    bool send_text(int fd, std::size_t size) {
        std::string letters(MiB, '\0');
        for (std::size_t i = 0; i < letters.size(); ++i)
            letters[i] = static_cast<char>('A' + i % 26);
        for (std::size_t sent = 0; sent < size;) {
            const std::size_t chunk = std::min(letters.size(), size - sent);
            if (!send_all(fd, letters.data(), chunk)) return false;
            sent += chunk;
        }
        return true;
    }

    bool send_pattern(int fd, std::size_t size) {
        for (std::size_t sent = 0; sent < size;) {
            const std::size_t chunk = std::min(pattern_.size(), size - sent);
            if (!send_all(fd, pattern_.data(), chunk)) return false;
            sent += chunk;
        }
        return true;
    }

    std::vector<char> pattern_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> clients_;
    std::vector<std::thread> workers_;
};

// ---- block data: what the instrument sends and how a reader checks it ----

// Element e of a block read with elements of `size` bytes, most significant byte first.
std::uint64_t expected_element(std::size_t e, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < size; ++k) value = value << 8 | ((e * size + k) % 256);
    return value;
}

bool holds_the_pattern(const std::vector<char>& data, std::size_t elements, std::size_t size) {
    for (std::size_t e = 0; e < elements; ++e) {
        std::uint8_t byte = 0;
        std::uint16_t half = 0;
        std::uint32_t word = 0;
        std::uint64_t value = 0;
        if (size == 1) value = (std::memcpy(&byte, data.data() + e, 1), byte);
        if (size == 2) value = (std::memcpy(&half, data.data() + 2 * e, 2), half);
        if (size == 4) value = (std::memcpy(&word, data.data() + 4 * e, 4), word);
        if (value != expected_element(e, size)) return false;
    }
    return true;
}

// ---- vorn32 bound by name, as its clients do ----

struct vorn_api {
    void* library = nullptr;
    decltype(&::iopen) open = nullptr;
    decltype(&::iclose) close = nullptr;
    decltype(&::iwrite) write = nullptr;
    decltype(&::iread) read = nullptr;
    decltype(&::iprintf) printf = nullptr;
    decltype(&::iscanf) scanf = nullptr;
    decltype(&::ipromptf) promptf = nullptr;
    decltype(&::itimeout) timeout = nullptr;
    decltype(&::igeterrno) error = nullptr;

    explicit vorn_api(const char* path) : library(::dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (library == nullptr) throw std::runtime_error(::dlerror());
        bind(open, "iopen");
        bind(close, "iclose");
        bind(write, "iwrite");
        bind(read, "iread");
        bind(printf, "iprintf");
        bind(scanf, "iscanf");
        bind(promptf, "ipromptf");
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
    vorn_client(const vorn_api& api, const std::string& address) : api_(api) {
        id_ = api_.open(address.c_str());
        if (id_ == 0)
            throw std::runtime_error("iopen " + address + " failed with " +
                                     std::to_string(api_.error()));
        api_.timeout(id_, 30000);
    }
    ~vorn_client() { api_.close(id_); }
    vorn_client(const vorn_client&) = delete;
    vorn_client& operator=(const vorn_client&) = delete;

    void query_prompt(char* reply) {
        if (api_.promptf(id_, "*IDN?\n", "%t", reply) != 1)
            throw std::runtime_error("ipromptf failed with " + std::to_string(api_.error()));
    }
    void query_raw(char* reply, std::size_t size) {
        unsigned long count = 0;
        if (api_.write(id_, "*IDN?\n", 6, 1, &count) != 0) throw std::runtime_error("iwrite");
        for (int reason = 0; (reason & 4) == 0;) {
            if (api_.read(id_, reply, size, &reason, &count) != 0)
                throw std::runtime_error("iread");
        }
    }
    // Reads a block of `size`-byte elements into data; returns the elements read.
    std::size_t block(std::size_t bytes, std::size_t size, std::vector<char>& data) {
        static const char* const formats[] = {"", "%#b", "%#hb", "", "%#zb"};
        int count = static_cast<int>(data.size() / size);
        api_.printf(id_, "DATA? %ld\n", static_cast<long>(bytes));
        if (api_.scanf(id_, formats[size], &count, data.data()) != 1)
            throw std::runtime_error("iscanf failed with " + std::to_string(api_.error()));
        return static_cast<std::size_t>(count);
    }

private:
    const vorn_api& api_;
    INST id_ = 0;
};

// ---- the same work on a plain socket ----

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

    // Sends the query and receives to the line feed.
    void query(char* reply, std::size_t size) {
        if (!send_all(fd_, "*IDN?\n", 6)) throw std::runtime_error("send failed");
        for (std::size_t filled = 0; filled == 0 || reply[filled - 1] != '\n';) {
            const ssize_t n = ::recv(fd_, reply + filled, size - filled, 0);
            if (n <= 0) throw std::runtime_error("recv failed");
            filled += static_cast<std::size_t>(n);
        }
    }
    void query_prompt(char* reply) { query(reply, 256); }
    void query_raw(char* reply, std::size_t size) { query(reply, size); }

    // The header, the data straight into place, the line feed; then the byte swap.
    std::size_t block(std::size_t bytes, std::size_t size, std::vector<char>& data) {
        const std::string request = "DATA? " + std::to_string(bytes) + "\n";
        if (!send_all(fd_, request.data(), request.size())) throw std::runtime_error("send");
        char header[12];
        receive(header, 2);
        const std::size_t digits = static_cast<std::size_t>(header[1] - '0');
        receive(header + 2, digits);
        const std::size_t length =
            std::strtoull(std::string(header + 2, digits).c_str(), nullptr, 10);
        receive(data.data(), length);
        char terminator;
        receive(&terminator, 1);
        if (size == 2) swap_all<std::uint16_t>(data.data(), length);
        if (size == 4) swap_all<std::uint32_t>(data.data(), length);
        return length / size;
    }

private:
    void receive(char* into, std::size_t size) {
        if (size > 0 && ::recv(fd_, into, size, MSG_WAITALL) != static_cast<ssize_t>(size))
            throw std::runtime_error("recv failed");
    }
    template <class Word>
    static void swap_all(char* data, std::size_t length) {
        for (std::size_t at = 0; at + sizeof(Word) <= length; at += sizeof(Word)) {
            Word word;
            std::memcpy(&word, data + at, sizeof word);
            if constexpr (sizeof(Word) == 2) word = __builtin_bswap16(word);
            else word = __builtin_bswap32(word);
            std::memcpy(data + at, &word, sizeof word);
        }
    }
    int fd_;
};

// ---- the GPIB API called directly ----

class gpib_direct {
public:
    gpib_direct() {
        std::string error;
        api_ = gpib::load_api(&error);
        if (api_ == nullptr) throw std::runtime_error("GPIB library: " + error);
        ud_ = api_->ibdev(0, 22, 0, T10s, 1, 0);
        if (ud_ < 0) throw std::runtime_error("ibdev failed");
    }
    ~gpib_direct() { api_->ibonl(ud_, 0); }
    gpib_direct(const gpib_direct&) = delete;
    gpib_direct& operator=(const gpib_direct&) = delete;

    void query_prompt(char* reply) {
        write("*IDN?\n");
        if (api_->ibrd(ud_, reply, 255) & ERR) throw std::runtime_error("ibrd failed");
        reply[api_->ThreadIbcnt()] = '\0';
    }
    // The header, the data straight into place, the terminator.
    std::size_t block(std::size_t bytes, std::size_t, std::vector<char>& data) {
        write("DATA? " + std::to_string(bytes) + "\n");
        char header[12];
        read(header, 2);
        const std::size_t digits = static_cast<std::size_t>(header[1] - '0');
        read(header + 2, digits);
        const std::size_t length =
            std::strtoull(std::string(header + 2, digits).c_str(), nullptr, 10);
        read(data.data(), length);
        char terminator[8];
        read(terminator, sizeof terminator);
        return length;
    }

private:
    void write(const std::string& text) {
        if (api_->ibwrt(ud_, text.data(), static_cast<long>(text.size())) & ERR)
            throw std::runtime_error("ibwrt failed");
    }
    void read(char* into, std::size_t size) {
        if (api_->ibrd(ud_, into, static_cast<long>(size)) & ERR)
            throw std::runtime_error("ibrd failed");
    }
    const gpib::Api* api_ = nullptr;
    int ud_ = -1;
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

// Median microseconds per call of `one`, over batches that alternate between the two sides.
std::pair<double, double> side_by_side_us(const std::function<void()>& ours,
                                          const std::function<void()>& theirs, int batches,
                                          int per_batch) {
    auto batch_us = [per_batch](const std::function<void()>& one) {
        const auto start = Clock::now();
        for (int i = 0; i < per_batch; ++i) one();
        return seconds_since(start) * 1e6 / per_batch;
    };
    batch_us(ours);
    batch_us(theirs);
    std::vector<double> a, b;
    for (int k = 0; k < batches; ++k) {
        a.push_back(batch_us(ours));
        b.push_back(batch_us(theirs));
    }
    return {median(a), median(b)};
}

void print_times(const char* what, const char* ours, const char* theirs,
                 std::pair<double, double> us, const char* target) {
    std::printf("%-34s %s %9.2f us   %s %9.2f us   ratio %.3f %s\n", what, ours, us.first, theirs,
                us.second, us.first / us.second, target);
}

template <bool raw_too, class Ours, class Theirs>
void compare_queries(Ours& ours, Theirs& theirs, const char* name, const char* other, int batches,
                     int per_batch) {
    char reply[256];
    auto prompt = side_by_side_us([&] { ours.query_prompt(reply); },
                                  [&] { theirs.query_prompt(reply); }, batches, per_batch);
    print_times("*IDN? by ipromptf", name, other, prompt, raw_too ? "(target <= 1.05)" : "");
    if constexpr (raw_too) {
        auto raw =
            side_by_side_us([&] { ours.query_raw(reply, sizeof reply); },
                            [&] { theirs.query_raw(reply, sizeof reply); }, batches, per_batch);
        print_times("*IDN? by iwrite+iread", name, other, raw, "(target <= 1.05)");
    }
}

// MB/s (10^6 bytes) of block reads of `bytes` with `size`-byte elements; checks every byte of
// each read after its time is taken.
template <class Client>
std::vector<double> block_rates(Client& client, std::size_t bytes, std::size_t size, int repeats,
                                std::vector<char>& data) {
    std::vector<double> rates;
    for (int r = 0; r < repeats; ++r) {
        std::fill(data.begin(), data.end(), '\x55');
        const auto start = Clock::now();
        const std::size_t elements = client.block(bytes, size, data);
        const double elapsed = seconds_since(start);
        if (elements != bytes / size || !holds_the_pattern(data, elements, size))
            throw std::runtime_error("a block arrived short or changed");
        rates.push_back(static_cast<double>(bytes) / 1e6 / elapsed);
    }
    return rates;
}

template <class Ours, class Theirs>
void compare_block(Ours& ours, Theirs& theirs, const char* name, const char* other,
                   std::size_t bytes, std::size_t size, int repeats, const char* target) {
    std::vector<char> data(bytes);
    block_rates(ours, bytes, size, 1, data);
    block_rates(theirs, bytes, size, 1, data);
    std::vector<double> a, b;
    for (int r = 0; r < repeats; ++r) {
        a.push_back(block_rates(ours, bytes, size, 1, data).front());
        b.push_back(block_rates(theirs, bytes, size, 1, data).front());
    }
    char what[64];
    std::snprintf(what, sizeof what, "%zu MiB block, %zu-bit elements", bytes / MiB, size * 8);
    std::printf("%-34s %s %9.0f MB/s %s %9.0f MB/s ratio %.3f %s\n", what, name, median(a), other,
                median(b), median(a) / median(b), target);
}

std::string lan_address(int port) {
    return "lan[127.0.0.1:" + std::to_string(port) + "]";
}

void run_queries(const vorn_api& api) {
    instrument_server server;
    vorn_client library(api, lan_address(server.port()));
    socket_client plain(server.port());
    compare_queries<true>(library, plain, "vorn32", "socket", 15, 1000);
}

void run_blocks(const vorn_api& api) {
    instrument_server server;
    vorn_client library(api, lan_address(server.port()));
    socket_client plain(server.port());
    const char* target = "(target >= 0.9)";
    compare_block(library, plain, "vorn32", "socket", MiB, 1, 31, target);
    compare_block(library, plain, "vorn32", "socket", 64 * MiB, 1, 7, target);
    compare_block(library, plain, "vorn32", "socket", 64 * MiB, 2, 7, target);
    compare_block(library, plain, "vorn32", "socket", 64 * MiB, 4, 7, target);
}

// Each thread on a client of its own, all running for the same slice of time (a thread held up
// by the scheduler costs its own share, not everyone's); adds the round trips and the seconds.
template <class Client>
void run_slice(std::vector<std::unique_ptr<Client>>& clients, std::chrono::milliseconds slice,
               double& round_trips, double& seconds) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<long> done_all{0};
    std::vector<std::thread> workers;
    for (auto& client : clients) {
        workers.emplace_back([&, c = client.get()] {
            char reply[256];
            long done = 0;
            ++ready;
            while (!go.load()) std::this_thread::yield();
            for (; !stop.load(std::memory_order_relaxed); ++done) c->query_raw(reply, sizeof reply);
            done_all += done;
        });
    }
    while (ready.load() < static_cast<int>(clients.size())) std::this_thread::yield();
    const auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(slice);
    stop = true;
    for (std::thread& worker : workers) worker.join();
    seconds += seconds_since(start);
    round_trips += static_cast<double>(done_all.load());
}

// Round trips per second of both kinds of client at a number of threads, measured in short
// slices that alternate ours, theirs, theirs, ours, ...: a change in the load of a shared
// machine falls on both alike.
template <class MakeOurs, class MakeTheirs>
std::pair<double, double> interleaved_rates(MakeOurs make_ours, MakeTheirs make_theirs,
                                            int threads) {
    constexpr int slices = 12;
    constexpr auto slice = std::chrono::milliseconds(40);
    std::vector<decltype(make_ours())> ours;
    std::vector<decltype(make_theirs())> theirs;
    for (int t = 0; t < threads; ++t) {
        ours.push_back(make_ours());
        theirs.push_back(make_theirs());
    }
    double ours_trips = 0, ours_seconds = 0, theirs_trips = 0, theirs_seconds = 0;
    for (int k = 0; k < slices; ++k) {
        if ((k + 1) / 2 % 2 == 0) run_slice(ours, slice, ours_trips, ours_seconds);
        else run_slice(theirs, slice, theirs_trips, theirs_seconds);
    }
    return {ours_trips / ours_seconds, theirs_trips / theirs_seconds};
}

// The median of repeated figures with their middle half (first to third quartile).
struct spread {
    double median, low, high;
};

spread spread_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t last = values.size() - 1;
    return {median(values), values[last / 4], values[last - last / 4]};
}

// Whether the middle half of the repetitions lies above the target, below it, or across it.
const char* verdict(const spread& ratio, double target) {
    if (ratio.low >= target) return " (target >= 0.9: met)";
    if (ratio.high < target) return " (target >= 0.9: missed)";
    return ratio.median >= target
               ? " (target >= 0.9: met by the median, not by the whole middle half)"
               : " (target >= 0.9: missed by the median, not by the whole middle half)";
}

// Each repetition measures both clients at every thread count, interleaved. The scaling ratio
// at n threads is (ours(n) / ours(1)) / (theirs(n) / theirs(1)), that is rate ratio(n) / rate
// ratio(1) of the same repetition.
void run_scaling(const vorn_api& api) {
    constexpr int repetitions = 11;
    const std::vector<int> thread_counts = {1, 2, 4, 8, 16};
    instrument_server server;
    const int port = server.port();
    auto library = [&] { return std::make_unique<vorn_client>(api, lan_address(port)); };
    auto plain = [&] { return std::make_unique<socket_client>(port); };
    std::vector<std::vector<double>> library_rates(thread_counts.size());
    std::vector<std::vector<double>> plain_rates(thread_counts.size());
    std::vector<std::vector<double>> rate_ratios(thread_counts.size());
    for (int r = 0; r < repetitions; ++r) {
        for (std::size_t k = 0; k < thread_counts.size(); ++k) {
            const int threads = thread_counts[k];
            const auto [ours, theirs] = interleaved_rates(library, plain, threads);
            library_rates[k].push_back(ours);
            plain_rates[k].push_back(theirs);
            rate_ratios[k].push_back(ours / theirs);
        }
    }
    std::printf(
        "round trips/s, each thread on its own session (%u CPUs; the instrument takes one thread "
        "per connection); medians of %d interleaved repetitions, the scaling ratio with its middle "
        "half:\n",
        std::thread::hardware_concurrency(), repetitions);
    for (std::size_t k = 0; k < thread_counts.size(); ++k) {
        const double ours = median(library_rates[k]);
        const double theirs = median(plain_rates[k]);
        std::vector<double> scaling;
        for (int r = 0; r < repetitions; ++r)
            scaling.push_back(rate_ratios[k][static_cast<std::size_t>(r)] /
                              rate_ratios[0][static_cast<std::size_t>(r)]);
        const spread ratio = spread_of(scaling);
        const bool last = k + 1 == thread_counts.size();
        std::printf(
            "  %2d threads: vorn32 %8.0f (x%5.2f)   socket %8.0f (x%5.2f)   "
            "scaling ratio %.3f [%.3f .. %.3f]%s   rate ratio %.3f\n",
            thread_counts[k], ours, ours / median(library_rates[0]), theirs,
            theirs / median(plain_rates[0]), ratio.median, ratio.low, ratio.high,
            last ? verdict(ratio, 0.9) : "", median(rate_ratios[k]));
    }
}

void run_gpib(const vorn_api& api) {
    vorn_client library(api, "gpib0,22");
    gpib_direct direct;
    compare_queries<false>(library, direct, "vorn32", "GPIB API", 9, 300);
    compare_block(library, direct, "vorn32", "GPIB API", MiB, 1, 15, "");
}

// Seconds for iread to take a reply of `bytes` that has no terminator, checked afterwards.
double raw_read_seconds(const vorn_api& api, INST id, std::vector<char>& data) {
    const std::string query = "RAW? " + std::to_string(data.size()) + "\n";
    unsigned long count = 0;
    std::fill(data.begin(), data.end(), '\x55');
    const auto start = Clock::now();
    if (api.write(id, query.data(), query.size(), 1, &count) != 0)
        throw std::runtime_error("iwrite failed");
    std::size_t got = 0;
    while (got < data.size()) {
        int reason = 0;
        if (api.read(id, data.data() + got, data.size() - got, &reason, &count) != 0)
            throw std::runtime_error("iread failed with " + std::to_string(api.error()));
        got += count;
        if ((reason & 4) != 0) throw std::runtime_error("END where the peer ended nothing");
    }
    const double elapsed = seconds_since(start);
    for (std::size_t i = 0; i < data.size(); ++i)
        if (data[i] != static_cast<char>('A' + i % MiB % 26))
            throw std::runtime_error("a reply arrived changed");
    return elapsed;
}

// The bus gets a bridge device at 23 to the loopback instrument (the bench's own set-up).
void run_bridge(const vorn_api& api, const std::filesystem::path& folder) {
    instrument_server server;
    std::ofstream(folder / "gpib.conf", std::ios::app)
        << "device RAW board=0 pad=23 kind=bridge endpoint=127.0.0.1:" << server.port() << "\n";
    gpib::Library bus;
    if (!bus.open(gpib::resolve_library_path())) throw std::runtime_error(bus.error());
    const auto load = bus.bind<int (*)(const char*)>("GpibSimLoadConfig");
    if (load == nullptr || load((folder / "gpib.conf").c_str()) != 0)
        throw std::runtime_error("the bus with the bridge cannot be loaded");
    INST id = api.open("gpib0,23");
    if (id == 0) throw std::runtime_error("iopen gpib0,23 failed");
    api.timeout(id, 60000);
    std::vector<double> seconds[2];
    const std::size_t sizes[2] = {8 * MiB, 32 * MiB};
    std::vector<char> data;
    for (int r = 0; r < 5; ++r) {
        for (int k = 0; k < 2; ++k) {
            data.resize(sizes[k]);
            seconds[k].push_back(raw_read_seconds(api, id, data));
        }
    }
    api.close(id);
    const double t8 = median(seconds[0]);
    const double t32 = median(seconds[1]);
    std::printf("%-34s 8 MiB %9.0f MB/s   32 MiB %9.0f MB/s   32/8 time ratio %.2f %s\n",
                "reply without terminator, bridge", 8 * MiB / 1e6 / t8, 32 * MiB / 1e6 / t32,
                t32 / t8, "(target < 4.5)");
}

// A configuration of our own: the lan and gpib interfaces, drivers beside the library, and
// a bus with the generic instrument hosted at address 22.
std::filesystem::path write_configuration() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-bench-XXXXXX").string();
    const std::filesystem::path folder = ::mkdtemp(pattern.data());
    const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion";
    std::ofstream(folder / "HKEY_LOCAL_MACHINE.reg")
        << "Windows Registry Editor Version 5.00\n\n"
        << key << "]\n\"BaseDir\"=\"" VORN_LIB_DIR "\"\n\n"
        << key << "\\Params]\n\"lan\"=\"LU Name Unused Num1 Num2 DefaultPort LanTimeout\"\n"
        << "\"gpib\"=\"lu, name, unused, board\"\n\n"
        << key << "\\INTF0]\n\"Interface\"=\"lan\"\n\"LU\"=\"30\"\n\"Name\"=\"lan\"\n\n"
        << key << "\\INTF1]\n\"Interface\"=\"gpib\"\n\"lu\"=\"7\"\n\"name\"=\"gpib0\"\n"
        << "\"board\"=\"0\"\n";
    std::ofstream(folder / "gpib.conf") << "board 0 pad=0 sc=yes timeout=13\n"
                                        << "device GEN board=0 pad=22 kind=generic\n";
    ::setenv("VORN_REGISTRY", folder.c_str(), 1);
    ::setenv("VORN_EVENTLOG_FILE", (folder / "events.log").c_str(), 1);
    ::setenv("VORN_GPIB_CONFIG", (folder / "gpib.conf").c_str(), 1);
    return folder;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> sections(argv + 1, argv + argc);
    if (sections.empty()) sections = {"queries", "blocks", "scaling", "gpib", "bridge"};
    const std::filesystem::path folder = write_configuration();
    int status = 0;
    try {
        const vorn_api api(VORN32_SO);
        for (const std::string& section : sections) {
            if (section == "queries") run_queries(api);
            else if (section == "blocks") run_blocks(api);
            else if (section == "scaling") run_scaling(api);
            else if (section == "gpib") run_gpib(api);
            else if (section == "bridge") run_bridge(api, folder);
            else throw std::runtime_error("no section " + section);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vorn_bench: %s\n", error.what());
        status = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}
