#include "m_vorn.h"
#include "m_config.h"

#include <pthread.h>

#include <cstdlib>
#include <memory>

#include <vorn.h>

#include "m_error.h"
#include "m_isess.h"

namespace vorn {

thread_state::~thread_state()
{
    // A thread that ends without unwinding its calls leaves their releases behind.
    cleanup_run_all(cleanup_top);
}

namespace {

// The thread states hang off a key rather than a thread_local with a destructor: such a
// destructor pins the library in memory for as long as the loading thread lives, so
// unloading it would never close its sessions. The key goes when the library does.
void end_thread_state(void* state)
{
    std::unique_ptr<thread_state> ending(static_cast<thread_state*>(state));
}

pthread_key_t state_key()
{
    static const pthread_key_t key = [] {
        pthread_key_t created{};
        if (::pthread_key_create(&created, &end_thread_state) != 0)
            std::abort();  // no way to keep per-thread state at all
        return created;
    }();
    return key;
}

// A thread that calls in after the key has gone (the process is ending) keeps its state
// here; it is not freed.
thread_local thread_state* orphan_state = nullptr;

}  // namespace

thread_state& this_thread()
{
    const pthread_key_t key = state_key();
    if (void* state = ::pthread_getspecific(key))
        return *static_cast<thread_state*>(state);
    if (orphan_state != nullptr)
        return *orphan_state;
    auto state = std::make_unique<thread_state>();
    if (::pthread_setspecific(key, state.get()) != 0)
        orphan_state = state.get();
    return *state.release();
}

int& errno_cell()
{
    return this_thread().error_number;
}

manual_event& hdlr_event()
{
    static never_destroyed<manual_event> event;
    static std::atomic<int> created{0};
    once_init(created, [] { event.construct(); });
    return event.get();
}

void close_all_sessions()
{
    ionerror(nullptr);
    for (INST id = 1; id < MAX_SESSIONS; ++id) {
        // A refused implicit interface session keeps its error for this thread only; it
        // goes with its device session.
        if (session_exists(id))
            report_error(id, close_session(id));
    }
}

void process_detach()
{
    if (os_platform() != 2)
        close_all_sessions();
}

namespace {

__attribute__((constructor)) void process_attach()
{
    interface_table();  // the configuration is read once, when the library is loaded
    session_table();
    hdlr_event();
    this_thread();
}

__attribute__((destructor)) void process_unload()
{
    process_detach();
    // The calling thread's state, then the key: no thread may run code of an unloaded
    // library when it ends. States other threads still hold are left behind.
    const pthread_key_t key = state_key();
    end_thread_state(::pthread_getspecific(key));
    ::pthread_setspecific(key, nullptr);
    ::pthread_key_delete(key);
}

}  // namespace
}  // namespace vorn

extern "C" int _vorncleanup(void)
{
    return 0;
}
