#include "bridge_device.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gpib {
namespace {

constexpr int kConnectLimitMs = 2000;
constexpr std::size_t kReceiveChunk = 64 * 1024;
// Reply bytes the bus may hold unread before the peer is made to wait.
constexpr std::size_t kReadAhead = 4 * 1024 * 1024;

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~FileDescriptor() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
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

Endpoint parse_endpoint(const DeviceSettings& settings) {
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

// Cuts the peer's byte stream into messages, one pass over each byte. A message ends at a
// line feed, or with a definite-length block ('#', a digit n, n digits of length, the data)
// when nothing more of it has come: a CR, LF or CR LF that follows is still its terminator.
// A block header starts a response element (the message's start, or after ' ', ',' or ';');
// elsewhere '#' is text. The data of a block is passed over whole, line feeds and all.
class MessageSplitter {
public:
    // Calls emit(bytes, mark, starts) for consecutive pieces that cover data; starts tells
    // that a piece begins a message.
    template <class Emit>
    void feed(std::string_view data, Emit&& emit) {
        std::size_t start = 0;
        auto flush = [&](std::size_t end, ReplyMark mark) {
            const bool some = end > start;
            if (some || mark != ReplyMark::More)
                emit(data.substr(start, end - start), mark,
                     !open_ && mark != ReplyMark::Terminator);
            start = end;
            open_ = mark == ReplyMark::More && (open_ || some);
        };
        for (std::size_t at = 0; at < data.size();)
            if (const auto end = step(data, at)) flush(at, *end);
        if (state_ == State::AfterBlock) {
            flush(data.size(), ReplyMark::BlockEnd);
            state_ = State::Ended;
        } else if (start < data.size()) {
            flush(data.size(), state_ == State::Ended ? ReplyMark::Terminator : ReplyMark::More);
        }
    }

    // Some of a message went out and its end did not.
    bool mid_message() const { return open_; }
    void reset() { *this = MessageSplitter(); }

private:
    enum class State { ElementStart, Text, Hash, Length, Data, AfterBlock, Ended };

    // Looks at the byte at `at` (a block's data: as much as there is) and moves past what it
    // took; how the message ends at `at` afterwards, if it does.
    std::optional<ReplyMark> step(std::string_view data, std::size_t& at) {
        const char c = data[at];
        switch (state_) {
        case State::ElementStart:
        case State::Text:
            ++at;
            if (c == '\n') {
                state_ = State::ElementStart;
                return ReplyMark::End;
            }
            state_ = c == '#' && state_ == State::ElementStart ? State::Hash
                     : c == ' ' || c == ',' || c == ';'        ? State::ElementStart
                                                               : State::Text;
            return std::nullopt;
        case State::Hash:
            state_ = State::Text;  // unless a header: then c is looked at again as text
            if (c >= '1' && c <= '9') {
                digits_left_ = c - '0';
                length_ = 0;
                state_ = State::Length;
                ++at;
            }
            return std::nullopt;
        case State::Length:
            if (c < '0' || c > '9') {
                state_ = State::Text;
                return std::nullopt;
            }
            length_ = length_ * 10 + static_cast<std::size_t>(c - '0');
            ++at;
            if (--digits_left_ == 0) state_ = length_ ? State::Data : State::AfterBlock;
            return std::nullopt;
        case State::Data: {
            const std::size_t take = std::min(length_, data.size() - at);
            at += take;
            length_ -= take;
            if (length_ == 0) state_ = State::AfterBlock;
            return std::nullopt;
        }
        case State::AfterBlock:
        case State::Ended: break;
        }
        // After a block: its terminator, more elements, or the next message.
        const ReplyMark end = state_ == State::Ended ? ReplyMark::Terminator : ReplyMark::End;
        if (c == '\r') {
            ++at;
            return std::nullopt;
        }
        if ((c == ',' || c == ';') && state_ == State::AfterBlock) {
            ++at;
            state_ = State::ElementStart;
            return std::nullopt;
        }
        if (c == '\n') ++at;
        state_ = State::ElementStart;
        return end;
    }

    State state_ = State::ElementStart;
    int digits_left_ = 0;
    std::size_t length_ = 0;  // of the length field, then the data left
    bool open_ = false;
};

// A connected socket, or none; error holds errno when a system resource was missing.
struct Connection {
    FileDescriptor socket;
    int error = 0;
};

bool await_connected(int fd) {
    pollfd watch{.fd = fd, .events = POLLOUT, .revents = 0};
    if (::poll(&watch, 1, kConnectLimitMs) != 1) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

Connection connect_to(const Endpoint& endpoint) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int found = ::getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &list);
    if (found == EAI_SYSTEM || found == EAI_MEMORY)
        return {.socket = {}, .error = found == EAI_MEMORY ? ENOMEM : errno};
    Connection made;
    if (found != 0) return made;
    for (addrinfo* entry = list; entry && made.socket.get() < 0; entry = entry->ai_next) {
        FileDescriptor fd(::socket(entry->ai_family,
                                   entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                   entry->ai_protocol));
        if (fd.get() < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                made.error = errno;
                break;
            }
            continue;
        }
        if (::connect(fd.get(), entry->ai_addr, entry->ai_addrlen) == 0 ||
            (errno == EINPROGRESS && await_connected(fd.get())))
            made.socket = std::move(fd);
    }
    ::freeaddrinfo(list);
    return made;
}

// Every message and clear the bus gives the device is an exchange, numbered as the bus
// numbers them. Bytes that came from the peer before the latest exchange went out answer an
// older one; the bus drops them, and the rest of a reply they began, as a 488.2 device
// drops what it sent and nobody read when a new message comes.
class BridgeDevice final : public Device {
public:
    BridgeDevice(Endpoint endpoint, DeviceHost& host)
        : endpoint_(std::move(endpoint)),
          host_(host),
          wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (wake_.get() < 0) throw std::system_error(errno, std::system_category(), "eventfd");
        worker_ = std::thread([this] { run(); });
    }

    ~BridgeDevice() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        worker_.join();
    }

    // Reaches the peer first when not connected: a device whose peer is gone does not listen.
    Presence presence() override {
        {
            std::lock_guard lock(mutex_);
            if (connected_ || fresh_.get() >= 0) return {};
        }
        Connection made = connect_to(endpoint_);
        if (made.error != 0) return {.listening = true, .error = made.error};
        if (made.socket.get() < 0) return {.listening = false};
        {
            std::lock_guard lock(mutex_);
            fresh_ = std::move(made.socket);
        }
        wake();
        return {};
    }

    std::string receive(std::string_view message) override {
        std::string line(message);
        if (line.empty() || line.back() != '\n') line.push_back('\n');
        {
            std::lock_guard lock(mutex_);
            outbox_.push_back({std::move(line), ++exchanges_});
        }
        wake();
        return {};
    }

    std::uint8_t serial_poll() override { return 0; }
    bool requests_service() override { return false; }

    void clear() override {
        {
            std::lock_guard lock(mutex_);
            outbox_.clear();
            ++exchanges_;
        }
        wake();
    }

    void replies_read() override {
        if (full_.load(std::memory_order_relaxed)) wake();
    }

private:
    struct Outgoing {
        std::string bytes;
        std::uint64_t exchange;
    };
    struct Sending {
        std::size_t end;  // in sending_
        std::uint64_t exchange;
    };

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
    }

    void run() {
        for (;;) {
            try {
                if (!step()) return;
            } catch (const std::bad_alloc&) {
                // What came cannot be kept: the reply is lost, which the next read reports, and
                // the stream starts afresh with the next message.
                host_.failed(ENOMEM);
                disconnect();
            }
        }
    }

    // One round of the worker; false once it is to stop.
    bool step() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
            if (fresh_.get() >= 0) {
                socket_ = std::move(fresh_);
                connected_ = true;
            }
            for (Outgoing& message : outbox_) {
                if (socket_.get() < 0) continue;  // the peer went: nothing to answer it
                sending_.append(message.bytes);
                in_flight_.push_back({sending_.size(), message.exchange});
            }
            outbox_.clear();
            known_ = exchanges_;
        }
        if (full_.load(std::memory_order_relaxed))
            full_.store(host_.unread_bytes() >= kReadAhead, std::memory_order_relaxed);
        wait_and_transfer();
        return true;
    }

    // The latest exchange all of whose message went to the peer.
    std::uint64_t exchange_out() const {
        return in_flight_.empty() ? known_ : in_flight_.front().exchange - 1;
    }

    // One round of waiting: for new messages, for room to send, for reply bytes (while the
    // bus holds less than kReadAhead unread; the peer waits meanwhile, as TCP makes it).
    // What came is taken before anything is sent, so it is known to precede the message.
    void wait_and_transfer() {
        const bool connected = socket_.get() >= 0;
        const bool full = full_.load(std::memory_order_relaxed);
        pollfd watch[2] = {{.fd = wake_.get(), .events = POLLIN, .revents = 0},
                           {.fd = socket_.get(), .events = 0, .revents = 0}};
        if (!full) watch[1].events |= POLLIN;
        if (sent_up_to_ < sending_.size()) watch[1].events |= POLLOUT;
        if (::poll(watch, connected && watch[1].events ? 2 : 1, -1) < 0) return;
        if (watch[0].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] auto got = ::read(wake_.get(), &count, sizeof count);
        }
        const bool sendable = watch[1].revents & POLLOUT;
        if (socket_.get() >= 0 && !full &&
            (sendable || (watch[1].revents & (POLLIN | POLLHUP | POLLERR))))
            read_some();
        if (socket_.get() >= 0 && sendable) send_some();
    }

    void send_some() {
        const ssize_t sent = ::send(socket_.get(), sending_.data() + sent_up_to_,
                                    sending_.size() - sent_up_to_, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno != EAGAIN && errno != EINTR) disconnect();
            return;
        }
        sent_up_to_ += static_cast<std::size_t>(sent);
        while (!in_flight_.empty() && in_flight_.front().end <= sent_up_to_) in_flight_.pop_front();
        if (sent_up_to_ == sending_.size()) {
            sending_.clear();
            sent_up_to_ = 0;
        }
    }

    void read_some() {
        const std::uint64_t exchange = exchange_out();
        const ssize_t got = ::recv(socket_.get(), buffer_.data(), buffer_.size(), 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            disconnect();
            return;
        }
        if (got < 0) return;
        std::size_t unread = 0;
        splitter_.feed(std::string_view(buffer_.data(), static_cast<std::size_t>(got)),
                       [&](std::string_view piece, ReplyMark mark, bool starts) {
                           unread = host_.reply_part(piece, mark, starts, exchange);
                       });
        full_.store(unread >= kReadAhead, std::memory_order_relaxed);
    }

    void disconnect() {
        const std::uint64_t exchange = exchange_out();
        socket_.reset();
        sending_.clear();
        sent_up_to_ = 0;
        in_flight_.clear();
        {
            std::lock_guard lock(mutex_);
            connected_ = false;
        }
        // A peer gone before its reply began answers no more either: a read waiting for it
        // (without a time limit too) fails as with a device that stopped mid-reply.
        if (!splitter_.mid_message() && exchange > 0)
            host_.reply_part({}, ReplyMark::More, true, exchange);
        host_.reply_stopped();
        splitter_.reset();
        full_.store(false, std::memory_order_relaxed);
    }

    const Endpoint endpoint_;
    DeviceHost& host_;
    FileDescriptor wake_;
    std::mutex mutex_;  // guards the members up to worker_'s own
    std::deque<Outgoing> outbox_;
    std::uint64_t exchanges_ = 0;  // receive and clear calls so far
    FileDescriptor fresh_;         // connected by presence, for the worker to take
    bool connected_ = false;       // the worker holds a socket
    bool stopping_ = false;
    // Set by the worker; read by the bus's replies_read to know whether the worker waits.
    std::atomic<bool> full_{false};
    // Owned by the worker thread alone.
    FileDescriptor socket_;
    std::string sending_;
    std::size_t sent_up_to_ = 0;
    std::deque<Sending> in_flight_;  // messages in sending_ not yet sent whole
    std::uint64_t known_ = 0;        // exchanges_ when the worker last looked
    MessageSplitter splitter_;
    std::vector<char> buffer_ = std::vector<char>(kReceiveChunk);
    std::thread worker_;  // last: started once everything above exists
};

}  // namespace

std::unique_ptr<Device> make_bridge_device(const DeviceSettings& settings, DeviceHost& host) {
    require_only_options(settings, {"endpoint"});
    return std::make_unique<BridgeDevice>(parse_endpoint(settings), host);
}

}  // namespace gpib
