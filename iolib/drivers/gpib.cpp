// The gpib interface driver: interface and device sessions on a board of the 488 layer
// (libgpib32.so, loaded and bound by platform/gpib's client).
//
// The board comes from the interface's configuration: number 1 of its record. An interface
// session works on the board's descriptor, a device session on a descriptor of its own. An
// interface lock covers the whole board, a device lock its own address.
// Service requests are watched per board by one thread, which hands SRQ to every session of
// that board that installed the trampoline, and holds it back while the library has handlers
// suspended. Trampolines are called with no driver lock held, and close never waits for a
// delivery under way (the library drops events of closed sessions).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver_support.hpp"
#include "gpib_client.h"

namespace {

using namespace vorn_drivers;
using namespace std::chrono_literals;

constexpr int kMaxAddress = 30;
constexpr int kSecondaryBase = 0x60;
constexpr auto kSrqPollInterval = 5ms;
constexpr auto kSrqRedeliverInterval = 100ms;

// Bus command bytes.
constexpr char kCmdGet = 0x08;
constexpr char kCmdLlo = 0x11;
constexpr char kCmdListen = 0x20;
constexpr char kCmdUnlisten = 0x3f;
constexpr char kCmdTalk = 0x40;

// Every session is opened after load_api succeeded.
const gpib::Api& api() {
    return *gpib::load_api();
}

// EDVR: a bad descriptor, or a system error with errno in the count; running out of
// descriptors, memory or threads (EAGAIN) is a shortage the caller may wait out.
int32_t system_error() {
    const int err = static_cast<int>(api().ThreadIbcnt());
    // EAGAIN: a thread the bus needed could not be started.
    return is_shortage(err) || err == EAGAIN ? shortage(err) : I_ERR_OS;
}

// The library's error number for the calling thread's last 488 status.
int32_t status_error(int status, bool aborted = false) {
    if ((status & ERR) == 0) return I_ERR_NO_ERROR;
    switch (api().ThreadIberr()) {
    // A stop lands without TIMO even when the abort that asked for it raced the call's start.
    case EABO: return (status & TIMO) != 0 && !aborted ? I_ERR_TIMEOUT : I_ERR_ABORTED;
    case ENOL: return I_ERR_NO_DEVICE;
    case EARG: return I_ERR_PARAMETER;
    case ESAC: return I_ERR_PERMISSION;
    case ECIC: return I_ERR_NO_COMMANDER;
    case ENEB: return I_ERR_INTF_NOT_ACTIVE;
    case ECAP: return I_ERR_NOT_SUPPORTED;
    case EBUS: return I_ERR_BUS_ERROR;
    case EDVR: return system_error();
    default: return I_ERR_IO;
    }
}

struct Session final : GateListener {
    // The SRQ watch looks at the gate on its next round; nothing to wake.
    void gate_opened() override {}
    bool is_device() const { return identity.session_type == VORN_SESS_DEVICE; }

    int board = 0;
    int ud = 0;  // the board's descriptor for an interface session
    SessionIdentity identity{kInterfaceGpib, VORN_SESS_INTERFACE, -1, -1, 0, 0};
    std::string resource;  // what its locks cover: the board, or its address on the board
    AbortSignal abort;
    // Guarded by DriverState::mutex.
    srq_trampoline_fn srq = nullptr;
    void* srq_context = nullptr;
};

struct SrqWatch {
    int board = 0;
    bool stop = false;   // guarded by DriverState::mutex
    bool ended = false;  // likewise: its thread has left the watch and only returns
};

// A watch's thread is joined once it has ended, never left to finish on its own while the
// process exits: a thread still tearing itself down then is a hazard to whatever runs at exit.
struct WatchThread {
    std::shared_ptr<SrqWatch> watch;
    std::thread thread;
};

struct DriverState {
    std::mutex mutex;
    std::condition_variable changed;  // a watch stopped or ended
    std::list<std::unique_ptr<Session>> sessions;
    std::map<int, std::shared_ptr<SrqWatch>> watches;
    std::vector<WatchThread> watch_threads;  // not yet joined
    int running_watches = 0;
    bool exiting = false;  // the 488 layer may be gone: no watch starts, close leaves it alone
    std::atomic<const driver_services*> services{nullptr};
};

// Never destroyed: the SRQ threads may still use it while the process exits.
DriverState& state() {
    return process_wide<DriverState>();
}

ResourceLocks& locks() {
    return process_wide<ResourceLocks>();
}

Session& session_of(uintptr_t handle) {
    return *reinterpret_cast<Session*>(handle);
}

void log_line(const std::string& text) {
    if (const driver_services* services = state().services.load())
        services->callback_log(text.c_str());
}

// ---- service requests ----

bool srq_asserted(int board) {
    short lines = 0;
    return (api().iblines(board, &lines) & ERR) == 0 && (lines & BusSRQ) != 0;
}

struct SrqTarget {
    srq_trampoline_fn trampoline;
    void* context;
};

// With the state locked: whom an SRQ of the board goes to.
std::vector<SrqTarget> srq_targets(int board) {
    std::vector<SrqTarget> targets;
    for (const auto& s : state().sessions) {
        if (s->board == board && s->srq != nullptr) targets.push_back({s->srq, s->srq_context});
    }
    return targets;
}

// Static TLS: the driver is loaded at run time, and the sanitizers' leak checker misreads dynamic
// TLS blocks that happen to sit 16 bytes into a page.
thread_local bool on_watch_thread __attribute__((tls_model("initial-exec"))) = false;

// Hands SRQ of the board to its sessions: at once when it rises, and again every
// redeliver interval while it stays asserted (a second device may have joined a request that
// was not yet served). While handlers are suspended it is held back, and goes out once they
// resume if the request still stands.
void watch_srq(const SrqWatch& watch) {
    DriverState& st = state();
    bool delivered = false;  // since SRQ was last seen released
    auto last_delivery = std::chrono::steady_clock::now();
    for (;;) {
        const bool asserted = srq_asserted(watch.board);
        const auto now = std::chrono::steady_clock::now();
        if (!asserted) delivered = false;
        const bool due = asserted && (!delivered || now - last_delivery >= kSrqRedeliverInterval);
        std::vector<SrqTarget> targets;
        {
            std::lock_guard lock(st.mutex);
            if (watch.stop) return;
            if (due && interrupt_gate::is_open()) {
                targets = srq_targets(watch.board);
                delivered = true;
                last_delivery = now;
            }
        }
        for (const SrqTarget& target : targets) target.trampoline(target.context);
        std::unique_lock lock(st.mutex);
        if (st.changed.wait_for(lock, kSrqPollInterval, [&] { return watch.stop; })) return;
    }
}

// Runs the watch and tells the state when it has ended.
void run_watch(std::shared_ptr<SrqWatch> watch) {
    on_watch_thread = true;
    watch_srq(*watch);
    std::lock_guard lock(state().mutex);
    watch->ended = true;
    --state().running_watches;
    state().changed.notify_all();
}

// With the state locked: takes out the threads that have ended, other than the caller's own,
// to be joined once the lock is let go.
std::vector<std::thread> take_ended_watch_threads() {
    std::vector<std::thread> ended;
    auto& threads = state().watch_threads;
    const auto self = std::this_thread::get_id();
    std::erase_if(threads, [&](WatchThread& t) {
        if (!t.watch->ended || t.thread.get_id() == self) return false;
        ended.push_back(std::move(t.thread));
        return true;
    });
    return ended;
}

void join_all(std::vector<std::thread> threads) {
    for (std::thread& t : threads) t.join();
}

// With the state locked: a board's watch runs while a session of it has the trampoline.
void update_watch(int board) {
    DriverState& st = state();
    const bool wanted = !srq_targets(board).empty();
    const auto found = st.watches.find(board);
    if (wanted && found == st.watches.end() && !st.exiting) {
        auto watch = std::make_shared<SrqWatch>();
        watch->board = board;
        st.watch_threads.push_back({watch, std::thread(run_watch, watch)});
        ++st.running_watches;
        st.watches.emplace(board, std::move(watch));
    } else if (!wanted && found != st.watches.end()) {
        found->second->stop = true;  // it ends by itself: close must not wait for a delivery
        st.watches.erase(found);
        st.changed.notify_all();
    }
}

// At process exit the 488 layer's own objects are destroyed, and the library closes the
// sessions still open only afterwards. Made at the first open, after the layer's objects
// exist, so it is destroyed before them: it stops the watches polling the bus and tells
// close to leave the layer alone. The wait is bounded: a client's handler may never return.
struct ProcessExitGuard {
    ProcessExitGuard() = default;
    ProcessExitGuard(const ProcessExitGuard&) = delete;
    ProcessExitGuard& operator=(const ProcessExitGuard&) = delete;
    ~ProcessExitGuard() {
        DriverState& st = state();
        std::unique_lock lock(st.mutex);
        st.exiting = true;
        for (auto& [board, watch] : st.watches) watch->stop = true;
        st.watches.clear();
        st.changed.notify_all();
        const int self = on_watch_thread ? 1 : 0;
        st.changed.wait_for(lock, 2s, [&] { return st.running_watches <= self; });
        std::vector<std::thread> ended = take_ended_watch_threads();
        for (WatchThread& t : st.watch_threads)
            t.thread.detach();  // in a handler that never returns
        st.watch_threads.clear();
        lock.unlock();
        join_all(std::move(ended));
    }
};

// ---- bus work ----

// Starts an operation: an abort from before it is forgotten, and it waits (with lock wait)
// or fails while another session holds a lock that covers this one.
int32_t begin_io(Session& s, uint32_t flags, int32_t timeout) {
    s.abort.begin();
    return locks().access(s.resource, &s, flags & VORN_FLAG_LOCKWAIT, Deadline(timeout), s.abort);
}

// What a transfer moved: the count is the call's own only when it got as far as moving data
// (success or a time-out).
unsigned long bytes_moved(int status, unsigned long requested) {
    if ((status & ERR) != 0 && api().ThreadIberr() != EABO) return 0;
    const int count = api().ThreadIbcnt();
    return count > 0 ? std::min(static_cast<unsigned long>(count), requested) : 0;
}

int32_t set_timeout(const Session& s, int32_t timeout) {
    return status_error(api().ibtmo(s.ud, gpib::timeout_code(timeout)));
}

int32_t board_address(int board, int* address) {
    return status_error(api().ibask(board, IbaPAD, address));
}

int32_t send_commands(int board, const std::string& bytes) {
    return status_error(api().ibcmd(board, bytes.data(), static_cast<long>(bytes.size())));
}

// Puts a device in remote: REN, then address it to listen.
int32_t device_remote(const Session& s) {
    int talker = 0;
    if (int32_t err = status_error(api().ibsre(s.board, 1))) return err;
    if (int32_t err = board_address(s.board, &talker)) return err;
    std::string bytes{kCmdUnlisten, static_cast<char>(kCmdTalk + talker),
                      static_cast<char>(kCmdListen + s.identity.primary)};
    if (s.identity.secondary >= 0)
        bytes += static_cast<char>(kSecondaryBase + s.identity.secondary);
    return send_commands(s.board, bytes);
}

// The bus-line word of request 9, in the bits its readers test: NDAC 2, ATN 4, REN 0x80; the
// other lines take the free bits.
constexpr struct {
    int layer_line;
    int word_bit;
} kLineBits[] = {{BusDAV, 0x01},  {BusNDAC, 0x02}, {BusATN, 0x04}, {BusIFC, 0x08},
                 {BusNRFD, 0x10}, {BusSRQ, 0x20},  {BusEOI, 0x40}, {BusREN, 0x80}};

int line_word(int lines) {
    int word = 0;
    for (const auto& bit : kLineBits)
        if ((lines & bit.layer_line) != 0) word |= bit.word_bit;
    return word;
}

int32_t bus_status(const Session& s, int request, int16_t* result) {
    short lines = 0;
    const int status = api().iblines(s.board, &lines);
    if (int32_t err = status_error(status)) return err;
    int value = 0;
    switch (request) {
    case VORN_GPIB_STATUS_REN: value = (lines & BusREN) != 0; break;
    case VORN_GPIB_STATUS_SRQ: value = (lines & BusSRQ) != 0; break;
    case VORN_GPIB_STATUS_NDAC: value = (lines & BusNDAC) != 0; break;
    case VORN_GPIB_STATUS_SYSTEM_CONTROLLER:
        if (int32_t err = status_error(api().ibask(s.board, IbaSC, &value))) return err;
        break;
    case VORN_GPIB_STATUS_ACTIVE_CONTROLLER: value = (status & CIC) != 0; break;
    case VORN_GPIB_STATUS_TALKER: value = (status & TACS) != 0; break;
    case VORN_GPIB_STATUS_LISTENER: value = (status & LACS) != 0; break;
    case VORN_GPIB_STATUS_ADDRESS:
        if (int32_t err = board_address(s.board, &value)) return err;
        break;
    case VORN_GPIB_STATUS_LINES: value = line_word(lines); break;
    default: return I_ERR_PARAMETER;
    }
    *result = static_cast<int16_t>(value);
    return I_ERR_NO_ERROR;
}

// T1 delay in nanoseconds and the bus's timing codes.
int timing_code(int nanoseconds) {
    return nanoseconds <= 350 ? 3 : nanoseconds <= 500 ? 2 : 1;
}

int timing_nanoseconds(int code) {
    return code == 3 ? 350 : code == 2 ? 500 : 2000;
}

int32_t core_ioctl(Session& s, int32_t opcode, int32_t byte_count, void* block) {
    const gpib::Api& gp = api();
    switch (opcode) {
    case VORN_IOCTL_CLEAR: return status_error(s.is_device() ? gp.ibclr(s.ud) : gp.ibsic(s.board));
    case VORN_IOCTL_TRIGGER:
        return s.is_device() ? status_error(gp.ibtrg(s.ud)) : send_commands(s.board, {kCmdGet});
    case VORN_IOCTL_READ_STB: {
        if (!s.is_device()) return I_ERR_NOT_SUPPORTED;
        if (!block_holds(block, byte_count, 1)) return I_ERR_PARAMETER;
        char status_byte = 0;
        const int32_t err = status_error(gp.ibrsp(s.ud, &status_byte));
        if (err == I_ERR_NO_ERROR) block_set(block, 0, status_byte);
        return err;
    }
    case VORN_IOCTL_LOCAL:
        return status_error(s.is_device() ? gp.ibloc(s.ud) : gp.ibsre(s.board, 0));
    case VORN_IOCTL_REMOTE:
        return s.is_device() ? device_remote(s) : status_error(gp.ibsre(s.board, 1));
    default: return I_ERR_NOT_SUPPORTED;
    }
}

// The GPIB calls' opcodes, each with the block size it needs.
int32_t bus_ioctl(Session& s, int32_t opcode, int32_t byte_count, void* block) {
    const gpib::Api& gp = api();
    const auto needs = [&](std::size_t bytes) { return block_holds(block, byte_count, bytes); };
    switch (opcode) {
    case VORN_IOCTL_GPIB_SEND_CMD:
        if (!needs(0)) return I_ERR_PARAMETER;
        return send_commands(s.board, std::string(static_cast<const char*>(block),
                                                  static_cast<std::size_t>(byte_count)));
    case VORN_IOCTL_GPIB_BUS_STATUS: {
        if (!needs(2)) return I_ERR_PARAMETER;
        int16_t result = 0;
        const int32_t err = bus_status(s, block_get<int16_t>(block, 0), &result);
        if (err == I_ERR_NO_ERROR) block_set(block, 0, result);
        return err;
    }
    case VORN_IOCTL_GPIB_ATN:
        if (!needs(2)) return I_ERR_PARAMETER;
        return status_error(block_get<int16_t>(block, 0) != 0 ? gp.ibcac(s.board, 0)
                                                              : gp.ibgts(s.board, 0));
    case VORN_IOCTL_GPIB_REN:
        if (!needs(2)) return I_ERR_PARAMETER;
        return status_error(gp.ibsre(s.board, block_get<int16_t>(block, 0) != 0));
    case VORN_IOCTL_GPIB_PASS_CONTROL: {
        if (!needs(4)) return I_ERR_PARAMETER;
        const int32_t address = block_get<int32_t>(block, 0);
        if (address < 0 || address > kMaxAddress) return I_ERR_PARAMETER;
        gp.PassControl(s.board, MakeAddr(address, 0));
        return status_error(gp.ThreadIbsta());
    }
    case VORN_IOCTL_GPIB_PPOLL: {
        if (!needs(4)) return I_ERR_PARAMETER;
        char response = 0;
        const int32_t err = status_error(gp.ibrpp(s.board, &response));
        if (err == I_ERR_NO_ERROR)
            block_set<int32_t>(block, 0, static_cast<unsigned char>(response));
        return err;
    }
    case VORN_IOCTL_GPIB_PPOLL_CONFIG:
        if (!needs(4)) return I_ERR_PARAMETER;
        return status_error(gp.ibppc(s.ud, block_get<int32_t>(block, 0)));
    case VORN_IOCTL_GPIB_LLO: return send_commands(s.board, {kCmdLlo});
    case VORN_IOCTL_GPIB_BUS_ADDRESS:
        if (!needs(4)) return I_ERR_PARAMETER;
        return status_error(gp.ibpad(s.board, block_get<int32_t>(block, 0)));
    case VORN_IOCTL_GPIB_GET_T1DELAY: {
        if (!needs(2)) return I_ERR_PARAMETER;
        int code = 0;
        const int32_t err = status_error(gp.ibask(s.board, IbaTIMING, &code));
        if (err == I_ERR_NO_ERROR)
            block_set(block, 0, static_cast<int16_t>(timing_nanoseconds(code)));
        return err;
    }
    case VORN_IOCTL_GPIB_SET_T1DELAY:
        if (!needs(2)) return I_ERR_PARAMETER;
        return status_error(
            gp.ibconfig(s.board, IbcTIMING, timing_code(block_get<int16_t>(block, 0))));
    case VORN_IOCTL_GPIB_PULSE_IFC: return status_error(gp.ibsic(s.board));
    default: return core_ioctl(s, opcode, byte_count, block);
    }
}

// Opens the descriptor of a device session: by address, or by the name the bus knows.
int32_t open_device(Session& s, int32_t primary, int32_t secondary, const char* name) {
    const gpib::Api& gp = api();
    if (primary == VORN_PRIMARY_NAMED) {
        s.ud = name != nullptr ? gp.ibfindA(name) : -1;
        int board = -1;
        int pad = 0;
        int sad = 0;
        if (s.ud < 0 || status_error(gp.ibask(s.ud, IbaBNA, &board)) != 0 || board != s.board ||
            status_error(gp.ibask(s.ud, IbaPAD, &pad)) != 0 ||
            status_error(gp.ibask(s.ud, IbaSAD, &sad)) != 0) {
            if (s.ud >= 0) gp.ibonl(s.ud, 0);
            return I_ERR_BAD_ADDRESS;
        }
        primary = pad;
        secondary = sad >= kSecondaryBase ? sad - kSecondaryBase : -1;
    } else if (primary > kMaxAddress || secondary < -1 || secondary > kMaxAddress) {
        return I_ERR_BAD_ADDRESS;
    } else {
        const int sad = secondary >= 0 ? kSecondaryBase + secondary : 0;
        s.ud = gp.ibdev(s.board, primary, sad, T10s, 1, 0);
        if (s.ud < 0) return status_error(gp.ThreadIbsta());
    }
    s.identity.session_type = VORN_SESS_DEVICE;
    s.identity.primary = primary;
    s.identity.secondary = secondary;
    s.resource =
        nested_resource(s.resource, std::to_string(primary) + "," + std::to_string(secondary));
    return I_ERR_NO_ERROR;
}

// ---- driver entries ----

int32_t gpib_open(const char*, int32_t primary, int32_t secondary, int32_t, const char* name,
                  const char*, luinfo_record* lu, driver_block* block) {
    return guarded([&] {
        if (lu == nullptr || block == nullptr) return I_ERR_PARAMETER;
        if (std::string error; gpib::load_api(&error) == nullptr) {
            if (const int short_of = gpib::load_shortage()) return shortage(short_of);
            log_line("gpib: " + error);
            return I_ERR_CONFIGURATION;
        }
        // The driver offers no commander sessions.
        if (primary == VORN_PRIMARY_COMMANDER) return I_ERR_NOT_SUPPORTED;
        const int board = lu->number1;
        int address = 0;
        if (board < 0 || board > 9) return I_ERR_INTF_NOT_ACTIVE;
        if (const int32_t err = board_address(board, &address)) {
            // A bus that could not be built for want of descriptors or memory is no
            // inactive board: the caller may try again.
            return err == I_ERR_NO_RESOURCES ? err : I_ERR_INTF_NOT_ACTIVE;
        }
        static ProcessExitGuard exit_guard;
        auto s = std::make_unique<Session>();
        if (!s->abort.valid()) return shortage(errno);
        s->board = board;
        s->ud = board;
        s->identity.logical_unit = lu->logical_unit;
        s->resource = "gpib" + std::to_string(board);
        if (primary != VORN_PRIMARY_NONE) {
            if (int32_t err = open_device(*s, primary, secondary, name)) return err;
        }
        block->handle = reinterpret_cast<uintptr_t>(s.get());
        // Registered with the library only while sessions are open, so that a library
        // loaded again after an unload hears of this driver afresh.
        interrupt_gate::add_listener(s.get());
        std::lock_guard lock(state().mutex);
        state().sessions.push_back(std::move(s));
        return I_ERR_NO_ERROR;
    });
}

int32_t gpib_close(uintptr_t handle) {
    return guarded([&] {
        Session& s = session_of(handle);
        const bool device = s.is_device();
        const int ud = s.ud;
        interrupt_gate::remove_listener(&s);
        locks().release_all(s.resource, &s);
        bool exiting = false;
        std::vector<std::thread> ended;
        {
            DriverState& st = state();
            std::lock_guard lock(st.mutex);
            exiting = st.exiting;
            const int board = s.board;
            st.sessions.remove_if([&](const auto& other) { return other.get() == &s; });
            update_watch(board);
            ended = take_ended_watch_threads();
        }
        join_all(std::move(ended));
        if (device && !exiting) api().ibonl(ud, 0);
        return I_ERR_NO_ERROR;
    });
}

int32_t gpib_write(uintptr_t handle, uint32_t flags, int32_t timeout, const char* bytes,
                   unsigned long length, unsigned long* count) {
    return guarded([&] {
        Session& s = session_of(handle);
        *count = 0;
        if (int32_t err = begin_io(s, flags, timeout)) return err;
        if (int32_t err = set_timeout(s, timeout)) return err;
        if (int32_t err = status_error(api().ibeot(s.ud, (flags & VORN_FLAG_END) != 0))) return err;
        static constexpr char nothing = 0;
        const int status =
            api().ibwrt(s.ud, bytes != nullptr ? bytes : &nothing, static_cast<long>(length));
        *count = bytes_moved(status, length);
        return status_error(status, s.abort.raised());
    });
}

int32_t gpib_read(uintptr_t handle, uint32_t flags, int32_t timeout, int32_t termchr, char* buffer,
                  unsigned long size, unsigned long* count, int32_t* reason) {
    return guarded([&] {
        Session& s = session_of(handle);
        *count = 0;
        *reason = 0;
        if (int32_t err = begin_io(s, flags, timeout)) return err;
        if (int32_t err = set_timeout(s, timeout)) return err;
        const bool by_character = (flags & VORN_FLAG_TERMCHR) != 0;
        const int eos = by_character ? (REOS | BIN | (termchr & 0xff)) : 0;
        if (int32_t err = status_error(api().ibeos(s.ud, eos))) return err;
        char nothing = 0;
        const int status =
            api().ibrd(s.ud, buffer != nullptr ? buffer : &nothing, static_cast<long>(size));
        const unsigned long got = bytes_moved(status, size);
        *count = got;
        if (got == size && size > 0) *reason |= VORN_REASON_REQCNT;
        if ((status & END) != 0) {
            const bool at_character =
                by_character && got > 0 &&
                static_cast<unsigned char>(buffer[got - 1]) == static_cast<unsigned char>(termchr);
            *reason |= at_character ? VORN_REASON_CHR : VORN_REASON_END;
        }
        return status_error(status, s.abort.raised());
    });
}

int32_t gpib_ioctl(uintptr_t handle, uint32_t flags, int32_t timeout, int32_t opcode,
                   int32_t byte_count, int32_t, void* block) {
    return guarded([&] {
        Session& s = session_of(handle);
        // iopen asks what the session knows of itself under the library's exclusive table
        // lock: waiting there for another session's lock could never end, since its unlock
        // needs that table lock. So these never touch the bus.
        if (int32_t result = 0; answer_core_ioctl(s.identity, opcode, byte_count, block, &result))
            return result;
        if (int32_t err = begin_io(s, flags, timeout)) return err;
        if (int32_t err = set_timeout(s, timeout)) return err;
        return bus_ioctl(s, opcode, byte_count, block);
    });
}

int32_t gpib_lock(uintptr_t handle, uint32_t flags, int32_t timeout) {
    return guarded([&] {
        Session& s = session_of(handle);
        s.abort.begin();
        return locks().lock(s.resource, &s, flags & VORN_FLAG_LOCKWAIT, Deadline(timeout), s.abort);
    });
}

int32_t gpib_unlock(uintptr_t handle) {
    return guarded([&] {
        Session& s = session_of(handle);
        return locks().unlock(s.resource, &s);
    });
}

int32_t gpib_onsrq(uintptr_t handle, srq_trampoline_fn trampoline, void* context) {
    return guarded([&] {
        Session& s = session_of(handle);
        std::vector<std::thread> ended;
        {
            std::lock_guard lock(state().mutex);
            s.srq = trampoline;
            s.srq_context = trampoline != nullptr ? context : nullptr;
            update_watch(s.board);
            ended = take_ended_watch_threads();
        }
        join_all(std::move(ended));
        return I_ERR_NO_ERROR;
    });
}

// The bus raises no interrupt conditions of its own: installing a trampoline and choosing
// conditions succeed as on any interface, and nothing is ever delivered.
int32_t gpib_onintr(uintptr_t, intr_trampoline_fn, void*) {
    return I_ERR_NO_ERROR;
}

int32_t gpib_setintr(uintptr_t, int32_t condition, int32_t) {
    return condition < 0 || condition > 31 ? I_ERR_PARAMETER : I_ERR_NO_ERROR;
}

int32_t gpib_setcallbacks(const driver_services* services) {
    return guarded([&] {
        state().services = services;
        set_log_services("gpib", services);
        interrupt_gate::offer(services);
        return I_ERR_NO_ERROR;
    });
}

int32_t gpib_abort(uintptr_t handle) {
    return guarded([&] {
        Session& s = session_of(handle);
        s.abort.raise();
        api().ibstop(s.ud);
        locks().wake_all();  // a wait for another session's lock
        return I_ERR_NO_ERROR;
    });
}

constexpr driver_ops kGpibOps = {
    .open = gpib_open,
    .close = gpib_close,
    .write = gpib_write,
    .read = gpib_read,
    .ioctl = gpib_ioctl,
    .map = nullptr,
    .unmap = nullptr,
    .lock = gpib_lock,
    .unlock = gpib_unlock,
    .onsrq = gpib_onsrq,
    .onintr = gpib_onintr,
    .setintr = gpib_setintr,
    .setcallbacks = gpib_setcallbacks,
    .abort = gpib_abort,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t gpib_getentry(driver_block* block,
                                                                        luinfo_record*) {
    if (block == nullptr) return I_ERR_PARAMETER;
    block->ops = kGpibOps;
    return I_ERR_NO_ERROR;
}
