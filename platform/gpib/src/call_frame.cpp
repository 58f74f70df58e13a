/*
 * Turns a descriptor into the board and device a call works on, and hands a finished call's
 * status, error and count to the caller. Results go both to thread-local copies, read back by the
 * ThreadIb functions, and to process-wide variables that calls on other threads overwrite.
 */
#include "call_frame.h"

#include "gpib32.h"

namespace gpib {
namespace {
// In the static TLS block: a library loaded at run time otherwise gets dynamic TLS, which the
// leak checker of the sanitizer builds misreads in threads that predate the load.
#define GPIB_THREAD_STATE thread_local __attribute__((tls_model("initial-exec")))
GPIB_THREAD_STATE int thread_status = 0;
GPIB_THREAD_STATE int thread_error = 0;
GPIB_THREAD_STATE int thread_count = 0;
GPIB_THREAD_STATE long thread_count_long = 0;
}  // namespace

std::atomic<int>& injected_failure() {
    // run() swaps -1 back in as it reads this, so a stored error number fails one call only.
    static std::atomic<int> injected{-1};
    return injected;
}

Board& Call::require_board() const {
    if (!board) throw Failure{EDVR};
    return *board;
}

// Board descriptors leave call.device null, which makes unit() pick the board's settings. Failures
// are thrown, for run() to turn into an error number.
void resolve(Call& call, int descriptor) {
    if (descriptor >= 0 && descriptor < kBoardCount) {
        call.board = call.bus->find_board(descriptor);
        if (!call.board) throw Failure{ENEB};
        return;
    }
    const auto found = call.bus->units.find(descriptor);
    if (found == call.bus->units.end()) throw Failure{EDVR};
    call.device = found->second;
    call.board = call.bus->find_board(call.device->board);
    if (!call.board) throw Failure{EDVR};
}

// An absent error or count leaves the earlier value standing, so iberr still shows the last
// failure after a call that succeeds.
void publish(int status, std::optional<int> error, std::optional<long> count) {
    thread_status = status;
    __atomic_store_n(&user_ibsta, status, __ATOMIC_RELAXED);
    __atomic_store_n(&ibsta, status, __ATOMIC_RELAXED);
    if (error) {
        thread_error = *error;
        __atomic_store_n(&user_iberr, *error, __ATOMIC_RELAXED);
        __atomic_store_n(&iberr, *error, __ATOMIC_RELAXED);
    }
    if (count) {
        thread_count = static_cast<int>(*count);
        thread_count_long = *count;
        __atomic_store_n(&user_ibcnt, thread_count, __ATOMIC_RELAXED);
        __atomic_store_n(&ibcnt, thread_count, __ATOMIC_RELAXED);
        __atomic_store_n(&ibcntl, *count, __ATOMIC_RELAXED);
    }
}

}  // namespace gpib

extern "C" {

int user_ibsta = 0;
int user_iberr = 0;
int user_ibcnt = 0;
int ibsta = 0;
int iberr = 0;
int ibcnt = 0;
long ibcntl = 0;

int ThreadIbsta(void) {
    return gpib::thread_status;
}
int ThreadIberr(void) {
    return gpib::thread_error;
}
int ThreadIbcnt(void) {
    return gpib::thread_count;
}
long ThreadIbcntl(void) {
    return gpib::thread_count_long;
}
}
