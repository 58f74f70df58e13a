// The LAN interface driver: one session is one TCP connection to an instrument or gateway.
//
// The stream has no message end of its own; a line feed read from it counts as END, marked
// as inferred so that the library can take it for data inside a block, except in reads of
// counted data, which go to their size.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <memory>
#include <string>
#include <utility>

#include "driver_support.hpp"

namespace {

using namespace vorn_drivers;

// Connect time-out when the interface configures no LAN time-out.
constexpr int32_t kDefaultConnectTimeoutMs = 5000;

// A receive waiting for data blocks in slices this long, so that it notices an abort: a
// blocking receive saves the poll a reply would otherwise cost.
constexpr int kReceiveSliceMs = 10;

struct Connection {
    int sock = -1;
    std::string endpoint;  // "host:port" as opened; also the lock resource
    SessionIdentity identity{};
    std::string inbox;  // received and not yet read
    bool peer_closed = false;
    bool more_pending = false;  // the last receive filled its room: more may be waiting
    int32_t lan_timeout = 0;
    AbortSignal abort;

    ~Connection() {
        if (sock >= 0) ::close(sock);
    }
};

ResourceLocks& locks() {
    return process_wide<ResourceLocks>();
}

Connection& connection_of(uintptr_t handle) {
    return *reinterpret_cast<Connection*>(handle);
}

bool parse_int(const char* text, int32_t* out) {
    const char* end = text + std::strlen(text);
    auto [stop, ec] = std::from_chars(text, end, *out);
    return ec == std::errc{} && stop == end;
}

struct Endpoint {
    std::string host;
    std::string port;
};

// "host:port", "[v6 address]:port", or a host alone with the interface's default port.
bool split_endpoint(const std::string& text, const char* default_port, Endpoint* out) {
    std::string host = text;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        auto close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        std::string rest = text.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return false;
        if (!rest.empty()) port = rest.substr(1);
    } else if (auto colon = text.find(':');
               colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (port.empty() && default_port) port = default_port;
    int32_t number = 0;
    if (host.empty() || port.empty() || !parse_int(port.c_str(), &number) || number < 1 ||
        number > 65535)
        return false;
    *out = {host, port};
    return true;
}

// A broken connection is "no connection"; anything else on an open socket is an I/O error.
int32_t stream_error(int err) {
    return is_broken_connection(err) ? I_ERR_NO_CONNECTION : I_ERR_IO;
}

// err: errno just after the lookup. A lookup whose files or sockets could not be opened says
// the name is unknown; errno tells the shortage.
int32_t error_from_gai(int gai, int err) {
    if (gai == EAI_MEMORY) return shortage(ENOMEM);
    if (gai == EAI_SYSTEM || is_shortage(err)) return error_from_errno(err);
    return I_ERR_INVALID_ADDRESS;  // the host does not resolve
}

int32_t connect_one(const addrinfo* ai, const Deadline& deadline, const AbortSignal& abort,
                    int* out) {
    int sock =
        socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (sock < 0) return error_from_errno(errno);
    auto fail = [sock](int32_t err) {
        ::close(sock);
        return err;
    };
    if (connect(sock, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return fail(error_from_errno(errno));
        WaitResult waited = wait_fd(sock, POLLOUT, deadline, abort);
        if (waited == WaitResult::timeout) return fail(I_ERR_TIMEOUT);
        if (waited != WaitResult::ready) return fail(I_ERR_OS);
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) return fail(error_from_errno(err));
    }
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    // From here the socket blocks: sends and the receives that must not wait say so, and a
    // waiting receive blocks a slice at a time (receive_waiting).
    const timeval slice{0, kReceiveSliceMs * 1000};
    if (fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) & ~O_NONBLOCK) != 0 ||
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0)
        return fail(error_from_errno(errno));
    *out = sock;
    return I_ERR_NO_ERROR;
}

// Tries each address of the host in turn within one connect time-out.
int32_t connect_endpoint(const Endpoint& endpoint, int32_t timeout_ms, int* out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    errno = 0;
    if (int gai = getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &found))
        return error_from_gai(gai, errno);
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
    Deadline deadline(timeout_ms);
    AbortSignal never_aborted;
    int32_t result = I_ERR_NO_CONNECTION;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        result = connect_one(ai, deadline, never_aborted, out);
        // A shortage meets the next address too, and is logged once.
        if (result == I_ERR_NO_ERROR || result == I_ERR_TIMEOUT || result == I_ERR_NO_RESOURCES)
            break;
    }
    return result;
}

// There is no gateway to hand a remainder to: the one understood is the interface's own
// logical unit ("lan[host:port]:<lu>", the interface session igetintfsess asks for).
// Returns the session type, 0 for a remainder the driver cannot honour.
int32_t session_type(const char* remainder, int32_t logical_unit) {
    if (remainder == nullptr) return VORN_SESS_DEVICE;
    int32_t unit = -1;
    return parse_int(remainder, &unit) && unit == logical_unit ? VORN_SESS_INTERFACE : 0;
}

// Configuration: params[0] is the port used when the address names none, params[1] the
// LAN time-out in milliseconds (bounds the connect and every read and write; empty: none,
// and the connect waits up to 5 s).
int32_t lan_open(const char* /*interface_name*/, int32_t primary, int32_t secondary,
                 int32_t /*third*/, const char* name_or_host, const char* remainder,
                 luinfo_record* lu, driver_block* block) {
    return guarded([&] {
        if (lu == nullptr || block == nullptr) return I_ERR_PARAMETER;
        if (name_or_host == nullptr || primary < VORN_PRIMARY_NONE) return I_ERR_INVALID_ADDRESS;
        const char* default_port = lu->params[0] && *lu->params[0] ? lu->params[0] : nullptr;
        Endpoint endpoint;
        if (!split_endpoint(name_or_host, default_port, &endpoint)) return I_ERR_INVALID_ADDRESS;
        const int32_t type = session_type(remainder, lu->logical_unit);
        if (type == 0) return I_ERR_INVALID_ADDRESS;
        auto connection = std::make_unique<Connection>();
        if (const char* text = lu->params[1]; text && *text) {
            if (!parse_int(text, &connection->lan_timeout) || connection->lan_timeout < 0)
                return I_ERR_CONFIGURATION;
        }
        if (!connection->abort.valid()) return shortage(errno);
        int32_t connect_timeout =
            connection->lan_timeout > 0 ? connection->lan_timeout : kDefaultConnectTimeoutMs;
        if (int32_t err = connect_endpoint(endpoint, connect_timeout, &connection->sock))
            return err;
        bool v6 = endpoint.host.find(':') != std::string::npos;
        connection->endpoint =
            (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + endpoint.port;
        connection->identity = {kInterfaceLan,   type, primary, secondary, lu->logical_unit,
                                VORN_GATEWAY_LAN};
        block->handle = reinterpret_cast<uintptr_t>(connection.release());
        return I_ERR_NO_ERROR;
    });
}

// The services carry the event log, where the driver's shortages go.
int32_t lan_setcallbacks(const driver_services* services) {
    set_log_services("lan", services);
    return I_ERR_NO_ERROR;
}

int32_t lan_close(uintptr_t handle) {
    return guarded([&] {
        std::unique_ptr<Connection> connection(&connection_of(handle));
        locks().release_all(connection->endpoint, connection.get());
        return I_ERR_NO_ERROR;
    });
}

int32_t wait_error(WaitResult waited) {
    switch (waited) {
    case WaitResult::timeout: return I_ERR_TIMEOUT;
    case WaitResult::aborted: return I_ERR_ABORTED;
    default: return I_ERR_IO;
    }
}

// I/O starts once no other session holds the endpoint locked; *waited tells whether that took
// a wait.
int32_t begin_io(Connection& c, uint32_t flags, const Deadline& deadline, bool* waited = nullptr) {
    c.abort.begin();
    return locks().access(c.endpoint, &c, flags & VORN_FLAG_LOCKWAIT, deadline, c.abort, waited);
}

int32_t lan_write(uintptr_t handle, uint32_t flags, int32_t timeout, const char* bytes,
                  unsigned long length, unsigned long* count) {
    return guarded([&] {
        Connection& c = connection_of(handle);
        if (count) *count = 0;
        if (length > 0 && bytes == nullptr) return I_ERR_PARAMETER;
        // The sends never block: the time-out runs from the first wait for room or a lock.
        const Deadline deadline =
            Deadline::from_first_wait(tighter_timeout(timeout, c.lan_timeout));
        if (int32_t err = begin_io(c, flags, deadline)) return err;
        unsigned long sent = 0;
        while (sent < length) {
            ssize_t n = send(c.sock, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<unsigned long>(n);
                if (count) *count = sent;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) return stream_error(errno);
            WaitResult waited = wait_fd(c.sock, POLLOUT, deadline, c.abort);
            if (waited != WaitResult::ready) return wait_error(waited);
        }
        return I_ERR_NO_ERROR;
    });
}

// Receives into dest without waiting; returns the byte count (0: nothing there yet) or a
// negative error number, noting when the peer has closed.
long receive_into(Connection& c, char* dest, std::size_t room) {
    for (;;) {
        ssize_t n = recv(c.sock, dest, room, MSG_DONTWAIT);
        if (n > 0) return n;
        if (n == 0) {
            c.peer_closed = true;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return 0;
        int err = errno;
        c.peer_closed = true;
        return -stream_error(err);
    }
}

// Waits for data and receives it into dest; returns as receive_into does. While the deadline
// is more than a slice away the receive itself waits, a slice at a time; then poll waits for
// the rest exactly. With `whole` the receive waits for the whole room within its slice. A
// `fresh` deadline was made a moment ago and nothing has waited on it since: all of its
// time-out is left, which needs no clock to tell.
long receive_waiting(Connection& c, char* dest, std::size_t room, const Deadline& deadline,
                     bool whole, bool fresh) {
    for (;; fresh = false) {
        if (c.abort.raised()) return -I_ERR_ABORTED;
        const int left = fresh ? deadline.timeout_ms() : deadline.poll_timeout();
        if (!deadline.unlimited() && left <= kReceiveSliceMs) {
            WaitResult waited = wait_fd(c.sock, POLLIN, deadline, c.abort);
            if (waited != WaitResult::ready) return -wait_error(waited);
            return receive_into(c, dest, room);
        }
        ssize_t n = recv(c.sock, dest, room, whole ? MSG_WAITALL : 0);
        if (n > 0) return n;
        if (n == 0) {
            c.peer_closed = true;
            return 0;
        }
        if (errno == EINTR || errno == EAGAIN) continue;  // a slice passed
        int err = errno;
        c.peer_closed = true;
        return -stream_error(err);
    }
}

// Moves what the socket holds into the inbox.
int32_t receive_some(Connection& c) {
    char chunk[4096];
    long n = receive_into(c, chunk, sizeof chunk);
    if (n < 0) return static_cast<int32_t>(-n);
    c.inbox.append(chunk, static_cast<std::size_t>(n));
    return I_ERR_NO_ERROR;
}

// How many of the n bytes belong to the message being read: up to and including the first
// line feed (END, inferred: unless the read is of counted data) or active termination
// character; `why` gets the reason bits found.
std::size_t message_part(const char* bytes, std::size_t n, const int* terminator, bool counted,
                         int32_t& why) {
    std::size_t end = n;
    if (const void* lf = counted ? nullptr : std::memchr(bytes, '\n', n)) {
        end = static_cast<std::size_t>(static_cast<const char*>(lf) - bytes) + 1;
        why = VORN_REASON_END | VORN_REASON_INFERRED;
    }
    if (terminator != nullptr) {
        if (const void* t = std::memchr(bytes, *terminator, end)) {
            const auto at = static_cast<std::size_t>(static_cast<const char*>(t) - bytes) + 1;
            if (at < end) why = 0;
            end = at;
            why |= VORN_REASON_CHR;
            if (bytes[at - 1] == '\n' && !counted) why |= VORN_REASON_END | VORN_REASON_INFERRED;
        }
    }
    return end;
}

int32_t lan_read(uintptr_t handle, uint32_t flags, int32_t timeout, int32_t termchr, char* buffer,
                 unsigned long size, unsigned long* count, int32_t* reason) {
    const int32_t result = guarded([&] {
        Connection& c = connection_of(handle);
        if (count) *count = 0;
        if (reason) *reason = 0;
        if (size > 0 && buffer == nullptr) return I_ERR_PARAMETER;
        Deadline deadline(takes_arrived(flags) ? kArrivedGapMs
                                               : tighter_timeout(timeout, c.lan_timeout));
        bool waited = false;
        if (int32_t err = begin_io(c, flags, deadline, &waited)) return err;
        bool fresh = !waited;
        const int terminator_value = termchr & 0xff;
        const int* terminator = (flags & VORN_FLAG_TERMCHR) != 0 ? &terminator_value : nullptr;
        const bool counted = (flags & VORN_FLAG_COUNTED) != 0;
        unsigned long got = 0;
        for (;;) {
            int32_t why = 0;
            const std::size_t room = size - got;
            if (!c.inbox.empty()) {
                // Bytes left over from an earlier read come first.
                const std::size_t take = message_part(
                    c.inbox.data(), std::min(c.inbox.size(), room), terminator, counted, why);
                c.inbox.copy(buffer + got, take);
                c.inbox.erase(0, take);
                got += take;
            } else if (room > 0) {
                // Wait unless the last receive left more behind: a receive that finds nothing
                // costs a system call for nothing. Straight into the caller's buffer; what lies
                // past the message end is kept.
                // Counted data with no character to stop at is received whole.
                const bool whole = counted && terminator == nullptr;
                const long n = c.more_pending && !whole
                                   ? receive_into(c, buffer + got, room)
                                   : receive_waiting(c, buffer + got, room, deadline, whole,
                                                     std::exchange(fresh, false));
                if (n < 0) return static_cast<int32_t>(-n);
                const auto received = static_cast<std::size_t>(n);
                c.more_pending = received == room;
                const std::size_t take =
                    message_part(buffer + got, received, terminator, counted, why);
                if (take < received) c.inbox.assign(buffer + got + take, received - take);
                got += take;
            }
            if (count) *count = got;
            if (got == size) why |= VORN_REASON_REQCNT;
            if (why != 0) {
                if (reason) *reason = why;
                return I_ERR_NO_ERROR;
            }
            if (!c.inbox.empty() || c.more_pending) continue;
            if (c.peer_closed) return I_ERR_NO_CONNECTION;
        }
    });
    return arrived_result(flags, result);
}

void discard_input(Connection& c) {
    c.inbox.clear();
    while (!c.peer_closed && receive_some(c) == I_ERR_NO_ERROR && !c.inbox.empty()) c.inbox.clear();
    c.more_pending = false;
}

int32_t lan_ioctl(uintptr_t handle, uint32_t /*flags*/, int32_t /*timeout*/, int32_t opcode,
                  int32_t byte_count, int32_t /*element_size*/, void* block) {
    return guarded([&] {
        Connection& c = connection_of(handle);
        int32_t result;
        if (answer_core_ioctl(c.identity, opcode, byte_count, block, &result)) return result;
        switch (opcode) {
        case VORN_IOCTL_CLEAR: discard_input(c); return I_ERR_NO_ERROR;
        case VORN_IOCTL_LAN_SET_TIMEOUT: {
            if (!block_holds(block, byte_count, 4)) return I_ERR_PARAMETER;
            int32_t ms = block_get<int32_t>(block, 0);
            if (ms < 0) return I_ERR_PARAMETER;
            c.lan_timeout = ms;
            return I_ERR_NO_ERROR;
        }
        case VORN_IOCTL_LAN_GET_TIMEOUT:
            if (!block_holds(block, byte_count, 4)) return I_ERR_PARAMETER;
            block_set<int32_t>(block, 0, c.lan_timeout);
            return I_ERR_NO_ERROR;
        case VORN_IOCTL_LAN_GATEWAY_HOST: {
            if (!block_holds(block, byte_count, 1)) return I_ERR_PARAMETER;
            std::size_t n = std::min(c.endpoint.size(), static_cast<std::size_t>(byte_count) - 1);
            std::memcpy(block, c.endpoint.data(), n);
            static_cast<char*>(block)[n] = '\0';
            return I_ERR_NO_ERROR;
        }
        default: return I_ERR_NOT_SUPPORTED;
        }
    });
}

int32_t lan_lock(uintptr_t handle, uint32_t flags, int32_t timeout) {
    return guarded([&] {
        Connection& c = connection_of(handle);
        c.abort.begin();
        return locks().lock(c.endpoint, &c, flags & VORN_FLAG_LOCKWAIT, Deadline(timeout), c.abort);
    });
}

int32_t lan_unlock(uintptr_t handle) {
    return guarded([&] {
        Connection& c = connection_of(handle);
        return locks().unlock(c.endpoint, &c);
    });
}

// A plain TCP stream carries no service requests or interrupts: removing a trampoline is
// fine, installing one is not supported.
int32_t lan_onsrq(uintptr_t, srq_trampoline_fn trampoline, void*) {
    return trampoline == nullptr ? I_ERR_NO_ERROR : I_ERR_NOT_SUPPORTED;
}

int32_t lan_onintr(uintptr_t, intr_trampoline_fn trampoline, void*) {
    return trampoline == nullptr ? I_ERR_NO_ERROR : I_ERR_NOT_SUPPORTED;
}

int32_t lan_setintr(uintptr_t, int32_t, int32_t) {
    return I_ERR_NOT_SUPPORTED;
}

int32_t lan_abort(uintptr_t handle) {
    return guarded([&] {
        connection_of(handle).abort.raise();
        locks().wake_all();
        return I_ERR_NO_ERROR;
    });
}

constexpr driver_ops kLanOps = {
    .open = lan_open,
    .close = lan_close,
    .write = lan_write,
    .read = lan_read,
    .ioctl = lan_ioctl,
    .map = nullptr,
    .unmap = nullptr,
    .lock = lan_lock,
    .unlock = lan_unlock,
    .onsrq = lan_onsrq,
    .onintr = lan_onintr,
    .setintr = lan_setintr,
    .setcallbacks = lan_setcallbacks,
    .abort = lan_abort,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t lan_getentry(driver_block* block,
                                                                       luinfo_record*) {
    if (block == nullptr) return I_ERR_PARAMETER;
    block->ops = kLanOps;
    return I_ERR_NO_ERROR;
}
