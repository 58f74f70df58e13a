// Library start-up and shut-down, and the per-thread state the rest of the library uses.
#pragma once

#include <vorn_driver.h>

#include "m_lock.h"

namespace vorn {

// One per thread, created on the thread's first use of the library, so a thread that was
// running before the library was loaded works like any other. At thread exit whatever is
// left on its clean-up stack runs, releasing the locks the thread still holds.
struct thread_state {
    int error_number = 0;
    cleanup_entry* cleanup_top = nullptr;
    int lu_cursor = 0;
    // Where this thread counts its shared holds of process-wide locks.
    int reader_slot = next_reader_slot();

    thread_state() = default;
    thread_state(const thread_state&) = delete;
    thread_state& operator=(const thread_state&) = delete;
    ~thread_state();
};

thread_state& this_thread();

// The calling thread's last error number.
int& errno_cell();

// Wakes iwaithdlr; manual reset, not signalled at load.
manual_event& hdlr_event();

// Closes every open session, lowest INST first, with no error handler installed.
void close_all_sessions();

// With table_lock held exclusive, after a driver's open succeeded: the first time for a
// driver, arranges for the sessions still open at process exit to be closed before the
// static objects that driver has built so far are destroyed (exit runs its handlers in
// the reverse order of their registration).
void close_at_exit_after_open(driver_getentry_fn driver);

// What the loader's unload hook does: close what is still open unless the platform keeps
// sessions open at unload.
void process_detach();

}  // namespace vorn
