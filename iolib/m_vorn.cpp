#include "m_vorn.h"
#include "m_config.h"

#include <pthread.h>

#include <cstdlib>

#include <new>

#include <vorn.h>

#include "m_error.h"
#include "m_isess.h"
#include "m_driver.h"

extern "C" int __cxa_atexit(void (*)(void*), void*, void*);
extern "C" void* __dso_handle;

namespace vorn {

thread_state::~thread_state() {
    // A thread that ends without unwinding its calls leaves their releases behind.
    cleanup_run_all(cleanup_top);
}

namespace {

// Each thread's state lives in plain thread-local storage (which has no destructor, so it
// does not pin the library in memory the way a thread_local object with one would) and is
// unwound at thread exit through a key that goes when the library does. Nothing here
// allocates on the heap, so no call fails for want of its thread state.
struct state_storage {
    alignas(thread_state) unsigned char bytes[sizeof(thread_state)];
    bool built;
};
// Static TLS: the library is loaded at run time, and the leak checker of the sanitizer builds
// misreads some dynamic TLS blocks.
thread_local state_storage storage __attribute__((tls_model("initial-exec")));

void end_thread_state(void* state) {
    static_cast<thread_state*>(state)->~thread_state();
    storage.built = false;
}

struct state_key_t {
    pthread_key_t key{};
    bool usable = false;
};

// Without a key (the process ran out of them) threads still work; only what a thread
// leaves on its clean-up stack when it ends is not released.
const state_key_t& state_key() {
    static const state_key_t key = [] {
        state_key_t created;
        created.usable = ::pthread_key_create(&created.key, &end_thread_state) == 0;
        return created;
    }();
    return key;
}

}  // namespace

thread_state& this_thread() {
    if (storage.built) return *std::launder(reinterpret_cast<thread_state*>(storage.bytes));
    auto* state = ::new (static_cast<void*>(storage.bytes)) thread_state();
    storage.built = true;
    if (const state_key_t& key = state_key(); key.usable) ::pthread_setspecific(key.key, state);
    return *state;
}

int& errno_cell() {
    return this_thread().error_number;
}

manual_event& hdlr_event() {
    static never_destroyed<manual_event> event;
    static std::atomic<int> created{0};
    once_init(created, [] { event.construct(); });
    return event.get();
}

void close_all_sessions() {
    ionerror(nullptr);
    for (INST id = 1; id < MAX_SESSIONS; ++id) {
        // A refused implicit interface session keeps its error for this thread only; it
        // goes with its device session.
        if (session_exists(id)) report_error(id, close_session(id));
    }
}

void process_detach() {
    if (os_platform() != 2) close_all_sessions();
}

namespace {

void close_at_exit(void*) {
    process_detach();
}

}  // namespace

void close_at_exit_after_open(driver_getentry_fn driver) {
    // One entry per driver, so the handlers stay few however many sessions come and go.
    static constinit driver_getentry_fn seen[kMaxDrivers] = {};
    for (driver_getentry_fn& slot : seen) {
        if (slot == driver) return;
        if (slot != nullptr) continue;
        slot = driver;
        // Registered for this library's own handle, so unloading it runs (and drops) the
        // handler too; a plain atexit (as sanitizers see it) would outlive the library.
        __cxa_atexit(&close_at_exit, nullptr, &__dso_handle);
        return;
    }
}

namespace {

__attribute__((constructor)) void process_attach() {
    interface_table();  // the configuration is read once, when the library is loaded
    session_table();
    hdlr_event();
    this_thread();
}

__attribute__((destructor)) void process_unload() {
    process_detach();
    // The calling thread's state, then the key: no thread may run code of an unloaded
    // library when it ends. The states of other threads go with the thread-local storage.
    const state_key_t& key = state_key();
    if (!key.usable) return;
    if (void* state = ::pthread_getspecific(key.key)) {
        ::pthread_setspecific(key.key, nullptr);
        end_thread_state(state);
    }
    ::pthread_key_delete(key.key);
}

}  // namespace
}  // namespace vorn

extern "C" int _vorncleanup(void) {
    return 0;
}
