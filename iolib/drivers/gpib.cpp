// The gpib interface driver: interface and device sessions on a board of the 488 layer
// (libgpib32.so, loaded at run time by absolute path and bound by name).
//
// The board comes from the interface's configuration: number 1 of its record. An interface
// session works on the board's descriptor, a device session on a descriptor of its own.
// Service requests are watched per board by one thread, which hands SRQ to every session of
// that board that installed the trampoline, and holds it back while the library has handlers
// suspended. Trampolines are called with no driver lock held, and close never
// waits for a delivery under way (the library drops events of closed sessions).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver_support.hpp"
#include "gpib32.h"
#include "gpib_client.h"
#include "vorn.h"
#include "vorn_driver.h"

namespace {

using vorn_drivers::block_get;
using vorn_drivers::block_holds;
using vorn_drivers::block_set;
using vorn_drivers::guarded;

using namespace std::chrono_literals;

constexpr std::int32_t interface_type_gpib = 1;
constexpr int max_address = 30;
constexpr int secondary_base = 0x60;
constexpr auto srq_poll_interval = 5ms;
constexpr auto srq_redeliver_interval = 100ms;

// Bus command bytes.
constexpr char cmd_llo = 0x11;
constexpr char cmd_get = 0x08;
constexpr char cmd_unl = 0x3f;
constexpr char cmd_listen = 0x20;
constexpr char cmd_talk = 0x40;

// Requests of igpibbusstatus.
enum bus_status_request {
    status_ren = 1,
    status_srq = 2,
    status_ndac = 3,
    status_system_controller = 4,
    status_active_controller = 5,
    status_talker = 6,
    status_listener = 7,
    status_address = 8,
    status_lines = 9,
};

// ---- the 488 layer ----

// Process-wide objects that are never destroyed: the SRQ threads may still use them while
// the process exits.
template <class T>
T& immortal() {
    static union holder {
        T value;
        holder() : value() {}
        ~holder() {}
    } instance;
    return instance.value;
}

// The 488 layer's calls; every session is opened after LoadApi succeeded.
const gpib::Api& api() {
    return *gpib::LoadApi();
}

// The library's error number for the calling thread's last 488 status.
int32_t status_error(int status, bool aborted = false) {
    if ((status & ERR) == 0) return 0;
    switch (api().ThreadIberr()) {
    case EABO: return aborted ? I_ERR_ABORTED : I_ERR_TIMEOUT;
    case ENOL: return I_ERR_NO_DEVICE;
    case EARG: return I_ERR_PARAMETER;
    case ESAC: return I_ERR_PERMISSION;
    case ECIC: return I_ERR_NO_COMMANDER;
    case ENEB: return I_ERR_INTF_NOT_ACTIVE;
    case ECAP: return I_ERR_NOT_SUPPORTED;
    case EBUS: return I_ERR_BUS_ERROR;
    case EDVR: return I_ERR_OS;
    default: return I_ERR_IO;
    }
}

// ---- driver state ----

struct gpib_session final : vorn_drivers::GateListener {
    // The SRQ watch looks at the gate on its next round; nothing to wake.
    void gate_opened() override {}

    int board = 0;
    int ud = 0;  // the board's descriptor for an interface session
    int32_t type = VORN_SESS_INTERFACE;
    int32_t primary = -1;
    int32_t secondary = -1;
    int32_t lu = 0;
    std::atomic<bool> aborted{false};
    // Guarded by driver_state::mutex.
    srq_trampoline_fn srq = nullptr;
    void* srq_context = nullptr;
    intr_trampoline_fn intr = nullptr;
    void* intr_context = nullptr;
    uint32_t intr_conditions = 0;
    int locks = 0;

    bool is_device() const { return type == VORN_SESS_DEVICE; }
};

struct srq_watch {
    int board = 0;
    bool stop = false;  // guarded by driver_state::mutex
};

struct driver_state {
    std::mutex mutex;
    std::condition_variable changed;  // locks released, watches stopped
    std::list<std::unique_ptr<gpib_session>> sessions;
    std::map<int, std::shared_ptr<srq_watch>> watches;
    int running_watches = 0;
    bool exiting = false;  // the 488 layer may be gone: no watch starts, close leaves it alone
    std::atomic<const driver_services*> services{nullptr};
};

driver_state& state() {
    return immortal<driver_state>();
}

gpib_session& session_of(uintptr_t handle) {
    return *reinterpret_cast<gpib_session*>(handle);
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

struct srq_target {
    srq_trampoline_fn trampoline;
    void* context;
};

// With the state locked: whom an SRQ of the board goes to.
std::vector<srq_target> srq_targets(int board) {
    std::vector<srq_target> targets;
    for (const auto& s : state().sessions) {
        if (s->board == board && s->srq != nullptr) targets.push_back({s->srq, s->srq_context});
    }
    return targets;
}

// Hands SRQ of the board to its sessions: at once when it rises, and again every
// redeliver interval while it stays asserted (a second device may have joined a request that
// was not yet served). While handlers are suspended it is held back, and goes out once they
// resume if the request still stands.
thread_local bool on_watch_thread = false;

void watch_srq(std::shared_ptr<srq_watch> watch);

// Runs the watch and tells the state when it has ended.
void run_watch(std::shared_ptr<srq_watch> watch) {
    on_watch_thread = true;
    watch_srq(std::move(watch));
    std::lock_guard lock(state().mutex);
    --state().running_watches;
    state().changed.notify_all();
}

// At process exit the 488 layer's own objects are destroyed, and the library closes the
// sessions still open only afterwards. Made at the first open, after the layer's objects
// exist, so it is destroyed before them: it stops the watches polling the bus and tells
// close to leave the layer alone. The wait is bounded: a client's handler may never return.
struct process_exit_guard {
    process_exit_guard() = default;
    process_exit_guard(const process_exit_guard&) = delete;
    process_exit_guard& operator=(const process_exit_guard&) = delete;
    ~process_exit_guard() {
        driver_state& st = state();
        std::unique_lock lock(st.mutex);
        st.exiting = true;
        for (auto& [board, watch] : st.watches) watch->stop = true;
        st.watches.clear();
        st.changed.notify_all();
        const int self = on_watch_thread ? 1 : 0;
        st.changed.wait_for(lock, 2s, [&] { return st.running_watches <= self; });
    }
};

void watch_srq(std::shared_ptr<srq_watch> watch) {
    driver_state& st = state();
    bool delivered = false;  // since SRQ was last seen released
    auto last_delivery = std::chrono::steady_clock::now();
    for (;;) {
        const bool asserted = srq_asserted(watch->board);
        const auto now = std::chrono::steady_clock::now();
        if (!asserted) delivered = false;
        const bool due = asserted && (!delivered || now - last_delivery >= srq_redeliver_interval);
        std::vector<srq_target> targets;
        {
            std::unique_lock lock(st.mutex);
            if (watch->stop) return;
            if (due && vorn_drivers::interrupt_gate::is_open()) {
                targets = srq_targets(watch->board);
                delivered = true;
                last_delivery = now;
            }
        }
        for (const srq_target& target : targets) target.trampoline(target.context);
        std::unique_lock lock(st.mutex);
        if (st.changed.wait_for(lock, srq_poll_interval, [&] { return watch->stop; })) return;
    }
}

// With the state locked: a board's watch runs while a session of it has the trampoline.
void update_watch(int board) {
    driver_state& st = state();
    const bool wanted = !srq_targets(board).empty();
    const auto found = st.watches.find(board);
    if (wanted && found == st.watches.end() && !st.exiting) {
        auto watch = std::make_shared<srq_watch>();
        watch->board = board;
        std::thread(run_watch, watch).detach();
        ++st.running_watches;
        st.watches.emplace(board, std::move(watch));
    } else if (!wanted && found != st.watches.end()) {
        found->second->stop = true;  // it ends by itself: close must not wait for a delivery
        st.watches.erase(found);
        st.changed.notify_all();
    }
}

// ---- session locks ----

// With the state locked: whether another session holds a lock that covers s. An interface
// lock covers the whole board; a device lock its own address.
bool locked_by_other(const gpib_session& s) {
    return std::any_of(state().sessions.begin(), state().sessions.end(), [&](const auto& other) {
        return other.get() != &s && other->locks > 0 && other->board == s.board &&
               (!other->is_device() || !s.is_device() ||
                (other->primary == s.primary && other->secondary == s.secondary));
    });
}

// Waits (with lock wait) or fails with 11 while another session holds the lock; an abort
// ends the wait with 23.
int32_t wait_for_access(std::unique_lock<std::mutex>& lock, const gpib_session& s, uint32_t flags,
                        int32_t timeout) {
    if (!locked_by_other(s)) return 0;
    if ((flags & VORN_FLAG_LOCKWAIT) == 0) return I_ERR_LOCKED;
    const auto done = [&] { return s.aborted || !locked_by_other(s); };
    if (timeout <= 0) state().changed.wait(lock, done);
    else if (!state().changed.wait_for(lock, std::chrono::milliseconds(timeout), done))
        return I_ERR_TIMEOUT;
    return s.aborted ? I_ERR_ABORTED : 0;
}

// Starts an operation of the session: an abort from before it is forgotten.
int32_t check_access(gpib_session& s, uint32_t flags, int32_t timeout) {
    s.aborted = false;
    std::unique_lock lock(state().mutex);
    return wait_for_access(lock, s, flags, timeout);
}

// ---- helpers of the entries ----

// What a transfer moved: the count is the call's own only when it got as far as moving data
// (success or a time-out).
unsigned long bytes_moved(int status, unsigned long requested) {
    if ((status & ERR) != 0 && api().ThreadIberr() != EABO) return 0;
    const int count = api().ThreadIbcnt();
    return count > 0 ? std::min(static_cast<unsigned long>(count), requested) : 0;
}

int32_t set_timeout(const gpib_session& s, int32_t timeout) {
    return status_error(api().ibtmo(s.ud, gpib::TimeoutCode(timeout)));
}

int board_address(int board, int* address) {
    return status_error(api().ibask(board, IbaPAD, address));
}

int32_t send_commands(int board, const std::string& bytes) {
    return status_error(api().ibcmd(board, bytes.data(), static_cast<long>(bytes.size())));
}

// Puts a device in remote: REN, then address it to listen.
int32_t device_remote(const gpib_session& s) {
    int talker = 0;
    if (int32_t err = status_error(api().ibsre(s.board, 1)); err != 0) return err;
    if (int32_t err = board_address(s.board, &talker); err != 0) return err;
    std::string bytes{cmd_unl, static_cast<char>(cmd_talk + talker),
                      static_cast<char>(cmd_listen + s.primary)};
    if (s.secondary >= 0) bytes += static_cast<char>(secondary_base + s.secondary);
    return send_commands(s.board, bytes);
}

int32_t bus_status(const gpib_session& s, int request, int16_t* result) {
    const gpib::Api& gp = api();
    short lines = 0;
    const int status = gp.iblines(s.board, &lines);
    if (int32_t err = status_error(status); err != 0) return err;
    const int on = (lines >> 8) & 0xff;
    int value = 0;
    switch (request) {
    case status_ren: value = (lines & BusREN) != 0; break;
    case status_srq: value = (lines & BusSRQ) != 0; break;
    case status_ndac: value = (lines & BusNDAC) != 0; break;
    case status_system_controller:
        if (int32_t err = status_error(gp.ibask(s.board, IbaSC, &value)); err != 0) return err;
        break;
    case status_active_controller: value = (status & CIC) != 0; break;
    case status_talker: value = (status & TACS) != 0; break;
    case status_listener: value = (status & LACS) != 0; break;
    case status_address:
        if (int32_t err = board_address(s.board, &value); err != 0) return err;
        break;
    case status_lines: value = on; break;
    default: return I_ERR_PARAMETER;
    }
    *result = static_cast<int16_t>(value);
    return 0;
}

// T1 delay in nanoseconds and the bus's timing codes.
int timing_code(int nanoseconds) {
    return nanoseconds <= 350 ? 3 : nanoseconds <= 500 ? 2 : 1;
}

int timing_nanoseconds(int code) {
    return code == 3 ? 350 : code == 2 ? 500 : 2000;
}

// What the session knows of itself (type, addresses, unit, version, block mode): answered
// without touching the bus, so another session's lock does not hold it up.
bool answer_identity(const gpib_session& s, int32_t opcode, int32_t byte_count, void* block,
                     int32_t* result) {
    const vorn_drivers::SessionIdentity identity{.interface_type = interface_type_gpib,
                                                 .session_type = s.type,
                                                 .primary = s.primary,
                                                 .secondary = s.secondary,
                                                 .logical_unit = s.lu,
                                                 .gateway_type = 0};
    return vorn_drivers::answer_core_ioctl(identity, opcode, byte_count, block, result);
}

int32_t core_ioctl(gpib_session& s, int32_t opcode, int32_t byte_count, void* block) {
    const gpib::Api& gp = api();
    const auto needs = [&](std::size_t bytes) { return block_holds(block, byte_count, bytes); };
    switch (opcode) {
    case VORN_IOCTL_CLEAR: return status_error(s.is_device() ? gp.ibclr(s.ud) : gp.ibsic(s.board));
    case VORN_IOCTL_TRIGGER:
        return s.is_device() ? status_error(gp.ibtrg(s.ud)) : send_commands(s.board, {cmd_get});
    case VORN_IOCTL_READ_STB: {
        if (!s.is_device()) return I_ERR_NOT_SUPPORTED;
        if (!needs(1)) return I_ERR_PARAMETER;
        char status_byte = 0;
        const int32_t err = status_error(gp.ibrsp(s.ud, &status_byte));
        if (err == 0) block_set(block, 0, status_byte);
        return err;
    }
    case VORN_IOCTL_LOCAL:
        return status_error(s.is_device() ? gp.ibloc(s.ud) : gp.ibsre(s.board, 0));
    case VORN_IOCTL_REMOTE:
        return s.is_device() ? device_remote(s) : status_error(gp.ibsre(s.board, 1));
    default: return I_ERR_NOT_SUPPORTED;
    }
}

int32_t gpib_ioctl_bus(gpib_session& s, int32_t opcode, int32_t byte_count, void* block) {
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
        if (err == 0) block_set(block, 0, result);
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
        if (address < 0 || address > max_address) return I_ERR_PARAMETER;
        gp.PassControl(s.board, MakeAddr(address, 0));
        return status_error(gp.ThreadIbsta());
    }
    case VORN_IOCTL_GPIB_PPOLL: {
        if (!needs(4)) return I_ERR_PARAMETER;
        char response = 0;
        const int32_t err = status_error(gp.ibrpp(s.board, &response));
        if (err == 0) block_set<int32_t>(block, 0, static_cast<unsigned char>(response));
        return err;
    }
    case VORN_IOCTL_GPIB_PPOLL_CONFIG:
        if (!needs(4)) return I_ERR_PARAMETER;
        return status_error(gp.ibppc(s.ud, block_get<int32_t>(block, 0)));
    case VORN_IOCTL_GPIB_LLO: return send_commands(s.board, {cmd_llo});
    case VORN_IOCTL_GPIB_BUS_ADDRESS:
        if (!needs(4)) return I_ERR_PARAMETER;
        return status_error(gp.ibpad(s.board, block_get<int32_t>(block, 0)));
    case VORN_IOCTL_GPIB_GET_T1DELAY: {
        if (!needs(2)) return I_ERR_PARAMETER;
        int code = 0;
        const int32_t err = status_error(gp.ibask(s.board, IbaTIMING, &code));
        if (err == 0) block_set(block, 0, static_cast<int16_t>(timing_nanoseconds(code)));
        return err;
    }
    case VORN_IOCTL_GPIB_SET_T1DELAY:
        if (!needs(2)) return I_ERR_PARAMETER;
        return status_error(
            gp.ibconfig(s.board, IbcTIMING, timing_code(block_get<int16_t>(block, 0))));
    case VORN_IOCTL_GPIB_PULSE_IFC: return status_error(gp.ibsic(s.board));
    default: return I_ERR_NOT_SUPPORTED;
    }
}

// Opens the descriptor of a device session: by address, or by the name the bus knows.
int32_t open_device(gpib_session& s, int32_t primary, int32_t secondary, const char* name) {
    const gpib::Api& gp = api();
    if (primary == -3) {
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
        s.primary = pad;
        s.secondary = sad >= secondary_base ? sad - secondary_base : -1;
        return 0;
    }
    if (primary > max_address || secondary < -1 || secondary > max_address)
        return I_ERR_BAD_ADDRESS;
    s.primary = primary;
    s.secondary = secondary;
    s.ud = gp.ibdev(s.board, primary, secondary >= 0 ? secondary_base + secondary : 0, T10s, 1, 0);
    return s.ud < 0 ? status_error(gp.ThreadIbsta()) : 0;
}

// ---- driver entries ----

int32_t gpib_open(const char*, int32_t primary, int32_t secondary, int32_t, const char* name,
                  const char*, luinfo_record* lu, driver_block* block) {
    return guarded([&] {
        if (std::string error; gpib::LoadApi(&error) == nullptr) {
            log_line("gpib: " + error);
            return I_ERR_CONFIGURATION;
        }
        if (primary == -2) return I_ERR_NOT_SUPPORTED;  // the driver offers no commander sessions
        const int board = lu->number1;
        int address = 0;
        if (board < 0 || board > 9 || board_address(board, &address) != 0)
            return I_ERR_INTF_NOT_ACTIVE;
        static process_exit_guard exit_guard;
        auto s = std::make_unique<gpib_session>();
        s->board = board;
        s->ud = board;
        s->lu = lu->logical_unit;
        if (primary != -1) {
            s->type = VORN_SESS_DEVICE;
            if (int32_t err = open_device(*s, primary, secondary, name); err != 0) return err;
        }
        block->handle = reinterpret_cast<uintptr_t>(s.get());
        // Registered with the library only while sessions are open, so that a library
        // loaded again after an unload hears of this driver afresh.
        vorn_drivers::interrupt_gate::add_listener(s.get());
        std::lock_guard lock(state().mutex);
        state().sessions.push_back(std::move(s));
        return 0;
    });
}

int32_t gpib_close(uintptr_t handle) {
    return guarded([&] {
        gpib_session& s = session_of(handle);
        const bool device = s.is_device();
        const int ud = s.ud;
        vorn_drivers::interrupt_gate::remove_listener(&s);
        bool exiting = false;
        {
            driver_state& st = state();
            std::lock_guard lock(st.mutex);
            exiting = st.exiting;
            const int board = s.board;
            st.sessions.remove_if([&](const auto& other) { return other.get() == &s; });
            update_watch(board);
            st.changed.notify_all();  // its locks are gone
        }
        if (device && !exiting) api().ibonl(ud, 0);
        return 0;
    });
}

int32_t gpib_write(uintptr_t handle, uint32_t flags, int32_t timeout, const char* bytes,
                   unsigned long length, unsigned long* count) {
    return guarded([&] {
        gpib_session& s = session_of(handle);
        *count = 0;
        if (int32_t err = check_access(s, flags, timeout); err != 0) return err;
        const gpib::Api& gp = api();
        if (int32_t err = set_timeout(s, timeout); err != 0) return err;
        if (int32_t err = status_error(gp.ibeot(s.ud, (flags & VORN_FLAG_END) != 0)); err != 0)
            return err;
        static constexpr char nothing = 0;
        const int status =
            gp.ibwrt(s.ud, bytes != nullptr ? bytes : &nothing, static_cast<long>(length));
        *count = bytes_moved(status, length);
        return status_error(status, s.aborted);
    });
}

int32_t gpib_read(uintptr_t handle, uint32_t flags, int32_t timeout, int32_t termchr, char* buffer,
                  unsigned long size, unsigned long* count, int32_t* reason) {
    return guarded([&] {
        gpib_session& s = session_of(handle);
        *count = 0;
        *reason = 0;
        if (int32_t err = check_access(s, flags, timeout); err != 0) return err;
        const gpib::Api& gp = api();
        if (int32_t err = set_timeout(s, timeout); err != 0) return err;
        const bool by_character = (flags & VORN_FLAG_TERMCHR) != 0;
        const int eos = by_character ? (REOS | BIN | (termchr & 0xff)) : 0;
        if (int32_t err = status_error(gp.ibeos(s.ud, eos)); err != 0) return err;
        char nothing = 0;
        const int status =
            gp.ibrd(s.ud, buffer != nullptr ? buffer : &nothing, static_cast<long>(size));
        const unsigned long got = bytes_moved(status, size);
        *count = got;
        if (got == size && size > 0) *reason |= VORN_REASON_REQCNT;
        if ((status & END) != 0) {
            const bool at_character =
                by_character && got > 0 &&
                static_cast<unsigned char>(buffer[got - 1]) == static_cast<unsigned char>(termchr);
            *reason |= at_character ? VORN_REASON_CHR : VORN_REASON_END;
        }
        return status_error(status, s.aborted);
    });
}

int32_t gpib_ioctl(uintptr_t handle, uint32_t flags, int32_t timeout, int32_t opcode,
                   int32_t byte_count, int32_t, void* block) {
    return guarded([&] {
        gpib_session& s = session_of(handle);
        // iopen asks these under the library's exclusive table lock: waiting there for another
        // session's lock could never end, since its unlock needs that table lock.
        if (int32_t result = 0; answer_identity(s, opcode, byte_count, block, &result))
            return result;
        if (int32_t err = check_access(s, flags, timeout); err != 0) return err;
        if (int32_t err = set_timeout(s, timeout); err != 0) return err;
        if (opcode >= VORN_IOCTL_GPIB_SEND_CMD && opcode <= VORN_IOCTL_GPIB_PULSE_IFC)
            return gpib_ioctl_bus(s, opcode, byte_count, block);
        return core_ioctl(s, opcode, byte_count, block);
    });
}

int32_t gpib_lock(uintptr_t handle, uint32_t flags, int32_t timeout) {
    return guarded([&] {
        gpib_session& s = session_of(handle);
        s.aborted = false;
        std::unique_lock lock(state().mutex);
        if (int32_t err = wait_for_access(lock, s, flags, timeout); err != 0) return err;
        ++s.locks;
        return 0;
    });
}

int32_t gpib_unlock(uintptr_t handle) {
    return guarded([&] {
        gpib_session& s = session_of(handle);
        std::lock_guard lock(state().mutex);
        if (s.locks == 0) return I_ERR_NOT_LOCKED;
        --s.locks;
        state().changed.notify_all();
        return 0;
    });
}

int32_t gpib_onsrq(uintptr_t handle, srq_trampoline_fn trampoline, void* context) {
    return guarded([&] {
        gpib_session& s = session_of(handle);
        std::lock_guard lock(state().mutex);
        s.srq = trampoline;
        s.srq_context = trampoline != nullptr ? context : nullptr;
        update_watch(s.board);
        return 0;
    });
}

// The bus raises no interrupt conditions of its own; the trampoline and the conditions are
// kept so the calls succeed as on any interface.
int32_t gpib_onintr(uintptr_t handle, intr_trampoline_fn trampoline, void* context) {
    return guarded([&] {
        gpib_session& s = session_of(handle);
        std::lock_guard lock(state().mutex);
        s.intr = trampoline;
        s.intr_context = trampoline != nullptr ? context : nullptr;
        return 0;
    });
}

int32_t gpib_setintr(uintptr_t handle, int32_t condition, int32_t value) {
    return guarded([&] {
        if (condition < 0 || condition > 31) return I_ERR_PARAMETER;
        gpib_session& s = session_of(handle);
        std::lock_guard lock(state().mutex);
        const uint32_t bit = 1u << condition;
        s.intr_conditions = value != 0 ? (s.intr_conditions | bit) : (s.intr_conditions & ~bit);
        return 0;
    });
}

int32_t gpib_setcallbacks(const driver_services* services) {
    return guarded([&] {
        state().services = services;
        vorn_drivers::interrupt_gate::offer(services);
        return 0;
    });
}

int32_t gpib_abort(uintptr_t handle) {
    return guarded([&] {
        gpib_session& s = session_of(handle);
        s.aborted = true;
        api().ibstop(s.ud);
        std::lock_guard lock(state().mutex);
        state().changed.notify_all();  // a wait for another session's lock
        return 0;
    });
}

constexpr driver_ops gpib_ops = {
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
    block->ops = gpib_ops;
    return 0;
}
