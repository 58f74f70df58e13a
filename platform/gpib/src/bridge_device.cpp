#include "bridge_device.h"

#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gpib {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kQuietPeriod = std::chrono::milliseconds(50);
constexpr int kConnectLimitMs = 2000;

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        Reset(other.Release());
        return *this;
    }
    ~FileDescriptor() { Reset(); }
    int Get() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }
    void Reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Endpoint {
    std::string host;
    std::string port;
};

Endpoint ParseEndpoint(const DeviceSettings& settings) {
    const auto found = settings.options.find("endpoint");
    if (found == settings.options.end())
        throw ConfigError("a bridge device needs endpoint=host:port");
    const std::string& text = found->second;
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() ||
        text.find_first_not_of("0123456789", colon + 1) != std::string::npos)
        throw ConfigError("bad endpoint \"" + text + "\" (host:port)");
    return {text.substr(0, colon), text.substr(colon + 1)};
}

// Where the first reply in text ends: after its line feed, passing over the data of a
// definite-length block ('#', a digit n, n digits of length, the data) whole, since block data
// may hold line feeds. npos while the reply is incomplete; in_block tells whether it waits for
// the rest of a block's data (or header).
std::size_t ReplyEnd(std::string_view text, bool& in_block) {
    in_block = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\n') return at + 1;
        if (text[at] != '#') continue;
        if (at + 1 == text.size()) break;
        const char digits = text[at + 1];
        if (digits < '1' || digits > '9') continue;
        const std::size_t header = 2 + static_cast<std::size_t>(digits - '0');
        if (at + header > text.size()) {
            in_block = true;
            break;
        }
        const std::string_view field = text.substr(at + 2, header - 2);
        if (field.find_first_not_of("0123456789") != std::string_view::npos) continue;
        const std::size_t length = std::stoull(std::string(field));
        if (text.size() - at - header < length) {
            in_block = true;
            break;
        }
        at += header + length - 1;
    }
    return std::string::npos;
}

class BridgeDevice final : public Device {
public:
    BridgeDevice(Endpoint endpoint, DeviceHost& host)
        : endpoint_(std::move(endpoint)),
          host_(host),
          wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (wake_.Get() < 0) throw std::system_error(errno, std::system_category(), "eventfd");
        worker_ = std::thread([this] { Run(); });
    }

    ~BridgeDevice() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        Wake();
        worker_.join();
    }

    std::string Receive(std::string_view message) override {
        std::string line(message);
        if (line.empty() || line.back() != '\n') line.push_back('\n');
        {
            std::lock_guard lock(mutex_);
            outbox_.push_back(std::move(line));
        }
        Wake();
        return {};
    }

    std::uint8_t SerialPoll() override { return 0; }
    bool RequestsService() override { return false; }

    void Clear() override {
        std::lock_guard lock(mutex_);
        outbox_.clear();
    }

private:
    void Wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_.Get(), &one, sizeof one);
    }

    void Run() {
        while (true) {
            std::string toSend;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                while (!outbox_.empty()) {
                    toSend += outbox_.front();
                    outbox_.pop_front();
                }
            }
            if (!toSend.empty()) {
                if (socket_.Get() < 0) Connect();
                sending_ += toSend;  // dropped below when there is no connection
                if (socket_.Get() < 0) sending_.clear();
            }
            WaitAndTransfer();
        }
    }

    void Connect() {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        if (::getaddrinfo(endpoint_.host.c_str(), endpoint_.port.c_str(), &hints, &list) != 0)
            return;
        for (addrinfo* entry = list; entry && socket_.Get() < 0; entry = entry->ai_next) {
            FileDescriptor fd(::socket(entry->ai_family,
                                       entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                       entry->ai_protocol));
            if (fd.Get() < 0) continue;
            if (::connect(fd.Get(), entry->ai_addr, entry->ai_addrlen) == 0 ||
                (errno == EINPROGRESS && AwaitConnected(fd.Get())))
                socket_ = std::move(fd);
        }
        ::freeaddrinfo(list);
    }

    bool AwaitConnected(int fd) {
        pollfd watch{.fd = fd, .events = POLLOUT, .revents = 0};
        if (::poll(&watch, 1, kConnectLimitMs) != 1) return false;
        int error = 0;
        socklen_t length = sizeof error;
        return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }

    // One round of waiting: for new messages, for room to send, for reply bytes, or for the
    // quiet period that ends a reply without a line feed.
    void WaitAndTransfer() {
        pollfd watch[2] = {{.fd = wake_.Get(), .events = POLLIN, .revents = 0},
                           {.fd = socket_.Get(), .events = POLLIN, .revents = 0}};
        if (!sending_.empty()) watch[1].events |= POLLOUT;
        int waitMs = -1;
        if (!received_.empty() && !inBlock_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                lastByte_ + kQuietPeriod - Clock::now());
            waitMs = static_cast<int>(std::max<long>(0, left.count()));
        }
        const int ready = ::poll(watch, socket_.Get() >= 0 ? 2 : 1, waitMs);
        if (ready < 0) return;
        if (watch[0].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] auto got = ::read(wake_.Get(), &count, sizeof count);
        }
        if (socket_.Get() >= 0 && (watch[1].revents & POLLOUT)) SendSome();
        if (socket_.Get() >= 0 && (watch[1].revents & (POLLIN | POLLHUP | POLLERR))) ReadSome();
        if (!received_.empty() && !inBlock_ && Clock::now() - lastByte_ >= kQuietPeriod)
            host_.Reply(std::exchange(received_, {}));
    }

    void SendSome() {
        const ssize_t sent = ::send(socket_.Get(), sending_.data(), sending_.size(), MSG_NOSIGNAL);
        if (sent > 0) sending_.erase(0, static_cast<size_t>(sent));
        else if (errno != EAGAIN && errno != EINTR) Disconnect();
    }

    void ReadSome() {
        char buffer[4096];
        const ssize_t got = ::recv(socket_.Get(), buffer, sizeof buffer, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            Disconnect();
            return;
        }
        if (got < 0) return;
        received_.append(buffer, static_cast<size_t>(got));
        lastByte_ = Clock::now();
        for (auto end = ReplyEnd(received_, inBlock_); end != std::string::npos;
             end = ReplyEnd(received_, inBlock_)) {
            host_.Reply(received_.substr(0, end));
            received_.erase(0, end);
        }
    }

    void Disconnect() {
        socket_.Reset();
        sending_.clear();
        inBlock_ = false;
        if (!received_.empty()) host_.Reply(std::exchange(received_, {}));
    }

    const Endpoint endpoint_;
    DeviceHost& host_;
    FileDescriptor wake_;
    std::mutex mutex_;  // guards outbox_ and stopping_
    std::deque<std::string> outbox_;
    bool stopping_ = false;
    // Owned by the worker thread alone.
    FileDescriptor socket_;
    std::string sending_;
    std::string received_;
    bool inBlock_ = false;  // received_ ends inside a definite-length block: no quiet end
    Clock::time_point lastByte_;
    std::thread worker_;  // last: started once everything above exists
};

}  // namespace

std::unique_ptr<Device> MakeBridgeDevice(const DeviceSettings& settings, DeviceHost& host) {
    RequireOnlyOptions(settings, {"endpoint"});
    return std::make_unique<BridgeDevice>(ParseEndpoint(settings), host);
}

}  // namespace gpib
