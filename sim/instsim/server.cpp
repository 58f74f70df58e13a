#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <map>
#include <new>
#include <optional>
#include <system_error>

#include "fd.h"
#include "pty.h"
#include "sim/instrument.h"
#include "sim/meter.h"

namespace instsim {

using sim::Clock;

namespace {

// A connection's input is read no further while this much of its output waits: a client
// that asks faster than it reads is slowed, never given a truncated reply.
constexpr std::size_t kMaxQueued = 1 << 20;
// What all connections and control clients together may leave unread; past it the one
// holding most is closed.
constexpr std::size_t kMaxUnread = 64 << 20;
constexpr std::size_t kMaxControlLine = 64 * 1024;
// Clients taken from one listener per round, so that a crowd arriving is still served.
constexpr int kAcceptsPerRound = 64;
// Out of descriptors or memory, the listeners rest until a client leaves or this passes.
constexpr auto kAcceptPause = std::chrono::milliseconds(250);

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The instruments that share one transport: every byte goes to each of them.
using Line = std::vector<sim::Instrument*>;

struct Piece {
    Clock::time_point due;
    std::string bytes;
};

// A TCP connection or a pseudo-terminal's master side.
struct Endpoint {
    Fd fd;
    const Line* line = nullptr;
    std::vector<sim::LineInput> inputs;  // this endpoint's unfinished command, per instrument
    bool is_socket = false;
    std::deque<Piece> scheduled;  // replies waiting for their time, in order
    Clock::time_point last_due{};
    std::size_t scheduled_bytes = 0;
    std::string output;  // due bytes not yet written
    std::string input;   // read but not yet delivered, held back while output is queued
    bool dead = false;
    bool close_when_sent = false;  // a cut reply: the connection ends after it
    bool read_closed = false;      // the client sends no more but may still read its replies
    // A pseudo-terminal: the slave side held open, and how many clients have it open.
    Fd held_slave;
    int watch = -1;
    int openers = 0;
    bool client_left = false;

    std::size_t queued() const { return scheduled_bytes + output.size(); }
    bool may_read() const { return !read_closed && input.empty() && queued() < kMaxQueued; }
};

struct Listener {
    Fd fd;
    const Line* line = nullptr;
};

struct ControlClient {
    Fd fd;
    std::string input, output;
    bool dead = false;

    // Answers wait while the client has not read what came before.
    bool may_read() const {
        return output.size() < kMaxQueued && input.find('\n') == std::string::npos;
    }
    // A question already read can be answered now: no event of the socket will say so.
    bool may_answer() const {
        return output.size() < kMaxQueued && input.find('\n') != std::string::npos;
    }
};

Fd listen_tcp(const std::string& host, int port, int& bound_port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) fail("socket");
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        throw std::runtime_error("not an address: " + host);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail("bind " + host + ":" + std::to_string(port));
    if (::listen(fd.get(), SOMAXCONN) != 0) fail("listen");
    socklen_t size = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        fail("getsockname");
    bound_port = ntohs(address.sin_port);
    return fd;
}

Fd listen_unix(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("control path too long: " + path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(path + " exists and is not a socket");
        ::unlink(path.c_str());  // left by an instsim that did not stop cleanly
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) fail("socket");
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    const mode_t old_mask = ::umask(0077);  // only this user may script the instruments
    const int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(old_mask);
    if (bound != 0) fail("bind " + path);
    if (::listen(fd.get(), 8) != 0) fail("listen");
    return fd;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

struct Server::State {
    std::map<std::string, std::unique_ptr<sim::Instrument>> instruments;
    std::vector<std::unique_ptr<Line>> lines;
    std::vector<Listener> listeners;
    Fd pty_watch;  // the opens and closes of every pseudo-terminal's client side
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    std::vector<ControlClient> control_clients;
    Fd control;
    std::vector<std::string> announcements;
    std::vector<std::string> files_to_remove;            // also when start-up fails half-way
    std::map<const sim::Instrument*, std::size_t> cuts;  // "NAME cut N" not yet used
    std::optional<Clock::time_point> accept_paused_until;
    std::vector<pollfd> fds;  // kept between rounds: polling allocates only when clients join

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        for (const auto& path : files_to_remove) ::unlink(path.c_str());
    }

    void create_instruments(const Config& config);
    void open_transports(const Config& config, const std::string& run_dir);
    void deliver(Endpoint& endpoint, Clock::time_point now);
    void schedule(Endpoint& endpoint, const std::string& reply, const sim::Faults& faults,
                  Clock::time_point now);
    void flush(Endpoint& endpoint, Clock::time_point now);
    void read_endpoint(Endpoint& endpoint, Clock::time_point now);
    template <typename Work>
    void for_one_client(Endpoint& endpoint, Work&& work);
    void drop_unread(Endpoint& endpoint);
    void limit_unread();
    void watch_pty_clients(Clock::time_point now);
    void forget_pty_client(Endpoint& endpoint, Clock::time_point now);
    void accept_client(const Listener& listener, Clock::time_point now);
    void accept_control(Clock::time_point now);
    bool accepting(Clock::time_point now) const;
    std::size_t poll_count() const {
        return 3 + listeners.size() + control_clients.size() + endpoints.size();
    }
    void pause_accepting(Clock::time_point now);
    void serve_control(ControlClient& client);
    void answer_control(ControlClient& client, Clock::time_point now);
    std::string control_command(std::string_view line, Clock::time_point now);
    int poll_timeout(Clock::time_point now) const;
};

void Server::State::create_instruments(const Config& config) {
    for (const auto& spec : config.instruments) {
        sim::Options options;
        for (const auto& [key, value] : spec.options) options.values[key] = value;
        instruments[spec.name] = sim::make_instrument(spec.kind, options);
    }
    for (const auto& spec : config.instruments) {
        if (spec.probe_board.empty()) continue;
        auto* meter = dynamic_cast<sim::Meter*>(instruments.at(spec.name).get());
        if (!meter) throw ConfigError(spec.name + ": only a meter has a probe (board=)");
        meter->attach(instruments.at(spec.probe_board).get());
    }
}

void Server::State::open_transports(const Config& config, const std::string& run_dir) {
    for (const auto& t : config.transports) {
        auto line = std::make_unique<Line>();
        std::string names;
        for (const auto& name : t.instruments) {
            line->push_back(instruments.at(name).get());
            names += " " + name;
        }
        if (t.kind == TransportSpec::Kind::tcp) {
            int port = 0;
            listeners.push_back({listen_tcp(t.address, t.port, port), line.get()});
            announcements.push_back("tcp " + t.address + ":" + std::to_string(port) + names);
        } else {
            Pty pty = open_pty();
            const std::string link = run_dir + "/" + t.link;
            publish_symlink(pty.slave_path, link);
            files_to_remove.push_back(link);
            announcements.push_back("pty " + link + " " + pty.slave_path + names);
            auto endpoint = std::make_unique<Endpoint>();
            endpoint->fd = std::move(pty.master);
            endpoint->line = line.get();
            endpoint->inputs.resize(line->size());
            // Opened after our own held descriptor: only clients are counted. Without a watch
            // (the user's instances used up) the line still works, clients just follow on.
            if (!pty_watch) pty_watch.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
            if (pty_watch)
                endpoint->watch = ::inotify_add_watch(pty_watch.get(), pty.slave_path.c_str(),
                                                      IN_OPEN | IN_CLOSE);
            endpoint->held_slave = std::move(pty.held_slave);
            endpoints.push_back(std::move(endpoint));
        }
        lines.push_back(std::move(line));
    }
    const std::string control_path = run_dir + "/" + config.control;
    control = listen_unix(control_path);
    files_to_remove.push_back(control_path);
    announcements.push_back("control " + control_path);
}

// Line by line, so that units sharing a line answer in the order they were asked; the rest
// waits while the connection's output is over its bound.
void Server::State::deliver(Endpoint& endpoint, Clock::time_point now) {
    std::string_view bytes = endpoint.input;
    while (!bytes.empty() && endpoint.queued() < kMaxQueued && !endpoint.dead) {
        const auto end = bytes.find_first_of("\r\n");
        const auto piece = bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 1);
        bytes.remove_prefix(piece.size());
        for (std::size_t i = 0; i < endpoint.line->size(); ++i) {
            sim::Instrument* instrument = (*endpoint.line)[i];
            std::string reply = instrument->receive(endpoint.inputs[i], piece, now);
            if (reply.empty()) continue;
            const auto cut = endpoint.is_socket ? cuts.find(instrument) : cuts.end();
            if (cut != cuts.end()) {
                reply.resize(std::min(reply.size(), cut->second));
                cuts.erase(cut);
                endpoint.close_when_sent = true;
            }
            if (!reply.empty()) {
                schedule(endpoint, reply, instrument->faults(), now);
                limit_unread();
                if (endpoint.dead) return;
            }
            if (endpoint.close_when_sent) {  // nothing more goes out on this connection
                endpoint.input.clear();
                return;
            }
        }
    }
    endpoint.input.erase(0, endpoint.input.size() - bytes.size());
}

// Replies keep their order; a delayed or split one holds back the replies behind it.
void Server::State::schedule(Endpoint& endpoint, const std::string& reply,
                             const sim::Faults& faults, Clock::time_point now) {
    const std::size_t pieces =
        std::clamp<std::size_t>(static_cast<std::size_t>(faults.split_pieces), 1, reply.size());
    const std::size_t size = (reply.size() + pieces - 1) / pieces;
    Clock::time_point due = std::max(now + faults.reply_delay, endpoint.last_due);
    for (std::size_t at = 0; at < reply.size(); at += size) {
        if (at > 0) due += faults.split_gap;
        endpoint.scheduled.push_back({due, reply.substr(at, size)});
    }
    endpoint.scheduled_bytes += reply.size();
    endpoint.last_due = due;
}

void Server::State::flush(Endpoint& endpoint, Clock::time_point now) {
    // One piece per round, so that pieces due together still leave as separate writes.
    if (!endpoint.scheduled.empty() && endpoint.scheduled.front().due <= now) {
        auto& due = endpoint.scheduled.front().bytes;
        endpoint.scheduled_bytes -= due.size();
        if (endpoint.output.empty()) endpoint.output = std::move(due);
        else endpoint.output += due;
        endpoint.scheduled.pop_front();
    }
    while (!endpoint.output.empty()) {
        const ssize_t n = endpoint.is_socket ? ::send(endpoint.fd.get(), endpoint.output.data(),
                                                      endpoint.output.size(), MSG_NOSIGNAL)
                                             : ::write(endpoint.fd.get(), endpoint.output.data(),
                                                       endpoint.output.size());
        if (n > 0) {
            endpoint.output.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (endpoint.is_socket) endpoint.dead = true;
        else endpoint.output.clear();  // nobody can take it; a serial line loses it too
        break;
    }
    if (endpoint.output.empty()) std::string().swap(endpoint.output);  // a long reply's room too
    if (!endpoint.input.empty() && !endpoint.close_when_sent) deliver(endpoint, now);
    if ((endpoint.close_when_sent || (endpoint.read_closed && endpoint.input.empty())) &&
        endpoint.scheduled.empty() && endpoint.output.empty())
        endpoint.dead = true;
}

void Server::State::read_endpoint(Endpoint& endpoint, Clock::time_point now) {
    char buffer[4096];
    const ssize_t n = ::read(endpoint.fd.get(), buffer, sizeof buffer);
    if (n > 0) {
        endpoint.input.append(buffer, static_cast<std::size_t>(n));
        deliver(endpoint, now);
    } else if (endpoint.is_socket && n == 0) {
        // Done sending (or gone): what it asked is still answered; its half command goes with it.
        endpoint.read_closed = true;
    } else if (endpoint.is_socket && errno != EAGAIN && errno != EINTR) {
        endpoint.dead = true;  // the client left; a pseudo-terminal stays for the next one
    }
}

// A shortage met while serving one client costs that client, not the others.
template <typename Work>
void Server::State::for_one_client(Endpoint& endpoint, Work&& work) {
    try {
        work();
    } catch (const std::bad_alloc&) {
        drop_unread(endpoint);
        endpoint.input = std::string();
        endpoint.dead = endpoint.is_socket;  // a pseudo-terminal stays for the next client
    }
}

// Runs when memory is short: clear() allocates nothing, a fresh deque would.
void Server::State::drop_unread(Endpoint& endpoint) {
    endpoint.scheduled.clear();
    endpoint.scheduled_bytes = 0;
    endpoint.output = std::string();
}

// Called as each reply joins the queues, so that many clients asking in one round cannot
// pass the bound together.
void Server::State::limit_unread() {
    std::size_t total = 0;
    for (const auto& endpoint : endpoints) total += endpoint->queued();
    for (const auto& client : control_clients) total += client.output.size();
    while (total > kMaxUnread) {
        Endpoint* most = nullptr;
        ControlClient* most_control = nullptr;
        std::size_t held = 0;
        for (auto& endpoint : endpoints)
            if (endpoint->queued() > held) held = endpoint->queued(), most = endpoint.get();
        for (auto& client : control_clients)
            if (client.output.size() > held)
                held = client.output.size(), most_control = &client, most = nullptr;
        total -= held;
        if (most_control) {
            most_control->output = std::string();
            most_control->dead = true;
        } else {
            drop_unread(*most);
            most->dead = most->is_socket;
        }
    }
}

// A pseudo-terminal's client is counted by the opens and closes of its side. When the last one
// leaves, what it sent is served, then its unfinished command and the replies it did not read
// go: the next client starts clean, as on a serial line nobody held open.
void Server::State::watch_pty_clients(Clock::time_point now) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pty_watch.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            for (auto& endpoint : endpoints) {
                if (event->wd < 0 || endpoint->watch != event->wd) continue;
                if (event->mask & IN_OPEN) ++endpoint->openers;
                if ((event->mask & IN_CLOSE) && endpoint->openers > 0 && --endpoint->openers == 0)
                    endpoint->client_left = true;
            }
        }
    }
    for (auto& endpoint : endpoints)
        if (std::exchange(endpoint->client_left, false)) forget_pty_client(*endpoint, now);
}

void Server::State::forget_pty_client(Endpoint& endpoint, Clock::time_point now) {
    if (endpoint.openers == 0) {  // no newcomer yet: what is still on its way was the last one's
        for_one_client(endpoint, [&] {
            char buffer[4096];
            ssize_t n;
            for (int round = 0;
                 round < 64 && (n = ::read(endpoint.fd.get(), buffer, sizeof buffer)) > 0;
                 ++round) {
                endpoint.input.append(buffer, static_cast<std::size_t>(n));
                deliver(endpoint, now);
            }
        });
    }
    for (auto& input : endpoint.inputs) input = sim::LineInput{};
    endpoint.input = std::string();
    drop_unread(endpoint);
    ::tcflush(endpoint.held_slave.get(), TCIFLUSH);
}

bool Server::State::accepting(Clock::time_point now) const {
    return !accept_paused_until || now >= *accept_paused_until;
}

// Accepting again at once would fail again at once: the listeners would wake poll for ever.
void Server::State::pause_accepting(Clock::time_point now) {
    accept_paused_until = now + kAcceptPause;
}

namespace {
bool is_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}
}  // namespace

void Server::State::accept_client(const Listener& listener, Clock::time_point now) {
    for (int round = 0; round < kAcceptsPerRound; ++round) {
        Fd fd(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (is_shortage(errno)) pause_accepting(now);
            if (errno == EAGAIN || errno == EWOULDBLOCK || is_shortage(errno)) return;
            continue;  // a client that gave up while waiting
        }
        const int on = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        try {
            auto endpoint = std::make_unique<Endpoint>();
            endpoint->fd = std::move(fd);
            endpoint->line = listener.line;
            endpoint->inputs.resize(listener.line->size());
            endpoint->is_socket = true;
            fds.reserve(poll_count() + 1);
            endpoints.push_back(std::move(endpoint));
        } catch (const std::bad_alloc&) {
            pause_accepting(now);
            return;
        }
    }
}

void Server::State::accept_control(Clock::time_point now) {
    Fd fd(::accept4(control.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
        if (is_shortage(errno)) pause_accepting(now);
        return;
    }
    try {
        fds.reserve(poll_count() + 1);
        control_clients.push_back({std::move(fd), {}, {}, false});
    } catch (const std::bad_alloc&) {
        pause_accepting(now);
    }
}

void Server::State::serve_control(ControlClient& client) {
    char buffer[4096];
    const ssize_t n = ::read(client.fd.get(), buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        client.dead = true;
        return;
    }
    if (n > 0) client.input.append(buffer, static_cast<std::size_t>(n));
    if (client.input.size() > kMaxControlLine) client.dead = true;
}

void Server::State::answer_control(ControlClient& client, Clock::time_point now) {
    for (auto end = client.input.find('\n');
         end != std::string::npos && client.output.size() < kMaxQueued;
         end = client.input.find('\n')) {
        client.output += control_command(std::string_view(client.input).substr(0, end), now) + "\n";
        client.input.erase(0, end + 1);
        limit_unread();
        if (client.dead) return;
    }
    if (client.output.empty()) return;
    const ssize_t n =
        ::send(client.fd.get(), client.output.data(), client.output.size(), MSG_NOSIGNAL);
    if (n > 0) client.output.erase(0, static_cast<std::size_t>(n));
    else if (n < 0 && errno != EAGAIN && errno != EINTR) client.dead = true;
}

// "list", "NAME drop" (closes NAME's TCP connections), "NAME cut N" (NAME's next reply on a
// TCP connection stops after N bytes and the connection closes) or "NAME <instrument control>".
std::string Server::State::control_command(std::string_view line, Clock::time_point now) {
    line = trim(line);
    if (line == "list") {
        std::string names;
        for (const auto& [name, instrument] : instruments)
            names += (names.empty() ? "" : " ") + name;
        return names;
    }
    const auto blank = line.find(' ');
    const std::string name(line.substr(0, blank));
    const auto it = instruments.find(name);
    if (it == instruments.end()) return "ERROR: no instrument named " + name;
    const auto command =
        blank == std::string_view::npos ? std::string_view{} : trim(line.substr(blank));
    if (command.substr(0, 4) == "cut ") {
        std::size_t bytes = 0;
        const auto number = trim(command.substr(4));
        const auto [end, error] =
            std::from_chars(number.data(), number.data() + number.size(), bytes);
        if (error != std::errc() || end != number.data() + number.size() || number.empty())
            return "ERROR: cut takes a byte count";
        cuts[it->second.get()] = bytes;
        return "OK";
    }
    if (command == "drop") {
        for (auto& endpoint : endpoints)
            if (endpoint->is_socket && std::find(endpoint->line->begin(), endpoint->line->end(),
                                                 it->second.get()) != endpoint->line->end())
                endpoint->dead = true;
        return "OK";
    }
    return it->second->control(command, now);
}

int Server::State::poll_timeout(Clock::time_point now) const {
    std::optional<Clock::time_point> next = accept_paused_until;
    for (const auto& endpoint : endpoints)
        if (!endpoint->scheduled.empty() && (!next || endpoint->scheduled.front().due < *next))
            next = endpoint->scheduled.front().due;
    for (const auto& client : control_clients)
        if (client.may_answer()) return 0;
    if (!next) return -1;
    if (*next <= now) return 0;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::min<long long>(wait, 60'000));
}

Server::Server(const Config& config, const std::string& run_dir)
    : state_(std::make_unique<State>()) {
    state_->create_instruments(config);
    state_->open_transports(config, run_dir);
}

Server::~Server() = default;

const std::vector<std::string>& Server::announcements() const {
    return state_->announcements;
}

void Server::run(int stop_fd) {
    State& s = *state_;
    auto& fds = s.fds;
    for (;;) {
        // What may wake us, in this order: stop, control, pseudo-terminal clients, listeners,
        // control clients, endpoints. What is accepted joins after this round's events are handled.
        const bool accepting = s.accepting(Clock::now());
        if (accepting) s.accept_paused_until.reset();
        const auto listening = [accepting](const Fd& fd) { return accepting ? fd.get() : -1; };
        fds.clear();
        fds.push_back({stop_fd, POLLIN, 0});
        fds.push_back({listening(s.control), POLLIN, 0});
        fds.push_back({s.pty_watch.get(), POLLIN, 0});
        for (const auto& listener : s.listeners) fds.push_back({listening(listener.fd), POLLIN, 0});
        const std::size_t clients_at = fds.size();
        for (const auto& client : s.control_clients)
            fds.push_back({client.fd.get(),
                           static_cast<short>((client.may_read() ? POLLIN : 0) |
                                              (client.output.empty() ? 0 : POLLOUT)),
                           0});
        const std::size_t endpoints_at = fds.size();
        for (const auto& endpoint : s.endpoints)
            fds.push_back({endpoint->fd.get(),
                           static_cast<short>((endpoint->may_read() ? POLLIN : 0) |
                                              (endpoint->output.empty() ? 0 : POLLOUT)),
                           0});

        if (::poll(fds.data(), fds.size(), s.poll_timeout(Clock::now())) < 0 && errno != EINTR)
            fail("poll");
        const auto now = Clock::now();
        if (fds[0].revents) return;
        // Before any pseudo-terminal is read: a newcomer's bytes are not the last client's.
        if (fds[2].revents & POLLIN) s.watch_pty_clients(now);
        for (std::size_t c = 0; c < endpoints_at - clients_at; ++c) {
            auto& client = s.control_clients[c];
            try {
                if (fds[clients_at + c].revents & (POLLIN | POLLHUP | POLLERR))
                    s.serve_control(client);
                if (!client.dead) s.answer_control(client, now);
            } catch (const std::bad_alloc&) {
                client.dead = true;
            }
        }
        for (std::size_t e = 0; e < fds.size() - endpoints_at; ++e)
            if (fds[endpoints_at + e].revents & (POLLIN | POLLHUP | POLLERR)) {
                Endpoint& endpoint = *s.endpoints[e];
                if (endpoint.read_closed) endpoint.dead = true;  // its reading side went too
                else s.for_one_client(endpoint, [&] { s.read_endpoint(endpoint, now); });
            }
        for (auto& endpoint : s.endpoints)
            if (!endpoint->dead) s.for_one_client(*endpoint, [&] { s.flush(*endpoint, now); });
        // A client gone frees a descriptor and memory: accepting may succeed again.
        if (std::erase_if(s.endpoints, [](const auto& endpoint) { return endpoint->dead; }) +
                std::erase_if(s.control_clients, [](const auto& client) { return client.dead; }) >
            0)
            s.accept_paused_until.reset();
        if (fds[1].revents & POLLIN) s.accept_control(now);
        for (std::size_t l = 0; l < s.listeners.size(); ++l)
            if (fds[3 + l].revents & POLLIN) s.accept_client(s.listeners[l], now);
    }
}

}  // namespace instsim
