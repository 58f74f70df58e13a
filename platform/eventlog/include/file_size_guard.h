// Writes past RLIMIT_FSIZE as an error of the write, not the end of the process.
//
// The kernel sends SIGXFSZ to the writing thread when a write starts at or past the limit; its
// default action ends the process. The signal's disposition is the program's, so a library does
// not change it: while a FileSizeGuard lives, the signal is blocked in this thread alone, the
// write fails with EFBIG, and the signal it raised is taken off the thread before the mask goes
// back. Header only, so every layer that writes files can use it without linking anything.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace eventlog {

class FileSizeGuard {
public:
    FileSizeGuard() {
        sigemptyset(&xfsz_);
        sigaddset(&xfsz_, SIGXFSZ);
        pthread_sigmask(SIG_BLOCK, &xfsz_, &saved_);
        sigset_t pending;
        already_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
    }
    ~FileSizeGuard() {
        sigset_t pending;
        // One that was pending before is not ours to take.
        if (!already_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1) {
            const timespec now{0, 0};
            sigtimedwait(&xfsz_, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    FileSizeGuard(const FileSizeGuard&) = delete;
    FileSizeGuard& operator=(const FileSizeGuard&) = delete;

private:
    sigset_t xfsz_;
    sigset_t saved_;
    bool already_pending_ = false;
};

}  // namespace eventlog
