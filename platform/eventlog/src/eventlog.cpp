#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "eventlog.h"
#include "eventlog_line.h"
#include "file_size_guard.h"

namespace eventlog {

namespace {

constexpr int kFacilityUser = 1;

// Severity for the Windows event types: error, warning, information and the rest.
int severity(int type) {
    switch (type) {
    case 1: return 3;   // err
    case 2: return 4;   // warning
    default: return 6;  // info
    }
}

// One descriptor held from the time the code is loaded, so that the line saying a process
// ran out of descriptors can still be written. -1 before the load-time constructor.
constinit int reserve_fd = -1;
std::mutex& reserve_mutex() {
    static std::mutex mutex;
    return mutex;
}

__attribute__((constructor)) void take_reserve() {
    if (reserve_fd < 0) reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

__attribute__((destructor)) void drop_reserve() {
    if (reserve_fd >= 0) ::close(reserve_fd);
    reserve_fd = -1;
}

// The descriptor of one line. When none is left, the reserve gives up its place for it and
// takes it back once the line is done.
class LineFd {
public:
    template <class Make>
    explicit LineFd(Make&& make) : fd_(make()) {
        if (fd_ >= 0 || (errno != EMFILE && errno != ENFILE)) return;
        lock_ = std::unique_lock(reserve_mutex());
        if (reserve_fd < 0) return;
        ::close(reserve_fd);
        reserve_fd = -1;
        borrowed_ = true;
        fd_ = make();
    }
    LineFd(const LineFd&) = delete;
    LineFd& operator=(const LineFd&) = delete;
    ~LineFd() {
        if (fd_ >= 0) ::close(fd_);
        if (borrowed_) reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    int get() const { return fd_; }

private:
    int fd_;
    bool borrowed_ = false;
    std::unique_lock<std::mutex> lock_;
};

// One write() call, so lines of concurrent writers never interleave. A short write (a full
// disk) is cut back, so no part of a line stays for the next line to be glued to; the lock
// keeps that cut from taking another writer's line.
bool append_to_file(const char* path, const std::string& line) {
    LineFd fd([path] { return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); });
    if (fd.get() < 0) return false;
    while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    const FileSizeGuard past_the_limit_fails;
    ssize_t n;
    do {
        n = ::write(fd.get(), line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(line.size())) return true;
    if (n > 0) {
        const off_t end = ::lseek(fd.get(), 0, SEEK_CUR);
        if (end >= n) (void)::ftruncate(fd.get(), end - n);
    }
    return false;
}

// Sends the message on a socket of its own; 0 when it went out whole, else the error.
int send_on(int type, const sockaddr_un& addr, const std::string& message) {
    LineFd fd([type] { return ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0); });
    if (fd.get() < 0) return errno;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return errno;
    ssize_t n;
    do {
        n = ::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    return n == static_cast<ssize_t>(message.size()) ? 0 : EMSGSIZE;
}

}  // namespace

std::string escape_controls(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7f) {
            out += ch;
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string format_line(std::string_view source, int type, uint32_t event_id, std::string_view text,
                        std::time_t when) {
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm local{};
    localtime_r(&when, &local);
    // Built by hand: the month names and digits must not follow the process locale.
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", months[local.tm_mon], local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
    char id[16];
    std::snprintf(id, sizeof id, "[0x%08X]", static_cast<unsigned>(event_id));
    return "<" + std::to_string(kFacilityUser * 8 + severity(type)) + ">" + stamp + " " +
           escape_controls(source) + ": " + id + " " + escape_controls(text);
}

bool send_to_syslog(const char* socket_path, const std::string& line) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(socket_path) >= sizeof addr.sun_path) return false;
    std::strcpy(addr.sun_path, socket_path);
    const int error = send_on(SOCK_DGRAM, addr, line);
    // Some syslog daemons listen on a stream socket; there a NUL ends the message.
    if (error == EPROTOTYPE) return send_on(SOCK_STREAM, addr, line + '\0') == 0;
    return error == 0;
}

}  // namespace eventlog

extern "C" int eventlog_report(const char* source, int type, uint32_t event_id, const char* text) {
    if (!source) return 0;
    try {
        const std::string line =
            eventlog::format_line(source, type, event_id, text ? text : "", std::time(nullptr));
        if (const char* file = secure_getenv("VORN_EVENTLOG_FILE"); file && *file)
            return eventlog::append_to_file(file, line + '\n') ? 1 : 0;
        return eventlog::send_to_syslog("/dev/log", line) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}
