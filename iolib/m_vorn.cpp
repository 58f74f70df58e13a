#include "m_vorn.h"
#include "m_config.h"

#include <vorn.h>

#include "m_error.h"
#include "m_isess.h"

namespace vorn {

thread_state::~thread_state()
{
    // A thread that ends without unwinding its calls leaves their releases behind.
    cleanup_run_all(cleanup_top);
}

thread_state& this_thread()
{
    thread_local thread_state state;
    return state;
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
}

}  // namespace
}  // namespace vorn

extern "C" int _vorncleanup(void)
{
    return 0;
}
